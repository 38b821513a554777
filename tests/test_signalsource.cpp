// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the signal source.
//
// Signal dispositions are process-wide: the fixture records the action of
// every signal used here and checks in its teardown that each one is back as
// it was, and that the source is detached.
#include <daemonkit/commandsource.h>
#include <daemonkit/mainloop.h>
#include <daemonkit/signalsource.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

// sigaction() interposition: counts the installations the library makes for
// one watched signal and fails the next one for an armed signal.
std::atomic<int> watched_signal{0};
std::atomic<int> installs_seen{0};
std::atomic<int> fail_signal{0};
std::atomic<int> fail_errno{0};

// eventfd() and pipe2() interposition, for the library's calls only (GLib
// makes its own for every main context).
std::atomic<int> wake_creations{0};
std::atomic<int> fail_eventfd_errno{0};
std::atomic<int> fail_pipe2_errno{0};
std::atomic<int> eventfd_flags_seen{-1};
std::atomic<int> pipe2_flags_seen{-1};
// The last eventfd the library made.
std::atomic<int> library_eventfd{-1};

// poll() and read() interposition for the fork test. In the process named by
// drain_watch_pid, every read of the library's eventfd that drains something
// writes a byte to drain_notify_fd. Where signal_before_poll is set, the next
// poll() that may block first raises that signal (its handler runs on this
// thread, before the wait) and waits up to a second for a byte on
// drain_wait_fd.
std::atomic<pid_t> drain_watch_pid{0};
std::atomic<int> drain_notify_fd{-1};
std::atomic<int> drain_wait_fd{-1};
std::atomic<int> signal_before_poll{0};
// Polls that may block, entered in the process named by drain_watch_pid.
std::atomic<int> watched_blocking_polls{0};

// write() interposition: the library's next write fails with this errno.
std::atomic<int> fail_write_errno{0};
// Where set, the library's next write (the handler's wake-up) is made, and
// then held until a poll that may block has been entered after it in the
// process named by drain_watch_pid (the woken loop has dispatched and gone
// back to sleep), for a second at most.
std::atomic<bool> hold_after_wake_write{false};

// Where set, the installation of this signal's action (made with the
// module's lock held), or the library's next read of its eventfd (a
// dispatch draining its wake-ups with the callback lock held), waits, at
// most 20 s, until release_hold is set.
std::atomic<int> hold_install_of{0};
std::atomic<bool> hold_next_drain{false};
std::atomic<bool> held{false};
std::atomic<bool> release_hold{false};

void hold_here() {
  held = true;
  for (int waited = 0; waited < 20000 && !release_hold; ++waited)
    g_usleep(1000);
}

template <typename Fn>
Fn next_definition(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int sigaction(int signal, const struct sigaction *action, struct sigaction *old_action) {
  using Fn = int (*)(int, const struct sigaction *, struct sigaction *);
  static Fn real = next_definition<Fn>("sigaction");
  if (action != nullptr) {
    if (signal == watched_signal.load()) ++installs_seen;
    int hold = signal;
    if (hold_install_of.compare_exchange_strong(hold, 0)) hold_here();
    int armed = signal;
    if (fail_signal.compare_exchange_strong(armed, 0)) {
      errno = fail_errno.load();
      return -1;
    }
  }
  return real(signal, action, old_action);
}

extern "C" int eventfd(unsigned int initial, int flags) {
  using Fn = int (*)(unsigned int, int);
  static Fn real = next_definition<Fn>("eventfd");
  if (dktest::called_from_library(__builtin_return_address(0))) {
    ++wake_creations;
    eventfd_flags_seen = flags;
    if (int error = fail_eventfd_errno.exchange(0)) {
      errno = error;
      return -1;
    }
    const int fd = real(initial, flags);
    if (fd >= 0) library_eventfd = fd;
    return fd;
  }
  return real(initial, flags);
}

extern "C" ssize_t read(int fd, void *buffer, size_t size) {
  using Fn = ssize_t (*)(int, void *, size_t);
  static Fn real = next_definition<Fn>("read");
  if (fd == library_eventfd.load() && hold_next_drain.exchange(false)) hold_here();
  const ssize_t got = real(fd, buffer, size);
  if (got > 0 && fd == library_eventfd.load() && getpid() == drain_watch_pid.load()) {
    const char byte = 1;
    ssize_t written = write(drain_notify_fd.load(), &byte, 1);
    (void)written;
  }
  return got;
}

extern "C" int poll(struct pollfd *fds, nfds_t count, int timeout) {
  using Fn = int (*)(struct pollfd *, nfds_t, int);
  static Fn real = next_definition<Fn>("poll");
  if (timeout != 0 && getpid() == drain_watch_pid.load()) ++watched_blocking_polls;
  if (timeout != 0 && signal_before_poll.load() != 0) {
    const int signal = signal_before_poll.exchange(0);
    raise(signal);
    struct pollfd drained = {drain_wait_fd.load(), POLLIN, 0};
    real(&drained, 1, 1000);
  }
  return real(fds, count, timeout);
}

extern "C" int pipe2(int fds[2], int flags) {
  using Fn = int (*)(int *, int);
  static Fn real = next_definition<Fn>("pipe2");
  if (dktest::called_from_library(__builtin_return_address(0))) {
    ++wake_creations;
    pipe2_flags_seen = flags;
    if (int error = fail_pipe2_errno.exchange(0)) {
      errno = error;
      return -1;
    }
  }
  return real(fds, flags);
}

// Async-signal-safe while nothing is armed; armed only by a test that raises
// the signal on its own thread.
extern "C" ssize_t write(int fd, const void *buffer, size_t count) {
  using Fn = ssize_t (*)(int, const void *, size_t);
  static Fn real = next_definition<Fn>("write");
  if (fail_write_errno.load() != 0 && dktest::called_from_library(__builtin_return_address(0))) {
    errno = fail_write_errno.exchange(0);
    return -1;
  }
  if (hold_after_wake_write.load() && dktest::called_from_library(__builtin_return_address(0))) {
    hold_after_wake_write = false;
    const int polls_before = watched_blocking_polls.load();
    const ssize_t written = real(fd, buffer, count);
    const struct timespec millisecond = {0, 1000000};
    for (int i = 0; i < 1000 && watched_blocking_polls.load() == polls_before; ++i)
      nanosleep(&millisecond, nullptr);
    return written;
  }
  return real(fd, buffer, count);
}

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Never hard-coded numbers: they differ between architectures.
std::vector<int> test_signals() {
  return {SIGHUP, SIGUSR1, SIGUSR2, SIGWINCH, SIGRTMIN + 1};
}

// Set on a thread while the test's wrapper around the library's handler runs
// there, so a callback can tell whether it was called from inside it.
thread_local volatile sig_atomic_t in_handler = 0;
std::atomic<void (*)(int)> library_handler{nullptr};

void wrapping_handler(int signal) {
  in_handler = 1;
  library_handler.load()(signal);
  in_handler = 0;
}

void noop_handler(int) {}
void noop_siginfo_handler(int, siginfo_t *, void *) {}

struct sigaction current_action(int signal) {
  struct sigaction action;
  EXPECT_EQ(0, sigaction(signal, nullptr, &action));
  return action;
}

// The flags a caller chose: glibc adds SA_RESTORER (not in its headers) to
// every installation on the architectures that have it; MIPS has none.
int chosen_flags(const struct sigaction &action) {
#if defined(SA_RESTORER)
  return action.sa_flags & ~SA_RESTORER;
#elif defined(__mips__)
  return action.sa_flags;
#else
  return action.sa_flags & ~0x04000000;
#endif
}

// ThreadSanitizer records every action that goes through it with a full
// mask (it runs handlers with all signals blocked), so masks read back under
// it say nothing about what the library installed.
#if defined(__SANITIZE_THREAD__)
constexpr bool masks_are_faithful = false;
#else
constexpr bool masks_are_faithful = true;
#endif

std::string describe(const struct sigaction &action) {
  std::string out = "handler " + std::to_string(reinterpret_cast<uintptr_t>(action.sa_handler)) + ", flags " +
                    std::to_string(chosen_flags(action)) + ", mask {";
  for (int signal = 1; masks_are_faithful && signal < NSIG; ++signal) {
    if (sigismember(&action.sa_mask, signal) == 1) out += " " + std::to_string(signal);
  }
  return out + " }";
}

// Handler, flags and mask, which is everything a caller can set.
bool same_action(const struct sigaction &a, const struct sigaction &b) {
  return describe(a) == describe(b);
}

// Installs an action for the life of the object, then puts back the one it
// found.
class ScopedAction {
 public:
  ScopedAction(int signal, const struct sigaction &action) : signal_(signal) {
    EXPECT_EQ(0, sigaction(signal, &action, &previous_));
  }
  ~ScopedAction() { EXPECT_EQ(0, sigaction(signal_, &previous_, nullptr)); }
  ScopedAction(const ScopedAction &) = delete;
  ScopedAction &operator=(const ScopedAction &) = delete;

 private:
  int signal_;
  struct sigaction previous_;
};

// Distinct actions that a signal may have before it is registered.
struct sigaction ignore_action() {
  struct sigaction action = {};
  action.sa_handler = SIG_IGN;
  return action;
}
struct sigaction restarting_action() {
  struct sigaction action = {};
  action.sa_handler = noop_handler;
  action.sa_flags = SA_RESTART | SA_NODEFER;
  sigaddset(&action.sa_mask, SIGUSR2);
  sigaddset(&action.sa_mask, SIGHUP);
  return action;
}
struct sigaction siginfo_action() {
  struct sigaction action = {};
  action.sa_sigaction = noop_siginfo_handler;
  action.sa_flags = SA_SIGINFO;
  sigaddset(&action.sa_mask, SIGWINCH);
  return action;
}

// Blocks signals on the calling thread for the life of the object. Threads
// created meanwhile inherit the mask.
class ScopedBlock {
 public:
  explicit ScopedBlock(std::vector<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : signals)
      sigaddset(&set, signal);
    EXPECT_EQ(0, pthread_sigmask(SIG_BLOCK, &set, &previous_));
  }
  ~ScopedBlock() { EXPECT_EQ(0, pthread_sigmask(SIG_SETMASK, &previous_, nullptr)); }
  ScopedBlock(const ScopedBlock &) = delete;
  ScopedBlock &operator=(const ScopedBlock &) = delete;

 private:
  sigset_t previous_;
};

