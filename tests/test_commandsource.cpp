// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the command source: creation, the main-context side, submission
// and waiting.
#include <daemonkit/commandsource.h>
#include <daemonkit/mainloop.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "testutil.h"

using namespace std::chrono_literals;

// Slice blocks handed out to the library (holders, runner data, the
// per-source function tables) are tracked, so a test can check that nothing
// the library allocated outlives its sources. GLib's own slice use is not
// tracked: only blocks whose caller lies in the library are.
namespace {

std::mutex slice_mutex;
std::unordered_set<void *> *library_slices = new std::unordered_set<void *>;

void track(void *block, const void *return_address) {
  if (block == nullptr || !dktest::called_from_library(return_address)) return;
  std::lock_guard<std::mutex> guard(slice_mutex);
  library_slices->insert(block);
}

size_t live_library_slices() {
  std::lock_guard<std::mutex> guard(slice_mutex);
  return library_slices->size();
}

}  // namespace

extern "C" gpointer g_slice_alloc(gsize size) {
  static auto real = reinterpret_cast<gpointer (*)(gsize)>(dlsym(RTLD_NEXT, "g_slice_alloc"));
  gpointer block = real(size);
  track(block, __builtin_return_address(0));
  return block;
}

extern "C" gpointer g_slice_alloc0(gsize size) {
  static auto real = reinterpret_cast<gpointer (*)(gsize)>(dlsym(RTLD_NEXT, "g_slice_alloc0"));
  gpointer block = real(size);
  track(block, __builtin_return_address(0));
  return block;
}

extern "C" void g_slice_free1(gsize size, gpointer block) {
  static auto real = reinterpret_cast<void (*)(gsize, gpointer)>(dlsym(RTLD_NEXT, "g_slice_free1"));
  {
    std::lock_guard<std::mutex> guard(slice_mutex);
    library_slices->erase(block);
  }
  real(size, block);
}

// Two calls the library makes are interposed for the tests that hold a
// thread inside a submission: the next pthread_mutex_unlock() the library
// makes on a thread that armed a hook runs the hook before or after the real
// unlock, once, and every g_main_context_wakeup() the library makes on a
// thread that set a watcher is reported to it. Unarmed threads pay a
// thread-local load.
namespace {

thread_local std::function<void()> *before_library_unlock = nullptr;
thread_local std::function<void()> *after_library_unlock = nullptr;
thread_local std::function<void()> *on_library_wakeup = nullptr;

template <class Function>
Function next_definition(std::atomic<Function> &cache, const char *name) {
  Function function = cache.load(std::memory_order_acquire);
  if (function == nullptr) {
    function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
    cache.store(function, std::memory_order_release);
  }
  return function;
}

}  // namespace

extern "C" int pthread_mutex_unlock(pthread_mutex_t *mutex) {
  static std::atomic<int (*)(pthread_mutex_t *)> real{nullptr};
  auto *unlock = next_definition(real, "pthread_mutex_unlock");
  if ((before_library_unlock == nullptr && after_library_unlock == nullptr) ||
      !dktest::called_from_library(__builtin_return_address(0))) {
    return unlock(mutex);
  }
  std::function<void()> *before = std::exchange(before_library_unlock, nullptr);
  std::function<void()> *after = std::exchange(after_library_unlock, nullptr);
  if (before != nullptr) (*before)();
  const int rc = unlock(mutex);
  if (after != nullptr) (*after)();
  return rc;
}

extern "C" void g_main_context_wakeup(GMainContext *context) {
  static std::atomic<void (*)(GMainContext *)> real{nullptr};
  auto *wakeup = next_definition(real, "g_main_context_wakeup");
  if (on_library_wakeup != nullptr && dktest::called_from_library(__builtin_return_address(0))) {
    (*on_library_wakeup)();
  }
  wakeup(context);
}

// While set, every thread creation, and every registration of fork handlers,
// fails with the error given (for the tests of the deadline thread, in forked
// children). Fork handlers are left alone under ThreadSanitizer, which
// registers its own before dlsym() can answer.
std::atomic<int> failed_thread_creation{0};
std::atomic<int> failed_fork_handlers{0};

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                              void *arg) {
  static std::atomic<int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *)> real{nullptr};
  const int error = failed_thread_creation.load();
  if (error != 0) return error;
  return next_definition(real, "pthread_create")(thread, attr, start, arg);
}

#if !defined(__SANITIZE_THREAD__)
extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void *dso) {
  static std::atomic<int (*)(void (*)(), void (*)(), void (*)(), void *)> real{nullptr};
  const int error = failed_fork_handlers.load();
  if (error != 0) return error;
  return next_definition(real, "__register_atfork")(prepare, parent, child, dso);
}
#endif

namespace {

const char kNoMainloop[] =
    "commandsource.cpp [command_source_execute_internal]  No mainloop has been registered, executing "
    "command directly";

std::string assertion(const char *function, const char *expression) {
  return std::string(function) + ": assertion '" + expression + "' failed";
}

GSource *as_gsource(CommandSource *command_source) {
  return reinterpret_cast<GSource *>(command_source);
}

using dktest::LoopThread;

// A thread whose end is awaited with a deadline: a synchronous call that never
// returns ends the test process with a message instead of hanging it.
class BoundedThread {
 public:
  explicit BoundedThread(std::function<void()> body) {
    thread_ = std::thread([this, body = std::move(body)] {
      body();
      std::lock_guard<std::mutex> guard(mutex_);
      done_ = true;
      cond_.notify_all();
    });
  }
  ~BoundedThread() {
    if (thread_.joinable()) finish_or_abort(30s, "thread");
  }
  BoundedThread(const BoundedThread &) = delete;
  BoundedThread &operator=(const BoundedThread &) = delete;

  pthread_t native_handle() { return thread_.native_handle(); }

  bool finished() {
    std::lock_guard<std::mutex> guard(mutex_);
    return done_;
  }

  void finish_or_abort(std::chrono::milliseconds timeout, const char *what) {
    timeout = dktest::bound(timeout);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cond_.wait_for(lock, timeout, [&] { return done_; })) {
      std::fprintf(stderr, "%s did not finish within %lld ms: a command was left waiting\n", what,
                   static_cast<long long>(timeout.count()));
      std::abort();
    }
    lock.unlock();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool done_ = false;
  std::thread thread_;
};

// A thread made with g_thread_new() by the calling thread, which runs the
// functions posted to it. GLib allocates a thread's record on the creating
// thread and frees it when the last reference goes (for a joinable thread
// that it created, in the join), so a thread created right after one was
// joined on the same thread usually gets the ended thread's address.
class ParkedThread {
 public:
  ParkedThread() {
    thread_ = g_thread_new("parked", &ParkedThread::body, this);
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [&] { return self_ != nullptr; });
  }
  ~ParkedThread() {
    finish(30s);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      quit_ = true;
    }
    cond_.notify_all();
    g_thread_join(thread_);
  }
  ParkedThread(const ParkedThread &) = delete;
  ParkedThread &operator=(const ParkedThread &) = delete;

  GThread *self() {
    std::lock_guard<std::mutex> guard(mutex_);
    return self_;
  }

  // Starts @job on the thread and returns at once.
  void post(std::function<void()> job) {
    std::lock_guard<std::mutex> guard(mutex_);
    job_ = std::move(job);
    busy_ = true;
    cond_.notify_all();
  }
  bool idle() {
    std::lock_guard<std::mutex> guard(mutex_);
    return !busy_;
  }
  // Waits for the posted job; one that has not finished within @timeout
  // ends the process (a synchronous call left waiting cannot be undone).
  void finish(std::chrono::milliseconds timeout) {
    timeout = dktest::bound(timeout);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cond_.wait_for(lock, timeout, [&] { return !busy_; })) {
      std::fprintf(stderr, "a job of a parked thread did not finish within %lld ms\n",
                   static_cast<long long>(timeout.count()));
      std::abort();
    }
  }
  void run(std::function<void()> job) {
    post(std::move(job));
    finish(10s);
  }

 private:
  static gpointer body(gpointer data) {
    auto *self = static_cast<ParkedThread *>(data);
    std::unique_lock<std::mutex> lock(self->mutex_);
    self->self_ = g_thread_self();
    self->cond_.notify_all();
    for (;;) {
      self->cond_.wait(lock, [&] { return self->busy_ || self->quit_; });
      if (!self->busy_) return nullptr;
      std::function<void()> job = std::move(self->job_);
      lock.unlock();
      job();
      lock.lock();
      self->busy_ = false;
      self->cond_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  GThread *thread_ = nullptr;
  GThread *self_ = nullptr;
  std::function<void()> job_;
  bool busy_ = false;
  bool quit_ = false;
};

// Creates threads, one after the other, until one has @address as its
// GThread or @attempts were made; returns the last one. While the library
// keeps the record at @address, none of them can get it.
std::unique_ptr<ParkedThread> thread_at(GThread *address, int attempts = 20) {
  for (int attempt = 1;; ++attempt) {
    auto thread = std::make_unique<ParkedThread>();
    if (thread->self() == address || attempt == attempts) return thread;
  }
}

struct Call {
  guint command;
  gpointer data;
  gpointer user_data;
  GThread *thread;
};

// The user data of the recording dispatcher and runner functions. @hook runs
// inside the dispatcher, after the call has been recorded.
struct Recorder {
  std::mutex mutex;
  std::vector<Call> calls;
  std::function<void(guint)> hook;

  std::vector<guint> commands() {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<guint> out;
    for (const auto &call : calls)
      out.push_back(call.command);
    return out;
  }
  std::vector<Call> snapshot() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls;
  }
  size_t size() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls.size();
  }
};

void record(guint command, gpointer data, gpointer user_data) {
  auto *recorder = static_cast<Recorder *>(user_data);
  std::function<void(guint)> hook;
  {
    std::lock_guard<std::mutex> guard(recorder->mutex);
    recorder->calls.push_back({command, data, user_data, g_thread_self()});
    hook = recorder->hook;
  }
  if (hook) hook(command);
}

// A runner function: records GPOINTER_TO_UINT(data) as the command.
void record_run(gpointer data, gpointer user_data) {
  record(GPOINTER_TO_UINT(data), data, user_data);
}

std::atomic<int> unexpected_dispatcher_calls{0};
void must_not_run(guint, gpointer, gpointer) {
  ++unexpected_dispatcher_calls;
}

