/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* g_autoptr(CommandSource) frees the source when its scope ends, and leaves
 * a NULL one alone; the umbrella header declares everything it needs. */
#include <daemonkit/daemonkit.h>

#include <stdio.h>

static int destroyed;

static void never_runs(gpointer data, gpointer user_data) {
  (void)data;
  (void)user_data;
}

static void count_destroy(gpointer data) { destroyed += GPOINTER_TO_INT(data); }

int main(void) {
  GMainContext *context = g_main_context_new();
  /* A critical (command_source_free(NULL), for one) ends the test. */
  g_log_set_always_fatal(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING);
  {
    g_autoptr(CommandSource) source = command_source_new_full(NULL, NULL, TRUE, context);
    g_autoptr(CommandSource) none = NULL;
    if (source == NULL) return 1;
    /* Nothing iterates the context: the command stays queued, and freeing
     * the source cancels it, calling its destroy notify. */
    if (!command_source_run_async_full(source, never_runs, GINT_TO_POINTER(1), count_destroy)) return 2;
    if (destroyed != 0) return 3;
    (void)none;
  }
  if (destroyed != 1) {
    printf("c_autoptr: the source was not freed at the end of its scope\n");
    return 4;
  }
  g_main_context_unref(context);
  printf("c_autoptr: g_autoptr(CommandSource) freed the source\n");
  return 0;
}
