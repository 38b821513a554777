#!/usr/bin/env bash
# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Checks the example's systemd unit with `systemd-analyze verify`, run on a
# copy whose ExecStart names the daemon just built (verify wants the program
# to exist), and its sandbox: `systemd-analyze security --offline=yes` must
# rate its exposure at MAX_EXPOSURE or less. Exits 77 (skipped) with the
# reason where the tool is missing or cannot verify even a trivial unit in
# this environment.
#   check_unit.sh UNIT DAEMON
set -euo pipefail
unit=$1 daemon=$2
MAX_EXPOSURE=2.0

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

# The figure is on the line "→ Overall exposure level for NAME: 0.4 SAFE".
if ! out=$(systemd-analyze security --offline=yes --no-pager "$work/$name" 2>&1); then
  echo "$name: systemd-analyze security failed:"
  echo "$out"
  exit 1
fi
exposure=$(printf '%s\n' "$out" | sed -n 's/.*Overall exposure level for [^:]*: \([0-9][0-9.]*\).*/\1/p')
if [ -z "$exposure" ]; then
  echo "$name: no exposure level in the output of systemd-analyze security:"
  echo "$out"
  exit 1
fi
if ! awk -v e="$exposure" -v max="$MAX_EXPOSURE" 'BEGIN { exit !(e <= max) }'; then
  echo "$name: exposure level $exposure, more than $MAX_EXPOSURE; what is left open:"
  printf '%s\n' "$out" | grep '✗'
  exit 1
fi
echo "$name: exposure level $exposure (at most $MAX_EXPOSURE)"
