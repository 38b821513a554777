// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the log handlers and the thread-name table.
//
// Standard-output cases run in a forked child whose standard output and
// standard error are pipes, with the FLOG_* variables set in the child, and
// compare the whole output byte for byte. What the library hands to GLib's
// handler registration and to syslog is recorded by interposed definitions.
#include <daemonkit/logging.h>
#include <daemonkit/signalsource.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

struct HandlerRegistration {
  const gchar *domain;
  guint levels;
  GLogFunc handler;
  gpointer user_data;
  guint id;
};

struct SyslogRecord {
  int priority;
  std::string format;
  std::string message;
};

std::mutex record_mutex;
std::vector<HandlerRegistration> registrations;
std::vector<SyslogRecord> syslog_records;

// Set in a child that sends its records through the real syslog() to a
// socket of its own.
std::atomic<bool> real_syslog{false};

void record_syslog(int priority, const char *format, va_list args) {
  if (real_syslog) {
    using RealFn = void (*)(int, const char *, va_list);
    static RealFn real = reinterpret_cast<RealFn>(dlsym(RTLD_NEXT, "vsyslog"));
    real(priority, format, args);
    return;
  }
  gchar *message = g_strdup_vprintf(format, args);
  std::lock_guard<std::mutex> guard(record_mutex);
  syslog_records.push_back({priority, format, message});
  g_free(message);
}

std::vector<SyslogRecord> take_syslog_records() {
  std::lock_guard<std::mutex> guard(record_mutex);
  std::vector<SyslogRecord> out;
  out.swap(syslog_records);
  return out;
}

}  // namespace

// Records every registration and forwards it to GLib.
extern "C" guint g_log_set_handler(const gchar *log_domain, GLogLevelFlags log_levels, GLogFunc log_func,
                                   gpointer user_data) {
  using RealFn = guint (*)(const gchar *, GLogLevelFlags, GLogFunc, gpointer);
  static RealFn real = reinterpret_cast<RealFn>(dlsym(RTLD_NEXT, "g_log_set_handler"));
  guint id = real(log_domain, log_levels, log_func, user_data);
  std::lock_guard<std::mutex> guard(record_mutex);
  registrations.push_back({log_domain, static_cast<guint>(log_levels), log_func, user_data, id});
  return id;
}

// syslog() and its fortified form are recorded and never reach the system
// log (unless real_syslog is set).
extern "C" void syslog(int priority, const char *format, ...) {
  va_list args;
  va_start(args, format);
  record_syslog(priority, format, args);
  va_end(args);
}

extern "C" void __syslog_chk(int priority, int, const char *format, ...) {
  va_list args;
  va_start(args, format);
  record_syslog(priority, format, args);
  va_end(args);
}

// The wall clock's seconds that the library reads, while a test in a child
// sets them; 0 leaves the clock to the system.
std::atomic<time_t> fake_wall_second{0};

extern "C" int clock_gettime(clockid_t clock, struct timespec *now) {
  using RealFn = int (*)(clockid_t, struct timespec *);
  static RealFn real = reinterpret_cast<RealFn>(dlsym(RTLD_NEXT, "clock_gettime"));
  const time_t fake = fake_wall_second.load();
  if (clock != CLOCK_REALTIME || fake == 0) return real(clock, now);
  now->tv_sec = fake;
  now->tv_nsec = 500000000;
  return 0;
}

// Where set (in a child), every other write() to standard output fails with
// EINTR before writing anything, as a write interrupted by a signal does; the
// count of such failures is kept.
std::atomic<bool> interrupt_stdout_writes{false};
std::atomic<int> stdout_writes_interrupted{0};

extern "C" ssize_t write(int fd, const void *data, size_t size) {
  using RealFn = ssize_t (*)(int, const void *, size_t);
  static RealFn real = reinterpret_cast<RealFn>(dlsym(RTLD_NEXT, "write"));
  static std::atomic<unsigned> calls{0};
  if (fd == STDOUT_FILENO && interrupt_stdout_writes.load() && calls.fetch_add(1) % 2 == 0) {
    stdout_writes_interrupted.fetch_add(1);
    errno = EINTR;
    return -1;
  }
  return real(fd, data, size);
}

namespace {
// Where set, the library's next g_hash_table_lookup() (the thread-name
// lookup, made with the thread-name lock held) waits, at most 20 s, until
// release_lookup is set.
std::atomic<bool> hold_next_lookup{false};
std::atomic<bool> lookup_held{false};
std::atomic<bool> release_lookup{false};
}  // namespace

namespace {
// Where set, the library's next installation of this signal's action (made
// with the signal source's lock held) waits, at most 20 s, until
// release_install is set, and then fails with EINVAL.
std::atomic<int> hold_and_refuse_install_of{0};
std::atomic<bool> install_held{false};
std::atomic<bool> release_install{false};
}  // namespace

extern "C" int sigaction(int signal, const struct sigaction *action, struct sigaction *old_action) {
  using RealFn = int (*)(int, const struct sigaction *, struct sigaction *);
  static RealFn real = reinterpret_cast<RealFn>(dlsym(RTLD_NEXT, "sigaction"));
  int armed = signal;
  if (action != nullptr && hold_and_refuse_install_of.compare_exchange_strong(armed, 0)) {
    install_held = true;
    for (int waited = 0; waited < 20000 && !release_install; ++waited)
      g_usleep(1000);
    errno = EINVAL;
    return -1;
  }
  return real(signal, action, old_action);
}

extern "C" gpointer g_hash_table_lookup(GHashTable *table, gconstpointer key) {
  using RealFn = gpointer (*)(GHashTable *, gconstpointer);
  static RealFn real = reinterpret_cast<RealFn>(dlsym(RTLD_NEXT, "g_hash_table_lookup"));
  if (hold_next_lookup.load() && dktest::called_from_library(__builtin_return_address(0)) &&
      hold_next_lookup.exchange(false)) {
    lookup_held = true;
    for (int waited = 0; waited < 20000 && !release_lookup; ++waited)
      g_usleep(1000);
  }
  return real(table, key);
}