struct Arrival {
  int signal;
  int via;  // which of the two callbacks
  gpointer user_data;
  std::thread::id thread;
  GThread *gthread;
  bool in_handler;
};

// What the callbacks saw, in order; readable from any thread.
class Recorder {
 public:
  void add(const Arrival &arrival) {
    std::lock_guard<std::mutex> guard(mutex_);
    arrivals_.push_back(arrival);
    cond_.notify_all();
  }
  std::vector<Arrival> arrivals() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return arrivals_;
  }
  std::vector<int> signals() const {
    std::vector<int> out;
    for (const auto &a : arrivals())
      out.push_back(a.signal);
    return out;
  }
  bool wait_for(size_t count, milliseconds timeout = seconds(5)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return arrivals_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<Arrival> arrivals_;
};

void record(int via, gint signal, gpointer data) {
  static_cast<Recorder *>(data)->add(
      {signal, via, data, std::this_thread::get_id(), g_thread_self(), in_handler != 0});
}
void callback_one(gint signal, gpointer data) {
  record(1, signal, data);
}
void callback_two(gint signal, gpointer data) {
  record(2, signal, data);
}

std::vector<std::string> stripped(const dktest::LogCapture &capture) {
  std::vector<std::string> out;
  for (const auto &message : capture.messages())
    out.push_back(dktest::without_line(message));
  return out;
}

std::string diagnostic(const char *function, const std::string &text) {
  return std::string("signalsource.cpp [") + function + "]  " + text;
}

const std::string not_attached_register =
    diagnostic("signal_source_register_unlocked",
               "Cannot register signal handler. Signal source is not attached to any main loop");
const std::string not_attached_unregister =
    diagnostic("signal_source_unregister_unlocked",
               "Cannot unregister signal handler. Signal source is not attached to any main loop");

// What the tests of the attach records saw, in order, from any thread.
class Events {
 public:
  void add(const std::string &event) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(event);
  }
  std::vector<std::string> list() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// The user data of one attach: which attach it is, where its callbacks and
// its destroy notify ran.
struct Owned {
  Owned(Events *events_, std::string name_) : events(events_), name(std::move(name_)) {}
  Events *events;
  std::string name;
  std::atomic<int> destroyed{0};
  std::atomic<GThread *> destroyed_on{nullptr};
  std::atomic<GThread *> called_on{nullptr};
  // Set by the test to hold the callback until it is released.
  std::atomic<bool> hold{false};
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  GSource *dispatching = nullptr;    // the source whose dispatch ran it, referenced
  std::function<void(int)> then;     // run by the callback before it returns
  std::function<void()> on_destroy;  // run by the destroy notify
};

void destroy_owned(gpointer data) {
  auto *owned = static_cast<Owned *>(data);
  owned->destroyed_on = g_thread_self();
  ++owned->destroyed;
  owned->events->add("destroy " + owned->name);
  if (owned->on_destroy) owned->on_destroy();
}

void owned_callback(gint signal, gpointer data) {
  auto *owned = static_cast<Owned *>(data);
  owned->called_on = g_thread_self();
  owned->events->add(owned->name + " " + std::to_string(signal));
  if (owned->dispatching == nullptr) owned->dispatching = g_source_ref(g_main_current_source());
  owned->entered = true;
  if (owned->hold.load()) {
    EXPECT_TRUE(dktest::wait_until([owned] { return owned->release.load(); }, seconds(10)));
  }
  if (owned->then) owned->then(signal);
  owned->events->add(owned->name + " returns");
}

// Runs a loop on a thread of its own until the object goes.
class LoopThread {
 public:
  explicit LoopThread(GMainLoop *loop) : loop_(g_main_loop_ref(loop)), thread_([this] { run(); }) {
    EXPECT_TRUE(dktest::wait_until([this] { return running_.load(); }, seconds(5)));
  }
  ~LoopThread() {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(g_main_loop_get_context(loop_));
    thread_.join();
    g_main_loop_unref(loop_);
  }
  std::thread::id id() const { return thread_.get_id(); }
  pthread_t native() { return thread_.native_handle(); }

 private:
  void run() {
    g_main_context_push_thread_default(g_main_loop_get_context(loop_));
    running_ = true;
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(g_main_loop_get_context(loop_));
  }

