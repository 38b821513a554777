// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// The signal source: POSIX signals 1 to 127 reported through one callback
// that runs in the dispatch of a main loop instead of in the signal handler.
#include "daemonkit/signalsource.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>

#include "diag.h"
#include "sync.h"

namespace {

constexpr int max_signal = 127;
constexpr int table_size = max_signal + 1;

// The handler stores into the pending flags and reads the wake-up
// descriptor; the loop thread reads and clears the flags. A lock-free
// std::atomic<int> is a plain word access with the ordering we ask for, so it
// is as async-signal-safe as volatile sig_atomic_t, and unlike that it also
// orders the handler's store before its wake-up for the thread that reads the
// flag (and tells ThreadSanitizer so). Plain 32-bit atomics: MIPS32 has no
// lock-free 64-bit ones.
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free flags");

// One attach: the source it created, with everything its dispatch uses. A
// dispatch only ever reads the record of the source it dispatches, so a
// callback never meets another attach's data, and the callback of an attach
// can only run on the thread iterating the context that attach chose.
struct Attachment {
  GSource base;  // first: GLib allocates the record as the source
  // Set before the source is attached, never changed.
  SignalSourceCallback callback;
  gpointer user_data;
  GDestroyNotify destroy;
  // Guarded by callback_mutex.
  bool detached;           // freed: no callback starts any more
  GThread *running;        // the thread inside the callback, or nullptr
  pthread_t running_id;    // the same thread, for the child of a fork
  bool destroy_on_return;  // freed from inside the callback
};

Attachment *attachment_of(GSource *source) {
  return reinterpret_cast<Attachment *>(source);
}

// Held through the whole of attach, register, unregister and free; it guards
// the source, the saved actions and the template, and serialises every write
// of the tables below. Nothing on the loop thread or in the handler takes it,
// so a callback may call any function of the module.
dk::Mutex module_mutex;
Attachment *source = nullptr;

// Orders a dispatch's start of a callback against the free of its attach:
// the dispatch tests `detached` and marks itself `running` under it, the
// free sets `detached` and waits for `running` to clear under it. Held only
// for those few steps (and the non-blocking drain), never across a callback,
// and taken after module_mutex where both are held.
dk::Mutex callback_mutex;
dk::CondVar callback_returned;
// Zero but for the flags: (glibc) an empty mask. SA_RESTART, so that a
// registered signal delivered to a thread blocked in read(), write(), wait()
// and the other calls the kernel can restart does not make that call fail
// with EINTR in code that has nothing to do with signals; poll(), sleeps and
// timed waits still return EINTR whatever the flags (see signal(7)).
struct sigaction action_template = [] {
  struct sigaction action = {};
  action.sa_flags = SA_RESTART;
  return action;
}();
struct sigaction saved_actions[table_size];

// Indexed by signal number; entry 0 is never used.
std::atomic<int> pending[table_size];
// Written under the mutex, read by dispatch without it.
std::atomic<int> registered[table_size];
// The descriptor pair that wakes the attached context from the handler (an
// eventfd: both ends are the same descriptor). Created at the first attach
// and never closed: a handler can run on any thread at any moment, also while
// another thread frees the source or after its action failed to be restored,
// and it must never write to a number that was closed and reused by someone
// else. Set under the mutex before any handler of this module is installed.
// A child of fork() gets a channel of its own under the same numbers
// (unlock_in_child).
std::atomic<int> wake_read_fd{-1};
std::atomic<int> wake_write_fd{-1};

// eventfd is one descriptor and one read to drain; kernels built without it
// get a pipe. Leaves errno set on failure.
bool open_wake_descriptor(int fds[2]) {
  fds[0] = fds[1] = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fds[0] >= 0 || pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0;
}

void move_descriptor(int from, int to) {
  while (dup3(from, to, O_CLOEXEC) < 0 && errno == EINTR) {
  }
  close(from);
}

// The fork handlers (see sync.h for their order among the library's). The
// prepare handler takes the module lock, then the callback lock, so the
// child copies the module settled, with both held by the forking thread,
// its only thread, which releases them.
void lock_before_fork() {
  pthread_mutex_lock(module_mutex.native());
  pthread_mutex_lock(callback_mutex.native());
}
void unlock_after_fork() {
  pthread_mutex_unlock(callback_mutex.native());
  pthread_mutex_unlock(module_mutex.native());
}

// In the child, the inherited wake-up channel is the parent's: both would
// poll and drain the same wake-ups, and either side's idle loop could
// consume one meant for the other. So once the descriptor exists the child
// makes a fresh channel and moves it onto the inherited numbers with
// dup3(), which closes the child's references to the shared one and leaves
// every poll record of an attached source valid without a GLib call (the
// child may have inherited GLib's locks held by threads that do not exist
// in it). Nothing is allocated: only system calls, pthread calls and
// stores. Signals that were pending in the parent are not the child's, as
// the kernel's own pending signals are not. Should no descriptor be left in
// the child, it keeps sharing the parent's channel.
void unlock_in_child() {
  const int saved_errno = errno;
  const int read_fd = wake_read_fd.load(std::memory_order_relaxed);
  const int write_fd = wake_write_fd.load(std::memory_order_relaxed);
  for (int signal = 1; signal <= max_signal; ++signal)
    pending[signal].store(0, std::memory_order_relaxed);
  // A callback that ran on another thread at the fork never returns here:
  // the child's free must not wait for it. One that forked is still running
  // on the child's thread, and a free there is a free from inside it.
  if (source != nullptr && source->running != nullptr && !pthread_equal(source->running_id, pthread_self()))
    source->running = nullptr;
  callback_returned.renew_in_child();
  int fds[2];
  if (read_fd >= 0 && write_fd >= 0 && open_wake_descriptor(fds)) {
    if (read_fd == write_fd && fds[0] == fds[1]) {
      move_descriptor(fds[0], read_fd);
    } else if (read_fd != write_fd && fds[0] != fds[1]) {
      move_descriptor(fds[0], read_fd);
      move_descriptor(fds[1], write_fd);
    } else {
      // The kind changed (eventfd refused in the child alone): keep the
      // numbers' kind and share rather than mix them.
      close(fds[0]);
      if (fds[1] != fds[0]) close(fds[1]);
    }
  }
  unlock_after_fork();
  errno = saved_errno;
}

pthread_once_t fork_handlers_once = PTHREAD_ONCE_INIT;
void install_fork_handlers() {
  pthread_atfork(lock_before_fork, unlock_after_fork, unlock_in_child);
}
// Before module_mutex is taken: a fork in progress holds glibc's handler
// list lock, which pthread_atfork() waits for.
void fork_safe() {
  pthread_once(&fork_handlers_once, install_fork_handlers);
}

bool create_wake_descriptor() {
  int fds[2];
  if (!open_wake_descriptor(fds)) return false;
  wake_read_fd.store(fds[0], std::memory_order_release);
  wake_write_fd.store(fds[1], std::memory_order_release);
  DK_PERTURB();
  return true;
}

// Async-signal-safe: lock-free atomics, write() and errno only. No
// DK_PERTURB() here: its pause is not async-signal-safe.
void signal_source_handler(int signal) {
  if (signal < 1 || signal > max_signal) return;
  const int saved_errno = errno;
  // Stored before the wake-up, and dispatch drains before it scans: an
  // arrival is either seen by this scan or wakes the context again.
  pending[signal].store(1, std::memory_order_release);
  const int fd = wake_write_fd.load(std::memory_order_acquire);
  if (fd >= 0) {
    // Eight bytes, as eventfd requires; a pipe takes them just as well. A
    // full pipe (EAGAIN) already holds a wake-up, so the result is moot.
    const uint64_t one = 1;
    ssize_t written = write(fd, &one, sizeof one);
    (void)written;
  }
  errno = saved_errno;
}

bool any_pending() {
  for (int signal = 1; signal <= max_signal; ++signal) {
    if (pending[signal].load(std::memory_order_relaxed) != 0) return true;
  }
  return false;
}

// An eventfd empties with one read of eight bytes; a pipe is read until a
// short read shows it empty.
void drain_wake_descriptor() {
  const int fd = wake_read_fd.load(std::memory_order_acquire);
  char buffer[64];
  ssize_t got;
  do {
    got = read(fd, buffer, sizeof buffer);
  } while (got == static_cast<ssize_t>(sizeof buffer) || (got < 0 && errno == EINTR));
}

gboolean signal_source_prepare(GSource *, gint *timeout) {
  DK_PERTURB();
  *timeout = -1;
  return any_pending();
}

// GLib also dispatches the source when the wake-up descriptor is readable.
gboolean signal_source_check(GSource *) {
  DK_PERTURB();
  return any_pending();
}

gboolean signal_source_dispatch(GSource *dispatched, GSourceFunc, gpointer) {
  Attachment *self = attachment_of(dispatched);
  DK_PERTURB();
  dk::MutexLock guard(callback_mutex);
  // A freed attach drains nothing: the wake-up may be for the next one.
  if (self->detached) return TRUE;
  drain_wake_descriptor();
  guard.unlock();
  DK_PERTURB();
  for (int signal = 1; signal <= max_signal; ++signal) {
    // The relaxed look spares 127 read-modify-writes (and locks) per
    // dispatch; the exchange keeps an arrival that lands between test and
    // clear.
    if (pending[signal].load(std::memory_order_relaxed) == 0) continue;
    guard.lock();
    // Stops at the free of this attach: what is still pending belongs to
    // the next one, if any.
    if (self->detached) break;
    if (pending[signal].exchange(0, std::memory_order_acquire) == 0 ||
        registered[signal].load(std::memory_order_acquire) == 0) {
      guard.unlock();
      continue;
    }
    self->running = g_thread_self();
    self->running_id = pthread_self();
    guard.unlock();
    DK_PERTURB();
    self->callback(signal, self->user_data);
    DK_PERTURB();
    guard.lock();
    self->running = nullptr;
    const bool destroy_now = self->destroy_on_return;
    callback_returned.broadcast();
    if (destroy_now) {
      // The callback freed its own attach: the user data is released here,
      // once it has returned, and the scan ends.
      guard.unlock();
      if (self->destroy != nullptr) self->destroy(self->user_data);
      return TRUE;
    }
    guard.unlock();
  }
  return TRUE;
}

void signal_source_finalize(GSource *finalized) {
  // The record goes after this, on whichever thread dropped the last
  // reference: what signal_source_free() read of it came before its own.
  dk::taken_from_glib(finalized);
  DK_PERTURB();
  // The table was allocated for this source alone at attach.
  g_slice_free(GSourceFuncs, const_cast<GSourceFuncs *>(finalized->source_funcs));
}

gboolean signal_source_attach_unlocked(GMainLoop *loop, SignalSourceCallback new_callback,
                                       gpointer new_user_data, GDestroyNotify new_destroy) {
  if (source != nullptr) {
    DK_WARNING("The signal source is already attached to a main loop, cannot attach once more");
    return FALSE;
  }
  if (loop == nullptr) {
    DK_WARNING("Cannot attach signal source to main loop NULL");
    return FALSE;
  }
  if (new_callback == nullptr) {
    DK_WARNING("Cannot attach signal source without a callback");
    return FALSE;
  }
  if (wake_read_fd.load(std::memory_order_relaxed) < 0 && !create_wake_descriptor()) {
    // Without it an idle loop would never hear of a signal that another
    // thread took, so the attach fails rather than half-work.
    const int error = errno;
    DK_CRITICAL("Failed to create the wake-up descriptor: %s", g_strerror(error));
    return FALSE;
  }

  auto *funcs = g_slice_new0(GSourceFuncs);
  funcs->prepare = signal_source_prepare;
  funcs->check = signal_source_check;
  funcs->dispatch = signal_source_dispatch;
  funcs->finalize = signal_source_finalize;
  // GLib zeroes the record: not detached, not running.
  Attachment *created = attachment_of(g_source_new(funcs, sizeof(Attachment)));
  created->callback = new_callback;
  created->user_data = new_user_data;
  created->destroy = new_destroy;
  g_source_add_unix_fd(&created->base, wake_read_fd.load(std::memory_order_relaxed), G_IO_IN);
  source = created;

  for (int signal = 1; signal <= max_signal; ++signal)
    pending[signal].store(0, std::memory_order_relaxed);
  DK_PERTURB();

  // Publishes the record to the context's thread (GLib's context lock).
  g_source_attach(&created->base, g_main_loop_get_context(loop));
  DK_PERTURB();
  return TRUE;
}

gboolean signal_source_register_unlocked(gint signal) {
  if (signal < 1 || signal > max_signal) {
    DK_WARNING("Invalid signal number (%d), should be between 1 and %d", signal, max_signal);
    return FALSE;
  }
  if (source == nullptr) {
    DK_WARNING("Cannot register signal handler. Signal source is not attached to any main loop");
    return FALSE;
  }
  if (registered[signal].load(std::memory_order_relaxed) != 0) return TRUE;

  pending[signal].store(0, std::memory_order_relaxed);
  // Marked registered before the handler goes in: an arrival right after the
  // installation must not find its flag cleared by a dispatch that still
  // takes the signal for unregistered. Until then only this module's handler
  // sets the flag, so the early mark produces no callback of its own.
  registered[signal].store(1, std::memory_order_release);
  DK_PERTURB();
  action_template.sa_handler = signal_source_handler;
  if (sigaction(signal, &action_template, &saved_actions[signal]) != 0) {
    const int error = errno;
    registered[signal].store(0, std::memory_order_release);
    DK_CRITICAL("Failed to set-up signal action: %s", g_strerror(error));
    return FALSE;
  }
  return TRUE;
}

gboolean signal_source_unregister_unlocked(gint signal) {
  if (signal < 1 || signal > max_signal) {
    DK_WARNING("Invalid signal number (%d), should be between 1 and %d", signal, max_signal);
    return FALSE;
  }
  if (source == nullptr) {
    DK_WARNING("Cannot unregister signal handler. Signal source is not attached to any main loop");
    return FALSE;
  }
  if (registered[signal].load(std::memory_order_relaxed) == 0) return TRUE;

  if (sigaction(signal, &saved_actions[signal], nullptr) != 0) {
    const int error = errno;
    DK_CRITICAL("Failed to unregister signal action: %s", g_strerror(error));
    return FALSE;
  }
  registered[signal].store(0, std::memory_order_release);
  DK_PERTURB();
  pending[signal].store(0, std::memory_order_relaxed);
  return TRUE;
}

}  // namespace

