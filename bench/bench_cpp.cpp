// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The C++ command queue beside the C calls it wraps, in the same run, on a
// private context run by a thread of its own:
//
//   CallRoundTrip/*  a worker's synchronous call until it returns with a
//                    result: command_source_run() with a hand-written
//                    function and struct (CRun) beside CommandQueue::call()
//                    and try_call() with a lambda, and try_call_for() with a
//                    deadline that never passes, beside the C call it makes
//                    (CRunUntil). Goals: call at most 1.05x the time of
//                    CRun, try_call_for at most 1.05x the time of try_call
//                    and of CRunUntil, allocating nothing more.
//   Post/*           callables posted without waiting, per second, until the
//                    loop ran them: command_source_run_async() (CRunAsync)
//                    beside CommandQueue::post() with a pointer-sized lambda
//                    (InPlace, carried in the pointer) and with a larger one
//                    (Boxed, one slice block each). Goal: at least 0.9x the
//                    posts per second of CRunAsync, at most one allocation
//                    per post beyond what CRunAsync allocates.
//
// Each case reports what the submitting thread allocated per command:
// new_per_op (C++ operator new) and slices_per_op (GLib slice blocks, which
// the C path uses for its holders).
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <daemonkit/daemonkit.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "bench_util.h"

// Allocations made by the calling thread.
namespace {
thread_local long new_calls = 0;
thread_local long slice_calls = 0;
}  // namespace