  GMainLoop *loop_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

class SignalSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int signal : test_signals())
      before_[signal] = current_action(signal);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
  }

  void TearDown() override {
    watched_signal = 0;
    fail_signal = 0;
    signal_source_free();
    for (int signal : test_signals()) {
      EXPECT_TRUE(same_action(current_action(signal), before_[signal]))
          << "signal " << signal << " left as " << describe(current_action(signal)) << ", found as "
          << describe(before_[signal]);
    }
    {
      dktest::LogCapture capture;
      EXPECT_FALSE(signal_source_register(SIGUSR1)) << "the source was left attached";
      EXPECT_EQ(std::vector<std::string>{not_attached_register}, stripped(capture));
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    for (Owned *owned : {&a_, &b_}) {
      if (owned->dispatching != nullptr) g_source_unref(owned->dispatching);
    }
    g_main_loop_unref(other_loop_);
    g_main_context_unref(other_context_);
  }

  // One iteration without blocking; TRUE when some source was dispatched.
  gboolean iterate() { return g_main_context_iteration(context_, FALSE); }

  void attach(SignalSourceCallback callback = callback_one) {
    ASSERT_TRUE(signal_source_attach(loop_, callback, &recorder_));
  }

  // The second attach (b_, on other_loop_) reports @signal to its own
  // callback, with its own data, on the thread iterating that loop (this
  // one), and only after everything of the first; its free then destroys
  // its data, and neither attach's data is destroyed twice.
  void expect_second_attach_reports(int signal) {
    const size_t before = events_.list().size();
    ASSERT_TRUE(dktest::iterate_until(other_context_, [this] { return b_.called_on.load() != nullptr; }));
    EXPECT_EQ(g_thread_self(), b_.called_on.load());
    const std::vector<std::string> events = events_.list();
    EXPECT_EQ((std::vector<std::string>{"b " + std::to_string(signal), "b returns"}),
              std::vector<std::string>(events.begin() + static_cast<long>(before), events.end()));
    signal_source_free();
    EXPECT_EQ(1, a_.destroyed.load());
    EXPECT_EQ(1, b_.destroyed.load());
  }

  GMainContext *context_ = nullptr;
  GMainLoop *loop_ = nullptr;
  Recorder recorder_;
  std::map<int, struct sigaction> before_;
  // For the tests of attach_full: the user data of two attaches, and a
  // second loop.
  Events events_;
  Owned a_{&events_, "a"};
  Owned b_{&events_, "b"};
  GMainContext *other_context_ = g_main_context_new();
  GMainLoop *other_loop_ = g_main_loop_new(other_context_, FALSE);
  std::atomic<bool> reattached_{false};
};

std::string sig(int signal) {
  return std::to_string(signal);
}

// First in the file: the wake-up descriptor is made once per process, so
// this can only look at its creation in a process where no attach ran yet
// (every test has its own process under CTest).
TEST_F(SignalSourceTest, WakeDescriptorCreationFailsAttachAndFallsBackToPipe) {
  if (wake_creations.load() != 0) GTEST_SKIP() << "an earlier test in this process made the descriptor";

  {
    dktest::LogCapture capture;
    fail_eventfd_errno = ENOSYS;
    fail_pipe2_errno = EMFILE;
    EXPECT_FALSE(signal_source_attach(loop_, callback_one, &recorder_));
    EXPECT_EQ(std::vector<std::string>{diagnostic(
                  "signal_source_attach_unlocked",
                  std::string("Failed to create the wake-up descriptor: ") + strerror(EMFILE))},
              stripped(capture));
    ASSERT_EQ(1u, capture.records().size());
    EXPECT_EQ(G_LOG_LEVEL_CRITICAL, capture.records()[0].level);
    EXPECT_EQ(EFD_NONBLOCK | EFD_CLOEXEC, eventfd_flags_seen.load());
    EXPECT_EQ(O_NONBLOCK | O_CLOEXEC, pipe2_flags_seen.load());

    // Still detached.
    capture.clear();
    EXPECT_FALSE(signal_source_register(SIGUSR1));
    EXPECT_EQ(std::vector<std::string>{not_attached_register}, stripped(capture));
  }

  // A kernel without eventfd: the pipe carries the wake-ups, and is drained
  // (a second and third arrival still wake the idle loop).
  fail_eventfd_errno = ENOSYS;
  wake_creations = 0;
  attach();
  EXPECT_EQ(2, wake_creations.load());
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  ScopedBlock block({SIGUSR1});
  LoopThread thread(loop_);
  for (size_t round = 1; round <= 3; ++round) {
    std::thread sender([] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGUSR1);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      raise(SIGUSR1);
    });
    sender.join();
    ASSERT_TRUE(recorder_.wait_for(round)) << "round " << round;
  }
  for (const auto &arrival : recorder_.arrivals())
    EXPECT_EQ(thread.id(), arrival.thread);

  // Made once: later attaches reuse it.
  signal_source_free();
  attach();
  EXPECT_EQ(2, wake_creations.load());
}

TEST_F(SignalSourceTest, InvalidNumbersAreRefusedBeforeTheAttachmentIsTested) {
  struct Op {
    const char *function;
    gboolean (*call)(gint);
  };
  const Op ops[] = {{"signal_source_register_unlocked", signal_source_register},
                    {"signal_source_unregister_unlocked", signal_source_unregister}};
  for (bool attached : {false, true}) {
    if (attached) attach();
    for (int number : {0, 128, -1}) {
      for (const Op &op : ops) {
        SCOPED_TRACE(std::string(op.function) + " " + std::to_string(number) +
                     (attached ? " attached" : " detached"));
        dktest::LogCapture capture;
        EXPECT_FALSE(op.call(number));
        EXPECT_EQ(std::vector<std::string>{diagnostic(
                      op.function,
                      "Invalid signal number (" + std::to_string(number) + "), should be between 1 and 127")},
                  stripped(capture));
        ASSERT_EQ(1u, capture.records().size());
        EXPECT_EQ(G_LOG_LEVEL_WARNING, capture.records()[0].level);
      }
    }
  }
}

TEST_F(SignalSourceTest, RegisterAndUnregisterWhileDetachedWarn) {
  for (bool after_free : {false, true}) {
    SCOPED_TRACE(after_free ? "after a free" : "never attached");
    if (after_free) {
      attach();
      ASSERT_TRUE(signal_source_register(SIGUSR1));
      signal_source_free();
    }
    dktest::LogCapture capture;
    watched_signal = SIGUSR1;
    installs_seen = 0;
    EXPECT_FALSE(signal_source_register(SIGUSR1));
    EXPECT_FALSE(signal_source_unregister(SIGUSR1));
    EXPECT_EQ((std::vector<std::string>{not_attached_register, not_attached_unregister}), stripped(capture));
    for (const auto &record : capture.records())
      EXPECT_EQ(G_LOG_LEVEL_WARNING, record.level);
    EXPECT_EQ(0, installs_seen.load());
    EXPECT_TRUE(same_action(before_[SIGUSR1], current_action(SIGUSR1)));
  }
}

TEST_F(SignalSourceTest, AttachRefusesNullLoopOrCallback) {
  const std::string null_loop =
      diagnostic("signal_source_attach_unlocked", "Cannot attach signal source to main loop NULL");
  const std::string null_callback =
      diagnostic("signal_source_attach_unlocked", "Cannot attach signal source without a callback");
  struct Case {
    GMainLoop *loop;
    SignalSourceCallback callback;
    std::string message;
  } cases[] = {
      {nullptr, callback_one, null_loop}, {loop_, nullptr, null_callback}, {nullptr, nullptr, null_loop}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    dktest::LogCapture capture;
    EXPECT_FALSE(signal_source_attach(c.loop, c.callback, &recorder_));
    EXPECT_FALSE(signal_source_register(SIGUSR1));
    EXPECT_EQ((std::vector<std::string>{c.message, not_attached_register}), stripped(capture));
    for (const auto &record : capture.records())
      EXPECT_EQ(G_LOG_LEVEL_WARNING, record.level);
  }
}

