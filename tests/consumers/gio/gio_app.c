/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* GIO beside daemonkit in one program. */
#include <daemonkit/keyfileutil.h>
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>

int main(void) {
  GFile *file = g_file_new_for_path("/etc/hostname");
  gchar *base = g_file_get_basename(file);
  gchar *encoded = keyfile_encode(base);
  gchar *decoded = keyfile_decode(encoded);
  int ok = strcmp(decoded, "hostname") == 0;
  g_free(decoded);
  g_free(encoded);
  g_free(base);
  g_object_unref(file);
  if (!ok) return 1;
  puts("daemonkit consumer with GIO: ok");
  return 0;
}
