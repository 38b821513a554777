// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Helpers shared by the benchmark executables.
#ifndef DAEMONKIT_BENCH_UTIL_H
#define DAEMONKIT_BENCH_UTIL_H

#include <benchmark/benchmark.h>

#include <vector>

namespace dkbench {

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

}  // namespace dkbench

#endif  // DAEMONKIT_BENCH_UTIL_H
