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
#include <linux/capability.h>
#include <locale.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// The daemon built with its own notification sender where the main build
// uses libsystemd's; empty where there is only the one.
std::string builtin_notify_daemon_path() {
#ifdef BUILTIN_NOTIFY_DAEMON_PATH
  return BUILTIN_NOTIFY_DAEMON_PATH;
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

  // What the next starts add to the environment ("NAME=value"), which
  // program they run, and whether they pass --state-dir.
  void set_environment(std::vector<std::string> env) { extra_env_ = std::move(env); }
  void set_program(std::string program) { program_ = std::move(program); }
  void set_pass_state_dir(bool pass) { pass_state_dir_ = pass; }
  // Whether the next starts run without CAP_DAC_OVERRIDE, so that file
  // permissions hold for a daemon run by root.
  void set_drop_dac_override(bool drop) { drop_dac_override_ = drop; }
  // The daemon runs as the first process of a PID namespace of its own, in
  // which no other process is seen; the process signal() reaches is the one
  // waiting for it then, which exits with the daemon's status (125: no
  // namespace). For run() only.
  void set_own_pid_namespace(bool own) { own_pid_namespace_ = own; }
  pid_t pid() const { return pid_; }

  // Starts the daemon with --state-dir and @args; @file_mask is its umask.
  bool start(std::vector<std::string> args, mode_t file_mask = 022) {
    if (pass_state_dir_) args.insert(args.begin(), "--state-dir=" + dir_);
    args.insert(args.begin(), program_);
    if (!emulator().empty()) args.insert(args.begin(), emulator());
    std::vector<char *> argv;
    for (auto &arg : args)
      argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    std::vector<std::string> env_strings;
    // Nothing of a service manager that may run the tests themselves.
    for (char **entry = environ; *entry != nullptr; ++entry)
      if (!g_str_has_prefix(*entry, "FLOG_") && !g_str_has_prefix(*entry, "NOTIFY_SOCKET=") &&
          !g_str_has_prefix(*entry, "WATCHDOG_") && !g_str_has_prefix(*entry, "STATE_DIRECTORY="))
        env_strings.emplace_back(*entry);
    env_strings.insert(env_strings.end(), {"FLOG_DOMAIN=1", "FLOG_THREAD=1", "FLOG_NO_COLOR=1"});
    // Each extra entry replaces the one of the same name; a bare NAME (no
    // '=') removes it.
    for (const auto &entry : extra_env_) {
      const size_t equals = entry.find('=');
      const std::string prefix = entry.substr(0, equals) + "=";
      env_strings.erase(
          std::remove_if(env_strings.begin(), env_strings.end(),
                         [&](const std::string &e) { return g_str_has_prefix(e.c_str(), prefix.c_str()); }),
          env_strings.end());
      if (equals != std::string::npos) env_strings.push_back(entry);
    }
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
      // Gone from the bounding set, the capability is not given to root's
      // program at exec.
      if (drop_dac_override_ && prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0) _exit(126);
      if (own_pid_namespace_) {
        if (unshare(CLONE_NEWPID) != 0) _exit(125);
        pid_t inner = fork();
        if (inner < 0) _exit(125);
        if (inner > 0) {
          int inner_status;
          while (waitpid(inner, &inner_status, 0) < 0)
            if (errno != EINTR) _exit(125);
          _exit(WIFEXITED(inner_status) ? WEXITSTATUS(inner_status) : 128 + WTERMSIG(inner_status));
        }
      }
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
  std::vector<std::string> extra_env_;
  std::string program_ = daemon_path();
  bool pass_state_dir_ = true;
  bool drop_dac_override_ = false;
  bool own_pid_namespace_ = false;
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
  EXPECT_EQ((std::set<std::string>{"collectord.conf", "collectord.lock", "collectord.state", "log"}), names);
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

// A configuration that does not parse, holds a bad number (not one, not a
// finite one, out of range) or is not a regular file of a sensible size is
// refused on SIGHUP and the daemon keeps running with the one it had. A FIFO
// or a device is refused without waiting on it, so SIGTERM still stops the
// daemon afterwards.
TEST(ExampleDaemon, KeepsItsConfigurationWhenTheReloadFails) {
  SKIP_UNLESS_RUNNABLE();
  Daemon daemon;
  const std::string config = daemon.config_path();
  ASSERT_TRUE(g_file_set_contents(config.c_str(), "[collector]\nlabel=kept\n", -1, nullptr));
  ASSERT_TRUE(daemon.start({"--config=" + config, "--workers=1", "--interval=20"}));
  ASSERT_TRUE(daemon.wait_for_log("(worker-1) worker-1: using configuration 1")) << daemon.log();

  auto contents = [&](std::string text) {
    return
        [&config, text] { return g_file_set_contents(config.c_str(), text.c_str(), -1, nullptr) != FALSE; };
  };
  struct Case {
    const char *name;
    std::function<bool()> make;  // puts the bad configuration in place
    const char *reason;          // in the refusal
  };
  const Case cases[] = {
      {"not a key file", contents("[collector]\nlabel=new\nthis is not a key file\n"),
       ", line 3: not a [group], a key=value pair in a group or a comment"},
      {"a key before any group", contents("label=new\n"), ", line 1: not a [group]"},
      {"not a number", contents("[collector]\nlabel=new\nscale=many\n"), ": [collector] scale: not a number"},
      {"negative scale", contents("[collector]\nlabel=new\nscale=-1\n"),
       ": [collector] scale: out of its range (above 0 and at most 1000000)"},
      {"zero scale", contents("[collector]\nlabel=new\nscale=0\n"), ": [collector] scale: out of its range"},
      {"huge scale", contents("[collector]\nlabel=new\nscale=1e7\n"),
       ": [collector] scale: out of its range"},
      {"huge threshold", contents("[collector]\nlabel=new\nthreshold=-1e300\n"),
       ": [collector] threshold: out of its range"},
      {"scale nan", contents("[collector]\nlabel=new\nscale=nan\n"),
       ": [collector] scale: not a finite number"},
      {"threshold inf", contents("[collector]\nlabel=new\nthreshold=inf\n"),
       ": [collector] threshold: not a finite number"},
      {"scale -inf", contents("[collector]\nlabel=new\nscale=-inf\n"), ": [collector] scale: not a finite"},
      {"label not UTF-8", contents("[collector]\nlabel=caf\xe9\n"), ": [collector] label: not UTF-8 text"},
      {"label with a bad escape", contents("[collector]\nlabel=a\\qb\n"),
       ": [collector] label: not valid text (a bad escape sequence)"},
      {"label too long", contents("[collector]\nlabel=" + std::string(16385, 'x') + "\n"),
       ": [collector] label: longer than 16384 bytes"},
      {"too large", contents("[collector]\nlabel=new\n#" + std::string(70000, 'x') + "\n"),
       ": larger than 65536 bytes"},
      {"a FIFO", [&] { return mkfifo(config.c_str(), 0600) == 0; }, ": not a regular file"},
      {"a link to a device", [&] { return symlink("/dev/zero", config.c_str()) == 0; },
       ": a symbolic link, not followed"},
      {"a link to a good configuration",
       [&] {
         return g_file_set_contents(daemon.path("good.conf").c_str(), "[collector]\nlabel=new\n", -1,
                                    nullptr) &&
                symlink(daemon.path("good.conf").c_str(), config.c_str()) == 0;
       },
       ": a symbolic link, not followed"},
      {"another user's file",
       [&] { return contents("[collector]\nlabel=new\n")() && chown(config.c_str(), 65534, 65534) == 0; },
       ": belongs to user 65534, neither root nor this daemon's user"},
      {"a directory", [&] { return g_mkdir(config.c_str(), 0700) == 0; }, ": not a regular file"},
  };
  const std::string refused =
      "collectord:<WARNING > (mainloop) cannot reload the configuration, keeping configuration 1: ";
  size_t attempts = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Only root can give a file away.
    if (geteuid() != 0 && strcmp(c.name, "another user's file") == 0) continue;
    dktest::TempDir::remove_tree(config);
    ASSERT_TRUE(c.make());
    daemon.signal(SIGHUP);
    ++attempts;
    std::string last;
    ASSERT_TRUE(dktest::wait_until(
        [&] {
          size_t seen = 0;
          for (const auto &line : lines_of(daemon.log())) {
            if (line.find(refused) != 0) continue;
            ++seen;
            last = line;
          }
          return seen == attempts;
        },
        kWait))
        << daemon.log();
    EXPECT_NE(std::string::npos, last.find(refused + config + c.reason)) << last;
  }
  dktest::TempDir::remove_tree(config);
  daemon.signal(SIGTERM);
  int status = daemon.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << daemon.log();
  EXPECT_EQ(0, WEXITSTATUS(status)) << daemon.log();
  EXPECT_FALSE(daemon.log_has("using configuration 2")) << daemon.log();
  EXPECT_FALSE(daemon.log_has("nan")) << daemon.log();
  // The refusals name the file and the key, never what the file holds.
  EXPECT_FALSE(daemon.log_has("this is not")) << daemon.log();
  EXPECT_FALSE(daemon.log_has("many")) << daemon.log();

  StateFile state(daemon.state_path());
  ASSERT_TRUE(state.loaded());
  EXPECT_EQ("kept", state.decoded("collector", "label"));
  EXPECT_EQ(0, state.integer("collector", "reloads"));
  EXPECT_GT(state.integer("worker-1", "readings"), 0);
  EXPECT_GE(state.number("worker-1", "last"), 17.0);
}

// At start-up a configuration that is not a regular file ends the daemon
// with a failure at once instead of waiting on it, and a link is not followed.
TEST(ExampleDaemon, RefusesToStartFromAConfigurationThatIsNotAFile) {
  SKIP_UNLESS_RUNNABLE();
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link to a device");
    Daemon daemon;
    const std::string config = daemon.config_path();
    ASSERT_EQ(0, fifo ? mkfifo(config.c_str(), 0600) : symlink("/dev/zero", config.c_str()));
    int status = daemon.run({"--config=" + config});
    std::string log = daemon.log();
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(1, WEXITSTATUS(status)) << log;
    EXPECT_TRUE(daemon.log_has("collectord:<CRITICAL> (main) cannot load the configuration: " + config +
                               (fifo ? ": not a regular file\n" : ": a symbolic link, not followed\n")))
        << log;
  }
}