namespace {

constexpr char red[] = "\033[31;01m";
constexpr char yellow[] = "\033[33;01m";
constexpr char green[] = "\033[32;01m";
constexpr char cyan[] = "\033[36;01m";
constexpr char white[] = "\033[37;00m";  // the debug colour and the closing code

// ---- Children with captured output

struct ChildResult {
  std::string out;   // standard output
  std::string err;   // standard error
  std::string note;  // what the body returned, for values only the child knows
  bool ended = false;
  int status = 0;  // from waitpid()
};

void write_all(int fd, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Runs @body in a forked child with standard output and standard error on
// pipes and gathers both until the child ends (killed after @timeout). The
// child ends with _exit(0) after the body unless the body ends it first.
ChildResult run_in_child(const std::function<std::string()> &body,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  ChildResult result;
  int out[2], err[2], note[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0 || pipe2(note, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << strerror(errno);
    return result;
  }
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << strerror(errno);
    return result;
  }
  if (pid == 0) {
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    close(note[0]);
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);  // fatal cases abort on purpose
    std::string text = body();
    fflush(stdout);
    write_all(note[1], text);
    _exit(0);
  }
  close(out[1]);
  close(err[1]);
  close(note[1]);

  struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {note[0], POLLIN, 0}};
  std::string *sinks[3] = {&result.out, &result.err, &result.note};
  int open_fds = 3;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (open_fds > 0) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int n = poll(fds, 3, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (int i = 0; i < 3; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      }
    }
  }
  result.ended = open_fds == 0;
  if (!result.ended) {
    ADD_FAILURE() << "child did not end within the timeout";
    kill(pid, SIGKILL);
  }
  for (auto &fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

::testing::AssertionResult exited_normally(const ChildResult &child) {
  if (child.ended && WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "child status 0x" << std::hex << child.status << ", standard error: " << child.err;
}

// The four switches; nullptr means unset, any other value (even "" or "0")
// means set.
struct Switches {
  const char *domain = nullptr;
  const char *no_color = nullptr;
  const char *time = nullptr;
  const char *thread = nullptr;
};

void set_or_unset(const char *variable, const char *value) {
  if (value != nullptr) {
    setenv(variable, value, 1);
  } else {
    unsetenv(variable);
  }
}

void apply(const Switches &switches) {
  set_or_unset("FLOG_DOMAIN", switches.domain);
  set_or_unset("FLOG_NO_COLOR", switches.no_color);
  set_or_unset("FLOG_TIME", switches.time);
  set_or_unset("FLOG_THREAD", switches.thread);
}

std::string handle_text(GThread *thread) {
  gchar *text = g_strdup_printf("%p", static_cast<void *>(thread));
  std::string out = text;
  g_free(text);
  return out;
}

std::string self_text() {
  return handle_text(g_thread_self());
}

void replace_all(std::string &text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t at = text.find(separator); at != std::string::npos; at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// The lines of @text, each with its newline.
std::vector<std::string> whole_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', start)) {
    lines.push_back(text.substr(start, at + 1 - start));
    start = at + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The handler that @install registered with GLib, taken from the recorded
// registration; the registration itself is removed again.
GLogFunc handler_of(const std::function<guint()> &install) {
  size_t before;
  {
    std::lock_guard<std::mutex> guard(record_mutex);
    before = registrations.size();
  }
  guint id = install();
  std::lock_guard<std::mutex> guard(record_mutex);
  if (registrations.size() != before + 1 || id == 0) return nullptr;
  g_log_remove_handler(registrations.back().domain, id);
  return registrations.back().handler;
}

// ---- Installation

TEST(LogInstall, EachFunctionRegistersOneHandlerForEveryBit) {
  static const gchar net[] = "net";
  struct Case {
    const char *name;
    std::function<guint()> install;
    const gchar *domain;
    int family;  // 0 discard, 1 syslog, 2 standard output
  };
  const Case cases[] = {
      {"f_log_null", f_log_null, nullptr, 0},
      {"f_log_null_domain(net)", [] { return f_log_null_domain(net); }, net, 0},
      {"f_log_null_domain(NULL)", [] { return f_log_null_domain(nullptr); }, nullptr, 0},
      {"f_log_syslog", f_log_syslog, nullptr, 1},
      {"f_log_syslog_domain(net)", [] { return f_log_syslog_domain(net); }, net, 1},
      {"f_log_syslog_domain(NULL)", [] { return f_log_syslog_domain(nullptr); }, nullptr, 1},
      {"f_log_stdout", f_log_stdout, nullptr, 2},
      {"f_log_stdout_domain(net)", [] { return f_log_stdout_domain(net); }, net, 2},
      {"f_log_stdout_domain(NULL)", [] { return f_log_stdout_domain(nullptr); }, nullptr, 2},
  };
  GLogFunc family_handler[3] = {nullptr, nullptr, nullptr};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    size_t before;
    {
      std::lock_guard<std::mutex> guard(record_mutex);
      before = registrations.size();
    }
    guint id = c.install();
    HandlerRegistration call{};
    {
      std::lock_guard<std::mutex> guard(record_mutex);
      ASSERT_EQ(registrations.size(), before + 1);
      call = registrations.back();
    }
    EXPECT_NE(id, 0u);
    EXPECT_EQ(id, call.id);  // GLib's id, unchanged
    EXPECT_EQ(call.domain, c.domain);
    EXPECT_EQ(call.levels, 0xFFFFFFFFu);
    EXPECT_EQ(call.user_data, nullptr);
    ASSERT_NE(call.handler, nullptr);
    if (family_handler[c.family] == nullptr) family_handler[c.family] = call.handler;
    EXPECT_EQ(call.handler, family_handler[c.family]);
    g_log_remove_handler(call.domain, id);
  }
  EXPECT_NE(family_handler[0], family_handler[1]);
  EXPECT_NE(family_handler[0], family_handler[2]);
  EXPECT_NE(family_handler[1], family_handler[2]);
}

TEST(LogInstall, EveryCallAddsAHandlerOfItsOwn) {
  guint first = f_log_null_domain("twice");
  guint second = f_log_null_domain("twice");
  EXPECT_NE(first, 0u);
  EXPECT_NE(second, 0u);
  EXPECT_NE(first, second);
  g_log_remove_handler("twice", first);
  g_log_remove_handler("twice", second);
}

// ---- Levels: label, colour and syslog priority from one table

struct LevelCase {
  guint level;
  const char *label;
  const char *colour;
  int priority;
};

const LevelCase level_cases[] = {
    {G_LOG_LEVEL_ERROR, "<ERROR   >", red, 3},       // LOG_ERR
    {G_LOG_LEVEL_CRITICAL, "<CRITICAL>", red, 2},    // LOG_CRIT
    {G_LOG_LEVEL_WARNING, "<WARNING >", yellow, 4},  // LOG_WARNING
    {G_LOG_LEVEL_MESSAGE, "<MESSAGE >", green, 5},   // LOG_NOTICE
    {G_LOG_LEVEL_INFO, "<INFO    >", cyan, 6},       // LOG_INFO
    {G_LOG_LEVEL_DEBUG, "<DEBUG   >", white, 7},     // LOG_DEBUG
    {G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL, "<ERROR   >", red, 3},
    {G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING, "<CRITICAL>", red, 2},
    {G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG, "<WARNING >", yellow,
     4},
    {G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG, "<INFO    >", cyan, 6},
    {G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL, "<CRITICAL>", red, 2},
    {G_LOG_LEVEL_MESSAGE | G_LOG_FLAG_RECURSION | G_LOG_FLAG_FATAL, "<MESSAGE >", green, 5},
    {G_LOG_LEVEL_DEBUG | G_LOG_FLAG_RECURSION, "<DEBUG   >", white, 7},
    {1u << G_LOG_LEVEL_USER_SHIFT, "<DEBUG   >", white, 7},
    {1u << 31, "<DEBUG   >", white, 7},
    {(1u << 9) | G_LOG_LEVEL_INFO, "<INFO    >", cyan, 6},
    {G_LOG_FLAG_FATAL, "<DEBUG   >", white, 7},
    {G_LOG_FLAG_RECURSION, "<DEBUG   >", white, 7},
    {G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION, "<DEBUG   >", white, 7},
    {0, "<DEBUG   >", white, 7},
    {0xFFFFFFFFu, "<ERROR   >", red, 3},
};

TEST(LogLevels, LabelColourAndSyslogPriority) {
  GLogFunc to_stdout = handler_of(f_log_stdout);
  GLogFunc to_syslog = handler_of(f_log_syslog);
  ASSERT_NE(to_stdout, nullptr);
  ASSERT_NE(to_syslog, nullptr);
  take_syslog_records();
  for (const LevelCase &c : level_cases) {
    SCOPED_TRACE(testing::Message() << "level 0x" << std::hex << c.level);
    ChildResult child = run_in_child([&] {
      apply(Switches{});
      to_stdout("dk", static_cast<GLogLevelFlags>(c.level), "text", nullptr);
      setenv("FLOG_NO_COLOR", "", 1);
      to_stdout("dk", static_cast<GLogLevelFlags>(c.level), "text", nullptr);
      return std::string();
    });
    EXPECT_TRUE(exited_normally(child));
    EXPECT_EQ(child.out, std::string(c.colour) + c.label + white + " text\n" + c.label + " text\n");
    EXPECT_EQ(child.err, "");

    to_syslog("dk", static_cast<GLogLevelFlags>(c.level), "text", nullptr);
    auto records = take_syslog_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].priority, c.priority);
    EXPECT_EQ(records[0].format, "%s");
    EXPECT_EQ(records[0].message, "text");
  }
}

// ---- Standard output through GLib

TEST(LogStdout, PlainMessageIsColourLabelAndText) {
  ChildResult child = run_in_child([] {
    apply(Switches{});
    f_log_stdout();
    g_log(nullptr, G_LOG_LEVEL_MESSAGE, "%s", "hello");
    return std::string();
  });
  EXPECT_TRUE(exited_normally(child));
  EXPECT_EQ(child.out, "\033[32;01m<MESSAGE >\033[37;00m hello\n");
  EXPECT_EQ(child.err, "");
}

TEST(LogStdout, DomainPart) {
  struct Case {
    const gchar *domain;
    const char *flog_domain;
    const char *expected;
  };
  const Case cases[] = {
      {nullptr, "", "----:<WARNING > m\n"},
      {"", "0", ":<WARNING > m\n"},
      {"net", "1", "net:<WARNING > m\n"},
      {"%s%n", "", "%s%n:<WARNING > m\n"},  // a domain is never a format
      {"net", nullptr, "<WARNING > m\n"},
      {nullptr, nullptr, "<WARNING > m\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "domain " << (c.domain ? c.domain : "NULL") << ", FLOG_DOMAIN "
                                    << (c.flog_domain ? c.flog_domain : "unset"));
    ChildResult child = run_in_child([&] {
      Switches switches;
      switches.domain = c.flog_domain;
      switches.no_color = "";
      apply(switches);
      f_log_stdout_domain(c.domain);
      g_log(c.domain, G_LOG_LEVEL_WARNING, "%s", "m");
      return std::string();
    });
    EXPECT_TRUE(exited_normally(child));
    EXPECT_EQ(child.out, c.expected);
    EXPECT_EQ(child.err, "");
  }
}

// A TZ value that puts the local time at 09:05:03 at @now, as a fixed offset
// from UTC, so that the expected time part can be computed with gmtime_r()
// independently of the library's local-time conversion.
struct Zone {
  std::string tz;
  long offset;  // seconds east of UTC
};

Zone zone_reading_09_05_03(time_t now) {
  const long target = 9 * 3600 + 5 * 60 + 3;
  long offset = ((target - static_cast<long>(now % 86400)) % 86400 + 86400) % 86400;
  if (offset > 43200) offset -= 86400;
  long magnitude = labs(offset);
  // POSIX offsets count west of UTC: "DKT-01:00" is one hour east.
  gchar *tz = g_strdup_printf("DKT%c%02ld:%02ld:%02ld", offset >= 0 ? '-' : '+', magnitude / 3600,
                              magnitude / 60 % 60, magnitude % 60);
  Zone zone{tz, offset};
  g_free(tz);
  return zone;
}

std::string time_part(time_t t, long offset) {
  time_t shifted = t + offset;
  struct tm broken;
  gmtime_r(&shifted, &broken);
  gchar *text = g_strdup_printf("%02d:%02d:%02d ", broken.tm_hour, broken.tm_min, broken.tm_sec);
  std::string out = text;
  g_free(text);
  return out;
}

time_t wall_seconds() {
  return static_cast<time_t>(g_get_real_time() / G_USEC_PER_SEC);
}

// Runs @body in a child whose local time reads 09:05:03 now and returns the
// possible expansions of @expected, in which "{time}" stands for the time
// part and "{self}" for the child's handle: the clock may tick between the
// reading before the child starts and the one after it ends.
struct TimedChild {
  ChildResult child;
  std::vector<std::string> expected;
};

