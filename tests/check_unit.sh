#!/usr/bin/env bash
# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Checks the example's systemd unit with `systemd-analyze verify`, run on a
# copy whose ExecStart names the daemon just built (verify wants the program
# to exist). Exits 77 (skipped) with the reason where the tool is missing or
# cannot verify even a trivial unit in this environment.
#   check_unit.sh UNIT DAEMON
set -euo pipefail
unit=$1 daemon=$2

if ! command -v systemd-analyze >/dev/null; then
  echo "skipped: systemd-analyze is not installed (Debian package systemd)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A unit that must pass wherever verify works at all.
printf '[Service]\nType=oneshot\nExecStart=/bin/true\n' >"$work/dktest-control.service"
if ! out=$(systemd-analyze verify --man=no "$work/dktest-control.service" 2>&1); then
  echo "skipped: systemd-analyze verify does not work here: $out"
  exit 77
fi

name=$(basename "$unit")
sed "s|^ExecStart=/usr/sbin/collectord |ExecStart=$daemon |" "$unit" >"$work/$name"
grep -q "^ExecStart=$daemon " "$work/$name" || {
  echo "$unit: no ExecStart=/usr/sbin/collectord line"
  exit 1
}
# verify reports problems on standard error, some without failing: any
# output about the unit counts as a failure.
if ! out=$(systemd-analyze verify --man=no "$work/$name" 2>&1) || [ -n "$out" ]; then
  echo "$name: systemd-analyze verify:"
  echo "$out"
  exit 1
fi
echo "$name: systemd-analyze verify passed"
