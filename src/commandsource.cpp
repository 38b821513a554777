// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// The command source and the main loop thread registry.
#include "daemonkit/commandsource.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <new>
#include <utility>

#include "diag.h"
#include "sync.h"

namespace {

// The thread that runs the default context's loop; nothing clears it. Only
// compared with g_thread_self(), never dereferenced, but the record holds a
// reference on it: GLib frees an ended thread's record with its last
// reference, and the next thread created very often gets the same address,
// which would then pass for the loop thread. Read without a lock; a reader
// that keeps the value (a source adopting its owner) takes its own
// reference under registry_mutex, which the registration holds while it
// drops the reference on the thread it replaces. Innermost: nothing is
// taken or logged under it.
std::atomic<GThread *> mainloop_thread{nullptr};
dk::Mutex registry_mutex;

// Held around every fork() once the registry is in use: a child forked while
// another thread registered itself would otherwise inherit the lock held by
// a thread it does not have, and the loop thread of its own start would
// block on it for ever. Plain pthread calls only.
void lock_registry_before_fork() {
  pthread_mutex_lock(registry_mutex.native());
}
void unlock_registry_after_fork() {
  pthread_mutex_unlock(registry_mutex.native());
}
pthread_once_t registry_fork_handlers_once = PTHREAD_ONCE_INIT;
void install_registry_fork_handlers() {
  pthread_atfork(lock_registry_before_fork, unlock_registry_after_fork, unlock_registry_after_fork);
}
// Before registry_mutex is taken: a fork in progress holds glibc's handler
// list lock, which pthread_atfork() waits for.
void registry_fork_safe() {
  pthread_once(&registry_fork_handlers_once, install_registry_fork_handlers);
}

// The code every runner command carries.
constexpr guint runner_command = 0xDEADBEEF;

// @end_time (g_get_monotonic_time(), which reads CLOCK_MONOTONIC) as a
// time on that clock; false past what a 32-bit time_t holds, a wait until
// then being a wait for ever in effect.
bool monotonic_timespec(gint64 end_time, struct timespec *out) {
  if (end_time / G_USEC_PER_SEC > G_MAXINT32) return false;
  out->tv_sec = static_cast<time_t>(end_time / G_USEC_PER_SEC);
  out->tv_nsec = static_cast<long>(end_time % G_USEC_PER_SEC) * 1000;
  return true;
}

// A waiting caller sleeps on a semaphore of its own, in its frame, and is
// woken alone when its command is finished, after the finisher has released
// the source's mutex. A broadcast on one condition variable would wake every
// waiter for each command, and any condition variable wakes its waiter into
// a mutex that the finisher still holds (on one CPU the woken caller then
// preempts the finisher only to block on it). A semaphore hands over with
// one futex wake and one wait and nothing to re-acquire; glibc's sem_post
// touches nothing after the waiter can have returned, so the frame may go as
// soon as sem_wait returns. ThreadSanitizer orders sem_post before the
// sem_wait it ends.
class Waiter {
 public:
  Waiter() { sem_init(&sem_, 0, 0); }
  ~Waiter() { sem_destroy(&sem_); }
  Waiter(const Waiter &) = delete;
  Waiter &operator=(const Waiter &) = delete;

  void wake() { sem_post(&sem_); }
  void wait() {
    while (sem_wait(&sem_) != 0 && errno == EINTR) {
    }
  }
  // Waits until woken or @end_time (g_get_monotonic_time()) has passed;
  // whether it was woken.
  bool wait_until(gint64 end_time) {
    struct timespec until;
    if (!monotonic_timespec(end_time, &until)) {
      wait();
      return true;
    }
    for (;;) {
      if (sem_clockwait(&sem_, CLOCK_MONOTONIC, &until) == 0) {
        woken_by_post();
        return true;
      }
      if (errno != EINTR) return false;
    }
  }

 private:
  // ThreadSanitizer does not intercept sem_clockwait: the post that ended
  // it is acquired here, as its sem_wait interceptor does.
  void woken_by_post() {
#ifdef DK_TSAN
    __tsan_acquire(&sem_);
#endif
  }

