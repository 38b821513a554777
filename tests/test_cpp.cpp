// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Tests of the C++ header: the shared loop guard, the command queue (typed
// results, exceptions carried back, refusal, inline and nested calls, posted
// callables and their captures), the signal source, log handlers, thread
// names, file replacement and the key-file encoding.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <daemonkit/daemonkit.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

using namespace std::chrono_literals;

// C++ heap blocks and GLib slices allocated by the calling thread (the
// header's and, through the interposed g_slice_alloc, the library's), counted
// so a test can compare what a call or a post allocates with the C calls.
// Out of line, so that the compiler does not pair an inlined malloc with the
// matching free as a mismatch.
namespace {
thread_local long cxx_allocations = 0;
thread_local long slice_allocations = 0;
}  // namespace

extern "C" gpointer g_slice_alloc(gsize size) {
  static auto real = reinterpret_cast<gpointer (*)(gsize)>(dlsym(RTLD_NEXT, "g_slice_alloc"));
  ++slice_allocations;
  return real(size);
}

// Set to make the next operator new fail.
thread_local bool fail_next_new = false;
// What the interposed frees saw, and what the library's encoding returned.
std::vector<GError *> freed_errors;
std::vector<gpointer> freed_blocks;
gchar *encoded_by_library = nullptr;

extern "C" void g_error_free(GError *error) {
  static auto real = reinterpret_cast<void (*)(GError *)>(dlsym(RTLD_NEXT, "g_error_free"));
  freed_errors.push_back(error);
  real(error);
}

extern "C" void g_free(gpointer block) {
  static auto real = reinterpret_cast<void (*)(gpointer)>(dlsym(RTLD_NEXT, "g_free"));
  if (block != nullptr && block == encoded_by_library) freed_blocks.push_back(block);
  real(block);
}

extern "C" gchar *keyfile_encode(const gchar *text) {
  static auto real = reinterpret_cast<gchar *(*)(const gchar *)>(dlsym(RTLD_NEXT, "keyfile_encode"));
  return encoded_by_library = real(text);
}

__attribute__((noinline)) void *operator new(std::size_t size) {
  if (fail_next_new) {
    fail_next_new = false;
    throw std::bad_alloc();
  }
  ++cxx_allocations;
  if (void *block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void *block) noexcept {
  std::free(block);
}
__attribute__((noinline)) void operator delete(void *block, std::size_t) noexcept {
  std::free(block);
}
__attribute__((noinline)) void *operator new(std::size_t size, std::align_val_t alignment) {
  ++cxx_allocations;
  const auto align = static_cast<std::size_t>(alignment);
  if (void *block = std::aligned_alloc(align, (size + align - 1) / align * align)) return block;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void *block, std::align_val_t) noexcept {
  std::free(block);
}
__attribute__((noinline)) void operator delete(void *block, std::size_t, std::align_val_t) noexcept {
  std::free(block);
}

namespace {

using dktest::LoopThread;

// Counts the live copies of a capture and how often one was destroyed.
struct Counts {
  std::atomic<int> live{0};
  std::atomic<int> destroyed{0};
  std::atomic<int> ran{0};
};

class Tracked {
 public:
  explicit Tracked(Counts *counts) : counts_(counts) { ++counts_->live; }
  Tracked(Tracked &&other) noexcept : counts_(std::exchange(other.counts_, nullptr)) {}
  Tracked(const Tracked &) = delete;
  Tracked &operator=(const Tracked &) = delete;
  ~Tracked() {
    if (counts_ == nullptr) return;
    --counts_->live;
    ++counts_->destroyed;
  }
  void ran() const { ++counts_->ran; }

 private:
  Counts *counts_;
};

class CppTest : public ::testing::Test {
 protected:
  void SetUp() override { context = g_main_context_new(); }
  void TearDown() override {
    g_main_context_unref(context);
    EXPECT_EQ(log.messages(), std::vector<std::string>{});
  }
  // Makes the calling thread the owner of @queue: its first poll records it.
  void own(daemonkit::CommandQueue &queue) {
    g_main_context_iteration(context, FALSE);
    ASSERT_TRUE(command_source_wait_for_mainloop(queue.source()));
  }

  GMainContext *context = nullptr;
  dktest::LogCapture log;
};

// --- SharedLoop ---

TEST_F(CppTest, SharedLoopStartsAndStopsByScope) {
  ASSERT_EQ(mainloop_get_loop_object(), nullptr);
  {
    daemonkit::SharedLoop first;
    ASSERT_TRUE(first.ok());
    ASSERT_NE(first.loop(), nullptr);
    EXPECT_TRUE(g_main_loop_is_running(first.loop()));
    {
      daemonkit::SharedLoop second;
      EXPECT_TRUE(second.ok());
      EXPECT_EQ(second.loop(), first.loop());
    }
    EXPECT_EQ(mainloop_get_loop_object(), first.loop()) << "the inner guard stopped a loop it shares";

    // Moving carries the start: the moved-from guard stops nothing.
    daemonkit::SharedLoop moved(std::move(first));
    EXPECT_FALSE(first.ok());
    EXPECT_EQ(first.loop(), nullptr);
    EXPECT_TRUE(moved.ok());
    daemonkit::SharedLoop assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(assigned.ok());
    EXPECT_FALSE(moved.ok());
    EXPECT_NE(mainloop_get_loop_object(), nullptr);
  }
  EXPECT_EQ(mainloop_get_loop_object(), nullptr);
  EXPECT_FALSE(mainloop_stop()) << "a start was left behind";
}

// A guard made on the loop thread cannot start (the C call refuses) and so
// stops nothing when it goes.
TEST_F(CppTest, SharedLoopRefusedOnTheLoopThread) {
  daemonkit::SharedLoop loop;
  ASSERT_TRUE(loop.ok());
  daemonkit::CommandQueue queue;
  auto inner = queue.try_call([] {
    daemonkit::SharedLoop nested;
    return nested.ok() || nested.loop() != nullptr;
  });
  ASSERT_TRUE(inner.has_value());
  EXPECT_FALSE(*inner);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].level, G_LOG_LEVEL_CRITICAL);
  EXPECT_NE(log.messages()[0].find("Cannot start the shared main loop from its own thread"),
            std::string::npos);
  log.clear();
  EXPECT_TRUE(g_main_loop_is_running(loop.loop()));
}

