// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// End-to-end tests of the example daemon, collectord: it runs as a child
// process, is driven with signals from outside like any daemon, and is judged
// by its log lines, its exit status and the state file it leaves.
#include <daemonkit/keyfileutil.h>
#include <fcntl.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"

extern char **environ;

namespace {

constexpr auto kWait = std::chrono::seconds(20);

// Skips the calling test where the daemon cannot be run: under the
// user-mode emulator a target program cannot start another one by itself,
// only through the script that DAEMONKIT_EMULATOR names.
#define SKIP_UNLESS_RUNNABLE()                                                                        \
  do {                                                                                                \
    if (g_getenv("DAEMONKIT_UNDER_EMULATOR") != nullptr && emulator().empty())                        \
      DKTEST_SKIP() << "under the user-mode emulator without DAEMONKIT_EMULATOR to start the daemon"; \
    if (daemon_path().empty()) DKTEST_SKIP() << "built without the examples";                         \
  } while (0)

// The program that runs a target program (given as its first argument), or
// empty where the daemon is started directly.
std::string emulator() {
  const gchar *script = g_getenv("DAEMONKIT_EMULATOR");
  return script != nullptr ? script : "";
}

std::string daemon_path() {
#ifdef DAEMON_PATH
  return DAEMON_PATH;
#else
  return {};
#endif
}

std::string read_file(const std::string &path) {
  gchar *contents = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) return {};
  std::string out(contents, length);
  g_free(contents);
  return out;
}

unsigned mode_of(const std::string &path) {
  GStatBuf st;
  return g_stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
}

// The log's lines. A library built to perturb the schedule names its seed on
// standard error once per process; that line is not the daemon's.
std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  gchar **split = g_strsplit(text.c_str(), "\n", -1);
  for (gchar **line = split; *line != nullptr; ++line)
    if (**line != '\0' && !g_str_has_prefix(*line, "daemonkit: schedule perturbation, "))
      lines.emplace_back(*line);
  g_strfreev(split);
  return lines;
}

