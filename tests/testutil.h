// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Helpers shared by the test executables.
#ifndef DAEMONKIT_TESTUTIL_H
#define DAEMONKIT_TESTUTIL_H

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dktest {

// The load address of the object that holds the library's code: the shared
// library, or this executable when the library is linked in statically.
inline const void *library_base() {
  static const void *base = [] {
    void *handle = dlopen("libdaemonkit.so.0", RTLD_NOW | RTLD_NOLOAD);
    void *symbol = dlsym(handle != nullptr ? handle : RTLD_DEFAULT, "command_source_new");
    Dl_info info;
    return symbol != nullptr && dladdr(symbol, &info) != 0 ? info.dli_fbase : nullptr;
  }();
  return base;
}

// True when @return_address lies in the library's code (interposed calls use
// it to tell the library's calls from GLib's).
inline bool called_from_library(const void *return_address) {
  Dl_info info;
  return dladdr(return_address, &info) != 0 && info.dli_fbase == library_base();
}

// DAEMONKIT_REQUIRE_ALL=1 where every test can and must run (scripts/run-tests
// sets it in CI, natively and as root): there a test that would skip fails
// instead, so a broken precondition cannot hide a test that never ran.
inline bool every_test_required() {
  return g_strcmp0(g_getenv("DAEMONKIT_REQUIRE_ALL"), "1") == 0;
}

// GTEST_SKIP(), or a fatal failure where every test is required; the reason
// follows with <<.
#define DKTEST_SKIP()                                                                                  \
  return GTEST_MESSAGE_(                                                                               \
      dktest::every_test_required() ? "skipped, but DAEMONKIT_REQUIRE_ALL requires every test: " : "", \
      dktest::every_test_required() ? ::testing::TestPartResult::kFatalFailure                         \
                                    : ::testing::TestPartResult::kSkip)

struct LogRecord {
  GLogLevelFlags level;
  std::string message;
};

// Captures every message of the default log domain while it lives, so tests
// can compare the library's diagnostics exactly. Captured messages are not
// printed and never abort the test.
class LogCapture {
 public:
  LogCapture() {
    id_ = g_log_set_handler(
        nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
        &LogCapture::handler, this);
  }
  ~LogCapture() { g_log_remove_handler(nullptr, id_); }
  LogCapture(const LogCapture &) = delete;
  LogCapture &operator=(const LogCapture &) = delete;

  std::vector<LogRecord> records() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return records_;
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto &r : records())
      out.push_back(r.message);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    records_.clear();
  }

 private:
  static void handler(const gchar *, GLogLevelFlags level, const gchar *message, gpointer self) {
    auto *capture = static_cast<LogCapture *>(self);
    std::lock_guard<std::mutex> guard(capture->mutex_);
    capture->records_.push_back(
        {static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK), message ? message : ""});
  }

  guint id_ = 0;
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// "FILE:LINE [function]  text" with the line number left out, for comparing
// diagnostics without tying tests to line numbers: "FILE [function]  text".
inline std::string without_line(const std::string &message) {
  auto colon = message.find(':');
  auto space = message.find(' ');
  if (colon == std::string::npos || space == std::string::npos || colon > space) return message;
  return message.substr(0, colon) + message.substr(space);
}

// Iterates @context until @done returns true or @timeout passes. Returns the
// last value of @done. Never blocks longer than the timeout: each iteration
// is bounded by a short timer on the context.
inline bool iterate_until(GMainContext *context, const std::function<bool()> &done,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  GSource *tick = g_timeout_source_new(10);
  g_source_set_callback(
      tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  g_source_attach(tick, context);
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(context, TRUE);
    ok = done();
  }
  g_source_destroy(tick);
  g_source_unref(tick);
  return ok;
}

// The whole number in the environment variable @name, 1 when it is unset.
inline long env_factor(const char *name) {
  const char *value = g_getenv(name);
  return value != nullptr ? strtol(value, nullptr, 10) : 1;
}

// The bounds on the tests' waits are guards against hangs: a missed wake-up
// waits for ever, so any bound catches it, and none stands for a speed. A run
// that slows everything on purpose (the schedule-perturbing build, on a
// loaded machine) stretches them by DAEMONKIT_TEST_TIME_SCALE, a whole
// number (default 1).
inline std::chrono::milliseconds bound(std::chrono::milliseconds timeout) {
  const long factor = env_factor("DAEMONKIT_TEST_TIME_SCALE");
  return factor > 1 ? timeout * factor : timeout;
}

// How many rounds a stress test runs: @rounds divided by
// DAEMONKIT_TEST_WORK_DIVISOR (a whole number, default 1), at least one. A
// run that pauses at every hand-off explores interleavings by its pauses, not
// by volume, and takes many times longer per round.
inline unsigned work(unsigned rounds) {
  const long by = env_factor("DAEMONKIT_TEST_WORK_DIVISOR");
  if (by <= 1) return rounds;
  return std::max(1u, rounds / static_cast<unsigned>(by));
}

// Waits on the calling thread (without iterating any context) until @done
// returns true or @timeout (stretched by bound()) passes.
inline bool wait_until(const std::function<bool()> &done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + bound(timeout);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    g_usleep(1000);
  }
  return true;
}