// Destroyed on the loop thread (a callable the loop runs, or statics
// destroyed by std::exit() in a signal callback), the guard cannot stop
// there: the stop is handed to another thread, not lost.
TEST_F(CppTest, SharedLoopGoingOnTheLoopThreadStillStops) {
  auto guard = std::make_unique<daemonkit::SharedLoop>();
  ASSERT_TRUE(guard->ok());
  GMainLoop *running = guard->loop();
  {
    daemonkit::CommandQueue queue;
    EXPECT_TRUE(queue.try_call_for(10s, [&] { guard.reset(); }));
  }
  EXPECT_TRUE(dktest::wait_until([] { return mainloop_get_loop_object() == nullptr; }))
      << "the stop was lost, the loop " << running << " still runs";
  // TearDown: no "Cannot stop the shared main loop from its own thread".
}

// --- CommandQueue: synchronous calls ---

TEST_F(CppTest, CallReturnsTypedResultsFromTheOwner) {
  daemonkit::CommandQueue queue(context);
  LoopThread loop(context);
  ASSERT_TRUE(command_source_wait_for_mainloop(queue.source()));

  EXPECT_EQ(queue.call([] { return g_thread_self(); }), loop.thread());
  EXPECT_EQ(queue.call([] { return std::string("on the owner"); }), "on the owner");
  std::optional<int> seven = queue.try_call([] { return 7; });
  EXPECT_EQ(seven, std::optional<int>(7));

  // Move-only results travel by move, both ways of asking.
  std::unique_ptr<int> owned = queue.call([] { return std::make_unique<int>(42); });
  ASSERT_NE(owned, nullptr);
  EXPECT_EQ(*owned, 42);
  std::optional<std::unique_ptr<int>> maybe = queue.try_call([] { return std::make_unique<int>(43); });
  ASSERT_TRUE(maybe.has_value() && *maybe != nullptr);
  EXPECT_EQ(**maybe, 43);

  // void: call returns nothing, try_call whether it ran.
  GThread *ran_on = nullptr;
  queue.call([&] { ran_on = g_thread_self(); });
  EXPECT_EQ(ran_on, loop.thread());
  ran_on = nullptr;
  EXPECT_TRUE(queue.try_call([&] { ran_on = g_thread_self(); }));
  EXPECT_EQ(ran_on, loop.thread());

  // An lvalue callable is run in place, not copied: its state changes.
  int calls = 0;
  auto counter = [calls]() mutable { return ++calls; };
  EXPECT_EQ(queue.call(counter), 1);
  EXPECT_EQ(queue.call(counter), 2);
}

