# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
# Sourced by the scripts in this folder: makes sure Debian packages are there.
#   dk_require PKG...   installs what is missing when run as root (apt-get),
#                       otherwise prints the apt-get line and fails.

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
  local missing
  missing=$(dk_missing "$@")
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y --no-install-recommends $missing" >&2
    return 1
  fi
  echo "Installing: $missing" >&2
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-get install -y --no-install-recommends $missing >/dev/null 2>&1; then
    apt-get update -qq >/dev/null
    apt-get install -y -qq --no-install-recommends $missing >/dev/null
  fi
}

# What every native build needs.
DK_BASE_PACKAGES=(cmake make g++ pkg-config libglib2.0-dev libgtest-dev libgmock-dev)

dk_jobs() { nproc 2>/dev/null || echo 2; }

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
