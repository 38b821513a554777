/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A consumer of the installed or included library: starts and stops the
 * shared loop and runs a command on its thread, encodes a key-file value. */
#include <daemonkit/commandsource.h>
#include <daemonkit/keyfileutil.h>
#include <daemonkit/mainloop.h>
#include <stdio.h>
#include <string.h>

static void mark(gpointer data, gpointer user_data) {
  (void)user_data;
  *(int *)data = 1;
}

int main(void) {
  int ran = 0;
  gchar *encoded = keyfile_encode("ab");
  int encoded_ok = encoded != NULL && strcmp(encoded, "YWI%") == 0;
  g_free(encoded);
  if (!encoded_ok) return 1;
  if (!mainloop_start()) return 2;
  /* Runs on the loop's thread, and the caller waits for it. */
  CommandSource *source = command_source_new_full(NULL, NULL, TRUE, NULL);
  if (source == NULL || !command_source_run(source, mark, &ran)) return 3;
  command_source_free(source);
  if (!mainloop_stop() || !ran) return 4;
  puts("daemonkit consumer: ok");
  return 0;
}