// A run counter at its largest value stays there instead of overflowing.
TEST(ExampleDaemon, RunCounterStopsAtItsLargestValue) {
  SKIP_UNLESS_RUNNABLE();
  Daemon daemon;
  ASSERT_TRUE(g_file_set_contents(daemon.state_path().c_str(), "[collector]\nrun=2147483647\n", -1, nullptr));
  ASSERT_TRUE(daemon.start({"--workers=1", "--interval=20", "--write-interval=20"}));
  ASSERT_TRUE(daemon.wait_for_log("(worker-1) worker-1: using configuration 1")) << daemon.log();
  EXPECT_TRUE(daemon.log_has("(main) previous state: run 2147483647, last written (unknown)\n"))
      << daemon.log();
  daemon.signal(SIGUSR1);
  ASSERT_TRUE(daemon.wait_for_log("(mainloop) statistics: run 2147483647; ")) << daemon.log();
  daemon.signal(SIGTERM);
  int status = daemon.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << daemon.log();
  EXPECT_EQ(0, WEXITSTATUS(status)) << daemon.log();
  StateFile state(daemon.state_path());
  ASSERT_TRUE(state.loaded());
  EXPECT_EQ(2147483647, state.integer("collector", "run"));
}

// Text from outside, from the state file, the configuration or the command
// line, is escaped in the log: no file can forge a line or send terminal
// controls. Only printable ASCII passes: a reader may take C1 controls
// (U+0085, also as a lone byte) or U+2028 for line ends, and invalid UTF-8
// for anything.
TEST(ExampleDaemon, EscapesWhatItLogsFromOutside) {
  SKIP_UNLESS_RUNNABLE();
  Daemon daemon;
  const std::string forged = "collectord:<CRITICAL> (main) forged";
  gchar *updated = keyfile_encode(("yesterday\n" + forged + "\033[2J\xc2\x85" + forged + "\xe2\x80\xa8" +
                                   forged + "\x85" + forged +
                                   "\xc2\x9b"
                                   "2J")
                                      .c_str());
  ASSERT_NE(nullptr, updated);
  ASSERT_TRUE(g_file_set_contents(daemon.state_path().c_str(),
                                  ("[collector]\nrun=4\nupdated=" + std::string(updated) + "\n").c_str(), -1,
                                  nullptr));
  g_free(updated);
  const std::string config = daemon.path("odd\n" + forged + ".conf");
  ASSERT_TRUE(g_file_set_contents(config.c_str(), "[collector]\nlabel=a\\nb\nthreshold=1000\n", -1, nullptr));

  ASSERT_TRUE(daemon.start({"--config=" + config, "--workers=1", "--interval=20"}));
  ASSERT_TRUE(daemon.wait_for_log("(worker-1) worker-1: using configuration 1")) << daemon.log();
  // GLib's parse error would quote the offending line.
  ASSERT_TRUE(g_file_set_contents(config.c_str(), "[collector]\nnot a\rpair \033[2J\n", -1, nullptr));
  daemon.signal(SIGHUP);
  ASSERT_TRUE(daemon.wait_for_log("cannot reload the configuration")) << daemon.log();
  daemon.signal(SIGTERM);
  int status = daemon.wait_exit();
  std::string log = daemon.log();
  ASSERT_TRUE(WIFEXITED(status)) << log;
  EXPECT_EQ(0, WEXITSTATUS(status)) << log;

  const std::string escaped_forged = "\\ncollectord:<CRITICAL> (main) forged";
  EXPECT_NE(std::string::npos,
            log.find("(main) previous state: run 4, last written yesterday" + escaped_forged +
                     "\\033[2J\\u0085" + forged + "\\u2028" + forged + "\\x85" + forged + "\\u009b2J\n"))
      << log;
  EXPECT_NE(std::string::npos, log.find("(main) configuration 1 from " + daemon.path("odd") + escaped_forged +
                                        ".conf: label \"a\\nb\""))
      << log;
  EXPECT_NE(std::string::npos, log.find(".conf, line 2: not a [group], a key=value pair")) << log;
  EXPECT_EQ(std::string::npos, log.find("pair \\033")) << log;
  for (const auto &line : lines_of(log))
    EXPECT_TRUE(g_str_has_prefix(line.c_str(), "collectord:<MESSAGE > (") ||
                g_str_has_prefix(line.c_str(), "collectord:<WARNING > (mainloop) cannot reload"))
        << line;
  for (char c : log)
    ASSERT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << (static_cast<unsigned>(c) & 0xffu) << "\n"
                                                      << log;
}

