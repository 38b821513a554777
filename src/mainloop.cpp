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

// Where the module is in its life. A first start and a last stop each take
// a while (the loop thread must reach its loop, or end), and other starts
// and stops wait for them to finish; but none of them holds module_mutex
// while it waits for the loop thread, so the lock is only ever held for a
// few steps: a fork() can always take it (see the fork handlers below), and
// the loop thread can take it too.
enum class State { stopped, starting, running, stopping };

// Guards state, start_count, joinable_thread and loop_entered. The loop
// pointer is written only by the first start or the last stop under way
// (state starting or stopping), which the others wait for.
dk::Mutex module_mutex;
// Broadcast under module_mutex whenever state or loop_entered changes. A raw
// condition variable: a child of fork() replaces it with a fresh one, as the
// copy may count waiters that are not in the child.
pthread_cond_t module_cond = PTHREAD_COND_INITIALIZER;

State state = State::stopped;
int start_count = 0;
// Read without the lock by mainloop_get_loop_object() and by the loop
// thread, hence atomic.
std::atomic<GMainLoop *> loop{nullptr};
// The handle that the last stop joins.
GThread *joinable_thread = nullptr;
// Set by the loop thread once it has registered itself, just before it
// enters g_main_loop_run().
bool loop_entered = false;
// Read without the lock to refuse calls made on the loop thread itself.
// Stored by the loop thread as its very first step, so that it is known
// before it can dispatch anything (a callback queued before the first start
// runs while that start is still waiting); cleared by the last stop once the
// thread has been joined.
std::atomic<GThread *> loop_thread{nullptr};

// Set in a child of fork() made while the module was not stopped: the child
// has no loop thread (fork copies only the calling thread), and the default
// context it inherited may be held by the parent's loop thread, so it can
// neither use nor stop that loop nor run a new one on that context.
std::atomic<bool> forked_while_running{false};

void wait_module(dk::MutexLock &lock) {
  pthread_cond_wait(&module_cond, lock.mutex()->native());
}

void broadcast_module() {
  DK_PERTURB();
  pthread_cond_broadcast(&module_cond);
  DK_PERTURB();
}

// The fork handlers: the prepare handler takes module_mutex, so the child
// copies the module in a settled state with the lock held by the forking
// thread, which is the child's only thread and releases it. Plain pthread
// calls and stores only: no diagnostics, no pauses.
void lock_before_fork() {
  pthread_mutex_lock(module_mutex.native());
}
void unlock_in_parent() {
  pthread_mutex_unlock(module_mutex.native());
}
void unlock_in_child() {
  if (state != State::stopped) forked_while_running.store(true, std::memory_order_relaxed);
  module_cond = PTHREAD_COND_INITIALIZER;
  pthread_mutex_unlock(module_mutex.native());
}

pthread_once_t fork_handlers_once = PTHREAD_ONCE_INIT;
void install_fork_handlers() {
  pthread_atfork(lock_before_fork, unlock_in_parent, unlock_in_child);
}

gpointer mainloop_thread_func(gpointer) {
  loop_thread.store(g_thread_self(), std::memory_order_release);
  DK_PERTURB();
  command_source_register_mainloop_thread();
  {
    dk::MutexLock guard(module_mutex);
    loop_entered = true;
    broadcast_module();
  }
  g_main_loop_run(loop.load(std::memory_order_acquire));
  return nullptr;
}

// Holds its own reference on the loop: whichever thread dispatches it, the
// loop is still there.
gboolean quit_loop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop *>(data));
  return G_SOURCE_REMOVE;
}

// Calls made from a callback that the loop dispatches would join the thread
// they run on, or wait for a start or stop that waits for this thread.
bool on_loop_thread() {
  GThread *current = loop_thread.load(std::memory_order_acquire);
  return current != nullptr && current == g_thread_self();
}