TEST_F(CppTest, ExceptionsReachTheCaller) {
  daemonkit::CommandQueue queue(context);
  LoopThread loop(context);
  ASSERT_TRUE(command_source_wait_for_mainloop(queue.source()));

  struct NotAnException {
    int code;
  };
  GThread *thrown_on = nullptr;
  try {
    queue.call([&]() -> int {
      thrown_on = g_thread_self();
      throw std::invalid_argument("bad reading");
    });
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::invalid_argument &error) {
    EXPECT_STREQ(error.what(), "bad reading");
  }
  EXPECT_EQ(thrown_on, loop.thread());
  EXPECT_THROW(queue.call([] { throw NotAnException{3}; }), NotAnException);
  EXPECT_THROW((void)queue.try_call([]() -> std::string { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_THROW((void)queue.try_call([] { throw 5; }), int);
  // The queue is unharmed.
  EXPECT_EQ(queue.call([] { return 1; }), 1);
}

TEST_F(CppTest, DisposedQueueRefuses) {
  daemonkit::CommandQueue queue(context);
  own(queue);
  queue.dispose();
  bool ran = false;
  EXPECT_FALSE(queue.try_call([&] { ran = true; }));
  EXPECT_EQ(queue.try_call([&] { return ran = true; }), std::nullopt);
  EXPECT_THROW(queue.call([&] { ran = true; }), daemonkit::Refused);
  EXPECT_THROW(queue.call([&] { return ran = true; }), daemonkit::Refused);
  try {
    queue.call([] {});
  } catch (const std::runtime_error &refused) {
    EXPECT_STREQ(refused.what(), "daemonkit: the command queue is disposed");
  }
  // A refused post destroys its callable before returning.
  Counts counts;
  EXPECT_FALSE(queue.post([tracked = Tracked(&counts)] { tracked.ran(); }));
  EXPECT_EQ(counts.live, 0);
  EXPECT_EQ(counts.destroyed, 1);
  EXPECT_FALSE(ran);
  EXPECT_EQ(counts.ran, 0);
  EXPECT_FALSE(g_main_context_iteration(context, FALSE));
}

// On the owner a call runs at once, in place, also from inside a callable.
TEST_F(CppTest, InlineOnTheOwnerAndNested) {
  daemonkit::CommandQueue queue(context);
  own(queue);
  std::vector<std::string> order;
  const int depth = queue.call([&] {
    order.push_back("outer");
    const int inner = queue.call([&] {
      order.push_back("inner");
      return queue.call([&] { return 2; });
    });
    order.push_back("outer again");
    return inner + 1;
  });
  EXPECT_EQ(depth, 3);
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "outer again"}));
  EXPECT_EQ(queue.pending(), 0u);

  // A post from inside a call is queued, never run within it.
  bool posted_ran = false;
  queue.call([&] { EXPECT_TRUE(queue.post([&] { posted_ran = true; })); });
  EXPECT_FALSE(posted_ran);
  EXPECT_EQ(queue.pending(), 1u);
  ASSERT_TRUE(g_main_context_iteration(context, FALSE));
  EXPECT_TRUE(posted_ran);
}

// The thread that holds the context runs a call in place even when another
// thread was recorded as the owner (one that no longer iterates it).
TEST_F(CppTest, InlineOnTheThreadHoldingTheContext) {
  daemonkit::CommandQueue queue(context);
  {
    LoopThread loop(context);
    ASSERT_TRUE(command_source_wait_for_mainloop(queue.source()));
    EXPECT_EQ(queue.call([] { return g_thread_self(); }), loop.thread());
  }
  ASSERT_TRUE(g_main_context_acquire(context));
  EXPECT_EQ(queue.call([] { return g_thread_self(); }), g_thread_self());
  EXPECT_EQ(queue.try_call([&] { return queue.call([] { return 5; }); }), std::optional<int>(5));
  g_main_context_release(context);
}

// A call from another thread waits behind what was posted before it, so a
// call made last drains the queue.
TEST_F(CppTest, CallDrainsWhatWasPostedBefore) {
  daemonkit::CommandQueue queue(context);
  LoopThread loop(context);
  ASSERT_TRUE(command_source_wait_for_mainloop(queue.source()));
  std::vector<int> order;  // touched only on the loop thread
  for (int i = 0; i < 100; ++i)
    ASSERT_TRUE(queue.post([&order, i] { order.push_back(i); }));
  const std::vector<int> seen = queue.call([&] { return order; });
  ASSERT_EQ(seen.size(), 100u);
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(seen[static_cast<size_t>(i)], i);
}

// Without an owner (a context nobody polled yet) a call waits for one: the
// callable never runs on the caller's thread, and a bounded call gives up
// at its deadline.
TEST_F(CppTest, CallsWaitForAnOwnerInsteadOfRunningOnTheCaller) {
  daemonkit::CommandQueue queue(context);
  bool ran = false;
  EXPECT_FALSE(queue.try_call_for(50ms, [&] { ran = true; }));
  EXPECT_EQ(queue.try_call_until(std::chrono::steady_clock::now() + 20ms, [&] { return ran = true; }),
            std::nullopt);
  EXPECT_FALSE(ran);

  auto answer = std::async(std::launch::async, [&] { return queue.call([] { return g_thread_self(); }); });
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout) << "ran without an owner";
  LoopThread loop(context);
  ASSERT_EQ(answer.wait_for(dktest::bound(10s)), std::future_status::ready);
  EXPECT_EQ(answer.get(), loop.thread());
  // TearDown: no "executing command directly" critical.
}