  sem_t sem_;
};

// A caller with a deadline sleeps on its semaphore without a timer of its
// own: one library thread, the deadline watcher, sleeps until the earliest
// deadline among the waiting callers and posts the semaphore of each caller
// whose deadline has passed. A kernel timer armed and cancelled by every call
// cost a twentieth of a call on one CPU; a watch costs two uncontended lock
// round trips, and the watcher wakes only when a deadline passes or when an
// earlier one than it sleeps for comes in. It is started by the first call
// that has to wait with a deadline and lives as long as the process, with
// every signal blocked. Where it cannot be started, the caller arms a timer
// of its own as before.
//
// The watch mutex is a leaf: it is taken with no other lock of the library
// held, and nothing else is taken while it is held.
struct Watch {
  gint64 end_time;
  Waiter *waiter;
  Watch *prev = nullptr;
  Watch *next = nullptr;
  // Under watch_mutex. Taken off by the watcher only once it has posted the
  // waiter; it does not touch the watch again.
  bool listed = false;
};

dk::Mutex watch_mutex;
// On CLOCK_MONOTONIC, g_get_monotonic_time()'s clock; made once.
pthread_cond_t watch_cond;
bool watch_cond_made = false;
// The listed watches, earliest deadline first, and the watcher's state. All
// under watch_mutex.
Watch *watch_head = nullptr;
Watch *watch_tail = nullptr;
bool watcher_started = false;
// When the watcher wakes next by itself; G_MAXINT64 while it sleeps until
// signalled.
gint64 watcher_wakes = G_MAXINT64;
pthread_once_t watch_once = PTHREAD_ONCE_INIT;

void make_watch_cond() {
  pthread_condattr_t attr;
  watch_cond_made = pthread_condattr_init(&attr) == 0 &&
                    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 &&
                    pthread_cond_init(&watch_cond, &attr) == 0;
  pthread_condattr_destroy(&attr);
}

// Held around every fork() once a deadline was watched. The child has none
// of the parent's other threads: no watcher, and no caller whose watch could
// still be listed.
void lock_watch_before_fork() {
  pthread_mutex_lock(watch_mutex.native());
}
void unlock_watch_in_parent() {
  pthread_mutex_unlock(watch_mutex.native());
}
void renew_watch_in_child() {
  watch_head = watch_tail = nullptr;
  watcher_started = false;
  watcher_wakes = G_MAXINT64;
  if (watch_cond_made) make_watch_cond();  // the copy may count the watcher as a waiter
  pthread_mutex_unlock(watch_mutex.native());
}

// Without fork handlers a child would inherit a started watcher that it does
// not have, and its calls would wait for ever: then there is no watcher, in
// parent or child.
void set_up_watch() {
  make_watch_cond();
  if (watch_cond_made &&
      pthread_atfork(lock_watch_before_fork, unlock_watch_in_parent, renew_watch_in_child) != 0) {
    pthread_cond_destroy(&watch_cond);
    watch_cond_made = false;
  }
}

void unlist(Watch *watch) {
  (watch->prev != nullptr ? watch->prev->next : watch_head) = watch->next;
  (watch->next != nullptr ? watch->next->prev : watch_tail) = watch->prev;
  watch->prev = watch->next = nullptr;
  watch->listed = false;
}

void *watch_deadlines(void *) {
  pthread_setname_np(pthread_self(), "dk-deadlines");
  dk::MutexLock lock(watch_mutex);
  for (;;) {
    const gint64 now = g_get_monotonic_time();
    while (watch_head != nullptr && watch_head->end_time <= now) {
      Watch *expired = watch_head;
      unlist(expired);
      // Under the mutex: the caller takes it before its frame can go.
      expired->waiter->wake();
    }
    watcher_wakes = watch_head != nullptr ? watch_head->end_time : G_MAXINT64;
    struct timespec until;
    if (monotonic_timespec(watcher_wakes, &until)) {
      pthread_cond_timedwait(&watch_cond, watch_mutex.native(), &until);
    } else {
      pthread_cond_wait(&watch_cond, watch_mutex.native());
    }
  }
  return nullptr;
}

// With watch_mutex held. The thread takes no signal meant for the process.
// A POSIX thread rather than GLib's: g_thread_try_new() ends the process
// (g_error()) on every failure but EAGAIN, where a caller can time its own
// wait instead, and the watcher needs nothing of GLib's thread record.
bool start_watcher() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  sigset_t all, saved;
  sigfillset(&all);
  const bool masked = pthread_sigmask(SIG_SETMASK, &all, &saved) == 0;
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, watch_deadlines, nullptr);
  if (masked) pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

