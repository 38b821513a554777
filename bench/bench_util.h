// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Helpers shared by the benchmark executables: the default repeated run, and
// the comparisons that every program reports the same way.
#ifndef DAEMONKIT_BENCH_UTIL_H
#define DAEMONKIT_BENCH_UTIL_H

#include <benchmark/benchmark.h>
#include <errno.h>
#include <glib.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace dkbench {

// A private context run by a thread of its own, as an application's loop is.
struct Loop {
  GMainContext *context = nullptr;
  GMainLoop *loop = nullptr;
  std::thread thread;

  void start() {
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
    thread = std::thread([this] { g_main_loop_run(loop); });
  }
  void stop() {
    g_main_context_invoke(
        context,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop *>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

// Initialises Google Benchmark so that by default every case runs five
// times, interleaved at random with the others so that drift in the
// machine's speed spreads over both sides, and only each case's summary is
// reported. Flags on the command line come later and win. Returns false
// when the command line has arguments that Google Benchmark doesn't know.
inline bool initialize_interleaved(int argc, char **argv) {
  std::vector<char *> args(argv, argv + argc);
  static char repetitions[] = "--benchmark_repetitions=5";
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

// --- comparisons ---
//
// A comparison puts one figure of a daemonkit case beside the same figure of
// a baseline case (GLib's way, a bare system call, the same case at another
// size) as the ratio daemonkit / baseline, against a goal:
//
//   DKBENCH_COMPARE("sync round trip", "SyncRoundTrip_CommandSource/real_time/threads:1",
//                   "SyncRoundTrip_GlibInvoke/real_time/threads:1", dkbench::at_most(0.9));
//
// The figure is the real time per iteration unless a counter is named
// ("items_per_second", "median_us", ...); with repetitions, the median. Cases
// are named as Google Benchmark reports them (`--benchmark_list_tests`). A
// comparison whose cases did not both run (a filter, an error) is left out.
// After the run, dkbench::run_benchmarks() prints each one as a line
//
//   comparison: NAME: FIGURE vs BASELINE = RATIO (goal <= GOAL: met)
//
// and, when DKBENCH_COMPARISONS names a file, appends it there as a
// tab-separated record, from which scripts/run-bench makes its table.

struct Goal {
  bool at_most;  // the ratio may not exceed the value; else not fall below it
  double ratio;
};
inline Goal at_most(double ratio) {
  return {true, ratio};
}
inline Goal at_least(double ratio) {
  return {false, ratio};
}

// Where a goal applies: some are stated for a run pinned to one CPU, some
// for a run on several.
enum class Cpus { any, one, several };

struct Comparison {
  std::string name;
  std::string ours;
  std::string baseline;
  Goal goal;
  std::string figure;  // "time", or the name of a counter
  Cpus cpus;
};

inline std::vector<Comparison> &comparisons() {
  static std::vector<Comparison> list;
  return list;
}

inline bool compare(std::string name, std::string ours, std::string baseline, Goal goal,
                    std::string figure = "time", Cpus cpus = Cpus::any) {
  comparisons().push_back(
      {std::move(name), std::move(ours), std::move(baseline), goal, std::move(figure), cpus});
  return true;
}

#define DKBENCH_CONCAT_(a, b) a##b
#define DKBENCH_CONCAT(a, b) DKBENCH_CONCAT_(a, b)
#define DKBENCH_COMPARE(...) \
  static const bool DKBENCH_CONCAT(dkbench_comparison_, __LINE__) = ::dkbench::compare(__VA_ARGS__)

// The CPUs this process may run on (taskset narrows them).
inline int allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

// "12.3 us", "1.52 M/s": three significant digits and a unit.
inline std::string format_figure(double value, const std::string &figure) {
  const bool rate = figure.size() > 2 && (figure.compare(figure.size() - 2, 2, "/s") == 0 ||
                                          figure.find("per_second") != std::string::npos);
  const char *unit = "";
  double scaled = value;
  if (rate) {
    static const char *const units[] = {"/s", " k/s", " M/s", " G/s"};
    int i = 0;
    while (scaled >= 1000 && i < 3) {
      scaled /= 1000;
      ++i;
    }
    unit = units[i];
    if (figure.find("bytes") != std::string::npos)
      unit = i == 0 ? " B/s" : i == 1 ? " kB/s" : i == 2 ? " MB/s" : " GB/s";
  } else {
    // Seconds, or a counter already in microseconds.
    if (figure != "time") scaled = value * 1e-6;
    static const char *const units[] = {" s", " ms", " us", " ns"};
    int i = 0;
    while (scaled < 1 && i < 3) {
      scaled *= 1000;
      ++i;
    }
    unit = units[i];
  }
  char text[64];
  std::snprintf(text, sizeof text,
                scaled >= 100  ? "%.0f%s"
                : scaled >= 10 ? "%.1f%s"
                               : "%.2f%s",
                scaled, unit);
  return text;
}

// The usual console output, and the comparisons after it.
class ComparingReporter : public benchmark::ConsoleReporter {
 public:
  // Google Benchmark's own choice for its default reporter: colour on a
  // terminal only, counters inline.
  ComparingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.error_occurred) continue;
      Figures &figures = figures_[run.run_name.str()];
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      for (const Comparison &c : comparisons()) {
        double value;
        if (c.figure == "time") {
          value = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        } else {
          auto counter = run.counters.find(c.figure);
          if (counter == run.counters.end()) continue;
          value = counter->second;
        }
        if (run.run_type == Run::RT_Aggregate) {
          figures.median[c.figure] = value;
        } else {
          figures.all[c.figure].push_back(value);
        }
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const int cpus = allowed_cpus();
    const char *path = std::getenv("DKBENCH_COMPARISONS");
    FILE *records = path != nullptr && *path != '\0' ? std::fopen(path, "a") : nullptr;
    for (const Comparison &c : comparisons()) {
      if ((c.cpus == Cpus::one && cpus != 1) || (c.cpus == Cpus::several && cpus < 2)) continue;
      double ours, baseline;
      if (!figure_of(c.ours, c.figure, &ours) || !figure_of(c.baseline, c.figure, &baseline) || baseline == 0)
        continue;
      const double ratio = ours / baseline;
      const bool met = c.goal.at_most ? ratio <= c.goal.ratio : ratio >= c.goal.ratio;
      char goal[32];
      std::snprintf(goal, sizeof goal, "%s %.2fx", c.goal.at_most ? "<=" : ">=", c.goal.ratio);
      const std::string a = format_figure(ours, c.figure), b = format_figure(baseline, c.figure);
      std::printf("comparison: %s: %s vs %s = %.2fx (goal %s: %s)\n", c.name.c_str(), a.c_str(), b.c_str(),
                  ratio, goal, met ? "met" : "NOT MET");
      if (records != nullptr) {
        std::fprintf(records, "%s\t%s\t%d\t%s\t%s\t%.2fx\t%s\t%s\n", program_invocation_short_name,
                     c.name.c_str(), cpus, a.c_str(), b.c_str(), ratio, goal, met ? "met" : "NOT MET");
      }
    }
    if (records != nullptr) std::fclose(records);
    std::fflush(stdout);
  }

 private:
  struct Figures {
    std::map<std::string, double> median;            // the "median" aggregate of repetitions
    std::map<std::string, std::vector<double>> all;  // every single run
  };

  // The median aggregate when repeated with aggregates only, else the median
  // of the single runs.
  bool figure_of(const std::string &name, const std::string &figure, double *value) const {
    auto it = figures_.find(name);
    if (it == figures_.end()) return false;
    auto median = it->second.median.find(figure);
    if (median != it->second.median.end()) {
      *value = median->second;
      return true;
    }
    auto all = it->second.all.find(figure);
    if (all == it->second.all.end() || all->second.empty()) return false;
    std::vector<double> sorted = all->second;
    std::sort(sorted.begin(), sorted.end());
    *value = sorted[sorted.size() / 2];
    return true;
  }

  std::map<std::string, Figures> figures_;
};

// Runs the benchmarks that the command line selects and reports them with
// their comparisons.
inline void run_benchmarks() {
  ComparingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
}

}  // namespace dkbench

#endif  // DAEMONKIT_BENCH_UTIL_H
