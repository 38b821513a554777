// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The C++ header in a program built with -fno-exceptions -fno-rtti
// (tests/CMakeLists.txt): try_call() is the only synchronous call there, and
// refusal and posting behave as with exceptions.
#include <gtest/gtest.h>
#include <daemonkit/daemonkit.hpp>

#include <memory>
#include <string>
#include <utility>

#if defined(__cpp_exceptions) || defined(__GXX_RTTI)
#error "this file is meant to be built without exceptions and RTTI"
#endif

namespace {

// Checks typed results, refusal after dispose() and the lifetime of captured objects on a
// daemonkit::CommandQueue, all from one thread. The fixture builds a fresh queue on a private
// GMainContext for each test, and posted callables run as the test iterates that context. Captured
// Tracked objects report into a Counts, which must outlive them.
struct Counts {
  int live = 0;
  int ran = 0;
};

class Tracked {
 public:
  explicit Tracked(Counts *counts) : counts_(counts) { ++counts_->live; }
  // Nulling the source keeps its destructor from counting, so live stays at one per capture
  // however often the callable is moved.
  Tracked(Tracked &&other) noexcept : counts_(std::exchange(other.counts_, nullptr)) {}
  ~Tracked() {
    if (counts_ != nullptr) --counts_->live;
  }
  void ran() const { ++counts_->ran; }

 private:
  Counts *counts_;
};

// The owner is this thread, which iterates the queue's private context.
class CppNoExceptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context = g_main_context_new();
    queue.emplace(context);
    // Comes before the wait because no other thread iterates this context.
    g_main_context_iteration(context, FALSE);
    ASSERT_TRUE(command_source_wait_for_mainloop(queue->source()));
  }
  void TearDown() override {
    queue.reset();
    g_main_context_unref(context);
  }
  GMainContext *context = nullptr;
  std::optional<daemonkit::CommandQueue> queue;
};

TEST_F(CppNoExceptTest, TryCallResults) {
  EXPECT_EQ(queue->try_call([] { return std::string("typed"); }), std::optional<std::string>("typed"));
  std::optional<std::unique_ptr<int>> owned = queue->try_call([] { return std::make_unique<int>(5); });
  ASSERT_TRUE(owned.has_value() && *owned != nullptr);
  EXPECT_EQ(**owned, 5);
  int touched = 0;
  EXPECT_TRUE(queue->try_call([&] { touched = 1; }));
  EXPECT_EQ(touched, 1);

  queue->dispose();
  EXPECT_FALSE(queue->try_call([&] { touched = 2; }));
  // The assignment makes this callable return int, so refusal shows as an empty optional instead
  // of false.
  EXPECT_EQ(queue->try_call([&] { return touched = 3; }), std::nullopt);
  EXPECT_EQ(touched, 1);
}

TEST_F(CppNoExceptTest, PostedCapturesAreReleasedOnce) {
  Counts counts;
  ASSERT_TRUE(queue->post([tracked = Tracked(&counts)] { tracked.ran(); }));
  ASSERT_TRUE(queue->post([tracked = Tracked(&counts)] { tracked.ran(); }));
  ASSERT_TRUE(g_main_context_iteration(context, FALSE));
  // One iteration runs and releases only the first of two callables: ran 0 to 1, live 2 to 1.
  EXPECT_EQ(counts.ran, 1);
  EXPECT_EQ(counts.live, 1);
  queue->dispose();
  EXPECT_FALSE(queue->post([tracked = Tracked(&counts)] { tracked.ran(); }));
  EXPECT_EQ(counts.live, 1) << "a refused callable was kept";
  // The cancelled capture points to the local counts, so the queue must go before this test
  // returns, not in TearDown().
  queue.reset();
  EXPECT_EQ(counts.live, 0) << "a cancelled callable was not released";
  EXPECT_EQ(counts.ran, 1);
}

}  // namespace
