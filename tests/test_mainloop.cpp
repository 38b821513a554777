// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the shared main loop and the main loop thread registry.
#include <daemonkit/commandsource.h>
#include <daemonkit/mainloop.h>
#include <dlfcn.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "testutil.h"

namespace {

std::atomic<bool> fail_next_thread_create{false};
// When set, the next thread creation returns only once this holds (or after
// two seconds): the creator is held back while the new thread runs.
std::atomic<bool (*)()> hold_creator_until{nullptr};
std::atomic<int> loop_threads_started{0};

// Set by the destructor of a thread-local object on the loop thread, so a
// test can see that the thread has really ended. The destructor runs as the
// thread ends and first sleeps: a stop that returned without joining the
// thread returns long before the flag is set.
std::atomic<bool> loop_thread_exited{false};
// While set, the ending loop thread waits (at most 10 s) before it ends.
bool hold_loop_thread_end = false;
std::mutex end_mutex;
std::condition_variable end_cond;
struct ExitWitness {
  int serial = ++loop_threads_started;
  ~ExitWitness() {
    {
      std::unique_lock<std::mutex> lock(end_mutex);
      end_cond.wait_for(lock, std::chrono::seconds(10), [] { return !hold_loop_thread_end; });
    }
    g_usleep(100000);
    loop_thread_exited = true;
  }
};

// Set on the thread that a test lets stop the loop; the interposed
// pthread_join() then reports that the stop has done everything it does
// before it waits for the loop thread. Likewise, on a thread that a test lets
// start the loop, the interposed pthread_mutex_lock() reports the start's
// first lock.
thread_local bool is_stopper = false;
thread_local bool is_starter = false;
std::mutex stop_mutex;
std::condition_variable stop_cond;
bool stop_joining = false;
bool start_locking = false;

}  // namespace

// Interposed for the thread-creation failure test; forwards otherwise.
extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
  using RealFn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  static RealFn real = reinterpret_cast<RealFn>(dlsym(RTLD_NEXT, "pthread_create"));
  if (fail_next_thread_create.exchange(false)) return EAGAIN;
  const int result = real(thread, attr, fn, arg);
  if (bool (*released)() = hold_creator_until.exchange(nullptr)) {
    for (int waited = 0; waited < 2000 && !released(); ++waited)
      g_usleep(1000);
  }
  return result;
}

extern "C" int pthread_join(pthread_t thread, void **result) {
  using RealFn = int (*)(pthread_t, void **);
  static RealFn real = reinterpret_cast<RealFn>(dlsym(RTLD_NEXT, "pthread_join"));
  if (is_stopper) {
    std::lock_guard<std::mutex> guard(stop_mutex);
    stop_joining = true;
    stop_cond.notify_all();
  }
  return real(thread, result);
}

// No function-local static here: its guard may lock a mutex itself.
extern "C" int pthread_mutex_lock(pthread_mutex_t *mutex) {
  using RealFn = int (*)(pthread_mutex_t *);
  static std::atomic<RealFn> real{nullptr};
  RealFn next = real.load();
  if (next == nullptr) {
    next = reinterpret_cast<RealFn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    real.store(next);
  }
  if (is_starter) {
    is_starter = false;  // before stop_mutex takes this path again
    std::lock_guard<std::mutex> guard(stop_mutex);
    start_locking = true;
    stop_cond.notify_all();
  }
  return next(mutex);
}

