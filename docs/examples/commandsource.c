/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A worker thread hands commands to the thread that owns some state (here
 * the shared loop's thread): readings without waiting, a question with
 * waiting, and a closure through a runner-mode source. */
#include <daemonkit/commandsource.h>
#include <daemonkit/mainloop.h>

#include <stdio.h>

enum { CMD_ADD = 1, CMD_GET_TOTAL };

typedef struct {
  CommandSource *commands; /* dispatcher mode */
  CommandSource *runner;   /* runner mode */
  gint total;              /* touched only by the loop thread */
} Counter;

/* Runs on the loop thread, one command per dispatch, oldest first. */
static void dispatch(guint command, gpointer data, gpointer user_data) {
  Counter *counter = user_data;
  switch (command) {
    case CMD_ADD:
      counter->total += GPOINTER_TO_INT(data);
      break;
    case CMD_GET_TOTAL:
      *(gint *)data = counter->total; /* the caller waits: its frame exists */
      break;
  }
}

static void reset(gpointer data, gpointer user_data) {
  Counter *counter = user_data;
  printf("runner: resetting %d to %d on the loop thread\n", counter->total, GPOINTER_TO_INT(data));
  counter->total = GPOINTER_TO_INT(data);
}

static gpointer worker(gpointer data) {
  Counter *counter = data;
  for (gint i = 1; i <= 10; i++)
    command_source_execute_async(counter->commands, CMD_ADD, GINT_TO_POINTER(i));
  /* Queued behind the ten additions, so the answer includes them all. */
  gint total = -1;
  command_source_execute(counter->commands, CMD_GET_TOTAL, &total);
  return GINT_TO_POINTER(total);
}

int main(void) {
  if (!mainloop_start()) return 1;
  Counter counter = {0};
  counter.commands = command_source_new(dispatch, &counter);
  counter.runner = command_source_new_full(NULL, &counter, TRUE, NULL);

  gint total = GPOINTER_TO_INT(g_thread_join(g_thread_new("worker", worker, &counter)));
  printf("worker: total is %d\n", total);

  /* Synchronous closure: returns after reset() ran on the loop thread. */
  command_source_run(counter.runner, reset, GINT_TO_POINTER(100));
  gint after = -1;
  command_source_execute(counter.commands, CMD_GET_TOTAL, &after);
  printf("main: total is %d\n", after);

  /* Free the sources while the loop still runs, then stop it. */
  command_source_free(counter.runner);
  command_source_free(counter.commands);
  mainloop_stop();
  return total == 55 && after == 100 ? 0 : 2;
}
