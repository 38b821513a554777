// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Lines per second of the standard-output log handler writing to a file, with
// all four FLOG_* switches set and with none set, beside GLib's default
// handler writing the same messages to the same kind of file and beside a
// bare fputs() + fflush() of a line of the same length, without and with
// SIGPIPE held around it as the handler holds it on a pipe.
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
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "bench_util.h"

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

// The bare write with SIGPIPE held as the handler holds it on a pipe:
// blocked around the write (the caller's mask given back after), the two
// system calls that keep a closed pipe from ending the process.
void bare_write_sigpipe_held(benchmark::State &state, const std::string &line) {
  sigset_t pipe_set, saved;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  run_lines(state, [&] {
    pthread_sigmask(SIG_BLOCK, &pipe_set, &saved);
    fputs(line.c_str(), stdout);
    fflush(stdout);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  });
}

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
  benchmark::RegisterBenchmark("bare_write_sigpipe_held/length:all", bare_write_sigpipe_held, all_line + "\n")
      ->UseRealTime();

  // Each handler case beside GLib's default handler and beside the bare
  // write of its line length. The line with every switch set reads the
  // environment once for all of them and escapes the message; it also looks
  // at whether its output can raise SIGPIPE (one system call that the bare
  // write does not make: a file, as here, cannot; a pipe would be held
  // around the write, two more).
  for (const char *switches : {"none", "all"}) {
    const std::string ours = std::string("stdout_handler/switches:") + switches + "/real_time";
    dkbench::compare(std::string("lines/s, switches ") + switches + ", vs GLib's default handler", ours,
                     "glib_default_handler/real_time", dkbench::at_least(2.5), "items_per_second");
    dkbench::compare(std::string("lines/s, switches ") + switches + ", vs bare fputs+fflush", ours,
                     std::string("bare_write/length:") + switches + "/real_time",
                     dkbench::at_least(std::string(switches) == "all" ? 0.6 : 0.5), "items_per_second");
  }
  // What the line costs beside a bare write that holds SIGPIPE, as the
  // line does on a pipe.
  dkbench::compare("lines/s, switches all, vs bare fputs+fflush with SIGPIPE held",
                   "stdout_handler/switches:all/real_time", "bare_write_sigpipe_held/length:all/real_time",
                   dkbench::at_least(0.6), "items_per_second");
  dkbench::run_benchmarks();
  benchmark::Shutdown();
  f_log_cleanup();
  return 0;
}