TimedChild run_timed(const std::string &expected, const std::function<void()> &body) {
  time_t before = wall_seconds();
  Zone zone = zone_reading_09_05_03(before);
  TimedChild timed;
  timed.child = run_in_child([&] {
    setenv("TZ", zone.tz.c_str(), 1);
    tzset();
    body();
    return self_text();
  });
  time_t after = wall_seconds();
  for (time_t t = before; t <= after; ++t) {
    std::string line = expected;
    replace_all(line, "{time}", time_part(t, zone.offset));
    replace_all(line, "{self}", timed.child.note);
    timed.expected.push_back(line);
  }
  return timed;
}

::testing::AssertionResult is_one_of(const std::string &actual, const std::vector<std::string> &expected) {
  for (const auto &e : expected) {
    if (actual == e) return ::testing::AssertionSuccess();
  }
  auto failure = ::testing::AssertionFailure() << "actual:   " << testing::PrintToString(actual);
  for (const auto &e : expected)
    failure << "\nexpected: " << testing::PrintToString(e);
  return failure;
}

TEST(LogStdout, PartsInOrder) {
  struct Case {
    Switches switches;
    const char *expected;
  };
  const Case cases[] = {
      {{nullptr, nullptr, nullptr, nullptr}, "\033[33;01m<WARNING >\033[37;00m m\n"},
      {{"", "", "", ""}, "net:<WARNING > {time}({self}) m\n"},
      {{"0", nullptr, "0", "0"}, "net:\033[33;01m<WARNING >\033[37;00m {time}({self}) m\n"},
      {{nullptr, "1", "1", nullptr}, "<WARNING > {time}m\n"},
      {{nullptr, nullptr, nullptr, "yes"}, "\033[33;01m<WARNING >\033[37;00m ({self}) m\n"},
      {{"", nullptr, "", nullptr}, "net:\033[33;01m<WARNING >\033[37;00m {time}m\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    TimedChild timed = run_timed(c.expected, [&] {
      apply(c.switches);
      f_log_stdout_domain("net");
      g_log("net", G_LOG_LEVEL_WARNING, "%s", "m");
    });
    EXPECT_TRUE(exited_normally(timed.child));
    EXPECT_TRUE(is_one_of(timed.child.out, timed.expected));
    EXPECT_EQ(timed.child.err, "");
  }
}

TEST(LogStdout, SwitchesApplyFromTheNextMessage) {
  TimedChild timed = run_timed(
      "<INFO    > a\n"
      "<INFO    > {time}b\n"
      "\033[36;01m<INFO    >\033[37;00m {time}c\n"
      "\033[36;01m<INFO    >\033[37;00m d\n",
      [] {
        Switches switches;
        switches.no_color = "";
        apply(switches);
        f_log_stdout();
        g_log(nullptr, G_LOG_LEVEL_INFO, "%s", "a");
        setenv("FLOG_TIME", "", 1);
        g_log(nullptr, G_LOG_LEVEL_INFO, "%s", "b");
        unsetenv("FLOG_NO_COLOR");
        g_log(nullptr, G_LOG_LEVEL_INFO, "%s", "c");
        unsetenv("FLOG_TIME");
        g_log(nullptr, G_LOG_LEVEL_INFO, "%s", "d");
      });
  EXPECT_TRUE(exited_normally(timed.child));
  EXPECT_TRUE(is_one_of(timed.child.out, timed.expected));
}

// The time part follows the clock and the zone line by line on a thread
// that printed the same second before: the zone set anew by another thread
// within that second, the next second, the clock set back an hour.
TEST(LogStdout, TimePartFollowsTheClockAndTheZone) {
  const time_t start = 1700000000;
  const Zone east1{"DKT-01:00", 3600}, east2{"DKT-02:30", 9000};
  struct Step {
    time_t second;
    const Zone *zone;  // set on another thread before the line, or none
  };
  const Step steps[] = {
      {start, nullptr},        {start, &east2},        {start + 1, nullptr},
      {start - 3600, nullptr}, {start - 3600, &east1},
  };
  ChildResult child = run_in_child([&] {
    apply(Switches{nullptr, "", "", nullptr});
    setenv("TZ", east1.tz.c_str(), 1);
    tzset();
    f_log_stdout();
    fake_wall_second = start;
    g_log(nullptr, G_LOG_LEVEL_INFO, "%s", "first");
    for (const Step &step : steps) {
      if (step.zone != nullptr) {
        g_thread_join(g_thread_new(
            "zone",
            [](gpointer tz) -> gpointer {
              setenv("TZ", static_cast<const char *>(tz), 1);
              tzset();
              return nullptr;
            },
            const_cast<char *>(step.zone->tz.c_str())));
      }
      fake_wall_second = step.second;
      g_log(nullptr, G_LOG_LEVEL_INFO, "%s", "line");
    }
    fake_wall_second = 0;
    return std::string();
  });
  std::string expected = "<INFO    > " + time_part(start, east1.offset) + "first\n";
  const Zone *zone = &east1;
  for (const Step &step : steps) {
    if (step.zone != nullptr) zone = step.zone;
    expected += "<INFO    > " + time_part(step.second, zone->offset) + "line\n";
  }
  EXPECT_TRUE(exited_normally(child));
  EXPECT_EQ(child.out, expected);
  EXPECT_EQ(child.err, "");
}

TEST(LogStdout, MessageIsPrintedLiterallyOnBothOutputs) {
  GLogFunc to_stdout = handler_of(f_log_stdout);
  GLogFunc to_syslog = handler_of(f_log_syslog);
  ASSERT_NE(to_stdout, nullptr);
  ASSERT_NE(to_syslog, nullptr);
  struct Case {
    std::string message;
    std::string printed;  // after the label part
  };
  const Case cases[] = {
      {"100% %s %d %n %%", "100% %s %d %n %%\n"},
      {"ends in a newline\n", "ends in a newline\n\n"},
      {"", "\n"},
      {std::string(8192, 'x'), std::string(8192, 'x') + "\n"},  // the longest record sent whole
  };
  take_syslog_records();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message.substr(0, 40));
    ChildResult child = run_in_child([&] {
      Switches switches;
      switches.no_color = "";
      apply(switches);
      to_stdout(nullptr, G_LOG_LEVEL_MESSAGE, c.message.c_str(), nullptr);
      return std::string();
    });
    EXPECT_TRUE(exited_normally(child));
    EXPECT_EQ(child.out, "<MESSAGE > " + c.printed);

    to_syslog(nullptr, G_LOG_LEVEL_MESSAGE, c.message.c_str(), nullptr);
    auto records = take_syslog_records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].format, "%s");
    EXPECT_EQ(records[0].message, c.message);
  }
}

// A handler runs inside whatever code logs, which may read errno right after
// (a diagnostic about the call that just failed): a line that cannot be
// written, here to a descriptor open for reading only, leaves errno as the
// caller had it.
TEST(LogStdout, CallersErrnoIsKeptWhenTheLineCannotBeWritten) {
  GLogFunc handler = handler_of([] { return f_log_stdout(); });
  ASSERT_NE(handler, nullptr);
  dktest::ChildResult child = dktest::run_forked([handler] {
    const int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (read_only < 0 || dup2(read_only, STDOUT_FILENO) < 0) return 2;
    errno = EDOM;
    handler(nullptr, G_LOG_LEVEL_MESSAGE, "lost", nullptr);
    const int after = errno;
    if (after == EDOM) return 0;
    fprintf(stderr, "errno %d (%s) after the handler\n", after, strerror(after));
    return 1;
  });
  ASSERT_TRUE(child.exited) << child.output;
  ASSERT_TRUE(WIFEXITED(child.status)) << child.output;
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.output;
}

TEST(LogStdout, FatalMessageIsPrintedBeforeTheProcessEnds) {
  ChildResult child = run_in_child([] {
    apply(Switches{});
    f_log_stdout();
    g_log(nullptr, G_LOG_LEVEL_ERROR, "%s", "cannot go on");
    return std::string("survived");
  });
  EXPECT_EQ(child.out, "\033[31;01m<ERROR   >\033[37;00m cannot go on\n");
  EXPECT_EQ(child.note, "");
  EXPECT_TRUE(child.ended);
  EXPECT_TRUE(WIFSIGNALED(child.status));
}

// ---- Discard and syslog through GLib

TEST(LogNull, DiscardsEveryLevel) {
  GLogFunc discard = handler_of(f_log_null);
  ASSERT_NE(discard, nullptr);
  take_syslog_records();
  ChildResult child = run_in_child([&] {
    apply(Switches{"", "", "", ""});
    for (const LevelCase &c : level_cases)
      discard("dk", static_cast<GLogLevelFlags>(c.level), "text", nullptr);
    f_log_null_domain("dk");
    g_log("dk", G_LOG_LEVEL_WARNING, "%s", "through GLib");
    return std::string();
  });
  EXPECT_TRUE(exited_normally(child));
  EXPECT_EQ(child.out, "");
  EXPECT_EQ(child.err, "");
  for (const LevelCase &c : level_cases)
    discard("dk", static_cast<GLogLevelFlags>(c.level), "text", nullptr);
  EXPECT_TRUE(take_syslog_records().empty());
}

TEST(LogNull, FatalMessageStillEndsTheProcess) {
  ChildResult child = run_in_child([] {
    f_log_null();
    g_log(nullptr, G_LOG_LEVEL_ERROR, "%s", "cannot go on");
    return std::string("survived");
  });
  EXPECT_EQ(child.out, "");
  EXPECT_EQ(child.note, "");
  EXPECT_TRUE(child.ended);
  EXPECT_TRUE(WIFSIGNALED(child.status));
}