TEST_F(SignalSourceTest, SecondAttachIsRefusedAndTheFirstCallbackStays) {
  attach(callback_one);
  ASSERT_TRUE(signal_source_register(SIGUSR1));

  GMainContext *other_context = g_main_context_new();
  GMainLoop *other_loop = g_main_loop_new(other_context, FALSE);
  Recorder other;
  struct Case {
    GMainLoop *loop;
    SignalSourceCallback callback;
  } cases[] = {
      {other_loop, callback_two}, {nullptr, callback_two}, {other_loop, nullptr}, {nullptr, nullptr}};
  for (const Case &c : cases) {
    dktest::LogCapture capture;
    EXPECT_FALSE(signal_source_attach(c.loop, c.callback, &other));
    EXPECT_EQ(std::vector<std::string>{diagnostic(
                  "signal_source_attach_unlocked",
                  "The signal source is already attached to a main loop, cannot attach once more")},
              stripped(capture));
    ASSERT_EQ(1u, capture.records().size());
    EXPECT_EQ(G_LOG_LEVEL_WARNING, capture.records()[0].level);
  }

  raise(SIGUSR1);
  EXPECT_FALSE(g_main_context_iteration(other_context, FALSE));
  EXPECT_TRUE(iterate());
  ASSERT_EQ(1u, recorder_.arrivals().size());
  EXPECT_EQ(1, recorder_.arrivals()[0].via);
  EXPECT_EQ(&recorder_, recorder_.arrivals()[0].user_data);
  EXPECT_TRUE(other.arrivals().empty());

  g_main_loop_unref(other_loop);
  g_main_context_unref(other_context);
}

// The installed action is the module's handler with no flags and an empty
// mask; registering again installs nothing, so one unregister gives back the
// action in force before the first register, whatever it was.
TEST_F(SignalSourceTest, RegisterTwiceInstallsOnceAndUnregisterRestoresThePriorAction) {
  struct Case {
    const char *name;
    struct sigaction prior;
  } cases[] = {{"ignored", ignore_action()},
               {"handler with SA_RESTART and a mask", restarting_action()},
               {"SA_SIGINFO handler", siginfo_action()}};
  attach();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ScopedAction prior(SIGUSR2, c.prior);
    const struct sigaction found = current_action(SIGUSR2);
    dktest::LogCapture capture;
    watched_signal = SIGUSR2;
    installs_seen = 0;

    EXPECT_TRUE(signal_source_register(SIGUSR2));
    const struct sigaction installed = current_action(SIGUSR2);
    EXPECT_TRUE(signal_source_register(SIGUSR2));
    EXPECT_EQ(1, installs_seen.load());
    EXPECT_TRUE(same_action(installed, current_action(SIGUSR2)));

    EXPECT_NE(SIG_DFL, installed.sa_handler);
    EXPECT_NE(SIG_IGN, installed.sa_handler);
    EXPECT_NE(found.sa_handler, installed.sa_handler);
    EXPECT_EQ(SA_RESTART, chosen_flags(installed));
    for (int signal = 1; masks_are_faithful && signal < NSIG; ++signal) {
      EXPECT_NE(1, sigismember(&installed.sa_mask, signal)) << "signal " << signal << " in the mask";
    }

    EXPECT_TRUE(signal_source_unregister(SIGUSR2));
    EXPECT_EQ(2, installs_seen.load());
    EXPECT_TRUE(same_action(found, current_action(SIGUSR2)))
        << describe(current_action(SIGUSR2)) << " instead of " << describe(found);
    EXPECT_TRUE(capture.messages().empty());
  }
}

