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

# The target: the same ABI descriptions of a cross build for mipsel-linux-gnu
# (the target root of scripts/prepare-target-root as its sysroot), whose
# baselines are abi/mipsel/<version>.abi. The target's ABI is not the build
# machine's (32-bit pointers and sizes, another calling convention), so it
# has baselines of its own.
# dk_abi_build_mipsel SRC BUILD ROOT
dk_abi_build_mipsel() {
  cmake -S "$1" -B "$2" -DCMAKE_TOOLCHAIN_FILE="$1/cmake/toolchains/mipsel-linux-gnu.cmake" \
    -DDAEMONKIT_TARGET_ROOT="$3" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDAEMONKIT_BUILD_TESTS=OFF \
    -DDAEMONKIT_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build "$2" -j "$(dk_jobs)" --target daemonkit >/dev/null
}

# dk_abi_public_headers_mipsel SRC BUILD ROOT: as dk_abi_public_headers, the
# target root's C library and GLib headers instead of the build machine's.
dk_abi_public_headers_mipsel() {
  local src=$1 build=$2 root=$3 flag
  DK_ABI_HEADERS=("$src/include/daemonkit")
  [ -d "$build/include/daemonkit" ] && DK_ABI_HEADERS+=("$build/include/daemonkit")
  DK_ABI_HEADERS+=("$root/usr/include")
  for flag in $(PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_PATH= \
    PKG_CONFIG_LIBDIR="$root/usr/lib/mipsel-linux-gnu/pkgconfig:$root/usr/share/pkgconfig" \
    pkg-config --cflags-only-I glib-2.0); do
    DK_ABI_HEADERS+=("${flag#-I}")
  done
}

# dk_abi_dump_mipsel SRC BUILD ROOT OUT
dk_abi_dump_mipsel() {
  local DK_ABI_HEADERS dir options=()
  dk_abi_public_headers_mipsel "$1" "$2" "$3"
  for dir in "${DK_ABI_HEADERS[@]}"; do options+=(--headers-dir "$dir"); done
  abidw "${DK_ABI_OPTIONS[@]}" --drop-private-types "${options[@]}" --out-file "$4" "$2/src/libdaemonkit.so"
}

# dk_abi_dump SRC BUILD OUT
dk_abi_dump() {
  local DK_ABI_HEADERS dir options=()
  dk_abi_public_headers "$1" "$2"
  for dir in "${DK_ABI_HEADERS[@]}"; do options+=(--headers-dir "$dir"); done
  abidw "${DK_ABI_OPTIONS[@]}" --drop-private-types "${options[@]}" --out-file "$3" "$2/src/libdaemonkit.so"
}

# The released version nodes are frozen: a release's baseline lists, for each
# node it has, every symbol of that node, and a later tree may not add one
# to it (abidiff allows additions, wherever they go) nor drop one.
# dk_abi_baseline_nodes BASELINE: the version nodes a baseline has.
dk_abi_baseline_nodes() {
  grep -o "<elf-symbol name='[^']*' version='[^']*'" "$1" | sed "s/.* version='\([^']*\)'/\1/" | sort -u
}
# dk_abi_baseline_node_symbols BASELINE NODE: its symbols of NODE, sorted.
dk_abi_baseline_node_symbols() {
  grep -o "<elf-symbol name='[^']*' version='$2'" "$1" | sed "s/<elf-symbol name='\([^']*\)'.*/\1/" |
    LC_ALL=C sort -u
}
# dk_abi_library_node_symbols LIBRARY NODE: the library's symbols of NODE.
dk_abi_library_node_symbols() {
  LC_ALL=C readelf -W --dyn-syms "$1" | awk -v node="$2" '$7 != "UND" && NF >= 8 {
    n = split($8, parts, "@")
    if (parts[n] == node && parts[1] != node) print parts[1]
  }' | LC_ALL=C sort -u
}
# dk_abi_symbols_file_node_symbols SYMBOLS NODE: a Debian symbols file's
# symbols of NODE.
dk_abi_symbols_file_node_symbols() {
  awk -v node="$2" '/^ [^ ]+@[^ ]+ / {
    split($1, parts, "@")
    if (parts[2] == node && parts[1] != node) print parts[1]
  }' "$1" | LC_ALL=C sort -u
}
# dk_abi_frozen_nodes BASELINE LISTER ARG: compares each node of BASELINE with
# what `LISTER ARG NODE` gives; prints ok/FAILED lines; fails on a difference.
dk_abi_frozen_nodes() {
  local baseline=$1 lister=$2 arg=$3 node release status=0 difference
  release=$(basename "$baseline" .abi)
  for node in $(dk_abi_baseline_nodes "$baseline"); do
    difference=$(diff <(dk_abi_baseline_node_symbols "$baseline" "$node") <("$lister" "$arg" "$node") |
      sed -n 's/^> /added: /p; s/^< /removed: /p' | paste -sd ' ')
    if [ -z "$difference" ]; then
      echo "ok: $node as released in $release ($arg)"
    else
      echo "FAILED: $node, released in $release, changed in $arg: $difference"
      status=1
    fi
  done
  return $status
}
