/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Two independent users share the library's main loop. Each one starts it
 * and stops it again; the loop runs on the library's own thread from the
 * first start to the last stop. */
#include <daemonkit/mainloop.h>

#include <stdio.h>

typedef struct {
  GMutex lock;
  GCond cond;
  GThread *ran_on; /* set by the callback, on the loop thread; atomic */
} Probe;

static gboolean on_idle(gpointer data) {
  Probe *probe = data;
  g_mutex_lock(&probe->lock);
  g_atomic_pointer_set(&probe->ran_on, g_thread_self());
  g_cond_signal(&probe->cond);
  g_mutex_unlock(&probe->lock);
  return G_SOURCE_REMOVE;
}

int main(void) {
  Probe probe = {0};
  g_mutex_init(&probe.lock);
  g_cond_init(&probe.cond);

  /* First user: creates the loop and its thread; returns once it runs. */
  if (!mainloop_start()) return 1;
  GMainLoop *loop = mainloop_get_loop_object();

  /* Second user: only counts. */
  if (!mainloop_start() || mainloop_get_loop_object() != loop) return 2;

  /* Sources on the default context are dispatched by the loop thread. */
  g_idle_add(on_idle, &probe);
  gint64 deadline = g_get_monotonic_time() + 5 * G_TIME_SPAN_SECOND;
  g_mutex_lock(&probe.lock);
  while (g_atomic_pointer_get(&probe.ran_on) == NULL &&
         g_cond_wait_until(&probe.cond, &probe.lock, deadline)) {
  }
  GThread *ran_on = g_atomic_pointer_get(&probe.ran_on);
  gboolean elsewhere = ran_on != NULL && ran_on != g_thread_self();
  g_mutex_unlock(&probe.lock);
  printf("idle callback ran on the loop thread: %s\n", elsewhere ? "yes" : "no");

  /* The first stop leaves the loop running for the other user... */
  if (!mainloop_stop() || !g_main_loop_is_running(loop)) return 3;
  /* ...the last one quits it and joins its thread. */
  if (!mainloop_stop() || mainloop_get_loop_object() != NULL) return 4;
  /* A stop too many is refused. */
  if (mainloop_stop()) return 5;

  g_mutex_clear(&probe.lock);
  g_cond_clear(&probe.cond);
  return elsewhere ? 0 : 6;
}
