/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Log lines on standard output, with the thread names shown. */
#include <daemonkit/logging.h>

#include <stdio.h>

static gpointer worker(gpointer data) {
  (void)data;
  f_log_set_thread_name1(NULL, "worker");
  g_message("hello from the worker");
  return NULL;
}

int main(void) {
  /* The switches are read for every message; names are stored only while
   * FLOG_THREAD is set, so set it before the threads name themselves. */
  g_setenv("FLOG_THREAD", "1", TRUE);
  g_setenv("FLOG_NO_COLOR", "1", TRUE);

  guint own = f_log_stdout_domain("example"); /* messages of one domain */
  f_log_stdout();                             /* the default domain: the library's own diagnostics */
  f_log_set_thread_name1(NULL, "main");

  g_log("example", G_LOG_LEVEL_MESSAGE, "started");             /* <MESSAGE > (main) started */
  g_thread_join(g_thread_new("worker", worker, NULL));          /* <MESSAGE > (worker) hello ... */
  g_info("an info line of the default domain, %d%% sure", 100); /* <INFO    > (main) ... */

  g_setenv("FLOG_DOMAIN", "1", TRUE);
  g_log("example", G_LOG_LEVEL_INFO, "now with the domain"); /* example:<INFO    > (main) ... */

  f_log_cleanup(); /* forget the names; the handlers stay */
  g_log_remove_handler("example", own);
  return 0;
}