// Each test gets a private context and checks at the end that no diagnostic
// went unexamined and that every source it made was finalized (the function
// table, freed only in finalize, is a tracked slice block).
class CommandSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context = g_main_context_new();
    unexpected_dispatcher_calls = 0;
    slices_at_start = live_library_slices();
  }
  void TearDown() override {
    g_main_context_unref(context);
    EXPECT_EQ(log.messages(), std::vector<std::string>{});
    EXPECT_EQ(live_library_slices(), slices_at_start) << "library slice blocks outlived their sources";
    EXPECT_EQ(unexpected_dispatcher_calls, 0);
  }

  // The captured messages, the library's own diagnostics with their line
  // numbers left out; clears the capture.
  std::vector<std::string> take_messages() {
    std::vector<std::string> out;
    for (const auto &message : log.messages()) {
      out.push_back(message.rfind("commandsource.cpp:", 0) == 0 ? dktest::without_line(message) : message);
    }
    log.clear();
    return out;
  }

  // Makes the calling thread the source's owner: its first poll records it.
  void own(CommandSource *command_source) {
    g_main_context_iteration(context, FALSE);
    ASSERT_TRUE(command_source_wait_for_mainloop(command_source));
  }

  // Runs one iteration; TRUE when a source was dispatched.
  bool iterate() { return g_main_context_iteration(context, FALSE); }

  GMainContext *context = nullptr;
  size_t slices_at_start = 0;
  dktest::LogCapture log;
  Recorder recorder;
};

// --- creation and preconditions ---

TEST_F(CommandSourceTest, CreationNeedsADispatcherOrRunnerMode) {
  const std::string expected =
      assertion("command_source_new_full", "dispatcher != NULL || use_runner == TRUE");
  EXPECT_EQ(command_source_new(nullptr, &recorder), nullptr);
  EXPECT_EQ(command_source_new_full(nullptr, &recorder, FALSE, context), nullptr);
  EXPECT_EQ(take_messages(), (std::vector<std::string>{expected, expected}));
  EXPECT_FALSE(iterate());
}

TEST_F(CommandSourceTest, EntryChecksInOrder) {
  CommandSource *dispatching = command_source_new_full(record, &recorder, FALSE, context);
  CommandSource *running = command_source_new_full(nullptr, &recorder, TRUE, context);
  ASSERT_NE(dispatching, nullptr);
  ASSERT_NE(running, nullptr);
  const size_t slices_before = live_library_slices();

  struct Case {
    const char *name;
    std::function<guint()> call;
    std::string message;
  };
  const Case cases[] = {
      {"execute NULL", [] { return command_source_execute(nullptr, 1, nullptr); },
       assertion("command_source_execute", "command_source != NULL")},
      {"execute on runner", [&] { return command_source_execute(running, 1, nullptr); },
       assertion("command_source_execute", "command_source->is_runner == FALSE")},
      {"execute_async NULL", [] { return command_source_execute_async(nullptr, 1, nullptr); },
       assertion("command_source_execute_async", "command_source != NULL")},
      {"execute_async on runner", [&] { return command_source_execute_async(running, 1, nullptr); },
       assertion("command_source_execute_async", "command_source->is_runner == FALSE")},
      {"run NULL", [] { return command_source_run(nullptr, record_run, nullptr); },
       assertion("command_source_run", "command_source != NULL")},
      // The function is checked before the mode.
      {"run NULL function", [&] { return command_source_run(dispatching, nullptr, nullptr); },
       assertion("command_source_run", "function != NULL")},
      {"run on dispatcher", [&] { return command_source_run(dispatching, record_run, nullptr); },
       assertion("command_source_run", "command_source->is_runner == TRUE")},
      {"run_async NULL", [] { return command_source_run_async(nullptr, record_run, nullptr); },
       assertion("command_source_run_async", "command_source != NULL")},
      {"run_async NULL function", [&] { return command_source_run_async(dispatching, nullptr, nullptr); },
       assertion("command_source_run_async", "function != NULL")},
      {"run_async on dispatcher", [&] { return command_source_run_async(dispatching, record_run, nullptr); },
       assertion("command_source_run_async", "command_source->is_runner == TRUE")},
      {"execute_until NULL", [] { return command_source_execute_until(nullptr, 1, nullptr, G_MAXINT64); },
       assertion("command_source_execute_until", "command_source != NULL")},
      {"execute_until on runner", [&] { return command_source_execute_until(running, 1, nullptr, 0); },
       assertion("command_source_execute_until", "command_source->is_runner == FALSE")},
      {"run_until NULL", [] { return command_source_run_until(nullptr, record_run, nullptr, G_MAXINT64); },
       assertion("command_source_run_until", "command_source != NULL")},
      {"run_until NULL function", [&] { return command_source_run_until(dispatching, nullptr, nullptr, 0); },
       assertion("command_source_run_until", "function != NULL")},
      {"run_until on dispatcher",
       [&] { return command_source_run_until(dispatching, record_run, nullptr, 0); },
       assertion("command_source_run_until", "command_source->is_runner == TRUE")},
      {"count NULL", [] { return command_source_get_command_count(nullptr); },
       assertion("command_source_get_command_count", "command_source != NULL")},
      {"wait_for_mainloop NULL", [] { return static_cast<guint>(command_source_wait_for_mainloop(nullptr)); },
       assertion("command_source_wait_for_mainloop", "command_source != NULL")},
      {"dispose NULL", [] { return command_source_dispose(nullptr), 0u; },
       assertion("command_source_dispose", "command_source != NULL")},
      {"free NULL", [] { return command_source_free(nullptr), 0u; },
       assertion("command_source_free", "command_source != NULL")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), 0u);
    EXPECT_EQ(take_messages(), std::vector<std::string>{c.message});
    EXPECT_EQ(live_library_slices(), slices_before) << "a refused call allocated";
  }
  EXPECT_EQ(command_source_get_command_count(dispatching), 0u);
  EXPECT_EQ(command_source_get_command_count(running), 0u);
  while (iterate()) {
  }
  EXPECT_EQ(recorder.size(), 0u);
  command_source_free(dispatching);
  command_source_free(running);
}

TEST_F(CommandSourceTest, RunnerModeIgnoresThePassedDispatcher) {
  CommandSource *running = command_source_new_full(must_not_run, &recorder, TRUE, context);
  ASSERT_NE(running, nullptr);
  // Execute calls are refused in runner mode even with a dispatcher passed.
  EXPECT_FALSE(command_source_execute_async(running, 1, nullptr));
  EXPECT_EQ(take_messages(), std::vector<std::string>{assertion("command_source_execute_async",
                                                                "command_source->is_runner == FALSE")});
  own(running);
  EXPECT_TRUE(command_source_run_async(running, record_run, GUINT_TO_POINTER(5)));
  EXPECT_TRUE(command_source_run(running, record_run, GUINT_TO_POINTER(6)));
  ASSERT_TRUE(iterate());
  auto calls = recorder.snapshot();
  ASSERT_EQ(calls.size(), 2u);
  // The synchronous one ran inline on the owner, before the queued one.
  EXPECT_EQ(calls[0].data, GUINT_TO_POINTER(6));
  EXPECT_EQ(calls[1].data, GUINT_TO_POINTER(5));
  for (const auto &call : calls)
    EXPECT_EQ(call.user_data, &recorder);
  command_source_free(running);
}

// Any non-zero use_runner is runner mode, with or without a dispatcher
// passed: the source takes functions and refuses codes.
TEST_F(CommandSourceTest, AnyNonZeroUseRunnerIsRunnerMode) {
  for (gboolean use_runner : std::initializer_list<gboolean>{TRUE, 2, -1, G_MAXINT}) {
    for (CommandDispatcher dispatcher : {static_cast<CommandDispatcher>(nullptr), must_not_run}) {
      SCOPED_TRACE(testing::Message()
                   << "use_runner " << use_runner << (dispatcher ? " with" : " without") << " a dispatcher");
      CommandSource *running = command_source_new_full(dispatcher, &recorder, use_runner, context);
      ASSERT_NE(running, nullptr);
      EXPECT_EQ(take_messages(), std::vector<std::string>{});
      own(running);
      EXPECT_TRUE(command_source_run(running, record_run, GUINT_TO_POINTER(1)));
      EXPECT_TRUE(command_source_run_async(running, record_run, GUINT_TO_POINTER(2)));
      EXPECT_TRUE(iterate());
      EXPECT_EQ(recorder.commands(), (std::vector<guint>{1, 2}));
      EXPECT_FALSE(command_source_execute(running, 3, nullptr));
      EXPECT_FALSE(command_source_execute_async(running, 3, nullptr));
      EXPECT_EQ(take_messages(),
                (std::vector<std::string>{
                    assertion("command_source_execute", "command_source->is_runner == FALSE"),
                    assertion("command_source_execute_async", "command_source->is_runner == FALSE")}));
      command_source_free(running);
      recorder.calls.clear();
    }
  }
}

// --- the main-context side ---

TEST_F(CommandSourceTest, OneCommandPerDispatchOldestFirst) {
  CommandSource *command_source = command_source_new_full(record, &recorder, FALSE, context);
  std::vector<guint> counts_while_running;
  recorder.hook = [&](guint) {
    counts_while_running.push_back(command_source_get_command_count(command_source));
  };
  for (guint command = 1; command <= 3; ++command) {
    ASSERT_TRUE(command_source_execute_async(command_source, command, GUINT_TO_POINTER(command * 10)));
  }
  EXPECT_EQ(command_source_get_command_count(command_source), 3u);

  for (guint dispatched = 1; dispatched <= 3; ++dispatched) {
    ASSERT_TRUE(iterate());
    EXPECT_EQ(recorder.size(), dispatched);
    EXPECT_EQ(command_source_get_command_count(command_source), 3u - dispatched);
  }
  EXPECT_FALSE(iterate()) << "an empty source reported ready";

  auto calls = recorder.snapshot();
  ASSERT_EQ(calls.size(), 3u);
  for (guint i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].command, i + 1);
    EXPECT_EQ(calls[i].data, GUINT_TO_POINTER((i + 1) * 10));
    EXPECT_EQ(calls[i].user_data, &recorder);
    EXPECT_EQ(calls[i].thread, g_thread_self());
  }
  // The running command has left the queue.
  EXPECT_EQ(counts_while_running, (std::vector<guint>{2, 1, 0}));
  command_source_free(command_source);
}

TEST_F(CommandSourceTest, DefaultContextExplicitOrNull) {
  for (GMainContext *given : {static_cast<GMainContext *>(nullptr), g_main_context_default()}) {
    SCOPED_TRACE(given ? "explicit default context" : "NULL context");
    CommandSource *command_source = command_source_new_full(record, &recorder, FALSE, given);
    ASSERT_TRUE(command_source_execute_async(command_source, 1, nullptr));
    EXPECT_FALSE(g_main_context_iteration(context, FALSE)) << "attached to the wrong context";
    EXPECT_TRUE(g_main_context_iteration(g_main_context_default(), FALSE));
    EXPECT_EQ(recorder.commands(), std::vector<guint>{1});
    command_source_free(command_source);
    recorder.calls.clear();
  }
}

