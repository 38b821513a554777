#!/usr/bin/env bash
# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Installs the example's component into a staging folder (DESTDIR) and checks
# that the daemon, its configuration and its unit land where the build says,
# and that the installed unit names the installed daemon and configuration.
#   check_install_example.sh BUILD PREFIX SBINDIR SYSCONFDIR UNITDIR
# (the installation paths the build was configured with, the unit's folder
# absolute or relative to PREFIX)
set -euo pipefail
build=$1 prefix=$2 sbindir=$3 sysconfdir=$4 unitdir=$5
case $unitdir in
  /*) ;;
  *) unitdir=$prefix/$unitdir ;;
esac
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" --component collectord >/dev/null

fail=0
check() {
  if ! "$@"; then
    echo "failed: $*"
    fail=1
  fi
}
check test -x "$stage$sbindir/collectord"
check test -f "$stage$sysconfdir/collectord.conf"
check test -f "$stage$unitdir/collectord.service"
check grep -qx "ExecStart=$sbindir/collectord --config=$sysconfdir/collectord.conf" \
  "$stage$unitdir/collectord.service"
check cmp -s "$stage$sysconfdir/collectord.conf" "$(dirname "$0")/../examples/collectord.conf"
# Nothing but those three files.
count=$(find "$stage" -type f | wc -l)
check test "$count" = 3
[ $fail = 0 ] && echo "installed: $sbindir/collectord, $sysconfdir/collectord.conf, $unitdir/collectord.service"
exit $fail
