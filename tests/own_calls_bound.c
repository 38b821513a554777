/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A program that defines a function of the library's name keeps it to
 * itself: the library's own calls (mainloop_start() records its loop thread
 * through command_source_register_mainloop_thread()) reach the library's
 * definition, not the program's. */
#include <daemonkit/commandsource.h>
#include <daemonkit/mainloop.h>

#include <stdio.h>

static int own_calls;

/* The program's own function of that name; exported (the executable is
 * linked with -rdynamic), so that a call through the PLT would find it. */
void command_source_register_mainloop_thread(void) { own_calls++; }

int main(void) {
  GThread *loop_thread;
  if (!mainloop_start()) return 1;
  loop_thread = command_source_get_mainloop_thread();
  if (!mainloop_stop()) return 2;
  if (own_calls != 0) {
    printf("own_calls_bound: mainloop_start() called the program's function %d time(s)\n", own_calls);
    return 3;
  }
  if (loop_thread == NULL) {
    printf("own_calls_bound: the library did not record its loop thread\n");
    return 4;
  }
  printf("own_calls_bound: the library's own calls stay in the library\n");
  return 0;
}