namespace {

// Calls mainloop_stop() on a thread of its own and returns that thread once
// the stop has done everything it does before it waits for the loop thread
// (the interposed pthread_join() says so). stop_joining must be false.
std::thread stop_until_it_joins() {
  std::thread stopper([] {
    is_stopper = true;
    EXPECT_TRUE(mainloop_stop());
  });
  std::unique_lock<std::mutex> lock(stop_mutex);
  EXPECT_TRUE(stop_cond.wait_for(lock, std::chrono::seconds(10), [] { return stop_joining; }))
      << "the stop never waited for the loop thread";
  return stopper;
}

// Data handed to the loop thread through a GLib source is published and read
// under this lock: GLib's own locks are invisible to ThreadSanitizer.
std::mutex handoff_mutex;
std::condition_variable handoff_cond;

// Runs @fn on the loop thread from an idle source of @priority and waits (at
// most 10 s) for it to finish.
bool run_on_loop(const std::function<void()> &fn, int priority = G_PRIORITY_DEFAULT) {
  struct Call {
    std::function<void()> fn;
    bool done = false;
  };
  auto *call = new Call;
  {
    std::lock_guard<std::mutex> guard(handoff_mutex);
    call->fn = fn;
  }
  GSource *idle = g_idle_source_new();
  g_source_set_priority(idle, priority);
  g_source_set_callback(
      idle,
      [](gpointer data) -> gboolean {
        auto *c = static_cast<Call *>(data);
        std::function<void()> f;
        {
          std::lock_guard<std::mutex> guard(handoff_mutex);
          f = c->fn;
        }
        f();
        std::lock_guard<std::mutex> guard(handoff_mutex);
        c->done = true;
        handoff_cond.notify_all();
        return G_SOURCE_REMOVE;
      },
      call, nullptr);
  g_source_attach(idle, g_main_context_default());
  g_source_unref(idle);
  std::unique_lock<std::mutex> lock(handoff_mutex);
  bool ok = handoff_cond.wait_for(lock, std::chrono::seconds(10), [&] { return call->done; });
  lock.unlock();
  if (ok) delete call;  // else leak it: the loop may still run it
  return ok;
}

// The loop thread's identity and serial number, asked on the loop thread.
struct LoopThreadInfo {
  GThread *thread = nullptr;
  int serial = 0;
};
LoopThreadInfo loop_thread_info() {
  LoopThreadInfo info;
  EXPECT_TRUE(run_on_loop([&] {
    static thread_local ExitWitness witness;
    info.thread = g_thread_self();
    info.serial = witness.serial;
  }));
  return info;
}

class MainLoop : public ::testing::Test {
 protected:
  void SetUp() override { loop_thread_exited = false; }
  void TearDown() override {
    // Every test leaves the shared loop stopped.
    EXPECT_EQ(mainloop_get_loop_object(), nullptr);
    EXPECT_FALSE(mainloop_stop());
  }
  dktest::LogCapture log;
};

TEST_F(MainLoop, StopBeforeStartReportsFalseSilently) {
  EXPECT_EQ(command_source_get_mainloop_thread(), nullptr);
  EXPECT_FALSE(mainloop_stop());
  EXPECT_EQ(mainloop_get_loop_object(), nullptr);
  EXPECT_TRUE(log.records().empty());
}

TEST_F(MainLoop, FirstStartReturnsWithLoopRunningAndThreadRegistered) {
  ASSERT_TRUE(mainloop_start());
  GMainLoop *loop = mainloop_get_loop_object();
  ASSERT_NE(loop, nullptr);
  EXPECT_TRUE(g_main_loop_is_running(loop));
  EXPECT_EQ(g_main_loop_get_context(loop), g_main_context_default());
  LoopThreadInfo info = loop_thread_info();
  EXPECT_NE(info.thread, g_thread_self());
  EXPECT_EQ(command_source_get_mainloop_thread(), info.thread);
  EXPECT_TRUE(mainloop_stop());
  EXPECT_TRUE(log.records().empty());
}

TEST_F(MainLoop, StartsAreCountedAndTheLastStopEndsTheThread) {
  ASSERT_TRUE(mainloop_start());
  GMainLoop *loop = mainloop_get_loop_object();
  ASSERT_TRUE(mainloop_start());
  EXPECT_EQ(mainloop_get_loop_object(), loop);
  LoopThreadInfo info = loop_thread_info();

  EXPECT_TRUE(mainloop_stop());
  EXPECT_EQ(mainloop_get_loop_object(), loop);
  EXPECT_TRUE(g_main_loop_is_running(loop));
  EXPECT_FALSE(loop_thread_exited);

  EXPECT_TRUE(mainloop_stop());
  EXPECT_TRUE(loop_thread_exited);  // joined before the stop returned
  EXPECT_EQ(mainloop_get_loop_object(), nullptr);
  // Stopping leaves the registry naming the ended thread.
  EXPECT_EQ(command_source_get_mainloop_thread(), info.thread);
}

// Starts and stops are serialised: a start made while the last stop is
// still ending the loop thread waits for that stop, then starts a new loop,
// instead of counting itself on the loop that is going away.
TEST_F(MainLoop, StartDuringTheLastStopWaitsForItAndStartsAfresh) {
  ASSERT_TRUE(mainloop_start());
  LoopThreadInfo first = loop_thread_info();
  {
    std::lock_guard<std::mutex> guard(end_mutex);
    hold_loop_thread_end = true;
  }
  {
    std::lock_guard<std::mutex> guard(stop_mutex);
    stop_joining = start_locking = false;
  }
  std::thread stopper = stop_until_it_joins();

  std::atomic<bool> start_returned{false};
  gboolean start_result = FALSE;
  std::thread starter([&] {
    (void)g_thread_self();  // GLib's record of this thread, made before the watch begins
    is_starter = true;
    start_result = mainloop_start();
    is_starter = false;
    std::lock_guard<std::mutex> guard(stop_mutex);
    start_returned = true;
    stop_cond.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(stop_mutex);
    EXPECT_TRUE(stop_cond.wait_for(lock, std::chrono::seconds(10),
                                   [&] { return start_locking || start_returned.load(); }));
    EXPECT_FALSE(start_returned.load()) << "a start returned while the last stop was ending the loop";
  }
  {
    std::lock_guard<std::mutex> guard(end_mutex);
    hold_loop_thread_end = false;
  }
  end_cond.notify_all();
  stopper.join();
  starter.join();
  EXPECT_TRUE(loop_thread_exited);
  EXPECT_TRUE(start_result);
  ASSERT_NE(mainloop_get_loop_object(), nullptr);
  EXPECT_TRUE(g_main_loop_is_running(mainloop_get_loop_object()));
  EXPECT_EQ(loop_thread_info().serial, first.serial + 1);
  EXPECT_TRUE(mainloop_stop());
}

TEST_F(MainLoop, RestartCreatesANewLoopThread) {
  ASSERT_TRUE(mainloop_start());
  LoopThreadInfo first = loop_thread_info();
  ASSERT_TRUE(mainloop_stop());
  ASSERT_TRUE(loop_thread_exited);
  loop_thread_exited = false;

  ASSERT_TRUE(mainloop_start());
  ASSERT_NE(mainloop_get_loop_object(), nullptr);
  EXPECT_TRUE(g_main_loop_is_running(mainloop_get_loop_object()));
  LoopThreadInfo second = loop_thread_info();
  EXPECT_EQ(second.serial, first.serial + 1);
  EXPECT_EQ(command_source_get_mainloop_thread(), second.thread);
  EXPECT_TRUE(mainloop_stop());
  EXPECT_TRUE(loop_thread_exited);
}

TEST_F(MainLoop, ThreadCreationFailureLeavesTheModuleStopped) {
  fail_next_thread_create = true;
  EXPECT_FALSE(mainloop_start());
  EXPECT_EQ(mainloop_get_loop_object(), nullptr);
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, G_LOG_LEVEL_CRITICAL);
  EXPECT_EQ(dktest::without_line(records[0].message),
            "mainloop.cpp [mainloop_start]  Failed to create thread!");
  EXPECT_FALSE(mainloop_stop());

  // A later start begins again from a count of 0: one stop ends it.
  ASSERT_TRUE(mainloop_start());
  EXPECT_TRUE(g_main_loop_is_running(mainloop_get_loop_object()));
  EXPECT_TRUE(mainloop_stop());
  EXPECT_EQ(mainloop_get_loop_object(), nullptr);
}

TEST_F(MainLoop, DiagnosticCarriesFileLineAndBareFunctionName) {
  fail_next_thread_create = true;
  EXPECT_FALSE(mainloop_start());
  auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  // "mainloop.cpp:NN [mainloop_start]  Failed to create thread!"
  EXPECT_TRUE(g_regex_match_simple("^mainloop\\.cpp:[0-9]+ \\[mainloop_start\\]  Failed to create thread!$",
                                   messages[0].c_str(), GRegexCompileFlags(0), GRegexMatchFlags(0)))
      << messages[0];
}

// The loop thread is held in a callback while a source of default priority
// becomes ready and the last stop asks the loop to quit; once released, the
// ready source still gets all its dispatches before the loop ends.
TEST_F(MainLoop, ReadyHigherPrioritySourcesRunBeforeTheLoopQuits) {
  ASSERT_TRUE(mainloop_start());
  static bool blocked, release;
  {
    std::lock_guard<std::mutex> guard(handoff_mutex);
    blocked = release = false;
  }
  {
    std::lock_guard<std::mutex> guard(stop_mutex);
    stop_joining = false;
  }
  GSource *blocker = g_idle_source_new();
  g_source_set_callback(
      blocker,
      [](gpointer) -> gboolean {
        std::unique_lock<std::mutex> lock(handoff_mutex);
        blocked = true;
        handoff_cond.notify_all();
        handoff_cond.wait_for(lock, std::chrono::seconds(10), [] { return release; });
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
  g_source_attach(blocker, g_main_context_default());
  g_source_unref(blocker);
  {
    std::unique_lock<std::mutex> lock(handoff_mutex);
    EXPECT_TRUE(handoff_cond.wait_for(lock, std::chrono::seconds(10), [] { return blocked; }))
        << "the loop never ran the blocking callback";
  }

  // Attached while the loop thread is held: ready from its next iteration,
  // and wanting three dispatches.
  static std::atomic<int> dispatches;
  dispatches = 0;
  GSource *busy = g_idle_source_new();
  g_source_set_priority(busy, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      busy, [](gpointer) -> gboolean { return ++dispatches < 3 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE; },
      nullptr, nullptr);
  g_source_attach(busy, g_main_context_default());
  g_source_unref(busy);

  std::thread stopper = stop_until_it_joins();
  {
    std::lock_guard<std::mutex> guard(handoff_mutex);
    release = true;
  }
  handoff_cond.notify_all();
  stopper.join();
  EXPECT_EQ(dispatches, 3);
}

TEST_F(MainLoop, CallsFromTheLoopThreadAreRefusedAtOnce) {
  ASSERT_TRUE(mainloop_start());
  gboolean start_result = TRUE, stop_result = TRUE;
  ASSERT_TRUE(run_on_loop([&] {
    start_result = mainloop_start();
    stop_result = mainloop_stop();
  }));
  EXPECT_FALSE(start_result);
  EXPECT_FALSE(stop_result);
  auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, G_LOG_LEVEL_CRITICAL);
  EXPECT_EQ(dktest::without_line(records[0].message),
            "mainloop.cpp [mainloop_start]  Cannot start the shared main loop from its own thread");
  EXPECT_EQ(records[1].level, G_LOG_LEVEL_CRITICAL);
  EXPECT_EQ(dktest::without_line(records[1].message),
            "mainloop.cpp [mainloop_stop]  Cannot stop the shared main loop from its own thread");
  // Nothing changed: the count is still 1.
  EXPECT_TRUE(g_main_loop_is_running(mainloop_get_loop_object()));
  EXPECT_TRUE(mainloop_stop());
}

// Runs mainloop_start() on another thread and returns its result; a start
// that has not returned within 10 s ends the process (it cannot be undone).
// @before runs first on that thread.
gboolean bounded_start(const std::function<void()> &before = {}) {
  std::atomic<int> result{-1};
  std::thread starter([&] {
    if (before) before();
    result = mainloop_start();
  });
  if (!dktest::wait_until([&] { return result != -1; }, std::chrono::seconds(10))) {
    std::fprintf(stderr, "mainloop_start() did not return within 10 s\n");
    std::abort();
  }
  starter.join();
  return result;
}

// The new loop thread may dispatch what is ready on the default context (here
// an idle queued before the start) while the first start has not returned
// yet: it is held back right after the thread was created. Start and stop
// from that callback are refused like any other call from the loop thread,
// instead of waiting for the module's lock, which the first start holds
// until a dispatch that the blocked loop thread would never make.
TEST_F(MainLoop, CallbackDispatchedBeforeTheFirstStartReturnedIsRefused) {
  static std::atomic<int> phase;  // 1: the callback entered, 2: it returned
  static std::atomic<int> start_result, stop_result;
  phase = 0;
  start_result = stop_result = -1;
  g_idle_add(
      [](gpointer) -> gboolean {
        phase = 1;
        start_result = mainloop_start();
        stop_result = mainloop_stop();
        phase = 2;
        return G_SOURCE_REMOVE;
      },
      nullptr);
  EXPECT_TRUE(bounded_start([] { hold_creator_until = [] { return phase == 2; }; }));
  EXPECT_EQ(hold_creator_until.exchange(nullptr), nullptr) << "no thread was created";
  EXPECT_EQ(phase, 2);
  EXPECT_EQ(start_result, FALSE);
  EXPECT_EQ(stop_result, FALSE);
  std::vector<std::string> messages;
  for (const auto &record : log.records()) {
    EXPECT_EQ(record.level, G_LOG_LEVEL_CRITICAL);
    messages.push_back(dktest::without_line(record.message));
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "mainloop.cpp [mainloop_start]  Cannot start the shared main loop from its own thread",
                "mainloop.cpp [mainloop_stop]  Cannot stop the shared main loop from its own thread"}));
  EXPECT_TRUE(mainloop_stop());
}

