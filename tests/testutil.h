// Helpers shared by the test executables.
#ifndef DAEMONKIT_TESTUTIL_H
#define DAEMONKIT_TESTUTIL_H

#include <glib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace dktest {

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
    id_ = g_log_set_handler(nullptr, static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL |
                                                                 G_LOG_FLAG_RECURSION),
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
    for (const auto &r : records()) out.push_back(r.message);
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
  g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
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

// Waits on the calling thread (without iterating any context) until @done
// returns true or @timeout passes.
inline bool wait_until(const std::function<bool()> &done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    g_usleep(1000);
  }
  return true;
}

}  // namespace dktest

#endif  // DAEMONKIT_TESTUTIL_H