// --- owner thread and direct calls ---

TEST_F(CommandSourceTest, OwnerRunsSynchronousCommandsInlineAlsoNested) {
  CommandSource *command_source = command_source_new_full(record, &recorder, FALSE, context);
  CommandSource *sibling = command_source_new_full(record, &recorder, FALSE, context);
  own(command_source);

  EXPECT_TRUE(command_source_execute(command_source, 7, GUINT_TO_POINTER(70)));
  EXPECT_EQ(recorder.commands(), std::vector<guint>{7});

  // From inside a dispatch (queued, then dispatched) and from inside a direct
  // call: the nested commands run before the outer dispatcher returns.
  std::vector<std::string> order;
  recorder.hook = [&](guint command) {
    if (command != 1) return;
    EXPECT_TRUE(command_source_execute(command_source, 2, nullptr));
    EXPECT_TRUE(command_source_execute(sibling, 3, nullptr));
    order.push_back("outer done");
  };
  ASSERT_TRUE(command_source_execute_async(command_source, 1, nullptr));
  ASSERT_TRUE(iterate());
  EXPECT_EQ(recorder.commands(), (std::vector<guint>{7, 1, 2, 3}));
  EXPECT_TRUE(command_source_execute(command_source, 1, nullptr));
  EXPECT_EQ(recorder.commands(), (std::vector<guint>{7, 1, 2, 3, 1, 2, 3}));
  EXPECT_EQ(order.size(), 2u);
  for (const auto &call : recorder.snapshot())
    EXPECT_EQ(call.thread, g_thread_self());
  command_source_free(command_source);
  command_source_free(sibling);
}

TEST_F(CommandSourceTest, AsyncFromTheOwnerNeverRunsInsideTheCall) {
  CommandSource *dispatching = command_source_new_full(record, &recorder, FALSE, context);
  CommandSource *running = command_source_new_full(nullptr, &recorder, TRUE, context);
  own(dispatching);

  ASSERT_TRUE(command_source_execute_async(dispatching, 1, nullptr));
  ASSERT_TRUE(command_source_run_async(running, record_run, GUINT_TO_POINTER(2)));
  EXPECT_EQ(recorder.size(), 0u);

  // Posted from inside a dispatcher: runs at a later dispatch.
  recorder.hook = [&](guint command) {
    if (command == 1) {
      EXPECT_TRUE(command_source_execute_async(dispatching, 11, nullptr));
    } else if (command == 2) {
      EXPECT_TRUE(command_source_run_async(running, record_run, GUINT_TO_POINTER(12)));
    }
  };
  ASSERT_TRUE(iterate());  // both sources are ready: 1 and 2
  EXPECT_EQ(recorder.commands(), (std::vector<guint>{1, 2}));
  ASSERT_TRUE(iterate());
  EXPECT_EQ(recorder.commands(), (std::vector<guint>{1, 2, 11, 12}));
  EXPECT_FALSE(iterate());
  command_source_free(dispatching);
  command_source_free(running);
}

TEST_F(CommandSourceTest, NoOwnerOnAPrivateContextRunsDirectlyUntilPolled) {
  CommandSource *command_source = command_source_new_full(record, &recorder, FALSE, context);
  EXPECT_TRUE(command_source_execute(command_source, 1, nullptr));
  EXPECT_TRUE(command_source_execute(command_source, 2, nullptr));
  EXPECT_EQ(take_messages(), (std::vector<std::string>{kNoMainloop, kNoMainloop}));
  for (const auto &call : recorder.snapshot())
    EXPECT_EQ(call.thread, g_thread_self());
  ASSERT_EQ(log.records().size(), 0u);

  {
    LoopThread loop(context);
    ASSERT_TRUE(command_source_wait_for_mainloop(command_source));
    EXPECT_TRUE(command_source_execute(command_source, 3, nullptr));
    EXPECT_TRUE(command_source_execute(command_source, 4, nullptr));
    auto calls = recorder.snapshot();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].thread, loop.thread());
    EXPECT_EQ(calls[3].thread, loop.thread());
    EXPECT_EQ(take_messages(), std::vector<std::string>{});
  }
  command_source_free(command_source);
}

TEST_F(CommandSourceTest, NoMainloopMessageIsCritical) {
  CommandSource *command_source = command_source_new_full(record, &recorder, FALSE, context);
  EXPECT_TRUE(command_source_execute(command_source, 1, nullptr));
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, G_LOG_LEVEL_CRITICAL);
  EXPECT_EQ(take_messages(), std::vector<std::string>{kNoMainloop});
  command_source_free(command_source);
}

TEST_F(CommandSourceTest, DefaultContextWithNothingRegisteredRunsDirectly) {
  if (command_source_get_mainloop_thread() != nullptr)
    GTEST_SKIP() << "needs a process without a registration";
  CommandSource *command_source = command_source_new(record, &recorder);
  EXPECT_TRUE(command_source_execute(command_source, 1, nullptr));
  EXPECT_EQ(take_messages(), std::vector<std::string>{kNoMainloop});
  auto calls = recorder.snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].thread, g_thread_self());
  command_source_free(command_source);
}

// Before the default context has polled the source, a synchronous call from
// another thread takes the registered thread as owner and queues itself.
TEST_F(CommandSourceTest, DefaultContextSourceAdoptsTheRegisteredThread) {
  // The registered thread stays alive (so no later thread can reuse its
  // handle) but never iterates anything.
  std::promise<GThread *> registration;
  std::promise<void> release;
  std::thread registered_thread([&] {
    command_source_register_mainloop_thread();
    registration.set_value(g_thread_self());
    release.get_future().wait();
  });
  GThread *registered = registration.get_future().get();
  struct Release {
    std::promise<void> &release;
    std::thread &thread;
    ~Release() {
      release.set_value();
      thread.join();
    }
  } release_at_end{release, registered_thread};
  ASSERT_EQ(command_source_get_mainloop_thread(), registered);

  for (GMainContext *given : {static_cast<GMainContext *>(nullptr), g_main_context_default()}) {
    SCOPED_TRACE(given ? "explicit default context" : "NULL context");
    CommandSource *command_source = command_source_new_full(record, &recorder, FALSE, given);
    gboolean result = FALSE;
    GThread *caller_thread = nullptr;
    BoundedThread caller([&] {
      caller_thread = g_thread_self();
      result = command_source_execute(command_source, 1, nullptr);
    });
    ASSERT_TRUE(dktest::wait_until([&] { return command_source_get_command_count(command_source) == 1; }))
        << "the command was not queued";
    EXPECT_TRUE(command_source_wait_for_mainloop(command_source));
    // Any thread iterating the context dispatches it.
    EXPECT_TRUE(dktest::iterate_until(g_main_context_default(), [&] { return caller.finished(); }));
    caller.finish_or_abort(10s, "caller");
    EXPECT_TRUE(result);
    auto calls = recorder.snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].thread, g_thread_self());
    EXPECT_NE(calls[0].thread, caller_thread);
    EXPECT_EQ(take_messages(), std::vector<std::string>{});
    command_source_free(command_source);
    recorder.calls.clear();
  }
}

TEST_F(CommandSourceTest, SharedLoopSourceQueuesCallsFromOtherThreads) {
  ASSERT_TRUE(mainloop_start());
  CommandSource *command_source = command_source_new(record, &recorder);
  for (guint command = 1; command <= 3; ++command) {
    EXPECT_TRUE(command_source_execute(command_source, command, nullptr));
  }
  auto calls = recorder.snapshot();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto &call : calls)
    EXPECT_EQ(call.thread, command_source_get_mainloop_thread());
  EXPECT_EQ(take_messages(), std::vector<std::string>{});
  command_source_free(command_source);
  EXPECT_TRUE(mainloop_stop());
}

// After the shared loop is stopped and started again, the new loop thread is
// not the recorded owner of an old source; a synchronous call it makes (from
// a dispatcher of another source) must still run at once instead of waiting
// for a dispatch only it could perform.
TEST_F(CommandSourceTest, RestartedLoopThreadRunsSynchronousCallsInline) {
  ASSERT_TRUE(mainloop_start());
  CommandSource *old_source = command_source_new(record, &recorder);
  ASSERT_TRUE(command_source_wait_for_mainloop(old_source));
  // Held so that the next loop thread cannot get the same handle.
  GThread *first_loop_thread = g_thread_ref(command_source_get_mainloop_thread());
  ASSERT_TRUE(mainloop_stop());
  ASSERT_TRUE(mainloop_start());
  ASSERT_NE(command_source_get_mainloop_thread(), first_loop_thread);

  struct Nested {
    CommandSource *target;
    std::atomic<int> result{-1};
    GThread *thread = nullptr;
  } nested{old_source};
  CommandSource *runner = command_source_new_full(nullptr, nullptr, TRUE, nullptr);
  ASSERT_TRUE(command_source_run_async(
      runner,
      [](gpointer data, gpointer) {
        auto *n = static_cast<Nested *>(data);
        n->thread = g_thread_self();
        n->result = command_source_execute(n->target, 9, nullptr);
      },
      &nested));
  if (!dktest::wait_until([&] { return nested.result != -1; }, 10s)) {
    std::fprintf(stderr, "the new loop thread deadlocked in a synchronous call\n");
    std::abort();
  }
  EXPECT_EQ(nested.result, TRUE);
  auto calls = recorder.snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].thread, nested.thread);
  EXPECT_EQ(nested.thread, command_source_get_mainloop_thread());

  // A worker's call is still served by the new loop thread.
  EXPECT_TRUE(command_source_execute(old_source, 10, nullptr));
  ASSERT_EQ(recorder.size(), 2u);
  EXPECT_EQ(recorder.snapshot()[1].thread, command_source_get_mainloop_thread());
  EXPECT_EQ(take_messages(), std::vector<std::string>{});
  command_source_free(runner);
  command_source_free(old_source);
  EXPECT_TRUE(mainloop_stop());
  g_thread_unref(first_loop_thread);
}

// The recorded owner has ended and a new thread has its address: that thread
// is not the owner. Its synchronous command is queued and run by the thread
// that runs the context, never in place on itself while the real owner
// dispatches the source's other commands.

