# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
# shellcheck shell=bash
#
# Sourced by the power-cut checks (scripts/run-crash-states,
# scripts/run-powercut), whose seeded fault "flush-removed" is the library
# without the flush of the new file before its rename.
#   dk_seeded_flush_removed DIR
#     copies the source tree (the files that git tracks or would track, as
#     they are in the work tree) to DIR and removes that flush from
#     DIR/src/filecontents.cpp; fails, saying so, when the change no longer
#     applies. The caller builds DIR as it builds the library.

dk_seeded_flush_removed() {
  local dir=$1 find='result = fsync(fd_);'
  if [ "$(grep -cF "$find" src/filecontents.cpp)" != 1 ]; then
    echo "the seeded fault does not apply: '$find' is not in src/filecontents.cpp once" >&2
    return 1
  fi
  mkdir -p "$dir"
  git ls-files -z --cached --others --exclude-standard | xargs -0 tar -cf - | tar -xf - -C "$dir" || return 1
  sed "s/$find/result = 0;/" src/filecontents.cpp >"$dir/src/filecontents.cpp"
  ! grep -qF "$find" "$dir/src/filecontents.cpp"
}