// Lists @watch for the watcher, starting it at the first watch; false when
// there is no watcher, and the caller must time its wait itself.
bool watch_deadline(Watch &watch) {
  pthread_once(&watch_once, set_up_watch);
  if (!watch_cond_made) return false;
  dk::MutexLock lock(watch_mutex);
  if (!watcher_started) {
    if (!start_watcher()) return false;
    watcher_started = true;
  }
  // From the tail: later calls mostly have later deadlines.
  Watch *before = watch_tail;
  while (before != nullptr && before->end_time > watch.end_time)
    before = before->prev;
  watch.prev = before;
  watch.next = before != nullptr ? before->next : watch_head;
  (watch.next != nullptr ? watch.next->prev : watch_tail) = &watch;
  (before != nullptr ? before->next : watch_head) = &watch;
  watch.listed = true;
  if (watch.end_time < watcher_wakes) {
    watcher_wakes = watch.end_time;
    pthread_cond_signal(&watch_cond);
  }
  return true;
}

// Takes @watch off the list if the watcher has not; whether the watcher
// posted its waiter (so that one post the caller consumed, or will, is the
// watcher's).
bool unwatch_deadline(Watch &watch) {
  dk::MutexLock lock(watch_mutex);
  if (!watch.listed) return true;
  unlist(&watch);
  return false;
}

void wake_waiter(Waiter *waiter) {
  DK_PERTURB();
  waiter->wake();
  DK_PERTURB();
}

// One submitted command. A waiting caller's holder lives in its own frame;
// a queued-only command's holder is slice-allocated and freed when finished.
struct CommandHolder {
  guint command;
  gpointer data;
  gboolean executed;
  gboolean free_on_finish;
  gboolean cancelled;
  // NULL for a command queued without waiting.
  Waiter *waiter;
  // Called with @data, without the mutex, once the command ran or was
  // cancelled (the _full submissions); NULL otherwise.
  GDestroyNotify destroy = nullptr;
  // Set under the mutex when the owner takes the command off the queue: from
  // then on a waiting caller whose deadline passes waits for it, and before
  // it the caller withdraws the command instead. Whoever holds the mutex
  // first wins.
  gboolean taken = FALSE;
};

// The data of a runner command.
struct RunnerData {
  CommandFunction function;
  gpointer data;
  GDestroyNotify destroy;
};

using Lock = dk::MutexLock;

using dk::handed_to_glib;
using dk::taken_from_glib;

}  // namespace

// GLib allocates the whole record (g_source_new) and frees it with g_free
// after command_source_finalize, so the members with constructors are built
// in place at creation and destroyed in finalize. That also keeps the mutex
// valid for every late prepare, check or dispatch: GLib holds a reference on
// the source across each of them. Waiting callers bring their own
// semaphores (Waiter), so the source needs no condition variable.
struct CommandSource {
  GSource source;
  // Pending commands, oldest first; each link carries a CommandHolder.
  GQueue commands;
  // The length of commands, written under the mutex, read without it by
  // prepare.
  std::atomic<guint> pending;
  dk::Mutex mutex;
  CommandDispatcher dispatcher;
  gpointer user_data;
  // The mutex guards disposed, use_count, commands and the holders on it.
  gboolean disposed;
  gint use_count;
  // Set once, from NULL: without the lock by the polling thread, under it by
  // a synchronous submission; read without the lock. The source holds a
  // reference on it from then until finalize, so that no other thread can
  // get its address while it is compared with g_thread_self().
  std::atomic<GThread *> owner_thread;
  GMainContext *context;
  gboolean is_default_context;
  gboolean is_runner;
};

