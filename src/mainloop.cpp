// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// The shared main loop: one GMainLoop on the default context, run by a
// library-owned thread, started and stopped by reference count.
#include "daemonkit/mainloop.h"

#include <pthread.h>

#include <atomic>

#include "daemonkit/commandsource.h"
#include "diag.h"
#include "sync.h"

namespace {

// Guards loop, joinable_thread and start_count; held through the whole of
// mainloop_start() and mainloop_stop(), so starts and stops are serialised.
// The loop thread never takes it.
dk::Mutex module_mutex;

// Written under module_mutex; read without it by mainloop_get_loop_object()
// and by the loop thread, hence atomic.
std::atomic<GMainLoop *> loop{nullptr};
// The handle that the last stop joins.
GThread *joinable_thread = nullptr;
// Read without the lock to refuse calls made on the loop thread itself.
// Stored by the loop thread as its very first step, so that it is known
// before it can dispatch anything (a callback queued before the first start
// runs while that start still holds the module mutex); cleared by the last
// stop once the thread has been joined.
std::atomic<GThread *> loop_thread{nullptr};
int start_count = 0;

// Set in a child of fork() made while the loop existed: the child has no
// loop thread (fork copies only the calling thread), and the default
// context it inherited may be held by the parent's loop thread, so it can
// neither use nor stop that loop nor run a new one on that context. Read
// before the module mutex, which the child may have inherited held.
std::atomic<bool> forked_while_running{false};
bool fork_handler_installed = false;

// Run in the child of every fork() once a loop was started: a plain store.
void note_fork_in_child() {
  if (loop.load(std::memory_order_relaxed) != nullptr)
    forked_while_running.store(true, std::memory_order_relaxed);
}

// The first start waits on this until its loop is dispatching. Module state
// rather than a frame of mainloop_start(): the loop thread reaches it through
// no hand-off but its own creation, which every race detector understands.
dk::Mutex running_mutex;
dk::CondVar running_cond;
bool loop_running = false;

gpointer mainloop_thread_func(gpointer) {
  loop_thread.store(g_thread_self(), std::memory_order_release);
  DK_PERTURB();
  command_source_register_mainloop_thread();
  DK_PERTURB();
  g_main_loop_run(loop.load(std::memory_order_acquire));
  return nullptr;
}

// A one-shot idle callback: being dispatched at all proves that
// g_main_loop_run() is iterating, so the starter can stop waiting without
// polling g_main_loop_is_running().
gboolean signal_running(gpointer) {
  DK_PERTURB();
  dk::MutexLock guard(running_mutex);
  loop_running = true;
  running_cond.broadcast();
  return G_SOURCE_REMOVE;
}

gboolean quit_loop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop *>(data));
  return G_SOURCE_REMOVE;
}

// Calls made from a callback that the loop dispatches would join the thread
// they run on, or wait for the mutex that a joining stop holds.
bool on_loop_thread() {
  GThread *current = loop_thread.load(std::memory_order_acquire);
  return current != nullptr && current == g_thread_self();
}

}  // namespace

extern "C" DAEMONKIT_API gboolean mainloop_start(void) {
  if (forked_while_running.load(std::memory_order_relaxed)) {
    DK_CRITICAL("Cannot start the shared main loop in a child process forked while it ran");
    return FALSE;
  }
  if (on_loop_thread()) {
    DK_CRITICAL("Cannot start the shared main loop from its own thread");
    return FALSE;
  }
  dk::MutexLock guard(module_mutex);
  if (loop.load(std::memory_order_relaxed) != nullptr) {
    ++start_count;
    return TRUE;
  }

  {
    dk::MutexLock running_guard(running_mutex);
    loop_running = false;
  }
  if (!fork_handler_installed) {
    pthread_atfork(nullptr, nullptr, note_fork_in_child);
    fork_handler_installed = true;
  }
  GMainLoop *new_loop = g_main_loop_new(g_main_context_default(), FALSE);
  loop.store(new_loop, std::memory_order_release);
  DK_PERTURB();

  GError *error = nullptr;
  GThread *thread = g_thread_try_new("mainloop", mainloop_thread_func, nullptr, &error);
  DK_PERTURB();
  if (thread == nullptr) {
    DK_CRITICAL("Failed to create thread!");
    g_clear_error(&error);
    g_main_loop_quit(new_loop);
    loop.store(nullptr, std::memory_order_release);
    g_main_loop_unref(new_loop);
    return FALSE;
  }
  joinable_thread = thread;
  ++start_count;

  GSource *idle = g_idle_source_new();
  g_source_set_priority(idle, G_PRIORITY_HIGH);
  g_source_set_callback(idle, signal_running, nullptr, nullptr);
  g_source_attach(idle, g_main_context_default());
  g_source_unref(idle);
  DK_PERTURB();
  dk::MutexLock lock(running_mutex);
  running_cond.wait(lock, [] { return loop_running; });
  return TRUE;
}

extern "C" DAEMONKIT_API gboolean mainloop_stop(void) {
  if (forked_while_running.load(std::memory_order_relaxed)) {
    DK_CRITICAL("Cannot stop the shared main loop in a child process forked while it ran");
    return FALSE;
  }
  if (on_loop_thread()) {
    DK_CRITICAL("Cannot stop the shared main loop from its own thread");
    return FALSE;
  }
  dk::MutexLock guard(module_mutex);
  GMainLoop *current = loop.load(std::memory_order_relaxed);
  if (current == nullptr) return FALSE;
  if (--start_count != 0) return TRUE;

  // Quit from an idle callback so that sources of higher priority that are
  // already ready are dispatched first.
  g_idle_add(quit_loop, current);
  DK_PERTURB();
  // loop_thread names the thread until after the join, which frees the
  // thread's record: the extra reference keeps a new thread from getting
  // the same address while another thread may still compare with it.
  GThread *thread = g_thread_ref(joinable_thread);
  joinable_thread = nullptr;
  g_thread_join(thread);
  loop_thread.store(nullptr, std::memory_order_release);
  DK_PERTURB();
  g_thread_unref(thread);
  loop.store(nullptr, std::memory_order_release);
  DK_PERTURB();
  g_main_loop_unref(current);
  return TRUE;
}

extern "C" DAEMONKIT_API GMainLoop *mainloop_get_loop_object(void) {
  // Nothing runs the inherited loop in such a child.
  if (forked_while_running.load(std::memory_order_relaxed)) return nullptr;
  return loop.load(std::memory_order_acquire);
}