TEST_F(SignalSourceTest, UnregisterOfAnUnregisteredSignalIsSilent) {
  attach();
  dktest::LogCapture capture;
  watched_signal = SIGUSR2;
  installs_seen = 0;
  EXPECT_TRUE(signal_source_unregister(SIGUSR2));
  EXPECT_EQ(0, installs_seen.load());
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(SignalSourceTest, RefusedActionIsCriticalAndLeavesTheSignalUnregistered) {
  std::vector<int> refused = {SIGKILL, SIGSTOP};
  // Above the platform's highest signal, where there is room below 128.
  if (SIGRTMAX < 127) refused.push_back(SIGRTMAX + 1);
  attach();
  for (int signal : refused) {
    SCOPED_TRACE("signal " + std::to_string(signal));
    dktest::LogCapture capture;
    EXPECT_FALSE(signal_source_register(signal));
    EXPECT_EQ(std::vector<std::string>{diagnostic(
                  "signal_source_register_unlocked",
                  std::string("Failed to set-up signal action: ") + strerror(EINVAL))},
              stripped(capture));
    ASSERT_EQ(1u, capture.records().size());
    EXPECT_EQ(G_LOG_LEVEL_CRITICAL, capture.records()[0].level);

    // Not registered: unregister has nothing to restore.
    capture.clear();
    watched_signal = signal;
    installs_seen = 0;
    EXPECT_TRUE(signal_source_unregister(signal));
    EXPECT_EQ(0, installs_seen.load());
    EXPECT_TRUE(capture.messages().empty());
  }
  // Nor does free.
  dktest::LogCapture capture;
  signal_source_free();
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(SignalSourceTest, FailedUnregisterKeepsTheSignalRegistered) {
  ScopedAction prior(SIGUSR1, restarting_action());
  const struct sigaction found = current_action(SIGUSR1);
  attach();
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  const struct sigaction installed = current_action(SIGUSR1);

  dktest::LogCapture capture;
  fail_errno = EFAULT;
  fail_signal = SIGUSR1;
  EXPECT_FALSE(signal_source_unregister(SIGUSR1));
  EXPECT_EQ(std::vector<std::string>{diagnostic(
                "signal_source_unregister_unlocked",
                std::string("Failed to unregister signal action: ") + strerror(EFAULT))},
            stripped(capture));
  ASSERT_EQ(1u, capture.records().size());
  EXPECT_EQ(G_LOG_LEVEL_CRITICAL, capture.records()[0].level);
  EXPECT_TRUE(same_action(installed, current_action(SIGUSR1)));

  // Still registered: arrivals are reported and a register installs nothing.
  raise(SIGUSR1);
  EXPECT_TRUE(iterate());
  EXPECT_EQ(std::vector<int>{SIGUSR1}, recorder_.signals());
  watched_signal = SIGUSR1;
  installs_seen = 0;
  EXPECT_TRUE(signal_source_register(SIGUSR1));
  EXPECT_EQ(0, installs_seen.load());

  EXPECT_TRUE(signal_source_unregister(SIGUSR1));
  EXPECT_TRUE(same_action(found, current_action(SIGUSR1)));
}

// A restore that fails during free leaves the handler in place and the flag
// set, with the source gone; the next attach forgets the arrivals taken
// meanwhile, and a register then installs nothing again.
TEST_F(SignalSourceTest, FailedRestoreDuringFreeKeepsTheHandlerUntilTheNextAttach) {
  ScopedAction prior(SIGUSR1, restarting_action());
  const struct sigaction found = current_action(SIGUSR1);
  attach(callback_one);
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  ASSERT_TRUE(signal_source_register(SIGUSR2));
  const struct sigaction installed = current_action(SIGUSR1);

  {
    dktest::LogCapture capture;
    fail_errno = EFAULT;
    fail_signal = SIGUSR1;
    signal_source_free();
    EXPECT_EQ(std::vector<std::string>{diagnostic(
                  "signal_source_unregister_unlocked",
                  std::string("Failed to unregister signal action: ") + strerror(EFAULT))},
              stripped(capture));
    capture.clear();
    EXPECT_FALSE(signal_source_register(SIGUSR2));
    EXPECT_EQ(std::vector<std::string>{not_attached_register}, stripped(capture));
  }
  EXPECT_TRUE(same_action(installed, current_action(SIGUSR1)));
  EXPECT_TRUE(same_action(before_[SIGUSR2], current_action(SIGUSR2)));

  raise(SIGUSR1);  // the module's handler takes it
  Recorder second;
  ASSERT_TRUE(signal_source_attach(loop_, callback_two, &second));
  iterate();
  EXPECT_TRUE(second.arrivals().empty());

  watched_signal = SIGUSR1;
  installs_seen = 0;
  EXPECT_TRUE(signal_source_register(SIGUSR1));
  EXPECT_EQ(0, installs_seen.load());
  raise(SIGUSR1);
  EXPECT_TRUE(iterate());
  EXPECT_EQ(std::vector<int>{SIGUSR1}, second.signals());
  EXPECT_TRUE(recorder_.arrivals().empty());

  EXPECT_TRUE(signal_source_unregister(SIGUSR1));
  EXPECT_TRUE(same_action(found, current_action(SIGUSR1)));
}

TEST_F(SignalSourceTest, PendingSignalsAreReportedInAscendingOrderInOneDispatch) {
  std::vector<int> signals = test_signals();
  std::sort(signals.begin(), signals.end());
  attach();
  for (int signal : signals)
    ASSERT_TRUE(signal_source_register(signal));

  // Arrival order: descending, then the highest again.
  for (auto it = signals.rbegin(); it != signals.rend(); ++it)
    raise(*it);
  raise(signals.back());
  EXPECT_TRUE(iterate());
  EXPECT_EQ(signals, recorder_.signals());
  EXPECT_FALSE(iterate());
  EXPECT_EQ(signals.size(), recorder_.arrivals().size());
}

TEST_F(SignalSourceTest, RepeatedArrivalsBetweenDispatchesGiveOneCallback) {
  attach();
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  for (int i = 0; i < 20; ++i)
    raise(SIGUSR1);
  EXPECT_TRUE(iterate());
  EXPECT_EQ(std::vector<int>{SIGUSR1}, recorder_.signals());
  EXPECT_FALSE(iterate());
  EXPECT_EQ(1u, recorder_.arrivals().size());

  // An arrival after the dispatch is a new one.
  raise(SIGUSR1);
  EXPECT_TRUE(iterate());
  EXPECT_EQ((std::vector<int>{SIGUSR1, SIGUSR1}), recorder_.signals());
}

TEST_F(SignalSourceTest, NoCallbackForASignalNoLongerRegistered) {
  attach();
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  ASSERT_TRUE(signal_source_register(SIGUSR2));
  raise(SIGUSR1);
  raise(SIGUSR2);
  ASSERT_TRUE(signal_source_unregister(SIGUSR1));
  iterate();
  EXPECT_EQ(std::vector<int>{SIGUSR2}, recorder_.signals());

  // Its arrival from before is not reported by a later register either.
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  iterate();
  EXPECT_EQ(std::vector<int>{SIGUSR2}, recorder_.signals());
}

// A registered signal that lands on a thread blocked in a call the kernel
// restarts does not make that call fail: once the kernel has delivered the
// signal to it, the thread's read() goes on and returns the byte written
// afterwards, and the arrival is reported. (Under ThreadSanitizer the
// library's handler runs only when the thread leaves the call, so the report
// is awaited after the read.)
TEST_F(SignalSourceTest, ArrivalOnAnotherThreadDoesNotInterruptItsRead) {
  attach();
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  int fds[2];
  ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
  struct Reader {
    int fd;
    std::atomic<pid_t> tid{0};
    std::atomic<ssize_t> got{-2};
    std::atomic<int> error{0};
  } reader;
  reader.fd = fds[0];
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(
                   &thread, nullptr,
                   [](void *data) -> void * {
                     auto *r = static_cast<Reader *>(data);
                     r->tid = dktest::current_tid();
                     char byte;
                     const ssize_t n = read(r->fd, &byte, 1);
                     r->error = errno;
                     r->got = n;
                     return nullptr;
                   },
                   &reader));
  const bool blocked =
      dktest::wait_until([&] { return reader.tid != 0 && dktest::thread_sleeps(reader.tid); });
  const bool signalled = blocked && pthread_kill(thread, SIGUSR1) == 0;
  const bool delivered =
      signalled && dktest::wait_until([&] { return !dktest::signal_pending_for(reader.tid, SIGUSR1); });
  // The reader is released and joined whatever happened above.
  const bool settled =
      dktest::wait_until([&] { return reader.got != -2 || dktest::thread_sleeps(reader.tid); });
  const ssize_t before_write = reader.got;
  EXPECT_EQ(1, write(fds[1], "x", 1));
  pthread_join(thread, nullptr);
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(blocked && signalled && delivered && settled);
  EXPECT_EQ(-2, before_write) << "read() returned at the signal, errno " << reader.error.load();
  EXPECT_EQ(1, reader.got.load()) << "errno " << reader.error.load();
  EXPECT_TRUE(dktest::wait_until([&] {
    iterate();
    return !recorder_.signals().empty();
  }));
  EXPECT_EQ(std::vector<int>{SIGUSR1}, recorder_.signals());
}

// The handler runs between any two instructions of the interrupted code, so
// it gives back the errno it found, also when its wake-up write fails (a full
// pipe, where eventfd is missing).
TEST_F(SignalSourceTest, HandlerKeepsTheInterruptedErrno) {
  attach();
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  fail_write_errno = EAGAIN;
  errno = EDOM;
  raise(SIGUSR1);
  const int after = errno;
  EXPECT_EQ(0, fail_write_errno.load()) << "the handler made no write";
  fail_write_errno = 0;
  EXPECT_EQ(EDOM, after);
  EXPECT_TRUE(iterate());
  EXPECT_EQ(std::vector<int>{SIGUSR1}, recorder_.signals());
}

// A handler entered on another thread before an unregister restored the
// action may store its flag only after the unregister cleared it. Here that
// late store is made by calling the library's handler on a thread of its
// own at exactly that moment: the dispatch it wakes reports nothing, and a
// register that comes before the dispatch does not revive it either.
TEST_F(SignalSourceTest, LateArrivalAfterUnregisterIsNotReported) {
  attach();
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  void (*handler)(int) = current_action(SIGUSR1).sa_handler;
  ASSERT_NE(SIG_DFL, handler);
  ASSERT_NE(SIG_IGN, handler);
  auto late_arrival = [handler] { std::thread([handler] { handler(SIGUSR1); }).join(); };

  ASSERT_TRUE(signal_source_unregister(SIGUSR1));
  late_arrival();
  EXPECT_TRUE(iterate()) << "the late arrival did not wake the source";
  EXPECT_TRUE(recorder_.arrivals().empty());

  ASSERT_TRUE(signal_source_register(SIGUSR1));
  ASSERT_TRUE(signal_source_unregister(SIGUSR1));
  late_arrival();
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  iterate();
  EXPECT_TRUE(recorder_.arrivals().empty());

  // The next arrival is reported as usual.
  raise(SIGUSR1);
  EXPECT_TRUE(iterate());
  EXPECT_EQ(std::vector<int>{SIGUSR1}, recorder_.signals());
}

// The callback runs on the loop's thread, also when that thread took the
// signal while it was waiting for events, and never inside the handler: the
// test's wrapper around the library's handler marks the thread while it runs.
TEST_F(SignalSourceTest, CallbackRunsOnTheLoopThreadOutsideTheHandler) {
  attach();
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  struct sigaction wrapped = current_action(SIGUSR1);
  library_handler = wrapped.sa_handler;
  wrapped.sa_handler = wrapping_handler;
  ASSERT_EQ(0, sigaction(SIGUSR1, &wrapped, nullptr));

  LoopThread thread(loop_);
  ASSERT_EQ(0, pthread_kill(thread.native(), SIGUSR1));
  ASSERT_TRUE(recorder_.wait_for(1));
  raise(SIGUSR1);
  ASSERT_TRUE(recorder_.wait_for(2));
  for (const auto &arrival : recorder_.arrivals()) {
    EXPECT_EQ(thread.id(), arrival.thread);
    EXPECT_FALSE(arrival.in_handler);
  }
}

// The callback runs with no lock of the module held, so it may free the
// source; signals still pending then get no callback.
TEST_F(SignalSourceTest, CallbackMayFreeTheSource) {
  attach([](gint signal, gpointer data) {
    callback_one(signal, data);
    signal_source_free();
  });
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  ASSERT_TRUE(signal_source_register(SIGUSR2));
  raise(SIGUSR2);
  raise(SIGUSR1);

  // On a thread of its own, so that a deadlock fails the wait.
  std::atomic<bool> done{false};
  std::thread iterating([&] {
    g_main_context_iteration(context_, FALSE);
    done = true;
  });
  ASSERT_TRUE(dktest::wait_until([&] { return done.load(); }, seconds(5)));
  iterating.join();
  EXPECT_EQ(std::vector<int>{std::min(SIGUSR1, SIGUSR2)}, recorder_.signals());
  EXPECT_TRUE(same_action(before_[SIGUSR1], current_action(SIGUSR1)));
  EXPECT_TRUE(same_action(before_[SIGUSR2], current_action(SIGUSR2)));
  EXPECT_FALSE(iterate());
}

TEST_F(SignalSourceTest, FreeRestoresEveryActionAndDetaches) {
  ScopedAction ignored(SIGUSR1, ignore_action());
  ScopedAction restarting(SIGUSR2, restarting_action());
  ScopedAction siginfo(SIGRTMIN + 1, siginfo_action());
  const std::vector<int> signals = {SIGHUP, SIGUSR1, SIGUSR2, SIGRTMIN + 1};
  std::map<int, struct sigaction> found;
  for (int signal : signals)
    found[signal] = current_action(signal);

  attach();
  for (int signal : signals)
    ASSERT_TRUE(signal_source_register(signal));
  raise(SIGUSR2);  // pending, and the wake-up descriptor readable

  dktest::LogCapture capture;
  signal_source_free();
  EXPECT_TRUE(capture.messages().empty());
  for (int signal : signals) {
    EXPECT_TRUE(same_action(found[signal], current_action(signal)))
        << "signal " << signal << ": " << describe(current_action(signal));
  }
  // Gone from its context: nothing is dispatched there any more.
  EXPECT_FALSE(iterate());
  EXPECT_TRUE(recorder_.arrivals().empty());

  // Free while detached does nothing.
  signal_source_free();
  EXPECT_TRUE(capture.messages().empty());
}

TEST_F(SignalSourceTest, NewAttachReportsOnlyLaterArrivalsToTheNewCallback) {
  attach(callback_one);
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  raise(SIGUSR1);  // never dispatched
  signal_source_free();

  GMainContext *other_context = g_main_context_new();
  GMainLoop *other_loop = g_main_loop_new(other_context, FALSE);
  Recorder second;
  ASSERT_TRUE(signal_source_attach(other_loop, callback_two, &second));
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  g_main_context_iteration(other_context, FALSE);
  iterate();
  EXPECT_TRUE(second.arrivals().empty());

  raise(SIGUSR1);
  EXPECT_TRUE(g_main_context_iteration(other_context, FALSE));
  ASSERT_EQ(1u, second.arrivals().size());
  EXPECT_EQ(2, second.arrivals()[0].via);
  EXPECT_EQ(&second, second.arrivals()[0].user_data);
  EXPECT_TRUE(recorder_.arrivals().empty());

  signal_source_free();
  g_main_loop_unref(other_loop);
  g_main_context_unref(other_context);
}

// A child forked from a process whose signal source is attached has a
// wake-up channel of its own. Here the parent's loop idles on its thread
// while the child detaches the inherited source, attaches its own and, just
// before its loop blocks in poll(), takes a signal; a parent sharing the
// channel would drain that wake-up (the child waits until it has), leaving
// the child's loop asleep with the signal pending. The parent is unaffected.
TEST_F(SignalSourceTest, ForkedChildHasAWakeUpChannelOfItsOwn) {
  attach();
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  int drain_pipe[2];
  ASSERT_EQ(0, pipe2(drain_pipe, O_CLOEXEC | O_NONBLOCK));
  drain_notify_fd = drain_pipe[1];
  drain_wait_fd = drain_pipe[0];
  drain_watch_pid = getpid();
  // Forked only once the parent's loop is asleep in poll(), with GLib's
  // context lock released: a lock held at the fork stays held in the child.
  while (iterate()) {
  }
  LoopThread parent_loop(loop_);
  ASSERT_TRUE(dktest::wait_until([] { return watched_blocking_polls.load() > 0; }, seconds(5)));

  auto child = dktest::run_forked([] {
    signal_source_free();
    struct State {
      GMainLoop *loop;
      int signal = 0;
      bool timed_out = false;
    } state{nullptr};
    GMainContext *context = g_main_context_new();
    state.loop = g_main_loop_new(context, FALSE);
    int result = 0;
    if (!signal_source_attach(
            state.loop,
            [](gint signal, gpointer data) {
              auto *s = static_cast<State *>(data);
              s->signal = signal;
              g_main_loop_quit(s->loop);
            },
            &state) ||
        !signal_source_register(SIGUSR2)) {
      printf("no signal source in the child\n");
      result = 2;
    } else {
      GSource *timeout = g_timeout_source_new(3000);
      g_source_set_priority(timeout, G_PRIORITY_HIGH);
      g_source_set_callback(
          timeout,
          [](gpointer data) -> gboolean {
            auto *s = static_cast<State *>(data);
            s->timed_out = true;
            g_main_loop_quit(s->loop);
            return G_SOURCE_REMOVE;
          },
          &state, nullptr);
      g_source_attach(timeout, context);
      g_source_unref(timeout);
      // Adding the sources woke the context; the loop's first wait is then
      // the one that blocks.
      while (g_main_context_iteration(context, FALSE)) {
      }
      signal_before_poll = SIGUSR2;
      g_main_loop_run(state.loop);
      if (state.signal != SIGUSR2 || state.timed_out) {
        printf("the child's loop slept through its signal (callback for %d, timed out %d)\n", state.signal,
               state.timed_out);
        result = 1;
      }
    }
    signal_source_free();
    g_main_loop_unref(state.loop);
    g_main_context_unref(context);
    fflush(stdout);  // the child ends with _exit()
    return result;
  });
  drain_watch_pid = 0;
  close(drain_pipe[0]);
  close(drain_pipe[1]);
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.output;

  EXPECT_TRUE(recorder_.arrivals().empty()) << "the parent saw the child's signal";
  raise(SIGUSR1);
  ASSERT_TRUE(recorder_.wait_for(1));
  EXPECT_EQ(std::vector<int>{SIGUSR1}, recorder_.signals());
  EXPECT_EQ(parent_loop.id(), recorder_.arrivals()[0].thread);
}

// The usual daemon: the shared loop idles on its own thread and the kernel
// hands a process-directed signal to some other thread. Here every thread
// but one worker blocks the signal, so the worker takes it; the idle loop
// must still report it.
TEST_F(SignalSourceTest, SignalTakenByAnotherThreadWakesTheIdleSharedLoop) {
  ScopedBlock block({SIGUSR1});  // inherited by the loop thread
  ASSERT_TRUE(mainloop_start());
  ASSERT_TRUE(signal_source_attach(mainloop_get_loop_object(), callback_one, &recorder_));
  ASSERT_TRUE(signal_source_register(SIGUSR1));

  for (size_t round = 1; round <= 3; ++round) {
    // Long enough for the loop to be back in its wait, which is the case
    // that matters; shorter only makes the test easier to pass.
    std::this_thread::sleep_for(milliseconds(20));
    std::thread worker([] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGUSR1);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      kill(getpid(), SIGUSR1);
    });
    worker.join();
    ASSERT_TRUE(recorder_.wait_for(round, seconds(5))) << "round " << round << " never reported";
  }
  for (const auto &arrival : recorder_.arrivals()) {
    EXPECT_EQ(command_source_get_mainloop_thread(), arrival.gthread);
  }

  signal_source_free();
  EXPECT_TRUE(mainloop_stop());
}

