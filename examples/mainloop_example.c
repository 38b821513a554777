/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Two users share one main loop: each starts it and stops it again. */
#include <daemonkit/commandsource.h>
#include <daemonkit/mainloop.h>

#include <stdio.h>

/* Starts the shared loop twice from main, queues one idle callback for the loop's thread, then
   stops once more than it started, printing each result. */
static gboolean say_hello(gpointer data) {
  (void)data;
  printf("loop thread: running an idle callback (registered loop thread: %s)\n",
         command_source_get_mainloop_thread() == g_thread_self() ? "yes" : "no");
  fflush(stdout);
  /* Drops the idle source after one run; otherwise it would fire again whenever the loop is idle. */
  return G_SOURCE_REMOVE;
}

int main(void) {
  printf("first user: mainloop_start() = %d\n", mainloop_start());
  GMainLoop *loop = mainloop_get_loop_object();
  printf("second user: mainloop_start() = %d\n", mainloop_start());
  printf("same loop for both users: %s\n", mainloop_get_loop_object() == loop ? "yes" : "no");
  g_idle_add(say_hello, NULL);
  /* Nothing else waits for the callback, so these 100 ms give the loop thread time to run it
     before the stops. */
  g_usleep(100 * 1000);
  printf("first user: mainloop_stop() = %d, loop still running: %s\n", mainloop_stop(),
         g_main_loop_is_running(mainloop_get_loop_object()) ? "yes" : "no");
  printf("second user: mainloop_stop() = %d\n", mainloop_stop());
  printf("loop object after the last stop: %p\n", (void *)mainloop_get_loop_object());
  printf("extra stop: mainloop_stop() = %d\n", mainloop_stop());
  return 0;
}