// A source that learnt the shared loop's first thread, after a restart.
TEST_F(CommandSourceTest, ThreadAtAnEndedLoopThreadsAddressIsNotTheOwner) {
  ASSERT_TRUE(mainloop_start());
  CommandSource *command_source = command_source_new(record, &recorder);
  ASSERT_TRUE(command_source_execute(command_source, 1, nullptr));  // adopts the loop thread
  ASSERT_EQ(recorder.size(), 1u);
  GThread *ended_owner = recorder.snapshot()[0].thread;  // compared only, no reference
  ASSERT_TRUE(mainloop_stop());

  auto worker = thread_at(ended_owner);
  ASSERT_TRUE(mainloop_start());
  GThread *loop_thread = command_source_get_mainloop_thread();
  gboolean result = FALSE;
  worker->run([&] { result = command_source_execute(command_source, 2, nullptr); });
  EXPECT_TRUE(result);
  auto calls = recorder.snapshot();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].thread, loop_thread);
  EXPECT_NE(calls[1].thread, worker->self());
  EXPECT_EQ(take_messages(), std::vector<std::string>{});
  command_source_free(command_source);
  EXPECT_TRUE(mainloop_stop());
}

// A source made while the shared loop is stopped adopts the ended loop
// thread from the registry; a call from a thread at that address waits
// until the loop runs again.
TEST_F(CommandSourceTest, ThreadAtTheRegisteredEndedThreadsAddressIsNotTheOwner) {
  ASSERT_TRUE(mainloop_start());
  ASSERT_TRUE(mainloop_stop());
  GThread *ended = command_source_get_mainloop_thread();
  ASSERT_NE(ended, nullptr);
  auto worker = thread_at(ended);
  CommandSource *command_source = command_source_new(record, &recorder);
  std::atomic<int> result{-1};
  worker->post([&] { result = command_source_execute(command_source, 1, nullptr); });
  // Nothing iterates the default context: the call waits.
  ASSERT_TRUE(dktest::wait_until([&] { return command_source_get_command_count(command_source) == 1; }, 2s))
      << "the command ran on the thread at the ended thread's address";
  EXPECT_EQ(result, -1);

  ASSERT_TRUE(mainloop_start());
  worker->finish(10s);
  EXPECT_EQ(result, TRUE);
  auto calls = recorder.snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].thread, command_source_get_mainloop_thread());
  EXPECT_NE(calls[0].thread, worker->self());
  EXPECT_EQ(take_messages(), std::vector<std::string>{});
  command_source_free(command_source);
  EXPECT_TRUE(mainloop_stop());
}

// A private context whose first polling thread has ended.
TEST_F(CommandSourceTest, ThreadAtAnEndedPollersAddressIsNotTheOwner) {
  CommandSource *command_source = command_source_new_full(record, &recorder, FALSE, context);
  GThread *ended_owner = nullptr;
  {
    ParkedThread poller;
    poller.run([&] { g_main_context_iteration(context, FALSE); });
    ASSERT_TRUE(command_source_wait_for_mainloop(command_source));
    ended_owner = poller.self();
  }
  auto worker = thread_at(ended_owner);
  std::atomic<int> result{-1};
  worker->post([&] { result = command_source_execute(command_source, 1, nullptr); });
  // This thread now runs the context and dispatches the command.
  EXPECT_TRUE(dktest::iterate_until(context, [&] { return worker->idle(); }));
  worker->finish(10s);
  EXPECT_EQ(result, TRUE);
  auto calls = recorder.snapshot();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].thread, g_thread_self());
  EXPECT_NE(calls[0].thread, worker->self());
  command_source_free(command_source);
}

// Loop-owned state touched only by the dispatcher: a thread at the ended
// owner's address submitting synchronously while another thread posts must
// lose no update (the dispatcher never runs on two threads at once).
TEST_F(CommandSourceTest, NoLostUpdatesFromAThreadAtAnEndedOwnersAddress) {
  struct Counter {
    long value = 0;  // touched by the dispatcher alone
    std::atomic<int> off_loop{0};
  } counter;
  CommandSource *command_source = command_source_new_full(
      [](guint, gpointer, gpointer user_data) {
        auto *c = static_cast<Counter *>(user_data);
        if (g_thread_self() != command_source_get_mainloop_thread()) ++c->off_loop;
        ++c->value;
      },
      &counter, FALSE, nullptr);
  ASSERT_TRUE(mainloop_start());
  ASSERT_TRUE(command_source_execute(command_source, 0, nullptr));
  GThread *ended_owner = command_source_get_mainloop_thread();
  ASSERT_TRUE(mainloop_stop());
  auto worker = thread_at(ended_owner);
  ASSERT_TRUE(mainloop_start());

  static const int kEach = static_cast<int>(dktest::work(5000));
  worker->post([&] {
    for (int i = 0; i < kEach; ++i)
      ASSERT_TRUE(command_source_execute(command_source, 1, nullptr));
  });
  BoundedThread poster([&] {
    for (int i = 0; i < kEach; ++i)
      ASSERT_TRUE(command_source_execute_async(command_source, 2, nullptr));
  });
  worker->finish(60s);
  poster.finish_or_abort(60s, "poster");
  // Drains what the poster queued, then reads the count on the loop thread.
  long seen = 0;
  CommandSource *reader = command_source_new_full(nullptr, nullptr, TRUE, nullptr);
  struct Read {
    Counter *counter;
    long *seen;
  } read{&counter, &seen};
  ASSERT_TRUE(command_source_execute(command_source, 3, nullptr));
  ASSERT_TRUE(command_source_run(
      reader,
      [](gpointer data, gpointer) {
        auto *r = static_cast<Read *>(data);
        *r->seen = r->counter->value;
      },
      &read));
  EXPECT_EQ(seen, 2L * kEach + 2);
  EXPECT_EQ(counter.off_loop, 0);
  command_source_free(reader);
  command_source_free(command_source);
  EXPECT_TRUE(mainloop_stop());
}

// --- dispose and free ---

TEST_F(CommandSourceTest, DisposeRefusesSubmissionsButServesTheQueue) {
  CommandSource *dispatching = command_source_new_full(record, &recorder, FALSE, context);
  CommandSource *running = command_source_new_full(nullptr, &recorder, TRUE, context);
  ASSERT_TRUE(command_source_execute_async(dispatching, 1, nullptr));
  ASSERT_TRUE(command_source_run_async(running, record_run, GUINT_TO_POINTER(2)));
  command_source_dispose(dispatching);
  command_source_dispose(running);
  const size_t slices_before = live_library_slices();

  EXPECT_FALSE(command_source_execute(dispatching, 3, nullptr));
  EXPECT_FALSE(command_source_execute_async(dispatching, 3, nullptr));
  EXPECT_FALSE(command_source_run(running, record_run, GUINT_TO_POINTER(3)));
  EXPECT_FALSE(command_source_run_async(running, record_run, GUINT_TO_POINTER(3)));
  EXPECT_FALSE(command_source_execute_until(dispatching, 3, nullptr, G_MAXINT64));
  EXPECT_FALSE(command_source_run_until(running, record_run, GUINT_TO_POINTER(3), G_MAXINT64));
  EXPECT_EQ(take_messages(), std::vector<std::string>{});
  EXPECT_EQ(live_library_slices(), slices_before) << "a refused call allocated";

  EXPECT_EQ(command_source_get_command_count(dispatching), 1u);
  EXPECT_EQ(command_source_get_command_count(running), 1u);
  EXPECT_FALSE(g_source_is_destroyed(as_gsource(dispatching)));
  ASSERT_TRUE(iterate());
  EXPECT_EQ(recorder.commands(), (std::vector<guint>{1, 2}));
  EXPECT_FALSE(g_source_is_destroyed(as_gsource(dispatching))) << "dispose detached the source";
  command_source_free(dispatching);
  command_source_free(running);
}

// Commands queued without waiting are cancelled by a free with nothing
// running: never dispatched, their holders (and a runner command's data)
// freed at once.
TEST_F(CommandSourceTest, FreeCancelsQueuedCommands) {
  for (gboolean runner_mode : std::initializer_list<gboolean>{FALSE, TRUE}) {
    SCOPED_TRACE(runner_mode ? "runner mode" : "dispatcher mode");
    CommandSource *command_source =
        command_source_new_full(runner_mode ? nullptr : record, &recorder, runner_mode, context);
    for (guint command = 1; command <= 3; ++command) {
      ASSERT_TRUE(runner_mode
                      ? command_source_run_async(command_source, record_run, GUINT_TO_POINTER(command))
                      : command_source_execute_async(command_source, command, nullptr));
    }
    GSource *source = g_source_ref(as_gsource(command_source));
    command_source_free(command_source);
    EXPECT_TRUE(g_source_is_destroyed(source));
    g_source_unref(source);
    EXPECT_EQ(live_library_slices(), slices_at_start);
    EXPECT_FALSE(iterate());
    EXPECT_EQ(recorder.size(), 0u);
  }
}

// A waiting caller holds a use: a free meanwhile cannot cancel its command.
// The caller then drops the last use and destroys the source, cancelling
// what was queued behind it.
TEST_F(CommandSourceTest, FreeWhileACallerWaits) {
  CommandSource *command_source = command_source_new_full(record, &recorder, FALSE, context);
  own(command_source);
  GSource *source = g_source_ref(as_gsource(command_source));
  gboolean result = FALSE;
  BoundedThread caller([&] { result = command_source_execute(command_source, 1, nullptr); });
  ASSERT_TRUE(dktest::wait_until([&] { return command_source_get_command_count(command_source) == 1; }));
  ASSERT_TRUE(command_source_execute_async(command_source, 2, nullptr));
  command_source_free(command_source);
  EXPECT_FALSE(g_source_is_destroyed(source)) << "destroyed under a waiting caller";

  ASSERT_TRUE(iterate());
  caller.finish_or_abort(10s, "waiting caller");
  EXPECT_TRUE(result);
  EXPECT_TRUE(g_source_is_destroyed(source));
  EXPECT_FALSE(iterate());
  EXPECT_EQ(recorder.commands(), std::vector<guint>{1});
  g_source_unref(source);
}