// The handler stores its flag before it writes the wake-up: here the write
// is held until the loop it woke has dispatched and is back in its wait, so
// a flag stored only after the write would find the loop asleep for good.
TEST_F(SignalSourceTest, FlagIsStoredBeforeTheWakeUp) {
  attach();
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  while (iterate()) {
  }
  drain_watch_pid = getpid();
  LoopThread thread(loop_);
  ASSERT_TRUE(dktest::wait_until([] { return watched_blocking_polls.load() > 0; }, seconds(5)));

  hold_after_wake_write = true;
  std::thread([] { raise(SIGUSR1); }).join();
  const bool held = !hold_after_wake_write.load();
  const bool reported = recorder_.wait_for(1, seconds(2));
  drain_watch_pid = 0;
  ASSERT_TRUE(held) << "the handler made no write";
  ASSERT_TRUE(reported) << "the loop slept through the arrival";
  EXPECT_EQ(std::vector<int>{SIGUSR1}, recorder_.signals());
}

// The destroy notify runs once, at the free of its own attach, on the
// freeing thread; a refused attach takes nothing, and neither a second free
// nor the next attach calls it again.
TEST_F(SignalSourceTest, DestroyRunsOnceAtTheFreeOfItsAttach) {
  {
    dktest::LogCapture capture;
    EXPECT_FALSE(signal_source_attach_full(nullptr, owned_callback, &b_, destroy_owned));
    EXPECT_FALSE(signal_source_attach_full(loop_, nullptr, &b_, destroy_owned));
    ASSERT_TRUE(signal_source_attach_full(loop_, owned_callback, &a_, destroy_owned));
    EXPECT_FALSE(signal_source_attach_full(other_loop_, owned_callback, &b_, destroy_owned));
    EXPECT_EQ(
        (std::vector<std::string>{
            diagnostic("signal_source_attach_unlocked", "Cannot attach signal source to main loop NULL"),
            diagnostic("signal_source_attach_unlocked", "Cannot attach signal source without a callback"),
            diagnostic("signal_source_attach_unlocked",
                       "The signal source is already attached to a main loop, cannot attach once more")}),
        stripped(capture));
  }
  EXPECT_EQ(0, b_.destroyed.load());
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  raise(SIGUSR1);
  EXPECT_TRUE(iterate());
  EXPECT_EQ(0, a_.destroyed.load());

  signal_source_free();
  EXPECT_EQ(1, a_.destroyed.load());
  EXPECT_EQ(g_thread_self(), a_.destroyed_on.load());
  signal_source_free();
  ASSERT_TRUE(signal_source_attach_full(other_loop_, owned_callback, &b_, destroy_owned));
  EXPECT_EQ(1, a_.destroyed.load());
  EXPECT_EQ(0, b_.destroyed.load());

  // The notify runs with no lock of the module held: it may attach again.
  b_.on_destroy = [this] { reattached_ = signal_source_attach(loop_, callback_one, &recorder_); };
  std::atomic<bool> freed{false};
  std::thread freeing([&] {
    signal_source_free();
    freed = true;
  });
  ASSERT_TRUE(dktest::wait_until([&] { return freed.load(); }, seconds(5)));
  freeing.join();
  EXPECT_EQ(1, b_.destroyed.load());
  EXPECT_TRUE(reattached_.load());
  EXPECT_EQ((std::vector<std::string>{"a " + sig(SIGUSR1), "a returns", "destroy a", "destroy b"}),
            events_.list());
}