// Waits until no first start or last stop is under way. A last stop's quit
// waits for a dispatch of the default context: on a thread that holds the
// context (a callback of its own loop), which dispatches nothing while it
// waits here, nobody else could make it, so this thread quits the loop
// itself, as a stop made there does.
void wait_until_settled(dk::MutexLock &lock) {
  while (state == State::starting || state == State::stopping) {
    if (state == State::stopping && g_main_context_is_owner(g_main_context_default()))
      g_main_loop_quit(loop.load(std::memory_order_relaxed));
    wait_module(lock);
  }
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
  pthread_once(&fork_handlers_once, install_fork_handlers);
  dk::MutexLock guard(module_mutex);
  wait_until_settled(guard);
  if (state == State::running) {
    ++start_count;
    return TRUE;
  }

  // The other starts and stops wait while this one is under way; the lock
  // is not held while GLib makes the loop and the thread.
  state = State::starting;
  loop_entered = false;
  guard.unlock();
  GMainLoop *new_loop = g_main_loop_new(g_main_context_default(), FALSE);
  loop.store(new_loop, std::memory_order_release);
  DK_PERTURB();
  GError *error = nullptr;
  GThread *thread = g_thread_try_new("mainloop", mainloop_thread_func, nullptr, &error);
  DK_PERTURB();
  guard.lock();
  if (thread == nullptr) {
    DK_CRITICAL("Failed to create thread!");
    g_clear_error(&error);
    g_main_loop_quit(new_loop);
    loop.store(nullptr, std::memory_order_release);
    state = State::stopped;
    broadcast_module();
    guard.unlock();
    g_main_loop_unref(new_loop);
    return FALSE;
  }
  joinable_thread = thread;

  // Wait for the loop thread to be registered and inside g_main_loop_run(),
  // which marks the loop running on entry, before it owns the context: a
  // thread that owns or iterates the default context (this one, from a
  // callback of a loop of its own) cannot keep the start from returning,
  // nor dispatch anything in its stead. From then on a g_main_loop_quit()
  // is never lost, whoever makes it.
  while (!loop_entered)
    wait_module(guard);
  guard.unlock();
  while (!g_main_loop_is_running(new_loop))
    g_usleep(1000);
  guard.lock();

  state = State::running;
  start_count = 1;
  broadcast_module();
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
  pthread_once(&fork_handlers_once, install_fork_handlers);
  dk::MutexLock guard(module_mutex);
  wait_until_settled(guard);
  if (state == State::stopped) return FALSE;
  if (--start_count != 0) return TRUE;

  state = State::stopping;
  GMainLoop *current = loop.load(std::memory_order_relaxed);
  if (g_main_context_is_owner(g_main_context_default())) {
    // This thread holds the default context (a callback of a loop of its
    // own): the loop thread waits for it and dispatches nothing, and this
    // thread will not dispatch the idle while it joins.
    g_main_loop_quit(current);
  } else {
    // Quit from an idle callback so that sources of higher priority that
    // are already ready are dispatched first.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, quit_loop, g_main_loop_ref(current),
                    reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
  }
  DK_PERTURB();
  // loop_thread names the thread until after the join, which frees the
  // thread's record: the extra reference keeps a new thread from getting
  // the same address while another thread may still compare with it.
  GThread *thread = g_thread_ref(joinable_thread);
  joinable_thread = nullptr;
  guard.unlock();
  g_thread_join(thread);
  loop_thread.store(nullptr, std::memory_order_release);
  DK_PERTURB();
  g_thread_unref(thread);
  guard.lock();
  loop.store(nullptr, std::memory_order_release);
  state = State::stopped;
  broadcast_module();
  guard.unlock();
  DK_PERTURB();
  g_main_loop_unref(current);
  return TRUE;
}

extern "C" DAEMONKIT_API GMainLoop *mainloop_get_loop_object(void) {
  // Nothing runs the inherited loop in such a child.
  if (forked_while_running.load(std::memory_order_relaxed)) return nullptr;
  return loop.load(std::memory_order_acquire);
}