// Freeing a source from inside its own dispatcher defers the destruction until
// the dispatcher returns; the rest of the queue is cancelled before the
// dispatch (or the direct call) returns.
TEST_F(CommandSourceTest, FreeInsideItsOwnDispatcher) {
  for (bool direct : {false, true}) {
    SCOPED_TRACE(direct ? "direct call on the owner" : "dispatch");
    CommandSource *command_source = command_source_new_full(record, &recorder, FALSE, context);
    own(command_source);
    GSource *source = g_source_ref(as_gsource(command_source));
    std::vector<gboolean> after_free;
    recorder.hook = [&](guint command) {
      if (command != 1) return;
      command_source_free(command_source);
      EXPECT_FALSE(g_source_is_destroyed(source));
      // Kept alive by the running dispatcher, but refused.
      after_free.push_back(command_source_execute(command_source, 5, nullptr));
      after_free.push_back(command_source_execute_async(command_source, 5, nullptr));
    };
    ASSERT_TRUE(command_source_execute_async(command_source, direct ? 2 : 1, nullptr));
    ASSERT_TRUE(command_source_execute_async(command_source, 3, nullptr));
    if (direct) {
      EXPECT_TRUE(command_source_execute(command_source, 1, nullptr));
      EXPECT_EQ(recorder.commands(), std::vector<guint>{1});
    } else {
      ASSERT_TRUE(iterate());
      EXPECT_EQ(recorder.commands(), std::vector<guint>{1});
    }
    EXPECT_TRUE(g_source_is_destroyed(source));
    EXPECT_EQ(after_free, (std::vector<gboolean>{FALSE, FALSE}));
    EXPECT_FALSE(iterate());
    EXPECT_EQ(recorder.commands(), std::vector<guint>{1});
    g_source_unref(source);
    recorder.hook = nullptr;
    recorder.calls.clear();
  }
}

// A signal handled on the waiting caller's thread interrupts its sleep; the
// call must go back to waiting rather than return before its command ran
// (its holder, in the caller's frame, is still queued).
TEST_F(CommandSourceTest, WaitingCallerSurvivesSignals) {
  struct sigaction action = {}, previous;
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: blocking calls fail with EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  CommandSource *command_source = command_source_new_full(record, &recorder, FALSE, context);
  own(command_source);
  std::atomic<int> result{-1};
  BoundedThread caller([&] { result = command_source_execute(command_source, 1, nullptr); });
  ASSERT_TRUE(dktest::wait_until([&] { return command_source_get_command_count(command_source) == 1; }));
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(pthread_kill(caller.native_handle(), SIGUSR1), 0);
    g_usleep(2000);
  }
  EXPECT_EQ(result, -1) << "the call returned before its command ran";
  EXPECT_EQ(command_source_get_command_count(command_source), 1u);
  ASSERT_TRUE(iterate());
  caller.finish_or_abort(10s, "signalled caller");
  EXPECT_EQ(result, TRUE);
  EXPECT_EQ(recorder.commands(), std::vector<guint>{1});
  command_source_free(command_source);
  sigaction(SIGUSR1, &previous, nullptr);
}

// GLib may still call prepare, check or dispatch after another thread
// destroyed the source (it holds its own reference across them): such a late
// call finds nothing pending and destroys nothing a second time.
TEST_F(CommandSourceTest, LateGlibCallsAfterDestroy) {
  CommandSource *command_source = command_source_new_full(record, &recorder, FALSE, context);
  ASSERT_TRUE(command_source_execute_async(command_source, 1, nullptr));
  GSource *source = g_source_ref(as_gsource(command_source));
  std::thread([&] { command_source_free(command_source); }).join();
  ASSERT_TRUE(g_source_is_destroyed(source));

  const GSourceFuncs *funcs = source->source_funcs;
  gint timeout = 0;
  EXPECT_FALSE(funcs->prepare(source, &timeout));
  EXPECT_EQ(timeout, -1);
  EXPECT_FALSE(funcs->check(source));
  EXPECT_TRUE(funcs->dispatch(source, nullptr, nullptr));
  EXPECT_EQ(recorder.size(), 0u);
  EXPECT_GT(live_library_slices(), slices_at_start) << "finalized while GLib still held a reference";
  g_source_unref(source);  // the last reference: finalize
  EXPECT_EQ(live_library_slices(), slices_at_start);
}

// --- synchronous calls with a deadline ---

// A deadline @delay from now, on the clock the calls use.
gint64 in(std::chrono::microseconds delay) {
  return g_get_monotonic_time() + delay.count();
}

// Submits @command (dispatcher mode) or a runner command recording it.
gboolean submit_until(CommandSource *command_source, bool runner_mode, gint64 end_time, guint command = 1) {
  return runner_mode
             ? command_source_run_until(command_source, record_run, GUINT_TO_POINTER(command), end_time)
             : command_source_execute_until(command_source, command, nullptr, end_time);
}

// Where no call has to wait, the deadline changes nothing: the command runs
// at once on the calling thread, also with a deadline long past.
TEST_F(CommandSourceTest, UntilRunsInPlaceWhateverTheDeadline) {
  for (bool runner_mode : {false, true}) {
    SCOPED_TRACE(runner_mode ? "runner mode" : "dispatcher mode");
    CommandSource *command_source =
        command_source_new_full(runner_mode ? nullptr : record, &recorder, runner_mode, context);
    // No owner known yet: run directly, with the critical.
    EXPECT_TRUE(submit_until(command_source, runner_mode, G_MININT64));
    EXPECT_EQ(take_messages(), std::vector<std::string>{kNoMainloop});
    // On the owner, and inside its dispatcher.
    own(command_source);
    std::vector<gboolean> nested;
    recorder.hook = [&](guint command) {
      if (command == 1) nested.push_back(submit_until(command_source, runner_mode, 0, 2));
    };
    EXPECT_TRUE(submit_until(command_source, runner_mode, 0));
    recorder.hook = nullptr;
    EXPECT_EQ(nested, std::vector<gboolean>{TRUE});
    EXPECT_EQ(recorder.commands(), (std::vector<guint>{1, 1, 2}));
    auto calls = recorder.snapshot();
    for (const auto &call : calls)
      EXPECT_EQ(call.thread, g_thread_self());
    command_source_free(command_source);
    recorder.calls.clear();
  }
}

// A command the owner has not taken by the deadline is withdrawn: FALSE, no
// message, nothing left queued, and the owner's next iteration finds
// nothing to do. A deadline already past queues nothing and wakes nobody.
TEST_F(CommandSourceTest, UntilWithdrawsWhatTheOwnerHasNotStarted) {
  struct Case {
    const char *name;
    std::function<gint64()> end_time;
    int wakeups;
  };
  const Case cases[] = {
      {"minimum", [] { return G_MININT64; }, 0},
      {"zero", [] { return gint64{0}; }, 0},
      {"now", [] { return g_get_monotonic_time(); }, 0},
      {"30 ms ahead", [] { return in(30ms); }, 1},
  };
  for (bool runner_mode : {false, true}) {
    CommandSource *command_source =
        command_source_new_full(runner_mode ? nullptr : record, &recorder, runner_mode, context);
    own(command_source);
    const size_t slices_before = live_library_slices();
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (runner_mode ? ", runner mode" : ", dispatcher mode"));
      gboolean result = TRUE;
      int wakeups = 0;
      BoundedThread caller([&] {
        std::function<void()> count = [&] { ++wakeups; };
        on_library_wakeup = &count;
        result = submit_until(command_source, runner_mode, c.end_time());
        on_library_wakeup = nullptr;
      });
      caller.finish_or_abort(10s, "caller with a deadline");
      EXPECT_FALSE(result);
      EXPECT_EQ(wakeups, c.wakeups);
      EXPECT_EQ(command_source_get_command_count(command_source), 0u);
      EXPECT_FALSE(iterate()) << "a withdrawn command left the source ready";
      EXPECT_EQ(live_library_slices(), slices_before) << "a withdrawn command's blocks were kept";
    }
    command_source_free(command_source);
  }
  EXPECT_EQ(recorder.size(), 0u);
  EXPECT_EQ(take_messages(), std::vector<std::string>{});
}

// Calls command 1 with a deadline 50 ms ahead on a thread of its own, and
// holds that thread right after its command was queued (after it released
// the source's mutex, before it sleeps) until release(): however slowly the
// test goes on, the deadline passes only after the test has let it.
class HeldCaller {
 public:
  explicit HeldCaller(CommandSource *command_source)
      : thread_([this, command_source] {
          tid_ = dktest::current_tid();
          std::function<void()> hold = [this] {
            queued_ = true;
            EXPECT_TRUE(dktest::wait_until([this] { return released_.load(); }));
          };
          after_library_unlock = &hold;
          end_time_ = in(50ms);
          result_ = command_source_execute_until(command_source, 1, nullptr, end_time_);
          after_library_unlock = nullptr;
        }) {}

  bool wait_queued() {
    return dktest::wait_until([this] { return queued_.load(); });
  }
  void release() { released_ = true; }
  gboolean finish() {
    thread_.finish_or_abort(10s, "caller with a deadline");
    return result_;
  }
  pid_t tid() const { return tid_; }
  gint64 end_time() const { return end_time_; }

 private:
  std::atomic<bool> queued_{false}, released_{false};
  std::atomic<pid_t> tid_{0};
  gint64 end_time_ = 0;  // written before queued_ is set, read after it is seen
  gboolean result_ = -1;
  BoundedThread thread_;  // last: it starts once the rest is built
};

// A command the owner took before the deadline passed is waited for, and the
// call reports it ran, whether the owner is held in the dispatcher or at the
// take itself (the source's mutex still held) while the deadline passes.
TEST_F(CommandSourceTest, UntilWaitsForACommandAlreadyTaken) {
  for (bool at_take : {false, true}) {
    SCOPED_TRACE(at_take ? "held at the take" : "held in the dispatcher");
    CommandSource *command_source = command_source_new_full(record, &recorder, FALSE, context);
    own(command_source);
    HeldCaller caller(command_source);
    ASSERT_TRUE(caller.wait_queued());
    // Taken: the caller goes on, and the owner stays until the deadline is
    // well past and the caller is blocked again, on the command's end or on
    // the mutex.
    std::function<void()> hold = [&] {
      caller.release();
      EXPECT_TRUE(dktest::wait_until([&] {
        return g_get_monotonic_time() > caller.end_time() + 20000 && dktest::thread_sleeps(caller.tid());
      }));
    };
    if (at_take) {
      before_library_unlock = &hold;
    } else {
      recorder.hook = [&](guint) { hold(); };
    }
    ASSERT_TRUE(iterate());
    before_library_unlock = nullptr;
    EXPECT_TRUE(caller.finish());
    auto calls = recorder.snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].thread, g_thread_self());
    EXPECT_FALSE(iterate());
    command_source_free(command_source);
    recorder.hook = nullptr;
    recorder.calls.clear();
  }
}

