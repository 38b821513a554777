// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Locks over POSIX threads.
//
// The library uses these instead of std::mutex and std::condition_variable
// so that it needs no C++ runtime at run time: libstdc++ implements parts of
// both out of line (condition_variable::wait, the system_error thrown by a
// failed lock), which would make every C daemon load libstdc++ and ask for
// the build machine's symbol versions. ThreadSanitizer intercepts the pthread
// calls, so it sees these locks as it sees any other.
#ifndef DAEMONKIT_SYNC_H
#define DAEMONKIT_SYNC_H

#include <pthread.h>

#include "diag.h"

#if defined(__SANITIZE_THREAD__)
#define DK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DK_TSAN 1
#endif
#endif
#ifdef DK_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace dk {

// GLib passes a source between threads under its own context lock and
// reference count: the attach before the first prepare on the loop thread,
// the callbacks and the destroy before a finalize on another thread, the
// last reference dropped on one thread while another dropped its own. Both
// are futex-based and invisible to ThreadSanitizer, so these mark the
// hand-off points it cannot see. Nothing is compiled without it.
#ifdef DK_TSAN
inline void handed_to_glib(const void *source) {
  __tsan_release(const_cast<void *>(source));
}
inline void taken_from_glib(const void *source) {
  __tsan_acquire(const_cast<void *>(source));
}
#else
inline void handed_to_glib(const void *) {}
inline void taken_from_glib(const void *) {}
#endif

// A plain mutex. Constant-initialised, and with a trivial destructor, so a
// module-wide one needs no constructor or destructor at load or exit time. A
// mutex inside an allocated object is released with destroy() before its
// memory goes.
class Mutex {
 public:
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex &) = delete;
  Mutex &operator=(const Mutex &) = delete;

  void lock() noexcept {
    DK_PERTURB();
    const int rc = pthread_mutex_lock(&mutex_);
    DK_ASSERT(rc == 0);
    DK_PERTURB();
  }
  void unlock() noexcept {
    DK_PERTURB();
    const int rc = pthread_mutex_unlock(&mutex_);
    DK_ASSERT(rc == 0);
    DK_PERTURB();
  }
  void destroy() noexcept { pthread_mutex_destroy(&mutex_); }
  pthread_mutex_t *native() noexcept { return &mutex_; }

 private:
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

// Holds a mutex for its scope, like std::unique_lock: it can be released and
// taken again, and moved into a callee, which makes "returns with the mutex
// released" part of that callee's signature.
class MutexLock {
 public:
  explicit MutexLock(Mutex &mutex) noexcept : mutex_(&mutex) { mutex_->lock(); }
  ~MutexLock() {
    if (owns_) mutex_->unlock();
  }
  MutexLock(MutexLock &&other) noexcept : mutex_(other.mutex_), owns_(other.owns_) { other.owns_ = false; }
  MutexLock(const MutexLock &) = delete;
  MutexLock &operator=(const MutexLock &) = delete;
  MutexLock &operator=(MutexLock &&) = delete;

  void lock() noexcept {
    DK_ASSERT(!owns_);
    mutex_->lock();
    owns_ = true;
  }
  void unlock() noexcept {
    DK_ASSERT(owns_);
    mutex_->unlock();
    owns_ = false;
  }
  Mutex *mutex() const noexcept { return mutex_; }

 private:
  Mutex *mutex_;
  bool owns_ = true;
};

// A condition variable for module-wide state: constant-initialised, never
// destroyed.
class CondVar {
 public:
  constexpr CondVar() noexcept = default;
  CondVar(const CondVar &) = delete;
  CondVar &operator=(const CondVar &) = delete;

  // Waits until @ready() holds; @lock holds the mutex guarding what it reads.
  template <class Predicate>
  void wait(MutexLock &lock, Predicate ready) noexcept {
    while (!ready())
      pthread_cond_wait(&cond_, lock.mutex()->native());
  }
  void broadcast() noexcept {
    DK_PERTURB();
    pthread_cond_broadcast(&cond_);
    DK_PERTURB();
  }
  // In a child of fork(), with the mutex held: the copy may count waiters
  // that the child does not have.
  void renew_in_child() noexcept { cond_ = PTHREAD_COND_INITIALIZER; }

 private:
  pthread_cond_t cond_ = PTHREAD_COND_INITIALIZER;
};

// Every module-wide lock is held around fork(), so that no child inherits
// one held by a thread it does not have: a module registers, with
// pthread_once() before it first takes its lock, pthread_atfork() handlers
// that take the lock in the parent and release it in parent and child
// (plain pthread calls and stores only). Per-source locks are not among
// them: a child must not use its parent's sources.
//
// pthread_atfork() runs the prepare handlers in the reverse order of their
// registration, so a lock whose handlers were registered earlier is taken
// later by the forking thread. That thread must take a lock only after
// every lock that a holder of it may be waiting for, or it could wait for a
// holder that waits for a lock the forking thread already has:
// - the thread-name lock of the logging module is the innermost: every other
//   lock may be held while a diagnostic logged under it takes this one. So
//   the logging module registers its handlers when the library is loaded
//   (a constructor), before any other module registers its own at first
//   use: its prepare handler always runs last;
// - the shared loop's lock, the registry's lock and the signal source's
//   module lock are never held while another of them is taken, so their
//   handlers may run in any order among themselves;
// - the signal source's callback lock is taken after its module lock, and
//   one prepare handler takes the two in that order.
// - the command source's deadline watch lock is a leaf: taken with no other
//   lock held, and nothing is taken or logged while it is held.

}  // namespace dk

#endif  // DAEMONKIT_SYNC_H
