#!/usr/bin/env bash
# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# A C program of the target, linked by the C compiler against the installed
# library, runs on a root that has the C library, GLib (with PCRE2) and
# daemonkit, and no C++ runtime: no libstdc++, no libgcc_s.
#   check_c_consumer_on_target.sh BUILD_DIR SOURCE_DIR CC TARGET_ROOT QEMU
set -euo pipefail
build=$1 source=$2 cc=$3 target_root=$4 qemu=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
libdir=lib/mipsel-linux-gnu

cmake --install "$build" --prefix "$work/prefix" >/dev/null

root=$work/root
mkdir -p "$root/$libdir" "$root/usr/$libdir"
cp -L "$target_root/lib/ld.so.1" "$root/lib/"
# The C library: libc itself and libm, which GLib needs.
cp -L "$target_root/$libdir/libc.so.6" "$target_root/$libdir/libm.so.6" "$root/$libdir/"
cp -L "$target_root/usr/$libdir/libglib-2.0.so.0" "$target_root/usr/$libdir/libpcre2-8.so.0" "$root/usr/$libdir/"
cp -L "$work"/prefix/lib*/libdaemonkit.so.0 "$root/usr/$libdir/"
for unwanted in libstdc++.so.6 libgcc_s.so.1; do
  if find "$root" -name "$unwanted" | grep -q .; then
    echo "the minimal root holds $unwanted" >&2
    exit 1
  fi
done

glib_include="-I$target_root/usr/include/glib-2.0 -I$target_root/usr/$libdir/glib-2.0/include"
status=0
for program in tests/c_headers.c examples/mainloop_example.c; do
  name=$(basename "$program" .c)
  # shellcheck disable=SC2086 # two include options
  "$cc" -std=c99 -o "$work/$name" "$source/$program" -I"$work/prefix/include" $glib_include \
    -L"$work"/prefix/lib -L"$target_root/usr/$libdir" -Wl,-rpath-link,"$target_root/usr/$libdir" \
    -Wl,-rpath-link,"$target_root/$libdir" -ldaemonkit -lglib-2.0
  if "$qemu" -L "$root" -E LD_LIBRARY_PATH="/$libdir:/usr/$libdir" "$work/$name" >"$work/$name.out" 2>&1; then
    echo "$name: ran without a C++ runtime"
  else
    echo "$name: FAILED" >&2
    cat "$work/$name.out" >&2
    status=1
  fi
done
exit $status