// The owner found the source ready, then the caller's deadline passed before
// the dispatch: the dispatch finds nothing, and the command never runs.
TEST_F(CommandSourceTest, UntilWithdrawnBetweenPrepareAndDispatch) {
  CommandSource *command_source = command_source_new_full(record, &recorder, FALSE, context);
  own(command_source);
  HeldCaller caller(command_source);
  ASSERT_TRUE(caller.wait_queued());
  ASSERT_TRUE(g_main_context_acquire(context));
  gint priority = 0;
  const bool ready = g_main_context_prepare(context, &priority);
  caller.release();
  EXPECT_FALSE(caller.finish());
  GPollFD fds[8];
  gint timeout = 0;
  const gint n = g_main_context_query(context, priority, &timeout, fds, G_N_ELEMENTS(fds));
  EXPECT_LE(n, static_cast<gint>(G_N_ELEMENTS(fds)));
  g_main_context_check(context, priority, fds, std::min<gint>(n, G_N_ELEMENTS(fds)));
  g_main_context_dispatch(context);
  g_main_context_release(context);
  EXPECT_TRUE(ready) << "the queued command did not make the source ready";
  EXPECT_EQ(recorder.size(), 0u);
  EXPECT_FALSE(iterate());
  command_source_free(command_source);
}

// A free while a caller waits with a deadline: the withdrawal drops the last
// use, so the caller destroys the source and cancels what was behind it.
TEST_F(CommandSourceTest, UntilFreeWhileTheCallerWaits) {
  CommandSource *command_source = command_source_new_full(record, &recorder, FALSE, context);
  own(command_source);
  GSource *source = g_source_ref(as_gsource(command_source));
  HeldCaller caller(command_source);
  ASSERT_TRUE(caller.wait_queued());
  ASSERT_TRUE(command_source_execute_async(command_source, 2, nullptr));
  command_source_free(command_source);
  EXPECT_FALSE(g_source_is_destroyed(source)) << "destroyed under a waiting caller";
  caller.release();
  EXPECT_FALSE(caller.finish());
  EXPECT_TRUE(g_source_is_destroyed(source));
  EXPECT_FALSE(iterate());
  EXPECT_EQ(recorder.size(), 0u);
  g_source_unref(source);
}

bool read_file(const std::string &path, std::string *contents) {
  gchar *text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &text, &length, nullptr)) return false;
  contents->assign(text, length);
  g_free(text);
  return true;
}

// The signals blocked in thread @tid of this process, from its status file.
sigset_t blocked_signals(pid_t tid) {
  sigset_t set;
  sigemptyset(&set);
  std::string status;
  if (!read_file("/proc/self/task/" + std::to_string(tid) + "/status", &status)) return set;
  const size_t at = status.find("SigBlk:\t");
  if (at == std::string::npos) return set;
  const unsigned long long mask = std::strtoull(status.c_str() + at + 8, nullptr, 16);
  for (int sig = 1; sig <= 64; ++sig) {
    if ((mask >> (sig - 1) & 1) != 0) sigaddset(&set, sig);
  }
  return set;
}

// The thread of this process named @name, or 0.
pid_t thread_named(const std::string &name) {
  GDir *dir = g_dir_open("/proc/self/task", 0, nullptr);
  if (dir == nullptr) return 0;
  pid_t found = 0;
  while (const gchar *entry = g_dir_read_name(dir)) {
    std::string comm;
    if (read_file(std::string("/proc/self/task/") + entry + "/comm", &comm) && comm == name + "\n") {
      found = static_cast<pid_t>(std::atoi(entry));
    }
  }
  g_dir_close(dir);
  return found;
}

// Makes a thread of its own the owner of @context's sources: it polls once
// and ends, so nothing serves them afterwards.
void poll_once_on_another_thread(GMainContext *context) {
  std::thread poller([context] { g_main_context_iteration(context, FALSE); });
  poller.join();
}

// A forked child ended by itself with status 0; @hang says what a child
// killed at its timeout left waiting.
void expect_exited_with_0(const dktest::ChildResult &child, const char *hang) {
  EXPECT_TRUE(child.exited) << hang;
  EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0)
      << child.status << ": " << child.output;
}

// One library thread keeps the deadlines, asleep until the earliest of them:
// a short deadline that comes in while it sleeps for a long one (timed, at
// the last second a 32-bit time_t holds, or past it, where it sleeps until
// woken) still ends its call on time, the long call is still served, and
// that thread takes none of the signals meant for the process.
TEST_F(CommandSourceTest, UntilAShortDeadlineBehindALongOne) {
  const gint64 last_timed = gint64{G_MAXINT32} * G_USEC_PER_SEC;
  const struct {
    const char *name;
    std::function<gint64()> long_end;
  } cases[] = {
      {"a minute ahead", [] { return in(60s); }},
      {"the last second a 32-bit time_t holds", [=] { return last_timed; }},
      {"just past it", [=] { return last_timed + G_USEC_PER_SEC; }},
      {"just short of no deadline", [] { return G_MAXINT64 - 1; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    CommandSource *command_source = command_source_new_full(record, &recorder, FALSE, context);
    own(command_source);
    gboolean long_result = -1, short_result = -1;
    const gint64 long_end = c.long_end();
    BoundedThread long_caller(
        [&] { long_result = command_source_execute_until(command_source, 1, nullptr, long_end); });
    ASSERT_TRUE(dktest::wait_until([&] { return command_source_get_command_count(command_source) == 1; }));
    g_usleep(20000);  // the deadline thread asleep for the long deadline
    BoundedThread short_caller(
        [&] { short_result = command_source_execute_until(command_source, 2, nullptr, in(50ms)); });
    short_caller.finish_or_abort(10s, "caller with the short deadline behind a long one");
    EXPECT_FALSE(short_result);
    EXPECT_EQ(command_source_get_command_count(command_source), 1u);
    EXPECT_TRUE(iterate());
    long_caller.finish_or_abort(10s, "caller with the long deadline");
    EXPECT_TRUE(long_result);
    EXPECT_EQ(recorder.commands(), std::vector<guint>{1});
    recorder.calls.clear();
    command_source_free(command_source);
  }

  const pid_t keeper = thread_named("dk-deadlines");
  ASSERT_NE(keeper, 0) << "no thread keeps the deadlines";
  const sigset_t blocked = blocked_signals(keeper);
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGPIPE, SIGCHLD}) {
    EXPECT_EQ(sigismember(&blocked, sig), 1) << "the deadline thread takes signal " << sig;
  }
}

// Where the deadline thread cannot be created, whatever the error, a call
// with a deadline still ends at it and the process goes on. The owner is a
// thread of the parent that polled once, so nothing in the child serves the
// source.
TEST_F(CommandSourceTest, UntilWithoutADeadlineThread) {
  CommandSource *command_source = command_source_new_full(record, &recorder, FALSE, context);
  poll_once_on_another_thread(context);
  for (int error : {EAGAIN, ENOMEM, EPERM}) {
    SCOPED_TRACE(g_strerror(error));
    const dktest::ChildResult child = dktest::run_forked([&] {
      failed_thread_creation = error;
      const gboolean first = command_source_execute_until(command_source, 1, nullptr, in(30ms));
      const gboolean second = command_source_execute_until(command_source, 2, nullptr, in(30ms));
      return (first ? 1 : 0) | (second ? 2 : 0) |
             (command_source_get_command_count(command_source) != 0 ? 4 : 0);
    });
    expect_exited_with_0(child, "a call with a deadline never returned");
  }
  command_source_free(command_source);
}

// Where the fork handlers cannot be registered, there is no deadline thread:
// a child forked after a call with a deadline still ends its own calls.
TEST_F(CommandSourceTest, UntilInAChildWhenForkHandlersCannotBeRegistered) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "fork handlers cannot be made to fail under ThreadSanitizer";
#endif
  CommandSource *command_source = command_source_new_full(record, &recorder, FALSE, context);
  poll_once_on_another_thread(context);
  const dktest::ChildResult child = dktest::run_forked([&] {
    failed_fork_handlers = ENOMEM;
    const gboolean in_child = command_source_execute_until(command_source, 1, nullptr, in(30ms));
    failed_fork_handlers = 0;
    const dktest::ChildResult grandchild = dktest::run_forked(
        [&] { return command_source_execute_until(command_source, 2, nullptr, in(30ms)) ? 1 : 0; }, 3s);
    if (!grandchild.exited) return 3;
    return in_child ? 1 : (WIFEXITED(grandchild.status) ? WEXITSTATUS(grandchild.status) : 2);
  });
  expect_exited_with_0(child, "the child's call with a deadline never returned (status 3: the grandchild's)");
  command_source_free(command_source);
}

// A child forked after deadlines were kept in the parent has no thread that
// keeps them: its own calls with a deadline still end on time.
TEST_F(CommandSourceTest, UntilInAChildForkedWhileDeadlinesAreKept) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer cannot follow a thread created in a child forked while other threads ran";
#endif
  CommandSource *command_source = command_source_new_full(record, &recorder, FALSE, context);
  own(command_source);
  gboolean result = -1;
  BoundedThread caller([&] { result = command_source_execute_until(command_source, 1, nullptr, in(30ms)); });
  caller.finish_or_abort(10s, "caller with a deadline");
  ASSERT_FALSE(result);
  command_source_free(command_source);

  const dktest::ChildResult child = dktest::run_forked([] {
    GMainContext *child_context = g_main_context_new();
    CommandSource *child_source = command_source_new_full(record, nullptr, FALSE, child_context);
    poll_once_on_another_thread(child_context);
    const gboolean ran = command_source_execute_until(child_source, 1, nullptr, in(50ms));
    command_source_free(child_source);
    g_main_context_unref(child_context);
    return ran ? 2 : 0;
  });
  expect_exited_with_0(child, "the child's call with a deadline never returned");
}

