/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* A program that loads the library, makes a call with a deadline and
 * unloads it again (a plugin, say) goes on safely: the thread that keeps
 * the deadlines is still asleep until that call's deadline when the
 * library is unloaded, so the library stays loaded once it has been
 * loaded. Takes the library's path. */
#include <daemonkit/commandsource.h>
#include <dlfcn.h>
#include <stdio.h>

static gboolean stop_serving;

/* Slow enough that the deadline thread, started by the call, finds the
 * call still waiting and sleeps until its deadline. */
static void dispatch(guint command, gpointer data, gpointer user_data) {
  (void)command;
  (void)data;
  (void)user_data;
  g_usleep(100 * G_TIME_SPAN_MILLISECOND);
}

static gpointer serve(gpointer context) {
  while (!g_atomic_int_get(&stop_serving))
    g_main_context_iteration(context, TRUE);
  return NULL;
}

static gboolean wake(gpointer data) {
  (void)data;
  return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
  void *library;
  __typeof__(command_source_new_full) *new_full;
  __typeof__(command_source_execute_until) *execute_until;
  __typeof__(command_source_wait_for_mainloop) *wait_for_owner;
  __typeof__(command_source_free) *source_free;
  GMainContext *context;
  CommandSource *source;
  GThread *server;
  GSource *waking;
  gboolean ran;

  if (argc != 2) return 2;
  library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "%s\n", dlerror());
    return 2;
  }
  new_full = (__typeof__(new_full))dlsym(library, "command_source_new_full");
  execute_until = (__typeof__(execute_until))dlsym(library, "command_source_execute_until");
  wait_for_owner = (__typeof__(wait_for_owner))dlsym(library, "command_source_wait_for_mainloop");
  source_free = (__typeof__(source_free))dlsym(library, "command_source_free");
  if (new_full == NULL || execute_until == NULL || wait_for_owner == NULL || source_free == NULL) return 2;

  context = g_main_context_new();
  source = new_full(dispatch, NULL, FALSE, context);
  server = g_thread_new("server", serve, context);
  if (!wait_for_owner(source)) return 2;
  /* Served in 100 ms; the deadline thread then sleeps until 500 ms from
   * now. */
  ran = execute_until(source, 1, NULL, g_get_monotonic_time() + 500 * G_TIME_SPAN_MILLISECOND);
  g_atomic_int_set(&stop_serving, TRUE);
  waking = g_idle_source_new();
  g_source_set_callback(waking, wake, NULL, NULL);
  g_source_attach(waking, context);
  g_source_unref(waking);
  g_thread_join(server);
  source_free(source);
  g_main_context_unref(context);
  if (!ran) return 1;

  dlclose(library);
  g_usleep(800 * G_TIME_SPAN_MILLISECOND); /* past the deadline thread's wake-up */
  puts("still running after the deadline thread woke");
  return 0;
}