// The bounded calls give up when the owner has not started the callable by
// their deadline, which then never runs: after the owner's loop ended, and
// while the owner is busy. On the owner, or a thread holding the context, the
// callable runs in place whatever the deadline. Any time point and duration
// is safe to give.
TEST_F(CppTest, BoundedCallsGiveUpAtTheirDeadline) {
  using clock = std::chrono::steady_clock;
  daemonkit::CommandQueue queue(context);
  std::atomic<int> ran{0};
  {
    LoopThread loop(context);
    ASSERT_TRUE(command_source_wait_for_mainloop(queue.source()));
    EXPECT_EQ(queue.try_call_for(10s, [] { return 6; }), std::optional<int>(6));
    EXPECT_TRUE(queue.try_call_until(clock::now() + 10s, [&] { ++ran; }));
    EXPECT_EQ(queue.try_call_until(clock::time_point::max(), [] { return 7; }), std::optional<int>(7));
    using hours_point = std::chrono::time_point<clock, std::chrono::hours>;
    EXPECT_EQ(queue.try_call_until(hours_point::max(), [] { return 8; }), std::optional<int>(8));
    EXPECT_EQ(queue.try_call_for(std::chrono::hours::max(), [] { return 9; }), std::optional<int>(9));
    EXPECT_THROW((void)queue.try_call_for(10s, []() -> int { throw std::invalid_argument("carried"); }),
                 std::invalid_argument);

    // The owner is busy: nothing starts before the deadlines.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> busy{false};
    ASSERT_TRUE(queue.post([&, released] {
      busy = true;
      released.wait();
    }));
    ASSERT_TRUE(dktest::wait_until([&] { return busy.load(); }));
    // A call that ignored its deadline would wait for the owner: the guard
    // frees the owner then, so the test fails instead of hanging.
    std::atomic<bool> returned{false};
    std::thread guard([&] {
      dktest::wait_until([&] { return returned.load(); }, 5s);
      release.set_value();
    });
    EXPECT_FALSE(queue.try_call_for(20ms, [&] { ++ran; }));
    // A time point stands for itself: not given up before it, nor taken as
    // lying ahead once it has passed.
    const clock::time_point deadline = clock::now() + 20ms;
    EXPECT_FALSE(queue.try_call_until(deadline, [&] { ++ran; }));
    EXPECT_GE(clock::now(), deadline);
    EXPECT_FALSE(queue.try_call_until(clock::now() - 1ms, [&] { ++ran; }));
    EXPECT_EQ(queue.try_call_until(clock::time_point::min(), [&] { return ++ran; }), std::nullopt);
    EXPECT_FALSE(queue.try_call_for(std::chrono::hours::min(), [&] { ++ran; }));
    returned = true;
    guard.join();
    EXPECT_TRUE(queue.try_call_for(10s, [] {}));
    EXPECT_EQ(ran, 1) << "a withdrawn callable ran";
  }
  // The owner's loop has ended: nothing will serve the queue any more.
  EXPECT_EQ(queue.try_call_for(30ms, [&] { return ++ran; }), std::nullopt);
  EXPECT_EQ(ran, 1);
  // Holding the context: in place, even with the deadline passed.
  ASSERT_TRUE(g_main_context_acquire(context));
  EXPECT_EQ(queue.try_call_until(clock::time_point::min(), [] { return g_thread_self(); }),
            std::optional<GThread *>(g_thread_self()));
  g_main_context_release(context);
  EXPECT_FALSE(g_main_context_iteration(context, FALSE)) << "a withdrawn callable was left queued";
  EXPECT_EQ(ran, 1);
}

// --- CommandQueue: posted callables ---

TEST_F(CppTest, PostedMoveOnlyCallablesRunOnceAndReleaseTheirCaptures) {
  daemonkit::CommandQueue queue(context);
  LoopThread loop(context);
  ASSERT_TRUE(command_source_wait_for_mainloop(queue.source()));
  Counts counts;
  std::atomic<int> sum{0};
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(queue.post([tracked = Tracked(&counts), value = std::make_unique<int>(i), &sum] {
      tracked.ran();
      sum += *value;
    }));
  }
  queue.call([] {});
  EXPECT_EQ(counts.ran, 10);
  EXPECT_EQ(sum, 55);
  EXPECT_EQ(counts.live, 0) << "a capture outlived its run";
  EXPECT_EQ(counts.destroyed, 10);
}

