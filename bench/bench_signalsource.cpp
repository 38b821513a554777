// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Latency from kill() on a thread other than the loop's to the callback in
// the loop, with the loop otherwise idle: the library's signal source beside
// GLib's unix signal source, on the same shared loop and the same signal.
//
// The loop thread blocks the signal, so the benchmark's own thread takes it
// (the kernel's choice for a process-directed signal that the calling thread
// does not block). GLib's worker thread blocks every signal. Between two
// arrivals the benchmark sleeps so that the loop is back in its wait; each
// latency is taken by the callback, so waking the benchmark thread is not
// counted. Every arrival must be reported exactly once.
#include <benchmark/benchmark.h>
#include <daemonkit/mainloop.h>
#include <daemonkit/signalsource.h>
#include <glib-unix.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kIterations = 4000;
constexpr auto kIdleGap = std::chrono::microseconds(200);

struct Probe {
  std::mutex mutex;
  std::condition_variable cond;
  unsigned arrivals = 0;
  Clock::time_point last;
} probe;

void arrived() {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> guard(probe.mutex);
  probe.last = now;
  ++probe.arrivals;
  probe.cond.notify_one();
}

void daemonkit_callback(gint, gpointer) {
  arrived();
}
gboolean glib_callback(gpointer) {
  arrived();
  return G_SOURCE_CONTINUE;
}

void measure(benchmark::State &state) {
  {
    std::lock_guard<std::mutex> guard(probe.mutex);
    probe.arrivals = 0;
  }
  std::vector<double> samples;
  samples.reserve(kIterations);
  unsigned sent = 0;
  unsigned missed = 0;
  for (auto _ : state) {
    std::this_thread::sleep_for(kIdleGap);
    ++sent;
    const Clock::time_point start = Clock::now();
    kill(getpid(), SIGUSR1);
    std::unique_lock<std::mutex> lock(probe.mutex);
    if (!probe.cond.wait_for(lock, std::chrono::seconds(1), [&] { return probe.arrivals >= sent; })) {
      ++missed;
      state.SkipWithError("an arrival was never reported");
      break;
    }
    const double seconds = std::chrono::duration<double>(probe.last - start).count();
    lock.unlock();
    state.SetIterationTime(seconds);
    samples.push_back(seconds);
  }
  // Nothing reported twice either.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  unsigned arrivals;
  {
    std::lock_guard<std::mutex> guard(probe.mutex);
    arrivals = probe.arrivals;
  }
  if (arrivals != sent && missed == 0) state.SkipWithError("more callbacks than arrivals");

  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    const double median = samples[samples.size() / 2] * 1e6;
    const double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)] * 1e6;
    state.counters["median_us"] = median;
    state.counters["p99_us"] = p99;
  }
  state.counters["sent"] = sent;
  state.counters["missed"] = missed;
}

void BM_DaemonkitSignalSource(benchmark::State &state) {
  if (!signal_source_attach(mainloop_get_loop_object(), daemonkit_callback, nullptr) ||
      !signal_source_register(SIGUSR1)) {
    state.SkipWithError("cannot set up the signal source");
    return;
  }
  measure(state);
  signal_source_free();
}

void BM_GLibUnixSignalSource(benchmark::State &state) {
  GSource *source = g_unix_signal_source_new(SIGUSR1);
  g_source_set_callback(source, glib_callback, nullptr, nullptr);
  g_source_attach(source, g_main_loop_get_context(mainloop_get_loop_object()));
  measure(state);
  g_source_destroy(source);
  g_source_unref(source);
}

BENCHMARK(BM_DaemonkitSignalSource)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GLibUnixSignalSource)->Iterations(kIterations)->UseManualTime()->Unit(benchmark::kMicrosecond);

DKBENCH_COMPARE("median latency vs GLib's unix signal source",
                "BM_DaemonkitSignalSource/iterations:4000/manual_time",
                "BM_GLibUnixSignalSource/iterations:4000/manual_time", dkbench::at_most(0.8), "median_us");

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // The loop thread inherits the mask: it never takes the signal itself.
  sigset_t set, previous;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, &previous);
  const bool started = mainloop_start();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) return 1;

  dkbench::run_benchmarks();
  benchmark::Shutdown();
  mainloop_stop();
  return 0;
}
