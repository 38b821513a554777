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
// When set, the next thread created waits before it runs its body until
// the start that created it has returned (start_returned), or 200 ms have
// passed; new_thread_released is then set.
std::atomic<bool> hold_next_new_thread{false};
std::atomic<bool> start_returned{false};
std::atomic<bool> new_thread_released{false};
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
  if (hold_next_new_thread.exchange(false)) {
    struct Held {
      void *(*fn)(void *);
      void *arg;
    };
    auto trampoline = [](void *data) -> void * {
      Held held = *static_cast<Held *>(data);
      delete static_cast<Held *>(data);
      for (int waited = 0; waited < 200 && !start_returned; ++waited)
        g_usleep(1000);
      new_thread_released = true;
      return held.fn(held.arg);
    };
    return real(thread, attr, trampoline, new Held{fn, arg});
  }
  const int result = real(thread, attr, fn, arg);
  if (bool (*released)() = hold_creator_until.exchange(nullptr)) {
    for (int waited = 0; waited < 2000 && !released(); ++waited)
      g_usleep(1000);
  }
  return result;
}

// No function-local static here: a thread of the parent that joins
// for the first time (forker.join() below) as another thread forks would
// leave the child its guard taken, and the child's first join, in its stop,
// would wait for it for ever.
extern "C" int pthread_join(pthread_t thread, void **result) {
  using RealFn = int (*)(pthread_t, void **);
  static std::atomic<RealFn> real_join{nullptr};
  RealFn real = real_join.load();
  if (real == nullptr) {
    real = reinterpret_cast<RealFn>(dlsym(RTLD_NEXT, "pthread_join"));
    real_join.store(real);
  }
  if (is_stopper) {
    std::lock_guard<std::mutex> guard(stop_mutex);
    stop_joining = true;
    stop_cond.notify_all();
  }
  return real(thread, result);
}

namespace {
// Where the library's next call of g_main_loop_new(), g_main_loop_ref() or
// g_main_loop_unref() waits (at most 20 s) until release_hold is set: in the
// first start before the loop exists; in the last stop with the module's
// lock held as it asks the loop to quit, or after the module is stopped.
enum class HoldAt { nothing, loop_new, loop_ref, loop_unref };
std::atomic<HoldAt> hold_at{HoldAt::nothing};
std::atomic<bool> held{false};
std::atomic<bool> release_hold{false};

void hold_here(HoldAt where, const void *caller) {
  HoldAt expected = where;
  if (!dktest::called_from_library(caller) || !hold_at.compare_exchange_strong(expected, HoldAt::nothing))
    return;
  held = true;
  for (int waited = 0; waited < 20000 && !release_hold; ++waited)
    g_usleep(1000);
}
}  // namespace

extern "C" GMainLoop *g_main_loop_new(GMainContext *context, gboolean is_running) {
  using RealFn = GMainLoop *(*)(GMainContext *, gboolean);
  static RealFn real = reinterpret_cast<RealFn>(dlsym(RTLD_NEXT, "g_main_loop_new"));
  hold_here(HoldAt::loop_new, __builtin_return_address(0));
  return real(context, is_running);
}

extern "C" GMainLoop *g_main_loop_ref(GMainLoop *loop) {
  using RealFn = GMainLoop *(*)(GMainLoop *);
  static RealFn real = reinterpret_cast<RealFn>(dlsym(RTLD_NEXT, "g_main_loop_ref"));
  hold_here(HoldAt::loop_ref, __builtin_return_address(0));
  return real(loop);
}

