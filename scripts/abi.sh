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

# The options that make a description depend only on the library and the
# compiler: no paths of the build machine (corpus, compilation folder,
# source locations), only the functions the version script exports, and
# only the types reachable from them through the public headers.
dk_abi_options() {
  local src=$1 build=$2
  DK_ABI_OPTIONS=(--no-corpus-path --no-comp-dir-path --no-show-locs --short-locs
    --exported-interfaces-only --drop-private-types --type-id-style hash
    --headers-dir "$src/include/daemonkit")
  # The generated version.h (none before 0.2.0).
  if [ -d "$build/include/daemonkit" ]; then
    DK_ABI_OPTIONS+=(--headers-dir "$build/include/daemonkit")
  fi
}

# dk_abi_dump SRC BUILD OUT
dk_abi_dump() {
  local DK_ABI_OPTIONS
  dk_abi_options "$1" "$2"
  abidw "${DK_ABI_OPTIONS[@]}" --out-file "$3" "$2/src/libdaemonkit.so"
}
