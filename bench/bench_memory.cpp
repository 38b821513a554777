// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Heap bytes per object: a command source, a queued asynchronous command, a
// synchronous call in flight, the attached signal source and a stored thread
// name. Every allocation of the process goes through the definitions of
// malloc and friends below, which count the usable size of each live block
// and forward to the C library's own allocator. GLib's slice allocator is
// switched to plain malloc so that each record is counted where it is made
// rather than in a magazine shared with later ones.
//
// Each case makes a batch of objects once and reports bytes_per_object and
// allocations_per_object; the time figures mean nothing here.
#include <benchmark/benchmark.h>
#include <errno.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "bench_util.h"
#include "daemonkit/commandsource.h"
#include "daemonkit/logging.h"
#include "daemonkit/signalsource.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void __libc_free(void *pointer);
void *__libc_memalign(size_t alignment, size_t size);
}

namespace {

std::atomic<long> live_bytes{0};
std::atomic<long> allocations{0};

void *counted(void *block) {
  if (block != nullptr) {
    live_bytes.fetch_add(static_cast<long>(malloc_usable_size(block)), std::memory_order_relaxed);
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  return block;
}

void uncount(void *block) {
  if (block != nullptr) {
    live_bytes.fetch_sub(static_cast<long>(malloc_usable_size(block)), std::memory_order_relaxed);
  }
}

}  // namespace

extern "C" void *malloc(size_t size) {
  return counted(__libc_malloc(size));
}
extern "C" void *calloc(size_t count, size_t size) {
  return counted(__libc_calloc(count, size));
}
extern "C" void *realloc(void *pointer, size_t size) {
  const long old_size = pointer != nullptr ? static_cast<long>(malloc_usable_size(pointer)) : 0;
  void *block = __libc_realloc(pointer, size);
  if (block == nullptr) {
    // realloc(p, 0) frees p; any other failure leaves it in place.
    if (size == 0) live_bytes.fetch_sub(old_size, std::memory_order_relaxed);
    return nullptr;
  }
  live_bytes.fetch_add(static_cast<long>(malloc_usable_size(block)) - old_size, std::memory_order_relaxed);
  if (pointer == nullptr) allocations.fetch_add(1, std::memory_order_relaxed);
  return block;
}
extern "C" void *memalign(size_t alignment, size_t size) {
  return counted(__libc_memalign(alignment, size));
}
extern "C" void *aligned_alloc(size_t alignment, size_t size) {
  return counted(__libc_memalign(alignment, size));
}
extern "C" int posix_memalign(void **result, size_t alignment, size_t size) {
  void *block = counted(__libc_memalign(alignment, size));
  if (block == nullptr) return ENOMEM;
  *result = block;
  return 0;
}
extern "C" void free(void *pointer) {
  uncount(pointer);
  __libc_free(pointer);
}

namespace {

struct Snapshot {
  long bytes = live_bytes.load();
  long count = allocations.load();
};

void report(benchmark::State &state, const Snapshot &before, int objects) {
  const Snapshot after;
  state.counters["bytes_per_object"] = static_cast<double>(after.bytes - before.bytes) / objects;
  state.counters["allocations_per_object"] = static_cast<double>(after.count - before.count) / objects;
}

void ignore_command(guint, gpointer, gpointer) {}
void ignore_function(gpointer, gpointer) {}

void BM_CommandSource(benchmark::State &state) {
  constexpr int kSources = 256;
  GMainContext *context = g_main_context_new();
  std::vector<CommandSource *> sources;
  sources.reserve(kSources);
  for (auto _ : state) {
    const Snapshot before;
    for (int i = 0; i < kSources; ++i)
      sources.push_back(command_source_new_full(ignore_command, nullptr, FALSE, context));
    report(state, before, kSources);
    for (CommandSource *source : sources)
      command_source_free(source);
    sources.clear();
  }
  g_main_context_unref(context);
}
BENCHMARK(BM_CommandSource)->Iterations(1);

// Queued on a context that nobody iterates, so every command stays queued.
template <bool kRunner>
void BM_QueuedAsyncCommand(benchmark::State &state) {
  constexpr int kCommands = 1024;
  GMainContext *context = g_main_context_new();
  for (auto _ : state) {
    CommandSource *source =
        command_source_new_full(kRunner ? nullptr : ignore_command, nullptr, kRunner, context);
    const Snapshot before;
    for (int i = 0; i < kCommands; ++i) {
      if (kRunner) {
        command_source_run_async(source, ignore_function, nullptr);
      } else {
        command_source_execute_async(source, 1, nullptr);
      }
    }
    report(state, before, kCommands);
    command_source_free(source);
  }
  g_main_context_unref(context);
}
BENCHMARK_TEMPLATE(BM_QueuedAsyncCommand, false)->Name("BM_QueuedAsyncCommand/execute_async")->Iterations(1);
BENCHMARK_TEMPLATE(BM_QueuedAsyncCommand, true)->Name("BM_QueuedAsyncCommand/run_async")->Iterations(1);

// Callers wait in command_source_execute on a context that this thread
// iterates only once every caller's command is queued. The callers' threads
// exist and wait at a gate before the first count, so only what the calls
// themselves allocate is counted.
struct InFlight {
  CommandSource *source;
  GMutex mutex;
  GCond cond;
  int at_gate = 0;
  bool open = false;
};

gpointer call_through_gate(gpointer data) {
  auto *in_flight = static_cast<InFlight *>(data);
  // GLib's slice allocator gives each thread its own record at the thread's
  // first allocation, G_SLICE or not: a cost of the thread, paid once, not of
  // the call.
  g_slice_free1(8, g_slice_alloc(8));
  g_mutex_lock(&in_flight->mutex);
  ++in_flight->at_gate;
  g_cond_broadcast(&in_flight->cond);
  while (!in_flight->open)
    g_cond_wait(&in_flight->cond, &in_flight->mutex);
  g_mutex_unlock(&in_flight->mutex);
  command_source_execute(in_flight->source, 1, nullptr);
  return nullptr;
}

void BM_SynchronousCallInFlight(benchmark::State &state) {
  constexpr int kCallers = 16;
  GMainContext *context = g_main_context_new();
  for (auto _ : state) {
    InFlight in_flight;
    in_flight.source = command_source_new_full(ignore_command, nullptr, FALSE, context);
    g_mutex_init(&in_flight.mutex);
    g_cond_init(&in_flight.cond);
    // The owner is this thread: one iteration records it.
    g_main_context_iteration(context, FALSE);
    std::vector<GThread *> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.push_back(g_thread_new("caller", call_through_gate, &in_flight));
    g_mutex_lock(&in_flight.mutex);
    while (in_flight.at_gate < kCallers)
      g_cond_wait(&in_flight.cond, &in_flight.mutex);
    const Snapshot before;
    in_flight.open = true;
    g_cond_broadcast(&in_flight.cond);
    g_mutex_unlock(&in_flight.mutex);
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (command_source_get_command_count(in_flight.source) < kCallers &&
           g_get_monotonic_time() < deadline) {
      g_usleep(1000);
    }
    if (command_source_get_command_count(in_flight.source) < kCallers) {
      state.SkipWithError("the callers did not queue their commands");
    }
    report(state, before, kCallers);
    while (command_source_get_command_count(in_flight.source) > 0)
      g_main_context_iteration(context, TRUE);
    for (GThread *caller : callers)
      g_thread_join(caller);
    command_source_free(in_flight.source);
    g_cond_clear(&in_flight.cond);
    g_mutex_clear(&in_flight.mutex);
  }
  g_main_context_unref(context);
}
BENCHMARK(BM_SynchronousCallInFlight)->Iterations(1);

void ignore_signal(gint, gpointer) {}

void BM_AttachedSignalSource(benchmark::State &state) {
  GMainContext *context = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  for (auto _ : state) {
    const Snapshot before;
    if (!signal_source_attach(loop, ignore_signal, nullptr))
      state.SkipWithError("signal_source_attach failed");
    report(state, before, 1);
    signal_source_free();
  }
  g_main_loop_unref(loop);
  g_main_context_unref(context);
}
BENCHMARK(BM_AttachedSignalSource)->Iterations(1);

// The table is keyed by the GThread pointer and never follows it, so
// distinct addresses stand in for that many threads.
void BM_StoredThreadName(benchmark::State &state) {
  constexpr int kNames = 256;
  static char threads[kNames];
  setenv("FLOG_THREAD", "1", 1);
  for (auto _ : state) {
    // The table itself is made by the first name; count it with the others.
    f_log_cleanup();
    const Snapshot before;
    for (int i = 0; i < kNames; ++i)
      f_log_set_thread_name1(reinterpret_cast<GThread *>(&threads[i]), "worker-1");
    report(state, before, kNames);
    f_log_cleanup();
  }
  unsetenv("FLOG_THREAD");
}
BENCHMARK(BM_StoredThreadName)->Iterations(1);

}  // namespace

int main(int argc, char **argv) {
  // GLib reads G_SLICE when it is loaded, before main: start again with it
  // set. Where that cannot be done (a target program under a user-mode
  // emulator cannot execute itself), the slice allocator's magazines are
  // counted as well, and the figures say so.
  const char *slice = getenv("G_SLICE");
  if (slice == nullptr || strcmp(slice, "always-malloc") != 0) {
    setenv("G_SLICE", "always-malloc", 1);
    execv("/proc/self/exe", argv);
    fprintf(stderr,
            "bench_memory: G_SLICE=always-malloc could not be set before GLib loaded (%s); "
            "the figures include the slice allocator's magazines\n",
            strerror(errno));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  dkbench::run_benchmarks();
  benchmark::Shutdown();
  return 0;
}
