// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// collectord_cpp: the collector daemon in C++, compact, with every part of
// daemonkit.hpp. Worker threads post readings to the loop thread, which owns
// the totals; a synchronous call asks for them; SIGUSR1 logs statistics and
// SIGTERM or SIGINT stops the daemon, which then writes its state file (a key
// file with key-file encoded labels) from the loop thread.
//
//   collectord_cpp --state FILE [--readings N]
//
// With --readings each worker posts N readings and the daemon then signals
// itself (SIGUSR1, then SIGTERM), so it ends by itself; it checks the state
// file it wrote and exits with 0 only when everything added up.
#include <signal.h>
#include <unistd.h>
#include <daemonkit/daemonkit.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWorkers = 2;

// One reading, owned by the posted callable that carries it.
struct Reading {
  std::string label;
  long value;
};

// Touched only on the loop thread, through the queue.
struct Totals {
  std::map<std::string, long> by_label;
  long readings = 0;
  int statistics_logged = 0;
};

// How the signal callback, on the loop thread, tells the main thread to stop.
struct StopRequest {
  std::mutex mutex;
  std::condition_variable cond;
  std::atomic<int> signal{0};  // also read by the workers, without the mutex

  void request(int number) {
    std::lock_guard<std::mutex> guard(mutex);
    signal = number;
    cond.notify_all();
  }
  int wait() {
    std::unique_lock<std::mutex> lock(mutex);
    cond.wait(lock, [&] { return signal != 0; });
    return signal;
  }
};

std::string state_text(const Totals &totals) {
  GKeyFile *file = g_key_file_new();
  g_key_file_set_int64(file, "totals", "readings", totals.readings);
  int index = 0;
  for (const auto &[label, sum] : totals.by_label) {
    const std::string group = "label " + std::to_string(index++);
    // Labels may hold anything; encoded they are safe as key-file values.
    g_key_file_set_string(file, group.c_str(), "name",
                          daemonkit::encode_keyfile_value(label).value_or("").c_str());
    g_key_file_set_int64(file, group.c_str(), "sum", sum);
  }
  gchar *data = g_key_file_to_data(file, nullptr, nullptr);
  std::string text(data);
  g_free(data);
  g_key_file_free(file);
  return text;
}

// Reads the state file back: the total of all sums, or -1.
long check_state(const std::string &path, const std::string &expected_label) {
  GKeyFile *file = g_key_file_new();
  long total = -1;
  bool label_found = false;
  if (g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
    total = 0;
    gchar **groups = g_key_file_get_groups(file, nullptr);
    for (gchar **group = groups; *group != nullptr; ++group) {
      if (std::strncmp(*group, "label ", 6) != 0) continue;
      gchar *name = g_key_file_get_string(file, *group, "name", nullptr);
      label_found |= name != nullptr && daemonkit::decode_keyfile_value(name) == expected_label;
      g_free(name);
      total += static_cast<long>(g_key_file_get_int64(file, *group, "sum", nullptr));
    }
    g_strfreev(groups);
  }
  g_key_file_free(file);
  return label_found ? total : -1;
}

}  // namespace

int main(int argc, char **argv) {
  std::string state_path;
  int readings_per_worker = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--state") == 0) state_path = argv[i + 1];
    if (std::strcmp(argv[i], "--readings") == 0) readings_per_worker = std::atoi(argv[i + 1]);
  }
  if (state_path.empty()) {
    std::fprintf(stderr, "usage: %s --state FILE [--readings N]\n", argv[0]);
    return 2;
  }

  // Threads are named only while FLOG_THREAD is set: set it before naming.
  g_setenv("FLOG_THREAD", "1", FALSE);
  const auto log = daemonkit::LogHandler::to_stdout();
  daemonkit::set_thread_name("main");

  daemonkit::SharedLoop loop;
  if (!loop.ok()) return 1;
  daemonkit::set_thread_name("mainloop", command_source_get_mainloop_thread());

  Totals totals;  // the loop thread's
  StopRequest stop;
  daemonkit::CommandQueue queue;  // on the default context: the shared loop's
  daemonkit::SignalSource signals(loop.loop(), [&](int signal) {
    if (signal == SIGUSR1) {
      ++totals.statistics_logged;
      g_message("statistics: %ld readings, %zu labels", totals.readings, totals.by_label.size());
    } else {
      g_message("signal %d: stopping", signal);
      stop.request(signal);
    }
  });
  if (!signals.ok() || !signals.add(SIGTERM) || !signals.add(SIGINT) || !signals.add(SIGUSR1)) return 1;
  g_message("collecting, state in %s", state_path.c_str());

  const std::string odd_label = "line one\n# and a second";
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      daemonkit::set_thread_name("worker-" + std::to_string(w));
      for (int i = 0; readings_per_worker < 0 || i < readings_per_worker; ++i) {
        if (stop.signal != 0) break;
        if (readings_per_worker < 0) g_usleep(100000);  // a reading every 100 ms
        // A move-only capture: the reading belongs to the command.
        auto reading = std::make_unique<Reading>(Reading{w == 0 ? odd_label : "plain", i});
        queue.post([&totals, reading = std::move(reading)] {
          totals.by_label[reading->label] += reading->value;
          ++totals.readings;
        });
      }
      // A synchronous question: queued behind this worker's readings.
      const long seen = queue.call([&] { return totals.readings; });
      g_message("done; %ld readings in so far", seen);
    });
  }

  if (readings_per_worker >= 0) {
    for (auto &worker : workers)
      worker.join();
    workers.clear();
    raise(SIGUSR1);
    raise(SIGTERM);
  }
  const int stopped_by = stop.wait();
  for (auto &worker : workers)
    worker.join();

  // Shutting down: drain, write the state on the loop thread, refuse more.
  queue.call([] {});
  const daemonkit::Status written =
      queue.call([&] { return daemonkit::set_file_contents(state_path, state_text(totals), 0640); });
  if (!written.ok()) g_warning("cannot write the state: %s", written.message().c_str());
  const auto [readings, logged] =
      queue.call([&] { return std::pair(totals.readings, totals.statistics_logged); });
  queue.dispose();
  bool refused = false;
  try {
    queue.call([] {});
  } catch (const daemonkit::Refused &) {
    refused = true;
  }
  const std::optional<int> after = queue.try_call([] { return 1; });

  // Every reading value 0..N-1 from each worker, and the odd label intact.
  const long per_worker = readings_per_worker * (readings_per_worker - 1L) / 2;
  const long total = check_state(state_path, odd_label);
  const bool ok =
      written.ok() && refused && !after && queue.pending() == 0 &&
      (readings_per_worker < 0 || (readings == kWorkers * readings_per_worker &&
                                   total == kWorkers * per_worker && logged == 1 && stopped_by == SIGTERM));
  g_message("%s: %ld readings, sum %ld", ok ? "stopped cleanly" : "FAILED", readings, total);
  return ok ? 0 : 1;
}