TEST(LogSyslog, RecordHoldsTheMessageAloneAtTheLevelsPriority) {
  take_syslog_records();
  guint id = f_log_syslog_domain("net");
  ASSERT_NE(id, 0u);
  g_log("net", G_LOG_LEVEL_WARNING, "%s", "disk %s at 100% %n");
  g_log("net", G_LOG_LEVEL_CRITICAL, "link %s", "down");
  g_log_remove_handler("net", id);

  auto records = take_syslog_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].priority, 4);
  EXPECT_EQ(records[0].format, "%s");
  EXPECT_EQ(records[0].message, "disk %s at 100% %n");
  EXPECT_EQ(records[1].priority, 2);
  EXPECT_EQ(records[1].format, "%s");
  EXPECT_EQ(records[1].message, "link down");
}

// Through the real syslog() to a socket in the system log's place, in a
// private mount namespace: a message of 300,000 bytes, which the socket
// refuses whole, arrives cut and marked.
TEST(LogSyslog, LongMessageReachesTheSocket) {
  GLogFunc handler = handler_of(f_log_syslog);
  ASSERT_NE(handler, nullptr);
  constexpr int kSkipped = 77;
  dktest::ChildResult child = dktest::run_forked([handler] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("dktest", "/dev", "tmpfs", 0, nullptr) != 0) {
      printf("no private /dev: %s\n", g_strerror(errno));
      return kSkipped;
    }
    const int log = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, "/dev/log");
    const int big_buffer = 1 << 20;
    if (log < 0 || bind(log, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
        setsockopt(log, SOL_SOCKET, SO_RCVBUF, &big_buffer, sizeof big_buffer) != 0) {
      printf("socket: %s\n", g_strerror(errno));
      return 1;
    }
    real_syslog = true;
    handler(nullptr, G_LOG_LEVEL_WARNING, std::string(300000, 'a').c_str(), nullptr);
    std::string record(1 << 20, '\0');
    // syslog() has sent the record, if at all, by the time it returns.
    const ssize_t got = recv(log, &record[0], record.size(), MSG_DONTWAIT);
    if (got < 0) {
      printf("no record: %s\n", g_strerror(errno));
      return 1;
    }
    record.resize(static_cast<size_t>(got));
    // "<12>Mmm dd hh:mm:ss ident: text": the warning priority in the default
    // facility (LOG_USER), the header as glibc writes it.
    const std::string text = std::string(8192, 'a') + " [cut from 300000 bytes]";
    if (record.compare(0, 4, "<12>") != 0 || record.size() < text.size() ||
        record.compare(record.size() - text.size(), text.size(), text) != 0 ||
        record.find(std::string(8193, 'a')) != std::string::npos) {
      printf("record of %zu bytes: %s...\n", record.size(), record.substr(0, 60).c_str());
      return 1;
    }
    return 0;
  });
  ASSERT_TRUE(child.exited) << child.output;
  ASSERT_TRUE(WIFEXITED(child.status)) << child.output;
  if (WEXITSTATUS(child.status) == kSkipped) DKTEST_SKIP() << child.output;
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.output;
}

// ---- Thread names

// In a child: colour off, FLOG_THREAD as given, the standard-output handler
// on the default domain.
void plain_stdout_handler(const char *flog_thread) {
  Switches switches;
  switches.no_color = "";
  switches.thread = flog_thread;
  apply(switches);
  f_log_stdout();
}

// Runs @body in a child with colour off, the standard-output handler on the
// default domain and FLOG_THREAD as given, and compares the output with
// @expected, where "{self}" stands for the child's main-thread handle.
void expect_thread_lines(const char *flog_thread, const std::function<void()> &body, std::string expected) {
  ChildResult child = run_in_child([&] {
    plain_stdout_handler(flog_thread);
    body();
    return self_text();
  });
  EXPECT_TRUE(exited_normally(child));
  replace_all(expected, "{self}", child.note);
  EXPECT_EQ(child.out, expected);
  EXPECT_EQ(child.err, "");
}

void say(const char *text) {
  g_log(nullptr, G_LOG_LEVEL_MESSAGE, "%s", text);
}

TEST(LogThreadName, StoredReplacedAndKept) {
  expect_thread_lines(
      "",
      [] {
        say("unnamed");
        f_log_set_thread_name1(nullptr, "first");
        say("a");
        f_log_set_thread_name1(g_thread_self(), "second");
        say("b");
        f_log_set_thread_name1(nullptr, nullptr);
        f_log_set_thread_name1(g_thread_self(), nullptr);
        say("c");
        gchar *name = g_strdup("third");
        f_log_set_thread_name1(nullptr, name);
        name[0] = 'X';
        g_free(name);
        say("d");
        unsetenv("FLOG_THREAD");
        say("e");
        setenv("FLOG_THREAD", "0", 1);
        say("f");
      },
      "<MESSAGE > ({self}) unnamed\n"
      "<MESSAGE > (first) a\n"
      "<MESSAGE > (second) b\n"
      "<MESSAGE > (second) c\n"
      "<MESSAGE > (third) d\n"
      "<MESSAGE > e\n"
      "<MESSAGE > (third) f\n");
}

TEST(LogThreadName, NameOfferedWhileUnsetIsNotStored) {
  expect_thread_lines(
      nullptr,
      [] {
        f_log_set_thread_name1(nullptr, "early");
        say("a");
        setenv("FLOG_THREAD", "", 1);
        say("b");
        f_log_set_thread_name1(nullptr, "late");
        say("c");
      },
      "<MESSAGE > a\n"
      "<MESSAGE > ({self}) b\n"
      "<MESSAGE > (late) c\n");
}

TEST(LogThreadName, CleanupForgetsNamesAndANewTableFollows) {
  expect_thread_lines(
      "",
      [] {
        f_log_cleanup();  // no table yet
        f_log_set_thread_name1(nullptr, "a");
        say("1");
        f_log_cleanup();
        say("2");
        f_log_cleanup();
        say("3");
        f_log_set_thread_name1(nullptr, "b");
        say("4");
        f_log_cleanup();
      },
      "<MESSAGE > (a) 1\n"
      "<MESSAGE > ({self}) 2\n"
      "<MESSAGE > ({self}) 3\n"
      "<MESSAGE > (b) 4\n");
}

// A fork from another thread while a thread looks up its name, inside the
// thread-name lock: the child does not inherit the lock held, and logs a
// line with its own name.
TEST(LogThreadName, ChildForkedDuringANameLookupLogsWithItsName) {
  ChildResult child = run_in_child([] {
    plain_stdout_handler("");
    std::thread holder([] {
      f_log_set_thread_name1(nullptr, "holder");
      hold_next_lookup = true;
      say("held");
    });
    if (!dktest::wait_until([] { return lookup_held.load(); }))
      return std::string("the lookup was never held");
    const dktest::ChildResult forked = dktest::fork_then_release(
        [] {
          f_log_set_thread_name1(nullptr, "child");
          say("from the child");
          return 0;
        },
        [] { release_lookup = true; });
    holder.join();
    return std::string(forked.exited ? "" : "the child hung: ") + forked.output;
  });
  EXPECT_TRUE(exited_normally(child));
  EXPECT_EQ(child.note, "<MESSAGE > (child) from the child\n");
  EXPECT_EQ(child.out, "<MESSAGE > (holder) held\n");
}

// A fork while another thread holds the signal source's lock and is about to
// log a critical under it: the fork takes that lock before the thread-name
// lock, whatever module was used first (the signal source here, before the
// thread-name lock is first taken), so the logging thread finishes and the
// child can log with its name.
TEST(LogThreadName, ChildForkedWhileAnotherModuleLogsUnderItsLock) {
  ChildResult child = run_in_child([] {
    GMainContext *context = g_main_context_new();
    GMainLoop *loop = g_main_loop_new(context, FALSE);
    if (!signal_source_attach(
            loop, [](gint, gpointer) {}, nullptr))
      return std::string("not attached");
    plain_stdout_handler("");
    f_log_set_thread_name1(nullptr, "first");
    hold_and_refuse_install_of = SIGUSR1;
    std::thread registering([] { signal_source_register(SIGUSR1); });
    if (!dktest::wait_until([] { return install_held.load(); })) return std::string("never held");
    const dktest::ChildResult forked = dktest::fork_then_release(
        [] {
          f_log_set_thread_name1(nullptr, "child");
          say("from the child");
          return 0;
        },
        [] { release_install = true; });
    registering.join();
    signal_source_free();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
    return std::string(forked.exited ? "" : "the child hung: ") + forked.output;
  });
  EXPECT_TRUE(exited_normally(child));
  EXPECT_EQ(child.note, "<MESSAGE > (child) from the child\n");
  EXPECT_NE((child.out + child.err).find("Failed to set-up signal action: Invalid argument"),
            std::string::npos)
      << child.out << child.err;
}

// Hands a thread the text it is to log once it has been named.
struct Cue {
  std::mutex mutex;
  std::condition_variable cond;
  const char *text = nullptr;

  void give(const char *what) {
    std::lock_guard<std::mutex> guard(mutex);
    text = what;
    cond.notify_all();
  }
};

gpointer say_when_cued(gpointer data) {
  auto *cue = static_cast<Cue *>(data);
  std::unique_lock<std::mutex> lock(cue->mutex);
  if (cue->cond.wait_for(lock, std::chrono::seconds(10), [cue] { return cue->text != nullptr; })) {
    say(cue->text);
  }
  return nullptr;
}