namespace {

void runner_dispatcher(guint command, gpointer params, gpointer user_data) {
  DK_ASSERT(command == 0xDEADBEEF);
  DK_ASSERT(params != NULL);
  auto *runner_data = static_cast<RunnerData *>(params);
  DK_ASSERT(runner_data->function != NULL);
  runner_data->function(runner_data->data, user_data);
  if (runner_data->destroy != nullptr) runner_data->destroy(runner_data->data);
  g_slice_free(RunnerData, runner_data);
}

// Runs one command on the calling thread. The use it holds keeps the source
// alive while the mutex is released; callers decide whether the last use is
// gone afterwards.
void call_dispatcher(CommandSource *command_source, guint command, gpointer data, Lock &lock,
                     GDestroyNotify destroy = nullptr) {
  ++command_source->use_count;
  lock.unlock();
  command_source->dispatcher(command, data, command_source->user_data);
  if (destroy != nullptr) destroy(data);
  lock.lock();
  --command_source->use_count;
}

// @command_holder is the link that carried the command, already off the queue.
// Returns the caller waiting for the command, if any, for the caller to wake
// once it has released the mutex.
Waiter *finish_command(GList *command_holder, gboolean executed) {
  DK_ASSERT(command_holder != NULL);
  DK_ASSERT(command_holder->data != NULL);
  auto *holder = static_cast<CommandHolder *>(command_holder->data);
  holder->cancelled = !executed;
  holder->executed = executed;
  Waiter *waiter = holder->waiter;
  if (holder->free_on_finish) g_slice_free(CommandHolder, holder);
  g_list_free_1(command_holder);
  return waiter;
}

// With the mutex held: the link of the oldest command, off the queue, or NULL.
GList *take_oldest(CommandSource *command_source) {
  GList *link = g_queue_pop_head_link(&command_source->commands);
  if (link != nullptr) {
    static_cast<CommandHolder *>(link->data)->taken = TRUE;
    command_source->pending.store(command_source->commands.length, std::memory_order_release);
    DK_PERTURB();
  }
  return link;
}

// Entered by whoever dropped the last use. Nothing else refers to the
// source any more except GLib's own late calls, which find the queue empty.
void command_source_destroy(CommandSource *command_source, Lock lock) {
  const bool runner = command_source->dispatcher == runner_dispatcher;
  // Only commands queued without waiting can be here (a waiting caller holds
  // a use), so there is nobody to wake. They are taken off under the mutex
  // and finished without it: a destroy notify may call into the library, on
  // this source too (a submission is refused, the source being disposed), so
  // the record stays alive until the last of them has returned.
  GQueue cancelled = G_QUEUE_INIT;
  while (GList *link = take_oldest(command_source))
    g_queue_push_tail_link(&cancelled, link);
  lock.unlock();
  DK_PERTURB();
  while (GList *link = g_queue_pop_head_link(&cancelled)) {
    auto *holder = static_cast<CommandHolder *>(link->data);
    gpointer data = holder->data;
    GDestroyNotify destroy = holder->destroy;
    finish_command(link, FALSE);
    if (runner && data != nullptr) {
      // A cancelled runner command's data has no other owner.
      auto *runner_data = static_cast<RunnerData *>(data);
      data = runner_data->data;
      destroy = runner_data->destroy;
      g_slice_free(RunnerData, runner_data);
    }
    if (destroy != nullptr) destroy(data);
  }
  DK_PERTURB();
  g_source_destroy(&command_source->source);
  DK_PERTURB();
  g_main_context_unref(command_source->context);
  // After the last read of the record on this thread: from the unref on,
  // the thread that drops GLib's last reference finalizes and frees it.
  handed_to_glib(command_source);
  g_source_unref(&command_source->source);
}

// Before the poll a stale answer is harmless: a wrong "ready" finds the queue
// empty at dispatch, and a wrong "not ready" is corrected by check after the
// poll, which the wake-up sent for the new command ends; check therefore
// reads the queue under the mutex.
bool command_source_ready(CommandSource *command_source, bool before_poll) {
  taken_from_glib(command_source);
  DK_PERTURB();
  if (command_source->owner_thread.load(std::memory_order_acquire) == nullptr) {
    GThread *self = g_thread_self();
    GThread *expected = nullptr;
    // The polling thread is alive while it runs this, so its record is too.
    if (command_source->owner_thread.compare_exchange_strong(expected, self, std::memory_order_acq_rel)) {
      g_thread_ref(self);
    }
    DK_PERTURB();
  }
  bool ready;
  if (before_poll) {
    ready = command_source->pending.load(std::memory_order_acquire) != 0;
  } else {
    Lock guard(command_source->mutex);
    ready = !g_queue_is_empty(&command_source->commands);
  }
  handed_to_glib(command_source);
  return ready;
}

gboolean command_source_prepare(GSource *source, gint *timeout) {
  // No timeout: submitters wake the context.
  *timeout = -1;
  return command_source_ready(reinterpret_cast<CommandSource *>(source), true);
}

gboolean command_source_check(GSource *source) {
  return command_source_ready(reinterpret_cast<CommandSource *>(source), false);
}

gboolean command_source_dispatch(GSource *source, GSourceFunc, gpointer) {
  auto *command_source = reinterpret_cast<CommandSource *>(source);
  taken_from_glib(command_source);
  DK_PERTURB();
  Waiter *waiter = nullptr;
  {
    Lock lock(command_source->mutex);
    // One command per dispatch: the source stays ready while more are queued,
    // so other sources of the context get their turn in between.
    if (GList *link = take_oldest(command_source)) {
      auto *holder = static_cast<CommandHolder *>(link->data);
      call_dispatcher(command_source, holder->command, holder->data, lock, holder->destroy);
      waiter = finish_command(link, TRUE);
      // Never zero while a caller waits: it holds a use.
      if (command_source->use_count == 0) command_source_destroy(command_source, std::move(lock));
    }
  }
  if (waiter != nullptr) wake_waiter(waiter);
  handed_to_glib(command_source);
  return TRUE;
}

void command_source_finalize(GSource *source) {
  auto *command_source = reinterpret_cast<CommandSource *>(source);
  taken_from_glib(command_source);
  DK_PERTURB();
  // The table was allocated for this source alone at creation.
  auto *funcs = const_cast<GSourceFuncs *>(source->source_funcs);
  if (GThread *owner = command_source->owner_thread.load(std::memory_order_acquire)) g_thread_unref(owner);
  command_source->mutex.destroy();
  g_slice_free(GSourceFuncs, funcs);
}

// Appends the link and returns whether the context must be woken: only when
// the queue was empty. While the queue is non-empty, prepare and check report
// the source ready, so the context cannot block in poll with a command
// pending; the wake-up sent (after the append) for the command that made the
// queue non-empty therefore serves every command behind it, whether or not
// the owner has already consumed it.
bool enqueue(CommandSource *command_source, GList *link) {
  const bool was_empty = g_queue_is_empty(&command_source->commands);
  g_queue_push_tail_link(&command_source->commands, link);
  command_source->pending.store(command_source->commands.length, std::memory_order_release);
  DK_PERTURB();
  return was_empty;
}

// The end time of a call without a deadline.
constexpr gint64 no_deadline = G_MAXINT64;

// Makes the registered loop thread the source's owner unless a poll set one
// meanwhile (the first one set stays). FALSE when nothing is registered.
bool adopt_registered_thread(CommandSource *command_source) {
  registry_fork_safe();
  Lock guard(registry_mutex);
  GThread *registered = mainloop_thread.load(std::memory_order_acquire);
  if (registered == nullptr) return false;
  GThread *expected = nullptr;
  if (command_source->owner_thread.compare_exchange_strong(expected, registered, std::memory_order_acq_rel)) {
    g_thread_ref(registered);
  }
  DK_PERTURB();
  return true;
}

// The synchronous submissions. With @end_time (on g_get_monotonic_time())
// other than no_deadline, a command that the owner has not taken off the
// queue by then is withdrawn and never runs: FALSE. One the owner has taken
// is waited for.
gboolean command_source_execute_internal(CommandSource *command_source, guint command, gpointer data,
                                         Lock lock, gint64 end_time = no_deadline) {
  GThread *self = g_thread_self();
  GThread *owner = command_source->owner_thread.load(std::memory_order_acquire);
  if (owner == nullptr) {
    if (command_source->is_default_context && adopt_registered_thread(command_source)) {
      owner = command_source->owner_thread.load(std::memory_order_acquire);
    } else {
      DK_CRITICAL("No mainloop has been registered, executing command directly");
    }
  }

  // The recorded owner is the thread itself, not merely one at its address:
  // the source holds a reference on it. The thread iterating the context
  // right now must not wait for a dispatch that only it could perform,
  // whoever the recorded owner is (the loop thread of an earlier start of
  // the shared loop, say).
  if (owner == nullptr || owner == self || g_main_context_is_owner(command_source->context)) {
    call_dispatcher(command_source, command, data, lock);
    if (command_source->use_count == 0) {
      command_source_destroy(command_source, std::move(lock));
    }
    return TRUE;
  }

  DK_ASSERT(command_source->disposed == FALSE);
  // Nobody could start the command in time: it is not queued at all.
  if (end_time != no_deadline && end_time <= g_get_monotonic_time()) {
    const bool runner = command_source->dispatcher == runner_dispatcher;
    lock.unlock();
    if (runner) g_slice_free(RunnerData, static_cast<RunnerData *>(data));
    return FALSE;
  }
  Waiter waiter;
  CommandHolder holder = {command, data, FALSE, FALSE, FALSE, &waiter};
  GList *link = g_list_alloc();
  link->data = &holder;
  const bool wake = enqueue(command_source, link);
  ++command_source->use_count;

  // The use held keeps the source and its context reference alive while the
  // mutex is released, so the wake-up is sent without it: a loop thread woken
  // at once does not block on it.
  lock.unlock();
  if (wake) {
    DK_PERTURB();
    g_main_context_wakeup(command_source->context);
  }
  DK_PERTURB();
  // Woken: the wait consumed the finisher's post, and nobody else posted.
  // Otherwise the deadline passed: a timer of the caller's own ended the
  // wait with no post consumed, or the watcher posted too and the wait
  // consumed one of the two posts. A taken command is then waited for once
  // more below, which consumes the finisher's post or the other one.
  bool woken = true;
  if (end_time == no_deadline) {
    waiter.wait();
  } else {
    Watch watch{end_time, &waiter};
    if (watch_deadline(watch)) {
      waiter.wait();
      woken = !unwatch_deadline(watch);
    } else {
      woken = waiter.wait_until(end_time);
    }
  }
  lock.lock();
  bool withdrawn = false;
  if (!woken) {
    if (holder.taken) {
      // Started, or about to be: its end is waited for like any other.
      lock.unlock();
      waiter.wait();
      lock.lock();
    } else {
      g_queue_unlink(&command_source->commands, link);
      command_source->pending.store(command_source->commands.length, std::memory_order_release);
      g_list_free_1(link);
      withdrawn = true;
      DK_PERTURB();
    }
  }

  // The record may go with the last use.
  const bool runner = command_source->dispatcher == runner_dispatcher;
  if (--command_source->use_count == 0) {
    command_source_destroy(command_source, std::move(lock));
  } else {
    lock.unlock();
  }
  if (withdrawn && runner) g_slice_free(RunnerData, static_cast<RunnerData *>(data));
  return holder.executed;
}

void command_source_execute_async_internal(CommandSource *command_source, guint command, gpointer data,
                                           Lock lock, GDestroyNotify destroy = nullptr) {
  auto *holder = g_slice_new(CommandHolder);
  *holder = {command, data, FALSE, TRUE, FALSE, nullptr, destroy};
  DK_ASSERT(command_source->disposed == FALSE);
  GList *link = g_list_alloc();
  link->data = holder;
  // Woken under the mutex: nothing keeps the source (and the context
  // reference it holds) alive once it is released.
  if (enqueue(command_source, link)) {
    g_main_context_wakeup(command_source->context);
    DK_PERTURB();
  }
  lock.unlock();
}

RunnerData *new_runner_data(CommandFunction function, gpointer data, GDestroyNotify destroy = nullptr) {
  auto *runner_data = g_slice_new(RunnerData);
  *runner_data = {function, data, destroy};
  return runner_data;
}

// The synchronous calls once their arguments are checked.
gboolean execute_unless_disposed(CommandSource *command_source, guint command, gpointer data,
                                 gint64 end_time) {
  Lock lock(command_source->mutex);
  if (command_source->disposed) return FALSE;
  return command_source_execute_internal(command_source, command, data, std::move(lock), end_time);
}

gboolean run_unless_disposed(CommandSource *command_source, CommandFunction function, gpointer data,
                             gint64 end_time) {
  Lock lock(command_source->mutex);
  if (command_source->disposed) return FALSE;
  return command_source_execute_internal(command_source, runner_command, new_runner_data(function, data),
                                         std::move(lock), end_time);
}

// A _full submission refused by a disposed source still owns its data.
gboolean refuse(gpointer data, GDestroyNotify destroy, Lock lock) {
  lock.unlock();
  DK_PERTURB();
  if (destroy != nullptr) destroy(data);
  return FALSE;
}

}  // namespace