// Start and stop cycles, each with a command queued before the start whose
// function calls start and stop: whenever the loop thread runs it, early or
// late, both are refused and the start returns.
TEST_F(MainLoop, CommandsQueuedBeforeEachStartMayCallStartAndStop) {
  const int cycles = g_getenv("DAEMONKIT_UNDER_EMULATOR") != nullptr ? 100 : 300;
  CommandSource *runner = command_source_new_full(nullptr, nullptr, TRUE, nullptr);
  static std::atomic<int> accepted;
  accepted = 0;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    ASSERT_TRUE(command_source_run_async(
        runner,
        [](gpointer, gpointer) {
          if (mainloop_start()) ++accepted;
          if (mainloop_stop()) ++accepted;
        },
        nullptr));
    ASSERT_TRUE(bounded_start());
    ASSERT_TRUE(mainloop_stop());
  }
  command_source_free(runner);
  EXPECT_EQ(accepted, 0);
  const std::string refused_start =
      "mainloop.cpp [mainloop_start]  Cannot start the shared main loop from its own thread";
  const std::string refused_stop =
      "mainloop.cpp [mainloop_stop]  Cannot stop the shared main loop from its own thread";
  int starts = 0, stops = 0;
  for (const auto &message : log.messages()) {
    const std::string text = dktest::without_line(message);
    starts += text == refused_start;
    stops += text == refused_stop;
    EXPECT_TRUE(text == refused_start || text == refused_stop) << text;
  }
  // Each command runs before its loop quits: the quit is an idle callback.
  EXPECT_EQ(starts, cycles);
  EXPECT_EQ(stops, cycles);
}