// Deadlines around the time a loop thread needs to take a command: both
// outcomes happen, and each call's command ran exactly once when it returned
// TRUE and never when it returned FALSE (checked after the loop stopped).
TEST_F(CommandSourceTest, UntilRunsExactlyOnceOrNever) {
  for (bool runner_mode : {false, true}) {
    SCOPED_TRACE(runner_mode ? "runner mode" : "dispatcher mode");
    auto count_run = [](gpointer data, gpointer) { ++*static_cast<std::atomic<int> *>(data); };
    auto count_command = [](guint, gpointer data, gpointer) { ++*static_cast<std::atomic<int> *>(data); };
    CommandSource *command_source =
        command_source_new_full(runner_mode ? nullptr : +count_command, nullptr, runner_mode, context);
    const unsigned rounds = dktest::work(2000);
    std::vector<std::atomic<int>> runs(rounds);
    std::vector<gboolean> results(rounds, FALSE);
    {
      LoopThread loop(context);
      ASSERT_TRUE(command_source_wait_for_mainloop(command_source));
      BoundedThread caller([&] {
        for (unsigned i = 0; i < rounds; ++i) {
          const gint64 end_time = in(std::chrono::microseconds(i % 64));
          results[i] = runner_mode ? command_source_run_until(command_source, count_run, &runs[i], end_time)
                                   : command_source_execute_until(command_source, 1, &runs[i], end_time);
          if (results[i]) {
            EXPECT_EQ(runs[i], 1) << "round " << i << " returned before its command ended";
          }
        }
      });
      caller.finish_or_abort(60s, "caller with deadlines");
    }
    unsigned ran = 0;
    for (unsigned i = 0; i < rounds; ++i) {
      ASSERT_EQ(runs[i], results[i] ? 1 : 0) << "round " << i;
      ran += results[i] ? 1 : 0;
    }
    RecordProperty(runner_mode ? "runner_ran" : "dispatcher_ran", static_cast<int>(ran));
    command_source_free(command_source);
  }
}

// --- what a free releases ---

// The open descriptors of this process.
int open_descriptors() {
  int count = 0;
  if (GDir *dir = g_dir_open("/proc/self/fd", 0, nullptr)) {
    while (g_dir_read_name(dir) != nullptr)
      ++count;
    g_dir_close(dir);
  }
  return count;
}

// A source keeps its context alive until it is destroyed, and no longer: a
// private context whose last reference was the source's goes with it, and
// so does the descriptor it is woken through.
TEST_F(CommandSourceTest, FreedSourceReleasesItsContext) {
  auto cycle = [&](bool with_command) {
    GMainContext *private_context = g_main_context_new();
    CommandSource *command_source = command_source_new_full(record, &recorder, FALSE, private_context);
    g_main_context_unref(private_context);
    if (with_command) {
      EXPECT_TRUE(command_source_execute_async(command_source, 1, nullptr));
    }
    command_source_free(command_source);
  };
  // GLib opens some descriptors of its own once, at the first use.
  cycle(false);
  for (bool with_command : {false, true}) {
    SCOPED_TRACE(with_command ? "with a cancelled command" : "idle");
    const int before = open_descriptors();
    for (int i = 0; i < 8; ++i)
      cycle(with_command);
    EXPECT_EQ(open_descriptors(), before) << "freed sources kept their contexts";
  }
  EXPECT_EQ(recorder.size(), 0u);
}

// An asynchronous submission is done with its source once it releases the
// mutex: the owner may then run a command that frees the source. The poster
// is held right after that release while the owner runs such a command; the
// wake-up must have been sent before.
TEST_F(CommandSourceTest, AsyncSubmissionDoneBeforeItsSourceCanGo) {
  CommandSource *command_source = command_source_new_full(record, &recorder, FALSE, context);
  own(command_source);
  std::atomic<bool> released{false}, freed{false};
  recorder.hook = [&](guint) {
    command_source_free(command_source);
    freed = true;
  };
  int late_wakeups = 0;
  gboolean posted = FALSE;
  BoundedThread poster([&] {
    std::function<void()> hold = [&] {
      released = true;
      EXPECT_TRUE(dktest::wait_until([&] { return freed.load(); }));
    };
    std::function<void()> watch = [&] { late_wakeups += freed ? 1 : 0; };
    after_library_unlock = &hold;
    on_library_wakeup = &watch;
    posted = command_source_execute_async(command_source, 1, nullptr);
    after_library_unlock = nullptr;
    on_library_wakeup = nullptr;
  });
  ASSERT_TRUE(dktest::wait_until([&] { return released.load(); }));
  ASSERT_TRUE(iterate());
  poster.finish_or_abort(10s, "poster");
  EXPECT_TRUE(posted);
  EXPECT_TRUE(freed);
  EXPECT_EQ(late_wakeups, 0) << "the poster woke the context of a source it no longer held";
  recorder.hook = nullptr;
}

// --- waiting for the main loop ---

TEST_F(CommandSourceTest, WaitForMainloop) {
  CommandSource *command_source = command_source_new_full(record, &recorder, FALSE, context);

  // Never iterated: FALSE after the whole wait (100 sleeps of 10 ms).
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(command_source_wait_for_mainloop(command_source));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);

  // Polled by another thread meanwhile: TRUE before the wait runs out.
  start = std::chrono::steady_clock::now();
  std::thread poller([&] {
    g_usleep(100000);
    g_main_context_iteration(context, FALSE);
  });
  EXPECT_TRUE(command_source_wait_for_mainloop(command_source));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  poller.join();

  // Known: TRUE without sleeping.
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(command_source_wait_for_mainloop(command_source));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10ms);
  command_source_free(command_source);
}

// --- ownership of queued data: the _full submissions ---

// What happened to the data of _full submissions, in order: "ran N" from the
// dispatcher or runner function, "destroyed N" from the destroy notify, each
// with its thread. A destroy notify also checks that the source's mutex is
// free (the count takes it) and that a submission from inside it is answered.
struct Fate {
  std::string event;
  GThread *thread;
};
std::mutex fates_mutex;
std::vector<Fate> fates;
CommandSource *fate_source = nullptr;
bool fate_runner_mode = false;
std::vector<gboolean> resubmitted;

void note_fate(const std::string &event) {
  std::lock_guard<std::mutex> guard(fates_mutex);
  fates.push_back({event, g_thread_self()});
}

std::vector<std::string> fate_events() {
  std::lock_guard<std::mutex> guard(fates_mutex);
  std::vector<std::string> out;
  for (const auto &fate : fates)
    out.push_back(fate.event);
  return out;
}

void ran_full(guint, gpointer data, gpointer) {
  note_fate("ran " + std::to_string(GPOINTER_TO_UINT(data)));
}

void ran_full_runner(gpointer data, gpointer) {
  note_fate("ran " + std::to_string(GPOINTER_TO_UINT(data)));
}

void destroyed_full(gpointer data) {
  command_source_get_command_count(fate_source);
  note_fate("destroyed " + std::to_string(GPOINTER_TO_UINT(data)));
}

// A destroy notify that submits to its own source; the answer is recorded.
void destroyed_and_resubmits(gpointer data) {
  const gboolean accepted = fate_runner_mode ? command_source_run_async(fate_source, ran_full_runner, nullptr)
                                             : command_source_execute_async(fate_source, 99, nullptr);
  {
    std::lock_guard<std::mutex> guard(fates_mutex);
    resubmitted.push_back(accepted);
  }
  destroyed_full(data);
}

class CommandSourceFullTest : public CommandSourceTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    CommandSourceTest::SetUp();
    std::lock_guard<std::mutex> guard(fates_mutex);
    fates.clear();
    resubmitted.clear();
  }
  bool runner_mode() const { return GetParam(); }
  CommandSource *make() {
    fate_runner_mode = runner_mode();
    fate_source = runner_mode() ? command_source_new_full(nullptr, nullptr, TRUE, context)
                                : command_source_new_full(ran_full, nullptr, FALSE, context);
    return fate_source;
  }
  gboolean submit(CommandSource *command_source, guint id, GDestroyNotify destroy = destroyed_full) {
    return runner_mode()
               ? command_source_run_async_full(command_source, ran_full_runner, GUINT_TO_POINTER(id), destroy)
               : command_source_execute_async_full(command_source, id, GUINT_TO_POINTER(id), destroy);
  }
};

// A command that runs has its data destroyed right after, on the thread
// that ran it; the wait is bounded by the synchronous command behind it.
TEST_P(CommandSourceFullTest, RanThenDestroyedOnTheRunningThread) {
  CommandSource *command_source = make();
  LoopThread loop(context);
  ASSERT_TRUE(command_source_wait_for_mainloop(command_source));
  for (guint id = 1; id <= 3; ++id)
    ASSERT_TRUE(submit(command_source, id));
  // Queued behind the three: returns once they ran and were destroyed.
  ASSERT_TRUE(runner_mode() ? command_source_run(command_source, ran_full_runner, GUINT_TO_POINTER(4))
                            : command_source_execute(command_source, 4, GUINT_TO_POINTER(4)));
  EXPECT_EQ(fate_events(), (std::vector<std::string>{"ran 1", "destroyed 1", "ran 2", "destroyed 2", "ran 3",
                                                     "destroyed 3", "ran 4"}));
  std::lock_guard<std::mutex> guard(fates_mutex);
  for (const auto &fate : fates)
    EXPECT_EQ(fate.thread, loop.thread()) << fate.event;
  command_source_free(command_source);
}

// Commands cancelled by the destruction are destroyed, never run, on the
// thread that destroys the source and before its free returns; a destroy
// notify that submits to the source being destroyed is refused.
TEST_P(CommandSourceFullTest, CancelledThenDestroyedByTheDestroyingThread) {
  CommandSource *command_source = make();
  ASSERT_TRUE(submit(command_source, 1));
  ASSERT_TRUE(submit(command_source, 2, destroyed_and_resubmits));
  ASSERT_TRUE(submit(command_source, 3));
  command_source_free(command_source);
  EXPECT_EQ(fate_events(), (std::vector<std::string>{"destroyed 1", "destroyed 2", "destroyed 3"}));
  EXPECT_EQ(resubmitted, std::vector<gboolean>{FALSE});
  {
    std::lock_guard<std::mutex> guard(fates_mutex);
    for (const auto &fate : fates)
      EXPECT_EQ(fate.thread, g_thread_self()) << fate.event;
  }
  EXPECT_FALSE(iterate());
}

// The last use dropped inside a dispatch (a free from the dispatcher of the
// command before) cancels the rest on the dispatching thread.
TEST_P(CommandSourceFullTest, CancelledByAFreeInsideTheDispatcher) {
  CommandSource *command_source = make();
  own(command_source);
  // Its destroy notify frees the source: the two behind it are cancelled.
  ASSERT_TRUE(submit(command_source, 1, [](gpointer data) {
    destroyed_full(data);
    command_source_free(fate_source);
  }));
  ASSERT_TRUE(submit(command_source, 2));
  ASSERT_TRUE(submit(command_source, 3));
  ASSERT_TRUE(iterate());
  EXPECT_EQ(fate_events(), (std::vector<std::string>{"ran 1", "destroyed 1", "destroyed 2", "destroyed 3"}));
  EXPECT_FALSE(iterate());
}