// Destroying the queue destroys what never ran, each capture exactly once,
// on the destroying thread; the callables that ran are released too.
TEST_F(CppTest, DestructionReleasesEachCancelledCaptureOnce) {
  Counts counts;
  std::atomic<GThread *> destroyed_on{nullptr};
  struct NotesThread {
    std::atomic<GThread *> *where;
    ~NotesThread() {
      if (where != nullptr) where->store(g_thread_self());
    }
    NotesThread(std::atomic<GThread *> *w) : where(w) {}
    NotesThread(NotesThread &&other) noexcept : where(std::exchange(other.where, nullptr)) {}
  };
  {
    daemonkit::CommandQueue queue(context);
    own(queue);
    ASSERT_TRUE(queue.post([tracked = Tracked(&counts)] { tracked.ran(); }));
    ASSERT_TRUE(g_main_context_iteration(context, FALSE));
    for (int i = 0; i < 5; ++i)
      ASSERT_TRUE(queue.post([tracked = Tracked(&counts)] { tracked.ran(); }));
    ASSERT_TRUE(queue.post([notes = NotesThread(&destroyed_on)] {}));
    EXPECT_EQ(queue.pending(), 6u);
    EXPECT_EQ(counts.live, 5);
  }
  EXPECT_EQ(counts.ran, 1);
  EXPECT_EQ(counts.live, 0);
  EXPECT_EQ(counts.destroyed, 6);
  EXPECT_EQ(destroyed_on.load(), g_thread_self());
  EXPECT_FALSE(g_main_context_iteration(context, FALSE));
}

// A call keeps its closure in the caller's frame, so it allocates what
// command_source_run() with a struct allocates; a post of a small trivially
// copyable callable carries it in the pointer and allocates what
// command_source_run_async() allocates, any other post one block more.
TEST_F(CppTest, WhatCallsAndPostsAllocate) {
  daemonkit::CommandQueue queue(context);
  own(queue);
  struct Allocations {
    long cxx, slices;
    bool operator==(const Allocations &other) const { return cxx == other.cxx && slices == other.slices; }
  };
  auto count = [](const std::function<void()> &submit) {
    const long cxx = cxx_allocations, slices = slice_allocations;
    submit();
    return Allocations{cxx_allocations - cxx, slice_allocations - slices};
  };
  struct Question {
    int in, out;
  };
  int value = 0;
  struct Large {
    char bytes[64];
  } large{};
  int *target = &value;

  const Allocations c_run = count([&] {
    Question question{1, 0};
    command_source_run(
        queue.source(),
        [](gpointer data, gpointer) {
          auto *q = static_cast<Question *>(data);
          q->out = q->in + 1;
        },
        &question);
  });
  EXPECT_EQ(c_run.cxx, 0);
  EXPECT_TRUE(count([&] { EXPECT_EQ(queue.call([&] { return ++value; }), 1); }) == c_run);
  EXPECT_TRUE(count([&] { EXPECT_TRUE(queue.try_call([&large, &value] { value += large.bytes[0]; })); }) ==
              c_run);

  const Allocations c_post = count([&] {
    command_source_run_async(
        queue.source(), [](gpointer data, gpointer) { ++*static_cast<int *>(data); }, target);
  });
  EXPECT_EQ(c_post.cxx, 0);
  EXPECT_TRUE(count([&] { ASSERT_TRUE(queue.post([target] { ++*target; })); }) == c_post);
  EXPECT_TRUE(count([&] { ASSERT_TRUE(queue.post([] {})); }) == c_post);
  const Allocations one_more{c_post.cxx, c_post.slices + 1};
  EXPECT_TRUE(count([&] { ASSERT_TRUE(queue.post([large, target] { *target += large.bytes[1] + 1; })); }) ==
              one_more);
  EXPECT_TRUE(count([&] {
                ASSERT_TRUE(queue.post([count = 0, target]() mutable { *target += ++count; }));
              }) == one_more);
  // Aligned beyond a slice: operator new instead.
  struct alignas(64) Aligned {
    int *target;
  };
  EXPECT_TRUE(count([&] { ASSERT_TRUE(queue.post([aligned = Aligned{target}] { ++*aligned.target; })); }) ==
              (Allocations{c_post.cxx + 1, c_post.slices}));
  while (g_main_context_iteration(context, FALSE)) {
  }
  EXPECT_EQ(value, 6);
}

// Posts and calls from several threads at once: each thread's posts run in
// its order, every one exactly once (and, under ThreadSanitizer, without a
// race on the state the owner keeps).
TEST_F(CppTest, ManyThreadsPostAndCall) {
  constexpr int kThreads = 4;
  constexpr int kPosts = 2000;
  daemonkit::CommandQueue queue(context);
  LoopThread loop(context);
  ASSERT_TRUE(command_source_wait_for_mainloop(queue.source()));
  std::vector<int> next(kThreads, 0);  // the owner's state
  int out_of_order = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        auto step = [&next, &out_of_order, t, i] {
          if (next[static_cast<size_t>(t)] != i) ++out_of_order;
          next[static_cast<size_t>(t)] = i + 1;
        };
        if (i % 16 == 0) {
          queue.call(step);
        } else {
          EXPECT_TRUE(queue.post(step));
        }
      }
    });
  }
  for (auto &thread : threads)
    thread.join();
  const auto final = queue.call([&] { return std::make_pair(next, out_of_order); });
  EXPECT_EQ(final.first, std::vector<int>(kThreads, kPosts));
  EXPECT_EQ(final.second, 0);
}