extern "C" DAEMONKIT_API void command_source_register_mainloop_thread(void) {
  GThread *self = g_thread_ref(g_thread_self());
  registry_fork_safe();
  Lock guard(registry_mutex);
  GThread *replaced = mainloop_thread.exchange(self, std::memory_order_acq_rel);
  DK_PERTURB();
  if (replaced != nullptr) g_thread_unref(replaced);
}

extern "C" DAEMONKIT_API GThread *command_source_get_mainloop_thread(void) {
  return mainloop_thread.load(std::memory_order_acquire);
}

extern "C" DAEMONKIT_API CommandSource *command_source_new_full(CommandDispatcher dispatcher,
                                                                gpointer user_data, gboolean use_runner,
                                                                GMainContext *context) {
  // Any non-zero use_runner means runner mode, as for every gboolean; the
  // message keeps the documented text.
  if (G_UNLIKELY(dispatcher == NULL && !use_runner)) {
    g_return_if_fail_warning(nullptr, __func__, "dispatcher != NULL || use_runner == TRUE");
    return nullptr;
  }

  auto *funcs = g_slice_new0(GSourceFuncs);
  funcs->prepare = command_source_prepare;
  funcs->check = command_source_check;
  funcs->dispatch = command_source_dispatch;
  funcs->finalize = command_source_finalize;
  auto *command_source = reinterpret_cast<CommandSource *>(g_source_new(funcs, sizeof(CommandSource)));

  if (context == nullptr) context = g_main_context_default();
  g_main_context_ref(context);

  g_queue_init(&command_source->commands);
  new (&command_source->pending) std::atomic<guint>(0);
  new (&command_source->mutex) dk::Mutex;
  command_source->dispatcher = use_runner ? runner_dispatcher : dispatcher;
  command_source->user_data = user_data;
  command_source->use_count = 1;
  command_source->disposed = FALSE;
  new (&command_source->owner_thread) std::atomic<GThread *>(nullptr);
  command_source->is_default_context = context == g_main_context_default();
  command_source->context = context;
  // Stored as TRUE or FALSE: the entry points compare it with both.
  command_source->is_runner = use_runner ? TRUE : FALSE;

  handed_to_glib(command_source);
  DK_PERTURB();
  g_source_attach(&command_source->source, context);
  DK_PERTURB();
  return command_source;
}