extern "C" DAEMONKIT_API gboolean signal_source_attach(GMainLoop *loop, SignalSourceCallback callback,
                                                       gpointer user_data) {
  fork_safe();
  dk::MutexLock guard(module_mutex);
  return signal_source_attach_unlocked(loop, callback, user_data, nullptr);
}

extern "C" DAEMONKIT_API gboolean signal_source_attach_full(GMainLoop *loop, SignalSourceCallback callback,
                                                            gpointer user_data, GDestroyNotify destroy) {
  fork_safe();
  dk::MutexLock guard(module_mutex);
  return signal_source_attach_unlocked(loop, callback, user_data, destroy);
}

extern "C" DAEMONKIT_API gboolean signal_source_register(gint signal) {
  fork_safe();
  dk::MutexLock guard(module_mutex);
  return signal_source_register_unlocked(signal);
}

extern "C" DAEMONKIT_API gboolean signal_source_unregister(gint signal) {
  fork_safe();
  dk::MutexLock guard(module_mutex);
  return signal_source_unregister_unlocked(signal);
}

extern "C" DAEMONKIT_API void signal_source_free(void) {
  fork_safe();
  dk::MutexLock guard(module_mutex);
  if (source == nullptr) return;
  // A signal whose restore fails keeps its flag and this module's handler;
  // the source goes all the same.
  for (int signal = 1; signal <= max_signal; ++signal)
    signal_source_unregister_unlocked(signal);
  DK_PERTURB();
  Attachment *freed = source;
  source = nullptr;
  bool from_inside;
  {
    dk::MutexLock callbacks(callback_mutex);
    freed->detached = true;
    // A free from inside the callback cannot wait for it: the dispatch
    // releases the data once the callback returns.
    from_inside = freed->running == g_thread_self();
    freed->destroy_on_return = from_inside;
  }
  DK_PERTURB();
  g_source_destroy(&freed->base);
  DK_PERTURB();
  // Not held while waiting: the callback may call into the module.
  guard.unlock();
  if (!from_inside) {
    dk::MutexLock callbacks(callback_mutex);
    callback_returned.wait(callbacks, [freed] { return freed->running == nullptr; });
    callbacks.unlock();
    if (freed->destroy != nullptr) freed->destroy(freed->user_data);
  }
  // The loop thread may drop the last reference, and finalize, after this.
  dk::handed_to_glib(freed);
  g_source_unref(&freed->base);
}
