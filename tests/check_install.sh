#!/usr/bin/env bash
# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the build into a temporary prefix, then builds and runs a C
# consumer through pkg-config and through the CMake package, and a C++ one
# of the header-only interface through pkg-config.
set -euo pipefail
build=$1 src=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name daemonkit.pc)")/..
libdir=$(cd "$libdir" && pwd)
[ -L "$libdir/libdaemonkit.so.0" ] || { echo "soname link missing"; exit 1; }
[ -f "$prefix/include/daemonkit/mainloop.h" ] || { echo "headers missing"; exit 1; }
[ -f "$prefix/include/daemonkit/version.h" ] || { echo "generated version.h missing"; exit 1; }
[ ! -e "$prefix/include/daemonkit/version.h.in" ] || { echo "version.h.in installed"; exit 1; }

cat > "$prefix/consumer.c" <<'C'
#include <daemonkit/mainloop.h>
#include <stdio.h>
int main(void) {
  if (!mainloop_start()) return 1;
  if (mainloop_get_loop_object() == NULL) return 2;
  if (!mainloop_stop()) return 3;
  puts("consumer: start/stop ok");
  return 0;
}
C
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
cc -std=c99 -Wall -Wextra -Werror -o "$prefix/consumer-pc" "$prefix/consumer.c" $(pkg-config --cflags --libs daemonkit)
LD_LIBRARY_PATH="$libdir" "$prefix/consumer-pc"

# The C++ header is installed beside the C ones and needs nothing more.
cat > "$prefix/consumer.cpp" <<'CXX'
#include <daemonkit/daemonkit.hpp>
#include <cstdio>
int main() {
  daemonkit::SharedLoop loop;
  daemonkit::CommandQueue queue;
  if (!loop.ok() || queue.try_call([] { return 41; }).value_or(0) != 41) return 1;
  std::puts("C++ consumer: call ok");
  return 0;
}
CXX
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Wextra -Werror -o "$prefix/consumer-cxx" "$prefix/consumer.cpp" $(pkg-config --cflags --libs daemonkit)
LD_LIBRARY_PATH="$libdir" "$prefix/consumer-cxx"

mkdir -p "$prefix/cmake-consumer"
cat > "$prefix/cmake-consumer/CMakeLists.txt" <<CM
cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(daemonkit REQUIRED)
add_executable(consumer $prefix/consumer.c)
target_link_libraries(consumer PRIVATE daemonkit::daemonkit)
CM
cmake -S "$prefix/cmake-consumer" -B "$prefix/cmake-consumer/b" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix/cmake-consumer/b" >/dev/null
"$prefix/cmake-consumer/b/consumer"