// A free from inside the callback does not wait for it: the destroy notify
// runs on the loop thread once the callback has returned, and the rest of
// that dispatch's signals get no callback.
TEST_F(SignalSourceTest, FreeFromInsideTheCallbackDestroysOnceItReturns) {
  ASSERT_TRUE(signal_source_attach_full(loop_, owned_callback, &a_, destroy_owned));
  a_.then = [this](int) {
    signal_source_free();
    events_.add("freed, destroyed " + std::to_string(a_.destroyed.load()));
  };
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  ASSERT_TRUE(signal_source_register(SIGUSR2));
  raise(SIGUSR2);
  raise(SIGUSR1);
  std::atomic<GThread *> iterated_on{nullptr};
  std::thread iterating([&] {
    iterated_on = g_thread_self();
    g_main_context_iteration(context_, FALSE);
  });
  // A free waiting for itself fails here (and ends the process at the
  // thread's destruction), not at a join that never returns.
  ASSERT_TRUE(dktest::wait_until([&] { return a_.destroyed.load() != 0; }, seconds(5)));
  iterating.join();
  EXPECT_EQ((std::vector<std::string>{"a " + sig(SIGUSR1), "freed, destroyed 0", "a returns", "destroy a"}),
            events_.list());
  EXPECT_EQ(1, a_.destroyed.load());
  EXPECT_EQ(iterated_on.load(), a_.destroyed_on.load());
}