// fork() copies only the calling thread: a child forked while the loop runs
// has no loop thread, so it gets no loop that nothing runs. Start and stop
// fail there with a critical, and there is no loop object.
TEST_F(MainLoop, ChildForkedWhileTheLoopRunsCannotUseIt) {
  ASSERT_TRUE(mainloop_start());
  auto child = dktest::run_forked([] {
    dktest::LogCapture capture;
    int failures = 0;
    auto expect = [&](bool ok, const char *what) {
      if (!ok) {
        std::printf("%s\n", what);
        ++failures;
      }
    };
    expect(mainloop_get_loop_object() == nullptr, "the child has a loop object");
    expect(!mainloop_start(), "the start succeeded");
    expect(!mainloop_stop(), "the stop succeeded");
    const std::vector<std::string> expected = {
        "mainloop.cpp [mainloop_start]  Cannot start the shared main loop in a child process forked while it "
        "ran",
        "mainloop.cpp [mainloop_stop]  Cannot stop the shared main loop in a child process forked while it "
        "ran"};
    std::vector<std::string> messages;
    for (const auto &record : capture.records()) {
      expect(record.level == G_LOG_LEVEL_CRITICAL, "not a critical");
      messages.push_back(dktest::without_line(record.message));
    }
    expect(messages == expected, "other diagnostics");
    for (const auto &message : messages)
      std::printf("logged: %s\n", message.c_str());
    std::fflush(stdout);  // the child ends with _exit()
    return failures == 0 ? 0 : 1;
  });
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.output;
  // The parent's loop is untouched.
  EXPECT_TRUE(g_main_loop_is_running(mainloop_get_loop_object()));
  EXPECT_TRUE(mainloop_stop());

  // A child forked while the loop is stopped may start one of its own.
  child = dktest::run_forked([] {
    if (!mainloop_start()) return 1;
    const bool running = g_main_loop_is_running(mainloop_get_loop_object());
    return mainloop_stop() && running ? 0 : 2;
  });
  ASSERT_TRUE(child.exited) << child.output;
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.output;
}

TEST_F(MainLoop, ConcurrentStartsAndStopsKeepTheCount) {
  constexpr int kThreads = 4, kRounds = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(mainloop_start());
        EXPECT_NE(mainloop_get_loop_object(), nullptr);
        EXPECT_TRUE(mainloop_stop());
      }
    });
  }
  for (auto &t : threads)
    t.join();
  EXPECT_EQ(mainloop_get_loop_object(), nullptr);
}

TEST(Registry, LastRegistrationWins) {
  GThread *first = nullptr;
  std::thread a([&] {
    command_source_register_mainloop_thread();
    first = g_thread_self();
  });
  a.join();
  EXPECT_EQ(command_source_get_mainloop_thread(), first);
  command_source_register_mainloop_thread();
  EXPECT_EQ(command_source_get_mainloop_thread(), g_thread_self());
}

}  // namespace