extern "C" void g_main_loop_unref(GMainLoop *loop) {
  using RealFn = void (*)(GMainLoop *);
  static RealFn real = reinterpret_cast<RealFn>(dlsym(RTLD_NEXT, "g_main_loop_unref"));
  hold_here(HoldAt::loop_unref, __builtin_return_address(0));
  real(loop);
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

// Runs @body on another thread and waits for it; a body that has not
// returned within 10 s ends the process (a hung start or stop cannot be
// undone), naming @what.
void run_bounded(const std::function<void()> &body, const char *what) {
  std::atomic<bool> done{false};
  std::thread runner([&] {
    body();
    done = true;
  });
  if (!dktest::wait_until([&] { return done.load(); }, std::chrono::seconds(10))) {
    std::fprintf(stderr, "%s did not return within 10 s\n", what);
    std::abort();
  }
  runner.join();
}

// mainloop_start() through run_bounded(); @before runs first on its thread.
gboolean bounded_start(const std::function<void()> &before = {}) {
  gboolean result = FALSE;
  run_bounded(
      [&] {
        if (before) before();
        result = mainloop_start();
      },
      "mainloop_start()");
  return result;
}

gboolean bounded_stop() {
  gboolean result = FALSE;
  run_bounded([&] { result = mainloop_stop(); }, "mainloop_stop()");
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

// What a callback of the caller's own loop saw of the shared loop.
struct OwnLoopCall {
  GMainLoop *own = nullptr;
  bool stop_too = false;
  gboolean started = FALSE, stopped = FALSE;
  bool running = false;
  GThread *registered = nullptr;
  bool gone_after_stop = false;
};

// Runs a loop of the caller's own on the default context, whose one callback
// starts the shared loop (and stops it again when asked), then quits.
void start_from_own_loop(OwnLoopCall &call) {
  run_bounded(
      [&] {
        call.own = g_main_loop_new(nullptr, FALSE);
        g_idle_add(
            [](gpointer data) -> gboolean {
              auto *c = static_cast<OwnLoopCall *>(data);
              c->started = mainloop_start();
              GMainLoop *shared = mainloop_get_loop_object();
              c->running = shared != nullptr && g_main_loop_is_running(shared);
              c->registered = command_source_get_mainloop_thread();
              if (c->stop_too) {
                c->stopped = mainloop_stop();
                c->gone_after_stop = mainloop_get_loop_object() == nullptr;
              }
              g_main_loop_quit(c->own);
              return G_SOURCE_REMOVE;
            },
            &call);
        g_main_loop_run(call.own);
        g_main_loop_unref(call.own);
      },
      "a start or stop from a callback of the caller's own loop");
}

// A program that runs a loop of its own on the default context may start the
// shared loop from one of its callbacks: the start returns once the loop
// thread is registered and inside its loop, waiting for the context, and
// that loop takes the context over once the caller's loop lets it go. A stop
// made there too returns, though the loop thread never held the context.
TEST_F(MainLoop, StartAndStopFromACallbackOfTheCallersOwnLoop) {
  OwnLoopCall both;
  both.stop_too = true;
  start_from_own_loop(both);
  EXPECT_TRUE(both.started);
  EXPECT_TRUE(both.running);
  EXPECT_NE(both.registered, nullptr);
  EXPECT_TRUE(both.stopped);
  EXPECT_TRUE(both.gone_after_stop);

  OwnLoopCall start_only;
  start_from_own_loop(start_only);
  EXPECT_TRUE(start_only.started);
  EXPECT_TRUE(start_only.running);
  // The caller's loop has ended: the shared loop thread runs the context.
  LoopThreadInfo info = loop_thread_info();
  EXPECT_NE(info.thread, nullptr);
  EXPECT_NE(info.thread, g_thread_self());
  EXPECT_EQ(start_only.registered, info.thread);
  EXPECT_NE(start_only.registered, both.registered);
  EXPECT_TRUE(bounded_stop());
  EXPECT_TRUE(loop_thread_exited);
  EXPECT_TRUE(log.records().empty());
}

// A program whose own loop holds the default context, and whose callback
// starts the shared loop while another thread makes the last stop: that
// stop's quit waits for a dispatch of the context, which only the waiting
// start could make. The start returns, with a loop of its own.
TEST_F(MainLoop, StartOnTheContextOwnerDuringAnotherThreadsLastStop) {
  {
    std::lock_guard<std::mutex> guard(stop_mutex);
    stop_joining = false;
  }
  gboolean restarted = FALSE, stopped_again = FALSE;
  bool running = false;
  std::thread stopper;
  run_bounded(
      [&] {
        GMainContext *context = g_main_context_default();
        ASSERT_TRUE(g_main_context_acquire(context));
        EXPECT_TRUE(mainloop_start());
        stopper = stop_until_it_joins();
        restarted = mainloop_start();
        GMainLoop *shared = mainloop_get_loop_object();
        running = shared != nullptr && g_main_loop_is_running(shared);
        stopped_again = mainloop_stop();
        g_main_context_release(context);
      },
      "mainloop_start() on the default context's owner during the last stop");
  stopper.join();
  EXPECT_TRUE(restarted);
  EXPECT_TRUE(running);
  EXPECT_TRUE(stopped_again);
  // The first stop's quit is still queued: dispatched here, on no loop.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_TRUE(log.records().empty());
}

// ThreadSanitizer cannot see GLib's hand-over of a context between two
// threads that iterate it (futex-based locks in an uninstrumented libglib):
// the context's poll array, wake-up descriptor and tables, used by both,
// look like races. Under it the second thread does not iterate.
#if defined(__SANITIZE_THREAD__)
constexpr bool under_thread_sanitizer = true;
#else
constexpr bool under_thread_sanitizer = false;
#endif
constexpr bool second_iterator_iterates = !under_thread_sanitizer;

// Iterates the default context without blocking, as a misbehaving program
// might, until the object goes.
class DefaultContextIterator {
 public:
  DefaultContextIterator()
      : thread_([this] {
          while (!done_) {
            if (!paused_ && second_iterator_iterates) g_main_context_iteration(nullptr, FALSE);
            g_usleep(100);
          }
        }) {}
  // Whether the thread iterates (it may finish an iteration under way).
  void pause(bool paused) { paused_ = paused; }
  ~DefaultContextIterator() {
    done_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> paused_{false};
  std::thread thread_;
};

// Another thread iterates the default context while the new loop thread is
// held back before it runs: whatever that thread dispatches, the start
// returns only once the loop thread is released, registered and inside its
// loop; and the last stop's quit, whichever thread dispatches it, ends the
// loop.
TEST_F(MainLoop, AnotherThreadIteratingTheDefaultContextNeitherHurriesAStartNorLosesAQuit) {
  DefaultContextIterator iterator;
  start_returned = new_thread_released = false;
  bool released_at_return = false, running_at_return = false;
  GThread *registered_at_return = nullptr;
  gboolean started = FALSE;
  run_bounded(
      [&] {
        hold_next_new_thread = true;
        started = mainloop_start();
        released_at_return = new_thread_released;
        GMainLoop *shared = mainloop_get_loop_object();
        running_at_return = shared != nullptr && g_main_loop_is_running(shared);
        registered_at_return = command_source_get_mainloop_thread();
        start_returned = true;
      },
      "mainloop_start()");
  EXPECT_TRUE(started);
  EXPECT_FALSE(hold_next_new_thread.exchange(false)) << "no thread was created";
  EXPECT_TRUE(released_at_return) << "the start returned while its loop thread was held";
  EXPECT_TRUE(running_at_return);
  // Asked with the iterating thread paused, lest it dispatch the question.
  iterator.pause(true);
  g_usleep(10000);
  EXPECT_EQ(registered_at_return, loop_thread_info().thread);
  iterator.pause(false);
  EXPECT_TRUE(bounded_stop());
  EXPECT_TRUE(loop_thread_exited);

  // And without holding anything, round after round.
  for (unsigned round = 0; round < dktest::work(200); ++round) {
    ASSERT_TRUE(bounded_start());
    ASSERT_TRUE(g_main_loop_is_running(mainloop_get_loop_object()));
    ASSERT_TRUE(bounded_stop());
  }
  EXPECT_TRUE(log.records().empty());
}

// ThreadSanitizer cannot follow a thread created in a child forked while
// other threads ran: there the child only stops, which takes the module's
// lock as a start does, and starts no loop.
constexpr bool child_may_start_a_thread = !under_thread_sanitizer;

// A child's start and stop, and what they logged, as the child's output.
int start_and_stop_in_child() {
  dktest::LogCapture capture;
  if (child_may_start_a_thread) {
    const gboolean started = mainloop_start();
    GMainLoop *own = mainloop_get_loop_object();
    const bool running = own != nullptr && g_main_loop_is_running(own);
    std::printf("started %d running %d ", started, running);
  }
  const gboolean stopped = mainloop_stop();
  std::printf("stopped %d\n", stopped);
  for (const auto &message : capture.messages())
    std::printf("logged: %s\n", dktest::without_line(message).c_str());
  std::fflush(stdout);
  return 0;
}
const std::string kChildStarted =
    child_may_start_a_thread ? "started 1 running 1 stopped 1\n" : "stopped 0\n";
const std::string kChildRefused =
    std::string(child_may_start_a_thread ? "started 0 running 0 stopped 0\n" : "stopped 0\n") +
    (child_may_start_a_thread
         ? "logged: mainloop.cpp [mainloop_start]  Cannot start the shared main loop in a "
           "child process forked while it ran\n"
         : "") +
    "logged: mainloop.cpp [mainloop_stop]  Cannot stop the shared main loop in a child process forked while "
    "it "
    "ran\n";

// Forks, running start_and_stop_in_child() in the child, and lets the held
// thread of the library go (release_hold) once the forking one sleeps.
dktest::ChildResult fork_then_release() {
  return dktest::fork_then_release(start_and_stop_in_child, [] { release_hold = true; });
}

// A fork from another thread while a first start has not made its loop yet,
// while a last stop holds the module's lock, or while it releases the loop:
// the child inherits no held lock of the library. Under way, the child
// refuses, as in any child forked while the loop existed; after the stop the
// module is stopped and the child runs a loop of its own. A fork made while
// the lock is held waits for it, and then finds the stop under way or, if
// the loop thread ended first, over.
TEST_F(MainLoop, ChildForkedDuringAFirstStartOrALastStopDoesNotHang) {
  enum Child { refuses, starts, either };
  struct Case {
    const char *window;
    HoldAt hold;
    Child child;
  };
  for (const Case &c : {Case{"the head of a first start", HoldAt::loop_new, refuses},
                        Case{"a last stop holding the lock", HoldAt::loop_ref, either},
                        Case{"the tail of a last stop", HoldAt::loop_unref, starts}}) {
    SCOPED_TRACE(c.window);
    const bool stopping = c.hold != HoldAt::loop_new;
    if (stopping) {
      ASSERT_TRUE(mainloop_start());
    }
    held = release_hold = false;
    hold_at = c.hold;
    std::atomic<int> result{-1};
    std::thread actor([&] { result = stopping ? mainloop_stop() : mainloop_start(); });
    ASSERT_TRUE(dktest::wait_until([] { return held.load(); })) << "the library never reached the window";

    const dktest::ChildResult child = fork_then_release();
    actor.join();
    EXPECT_EQ(result, TRUE);
    ASSERT_TRUE(child.exited) << "the child hung: " << child.output;
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.output;
    if (c.child == either) {
      EXPECT_TRUE(child.output == kChildStarted || child.output == kChildRefused) << child.output;
    } else {
      EXPECT_EQ(child.output, c.child == starts ? kChildStarted : kChildRefused);
    }
    if (!stopping) {
      EXPECT_TRUE(mainloop_stop());
    }
    EXPECT_EQ(mainloop_get_loop_object(), nullptr);
  }
}

// Set on the thread whose next g_thread_unref() from the library holds (at
// most 20 s, until release_hold is set): in a registration, that is with the
// registry's lock held as it drops the thread it replaces.
thread_local bool hold_my_thread_unref = false;
}  // namespace

extern "C" void g_thread_unref(GThread *thread) {
  using RealFn = void (*)(GThread *);
  static RealFn real = reinterpret_cast<RealFn>(dlsym(RTLD_NEXT, "g_thread_unref"));
  if (hold_my_thread_unref && dktest::called_from_library(__builtin_return_address(0))) {
    hold_my_thread_unref = false;
    held = true;
    for (int waited = 0; waited < 20000 && !release_hold; ++waited)
      g_usleep(1000);
  }
  real(thread);
}

namespace {

// A fork while another thread registers itself as the loop thread: the child
// does not inherit the registry's lock held, so the loop thread of its own
// start can register. The registering thread then waits (at most 20 s)
// until the fork has returned: were it to go on, and end, while the fork is
// under way, the child could inherit a lock of GLib's held (the end of a
// thread gives its slice allocator caches back under such a lock), and the
// child's first allocation would wait for it for ever.
TEST_F(MainLoop, ChildForkedDuringARegistrationStartsItsOwnLoop) {
  held = release_hold = false;
  static std::atomic<bool> fork_returned;
  fork_returned = false;
  std::thread registrar([] {
    command_source_register_mainloop_thread();
    hold_my_thread_unref = true;
    command_source_register_mainloop_thread();
    for (int waited = 0; waited < 20000 && !fork_returned; ++waited)
      g_usleep(1000);
  });
  ASSERT_TRUE(dktest::wait_until([] { return held.load(); })) << "the registration never dropped a thread";
  const dktest::ChildResult child = fork_then_release();
  fork_returned = true;
  registrar.join();
  ASSERT_TRUE(child.exited) << "the child hung: " << child.output;
  EXPECT_EQ(child.output, kChildStarted);
}

// A callback on the loop thread that forks (a g_spawn_*() of its own, say)
// while the last stop waits for that thread: the fork does not wait for the
// stop, and the child refuses the loop it has no thread for.
TEST_F(MainLoop, CallbackForkingWhileTheLastStopJoins) {
  ASSERT_TRUE(mainloop_start());
  {
    std::lock_guard<std::mutex> guard(stop_mutex);
    stop_joining = false;
  }
  static dktest::ChildResult child;
  static std::atomic<bool> forked;
  forked = false;
  g_idle_add(
      [](gpointer) -> gboolean {
        {
          std::unique_lock<std::mutex> lock(stop_mutex);
          stop_cond.wait_for(lock, std::chrono::seconds(10), [] { return stop_joining; });
        }
        child = dktest::run_forked(start_and_stop_in_child);
        forked = true;
        return G_SOURCE_REMOVE;
      },
      nullptr);
  std::thread stopper = stop_until_it_joins();
  if (!dktest::wait_until([] { return forked.load(); }, std::chrono::seconds(10))) {
    std::fprintf(stderr, "the fork on the loop thread did not return within 10 s\n");
    std::abort();
  }
  stopper.join();
  EXPECT_TRUE(child.exited) << child.output;
  EXPECT_EQ(child.output, kChildRefused);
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
