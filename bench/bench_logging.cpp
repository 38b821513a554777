// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Lines per second of the standard-output log handler writing to a file, with
// all four FLOG_* switches set and with none set, beside GLib's default
// handler writing the same messages to the same kind of file and beside a
// bare fputs() + fflush() of a line of the same length.
//
// Every case logs at the info level: GLib's default handler sends error,
// critical, warning and message to standard error and info and debug (shown
// only with G_MESSAGES_DEBUG) to standard output, so info is the level at
// which both handlers write to standard output, which is redirected to a
// fresh file in the temporary folder while a case runs.
#include <benchmark/benchmark.h>
#include <daemonkit/logging.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

namespace {

constexpr char message[] = "link eth0 is up: 100 Mbit/s, full duplex, carrier since boot";
constexpr char our_domain[] = "bench";
constexpr char glib_domain[] = "glib";
constexpr const char *switches[] = {"FLOG_DOMAIN", "FLOG_NO_COLOR", "FLOG_TIME", "FLOG_THREAD"};

void set_switches(bool on) {
  for (const char *name : switches) {
    if (on) {
      setenv(name, "", 1);
    } else {
      unsetenv(name);
    }
  }
}

// Points standard output at a fresh file while it lives.
class StdoutToFile {
 public:
  StdoutToFile() {
    fflush(stdout);
    saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    gchar *path = g_build_filename(g_get_tmp_dir(), "daemonkit-bench-logging-XXXXXX", nullptr);
    int fd = g_mkstemp_full(path, O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      g_unlink(path);  // the file lives until the descriptor is closed
      dup2(fd, STDOUT_FILENO);
      close(fd);
    }
    g_free(path);
    ok_ = saved_ >= 0 && fd >= 0;
  }
  ~StdoutToFile() {
    fflush(stdout);
    if (saved_ >= 0) {
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
    }
  }
  StdoutToFile(const StdoutToFile &) = delete;
  StdoutToFile &operator=(const StdoutToFile &) = delete;

  bool ok() const { return ok_; }
  // Bytes written to the file so far.
  double size() const {
    fflush(stdout);
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 ? static_cast<double>(st.st_size) : 0;
  }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

// The length of the line that the standard-output handler writes for
// @message with the switches as given.
size_t handler_line_length(bool switches_on) {
  set_switches(switches_on);
  StdoutToFile file;
  g_log(our_domain, G_LOG_LEVEL_INFO, "%s", message);
  return static_cast<size_t>(file.size());
}

template <typename WriteLine>
void run_lines(benchmark::State &state, WriteLine write_line) {
  StdoutToFile file;
  if (!file.ok()) {
    state.SkipWithError("cannot redirect standard output to a file");
    return;
  }
  for (auto _ : state)
    write_line();
  double bytes = file.size();
  if (bytes == 0) {
    state.SkipWithError("nothing reached the file");
    return;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["bytes_per_line"] = bytes / static_cast<double>(state.iterations());
}

void stdout_handler(benchmark::State &state, bool switches_on) {
  set_switches(switches_on);
  run_lines(state, [] { g_log(our_domain, G_LOG_LEVEL_INFO, "%s", message); });
  set_switches(false);
}

void glib_default_handler(benchmark::State &state) {
  run_lines(state, [] { g_log(glib_domain, G_LOG_LEVEL_INFO, "%s", message); });
}

void bare_write(benchmark::State &state, const std::string &line) {
  run_lines(state, [&line] {
    fputs(line.c_str(), stdout);
    fflush(stdout);
  });
}

// Prints, after the usual table, each handler case's speed as a multiple of
// GLib's default handler and of the bare write of its line length.
class ComparingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      auto rate = run.counters.find("items_per_second");
      if (!run.error_occurred && rate != run.counters.end())
        lines_per_second_[run.benchmark_name()] = rate->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    compare("stdout_handler/switches:none", "bare_write/length:none");
    compare("stdout_handler/switches:all", "bare_write/length:all");
  }

 private:
  double rate_of(const std::string &prefix) const {
    for (const auto &entry : lines_per_second_) {
      if (entry.first.compare(0, prefix.size(), prefix) == 0) return entry.second;
    }
    return 0;
  }

  void compare(const std::string &ours, const std::string &bare) {
    double mine = rate_of(ours), glib = rate_of("glib_default_handler"), plain = rate_of(bare);
    if (mine == 0 || glib == 0 || plain == 0) return;
    printf("%-30s %10.0f lines/s = %5.2fx GLib's default handler (goal >= 2.5), %4.2fx %s (goal >= 0.5)\n",
           ours.c_str(), mine, mine / glib, mine / plain, bare.c_str());
    fflush(stdout);
  }

  std::map<std::string, double> lines_per_second_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  setenv("G_MESSAGES_DEBUG", glib_domain, 1);  // info of this domain only
  f_log_stdout_domain(our_domain);
  set_switches(true);
  f_log_set_thread_name1(nullptr, "bench");  // benchmarks run on this thread
  const std::string all_line(handler_line_length(true) - 1, 'x');
  const std::string none_line(handler_line_length(false) - 1, 'x');
  set_switches(false);

  benchmark::RegisterBenchmark("stdout_handler/switches:none", stdout_handler, false)->UseRealTime();
  benchmark::RegisterBenchmark("stdout_handler/switches:all", stdout_handler, true)->UseRealTime();
  benchmark::RegisterBenchmark("glib_default_handler", glib_default_handler)->UseRealTime();
  benchmark::RegisterBenchmark("bare_write/length:none", bare_write, none_line + "\n")->UseRealTime();
  benchmark::RegisterBenchmark("bare_write/length:all", bare_write, all_line + "\n")->UseRealTime();

  ComparingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  f_log_cleanup();
  return 0;
}