// A disposed source refuses, destroying the data before the call returns; a
// call that fails its preconditions takes nothing.
TEST_P(CommandSourceFullTest, RefusedThenDestroyedBeforeReturning) {
  CommandSource *command_source = make();
  command_source_dispose(command_source);
  const size_t slices_before = live_library_slices();
  EXPECT_FALSE(submit(command_source, 1));
  EXPECT_EQ(fate_events(), std::vector<std::string>{"destroyed 1"});
  EXPECT_EQ(live_library_slices(), slices_before) << "a refused call allocated";

  // The wrong mode for this source.
  const char *function =
      runner_mode() ? "command_source_execute_async_full" : "command_source_run_async_full";
  const char *expression =
      runner_mode() ? "command_source->is_runner == FALSE" : "command_source->is_runner == TRUE";
  EXPECT_FALSE(runner_mode()
                   ? command_source_execute_async_full(command_source, 2, GUINT_TO_POINTER(2), destroyed_full)
                   : command_source_run_async_full(command_source, ran_full_runner, GUINT_TO_POINTER(2),
                                                   destroyed_full));
  EXPECT_FALSE(
      runner_mode()
          ? command_source_execute_async_full(nullptr, 2, GUINT_TO_POINTER(2), destroyed_full)
          : command_source_run_async_full(command_source, nullptr, GUINT_TO_POINTER(2), destroyed_full));
  const char *null_expression = runner_mode() ? "command_source != NULL" : "function != NULL";
  EXPECT_EQ(take_messages(), (std::vector<std::string>{assertion(function, expression),
                                                       assertion(function, null_expression)}));
  EXPECT_EQ(fate_events(), std::vector<std::string>{"destroyed 1"});
  command_source_free(command_source);
}

// Without a destroy notify the calls are the plain ones: ran, cancelled and
// refused commands leave nothing of the library's behind (the fixture counts
// its slice blocks).
TEST_P(CommandSourceFullTest, NullDestroyNotify) {
  CommandSource *command_source = make();
  own(command_source);
  ASSERT_TRUE(submit(command_source, 1, nullptr));
  ASSERT_TRUE(iterate());
  ASSERT_TRUE(submit(command_source, 2, nullptr));
  command_source_dispose(command_source);
  EXPECT_FALSE(submit(command_source, 3, nullptr));
  command_source_free(command_source);
  EXPECT_EQ(fate_events(), std::vector<std::string>{"ran 1"});
}

INSTANTIATE_TEST_SUITE_P(Modes, CommandSourceFullTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return info.param ? "Runner" : "Dispatcher";
                         });

// --- concurrency ---

// Bursts posted from one and then four threads, each waiting for its own burst
// to drain with nothing else on the context: a post that skipped the wake-up
// while it was needed would leave a command pending and time the wait out.
TEST_F(CommandSourceTest, NoCommandIsLeftWaiting) {
  struct State {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<unsigned> done;
  } state;
  state.done.resize(4);
  CommandSource *command_source = command_source_new_full(
      [](guint command, gpointer, gpointer user_data) {
        auto *s = static_cast<State *>(user_data);
        std::lock_guard<std::mutex> guard(s->mutex);
        ++s->done[command];
        s->cond.notify_all();
      },
      &state, FALSE, context);
  LoopThread loop(context);
  ASSERT_TRUE(command_source_wait_for_mainloop(command_source));

  std::atomic<bool> lost{false};
  auto producer = [&](guint index, unsigned bursts) {
    std::mt19937 random(index + 1);
    unsigned posted = 0;
    for (unsigned burst = 0; burst < bursts && !lost; ++burst) {
      const unsigned size = 1 + random() % 16;
      for (unsigned i = 0; i < size; ++i) {
        if (random() % 8 == 0) {
          EXPECT_TRUE(command_source_execute(command_source, index, nullptr));
        } else {
          EXPECT_TRUE(command_source_execute_async(command_source, index, nullptr));
        }
        ++posted;
      }
      std::unique_lock<std::mutex> lock(state.mutex);
      if (!state.cond.wait_for(lock, dktest::bound(5s), [&] { return state.done[index] == posted; }))
        lost = true;
    }
  };
  for (unsigned threads : {1u, 4u}) {
    std::vector<std::unique_ptr<BoundedThread>> producers;
    for (guint index = 0; index < threads; ++index) {
      producers.push_back(
          std::make_unique<BoundedThread>([&, index] { producer(index, dktest::work(1500) / threads); }));
    }
    for (auto &p : producers)
      p->finish_or_abort(30s, "producer");
    EXPECT_FALSE(lost) << "a command was left pending with " << threads << " producer(s)";
    std::lock_guard<std::mutex> guard(state.mutex);
    std::fill(state.done.begin(), state.done.end(), 0);
  }
  EXPECT_EQ(command_source_get_command_count(command_source), 0u);
  command_source_free(command_source);
}

// Eight threads: six submit thousands of mixed synchronous and asynchronous
// commands to one source, two create, use, dispose and free other sources
// on the same context (some freed from inside their own dispatcher) meanwhile.
// Every command on the shared source runs exactly once and in each
// submitter's order; on the other sources no command runs twice.
TEST_F(CommandSourceTest, Stress) {
  constexpr unsigned kSubmitters = 6;
  static const unsigned kPerSubmitter = dktest::work(3000);
  constexpr unsigned kChurners = 2;
  static const unsigned kCyclesPerChurner = dktest::work(300);
  constexpr unsigned kChurnIds = 16;

  struct Shared {
    std::vector<std::atomic<int>> runs = std::vector<std::atomic<int>>(kSubmitters * kPerSubmitter);
    std::vector<int> last{std::vector<int>(kSubmitters, -1)};
    std::atomic<int> out_of_order{0};
  } shared;
  CommandSource *command_source = command_source_new_full(
      [](guint command, gpointer data, gpointer user_data) {
        auto *s = static_cast<Shared *>(user_data);
        EXPECT_EQ(GPOINTER_TO_UINT(data), command);
        ++s->runs[command];
        // Only the loop thread runs these: queued from non-owners.
        int &last = s->last[command / kPerSubmitter];
        if (static_cast<int>(command % kPerSubmitter) <= last) ++s->out_of_order;
        last = static_cast<int>(command % kPerSubmitter);
      },
      &shared, FALSE, context);

  struct Churn;
  struct ChurnCommand {
    Churn *churn;
    CommandSource *source;
    unsigned id;
    bool free_inside;
  };
  // The records live to the end of the test: a dispatcher may still read one
  // after its churner has freed the source.
  struct Churn {
    std::vector<std::atomic<int>> runs =
        std::vector<std::atomic<int>>(kChurners * kCyclesPerChurner * kChurnIds);
    std::vector<ChurnCommand> records = std::vector<ChurnCommand>(kChurners * kCyclesPerChurner * kChurnIds);
    std::atomic<int> frees_posted{0};
    std::atomic<int> frees_inside{0};
  } churn;

  LoopThread loop(context);
  ASSERT_TRUE(command_source_wait_for_mainloop(command_source));

  auto submitter = [&](unsigned index) {
    std::mt19937 random(index + 100);
    for (unsigned i = 0; i < kPerSubmitter; ++i) {
      const guint id = index * kPerSubmitter + i;
      if (random() % 3 == 0) {
        EXPECT_TRUE(command_source_execute(command_source, id, GUINT_TO_POINTER(id)));
        EXPECT_EQ(shared.runs[id], 1);
      } else {
        EXPECT_TRUE(command_source_execute_async(command_source, id, GUINT_TO_POINTER(id)));
      }
    }
  };

  auto churner = [&](unsigned index) {
    std::mt19937 random(index + 200);
    auto run = [](gpointer data, gpointer) {
      auto *c = static_cast<ChurnCommand *>(data);
      ++c->churn->runs[c->id];
      if (c->free_inside) {
        command_source_free(c->source);
        ++c->churn->frees_inside;
      }
    };
    for (unsigned cycle = 0; cycle < kCyclesPerChurner; ++cycle) {
      CommandSource *other = command_source_new_full(nullptr, nullptr, TRUE, context);
      const unsigned base = (index * kCyclesPerChurner + cycle) * kChurnIds;
      const unsigned posts = random() % kChurnIds;
      bool freed = false;
      for (unsigned i = 0; i < posts && !freed; ++i) {
        const bool sync = random() % 4 == 0;
        const bool free_inside = !sync && random() % 10 == 0;
        ChurnCommand *c = &churn.records[base + i];
        *c = {&churn, other, base + i, free_inside};
        if (free_inside) ++churn.frees_posted;
        if (sync) {
          EXPECT_TRUE(command_source_run(other, run, c));
          EXPECT_EQ(churn.runs[c->id], 1);
        } else {
          EXPECT_TRUE(command_source_run_async(other, run, c));
        }
        // Past a self-freeing command the source may be gone at any moment.
        freed = free_inside;
        if (!freed && random() % 8 == 0) {
          command_source_dispose(other);
          EXPECT_FALSE(command_source_run_async(other, run, c));
          break;
        }
      }
      if (!freed) command_source_free(other);
    }
  };

  std::vector<std::unique_ptr<BoundedThread>> threads;
  for (unsigned i = 0; i < kSubmitters; ++i) {
    threads.push_back(std::make_unique<BoundedThread>([&, i] { submitter(i); }));
  }
  for (unsigned i = 0; i < kChurners; ++i) {
    threads.push_back(std::make_unique<BoundedThread>([&, i] { churner(i); }));
  }
  for (auto &t : threads)
    t->finish_or_abort(120s, "stress thread");
  // Self-freeing sources are gone only once their command has run.
  EXPECT_TRUE(dktest::wait_until([&] { return churn.frees_inside == churn.frees_posted; }, 20s));

  EXPECT_TRUE(dktest::wait_until([&] { return command_source_get_command_count(command_source) == 0; }, 20s));
  // The last dispatch may still be finishing its dispatcher call.
  EXPECT_TRUE(dktest::wait_until(
      [&] {
        for (auto &runs : shared.runs) {
          if (runs != 1) return false;
        }
        return true;
      },
      20s));
  unsigned wrong = 0;
  for (auto &runs : shared.runs)
    wrong += runs != 1;
  EXPECT_EQ(wrong, 0u) << "commands lost or run twice";
  EXPECT_EQ(shared.out_of_order, 0);
  unsigned twice = 0;
  for (auto &runs : churn.runs)
    twice += runs > 1;
  EXPECT_EQ(twice, 0u);
  EXPECT_GT(churn.frees_inside, 0);

  // Churn sources that had no owner yet ran their synchronous commands
  // directly; that is the only message allowed.
  for (const auto &message : take_messages())
    EXPECT_EQ(message, kNoMainloop);
  command_source_free(command_source);
}

}  // namespace
