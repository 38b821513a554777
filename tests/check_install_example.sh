#!/usr/bin/env bash
# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Installs the library and the example's component into a private prefix
# (`cmake --install --prefix`, as a user without root would) and checks that
# nothing lands outside it: the daemon, its configuration and its unit are
# where the prefix says, the unit names the installed daemon and
# configuration, and the installed daemon runs with the library of that
# prefix (its run path), with nothing set in its environment. Then the
# component alone into a staging folder (DESTDIR), as a distribution does.
#   check_install_example.sh BUILD UNITDIR [EMULATOR...]
# (UNITDIR: the unit's folder the build was configured with, relative to the
# prefix or absolute; EMULATOR: in a cross build, the user-mode emulator's
# command that runs the target's programs, whose -E sets a variable for the
# guest alone)
set -euo pipefail
build=$1 unitdir=$2
shift 2
emulator=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unit_in() {
  case $unitdir in
    /*) echo "$unitdir" ;;
    *) echo "$1/$unitdir" ;;
  esac
}

fail=0
check() {
  if ! "$@"; then
    echo "failed: $*"
    fail=1
  fi
}

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
cmake --install "$build" --prefix "$prefix" --component collectord >/dev/null
unit=$(unit_in "$prefix")/collectord.service
check test -x "$prefix/sbin/collectord"
check test -f "$prefix/etc/collectord.conf"
check test -f "$unit"
check grep -qx "ExecStart=$prefix/sbin/collectord --config=$prefix/etc/collectord.conf" "$unit"
check cmp -s "$prefix/etc/collectord.conf" "$(dirname "$0")/../examples/collectord.conf"
# The dynamic linker's own account of what it loads (the target's, in the
# emulator: the variable must not reach the emulator's own linker).
if [ ${#emulator[@]} -gt 0 ]; then
  loaded=$(env -i "${emulator[@]}" -E LD_TRACE_LOADED_OBJECTS=1 "$prefix/sbin/collectord" 2>&1 || true)
else
  loaded=$(env -i LD_TRACE_LOADED_OBJECTS=1 "$prefix/sbin/collectord" 2>&1 || true)
fi
if ! printf '%s\n' "$loaded" | grep -q "libdaemonkit\.so\.0 => $prefix/"; then
  echo "failed: the installed collectord does not load the library of its prefix:"
  printf '%s\n' "$loaded"
  fail=1
fi
check env -i "${emulator[@]}" "$prefix/sbin/collectord" --help >/dev/null

# DESTDIR: the same paths under the staging folder, and only the three files.
stage=$work/stage
DESTDIR=$stage cmake --install "$build" --prefix /usr --component collectord >/dev/null
unit=$(unit_in /usr)/collectord.service
check test -x "$stage/usr/sbin/collectord"
check test -f "$stage/usr/etc/collectord.conf"
check grep -qx "ExecStart=/usr/sbin/collectord --config=/usr/etc/collectord.conf" "$stage$unit"
count=$(find "$stage" -type f | wc -l)
check test "$count" = 3
[ $fail = 0 ] && echo "installed under $prefix and, staged, under /usr: collectord, collectord.conf, $unitdir/collectord.service"
exit $fail
