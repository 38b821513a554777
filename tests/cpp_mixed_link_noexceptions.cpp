// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// The object built without exceptions (see cpp_mixed_link.h).
#include "cpp_mixed_link.h"

#if defined(__cpp_exceptions)
#error "this file is meant to be built without exceptions"
#endif

namespace {
int twice(int value) {
  return 2 * value;
}
}  // namespace

int calls_without_exceptions(daemonkit::CommandQueue &queue) {
  if (queue.try_call(Task{&twice, 5}) != std::optional<int>(10)) return 1;
  Task task{&twice, 6};
  if (queue.try_call(task) != std::optional<int>(12)) return 2;
  if (queue.try_call_for(std::chrono::seconds(10), task) != std::optional<int>(12)) return 3;
  return 0;
}