// GLib's option conventions: --help succeeds, bad options fail with a hint.
TEST(ExampleDaemon, HandlesItsOptionsTheGLibWay) {
  SKIP_UNLESS_RUNNABLE();
  struct Case {
    std::vector<std::string> args;
    int exit_status;
    std::vector<std::string> output;
  } cases[] = {
      {{"--help"},
       0,
       {"Usage:", "--state-dir=DIR", "--config=FILE", "SIGHUP", "FLOG_THREAD", "STATE_DIRECTORY",
        "--log=stdout|syslog", "--color=auto|always|never", "WATCHDOG_USEC"}},
      {{"--workers=0"}, 1, {"--workers must be between 1 and 16", "Try \"collectord --help\""}},
      {{"--log=journal"}, 1, {"--log must be stdout or syslog"}},
      {{"--color=sometimes"}, 1, {"--color must be auto, always or never"}},
      {{"--no-such-option"}, 1, {"Unknown option --no-such-option"}},
      {{"surplus"}, 1, {"Unexpected argument surplus"}},
      {{"--config=/nonexistent/collectord.conf"},
       1,
       {"<CRITICAL> (main) cannot load the configuration: /nonexistent/collectord.conf: cannot open: No "
        "such "}},
      // Logged to syslog (its socket may well be missing), a fatal error
      // reaches standard error too.
      {{"--log=syslog", "--config=/nonexistent/collectord.conf"},
       1,
       {"collectord: cannot load the configuration: /nonexistent/collectord.conf: cannot open: No such "}},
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
  // The daemon takes its locale from the environment (setlocale() at start):
  // in a UTF-8 one GLib writes UTF-8, where the C locale has it write ASCII.
  // Not every system has C.UTF-8; where this process cannot set it, neither
  // can the daemon, and only the C locale's form is checked.
  const std::string saved = setlocale(LC_ALL, nullptr);
  const bool have_utf8 = setlocale(LC_ALL, "C.UTF-8") != nullptr;
  setlocale(LC_ALL, saved.c_str());
  struct LocaleCase {
    const char *locale;
    const char *usage;
  } locales[] = {{"C", "collectord [OPTION?]"}, {"C.UTF-8", "collectord [OPTION\xe2\x80\xa6]"}};
  for (const auto &c : locales) {
    if (!have_utf8 && strcmp(c.locale, "C") != 0) continue;
    Daemon daemon;
    daemon.set_environment({std::string("LC_ALL=") + c.locale});
    int status = daemon.run({"--help"});
    ASSERT_TRUE(WIFEXITED(status)) << daemon.log();
    EXPECT_EQ(0, WEXITSTATUS(status)) << daemon.log();
    EXPECT_TRUE(daemon.log_has(c.usage)) << c.locale << "\n" << daemon.log();
  }
}

namespace {

// The service manager's end of the notification protocol: a datagram socket
// bound to a path, or to a name in the abstract namespace ("@name" in
// NOTIFY_SOCKET).
class NotifySocket {
 public:
  NotifySocket(const std::string &name, bool abstract) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || name.size() + 1 > sizeof address.sun_path) return;
    socklen_t length;
    if (abstract) {
      memcpy(address.sun_path + 1, name.data(), name.size());
      length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
      address_ = "@" + name;
    } else {
      memcpy(address.sun_path, name.c_str(), name.size() + 1);
      length = static_cast<socklen_t>(sizeof address);
      address_ = name;
    }
    if (bind(fd_, reinterpret_cast<struct sockaddr *>(&address), length) != 0) address_.clear();
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
  }
  NotifySocket(const NotifySocket &) = delete;
  NotifySocket &operator=(const NotifySocket &) = delete;

  // Empty when the socket could not be bound.
  const std::string &address() const { return address_; }

  // Gathers notifications (one string per datagram) until @done is true of
  // them or @timeout passes; returns the last value of @done.
  bool receive_until(const std::function<bool(const std::vector<std::string> &)> &done,
                     std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done(received_)) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      struct pollfd pfd = {fd_, POLLIN, 0};
      int ready = poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      char buffer[4096];
      ssize_t got = recv(fd_, buffer, sizeof buffer, 0);
      if (got >= 0) received_.emplace_back(buffer, static_cast<size_t>(got));
    }
    return true;
  }
  const std::vector<std::string> &received() const { return received_; }

 private:
  int fd_ = -1;
  std::string address_;
  std::vector<std::string> received_;
};