extern "C" DAEMONKIT_API CommandSource *command_source_new(CommandDispatcher dispatcher, gpointer user_data) {
  return command_source_new_full(dispatcher, user_data, FALSE, nullptr);
}

extern "C" DAEMONKIT_API void command_source_dispose(CommandSource *command_source) {
  DK_RETURN_IF_FAIL(command_source != NULL);
  Lock guard(command_source->mutex);
  command_source->disposed = TRUE;
}

extern "C" DAEMONKIT_API void command_source_free(CommandSource *command_source) {
  DK_RETURN_IF_FAIL(command_source != NULL);
  Lock lock(command_source->mutex);
  command_source->disposed = TRUE;
  if (--command_source->use_count == 0) command_source_destroy(command_source, std::move(lock));
}

extern "C" DAEMONKIT_API guint command_source_get_command_count(CommandSource *command_source) {
  DK_RETURN_VAL_IF_FAIL(command_source != NULL, 0);
  Lock guard(command_source->mutex);
  return command_source->commands.length;
}

extern "C" DAEMONKIT_API gboolean command_source_execute(CommandSource *command_source, guint command,
                                                         gpointer data) {
  DK_RETURN_VAL_IF_FAIL(command_source != NULL, FALSE);
  DK_RETURN_VAL_IF_FAIL(command_source->is_runner == FALSE, FALSE);
  return execute_unless_disposed(command_source, command, data, no_deadline);
}

