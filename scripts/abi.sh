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
# compiler and GLib's headers: no paths of the build machine (corpus,
# compilation folder, source locations), and only the functions the version
# script exports with the types reachable from them. Types from outside
# daemonkit's own headers stay in: nearly every type in the interface is
# GLib's (guint, gboolean, GMainContext), and libabigail's private-type
# dropping would hide a guint parameter becoming a guint64.
DK_ABI_OPTIONS=(--no-corpus-path --no-comp-dir-path --no-show-locs --short-locs
  --exported-interfaces-only --type-id-style hash)

# dk_abi_dump BUILD OUT
dk_abi_dump() {
  abidw "${DK_ABI_OPTIONS[@]}" --out-file "$2" "$1/src/libdaemonkit.so"
}
