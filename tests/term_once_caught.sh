#!/usr/bin/env bash
# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs a program, sends it SIGTERM once it catches SIGTERM (read from its
# status in /proc, at most 10 s after the start, however slowly it starts),
# and exits with the program's status.
"$@" &
pid=$!
for _ in $(seq 200); do
  caught=$(awk '/^SigCgt:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) || break
  [ -n "$caught" ] && [ $(((0x$caught >> 14) & 1)) = 1 ] && break  # SIGTERM, 15
  sleep 0.05
done
kill -TERM "$pid" 2>/dev/null
wait "$pid"