// One run of the daemon in a private directory, with its standard output and
// standard error in DIR/log (started afresh by each start). The log's format is fixed by the environment:
// domain and thread name shown, no colour, no time.
class Daemon {
 public:
  Daemon() {
    gchar *dir = g_dir_make_tmp("collectord-XXXXXX", nullptr);
    dir_ = dir != nullptr ? dir : "";
    g_free(dir);
  }
  ~Daemon() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
      GDir *dir = g_dir_open(dir_.c_str(), 0, nullptr);
      const gchar *name;
      while (dir != nullptr && (name = g_dir_read_name(dir)) != nullptr)
        g_remove(path(name).c_str());
      if (dir != nullptr) g_dir_close(dir);
      g_rmdir(dir_.c_str());
    }
  }
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  std::string path(const std::string &name) const { return dir_ + "/" + name; }
  std::string state_path() const { return path("collectord.state"); }
  std::string config_path() const { return path("collectord.conf"); }
  std::string log() const { return read_file(path("log")); }

  // Starts the daemon with --state-dir and @args; @file_mask is its umask.
  bool start(std::vector<std::string> args, mode_t file_mask = 022) {
    args.insert(args.begin(), {daemon_path(), "--state-dir=" + dir_});
    if (!emulator().empty()) args.insert(args.begin(), emulator());
    std::vector<char *> argv;
    for (auto &arg : args)
      argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    std::vector<std::string> env_strings;
    for (char **entry = environ; *entry != nullptr; ++entry)
      if (!g_str_has_prefix(*entry, "FLOG_")) env_strings.emplace_back(*entry);
    env_strings.insert(env_strings.end(), {"FLOG_DOMAIN=1", "FLOG_THREAD=1", "FLOG_NO_COLOR=1"});
    std::vector<char *> envp;
    for (auto &entry : env_strings)
      envp.push_back(&entry[0]);
    envp.push_back(nullptr);

    int log_fd = open(path("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd < 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      dup2(log_fd, STDOUT_FILENO);
      dup2(log_fd, STDERR_FILENO);
      umask(file_mask);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(log_fd);
    return pid_ > 0;
  }

  void signal(int signal_number) const { ASSERT_EQ(0, kill(pid_, signal_number)); }

  bool log_has(const std::string &text) const { return log().find(text) != std::string::npos; }
  bool wait_for_log(const std::string &text) const {
    return dktest::wait_until([&] { return log_has(text); }, kWait);
  }
  bool wait_for_log_all(const std::vector<std::string> &texts) const {
    return dktest::wait_until(
        [&] {
          std::string current = log();
          for (const auto &text : texts)
            if (current.find(text) == std::string::npos) return false;
          return true;
        },
        kWait);
  }

  // The wait status once the daemon ended, or -1 (and the daemon killed) if
  // it did not end in time.
  int wait_exit() {
    int status = -1;
    bool ended = dktest::wait_until(
        [&] {
          pid_t got = waitpid(pid_, &status, WNOHANG);
          return got == pid_ || got < 0;
        },
        kWait);
    if (!ended) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      status = -1;
    }
    pid_ = -1;
    return status;
  }

  // Runs the daemon to its end with @args (for option handling) and returns
  // the wait status.
  int run(std::vector<std::string> args) { return start(std::move(args)) ? wait_exit() : -1; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

std::vector<std::string> for_each_worker(int workers, const std::string &format) {
  std::vector<std::string> out;
  for (int i = 1; i <= workers; i++) {
    gchar *text = g_strdup_printf(format.c_str(), i, i);
    out.emplace_back(text);
    g_free(text);
  }
  return out;
}

// The state file, loaded as a key file.
class StateFile {
 public:
  explicit StateFile(const std::string &path) : key_file_(g_key_file_new()) {
    loaded_ = g_key_file_load_from_file(key_file_, path.c_str(), G_KEY_FILE_NONE, nullptr);
  }
  ~StateFile() { g_key_file_free(key_file_); }
  StateFile(const StateFile &) = delete;
  StateFile &operator=(const StateFile &) = delete;

  bool loaded() const { return loaded_; }
  int integer(const char *group, const char *key) const {
    GError *error = nullptr;
    int value = g_key_file_get_integer(key_file_, group, key, &error);
    if (error != nullptr) {
      ADD_FAILURE() << "[" << group << "] " << key << ": " << error->message;
      g_error_free(error);
    }
    return value;
  }
  double number(const char *group, const char *key) const {
    return g_key_file_get_double(key_file_, group, key, nullptr);
  }
  std::string decoded(const char *group, const char *key) const {
    gchar *raw = g_key_file_get_string(key_file_, group, key, nullptr);
    if (raw == nullptr) return "<missing>";
    gchar *decoded = keyfile_decode(raw);
    std::string out = decoded != nullptr ? decoded : "<undecodable>";
    g_free(decoded);
    g_free(raw);
    return out;
  }

 private:
  GKeyFile *key_file_;
  bool loaded_ = false;
};

}  // namespace

// The whole life of the daemon: start with a configuration, reload a changed
// one on SIGHUP, report on SIGUSR1, stop on SIGTERM with the last state
// written atomically into a file whose permission bits it keeps.
TEST(ExampleDaemon, ReloadsReportsAndStopsCleanlyOnSignals) {
  SKIP_UNLESS_RUNNABLE();
  Daemon daemon;
  ASSERT_TRUE(g_file_set_contents(daemon.config_path().c_str(),
                                  "[collector]\nlabel=first\nscale=1.0\nthreshold=1000\n", -1, nullptr));
  // An existing state file that the operator made private to a group.
  ASSERT_TRUE(g_file_set_contents(daemon.state_path().c_str(), "", 0, nullptr));
  ASSERT_EQ(0, g_chmod(daemon.state_path().c_str(), 0640));

  ASSERT_TRUE(daemon.start(
      {"--config=" + daemon.config_path(), "--workers=3", "--interval=20", "--write-interval=100"}));
  ASSERT_TRUE(daemon.wait_for_log("(main) running: pid")) << daemon.log();
  ASSERT_TRUE(daemon.wait_for_log_all(for_each_worker(3, "(worker-%d) worker-%d: using configuration 1")))
      << daemon.log();

  // The label holds a newline and a '#': it must survive the state file.
  ASSERT_TRUE(g_file_set_contents(daemon.config_path().c_str(),
                                  "[collector]\nlabel=line one\\nline two # not a comment\nscale=2.0\n"
                                  "threshold=1000\n",
                                  -1, nullptr));
  daemon.signal(SIGHUP);
  ASSERT_TRUE(daemon.wait_for_log("(mainloop) SIGHUP: reloading the configuration")) << daemon.log();
  // Each worker asks the loop thread for the settings before each reading.
  ASSERT_TRUE(daemon.wait_for_log_all(for_each_worker(3, "(worker-%d) worker-%d: using configuration 2")))
      << daemon.log();

  daemon.signal(SIGUSR1);
  ASSERT_TRUE(daemon.wait_for_log_all(
      {"(mainloop) statistics: run 1; readings ", "(mainloop)   worker-3: readings "}))
      << daemon.log();

  daemon.signal(SIGTERM);
  int status = daemon.wait_exit();
  std::string log = daemon.log();
  ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << "\n" << log;
  EXPECT_EQ(0, WEXITSTATUS(status)) << log;

  // Shutdown order: workers joined, then the final write, then the loop.
  std::vector<std::string> lines = lines_of(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ("collectord:<MESSAGE > (main) stopped", lines.back());
  auto position = [&](const std::string &text) {
    for (size_t i = 0; i < lines.size(); i++)
      if (lines[i].find(text) != std::string::npos) return static_cast<long>(i);
    return -1L;
  };
  long stopping = position("(mainloop) SIGTERM: stopping");
  long final_write = position("(mainloop) final state written to " + daemon.state_path() + ": ");
  ASSERT_GE(stopping, 0) << log;
  ASSERT_GT(final_write, stopping) << log;
  for (const auto &stopped : for_each_worker(3, "(worker-%d) worker-%d stopped")) {
    long at = position(stopped);
    EXPECT_GT(at, stopping) << stopped << "\n" << log;
    EXPECT_LT(at, final_write) << stopped << "\n" << log;
  }
  // No alarm, no failure, and no diagnostic of the library (default domain).
  for (const auto &line : lines) {
    EXPECT_TRUE(g_str_has_prefix(line.c_str(), "collectord:<MESSAGE > (")) << line;
    EXPECT_FALSE(g_str_has_prefix(line.c_str(), "----:")) << line;
  }

  EXPECT_EQ(0640u, mode_of(daemon.state_path()));
  StateFile state(daemon.state_path());
  ASSERT_TRUE(state.loaded()) << read_file(daemon.state_path());
  EXPECT_EQ("line one\nline two # not a comment", state.decoded("collector", "label"));
  EXPECT_EQ(1, state.integer("collector", "run"));
  EXPECT_EQ(3, state.integer("collector", "workers"));
  EXPECT_EQ(1, state.integer("collector", "reloads"));
  EXPECT_EQ(0, state.integer("collector", "alarms"));
  EXPECT_GE(state.integer("collector", "writes"), 1);
  int total = 0;
  for (int i = 1; i <= 3; i++) {
    std::string group = "worker-" + std::to_string(i);
    EXPECT_EQ(group, state.decoded(group.c_str(), "name"));
    int readings = state.integer(group.c_str(), "readings");
    EXPECT_GT(readings, 0) << group;
    total += readings;
    // The last readings were taken with the reloaded scale of 2 (the sensors
    // read 17.5 to 26.5 unscaled).
    EXPECT_GE(state.number(group.c_str(), "last"), 35.0) << group;
  }
  // Every reading posted before the stop was aggregated, none dropped.
  EXPECT_EQ(total, state.integer("collector", "readings"));
  EXPECT_NE(std::string::npos, log.find(": " + std::to_string(total) + " readings from 3 workers")) << log;

  // The replacements left no temporary file behind.
  std::set<std::string> names;
  GDir *dir = g_dir_open(daemon.path("").c_str(), 0, nullptr);
  ASSERT_NE(nullptr, dir);
  for (const gchar *name; (name = g_dir_read_name(dir)) != nullptr;)
    names.insert(name);
  g_dir_close(dir);
  EXPECT_EQ((std::set<std::string>{"collectord.conf", "collectord.state", "log"}), names);
}

// SIGINT stops the daemon like SIGTERM; a new state file gets 0644 whatever
// the umask, and the next run picks up the run counter through it.
TEST(ExampleDaemon, StopsOnSigintAndResumesFromItsStateFile) {
  SKIP_UNLESS_RUNNABLE();
  Daemon daemon;
  for (int run = 1; run <= 2; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_TRUE(daemon.start({"--workers=2", "--interval=20", "--write-interval=50"}, 077));
    ASSERT_TRUE(daemon.wait_for_log_all(for_each_worker(2, "(worker-%d) worker-%d: using configuration 1")))
        << daemon.log();
    if (run == 2) {
      EXPECT_TRUE(daemon.log_has("(main) previous state: run 1, last written 20")) << daemon.log();
    }
    daemon.signal(SIGINT);
    int status = daemon.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << "wait status " << status << "\n" << daemon.log();
    EXPECT_EQ(0, WEXITSTATUS(status)) << daemon.log();
    EXPECT_TRUE(daemon.log_has("(mainloop) SIGINT: stopping")) << daemon.log();

    EXPECT_EQ(0644u, mode_of(daemon.state_path()));
    StateFile state(daemon.state_path());
    ASSERT_TRUE(state.loaded());
    EXPECT_EQ(run, state.integer("collector", "run"));
    EXPECT_EQ("collector", state.decoded("collector", "label"));
    EXPECT_EQ(0, state.integer("collector", "reloads"));
  }
}

// A configuration that does not parse, or holds a bad number, is refused on
// SIGHUP and the daemon keeps running with the one it had.
TEST(ExampleDaemon, KeepsItsConfigurationWhenTheReloadFails) {
  SKIP_UNLESS_RUNNABLE();
  Daemon daemon;
  ASSERT_TRUE(g_file_set_contents(daemon.config_path().c_str(), "[collector]\nlabel=kept\n", -1, nullptr));
  ASSERT_TRUE(daemon.start({"--config=" + daemon.config_path(), "--workers=1", "--interval=20"}));
  ASSERT_TRUE(daemon.wait_for_log("(worker-1) worker-1: using configuration 1")) << daemon.log();

  const std::string refused =
      "collectord:<WARNING > (mainloop) cannot reload the configuration, keeping configuration 1: ";
  const char *bad_configurations[] = {
      "this is not a key file\n",
      "[collector]\nlabel=new\nscale=many\n",
      "[collector]\nlabel=new\nscale=-1\n",
  };
  size_t attempts = 0;
  for (const char *bad : bad_configurations) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(g_file_set_contents(daemon.config_path().c_str(), bad, -1, nullptr));
    daemon.signal(SIGHUP);
    ++attempts;
    ASSERT_TRUE(dktest::wait_until(
        [&] {
          size_t seen = 0;
          for (const auto &line : lines_of(daemon.log()))
            seen += line.find(refused) == 0;
          return seen == attempts;
        },
        kWait))
        << daemon.log();
  }
  daemon.signal(SIGTERM);
  int status = daemon.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << daemon.log();
  EXPECT_EQ(0, WEXITSTATUS(status)) << daemon.log();
  EXPECT_FALSE(daemon.log_has("using configuration 2")) << daemon.log();

  StateFile state(daemon.state_path());
  ASSERT_TRUE(state.loaded());
  EXPECT_EQ("kept", state.decoded("collector", "label"));
  EXPECT_EQ(0, state.integer("collector", "reloads"));
}

// A state file that cannot be written is reported at every attempt, and a
// lost final state makes the exit status a failure.
TEST(ExampleDaemon, FailsWhenItCannotWriteItsState) {
  SKIP_UNLESS_RUNNABLE();
  Daemon daemon;
  // A later --state-dir wins over the one every start passes.
  const std::string missing = daemon.path("missing");
  ASSERT_TRUE(
      daemon.start({"--state-dir=" + missing, "--workers=1", "--interval=20", "--write-interval=20"}));
  const std::string warning =
      "collectord:<WARNING > (mainloop) cannot write the state file: Failed to "
      "create temporary file: No such file or directory";
  ASSERT_TRUE(daemon.wait_for_log(warning)) << daemon.log();
  daemon.signal(SIGTERM);
  int status = daemon.wait_exit();
  std::string log = daemon.log();
  ASSERT_TRUE(WIFEXITED(status)) << log;
  EXPECT_EQ(1, WEXITSTATUS(status)) << log;
  EXPECT_FALSE(daemon.log_has("final state written")) << log;
  EXPECT_TRUE(daemon.log_has("(main) stopped")) << log;
  EXPECT_FALSE(g_file_test(missing.c_str(), G_FILE_TEST_EXISTS));
}

// GLib's option conventions: --help succeeds, bad options fail with a hint.
TEST(ExampleDaemon, HandlesItsOptionsTheGLibWay) {
  SKIP_UNLESS_RUNNABLE();
  struct Case {
    std::vector<std::string> args;
    int exit_status;
    std::vector<std::string> output;
  } cases[] = {
      {{"--help"}, 0, {"Usage:", "--state-dir=DIR", "--config=FILE", "SIGHUP", "FLOG_THREAD"}},
      {{"--workers=0"}, 1, {"--workers must be between 1 and 16", "Try \"collectord --help\""}},
      {{"--no-such-option"}, 1, {"Unknown option --no-such-option"}},
      {{"surplus"}, 1, {"Unexpected argument surplus"}},
      {{"--config=/nonexistent/collectord.conf"}, 1, {"<CRITICAL> (main) cannot load the configuration: "}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args[0]);
    Daemon daemon;
    int status = daemon.run(c.args);
    std::string log = daemon.log();
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(c.exit_status, WEXITSTATUS(status)) << log;
    for (const auto &text : c.output)
      EXPECT_NE(std::string::npos, log.find(text)) << text << "\n" << log;
    EXPECT_FALSE(g_file_test(daemon.state_path().c_str(), G_FILE_TEST_EXISTS));
  }
}