extern "C" DAEMONKIT_API gboolean command_source_execute_until(CommandSource *command_source, guint command,
                                                               gpointer data, gint64 end_time) {
  DK_RETURN_VAL_IF_FAIL(command_source != NULL, FALSE);
  DK_RETURN_VAL_IF_FAIL(command_source->is_runner == FALSE, FALSE);
  return execute_unless_disposed(command_source, command, data, end_time);
}

extern "C" DAEMONKIT_API gboolean command_source_execute_async(CommandSource *command_source, guint command,
                                                               gpointer data) {
  DK_RETURN_VAL_IF_FAIL(command_source != NULL, FALSE);
  DK_RETURN_VAL_IF_FAIL(command_source->is_runner == FALSE, FALSE);
  Lock lock(command_source->mutex);
  if (command_source->disposed) return FALSE;
  command_source_execute_async_internal(command_source, command, data, std::move(lock));
  return TRUE;
}

extern "C" DAEMONKIT_API gboolean command_source_run(CommandSource *command_source, CommandFunction function,
                                                     gpointer data) {
  DK_RETURN_VAL_IF_FAIL(command_source != NULL, FALSE);
  DK_RETURN_VAL_IF_FAIL(function != NULL, FALSE);
  DK_RETURN_VAL_IF_FAIL(command_source->is_runner == TRUE, FALSE);
  return run_unless_disposed(command_source, function, data, no_deadline);
}

