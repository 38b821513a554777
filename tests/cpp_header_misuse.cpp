// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Misuse of the C++ header that must not compile (tests/CMakeLists.txt
// compiles it once per case, -DCASE=<n>, and checks the diagnostic): below
// C++17 the header says so at once, and a synchronous call's result cannot
// be dropped unread.
#include <daemonkit/daemonkit.hpp>

[[maybe_unused]] static void misuse(daemonkit::CommandQueue &queue) {
#if CASE == 1
  queue.try_call([] { return false; });
#elif CASE == 2
  queue.try_call_for(std::chrono::seconds(1), [] {});
#elif CASE == 3
  queue.try_call_until(std::chrono::steady_clock::now(), [] { return 1; });
#endif
}