size_t count_of(const std::vector<std::string> &messages, const std::string &message) {
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
}

}  // namespace

// The notification protocol as a service manager sees it: READY=1 once the
// first state is on disk, WATCHDOG=1 at half of WATCHDOG_USEC (none when
// WATCHDOG_PID names another process), STOPPING=1 on SIGTERM and nothing
// after it; through libsystemd and through the built-in sender, to a socket
// path and to an abstract name.
TEST(ExampleDaemon, NotifiesItsServiceManager) {
  SKIP_UNLESS_RUNNABLE();
  std::vector<std::pair<std::string, std::string>> programs = {{"the daemon", daemon_path()}};
  if (!builtin_notify_daemon_path().empty())
    programs.emplace_back("the built-in sender", builtin_notify_daemon_path());
  struct Case {
    bool abstract;
    bool watchdog_for_us;
  };
  const Case cases[] = {{false, true}, {true, true}, {false, false}};
  int serial = 0;
  for (const auto &program : programs) {
    for (const Case &c : cases) {
      SCOPED_TRACE(program.first + (c.abstract ? ", abstract socket" : ", socket path") +
                   (c.watchdog_for_us ? "" : ", WATCHDOG_PID of another process"));
      Daemon daemon;
      std::string name = c.abstract
                             ? "dktest-notify-" + std::to_string(getpid()) + "-" + std::to_string(++serial)
                             : daemon.path("notify");
      NotifySocket manager(name, c.abstract);
      ASSERT_FALSE(manager.address().empty()) << strerror(errno);
      std::vector<std::string> env = {"NOTIFY_SOCKET=" + manager.address(), "WATCHDOG_USEC=100000"};
      if (!c.watchdog_for_us) env.emplace_back("WATCHDOG_PID=1");
      daemon.set_environment(env);
      daemon.set_program(program.second);
      ASSERT_TRUE(daemon.start({"--workers=1", "--interval=20", "--write-interval=60000"}));

      ASSERT_TRUE(manager.receive_until([](const auto &got) { return count_of(got, "READY=1") > 0; }, kWait))
          << daemon.log();
      // The first state is written before readiness, not by the timer.
      StateFile first(daemon.state_path());
      EXPECT_TRUE(first.loaded());
      if (c.watchdog_for_us) {
        EXPECT_TRUE(
            manager.receive_until([](const auto &got) { return count_of(got, "WATCHDOG=1") >= 3; }, kWait))
            << daemon.log();
      } else {
        // Several periods pass without a ping.
        ASSERT_TRUE(daemon.wait_for_log("(worker-1) worker-1: using configuration 1")) << daemon.log();
        manager.receive_until([](const auto &) { return false; }, std::chrono::milliseconds(500));
        EXPECT_EQ(0u, count_of(manager.received(), "WATCHDOG=1"));
      }

      daemon.signal(SIGTERM);
      EXPECT_TRUE(
          manager.receive_until([](const auto &got) { return count_of(got, "STOPPING=1") > 0; }, kWait))
          << daemon.log();
      int status = daemon.wait_exit();
      ASSERT_TRUE(WIFEXITED(status)) << daemon.log();
      EXPECT_EQ(0, WEXITSTATUS(status)) << daemon.log();
      manager.receive_until([](const auto &) { return false; }, std::chrono::milliseconds(50));

      const auto &got = manager.received();
      EXPECT_EQ(1u, count_of(got, "READY=1"));
      EXPECT_EQ(1u, count_of(got, "STOPPING=1"));
      EXPECT_EQ(got.size(), 2 + count_of(got, "WATCHDOG=1")) << testing::PrintToString(got);
      auto ready = std::find(got.begin(), got.end(), "READY=1");
      auto stopping = std::find(got.begin(), got.end(), "STOPPING=1");
      EXPECT_LT(ready, stopping);
      EXPECT_FALSE(daemon.log_has("cannot notify")) << daemon.log();
    }
  }
}