TEST(LogThreadName, EachThreadShowsItsOwnName) {
  // The named worker is named by the main thread through its handle; the
  // other worker and the main thread have none.
  ChildResult child = run_in_child([] {
    plain_stdout_handler("");
    Cue named_cue, unnamed_cue;
    GThread *named = g_thread_new("named", say_when_cued, &named_cue);
    GThread *unnamed = g_thread_new("unnamed", say_when_cued, &unnamed_cue);
    f_log_set_thread_name1(named, "worker");
    named_cue.give("from the named worker");
    g_thread_join(g_thread_ref(named));
    unnamed_cue.give("from the other worker");
    g_thread_join(g_thread_ref(unnamed));
    say("from main");
    std::string note = handle_text(unnamed) + "\n" + self_text();
    g_thread_unref(named);
    g_thread_unref(unnamed);
    return note;
  });
  EXPECT_TRUE(exited_normally(child));
  EXPECT_EQ(child.err, "");
  auto handles = split(child.note, '\n');
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(child.out, "<MESSAGE > (worker) from the named worker\n<MESSAGE > (" + handles[0] +
                           ") from the other worker\n<MESSAGE > (" + handles[1] + ") from main\n");
}

// Several threads log while another keeps destroying the table and naming
// them again: every line stays whole, in order per thread, and shows either
// the thread's name or its handle.
constexpr int worker_count = 4;
constexpr int lines_per_worker = 200;

gpointer log_lines(gpointer data) {
  const int index = GPOINTER_TO_INT(data);
  gchar *name = g_strdup_printf("w%d", index);
  f_log_set_thread_name1(nullptr, name);
  g_free(name);
  for (int j = 0; j < lines_per_worker; ++j)
    g_log("dk", G_LOG_LEVEL_INFO, "line %d %d", index, j);
  return nullptr;
}

TEST(LogThreadName, ConcurrentLinesStayWhole) {
  ChildResult child = run_in_child([] {
    apply(Switches{"", "", nullptr, ""});
    f_log_stdout_domain("dk");
    GThread *workers[worker_count];
    for (int i = 0; i < worker_count; ++i)
      workers[i] = g_thread_new("worker", log_lines, GINT_TO_POINTER(i));
    for (int round = 0; round < 300; ++round) {
      f_log_cleanup();
      for (int i = 0; i < worker_count; ++i) {
        gchar *name = g_strdup_printf("w%d", i);
        f_log_set_thread_name1(workers[i], name);
        g_free(name);
      }
    }
    std::string note;
    for (int i = 0; i < worker_count; ++i)
      note += handle_text(workers[i]) + "\n";
    for (GThread *worker : workers)
      g_thread_join(worker);
    f_log_cleanup();
    return note;
  });
  ASSERT_TRUE(exited_normally(child));
  auto handles = split(child.note, '\n');
  ASSERT_EQ(handles.size(), static_cast<size_t>(worker_count) + 1);
  auto lines = split(child.out, '\n');
  ASSERT_EQ(lines.size(), static_cast<size_t>(worker_count * lines_per_worker) + 1);
  EXPECT_EQ(lines.back(), "");
  lines.pop_back();
  int next[worker_count] = {};
  for (const auto &line : lines) {
    int index = -1, j = -1;
    auto close = line.find(") line ");
    ASSERT_NE(close, std::string::npos) << line;
    ASSERT_EQ(sscanf(line.c_str() + close, ") line %d %d", &index, &j), 2) << line;
    ASSERT_TRUE(index >= 0 && index < worker_count) << line;
    const std::string by_name = "dk:<INFO    > (w" + std::to_string(index) + ") line ";
    const std::string by_handle = "dk:<INFO    > (" + handles[index] + ") line ";
    const std::string tail = std::to_string(index) + " " + std::to_string(next[index]);
    EXPECT_TRUE(line == by_name + tail || line == by_handle + tail) << line;
    next[index] = j + 1;
  }
  for (int i = 0; i < worker_count; ++i)
    EXPECT_EQ(next[i], lines_per_worker);
  EXPECT_EQ(child.err, "");
}

// A thread that logs (runs @body) while the test reads the other end of
// standard output's pipe and watches it block.
class LoggingThread {
 public:
  explicit LoggingThread(std::function<void()> body) : body_(std::move(body)) {
    pthread_create(
        &thread_, nullptr,
        [](void *self) -> void * {
          auto *t = static_cast<LoggingThread *>(self);
          t->tid_ = dktest::current_tid();
          t->body_();
          t->done_ = true;
          return nullptr;
        },
        this);
  }
  ~LoggingThread() { join(); }
  LoggingThread(const LoggingThread &) = delete;
  LoggingThread &operator=(const LoggingThread &) = delete;

  bool done() const { return done_; }
  // Waits until the thread is done or sleeps in the kernel (blocked in its
  // write, when it does nothing else); false after the bound.
  bool wait_blocked_or_done() {
    return dktest::wait_until([this] { return done_ || (tid_ != 0 && dktest::thread_sleeps(tid_)); },
                              std::chrono::seconds(5));
  }
  void kill(int signal) { pthread_kill(thread_, signal); }
  void join() {
    if (!joined_) pthread_join(thread_, nullptr);
    joined_ = true;
  }

 private:
  std::function<void()> body_;
  pthread_t thread_;
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  bool joined_ = false;
};

// Signals that interrupt the handler's write on a full pipe, from an action
// installed without SA_RESTART (as another library may do), lose nothing:
// every line arrives once and whole. The reader drains a little at a time
// and signals the logging thread whenever it is blocked writing. Short
// lines are taken by the pipe whole or interrupted before any byte went;
// lines of 200,000 bytes are interrupted after a part went, so the write
// has to resume where it stopped.
TEST(LogStdout, InterruptedWritesLoseNoLine) {
  struct Case {
    int lines;
    size_t filler;
  };
  for (const Case c : {Case{300, 1000}, Case{8, 200000}}) {
    SCOPED_TRACE(testing::Message() << c.lines << " lines of " << c.filler << " bytes");
    ChildResult child = run_in_child([c] {
      const std::string filler(c.filler, 'f');
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0 || fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) return std::string("pipe");
      dup2(fds[1], STDOUT_FILENO);
      close(fds[1]);
      struct sigaction action = {};
      action.sa_handler = [](int) {};
      sigemptyset(&action.sa_mask);
      action.sa_flags = 0;
      sigaction(SIGUSR1, &action, nullptr);
      apply(Switches{nullptr, "", nullptr, nullptr});
      f_log_stdout();

      LoggingThread logger([&] {
        for (int i = 0; i < c.lines; ++i)
          g_message("line %04d %s", i, filler.c_str());
      });

      std::string got;
      int kills = 0;
      auto drain_some = [&] {
        char buffer[4096];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
        return n > 0;
      };
      while (!logger.done()) {
        if (logger.wait_blocked_or_done() && !logger.done()) {
          logger.kill(SIGUSR1);
          ++kills;
        }
        drain_some();
      }
      logger.join();
      while (drain_some()) {
      }
      int whole = 0;
      size_t start = 0;
      for (int i = 0; i < c.lines; ++i) {
        char expected[32];
        snprintf(expected, sizeof expected, "line %04d ", i);
        const std::string line = std::string("<MESSAGE > ") + expected + filler + "\n";
        if (got.compare(start, line.size(), line) == 0) {
          ++whole;
          start += line.size();
        }
      }
      return std::to_string(whole) + " lines whole, " +
             (start == got.size() ? "nothing else" : "other bytes") + ", " +
             std::to_string(kills >= 20 ? 20 : kills) + "+ interruptions";
    });
    ASSERT_TRUE(exited_normally(child));
    EXPECT_EQ(std::to_string(c.lines) + " lines whole, nothing else, 20+ interruptions", child.note);
  }
}

// The program's own output still buffered in the stdout stream goes out
// before the line, in the order the program wrote both.
// A write that fails with EINTR before writing anything is made again: the
// line comes out once and whole (the signals of the test above do not always
// catch a write before it has written).
TEST(LogStdout, WriteFailingWithEintrIsMadeAgain) {
  ChildResult child = run_in_child([] {
    apply(Switches{nullptr, "", nullptr, nullptr});
    f_log_stdout();
    interrupt_stdout_writes = true;
    g_message("first");
    g_message("second");
    interrupt_stdout_writes = false;
    return std::to_string(stdout_writes_interrupted.load()) + " interrupted";
  });
  EXPECT_TRUE(exited_normally(child));
  EXPECT_EQ(child.out, "<MESSAGE > first\n<MESSAGE > second\n");
  EXPECT_EQ(child.note, "2 interrupted");
}

TEST(LogStdout, ProgramsBufferedOutputComesFirst) {
  ChildResult child = run_in_child([] {
    apply(Switches{nullptr, "", nullptr, nullptr});
    f_log_stdout();
    fputs("own ", stdout);  // a pipe: fully buffered, nothing written yet
    printf("%s\n", "text");
    g_message("m");
    fputs("after\n", stdout);
    return std::string();
  });
  EXPECT_TRUE(exited_normally(child));
  EXPECT_EQ(child.out, "own text\n<MESSAGE > m\nafter\n");
}

