/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A small daemon, whole. The shared main loop owns the daemon's state; SIGHUP
 * reloads it and SIGTERM stops the daemon, both handled on the loop thread
 * through the signal source; worker threads take readings and hand each to
 * the loop through a command source. The stop is orderly: the workers end
 * first, what they queued is drained, then the source, the signal handling
 * and the loop go.
 *
 * As the test suite runs it, it sends itself SIGHUP and SIGTERM once the
 * workers have handed in some work, and exits 0 when every reading reached
 * the loop and the reload was seen. With --wait it waits for the signals
 * from outside: `kill -HUP PID`, then `kill -TERM PID`. */
#include <daemonkit/daemonkit.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define WORKERS 3

typedef struct {
  /* The loop thread's alone: only callbacks the loop dispatches touch them. */
  guint readings;
  guint reloads;
  /* SIGTERM's word to the main thread (atomic, and set under the lock so
   * that the waiting thread cannot miss it). */
  GMutex lock;
  GCond cond;
  gint stop_requested;
  /* The workers run while it is set; each counts what it handed over. */
  gint running;
  gint handed_over;
  CommandSource *to_loop;
} Daemon;

/* On the loop thread, for each reading a worker handed over. */
static void take_reading(gpointer data, gpointer user_data) {
  Daemon *daemon = user_data;
  const guint *reading = data;
  (void)*reading;
  daemon->readings++;
}

static gpointer worker(gpointer user_data) {
  Daemon *daemon = user_data;
  guint next = 0;
  while (g_atomic_int_get(&daemon->running)) {
    guint *reading = g_new(guint, 1);
    *reading = next++;
    /* The source frees the reading after take_reading(), or at once when it
     * refuses it (FALSE). */
    if (command_source_run_async_full(daemon->to_loop, take_reading, reading, g_free))
      g_atomic_int_inc(&daemon->handed_over);
    g_usleep(500);
  }
  return NULL;
}

/* On the loop thread. */
static void on_signal(gint signal, gpointer user_data) {
  Daemon *daemon = user_data;
  if (signal == SIGHUP) {
    daemon->reloads++;
    printf("SIGHUP: configuration reloaded (%u readings so far)\n", daemon->readings);
    return;
  }
  printf("SIGTERM: stopping\n");
  g_mutex_lock(&daemon->lock);
  g_atomic_int_set(&daemon->stop_requested, 1);
  g_cond_signal(&daemon->cond);
  g_mutex_unlock(&daemon->lock);
}

/* A synchronous command: returns once it ran on the loop thread, so the
 * main thread reads the loop's state safely, and everything queued before it
 * has run. */
typedef struct {
  guint readings;
  guint reloads;
} Snapshot;

static void snapshot(gpointer data, gpointer user_data) {
  Snapshot *out = data;
  const Daemon *daemon = user_data;
  out->readings = daemon->readings;
  out->reloads = daemon->reloads;
}

static Snapshot read_state(Daemon *daemon) {
  Snapshot out = {0, 0};
  command_source_run(daemon->to_loop, snapshot, &out);
  return out;
}

/* Sends itself @signal once the loop's state passes @ready, within 5 s. */
static gboolean signal_when(Daemon *daemon, gint signal, gboolean (*ready)(const Snapshot *)) {
  const gint64 deadline = g_get_monotonic_time() + 5 * G_TIME_SPAN_SECOND;
  for (;;) {
    const Snapshot now = read_state(daemon);
    if (ready(&now)) return kill(getpid(), signal) == 0;
    if (g_get_monotonic_time() > deadline) return FALSE;
    g_usleep(1000);
  }
}

static gboolean has_readings(const Snapshot *now) { return now->readings >= 20; }
static gboolean reloaded(const Snapshot *now) { return now->reloads == 1; }

int main(int argc, char **argv) {
  const gboolean wait_outside = argc > 1 && strcmp(argv[1], "--wait") == 0;
  Daemon daemon;
  GThread *workers[WORKERS];
  int i;

  memset(&daemon, 0, sizeof daemon);
  g_mutex_init(&daemon.lock);
  g_cond_init(&daemon.cond);

  /* Start: the loop, then the signals it handles, then the source the
   * workers feed, then the workers. */
  if (!mainloop_start()) return 1;
  if (!signal_source_attach(mainloop_get_loop_object(), on_signal, &daemon) ||
      !signal_source_register(SIGHUP) || !signal_source_register(SIGTERM))
    return 2;
  daemon.to_loop = command_source_new_full(NULL, &daemon, TRUE, NULL);
  if (daemon.to_loop == NULL) return 3;
  g_atomic_int_set(&daemon.running, 1);
  for (i = 0; i < WORKERS; i++) workers[i] = g_thread_new("worker", worker, &daemon);
  printf("running as %d\n", (int)getpid());

  if (!wait_outside &&
      (!signal_when(&daemon, SIGHUP, has_readings) || !signal_when(&daemon, SIGTERM, reloaded))) {
    printf("the loop did not get to its readings or its reload in time\n");
    return 4;
  }

  /* Until SIGTERM (within 10 s, unless it waits for signals from outside). */
  {
    const gint64 deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
    gboolean stop;
    g_mutex_lock(&daemon.lock);
    while (!g_atomic_int_get(&daemon.stop_requested) &&
           (wait_outside ? (g_cond_wait(&daemon.cond, &daemon.lock), TRUE)
                         : g_cond_wait_until(&daemon.cond, &daemon.lock, deadline))) {
    }
    stop = g_atomic_int_get(&daemon.stop_requested);
    g_mutex_unlock(&daemon.lock);
    if (!stop) return 5;
  }

  /* Stop, in order: the workers first, so that nothing is handed over any
   * more; a synchronous command then drains what they queued; then the
   * source, the signal handling and the loop. */
  g_atomic_int_set(&daemon.running, 0);
  for (i = 0; i < WORKERS; i++) g_thread_join(workers[i]);
  {
    const Snapshot last = read_state(&daemon);
    const guint handed_over = (guint)g_atomic_int_get(&daemon.handed_over);
    command_source_free(daemon.to_loop);
    signal_source_free();
    mainloop_stop();
    g_mutex_clear(&daemon.lock);
    g_cond_clear(&daemon.cond);
    printf("stopped: %u readings handed over, %u taken by the loop, %u reload(s)\n", handed_over,
           last.readings, last.reloads);
    if (last.readings != handed_over) return 6;
    if (!wait_outside && last.reloads != 1) return 7;
  }
  return 0;
}