// Without --state-dir the state goes into the first directory of systemd's
// STATE_DIRECTORY list.
TEST(ExampleDaemon, TakesItsStateDirectoryFromTheServiceManager) {
  SKIP_UNLESS_RUNNABLE();
  Daemon daemon;
  daemon.set_pass_state_dir(false);
  daemon.set_environment({"STATE_DIRECTORY=" + daemon.path("") + ":" + daemon.path("second")});
  ASSERT_TRUE(daemon.start({"--workers=1", "--interval=20"}));
  ASSERT_TRUE(daemon.wait_for_log("state file " + daemon.state_path() + "\n")) << daemon.log();
  daemon.signal(SIGTERM);
  int status = daemon.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << daemon.log();
  EXPECT_EQ(0, WEXITSTATUS(status)) << daemon.log();
  EXPECT_TRUE(StateFile(daemon.state_path()).loaded());
}

// Colour: always and never as asked, auto only on a terminal (the log here
// is a file), and the coloured line is the library's. --log=syslog leaves
// standard output empty. Thread names are shown without FLOG_THREAD.
TEST(ExampleDaemon, ChoosesItsLogDestinationAndColour) {
  SKIP_UNLESS_RUNNABLE();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char *line_start;  // how every line begins (an alarm is a warning)
    const char *main_line;   // how main's first line begins; nullptr: no output at all
  };
  const Case cases[] = {
      {{"--color=always"},
       {},
       "collectord:\033[3",
       "collectord:\033[32;01m<MESSAGE >\033[37;00m (main) running: pid "},
      {{"--color=never"}, {"FLOG_NO_COLOR"}, "collectord:<", "collectord:<MESSAGE > (main) running: pid "},
      {{"--color=auto"},
       {"FLOG_NO_COLOR", "FLOG_THREAD"},
       "collectord:<",
       "collectord:<MESSAGE > (main) running: pid "},
      {{}, {"FLOG_NO_COLOR"}, "collectord:<", "collectord:<MESSAGE > (main) running: pid "},
      {{"--log=stdout"}, {"FLOG_NO_COLOR"}, "collectord:<", "collectord:<MESSAGE > (main) running: pid "},
      {{"--log=syslog"}, {}, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no option" : c.args[0]);
    Daemon daemon;
    daemon.set_environment(c.env);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--workers=1", "--interval=20"});
    ASSERT_TRUE(daemon.start(args));
    ASSERT_TRUE(dktest::wait_until([&] { return StateFile(daemon.state_path()).loaded(); }, kWait))
        << daemon.log();
    daemon.signal(SIGTERM);
    int status = daemon.wait_exit();
    std::string log = daemon.log();
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(0, WEXITSTATUS(status)) << log;
    if (c.main_line == nullptr) {
      EXPECT_EQ(std::vector<std::string>{}, lines_of(log)) << log;
    } else {
      // The workers may log before main does.
      bool found = false;
      for (const auto &line : lines_of(log)) {
        EXPECT_TRUE(g_str_has_prefix(line.c_str(), c.line_start)) << line;
        found = found || g_str_has_prefix(line.c_str(), c.main_line);
      }
      EXPECT_TRUE(found) << log;
    }
  }
}

namespace {

// A daemon that file permissions bind although it runs as root (no
// CAP_DAC_OVERRIDE), with its state in the folder "state" of its own and a
// service manager listening.
struct UnprivilegedDaemon {
  UnprivilegedDaemon() : folder(daemon.path("state")), manager(daemon.path("notify"), false) {
    daemon.set_drop_dac_override(true);
    daemon.set_environment({"NOTIFY_SOCKET=" + manager.address()});
    made_folder = g_mkdir(folder.c_str(), 0755) == 0;
  }
  bool ready() const { return made_folder && !manager.address().empty(); }

  Daemon daemon;
  std::string folder;
  NotifySocket manager;
  bool made_folder = false;
};

}  // namespace