// The message text from outside cannot command a terminal or a log reader:
// it is escaped as GLib's own writer escapes a message, through the handler
// and the writer alike, while the line's own colour codes stay.
TEST(LogStdout, MessageTextIsEscaped) {
  GLogFunc handler = handler_of(f_log_stdout);
  ASSERT_NE(handler, nullptr);
  struct Case {
    const char *message;
    const char *printed;
  };
  const Case cases[] = {
      {"tab\tand newline\nstay", "tab\tand newline\nstay"},
      {"a forged\r<CRITICAL> line", "a forged\\u000d<CRITICAL> line"},
      {"ends in a carriage return\r", "ends in a carriage return\\u000d"},
      {"crlf\r\nstays", "crlf\r\nstays"},
      {"\033[31mred\033[2J", "\\u001b[31mred\\u001b[2J"},
      {"\x01\x1f\x7f", "\\u0001\\u001f\\u007f"},
      {"csi \xc2\x9b"
       "2J, nel \xc2\x85.",
       "csi \\u009b2J, nel \\u0085."},
      {"raw csi \x9b"
       "2J, raw nel \x85.",
       "raw csi \\x9b2J, raw nel \\x85."},
      {"\xc2\xa0 \xe2\x80\xa8 \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 \xef\xbf\xbe",
       "\xc2\xa0 \xe2\x80\xa8 \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 \xef\xbf\xbe"},
      {"\xff\xfe", "\\xff\\xfe"},
      {"cut \xe2\x82"
       "ac",
       "cut \\xe2\\x82ac"},
      {"ends cut \xe2\x82", "ends cut \\xe2\\x82"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
      {"past U+10FFFF \xf4\x90\x80\x80", "past U+10FFFF \\xf4\\x90\\x80\\x80"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.message)));
    ChildResult child = run_in_child([&] {
      apply(Switches{});
      handler(nullptr, G_LOG_LEVEL_MESSAGE, c.message, nullptr);
      // The writer's text has a length and no NUL of its own.
      std::vector<char> text(c.message, c.message + strlen(c.message));
      const GLogField field = {"MESSAGE", text.data(), static_cast<gssize>(text.size())};
      f_log_stdout_writer(G_LOG_LEVEL_MESSAGE, &field, 1, nullptr);
      return std::string();
    });
    EXPECT_TRUE(exited_normally(child));
    const std::string line = std::string(green) + "<MESSAGE >" + white + " " + c.printed + "\n";
    EXPECT_EQ(child.out, line + line);
  }
  // A length that ends inside a character: the bytes after it are not read.
  ChildResult child = run_in_child([] {
    apply(Switches{nullptr, "", nullptr, nullptr});
    const char euro[] = "\xe2\x82\xac";
    const GLogField field = {"MESSAGE", euro, 1};
    f_log_stdout_writer(G_LOG_LEVEL_MESSAGE, &field, 1, nullptr);
    return std::string();
  });
  EXPECT_TRUE(exited_normally(child));
  EXPECT_EQ(child.out, "<MESSAGE > \\xe2\n");
}

// Random text, rich in control characters, C1 controls, valid and broken
// UTF-8, is escaped exactly as GLib's own writer escapes it (its formatted
// line holds the message after a '#' put before it). Newlines are left out so
// that each message is one line.
TEST(LogStdout, EscapingIsGLibsForRandomText) {
  if (glib_check_version(2, 74, 0) != nullptr) GTEST_SKIP() << "GLib before 2.74 escapes no message";
  ChildResult child = run_in_child([] {
    g_setenv("CHARSET", "UTF-8", TRUE);  // GLib's writer converts to no other charset
    apply(Switches{nullptr, "", nullptr, nullptr});
    const std::vector<std::string> pieces = {"a",
                                             "#",
                                             " ",
                                             "\t",
                                             "\r",
                                             "\x01",
                                             "\x1b",
                                             "\x1f",
                                             "\x7f",
                                             "\x80",
                                             "\x9b",
                                             "\xbf",
                                             "\xc0",
                                             "\xc2",
                                             "\xe2",
                                             "\xed",
                                             "\xf0",
                                             "\xf4",
                                             "\xf8",
                                             "\xff",
                                             "\xc2\x85",
                                             "\xc2\x9b",
                                             "\xc2\xa0",
                                             "\xc3\xa9",
                                             "\xe2\x80\xa8",
                                             "\xe2\x82\xac",
                                             "\xed\xa0\x80",
                                             "\xef\xbf\xbe",
                                             "\xf0\x9f\x98\x80",
                                             "\xf4\x90\x80\x80"};
    std::mt19937 random(20240601);
    std::string glib_lines;
    for (int i = 0; i < 3000; ++i) {
      std::string message;
      const int count = static_cast<int>(random() % 12);
      for (int j = 0; j < count; ++j)
        message += pieces[random() % pieces.size()];
      const GLogField ours = {"MESSAGE", message.data(), static_cast<gssize>(message.size())};
      f_log_stdout_writer(G_LOG_LEVEL_MESSAGE, &ours, 1, nullptr);
      const std::string marked = "#" + message;
      const GLogField theirs = {"MESSAGE", marked.c_str(), -1};
      gchar *formatted = g_log_writer_format_fields(G_LOG_LEVEL_MESSAGE, &theirs, 1, FALSE);
      const char *text = strchr(formatted, '#');
      glib_lines += "<MESSAGE > " + std::string(text != nullptr ? text + 1 : "(no mark)") + "\n";
      g_free(formatted);
    }
    return glib_lines;
  });
  ASSERT_TRUE(exited_normally(child));
  const auto ours = whole_lines(child.out);
  const auto theirs = whole_lines(child.note);
  ASSERT_EQ(ours.size(), 3000u) << child.note.substr(0, 200);
  ASSERT_EQ(theirs.size(), 3000u);
  int mismatches = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    if (ours[i] != theirs[i] && ++mismatches <= 5) {
      ADD_FAILURE() << "message " << i << ": ours " << testing::PrintToString(ours[i]) << ", GLib's "
                    << testing::PrintToString(theirs[i]);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Standard output on a pipe whose reader went away: the line is lost and
// nothing else happens. The process lives on with SIGPIPE's action, the
// thread's signal mask and the pending signals as they were, whether the
// program left SIGPIPE to its default action, caught it, or blocked it with
// or without one pending.
TEST(LogStdout, ClosedPipeLosesTheLineAlone) {
  struct Case {
    const char *name;
    bool caught;
    bool blocked;
    bool pending;
  };
  const Case cases[] = {
      {"default action", false, false, false},
      {"caught", true, false, false},
      {"blocked", false, true, false},
      {"blocked and pending", false, true, true},
  };
  static std::atomic<int> caught_count{0};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult child = run_in_child([&] {
      apply(Switches{});
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe");
      close(fds[0]);
      dup2(fds[1], STDOUT_FILENO);
      close(fds[1]);
      if (c.caught) {
        struct sigaction action = {};
        action.sa_handler = [](int) { ++caught_count; };
        sigemptyset(&action.sa_mask);
        sigaction(SIGPIPE, &action, nullptr);
      }
      sigset_t pipe_set;
      sigemptyset(&pipe_set);
      sigaddset(&pipe_set, SIGPIPE);
      if (c.blocked) pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
      if (c.pending) pthread_kill(pthread_self(), SIGPIPE);
      struct sigaction before;
      sigaction(SIGPIPE, nullptr, &before);

      f_log_stdout();
      g_message("lost");
      const GLogField field = {"MESSAGE", "lost too", -1};
      f_log_stdout_writer(G_LOG_LEVEL_MESSAGE, &field, 1, nullptr);

      std::string note = "survived";
      struct sigaction after;
      sigaction(SIGPIPE, nullptr, &after);
      if (after.sa_handler != before.sa_handler || after.sa_flags != before.sa_flags)
        note += ", action changed";
      sigset_t mask, pending;
      pthread_sigmask(SIG_SETMASK, nullptr, &mask);
      if ((sigismember(&mask, SIGPIPE) == 1) != c.blocked) note += ", mask changed";
      sigpending(&pending);
      note += sigismember(&pending, SIGPIPE) == 1 ? ", pending" : ", not pending";
      note += ", caught " + std::to_string(caught_count.load());
      return note;
    });
    EXPECT_TRUE(exited_normally(child));
    EXPECT_EQ(child.note, std::string("survived, ") + (c.pending ? "pending" : "not pending") + ", caught 0");
    EXPECT_EQ(child.err, "");
  }
}

// A non-blocking standard output that is full is waited out as a blocking
// one would block: a line of 1 MiB into a pipe of 64 KiB, and the next line
// after it, arrive whole. The reader starts only once the logging thread
// waits.
TEST(LogStdout, FullNonBlockingOutputIsWaitedOut) {
  ChildResult child = run_in_child([] {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0 || fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0 ||
        fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0)
      return std::string("pipe");
    dup2(fds[1], STDOUT_FILENO);  // shares the non-blocking open file
    close(fds[1]);
    apply(Switches{nullptr, "", nullptr, nullptr});
    f_log_stdout();
    const std::string big(1 << 20, 'b');
    LoggingThread logger([&] {
      g_message("%s", big.c_str());
      g_message("next");
    });
    logger.wait_blocked_or_done();
    std::string got;
    auto drain = [&] {
      char buffer[65536];
      ssize_t n;
      while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        got.append(buffer, static_cast<size_t>(n));
    };
    while (!logger.done()) {
      drain();
      g_usleep(1000);
    }
    logger.join();
    drain();
    const std::string expected = "<MESSAGE > " + big + "\n<MESSAGE > next\n";
    return got == expected ? std::string("whole") : "got " + std::to_string(got.size()) + " bytes";
  });
  ASSERT_TRUE(exited_normally(child));
  EXPECT_EQ(child.note, "whole");
}

