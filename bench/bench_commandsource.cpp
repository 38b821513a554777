// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// The command source beside the GLib-native way to do the same work and beside
// the kernel's floor for a cross-thread round trip.
//
//   SyncRoundTrip/*     a worker's synchronous command until it returns, the
//                       loop thread blocked in poll between calls
//   AsyncPost/*         commands posted without waiting, per second, until the
//                       loop has run them (one command per dispatch)
//   PostWithPending/N   one asynchronous post with N commands already queued
//   SyncRun/*           a worker's runner command until it returns, without
//                       and with a deadline (one that never passes)
//
// `bench_commandsource --syscall-probe=N` runs N synchronous round trips and
// nothing else, for counting system calls with strace -f -c (goal: at most
// 5.5 system calls per call).
#include <benchmark/benchmark.h>
#include <daemonkit/commandsource.h>
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "bench_util.h"

namespace {

dkbench::Loop loop;
CommandSource *sync_source = nullptr;

void no_op(guint, gpointer, gpointer) {}

// --- synchronous round trip ---

void SyncRoundTrip_CommandSource(benchmark::State &state) {
  for (auto _ : state) {
    if (!command_source_execute(sync_source, 1, nullptr)) state.SkipWithError("refused");
  }
  state.SetItemsProcessed(state.iterations());
}

struct InvokeCall {
  GMutex mutex;
  GCond cond;
  bool done = false;
};

gboolean invoke_and_signal(gpointer data) {
  auto *call = static_cast<InvokeCall *>(data);
  g_mutex_lock(&call->mutex);
  call->done = true;
  g_cond_signal(&call->cond);
  g_mutex_unlock(&call->mutex);
  return G_SOURCE_REMOVE;
}

void SyncRoundTrip_GlibInvoke(benchmark::State &state) {
  InvokeCall call;
  g_mutex_init(&call.mutex);
  g_cond_init(&call.cond);
  for (auto _ : state) {
    call.done = false;
    g_main_context_invoke(loop.context, invoke_and_signal, &call);
    g_mutex_lock(&call.mutex);
    while (!call.done)
      g_cond_wait(&call.cond, &call.mutex);
    g_mutex_unlock(&call.mutex);
  }
  g_cond_clear(&call.cond);
  g_mutex_clear(&call.mutex);
  state.SetItemsProcessed(state.iterations());
}

bool wait_readable(int fd) {
  struct pollfd pfd = {fd, POLLIN, 0};
  for (;;) {
    int ready = poll(&pfd, 1, -1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

void signal_fd(int fd) {
  uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void drain_fd(int fd) {
  uint64_t value;
  while (read(fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}

// Two threads, each blocking in poll on an eventfd, woken in turn: the least
// a cross-thread round trip through the kernel costs.
void SyncRoundTrip_EventfdFloor(benchmark::State &state) {
  int to_echo = eventfd(0, EFD_CLOEXEC);
  int to_worker = eventfd(0, EFD_CLOEXEC);
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    for (;;) {
      if (!wait_readable(to_echo)) return;
      drain_fd(to_echo);
      if (stop) return;
      signal_fd(to_worker);
    }
  });
  for (auto _ : state) {
    signal_fd(to_echo);
    wait_readable(to_worker);
    drain_fd(to_worker);
  }
  stop = true;
  signal_fd(to_echo);
  echo.join();
  close(to_echo);
  close(to_worker);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(SyncRoundTrip_CommandSource)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(SyncRoundTrip_GlibInvoke)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(SyncRoundTrip_EventfdFloor)->UseRealTime();

DKBENCH_COMPARE("sync call, 1 caller, vs GLib invoke + GCond",
                "SyncRoundTrip_CommandSource/real_time/threads:1",
                "SyncRoundTrip_GlibInvoke/real_time/threads:1", dkbench::at_most(0.9), "time",
                dkbench::Cpus::one);
DKBENCH_COMPARE("sync call, 1 caller, vs eventfd floor", "SyncRoundTrip_CommandSource/real_time/threads:1",
                "SyncRoundTrip_EventfdFloor/real_time", dkbench::at_most(1.1), "time",
                dkbench::Cpus::several);
DKBENCH_COMPARE("sync calls/s, 4 callers, vs GLib", "SyncRoundTrip_CommandSource/real_time/threads:4",
                "SyncRoundTrip_GlibInvoke/real_time/threads:4", dkbench::at_least(1.2), "items_per_second");

// --- synchronous runner calls, with and without a deadline ---

CommandSource *run_source = nullptr;

void run_no_op(gpointer, gpointer) {}

void SyncRun_CommandSource(benchmark::State &state) {
  for (auto _ : state) {
    if (!command_source_run(run_source, run_no_op, nullptr)) state.SkipWithError("refused");
  }
  state.SetItemsProcessed(state.iterations());
}

// The deadline is taken afresh for every call, as a caller bounding each of
// its calls does.
void SyncRun_CommandSourceUntil(benchmark::State &state) {
  for (auto _ : state) {
    const gint64 end_time = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    if (!command_source_run_until(run_source, run_no_op, nullptr, end_time)) state.SkipWithError("refused");
  }
  state.SetItemsProcessed(state.iterations());
}

// Many short repetitions, interleaved: across two CPUs of a virtual machine
// the time of waking the other CPU jumps between two levels for seconds at a
// time, and a few long repetitions of one side can all land on the slower.
BENCHMARK(SyncRun_CommandSource)->UseRealTime()->Repetitions(21)->MinTime(0.05);
BENCHMARK(SyncRun_CommandSourceUntil)->UseRealTime()->Repetitions(21)->MinTime(0.05);

DKBENCH_COMPARE("sync run with a deadline vs without",
                "SyncRun_CommandSourceUntil/min_time:0.050/repeats:21/real_time",
                "SyncRun_CommandSource/min_time:0.050/repeats:21/real_time", dkbench::at_most(1.05));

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

CommandSource *async_source = nullptr;

void count_down_dispatcher(guint, gpointer data, gpointer) {
  static_cast<Batch *>(data)->count_down();
}

void AsyncPost_CommandSource(benchmark::State &state) {
  Batch batch;
  for (auto _ : state) {
    batch.arm();
    for (int i = 0; i < kBatch; ++i)
      command_source_execute_async(async_source, 1, &batch);
    batch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

gboolean count_down_invoked(gpointer data) {
  static_cast<Batch *>(data)->count_down();
  return G_SOURCE_REMOVE;
}

void AsyncPost_GlibInvoke(benchmark::State &state) {
  Batch batch;
  for (auto _ : state) {
    batch.arm();
    for (int i = 0; i < kBatch; ++i)
      g_main_context_invoke(loop.context, count_down_invoked, &batch);
    batch.wait();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(AsyncPost_CommandSource)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(AsyncPost_GlibInvoke)->UseRealTime()->Threads(1)->Threads(4);

DKBENCH_COMPARE("async posts/s, 1 producer, vs GLib", "AsyncPost_CommandSource/real_time/threads:1",
                "AsyncPost_GlibInvoke/real_time/threads:1", dkbench::at_least(1.5), "items_per_second");
DKBENCH_COMPARE("async posts/s, 4 producers, vs GLib", "AsyncPost_CommandSource/real_time/threads:4",
                "AsyncPost_GlibInvoke/real_time/threads:4", dkbench::at_least(2.0), "items_per_second");

// --- cost of a post with commands pending ---

// The context is iterated by nobody but this thread, between timed batches,
// so the queue length stays within [pending, pending + kPostBatch].
constexpr int kPostBatch = 10;

void PostWithPending_CommandSource(benchmark::State &state) {
  GMainContext *context = g_main_context_new();
  CommandSource *command_source = command_source_new_full(no_op, nullptr, FALSE, context);
  for (int64_t i = 0; i < state.range(0); ++i)
    command_source_execute_async(command_source, 1, nullptr);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPostBatch; ++i)
      command_source_execute_async(command_source, 1, nullptr);
    auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count() / kPostBatch);
    for (int i = 0; i < kPostBatch; ++i)
      g_main_context_iteration(context, FALSE);
  }
  if (command_source_get_command_count(command_source) != static_cast<guint>(state.range(0))) {
    state.SkipWithError("queue length drifted");
  }
  command_source_free(command_source);
  g_main_context_unref(context);
}

// A fixed count: the untimed drain costs far more than the timed posts, so
// running to a time target would take minutes.
BENCHMARK(PostWithPending_CommandSource)->UseManualTime()->Iterations(5000)->Arg(10)->Arg(1000)->Arg(100000);

DKBENCH_COMPARE("post with 10^5 pending vs with 10",
                "PostWithPending_CommandSource/100000/iterations:5000/manual_time",
                "PostWithPending_CommandSource/10/iterations:5000/manual_time", dkbench::at_most(1.5));

void set_up() {
  loop.start();
  sync_source = command_source_new_full(no_op, nullptr, FALSE, loop.context);
  async_source = command_source_new_full(count_down_dispatcher, nullptr, FALSE, loop.context);
  run_source = command_source_new_full(nullptr, nullptr, TRUE, loop.context);
  // Owners learned by the loop's first poll: every call below is queued.
  if (!command_source_wait_for_mainloop(sync_source) || !command_source_wait_for_mainloop(async_source) ||
      !command_source_wait_for_mainloop(run_source)) {
    std::fprintf(stderr, "the loop thread did not poll the sources\n");
    std::exit(1);
  }
}

void tear_down() {
  command_source_free(sync_source);
  command_source_free(async_source);
  command_source_free(run_source);
  loop.stop();
}

}  // namespace

int main(int argc, char **argv) {
  const char probe[] = "--syscall-probe=";
  if (argc == 2 && std::strncmp(argv[1], probe, sizeof probe - 1) == 0) {
    long calls = std::strtol(argv[1] + sizeof probe - 1, nullptr, 10);
    set_up();
    for (long i = 0; i < calls; ++i)
      command_source_execute(sync_source, 1, nullptr);
    tear_down();
    return 0;
  }
  if (!dkbench::initialize_interleaved(argc, argv)) return 1;
  set_up();
  dkbench::run_benchmarks();
  tear_down();
  benchmark::Shutdown();
  return 0;
}
