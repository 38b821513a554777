#!/bin/sh
# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# One power-on of the power-cut test's guest (scripts/run-powercut), run by
# the guest's init with the disk's ext4 mounted (its journal replayed by the
# kernel) and the results channel as file descriptor 3: reports what the
# last cut left, then replaces the file until the power goes.
#   dk.writer=PATH    the writer program (tests/powercut_writer.c)
#   dk.first=N        the first version to write
#   dk.check-only     report and stop, for the last power-on
#   dk.in-place       write with the seeded fault (the writer's write-in-place)
writer='' first=0 check_only=0 how=write
# shellcheck disable=SC2013 # words, not lines
for word in $(cat /proc/cmdline); do
  case $word in
    dk.writer=*) writer=${word#dk.writer=} ;;
    dk.first=*) first=${word#dk.first=} ;;
    dk.check-only) check_only=1 ;;
    dk.in-place) how=write-in-place ;;
  esac
done
dir=/mnt/disk/versions

echo "@@DK-CHECK" >&3
"$writer" check "$dir" >&3 2>&1
echo "@@DK-CHECKED $?" >&3
[ "$check_only" = 1 ] && exit 0
echo "@@DK-WRITING" >&3
"$writer" "$how" "$dir" "$first" >&3 2>&1
echo "@@DK-WRITER-ENDED $?" >&3
