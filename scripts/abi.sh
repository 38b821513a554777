# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# shellcheck shell=bash
# Sourced by scripts/check-abi and scripts/update-abi-baseline: builds the
# library alone and describes its ABI with libabigail.

# The version in a source tree's CMakeLists.txt.
dk_project_version() {
  sed -n 's/^project(daemonkit VERSION \([0-9][0-9.]*\).*/\1/p' "$1/CMakeLists.txt"
}

# dk_abi_build SRC BUILD: the shared library alone, with the release build's
# optimisation and debug information, which libabigail reads.
dk_abi_build() {
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDAEMONKIT_BUILD_TESTS=OFF \
    -DDAEMONKIT_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build "$2" -j "$(dk_jobs)" --target daemonkit >/dev/null
}

# The options that make a description depend only on the library, the
# compiler and the system's headers: no paths of the build machine (corpus,
# compilation folder, source locations), and only the functions the version
# script exports with the types reachable from them.
DK_ABI_OPTIONS=(--no-corpus-path --no-comp-dir-path --no-show-locs --short-locs
  --exported-interfaces-only --type-id-style hash)

# dk_abi_public_headers SRC BUILD: the folders whose headers a program that
# uses the library sees: daemonkit's (the generated version.h included),
# GLib's and the C library's. A type defined anywhere else is the library's
# own business, opaque to its users (struct CommandSource is defined in
# src/commandsource.cpp), and its layout is not part of the ABI; GLib's
# types are, since nearly every type in the interface is one of them
# (a guint parameter becoming a guint64 must show).
dk_abi_public_headers() {
  local src=$1 build=$2 flag
  DK_ABI_HEADERS=("$src/include/daemonkit")
  [ -d "$build/include/daemonkit" ] && DK_ABI_HEADERS+=("$build/include/daemonkit")
  DK_ABI_HEADERS+=(/usr/include)
  for flag in $(pkg-config --cflags-only-I glib-2.0); do
    DK_ABI_HEADERS+=("${flag#-I}")
  done
}

# dk_abi_dump SRC BUILD OUT
dk_abi_dump() {
  local DK_ABI_HEADERS dir options=()
  dk_abi_public_headers "$1" "$2"
  for dir in "${DK_ABI_HEADERS[@]}"; do options+=(--headers-dir "$dir"); done
  abidw "${DK_ABI_OPTIONS[@]}" --drop-private-types "${options[@]}" --out-file "$3" "$2/src/libdaemonkit.so"
}