__attribute__((noinline)) void *operator new(std::size_t size) {
  ++new_calls;
  if (void *block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
__attribute__((noinline)) void operator delete(void *block) noexcept {
  std::free(block);
}
__attribute__((noinline)) void operator delete(void *block, std::size_t) noexcept {
  std::free(block);
}

extern "C" gpointer g_slice_alloc(gsize size) {
  static auto real = reinterpret_cast<gpointer (*)(gsize)>(dlsym(RTLD_NEXT, "g_slice_alloc"));
  ++slice_calls;
  return real(size);
}

namespace {

dkbench::Loop loop;
daemonkit::CommandQueue *queue = nullptr;

// Allocations per command of the benchmark's own thread, as counters.
class AllocationCounters {
 public:
  AllocationCounters() : news_(new_calls), slices_(slice_calls) {}
  void report(benchmark::State &state, int64_t commands) const {
    const double n = static_cast<double>(commands > 0 ? commands : 1);
    // Each thread reports its own; the average over threads is per command.
    state.counters["new_per_op"] =
        benchmark::Counter(static_cast<double>(new_calls - news_) / n, benchmark::Counter::kAvgThreads);
    state.counters["slices_per_op"] =
        benchmark::Counter(static_cast<double>(slice_calls - slices_) / n, benchmark::Counter::kAvgThreads);
  }

 private:
  long news_;
  long slices_;
};

// --- synchronous round trip with a result ---

struct Question {
  int in;
  int out;
};

void answer(gpointer data, gpointer) {
  auto *question = static_cast<Question *>(data);
  question->out = question->in + 1;
}

void CallRoundTrip_CRun(benchmark::State &state) {
  int value = 0;
  const AllocationCounters counters;
  for (auto _ : state) {
    Question question = {value, 0};
    if (!command_source_run(queue->source(), answer, &question)) state.SkipWithError("refused");
    value = question.out;
  }
  benchmark::DoNotOptimize(value);
  counters.report(state, state.iterations());
  state.SetItemsProcessed(state.iterations());
}

// The C call with a deadline that never passes, beside CRun.
void CallRoundTrip_CRunUntil(benchmark::State &state) {
  int value = 0;
  const AllocationCounters counters;
  for (auto _ : state) {
    Question question = {value, 0};
    if (!command_source_run_until(queue->source(), answer, &question,
                                  g_get_monotonic_time() + 10 * G_USEC_PER_SEC))
      state.SkipWithError("refused or timed out");
    value = question.out;
  }
  benchmark::DoNotOptimize(value);
  counters.report(state, state.iterations());
  state.SetItemsProcessed(state.iterations());
}

void CallRoundTrip_CppCall(benchmark::State &state) {
  int value = 0;
  const AllocationCounters counters;
  for (auto _ : state)
    value = queue->call([value] { return value + 1; });
  benchmark::DoNotOptimize(value);
  counters.report(state, state.iterations());
  state.SetItemsProcessed(state.iterations());
}

void CallRoundTrip_CppTryCall(benchmark::State &state) {
  int value = 0;
  const AllocationCounters counters;
  for (auto _ : state) {
    std::optional<int> result = queue->try_call([value] { return value + 1; });
    if (!result) state.SkipWithError("refused");
    value = *result;
  }
  benchmark::DoNotOptimize(value);
  counters.report(state, state.iterations());
  state.SetItemsProcessed(state.iterations());
}

// With a deadline far enough away never to pass: what the deadline itself costs.
void CallRoundTrip_CppTryCallFor(benchmark::State &state) {
  int value = 0;
  const AllocationCounters counters;
  for (auto _ : state) {
    std::optional<int> result = queue->try_call_for(std::chrono::seconds(10), [value] { return value + 1; });
    if (!result) state.SkipWithError("refused or timed out");
    value = *result;
  }
  benchmark::DoNotOptimize(value);
  counters.report(state, state.iterations());
  state.SetItemsProcessed(state.iterations());
}

// Many short repetitions, interleaved: across two CPUs of a virtual machine
// the time of waking the other CPU jumps between two levels for seconds at a
// time, and a few long repetitions of one side can all land on the slower.
#define DKBENCH_ROUND_TRIP(name) \
  BENCHMARK(name)->UseRealTime()->Threads(1)->Threads(4)->Repetitions(21)->MinTime(0.05)
DKBENCH_ROUND_TRIP(CallRoundTrip_CRun);
DKBENCH_ROUND_TRIP(CallRoundTrip_CRunUntil);
DKBENCH_ROUND_TRIP(CallRoundTrip_CppCall);
DKBENCH_ROUND_TRIP(CallRoundTrip_CppTryCall);
DKBENCH_ROUND_TRIP(CallRoundTrip_CppTryCallFor);
DKBENCH_COMPARE("call vs command_source_run, 1 caller",
                "CallRoundTrip_CppCall/min_time:0.050/repeats:21/real_time/threads:1",
                "CallRoundTrip_CRun/min_time:0.050/repeats:21/real_time/threads:1", dkbench::at_most(1.05));
DKBENCH_COMPARE("command_source_run_until vs command_source_run, 1 caller",
                "CallRoundTrip_CRunUntil/min_time:0.050/repeats:21/real_time/threads:1",
                "CallRoundTrip_CRun/min_time:0.050/repeats:21/real_time/threads:1", dkbench::at_most(1.05));
DKBENCH_COMPARE("try_call_for vs try_call, 1 caller",
                "CallRoundTrip_CppTryCallFor/min_time:0.050/repeats:21/real_time/threads:1",
                "CallRoundTrip_CppTryCall/min_time:0.050/repeats:21/real_time/threads:1",
                dkbench::at_most(1.05));
DKBENCH_COMPARE("try_call_for vs command_source_run_until, 1 caller",
                "CallRoundTrip_CppTryCallFor/min_time:0.050/repeats:21/real_time/threads:1",
                "CallRoundTrip_CRunUntil/min_time:0.050/repeats:21/real_time/threads:1",
                dkbench::at_most(1.05));
DKBENCH_COMPARE("try_call_for vs try_call, 4 callers",
                "CallRoundTrip_CppTryCallFor/min_time:0.050/repeats:21/real_time/threads:4",
                "CallRoundTrip_CppTryCall/min_time:0.050/repeats:21/real_time/threads:4",
                dkbench::at_most(1.05));

// --- asynchronous posting ---

constexpr int kBatch = 256;

// One producer's batch: the loop counts it down and wakes the producer at 0.
struct Batch {
  std::atomic<int> remaining{0};
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;

  void count_down() {
    if (remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::lock_guard<std::mutex> guard(mutex);
    done = true;
    cond.notify_one();
  }
  void arm() {
    remaining.store(kBatch, std::memory_order_relaxed);
    done = false;
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [&] { return done; });
  }
};

void count_down(gpointer data, gpointer) {
  static_cast<Batch *>(data)->count_down();
}

void Post_CRunAsync(benchmark::State &state) {
  Batch batch;
  const AllocationCounters counters;
  for (auto _ : state) {
    batch.arm();
    for (int i = 0; i < kBatch; ++i)
      command_source_run_async(queue->source(), count_down, &batch);
    batch.wait();
  }
  counters.report(state, state.iterations() * kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void Post_CppPostInPlace(benchmark::State &state) {
  Batch batch;
  Batch *target = &batch;
  const AllocationCounters counters;
  for (auto _ : state) {
    batch.arm();
    for (int i = 0; i < kBatch; ++i)
      queue->post([target] { target->count_down(); });
    batch.wait();
  }
  counters.report(state, state.iterations() * kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

// Two words of capture: too large for the pointer, so one block per post.
void Post_CppPostBoxed(benchmark::State &state) {
  Batch batch;
  Batch *target = &batch;
  const AllocationCounters counters;
  for (auto _ : state) {
    batch.arm();
    for (int i = 0; i < kBatch; ++i) {
      queue->post([target, i] {
        benchmark::DoNotOptimize(i);
        target->count_down();
      });
    }
    batch.wait();
  }
  counters.report(state, state.iterations() * kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(Post_CRunAsync)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(Post_CppPostInPlace)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(Post_CppPostBoxed)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char **argv) {
  if (!dkbench::initialize_interleaved(argc, argv)) return 1;
  loop.start();
  queue = new daemonkit::CommandQueue(loop.context);
  // Owner learned by the loop's first poll: every call below is queued.
  if (!command_source_wait_for_mainloop(queue->source())) {
    std::fprintf(stderr, "the loop thread did not poll the queue\n");
    return 1;
  }
  dkbench::run_benchmarks();
  delete queue;
  loop.stop();
  benchmark::Shutdown();
  return 0;
}