// The old loop is held inside its callback while another thread frees the
// source: that free waits, without the module's lock, so a third party can
// attach to a second loop, register and take a signal meanwhile. Released,
// the old dispatch ends without a callback for the new attach's signal, the
// free returns only after the callback did, and the old data is destroyed
// then, once. The new attach's signal goes to its own callback, with its own
// data, on its own loop's thread.
TEST_F(SignalSourceTest, FreeOnAnotherThreadWaitsWhileTheNextAttachGetsOnlyItsOwn) {
  ASSERT_TRUE(signal_source_attach_full(loop_, owned_callback, &a_, destroy_owned));
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  ASSERT_TRUE(signal_source_register(SIGUSR2));
  a_.hold = true;
  LoopThread old_loop(loop_);
  raise(SIGUSR1);
  ASSERT_TRUE(dktest::wait_until([this] { return a_.entered.load(); }, seconds(5)));

  std::atomic<pid_t> freeing_tid{0};
  std::atomic<GThread *> freeing_thread{nullptr};
  std::atomic<bool> free_returned{false};
  std::thread freeing([&] {
    freeing_thread = g_thread_self();
    freeing_tid = dktest::current_tid();
    signal_source_free();
    events_.add("free returns");
    free_returned = true;
  });
  const bool waiting = dktest::wait_until(
      [&] { return g_source_is_destroyed(a_.dispatching) && dktest::thread_sleeps(freeing_tid.load()); },
      seconds(5));
  const bool returned_early = free_returned.load();
  // On a thread of its own, so that a free waiting with the module's lock
  // held fails the wait instead of hanging the test.
  std::atomic<bool> attached{false}, registered{false}, moved{false};
  std::thread moving([&] {
    attached = signal_source_attach_full(other_loop_, owned_callback, &b_, destroy_owned);
    registered = attached && signal_source_register(SIGUSR2);
    if (registered) raise(SIGUSR2);  // pending while the old dispatch goes on
    moved = true;
  });
  const bool moved_while_waiting = dktest::wait_until([&] { return moved.load(); }, seconds(5));
  a_.release = true;
  // A free that never returns fails here (and ends the process at the
  // thread's destruction), not at a join that never returns.
  ASSERT_TRUE(dktest::wait_until([&] { return free_returned.load() && moved.load(); }, seconds(5)));
  freeing.join();
  moving.join();
  ASSERT_TRUE(waiting && moved_while_waiting && attached && registered);
  EXPECT_FALSE(returned_early);
  EXPECT_EQ((std::vector<std::string>{"a " + sig(SIGUSR1), "a returns", "destroy a", "free returns"}),
            events_.list());
  EXPECT_EQ(1, a_.destroyed.load());
  EXPECT_EQ(freeing_thread.load(), a_.destroyed_on.load());

  expect_second_attach_reports(SIGUSR2);
}

// The callback moves the source itself: free, attach to a second loop,
// register and take a signal, all from inside. The old dispatch ends there
// (the signal is the new attach's), the old data is destroyed once the
// callback returned, and the new loop reports the signal to the new
// callback with the new data on its own thread.
TEST_F(SignalSourceTest, CallbackMovesTheSourceToAnotherLoop) {
  ASSERT_TRUE(signal_source_attach_full(loop_, owned_callback, &a_, destroy_owned));
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  a_.then = [this](int) {
    signal_source_free();
    EXPECT_TRUE(signal_source_attach_full(other_loop_, owned_callback, &b_, destroy_owned));
    EXPECT_TRUE(signal_source_register(SIGUSR2));
    raise(SIGUSR2);
  };
  std::atomic<GThread *> old_thread{nullptr};
  {
    LoopThread old_loop(loop_);
    raise(SIGUSR1);
    ASSERT_TRUE(dktest::wait_until([this] { return a_.destroyed.load() != 0; }, seconds(5)));
    old_thread = a_.called_on.load();
  }
  EXPECT_EQ((std::vector<std::string>{"a " + sig(SIGUSR1), "a returns", "destroy a"}), events_.list());
  EXPECT_EQ(old_thread.load(), a_.destroyed_on.load());

  expect_second_attach_reports(SIGUSR2);
}

// A child forked while the parent's loop is inside the callback can free the
// inherited source: the callback running in the parent never returns in
// the child, and the child's free does not wait for it.
TEST_F(SignalSourceTest, ChildForkedDuringACallbackCanFreeTheSource) {
  ASSERT_TRUE(signal_source_attach_full(loop_, owned_callback, &a_, destroy_owned));
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  a_.hold = true;
  LoopThread old_loop(loop_);
  raise(SIGUSR1);
  ASSERT_TRUE(dktest::wait_until([this] { return a_.entered.load(); }, seconds(5)));
  auto child = dktest::run_forked(
      [this] {
        signal_source_free();
        return a_.destroyed.load() == 1 ? 0 : 1;
      },
      seconds(5));
  a_.release = true;
  ASSERT_TRUE(child.exited) << "the child's free waited for the parent's callback";
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.output;
  EXPECT_EQ(0, a_.destroyed.load());
}

// A fork from another thread while a thread of the library holds the
// module's lock (installing an action) or the callback lock (a dispatch
// draining its wake-ups): the child inherits neither held, and frees the
// inherited source, attaches, registers, takes a signal and frees again.
TEST_F(SignalSourceTest, ChildForkedWhileALockIsHeldUsesTheModule) {
  for (const bool in_dispatch : {false, true}) {
    SCOPED_TRACE(in_dispatch ? "the callback lock" : "the module's lock");
    held = release_hold = false;
    ASSERT_TRUE(signal_source_attach(loop_, callback_one, &recorder_));
    std::thread registering;
    std::unique_ptr<LoopThread> dispatching;
    if (in_dispatch) {
      ASSERT_TRUE(signal_source_register(SIGUSR1));
      dispatching.reset(new LoopThread(loop_));
      hold_next_drain = true;
      raise(SIGUSR1);
    } else {
      hold_install_of = SIGUSR1;
      registering = std::thread([] { EXPECT_TRUE(signal_source_register(SIGUSR1)); });
    }
    ASSERT_TRUE(dktest::wait_until([] { return held.load(); })) << "the library never reached the window";

    const dktest::ChildResult child = dktest::fork_then_release(
        [this] {
          signal_source_free();
          Recorder seen;
          if (!signal_source_attach(other_loop_, callback_two, &seen) || !signal_source_register(SIGUSR2))
            return 1;
          raise(SIGUSR2);
          const bool reported =
              dktest::iterate_until(other_context_, [&seen] { return !seen.arrivals().empty(); });
          signal_source_free();
          return reported && seen.signals() == std::vector<int>{SIGUSR2} ? 0 : 2;
        },
        [] { release_hold = true; }, seconds(5));
    if (registering.joinable()) registering.join();
    dispatching.reset();
    ASSERT_TRUE(child.exited) << "the child hung: " << child.output;
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.output;
    signal_source_free();
  }
}

// A callback that forks (a g_spawn_*() of its own, say): in the child, the
// forking thread is still inside that callback, so a free there is a free
// from inside it, and the data is not destroyed before the callback returns.
TEST_F(SignalSourceTest, ChildForkedInsideTheCallbackFreesFromInsideIt) {
  ASSERT_TRUE(signal_source_attach_full(loop_, owned_callback, &a_, destroy_owned));
  ASSERT_TRUE(signal_source_register(SIGUSR1));
  dktest::ChildResult child;
  std::atomic<bool> forked{false};
  a_.then = [&](int) {
    child = dktest::run_forked(
        [this] {
          signal_source_free();
          return a_.destroyed.load();
        },
        seconds(5));
    forked = true;
  };
  raise(SIGUSR1);
  ASSERT_TRUE(dktest::iterate_until(context_, [&] { return forked.load(); }));
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_TRUE(WIFEXITED(child.status)) << child.output;
  EXPECT_EQ(0, WEXITSTATUS(child.status)) << "destroyed in the child before the callback returned";
  EXPECT_EQ(0, a_.destroyed.load());
}

}  // namespace
