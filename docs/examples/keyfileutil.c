/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Storing arbitrary text in a GKeyFile with the key-file value encoding. */
#include <daemonkit/keyfileutil.h>

#include <stdio.h>
#include <string.h>

int main(void) {
  const gchar *note = "line one\nline two # not a comment\n";

  GKeyFile *out = g_key_file_new();
  gchar *encoded = keyfile_encode(note); /* NULL only for "" */
  g_key_file_set_string(out, "device", "note", encoded);
  g_free(encoded);
  gchar *text = g_key_file_to_data(out, NULL, NULL);
  g_key_file_free(out);
  printf("%s", text);

  GKeyFile *in = g_key_file_new();
  if (!g_key_file_load_from_data(in, text, (gsize)-1, G_KEY_FILE_NONE, NULL)) return 1;
  gchar *stored = g_key_file_get_string(in, "device", "note", NULL);
  gchar *decoded = keyfile_decode(stored);
  g_key_file_free(in);

  /* Padding is written as '%': "a" -> "YQ%%". */
  gchar *short_form = keyfile_encode("a");
  int ok = decoded != NULL && strcmp(decoded, note) == 0 && strcmp(short_form, "YQ%%") == 0;
  printf("round trip: %s, \"a\" encodes to %s\n", ok ? "equal" : "DIFFERENT", short_form);
  g_free(short_form);
  g_free(decoded);
  g_free(stored);
  g_free(text);
  return ok ? 0 : 2;
}