extern "C" DAEMONKIT_API gboolean command_source_run_until(CommandSource *command_source,
                                                           CommandFunction function, gpointer data,
                                                           gint64 end_time) {
  DK_RETURN_VAL_IF_FAIL(command_source != NULL, FALSE);
  DK_RETURN_VAL_IF_FAIL(function != NULL, FALSE);
  DK_RETURN_VAL_IF_FAIL(command_source->is_runner == TRUE, FALSE);
  return run_unless_disposed(command_source, function, data, end_time);
}

extern "C" DAEMONKIT_API gboolean command_source_run_async(CommandSource *command_source,
                                                           CommandFunction function, gpointer data) {
  DK_RETURN_VAL_IF_FAIL(command_source != NULL, FALSE);
  DK_RETURN_VAL_IF_FAIL(function != NULL, FALSE);
  DK_RETURN_VAL_IF_FAIL(command_source->is_runner == TRUE, FALSE);
  Lock lock(command_source->mutex);
  if (command_source->disposed) return FALSE;
  command_source_execute_async_internal(command_source, runner_command, new_runner_data(function, data),
                                        std::move(lock));
  return TRUE;
}

extern "C" DAEMONKIT_API gboolean command_source_wait_for_mainloop(CommandSource *command_source) {
  DK_RETURN_VAL_IF_FAIL(command_source != NULL, FALSE);
  if (command_source->owner_thread.load(std::memory_order_acquire) != nullptr) return TRUE;
  for (int i = 0; i < 100; ++i) {
    g_usleep(10000);
    if (command_source->owner_thread.load(std::memory_order_acquire) != nullptr) return TRUE;
  }
  return FALSE;
}

extern "C" DAEMONKIT_API gboolean command_source_execute_async_full(CommandSource *command_source,
                                                                    guint command, gpointer data,
                                                                    GDestroyNotify destroy) {
  DK_RETURN_VAL_IF_FAIL(command_source != NULL, FALSE);
  DK_RETURN_VAL_IF_FAIL(command_source->is_runner == FALSE, FALSE);
  Lock lock(command_source->mutex);
  if (command_source->disposed) return refuse(data, destroy, std::move(lock));
  command_source_execute_async_internal(command_source, command, data, std::move(lock), destroy);
  return TRUE;
}

extern "C" DAEMONKIT_API gboolean command_source_run_async_full(CommandSource *command_source,
                                                                CommandFunction function, gpointer data,
                                                                GDestroyNotify destroy) {
  DK_RETURN_VAL_IF_FAIL(command_source != NULL, FALSE);
  DK_RETURN_VAL_IF_FAIL(function != NULL, FALSE);
  DK_RETURN_VAL_IF_FAIL(command_source->is_runner == TRUE, FALSE);
  Lock lock(command_source->mutex);
  if (command_source->disposed) return refuse(data, destroy, std::move(lock));
  command_source_execute_async_internal(command_source, runner_command,
                                        new_runner_data(function, data, destroy), std::move(lock));
  return TRUE;
}