// A line that a real error cuts (here the file size limit: 40 bytes go, the
// rest fails with EFBIG) ends where it was cut, and the next line that can
// be written starts on a line of its own, also when the newline owed could
// not be written at the first try.
TEST(LogStdout, LineCutByAnErrorIsEndedBeforeTheNext) {
  ChildResult child = run_in_child([] {
    gchar *path = nullptr;
    const int fd = g_file_open_tmp("dktest-log-XXXXXX", &path, nullptr);
    if (fd < 0) return std::string("no file");
    g_unlink(path);
    g_free(path);
    dup2(fd, STDOUT_FILENO);
    signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of the signal's default action
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    const rlim_t unlimited = limit.rlim_cur;
    apply(Switches{nullptr, "", nullptr, nullptr});
    f_log_stdout();
    limit.rlim_cur = 40;
    setrlimit(RLIMIT_FSIZE, &limit);
    g_message("%s", std::string(100, 'a').c_str());
    g_message("lost: the file is still at its limit");
    limit.rlim_cur = unlimited;
    setrlimit(RLIMIT_FSIZE, &limit);
    g_message("next");
    std::string contents(4096, '\0');
    const ssize_t n = pread(fd, &contents[0], contents.size(), 0);
    contents.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return contents;
  });
  ASSERT_TRUE(exited_normally(child));
  EXPECT_EQ(child.note, ("<MESSAGE > " + std::string(100, 'a')).substr(0, 40) + "\n<MESSAGE > next\n");
}

// ---- The journal's stream

// Standard output that is the stream JOURNAL_STREAM names (its device and
// inode) carries the level as the sd-daemon priority at the start of every
// line, the message's further lines included, and no colour codes; any
// other value leaves the line as it is everywhere else.
TEST(LogJournal, PriorityPrefixOnlyOnTheNamedStream) {
  GLogFunc handler = handler_of(f_log_stdout);
  ASSERT_NE(handler, nullptr);
  struct Level {
    guint level;
    const char *prefix;
    const char *label;
    const char *colour;
  };
  const Level levels[] = {
      {G_LOG_LEVEL_ERROR, "<3>", "<ERROR   >", red},
      {G_LOG_LEVEL_CRITICAL, "<4>", "<CRITICAL>", red},
      {G_LOG_LEVEL_WARNING, "<4>", "<WARNING >", yellow},
      {G_LOG_LEVEL_MESSAGE, "<5>", "<MESSAGE >", green},
      {G_LOG_LEVEL_INFO, "<6>", "<INFO    >", cyan},
      {G_LOG_LEVEL_DEBUG, "<7>", "<DEBUG   >", white},
      {G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_FLAG_FATAL, "<4>", "<CRITICAL>", red},
      {1u << G_LOG_LEVEL_USER_SHIFT, "<7>", "<DEBUG   >", white},
  };
  struct Case {
    const char *value;  // {dev} and {ino}: standard output's, {ino+1} another
    bool journal;
  };
  const Case cases[] = {
      {"{dev}:{ino}", true},   {"{dev}:{ino+1}", false}, {"{dev+1}:{ino}", false}, {"{dev}:{ino}x", false},
      {"{dev}:", false},       {":{ino}", false},        {"{dev}{ino}", false},    {"", false},
      {"-{dev}:{ino}", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    ChildResult child = run_in_child([&] {
      struct stat st;
      if (fstat(STDOUT_FILENO, &st) != 0) return std::string("fstat");
      std::string value = c.value;
      replace_all(value, "{dev+1}", std::to_string(static_cast<unsigned long long>(st.st_dev) + 1));
      replace_all(value, "{ino+1}", std::to_string(static_cast<unsigned long long>(st.st_ino) + 1));
      replace_all(value, "{dev}", std::to_string(static_cast<unsigned long long>(st.st_dev)));
      replace_all(value, "{ino}", std::to_string(static_cast<unsigned long long>(st.st_ino)));
      apply(Switches{"", nullptr, nullptr, nullptr});
      setenv("JOURNAL_STREAM", value.c_str(), 1);
      for (const Level &level : levels)
        handler("net", static_cast<GLogLevelFlags>(level.level), "m", nullptr);
      handler("net", G_LOG_LEVEL_WARNING, "first\nsecond\n", nullptr);
      const GLogField fields[] = {{"GLIB_DOMAIN", "net", -1}, {"MESSAGE", "from the writer", -1}};
      f_log_stdout_writer(G_LOG_LEVEL_INFO, fields, 2, nullptr);
      return std::string();
    });
    EXPECT_TRUE(exited_normally(child));
    std::string expected;
    for (const Level &level : levels) {
      expected += c.journal ? std::string(level.prefix) + "net:" + level.label + " m\n"
                            : std::string("net:") + level.colour + level.label + white + " m\n";
    }
    expected += c.journal ? "<4>net:<WARNING > first\n<4>second\n<4>\n"
                          : std::string("net:") + yellow + "<WARNING >" + white + " first\nsecond\n\n";
    expected += c.journal ? "<6>net:<INFO    > from the writer\n"
                          : std::string("net:") + cyan + "<INFO    >" + white + " from the writer\n";
    EXPECT_EQ(child.out, expected);
  }
}

// ---- Syslog records of long messages

// The local syslog socket refuses a datagram larger than its send buffer,
// which lost the whole record: a message longer than 8192 bytes is cut,
// never inside a UTF-8 character, and marked with its length.
TEST(LogSyslog, LongMessageIsCutAndMarked) {
  GLogFunc handler = handler_of(f_log_syslog);
  ASSERT_NE(handler, nullptr);
  const std::string euro = "\xe2\x82\xac";
  struct Case {
    std::string message;
    std::string record;
  };
  const Case cases[] = {
      {std::string(8192, 'a'), std::string(8192, 'a')},
      {std::string(8193, 'a'), std::string(8192, 'a') + " [cut from 8193 bytes]"},
      {std::string(300000, 'a'), std::string(8192, 'a') + " [cut from 300000 bytes]"},
      {std::string(8190, 'a') + euro, std::string(8190, 'a') + " [cut from 8193 bytes]"},
      {std::string(8191, 'a') + euro, std::string(8191, 'a') + " [cut from 8194 bytes]"},
      {std::string(8189, 'a') + euro + "b", std::string(8189, 'a') + euro + " [cut from 8193 bytes]"},
  };
  take_syslog_records();
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.message.size() << " bytes");
    handler(nullptr, G_LOG_LEVEL_WARNING, c.message.c_str(), nullptr);
    const GLogField field = {"MESSAGE", c.message.data(), static_cast<gssize>(c.message.size())};
    EXPECT_EQ(f_log_syslog_writer(G_LOG_LEVEL_WARNING, &field, 1, nullptr), G_LOG_WRITER_HANDLED);
    auto records = take_syslog_records();
    ASSERT_EQ(records.size(), 2u);
    for (const SyslogRecord &record : records) {
      EXPECT_EQ(record.priority, 4);
      EXPECT_EQ(record.format, "%s");
      EXPECT_TRUE(record.message == c.record) << record.message.size() << " bytes, ending "
                                              << testing::PrintToString(record.message.substr(8180));
    }
  }
}

}  // namespace

// ---- Writers: the handler's output for structured and classic messages

namespace {

std::string serialise(const std::vector<SyslogRecord> &records) {
  std::string out;
  for (const auto &r : records)
    out += std::to_string(r.priority) + "|" + r.format + "|" + r.message + "\n";
  return out;
}

// One message as the writer sees it: the domain and message fields, each
// absent (nullptr), NUL-terminated (length -1) or with a length.
struct FieldCase {
  const char *name;
  const char *domain;
  gssize domain_length;
  const char *message;
  gssize message_length;
  // What the handler is given for the same message.
  const char *handler_domain;
  const char *handler_message;
};

const char unterminated[] = {'h', 'e', 'l', 'l', 'o'};  // no NUL of its own

const FieldCase field_cases[] = {
    {"both terminated", "net", -1, "link up", -1, "net", "link up"},
    {"no domain", nullptr, -1, "link up", -1, nullptr, "link up"},
    {"empty domain", "", -1, "m", -1, "", "m"},
    {"no message", "net", -1, nullptr, -1, "net", nullptr},
    {"neither", nullptr, -1, nullptr, -1, nullptr, nullptr},
    {"message length shorter than the text", "net", -1, "hello world", 5, "net", "hello"},
    {"message without a NUL of its own", "net", -1, unterminated, 5, "net", "hello"},
    {"message length 0", "net", -1, "ignored", 0, "net", ""},
    {"message length past a NUL", "net", -1, "ab\0cd", 5, "net", "ab"},
    {"domain with a length", "network", 3, "m", -1, "net", "m"},
    {"domain without a NUL of its own", unterminated, 5, "m", -1, "hello", "m"},
    {"printf conversions", "%s%n", -1, "100% %s %n", -1, "%s%n", "100% %s %n"},
};

// The fields of @c, with others around them that the writers ignore and a
// second MESSAGE and GLIB_DOMAIN after them (the first of each key counts).
std::vector<GLogField> fields_of(const FieldCase &c) {
  std::vector<GLogField> fields;
  fields.push_back({"PRIORITY", "4", -1});
  if (c.domain != nullptr) fields.push_back({"GLIB_DOMAIN", c.domain, c.domain_length});
  fields.push_back({"CODE_FILE", "file.c", -1});
  if (c.message != nullptr) fields.push_back({"MESSAGE", c.message, c.message_length});
  if (c.domain != nullptr) fields.push_back({"GLIB_DOMAIN", "second", -1});
  if (c.message != nullptr) fields.push_back({"MESSAGE", "second", -1});
  return fields;
}

GLogWriterOutput write_with(GLogWriterFunc writer, guint level, const FieldCase &c) {
  std::vector<GLogField> fields = fields_of(c);
  return writer(static_cast<GLogLevelFlags>(level), fields.data(), fields.size(), nullptr);
}

}  // namespace

