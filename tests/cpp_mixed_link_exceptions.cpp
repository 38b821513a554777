// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The object built with exceptions, and the program (see cpp_mixed_link.h):
// an exception thrown by the callable reaches the caller here, and the calls
// from the other object still give their results. The queue's owner is a
// thread of its own, so an exception must be carried back from there.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

#include "cpp_mixed_link.h"

#if !defined(__cpp_exceptions)
#error "this file is meant to be built with exceptions"
#endif

namespace {
int thrice(int value) {
  return 3 * value;
}
int refuse(int value) {
  throw std::invalid_argument("refused " + std::to_string(value));
}

int calls_with_exceptions(daemonkit::CommandQueue &queue) {
  if (queue.try_call(Task{&thrice, 5}) != std::optional<int>(15)) return 11;
  Task task{&refuse, 7};
  for (int round = 0; round < 2; ++round) {
    try {
      if (round == 0) {
        (void)queue.try_call(task);
      } else {
        (void)queue.try_call_for(std::chrono::seconds(10), task);
      }
      return 12 + round;
    } catch (const std::invalid_argument &error) {
      if (std::string(error.what()) != "refused 7") return 14;
    }
  }
  return 0;
}
}  // namespace

int main() {
  GMainContext *context = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(context, FALSE);
  std::thread owner([loop] { g_main_loop_run(loop); });
  int failed = 0;
  {
    daemonkit::CommandQueue queue(context);
    failed = calls_with_exceptions(queue);
    if (failed == 0) failed = calls_without_exceptions(queue);
    (void)queue.try_call([loop] { g_main_loop_quit(loop); });
  }
  owner.join();
  g_main_loop_unref(loop);
  g_main_context_unref(context);
  if (failed != 0) std::fprintf(stderr, "call %d gave the wrong result\n", failed);
  return failed;
}