// A state folder that cannot be written ends the start with a failure that
// names the folder, before "running" and before readiness: a missing folder
// (the lock cannot be taken) and one the daemon may not write into.
TEST(ExampleDaemon, RefusesToStartWithoutAWritableStateFolder) {
  SKIP_UNLESS_RUNNABLE();
  if (geteuid() != 0) DKTEST_SKIP() << "needs root to run the daemon without CAP_DAC_OVERRIDE";
  {
    Daemon daemon;
    // A later --state-dir wins over the one every start passes.
    const std::string missing = daemon.path("missing");
    int status = daemon.run({"--state-dir=" + missing, "--workers=1", "--interval=20"});
    std::string log = daemon.log();
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(1, WEXITSTATUS(status)) << log;
    EXPECT_TRUE(daemon.log_has("collectord:<CRITICAL> (main) cannot lock the state folder " + missing +
                               ": collectord.lock: No such file or directory\n"))
        << log;
    EXPECT_FALSE(g_file_test(missing.c_str(), G_FILE_TEST_EXISTS));
  }
  UnprivilegedDaemon run;
  ASSERT_TRUE(run.ready()) << strerror(errno);
  Daemon &daemon = run.daemon;
  NotifySocket &manager = run.manager;
  const std::string &folder = run.folder;
  ASSERT_EQ(0, chmod(folder.c_str(), 0555));
  int status = daemon.run({"--state-dir=" + folder, "--workers=2", "--interval=20", "--write-interval=20"});
  std::string log = daemon.log();
  ASSERT_TRUE(WIFEXITED(status)) << log;
  EXPECT_EQ(1, WEXITSTATUS(status)) << log;
  EXPECT_TRUE(daemon.log_has("collectord:<CRITICAL> (main) cannot lock the state folder " + folder +
                             ": collectord.lock: Permission denied\n"))
      << log;

  // The lock can be taken (its file is there), the state file cannot be
  // written.
  ASSERT_EQ(0, chmod(folder.c_str(), 0755));
  ASSERT_TRUE(g_file_set_contents((folder + "/collectord.lock").c_str(), "", 0, nullptr));
  ASSERT_EQ(0, chmod(folder.c_str(), 0555));
  status = daemon.run({"--state-dir=" + folder, "--workers=2", "--interval=20", "--write-interval=20"});
  log = daemon.log();
  ASSERT_TRUE(WIFEXITED(status)) << log;
  EXPECT_EQ(1, WEXITSTATUS(status)) << log;
  EXPECT_TRUE(daemon.log_has("collectord:<CRITICAL> (main) cannot write the state file into the folder " +
                             folder + ": Failed to create temporary file: Permission denied\n"))
      << log;
  EXPECT_FALSE(daemon.log_has("running")) << log;
  EXPECT_FALSE(daemon.log_has("<WARNING >")) << log;
  EXPECT_TRUE(daemon.log_has("(main) stopped")) << log;
  manager.receive_until([](const auto &) { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(0u, count_of(manager.received(), "READY=1")) << testing::PrintToString(manager.received());
  ASSERT_EQ(0, chmod(folder.c_str(), 0755));
  EXPECT_FALSE(g_file_test((folder + "/collectord.state").c_str(), G_FILE_TEST_EXISTS));
}

// A folder that stops being writable later is reported once, then at a
// bounded rate with a count, and in the service manager's status; the
// daemon goes on and says when a write succeeds again.
TEST(ExampleDaemon, ReportsLaterWriteFailuresAtABoundedRate) {
  SKIP_UNLESS_RUNNABLE();
  if (geteuid() != 0) DKTEST_SKIP() << "needs root to run the daemon without CAP_DAC_OVERRIDE";
  UnprivilegedDaemon run;
  ASSERT_TRUE(run.ready()) << strerror(errno);
  Daemon &daemon = run.daemon;
  NotifySocket &manager = run.manager;
  const std::string &folder = run.folder;
  ASSERT_TRUE(daemon.start({"--state-dir=" + folder, "--workers=1", "--interval=20", "--write-interval=10"}));
  ASSERT_TRUE(daemon.wait_for_log("(main) running: pid")) << daemon.log();
  ASSERT_TRUE(manager.receive_until([](const auto &got) { return count_of(got, "READY=1") > 0; }, kWait))
      << daemon.log();

  ASSERT_EQ(0, chmod(folder.c_str(), 0555));
  // Which step fails first depends on where the write was at the chmod():
  // creating the temporary file or renaming it.
  const std::string warning =
      "collectord:<WARNING > (mainloop) cannot write the state file " + folder + "/collectord.state: ";
  ASSERT_TRUE(daemon.wait_for_log(warning)) << daemon.log();
  // Some more attempts at the 10 ms interval, none of them logged.
  g_usleep(500 * 1000);
  ASSERT_EQ(0, chmod(folder.c_str(), 0755));
  ASSERT_TRUE(daemon.wait_for_log("written again after ")) << daemon.log();
  const std::string recovered = daemon.log();

  // The final state lost: the exit status says so.
  ASSERT_EQ(0, chmod(folder.c_str(), 0555));
  daemon.signal(SIGTERM);
  int status = daemon.wait_exit();
  std::string log = daemon.log();
  ASSERT_EQ(0, chmod(folder.c_str(), 0755));
  ASSERT_TRUE(WIFEXITED(status)) << log;
  EXPECT_EQ(1, WEXITSTATUS(status)) << log;
  EXPECT_TRUE(daemon.log_has(
      "collectord:<WARNING > (mainloop) cannot write the final state: Failed to create temporary file: "
      "Permission denied\n"))
      << log;
  EXPECT_FALSE(daemon.log_has("final state written")) << log;

  size_t warnings = 0;
  unsigned failed = 0;
  for (const auto &line : lines_of(recovered)) {
    if (line.find("<WARNING >") != std::string::npos &&
        line.find("write the state file") != std::string::npos)
      ++warnings;
    const std::string again = "(mainloop) state file " + folder + "/collectord.state written again after ";
    size_t at = line.find(again);
    if (at != std::string::npos) failed = static_cast<unsigned>(std::stoul(line.substr(at + again.size())));
  }
  EXPECT_EQ(1u, warnings) << recovered;
  EXPECT_GE(failed, 2u) << recovered;
  manager.receive_until([](const auto &got) { return count_of(got, "STOPPING=1") > 0; }, kWait);
  const auto &got = manager.received();
  auto failing = std::find_if(got.begin(), got.end(), [](const std::string &message) {
    return g_str_has_prefix(message.c_str(), "STATUS=cannot write the state file: ") &&
           g_str_has_suffix(message.c_str(), ": Permission denied");
  });
  auto running = std::find(got.begin(), got.end(), "STATUS=running");
  EXPECT_NE(got.end(), failing) << testing::PrintToString(got);
  EXPECT_LT(failing, running) << testing::PrintToString(got);
  EXPECT_EQ(1u, count_of(got, "READY=1"));
}

// A second daemon on the same state folder refuses to start and names the
// first one, which goes on undisturbed; once the first has stopped, the
// folder is free again.
TEST(ExampleDaemon, KeepsASecondInstanceOutOfItsStateFolder) {
  SKIP_UNLESS_RUNNABLE();
  Daemon first;
  ASSERT_TRUE(first.start({"--workers=1", "--interval=20", "--write-interval=20"}));
  ASSERT_TRUE(first.wait_for_log("(main) running: pid")) << first.log();
  EXPECT_EQ(std::to_string(first.pid()) + "\n", read_file(first.path("collectord.lock")));

  Daemon second;
  second.set_pass_state_dir(false);
  const std::string folder = first.path("");
  const std::string args[] = {"--state-dir=" + folder.substr(0, folder.size() - 1), "--workers=1",
                              "--interval=20"};
  int status = second.run({args[0], args[1], args[2]});
  ASSERT_TRUE(WIFEXITED(status)) << second.log();
  EXPECT_EQ(1, WEXITSTATUS(status)) << second.log();
  EXPECT_TRUE(second.log_has("collectord:<CRITICAL> (main) the state folder " +
                             folder.substr(0, folder.size() - 1) + " is in use by another collectord, pid " +
                             std::to_string(first.pid()) + "\n"))
      << second.log();
  EXPECT_FALSE(second.log_has("previous state")) << second.log();

  // Where the kernel cannot name the holder (it is outside the namespace of
  // PIDs the second one sees, so F_GETLK gives 0), the PID comes from the
  // lock file. A PID namespace of its own needs root (CI's test stages run as
  // root; a package build as an ordinary user leaves this part out).
  if (geteuid() == 0 || dktest::every_test_required()) {
    Daemon contained;
    contained.set_pass_state_dir(false);
    contained.set_own_pid_namespace(true);
    status = contained.run({args[0], args[1], args[2]});
    ASSERT_TRUE(WIFEXITED(status)) << contained.log();
    EXPECT_EQ(1, WEXITSTATUS(status)) << "(125: no PID namespace) " << contained.log();
    EXPECT_TRUE(contained.log_has(
        "collectord:<CRITICAL> (main) the state folder " + folder.substr(0, folder.size() - 1) +
        " is in use by another collectord, pid " + std::to_string(first.pid()) + "\n"))
        << contained.log();
  }

  first.signal(SIGTERM);
  status = first.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << first.log();
  EXPECT_EQ(0, WEXITSTATUS(status)) << first.log();
  StateFile state(first.state_path());
  ASSERT_TRUE(state.loaded());
  EXPECT_EQ(1, state.integer("collector", "run"));

  ASSERT_TRUE(second.start({args[0], args[1], args[2]}));
  ASSERT_TRUE(second.wait_for_log("(main) running: pid")) << second.log();
  EXPECT_TRUE(second.log_has("(main) previous state: run 1,")) << second.log();
  second.signal(SIGTERM);
  status = second.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << second.log();
  EXPECT_EQ(0, WEXITSTATUS(status)) << second.log();
}

// What is planted in the daemon's way tells nothing of what it holds: a link
// as the state file (to a file only root may read) is not followed and the
// file it names is left alone, another user's file is not read, and a file
// that does not parse is named with the line, never quoted.
TEST(ExampleDaemon, LeaksNothingOfAPlantedStateFile) {
  SKIP_UNLESS_RUNNABLE();
  if (geteuid() != 0) DKTEST_SKIP() << "needs root to give a file to another user";
  const std::string secret = "root:$6$secret-hash:19000:0:99999:7:::\n";
  struct Case {
    const char *name;
    std::function<bool(Daemon &)> plant;
    const char *reason;
  } cases[] = {
      {"a link to a root-only file",
       [&](Daemon &d) {
         return g_file_set_contents(d.path("shadow").c_str(), secret.c_str(), -1, nullptr) &&
                chmod(d.path("shadow").c_str(), 0600) == 0 &&
                symlink(d.path("shadow").c_str(), d.state_path().c_str()) == 0;
       },
       ": a symbolic link, not followed"},
      {"another user's file",
       [&](Daemon &d) {
         return g_file_set_contents(d.state_path().c_str(), ("[collector]\nrun=7\n" + secret).c_str(), -1,
                                    nullptr) &&
                chown(d.state_path().c_str(), 65534, 65534) == 0;
       },
       ": belongs to user 65534, neither root nor this daemon's user"},
      {"a file that does not parse",
       [&](Daemon &d) {
         return g_file_set_contents(d.state_path().c_str(), ("[collector]\nrun=7\n" + secret).c_str(), -1,
                                    nullptr);
       },
       ", line 3: not a [group], a key=value pair in a group or a comment"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Daemon daemon;
    ASSERT_TRUE(c.plant(daemon));
    ASSERT_TRUE(daemon.start({"--workers=1", "--interval=20"}));
    ASSERT_TRUE(daemon.wait_for_log("(main) running: pid")) << daemon.log();
    daemon.signal(SIGTERM);
    int status = daemon.wait_exit();
    std::string log = daemon.log();
    ASSERT_TRUE(WIFEXITED(status)) << log;
    EXPECT_EQ(0, WEXITSTATUS(status)) << log;
    EXPECT_TRUE(daemon.log_has("collectord:<WARNING > (main) ignoring the previous state file: " +
                               daemon.state_path() + c.reason + "\n"))
        << log;
    EXPECT_EQ(std::string::npos, log.find("secret")) << log;
    EXPECT_FALSE(daemon.log_has("previous state: run")) << log;
    // The state file is the daemon's own again; what a link named is not
    // touched.
    GStatBuf st;
    ASSERT_EQ(0, g_lstat(daemon.state_path().c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(1, StateFile(daemon.state_path()).integer("collector", "run"));
    if (g_file_test(daemon.path("shadow").c_str(), G_FILE_TEST_EXISTS)) {
      EXPECT_EQ(secret, read_file(daemon.path("shadow")));
    }
  }
}

// The longest label the configuration may hold survives the state file: the
// next start reads that file back. One byte more is refused at start.
TEST(ExampleDaemon, BoundsTheLabelSoThatItsStateIsReadBack) {
  SKIP_UNLESS_RUNNABLE();
  Daemon daemon;
  std::string label;
  while (label.size() < 16384)
    label += "\xc3\xa9";  // é, two bytes
  ASSERT_TRUE(g_file_set_contents(daemon.config_path().c_str(),
                                  ("[collector]\nlabel=" + label + "\n").c_str(), -1, nullptr));
  for (int run = 1; run <= 2; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_TRUE(daemon.start({"--config=" + daemon.config_path(), "--workers=16", "--interval=20"}));
    ASSERT_TRUE(daemon.wait_for_log("(main) running: pid")) << daemon.log();
    daemon.signal(SIGTERM);
    int status = daemon.wait_exit();
    ASSERT_TRUE(WIFEXITED(status)) << daemon.log();
    EXPECT_EQ(0, WEXITSTATUS(status)) << daemon.log();
    EXPECT_FALSE(daemon.log_has("ignoring the previous state file")) << daemon.log();
    if (run == 2) {
      EXPECT_TRUE(daemon.log_has("(main) previous state: run 1,")) << daemon.log();
    }
    EXPECT_EQ(label, StateFile(daemon.state_path()).decoded("collector", "label"));
  }
  ASSERT_TRUE(g_file_set_contents(daemon.config_path().c_str(),
                                  ("[collector]\nlabel=x" + label + "\n").c_str(), -1, nullptr));
  int status = daemon.run({"--config=" + daemon.config_path(), "--workers=1"});
  ASSERT_TRUE(WIFEXITED(status)) << daemon.log();
  EXPECT_EQ(1, WEXITSTATUS(status)) << daemon.log();
  EXPECT_TRUE(daemon.log_has("cannot load the configuration: " + daemon.config_path() +
                             ": [collector] label: longer than 16384 bytes\n"))
      << daemon.log();
}

// At start the daemon removes the temporary files that killed writes of its
// state file left, and nothing else.
TEST(ExampleDaemon, RemovesItsLeftoverTemporaryFiles) {
  SKIP_UNLESS_RUNNABLE();
  Daemon daemon;
  const char *leftovers[] = {"collectord.state.Ab3xYz", "collectord.state.000000"};
  const char *kept[] = {"collectord.state.tmp", "collectord.state.Ab3xYz.old", "other.state.Ab3xYz",
                        "collectord.state.a-b_cd"};
  for (const char *name : leftovers)
    ASSERT_TRUE(g_file_set_contents(daemon.path(name).c_str(), "[collector]\n", -1, nullptr));
  for (const char *name : kept)
    ASSERT_TRUE(g_file_set_contents(daemon.path(name).c_str(), "keep\n", -1, nullptr));
  // A link of that name is not the daemon's file, nor is what it names.
  ASSERT_EQ(
      0, symlink(daemon.path("other.state.Ab3xYz").c_str(), daemon.path("collectord.state.Link01").c_str()));
  ASSERT_TRUE(daemon.start({"--workers=1", "--interval=20"}));
  ASSERT_TRUE(daemon.wait_for_log("(main) running: pid")) << daemon.log();
  daemon.signal(SIGTERM);
  int status = daemon.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << daemon.log();
  EXPECT_EQ(0, WEXITSTATUS(status)) << daemon.log();
  EXPECT_TRUE(daemon.log_has("(main) removed 2 leftover temporary files of the state file\n"))
      << daemon.log();
  for (const char *name : leftovers)
    EXPECT_FALSE(g_file_test(daemon.path(name).c_str(), G_FILE_TEST_EXISTS)) << name;
  for (const char *name : kept)
    EXPECT_EQ("keep\n", read_file(daemon.path(name))) << name;
  EXPECT_TRUE(g_file_test(daemon.path("collectord.state.Link01").c_str(), G_FILE_TEST_IS_SYMLINK));
}

// Unknown groups and keys (most often misspelt ones) are warned about,
// naming the file; the rest of the configuration is used.
TEST(ExampleDaemon, WarnsOfUnknownKeysAndGroups) {
  SKIP_UNLESS_RUNNABLE();
  Daemon daemon;
  ASSERT_TRUE(g_file_set_contents(daemon.config_path().c_str(),
                                  "[collector]\nlabel=known\ntreshold=20\n[sensors]\ncount=2\n", -1,
                                  nullptr));
  ASSERT_TRUE(daemon.start({"--config=" + daemon.config_path(), "--workers=1", "--interval=20"}));
  ASSERT_TRUE(daemon.wait_for_log("(main) running: pid")) << daemon.log();
  daemon.signal(SIGTERM);
  int status = daemon.wait_exit();
  ASSERT_TRUE(WIFEXITED(status)) << daemon.log();
  EXPECT_EQ(0, WEXITSTATUS(status)) << daemon.log();
  EXPECT_TRUE(daemon.log_has("collectord:<WARNING > (main) " + daemon.config_path() +
                             ": unknown key treshold in group [collector] ignored\n"))
      << daemon.log();
  EXPECT_TRUE(daemon.log_has("collectord:<WARNING > (main) " + daemon.config_path() +
                             ": unknown group [sensors] ignored\n"))
      << daemon.log();
  EXPECT_TRUE(daemon.log_has("label \"known\", scale 1.00, threshold 25.00")) << daemon.log();
}