// Every switch on, each edge case of the fields: the handler's line first,
// then the writer's, in the same child; the two are the same bytes (the
// clock may tick between them, so each is matched against the expansions of
// the expected line).
TEST(LogWriter, StdoutLineIsTheHandlersForEveryFieldCase) {
  GLogFunc handler = handler_of(f_log_stdout);
  ASSERT_NE(handler, nullptr);
  struct Setting {
    Switches switches;
    const char *format;  // {domain}, {message}: the handler's arguments
  };
  const Setting settings[] = {
      {{nullptr, nullptr, nullptr, nullptr}, "\033[33;01m<WARNING >\033[37;00m {message}\n"},
      {{"", "", "", ""}, "{domain}:<WARNING > {time}(main) {message}\n"},
  };
  for (const Setting &setting : settings) {
    for (const FieldCase &c : field_cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << setting.format);
      std::string expected = setting.format;
      replace_all(expected, "{domain}", c.handler_domain != nullptr ? c.handler_domain : "----");
      replace_all(expected, "{message}", c.handler_message != nullptr ? c.handler_message : "(null)");
      TimedChild timed = run_timed(expected, [&] {
        apply(setting.switches);
        f_log_set_thread_name1(nullptr, "main");
        handler(c.handler_domain, G_LOG_LEVEL_WARNING, c.handler_message, nullptr);
        fflush(stdout);
        if (write_with(f_log_stdout_writer, G_LOG_LEVEL_WARNING, c) != G_LOG_WRITER_HANDLED) _exit(3);
      });
      EXPECT_TRUE(exited_normally(timed.child));
      auto lines = whole_lines(timed.child.out);
      ASSERT_EQ(lines.size(), 2u) << timed.child.out;
      EXPECT_TRUE(is_one_of(lines[0], timed.expected)) << "through the handler";
      EXPECT_TRUE(is_one_of(lines[1], timed.expected)) << "through the writer";
      EXPECT_EQ(timed.child.err, "");
    }
  }
}

// Label, colour and syslog priority of every level value, flag bits
// included, are the handler's.
TEST(LogWriter, EveryLevelGivesTheHandlersLineAndRecord) {
  GLogFunc to_stdout = handler_of(f_log_stdout);
  GLogFunc to_syslog = handler_of(f_log_syslog);
  ASSERT_NE(to_stdout, nullptr);
  ASSERT_NE(to_syslog, nullptr);
  const FieldCase &c = field_cases[0];
  take_syslog_records();
  for (const LevelCase &level : level_cases) {
    SCOPED_TRACE(testing::Message() << "level 0x" << std::hex << level.level);
    ChildResult child = run_in_child([&] {
      apply(Switches{});
      to_stdout(c.handler_domain, static_cast<GLogLevelFlags>(level.level), c.handler_message, nullptr);
      write_with(f_log_stdout_writer, level.level, c);
      return std::string();
    });
    EXPECT_TRUE(exited_normally(child));
    const std::string line = std::string(level.colour) + level.label + white + " link up\n";
    EXPECT_EQ(child.out, line + line);

    to_syslog(c.handler_domain, static_cast<GLogLevelFlags>(level.level), c.handler_message, nullptr);
    EXPECT_EQ(write_with(f_log_syslog_writer, level.level, c), G_LOG_WRITER_HANDLED);
    auto records = take_syslog_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].priority, level.priority);
    EXPECT_EQ(serialise({records[0]}), serialise({records[1]}));
  }
}

TEST(LogWriter, SyslogRecordIsTheHandlersForEveryFieldCase) {
  GLogFunc handler = handler_of(f_log_syslog);
  ASSERT_NE(handler, nullptr);
  take_syslog_records();
  for (const FieldCase &c : field_cases) {
    SCOPED_TRACE(c.name);
    handler(c.handler_domain, G_LOG_LEVEL_MESSAGE, c.handler_message, nullptr);
    EXPECT_EQ(write_with(f_log_syslog_writer, G_LOG_LEVEL_MESSAGE, c), G_LOG_WRITER_HANDLED);
    auto records = take_syslog_records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].priority, 5);
    EXPECT_EQ(records[0].format, "%s");
    EXPECT_EQ(records[0].message, c.handler_message != nullptr ? c.handler_message : "(null)");
    EXPECT_EQ(serialise({records[0]}), serialise({records[1]}));
  }
}

// Messages of both APIs through GLib: the classic calls of a process that
// installed the handlers, and the classic and the structured calls of one
// that installed the writer, print the same lines and syslog records.
namespace {

void log_classic() {
  g_log("net", G_LOG_LEVEL_WARNING, "link %s", "down");
  g_log(nullptr, G_LOG_LEVEL_MESSAGE, "%s", "default domain");
  g_log("net", G_LOG_LEVEL_DEBUG, "%s", "debug too");
}

void log_structured() {
  g_log_structured("net", G_LOG_LEVEL_WARNING, "MESSAGE", "link %s", "down");
  // What g_message() expands to under G_LOG_USE_STRUCTURED, without a domain.
  g_log_structured_standard(nullptr, G_LOG_LEVEL_MESSAGE, __FILE__, G_STRINGIFY(__LINE__), G_STRFUNC, "%s",
                            "default domain");
  const char text[] = {'d', 'e', 'b', 'u', 'g', ' ', 't', 'o', 'o'};  // a length, no NUL
  const GLogField fields[] = {{"GLIB_DOMAIN", "net", -1}, {"MESSAGE", text, sizeof text}};
  g_log_structured_array(G_LOG_LEVEL_DEBUG, fields, G_N_ELEMENTS(fields));
}

}  // namespace

TEST(LogWriter, ClassicAndStructuredCallsGiveTheHandlersLines) {
  const std::string lines =
      "net:\033[33;01m<WARNING >\033[37;00m (main) link down\n"
      "----:\033[32;01m<MESSAGE >\033[37;00m (main) default domain\n"
      "net:\033[37;00m<DEBUG   >\033[37;00m (main) debug too\n";
  auto prepare = [] {
    apply(Switches{"", nullptr, nullptr, ""});
    unsetenv("G_MESSAGES_DEBUG");
    f_log_set_thread_name1(nullptr, "main");
  };
  ChildResult handlers = run_in_child([&] {
    prepare();
    f_log_stdout_domain("net");
    f_log_stdout();
    log_classic();
    return std::string();
  });
  EXPECT_TRUE(exited_normally(handlers));
  EXPECT_EQ(handlers.out, lines);
  EXPECT_EQ(handlers.err, "");

  ChildResult writer = run_in_child([&] {
    prepare();
    g_log_set_writer_func(f_log_stdout_writer, nullptr, nullptr);
    log_classic();
    log_structured();
    return std::string();
  });
  EXPECT_TRUE(exited_normally(writer));
  EXPECT_EQ(writer.out, lines + lines);
  EXPECT_EQ(writer.err, "");
}

TEST(LogWriter, ClassicAndStructuredCallsGiveTheHandlersSyslogRecords) {
  const std::string records = "4|%s|link down\n5|%s|default domain\n7|%s|debug too\n";
  ChildResult handlers = run_in_child([] {
    take_syslog_records();
    f_log_syslog_domain("net");
    f_log_syslog();
    log_classic();
    return serialise(take_syslog_records());
  });
  EXPECT_TRUE(exited_normally(handlers));
  EXPECT_EQ(handlers.note, records);

  ChildResult writer = run_in_child([] {
    take_syslog_records();
    g_log_set_writer_func(f_log_syslog_writer, nullptr, nullptr);
    log_classic();
    log_structured();
    return serialise(take_syslog_records());
  });
  EXPECT_TRUE(exited_normally(writer));
  EXPECT_EQ(writer.note, records + records);
  EXPECT_EQ(writer.out, "");
  EXPECT_EQ(writer.err, "");
}

TEST(LogWriter, NullWriterDiscardsBothApis) {
  ChildResult child = run_in_child([] {
    apply(Switches{"", "", "", ""});
    take_syslog_records();
    g_log_set_writer_func(f_log_null_writer, nullptr, nullptr);
    log_classic();
    log_structured();
    const GLogField field = {"MESSAGE", "m", -1};
    std::string note = f_log_null_writer(G_LOG_LEVEL_WARNING, &field, 1, nullptr) == G_LOG_WRITER_HANDLED
                           ? "handled"
                           : "unhandled";
    return note + serialise(take_syslog_records());
  });
  EXPECT_TRUE(exited_normally(child));
  EXPECT_EQ(child.note, "handled");
  EXPECT_EQ(child.out, "");
  EXPECT_EQ(child.err, "");
}

TEST(LogWriter, FatalStructuredMessageIsPrintedBeforeTheProcessEnds) {
  ChildResult child = run_in_child([] {
    apply(Switches{});
    g_log_set_writer_func(f_log_stdout_writer, nullptr, nullptr);
    g_log_structured(nullptr, G_LOG_LEVEL_ERROR, "MESSAGE", "%s", "cannot go on");
    return std::string("survived");
  });
  EXPECT_EQ(child.out, "\033[31;01m<ERROR   >\033[37;00m cannot go on\n");
  EXPECT_EQ(child.note, "");
  EXPECT_TRUE(child.ended);
  EXPECT_TRUE(WIFSIGNALED(child.status));
}