// post() takes what it can run: a callable invocable only as an rvalue is
// run as one; one that holds nothing to call is refused before it is queued.
// However a callable travels (in the pointer or in a block), it is invoked
// the same way: here the non-const overload, as an rvalue.
TEST_F(CppTest, PostRunsWhatItTakesAsAnRvalueAndRefusesNothingToCall) {
  daemonkit::CommandQueue queue(context);
  own(queue);
  std::vector<std::string> ran;
  struct OneShot {
    std::vector<std::string> *ran;
    void operator()() && { ran->push_back("rvalue"); }
  };
  struct Overloaded {
    std::vector<std::string> *ran;
    const char *name;
    void operator()() const { ran->push_back(std::string(name) + " const"); }
    void operator()() { ran->push_back(name); }
  };
  struct LargeOverloaded : Overloaded {
    char padding[32];
  };
  EXPECT_TRUE(queue.post(OneShot{&ran}));
  EXPECT_TRUE(queue.post(Overloaded{&ran, "small"}));
  EXPECT_TRUE(queue.post(LargeOverloaded{{&ran, "large"}, {}}));

  void (*null_function)() = nullptr;
  EXPECT_FALSE(queue.post(null_function));
  EXPECT_FALSE(queue.post(std::function<void()>()));
  EXPECT_EQ(queue.pending(), 3u);
  while (g_main_context_iteration(context, FALSE)) {
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"rvalue", "small", "large"}));
}

// --- SignalSource ---

TEST_F(CppTest, SignalSourceRunsItsCallableAndFreesOnDestruction) {
  daemonkit::SharedLoop loop;
  ASSERT_TRUE(loop.ok());
  std::atomic<int> last{0};
  std::atomic<GThread *> ran_on{nullptr};
  {
    daemonkit::SignalSource signals(loop.loop(), [&, tracked = std::make_unique<int>(1)](int signal) {
      ran_on = g_thread_self();
      last = signal * *tracked;
    });
    ASSERT_TRUE(signals.ok());
    ASSERT_TRUE(signals.add(SIGUSR1));
    raise(SIGUSR1);
    ASSERT_TRUE(dktest::wait_until([&] { return last.load() == SIGUSR1; }));
    EXPECT_EQ(ran_on.load(), command_source_get_mainloop_thread());

    // One signal source per process: a second one fails and frees nothing.
    daemonkit::SignalSource second(loop.loop(), [](int) {});
    EXPECT_FALSE(second.ok());
    EXPECT_FALSE(second.add(SIGUSR2));
    ASSERT_EQ(log.messages().size(), 1u);
    EXPECT_NE(log.messages()[0].find("cannot attach once more"), std::string::npos);
    log.clear();

    // The library's refusals come back as false.
    EXPECT_FALSE(signals.add(0));
    EXPECT_FALSE(signals.add(SIGKILL));
    EXPECT_EQ(log.messages().size(), 2u);
    log.clear();

    // The attachment moves with the object.
    daemonkit::SignalSource moved(std::move(signals));
    EXPECT_FALSE(signals.ok());
    EXPECT_TRUE(moved.ok());
    EXPECT_TRUE(moved.remove(SIGUSR1));
    EXPECT_TRUE(moved.add(SIGUSR1));
    struct sigaction action;
    ASSERT_EQ(sigaction(SIGUSR1, nullptr, &action), 0);
    EXPECT_NE(action.sa_handler, SIG_DFL);
  }
  // Freed: SIGUSR1's action is restored and a new source may attach.
  struct sigaction action;
  ASSERT_EQ(sigaction(SIGUSR1, nullptr, &action), 0);
  EXPECT_EQ(action.sa_handler, SIG_DFL);
  daemonkit::SignalSource again(loop.loop(), [](int) {});
  EXPECT_TRUE(again.ok());
}

// The object may go inside its own callback, or on another thread while a
// callback runs: the callable (and what it captured) outlives the callback.
TEST_F(CppTest, SignalSourceMayGoWhileItsCallbackRuns) {
  daemonkit::SharedLoop loop;
  ASSERT_TRUE(loop.ok());
  Counts counts;
  std::optional<daemonkit::SignalSource> signals;
  std::atomic<int> seen{0};
  signals.emplace(loop.loop(), [&, tracked = Tracked(&counts), value = std::make_unique<int>(5)](int) {
    signals.reset();  // from inside the callback
    tracked.ran();
    seen = *value;
  });
  ASSERT_TRUE(signals->ok() && signals->add(SIGUSR1));
  raise(SIGUSR1);
  ASSERT_TRUE(dktest::wait_until([&] { return counts.destroyed.load() == 1; }));
  EXPECT_EQ(seen, 5);
  EXPECT_EQ(counts.ran, 1);
  EXPECT_EQ(counts.live, 0);

  // Freed on this thread while the callback is still running on the loop's.
  std::atomic<bool> entered{false}, freeing{false}, finished{false};
  signals.emplace(loop.loop(), [&, tracked = Tracked(&counts), value = std::make_unique<int>(6)](int) {
    entered = true;
    EXPECT_TRUE(dktest::wait_until([&] { return freeing.load(); }));
    g_usleep(20000);  // the free has begun by now
    tracked.ran();
    seen = *value;
    finished = true;
  });
  ASSERT_TRUE(signals->ok() && signals->add(SIGUSR1));
  raise(SIGUSR1);
  ASSERT_TRUE(dktest::wait_until([&] { return entered.load(); }));
  freeing = true;
  signals.reset();
  EXPECT_TRUE(finished) << "the callable went before its callback returned";
  EXPECT_EQ(counts.destroyed, 2);
  EXPECT_EQ(seen, 6);
  EXPECT_EQ(counts.live, 0);
}

