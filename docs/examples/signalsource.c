/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Signals handled inside the shared main loop: the callback runs on the
 * loop thread, where it may do anything ordinary code may do. */
#include <daemonkit/mainloop.h>
#include <daemonkit/signalsource.h>

#include <signal.h>
#include <stdio.h>

typedef struct {
  GMutex lock;
  GCond cond;
  gint last_signal; /* atomic: written on the loop thread */
} Seen;

static void on_signal(gint signal, gpointer user_data) {
  Seen *seen = user_data;
  printf("callback: signal %d on %s thread\n", signal,
         g_main_context_is_owner(g_main_context_default()) ? "the loop" : "another");
  g_mutex_lock(&seen->lock);
  g_atomic_int_set(&seen->last_signal, signal);
  g_cond_signal(&seen->cond);
  g_mutex_unlock(&seen->lock);
}

int main(void) {
  Seen seen = {0};
  g_mutex_init(&seen.lock);
  g_cond_init(&seen.cond);
  if (!mainloop_start()) return 1;
  if (!signal_source_attach(mainloop_get_loop_object(), on_signal, &seen)) return 2;
  if (!signal_source_register(SIGUSR1)) return 3;

  /* Any thread may take the signal; the source wakes the loop either way. */
  raise(SIGUSR1);

  gint64 deadline = g_get_monotonic_time() + 5 * G_TIME_SPAN_SECOND;
  g_mutex_lock(&seen.lock);
  while (g_atomic_int_get(&seen.last_signal) == 0 && g_cond_wait_until(&seen.cond, &seen.lock, deadline)) {
  }
  gint got = g_atomic_int_get(&seen.last_signal);
  g_mutex_unlock(&seen.lock);

  /* Restores SIGUSR1's previous action and detaches the source. */
  signal_source_free();
  mainloop_stop();
  g_mutex_clear(&seen.lock);
  g_cond_clear(&seen.cond);
  return got == SIGUSR1 ? 0 : 4;
}