// Runs a GMainLoop on a context on a thread of its own; the loop is quit (from
// inside the loop, so a quit before the loop runs is not lost) and the thread
// joined when the object goes.
class LoopThread {
 public:
  explicit LoopThread(GMainContext *context)
      : context_(g_main_context_ref(context)), loop_(g_main_loop_new(context, FALSE)) {
    std::promise<GThread *> started;
    auto self = started.get_future();
    thread_ = std::thread([this, &started] {
      started.set_value(g_thread_self());
      g_main_loop_run(loop_);
    });
    self_ = self.get();
  }
  ~LoopThread() {
    GSource *quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop *>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  LoopThread(const LoopThread &) = delete;
  LoopThread &operator=(const LoopThread &) = delete;

  GThread *thread() const { return self_; }

 private:
  GMainContext *context_;
  GMainLoop *loop_;
  std::thread thread_;
  GThread *self_ = nullptr;
};

// The kernel's thread id of the calling thread.
inline pid_t current_tid() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

// Whether thread @tid of this process sleeps in the kernel ('S' in its stat
// line), which for a thread that has announced a blocking call and does
// nothing else means it is blocked in that call.
inline bool thread_sleeps(pid_t tid) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  gchar *contents = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, nullptr, nullptr)) return false;
  // "tid (name) S ...": the name may hold blanks and parentheses.
  const char *end = strrchr(contents, ')');
  const bool sleeps = end != nullptr && end[1] == ' ' && end[2] == 'S';
  g_free(contents);
  return sleeps;
}

// Whether @signal is pending for thread @tid of this process: sent to it and
// not yet delivered (the thread's own set in its status file).
inline bool signal_pending_for(pid_t tid, int signal) {
  std::string path = "/proc/self/task/" + std::to_string(tid) + "/status";
  gchar *contents = nullptr;
  if (!g_file_get_contents(path.c_str(), &contents, nullptr, nullptr)) return false;
  const char *line = strstr(contents, "\nSigPnd:");
  bool pending = false;
  if (line != nullptr) {
    const unsigned long long set = g_ascii_strtoull(line + 8, nullptr, 16);
    pending = ((set >> (signal - 1)) & 1) != 0;
  }
  g_free(contents);
  return pending;
}

// A fresh directory under @parent (default: the temporary folder), removed
// with everything in it when the object goes away. Symbolic links inside are
// removed, never followed.
class TempDir {
 public:
  explicit TempDir(const std::string &parent = g_get_tmp_dir()) {
    std::string name = parent + "/dktest-XXXXXX";
    if (g_mkdtemp(&name[0]) != nullptr) path_ = name;
  }
  ~TempDir() {
    if (!path_.empty()) remove_tree(path_);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  // Empty when the directory could not be made.
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

  // The names in the directory, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    if (GDir *dir = g_dir_open(path_.c_str(), 0, nullptr)) {
      while (const gchar *name = g_dir_read_name(dir))
        names.emplace_back(name);
      g_dir_close(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  static void remove_tree(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
        while (const gchar *name = g_dir_read_name(dir))
          remove_tree(path + "/" + name);
        g_dir_close(dir);
      }
    }
    g_remove(path.c_str());
  }

 private:
  std::string path_;
};

struct ChildResult {
  bool exited = false;  // ended by itself before the timeout
  int status = 0;       // as waitpid() gives it
  std::string output;   // what the child wrote to stdout and stderr
};

// Runs @body in a forked child (no exec, so it also works where re-running
// the test executable is not possible) with stdout and stderr going to a
// pipe; the child exits with the value @body returns. The child is killed
// if it has not ended within @timeout.
inline ChildResult run_forked(const std::function<int()> &body,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  ChildResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return result;
  }
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    const int status = body();
    fflush(nullptr);  // _exit() drops what stdio still buffers
    _exit(status);
  }
  close(fds[1]);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto remaining_ms = [&] {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
  };
  for (;;) {
    struct pollfd pfd = {fds[0], POLLIN, 0};
    int ready = poll(&pfd, 1, remaining_ms());
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  for (;;) {
    pid_t done = waitpid(pid, &result.status, WNOHANG);
    if (done == pid) {
      result.exited = true;
      break;
    }
    if (done < 0 && errno != EINTR) break;
    if (remaining_ms() == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &result.status, 0);
      break;
    }
    g_usleep(1000);
  }
  return result;
}

// For a test that holds a thread of the library inside one of its locks:
// forks from a thread of its own (the fork may wait for that lock), running
// @body in the child, and calls @release once the forking thread sleeps, in
// the fork or waiting for the child. Returns what the child did; a child
// that inherited the lock held hangs and is killed after @timeout.
inline ChildResult fork_then_release(const std::function<int()> &body, const std::function<void()> &release,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::atomic<pid_t> forker_tid{0};
  std::atomic<bool> forked{false};
  ChildResult child;
  std::thread forker([&] {
    forker_tid = current_tid();
    child = run_forked(body, timeout);
    forked = true;
  });
  EXPECT_TRUE(wait_until([&] { return forked || (forker_tid != 0 && thread_sleeps(forker_tid)); }));
  g_usleep(20000);  // deeper into the sleep it was seen in
  release();
  forker.join();
  return child;
}

}  // namespace dktest

#endif  // DAEMONKIT_TESTUTIL_H
