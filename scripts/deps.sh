# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
# Sourced by the scripts in this folder: makes sure Debian packages are there.
#   dk_require PKG...   installs what is missing when run as root (apt-get),
#                       otherwise prints the apt-get line and fails; either
#                       way it says what each missing package is for.
# Every package a script asks for has its reason in DK_WHY below; asking for
# one without a reason fails, so that nothing is installed unexplained.

declare -A DK_WHY=(
  [cmake]="configures every build"
  [make]="runs the builds CMake generates"
  [g++]="compiles the library and the tests (the library is C++ inside)"
  [gcc]="compiles the C programs (consumers, verification harnesses)"
  [pkg-config]="finds GLib for the build, and the library for its consumers"
  [libglib2.0-dev]="GLib, which the library is built on"
  [libgtest-dev]="GoogleTest, the unit tests' framework"
  [libgmock-dev]="GoogleMock, which GoogleTest's CMake package needs"
  [libbenchmark-dev]="Google Benchmark, the benchmarks' framework"
  [libsystemd-dev]="the example daemon's notifications through sd_notify() (-DDAEMONKIT_WITH_LIBSYSTEMD=ON)"
  [systemd]="systemd-analyze, which checks the example daemon's unit"
  [procps]="/bin/kill, which the example daemon's unit names"
  [clang]="clang++, the second compiler the C++ header is checked with (-DDAEMONKIT_TEST_CLANG=ON)"
  [libclang-rt-14-dev]="libFuzzer and the sanitizers' runtimes for clang"
  [libasan8]="AddressSanitizer's runtime"
  [libubsan1]="UndefinedBehaviorSanitizer's runtime"
  [libtsan2]="ThreadSanitizer's runtime"
  [util-linux]="setarch (sanitizers under wide address randomisation), flock and unshare"
  [abigail-tools]="abidw and abidiff, which describe and compare the library's ABI"
  [meson]="builds the Meson consumer"
  [ninja-build]="runs the Meson and Yocto-style builds"
  [binutils]="readelf and nm, which check what a program or library needs and exports"
  [g++-mipsel-linux-gnu]="the cross compilers for the target (32-bit little-endian MIPS)"
  [qemu-user]="qemu-mipsel, which runs target programs on the build machine"
  [qemu-system-mips]="qemu-system-mipsel, which boots the target's kernel"
  [cpio]="packs the MIPS guest's initial file system"
  [e2fsprogs]="mkfs.ext4 and e2fsck, for the MIPS guest's disk"
  [debhelper]="dh, which builds the Debian packages"
  [dpkg-dev]="dpkg-buildpackage and dpkg-gensymbols"
  [fakeroot]="builds the binary packages without root"
  [lintian]="checks the Debian packages"
  [doxygen]="builds the API reference (HTML and manual pages)"
  [man-db]="man, which reads the manual pages back"
  [reuse]="reuse lint, which checks every file's copyright and licence"
  [git]="lists the tracked files and names untagged releases (git describe)"
  [xz-utils]="compresses the release tarball"
  [spin]="the model checker of the hand-offs' models"
  [mmdebstrap]="makes the clean chroots: bookworm for the Debian package build, Debian 13 for a reuse that reads REUSE.toml"
  [autopkgtest]="runs the Debian package's installed tests"
  [fuse3]="fusermount3, which the crash-state recorder's file system needs"
  [libfuse3-dev]="libfuse3, which the crash-state recorder is built with"
  [xfsprogs]="mkfs.xfs, for the crash states of XFS"
  [btrfs-progs]="mkfs.btrfs, for the crash states of btrfs (measured, not judged)"
)

dk_why() {
  local pkg
  for pkg in "$@"; do
    if [ -z "${DK_WHY[$pkg]:-}" ]; then
      echo "scripts/deps.sh gives no reason for the package $pkg: add one to DK_WHY" >&2
      return 1
    fi
  done
}

dk_missing() {
  local pkg missing=()
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
      missing+=("$pkg")
    fi
  done
  echo "${missing[@]}"
}

dk_require() {
  local missing pkg
  dk_why "$@" || return 1
  missing=$(dk_missing "$@")
  [ -z "$missing" ] && return 0
  for pkg in $missing; do
    echo "  $pkg: ${DK_WHY[$pkg]}" >&2
  done
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages (above). Install them with:" >&2
    echo "  sudo apt-get install -y --no-install-recommends $missing" >&2
    return 1
  fi
  echo "Installing the packages above: $missing" >&2
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y --no-install-recommends $missing >/dev/null 2>&1; then
    apt-get update -qq >/dev/null
    apt-get install -y -qq --no-install-recommends $missing >/dev/null
  fi
}

# What every native build needs.
DK_BASE_PACKAGES=(cmake make g++ pkg-config libglib2.0-dev libgtest-dev libgmock-dev)

# DK_JOBS caps the parallel jobs (default: every core).
dk_jobs() { echo "${DK_JOBS:-$(nproc 2>/dev/null || echo 2)}"; }

# The sanitizers map their shadow memory at fixed addresses, which the wider
# address randomisation of some kernels (vm.mmap_rnd_bits above 28) collides
# with; there, sanitized programs run without it. Sets DK_SANITIZER_RUN to the
# command prefix (empty where none is needed).
dk_sanitizer_run() {
  DK_SANITIZER_RUN=()
  if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ]; then
    DK_SANITIZER_RUN=(setarch "$(uname -m)" -R)
  fi
}