// A signal callable is stored once: the state it keeps lasts from one signal
// to the next, whatever its size and however it can be called; one with no
// state at all (the usual capture-less lambda) costs no allocation.
TEST_F(CppTest, SignalCallableIsStoredOnce) {
  daemonkit::SharedLoop loop;
  ASSERT_TRUE(loop.ok());
  static std::atomic<int> last{0};
  // Small enough for the pointer word: its count must not be reset there.
  struct Counting {
    mutable int calls = 0;
    void operator()(int = 0) const { last = ++calls; }
  };
  {
    daemonkit::SignalSource signals(loop.loop(), Counting{});
    ASSERT_TRUE(signals.ok() && signals.add(SIGUSR1));
    for (int i = 1; i <= 3; ++i) {
      raise(SIGUSR1);
      ASSERT_TRUE(dktest::wait_until([&] { return last.load() == i; })) << "the count went back to " << last;
    }
  }

  const auto allocations = [](const std::function<void()> &attach_and_free) {
    const long cxx = cxx_allocations, slices = slice_allocations;
    attach_and_free();
    return std::make_pair(cxx_allocations - cxx, slice_allocations - slices);
  };
  const auto by_c = allocations([&] {
    ASSERT_TRUE(signal_source_attach(
        loop.loop(), [](gint, gpointer) {}, nullptr));
    signal_source_free();
  });
  const auto stateless = allocations([&] {
    daemonkit::SignalSource signals(loop.loop(), [](int) {});
    ASSERT_TRUE(signals.ok());
  });
  EXPECT_EQ(stateless, by_c);
}

// A failed attach takes nothing: the object releases its callable itself.
TEST_F(CppTest, SignalSourceWithoutALoopFails) {
  Counts counts;
  {
    daemonkit::SignalSource signals(nullptr, [tracked = Tracked(&counts)](int) { tracked.ran(); });
    EXPECT_FALSE(signals.ok());
  }
  EXPECT_EQ(counts.destroyed, 1);
  EXPECT_EQ(counts.live, 0);
  ASSERT_EQ(log.messages().size(), 1u);
  EXPECT_NE(log.messages()[0].find("Cannot attach signal source to main loop NULL"), std::string::npos);
  log.clear();
}

// --- logging ---

// The newest handler of a domain wins; the object's handler is removed with
// it, so the one installed before sees the messages again.
TEST_F(CppTest, LogHandlerIsRemovedWithTheObject) {
  std::vector<std::string> seen;
  const guint outer = g_log_set_handler(
      "dktest-cpp", G_LOG_LEVEL_MASK,
      [](const gchar *, GLogLevelFlags, const gchar *message, gpointer data) {
        static_cast<std::vector<std::string> *>(data)->push_back(message);
      },
      &seen);
  {
    daemonkit::LogHandler handler = daemonkit::LogHandler::discard("dktest-cpp");
    EXPECT_NE(handler.id(), 0u);
    g_log("dktest-cpp", G_LOG_LEVEL_MESSAGE, "discarded");
    daemonkit::LogHandler moved(std::move(handler));
    EXPECT_EQ(handler.id(), 0u);
    g_log("dktest-cpp", G_LOG_LEVEL_MESSAGE, "discarded too");
  }
  g_log("dktest-cpp", G_LOG_LEVEL_MESSAGE, "seen");
  g_log_remove_handler("dktest-cpp", outer);
  EXPECT_EQ(seen, std::vector<std::string>{"seen"});
}

// Standard-output lines with the thread's name, which is taken from a
// string_view that need not end in a zero byte.
TEST_F(CppTest, StdoutHandlerAndThreadNames) {
  const auto child = dktest::run_forked([] {
    g_setenv("FLOG_NO_COLOR", "1", TRUE);
    g_setenv("FLOG_THREAD", "1", TRUE);
    g_unsetenv("FLOG_TIME");
    g_unsetenv("FLOG_DOMAIN");
    const std::string names = "collector-and-more";
    daemonkit::set_thread_name(std::string_view(names).substr(0, 9));
    {
      auto handler = daemonkit::LogHandler::to_stdout("dktest-cpp");
      g_log("dktest-cpp", G_LOG_LEVEL_MESSAGE, "to standard output");
    }
    auto library = daemonkit::LogHandler::to_stdout();
    g_message("of the default domain");
    return 0;
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.output,
            "<MESSAGE > (collector) to standard output\n<MESSAGE > (collector) of the default domain\n");
}

// --- files ---

TEST_F(CppTest, SetFileContentsFromAStringView) {
  dktest::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.file("state");
  const std::string bytes("with\0zero", 9);
  const daemonkit::Status written = daemonkit::set_file_contents(path, bytes, 0600);
  EXPECT_TRUE(written.ok()) << written.message();
  gchar *contents = nullptr;
  gsize length = 0;
  ASSERT_TRUE(g_file_get_contents(path.c_str(), &contents, &length, nullptr));
  EXPECT_EQ(std::string(contents, length), bytes);
  g_free(contents);
  GStatBuf st;
  ASSERT_EQ(g_stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Keeping the bits of the file replaced; an empty view writes an empty file.
  ASSERT_EQ(g_chmod(path.c_str(), 0640), 0);
  EXPECT_TRUE(daemonkit::set_file_contents_keep_permissions(path, std::string_view()).ok());
  ASSERT_EQ(g_stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_size, 0);
}

TEST_F(CppTest, SetFileContentsReportsTheErrorAsAValue) {
  dktest::TempDir dir;
  const std::string missing = dir.file("no-such-dir/state");
  for (const daemonkit::Status &status : {daemonkit::set_file_contents(missing, "x", 0644),
                                          daemonkit::set_file_contents_keep_permissions(missing, "x")}) {
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.domain(), G_FILE_ERROR);
    EXPECT_EQ(status.code(), G_FILE_ERROR_NOENT);
    EXPECT_EQ(status.message().rfind("Failed to create temporary file: ", 0), 0u) << status.message();
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
  const daemonkit::Status fine;
  EXPECT_TRUE(fine.ok());
  EXPECT_EQ(fine.code(), 0);
  EXPECT_EQ(fine.message(), "");
}

// --- key-file values ---

TEST_F(CppTest, KeyfileValues) {
  struct Case {
    std::string text;
    std::optional<std::string> encoded;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"a", "YQ%%"},
      {"ab", "YWI%"},
      {"abc", "YWJj"},
      {"line one\n# not a comment", "bGluZSBvbmUKIyBub3QgYSBjb21tZW50"},
      // The C encoding would stop at the first zero byte: refused instead.
      {std::string("ab\0cd", 5), std::nullopt},
      {std::string("\0", 1), std::nullopt},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(daemonkit::encode_keyfile_value(c.text), c.encoded);
    if (c.encoded) {
      EXPECT_EQ(daemonkit::decode_keyfile_value(*c.encoded), c.text);
    }
  }
  EXPECT_EQ(daemonkit::decode_keyfile_value("YQ=="), "a");
  EXPECT_EQ(daemonkit::decode_keyfile_value(""), "");
  // An encoded form with a zero byte is no encoding: not decoded up to it.
  EXPECT_EQ(daemonkit::decode_keyfile_value(std::string("YWI%\0YQ%%", 9)), "");
}

// A file name holding a zero byte would name another file to the C call:
// refused with EINVAL, and nothing is written.
TEST_F(CppTest, FileNamesWithAZeroByteAreRefused) {
  dktest::TempDir dir;
  const std::string name = dir.file("state") + std::string("\0.tmp", 5);
  for (const daemonkit::Status &status : {daemonkit::set_file_contents(name, "x", 0644),
                                          daemonkit::set_file_contents_keep_permissions(name, "x")}) {
    EXPECT_FALSE(status.ok());
    EXPECT_EQ(status.domain(), G_FILE_ERROR);
    EXPECT_EQ(status.code(), G_FILE_ERROR_INVAL);
    EXPECT_EQ(status.message(), "The file name holds a zero byte");
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// The C objects are taken before anything is copied out of them: when the
// copy fails to allocate, the GError and the returned string are freed.
TEST_F(CppTest, NothingLeaksWhenACopyFailsToAllocate) {
  freed_errors.clear();
  GError *error = g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_NOENT,
                                      "a message far longer than any short-string buffer");
  fail_next_new = true;
  EXPECT_THROW(daemonkit::Status status(error), std::bad_alloc);
  EXPECT_FALSE(fail_next_new);
  EXPECT_EQ(freed_errors, std::vector<GError *>{error});

  freed_blocks.clear();
  encoded_by_library = nullptr;
  const std::string text = "a text whose encoding outgrows a short string";
  fail_next_new = true;
  EXPECT_THROW((void)daemonkit::encode_keyfile_value(text), std::bad_alloc);
  ASSERT_NE(encoded_by_library, nullptr);
  EXPECT_NE(std::find(freed_blocks.begin(), freed_blocks.end(), encoded_by_library), freed_blocks.end());
  fail_next_new = false;
  freed_blocks.clear();
}

}  // namespace
