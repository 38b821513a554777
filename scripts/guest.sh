# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
# shellcheck shell=bash
#
# Sourced by the scripts that boot the target's kernel: Debian's Malta kernel
# for 32-bit little-endian MIPS in qemu-system-mipsel with one CPU, with an
# initramfs made of busybox, the target's runtime libraries (the target root
# of scripts/run-tests-mipsel) and the kernel modules named below.
#   dk_guest_prepare BUILD   fetches and unpacks the kernel and busybox into
#                            BUILD/guest (once per package list) and makes the
#                            initramfs base BUILD/guest/base-KEY.cpio (once per
#                            key: this file, the package lists, the init
#                            script); sets DK_GUEST_KERNEL and DK_GUEST_BASE
#   dk_guest_stage_build BUILD STAGE
#                            copies the target's programs and libraries of the
#                            build tree, stripped, into STAGE at the same
#                            absolute paths, so paths compiled into them hold
#   dk_guest_cpio DIR OUT    packs DIR as an initramfs part (newc, owner root)
#   DK_GUEST_QEMU            (set by dk_guest_prepare) the emulator's command
#                            line without the initramfs, the serial ports and
#                            the kernel's command line
#   dk_guest_disk IMG        sets DK_GUEST_DISK, the emulator's arguments that
#                            give the guest IMG as its virtio disk /dev/vda

# Debian's packages of the guest's kernel and shell (architecture mipsel);
# the kernel package is a metapackage, resolved to its versioned image.
dk_guest_packages=(linux-image-4kc-malta busybox-static)
# The modules the guest may load, in an order that satisfies their
# dependencies (checked against each module's depends= when the base is
# made): a virtio disk with ext4 on it. crc32c_generic is what ext4's
# checksums ask the crypto layer for by name, so no depends= names it.
dk_guest_modules=(
  virtio virtio_ring virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci virtio_blk
  crc16 mbcache jbd2 crc32c_generic ext4
)

dk_guest_fetch() {
  local dir=$1 want="${dk_guest_packages[*]}"
  [ "$(cat "$dir/.packages" 2>/dev/null)" = "$want" ] && return 0
  if ! dpkg --print-foreign-architectures | grep -qx mipsel; then
    echo "The mipsel package lists are missing; scripts/run-tests-mipsel adds them." >&2
    return 1
  fi
  local image debs=$dir/debs
  image=$(apt-cache depends linux-image-4kc-malta:mipsel 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*\).*/\1/p' | head -n 1)
  if [ -z "$image" ]; then
    [ "$(id -u)" -eq 0 ] || { echo "Refresh the package lists with: sudo apt-get update" >&2; return 1; }
    apt-get update -qq >/dev/null
    image=$(apt-cache depends linux-image-4kc-malta:mipsel |
      sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*\).*/\1/p' | head -n 1)
  fi
  [ -n "$image" ] || { echo "no kernel image behind linux-image-4kc-malta:mipsel" >&2; return 1; }
  rm -rf "$dir"
  mkdir -p "$debs"
  chmod 777 "$debs" 2>/dev/null || true
  echo "Downloading the guest's packages: $image busybox-static" >&2
  (cd "$debs" && apt-get download -q "$image:mipsel" busybox-static:mipsel) >"$dir/apt-download.log" 2>&1 ||
    { cat "$dir/apt-download.log" >&2; return 1; }
  mkdir -p "$dir/kernel" "$dir/busybox"
  dpkg-deb -x "$debs"/linux-image-*.deb "$dir/kernel"
  dpkg-deb -x "$debs"/busybox-static_*.deb "$dir/busybox"
  (cd "$debs" && ls ./*.deb) >"$dir/versions"
  rm -rf "$debs"
  echo "$want" >"$dir/.packages"
}

# The module's dependencies as its .modinfo section names them.
dk_guest_module_depends() {
  local info
  info=$(mktemp)
  mipsel-linux-gnu-objcopy -O binary -j .modinfo "$1" "$info"
  tr '\0' '\n' <"$info" | sed -n 's/^depends=//p' | tr ',' ' '
  rm -f "$info"
}

dk_guest_prepare() {
  local build=$1 here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  local dir=$build/guest
  dk_guest_fetch "$dir/packages"
  local kdir=$dir/packages/kernel release
  release=$(basename "$(ls -d "$kdir"/lib/modules/*)")
  DK_GUEST_KERNEL=$(ls "$kdir"/boot/vmlinuz-*)
  # One CPU, no network, no display, nothing that needs firmware files.
  # shellcheck disable=SC2034 # for the scripts that source this file
  DK_GUEST_QEMU=(qemu-system-mipsel -M malta -m 256 -smp 1 -nodefaults -vga none -display none
    -nic none -monitor none -no-reboot -kernel "$DK_GUEST_KERNEL")
  local key
  key=$(cat "${BASH_SOURCE[0]}" "$here/tests/guest/init" "$dir/packages/versions" \
    "$build/target-root/.packages" | sha256sum | cut -c1-16)
  DK_GUEST_BASE=$dir/base-$key.cpio
  [ -s "$DK_GUEST_BASE" ] && return 0

  echo "Making the guest's initramfs base" >&2
  rm -f "$dir"/base-*.cpio
  local root=$dir/base-root
  rm -rf "$root"
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,run,root,etc,mnt,dk}
  cp "$dir/packages/busybox/bin/busybox" "$root/bin/busybox"
  ln -s busybox "$root/bin/sh"
  cp "$here/tests/guest/init" "$root/init"
  chmod 755 "$root/init"
  printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
  printf 'root:x:0:\n' >"$root/etc/group"
  # The runtime libraries only: no headers, static archives or .pc files.
  (cd "$build/target-root" && find lib usr/lib \( -name '*.so' -o -name '*.so.*' \) \
    \( -type f -o -type l \) -print) | while read -r lib; do
    mkdir -p "$root/$(dirname "$lib")"
    cp -P "$build/target-root/$lib" "$root/$lib"
  done
  local mod path deps dep loaded=" " mdir=$root/lib/modules/$release
  mkdir -p "$mdir"
  for mod in "${dk_guest_modules[@]}"; do
    path=$(sed -n "s,^\(.*/${mod//_/[_-]}\.ko\)\$,\1,p" "$kdir/lib/modules/$release/modules.order" | head -n 1)
    [ -n "$path" ] || { echo "guest: no module $mod in the kernel package" >&2; return 1; }
    deps=$(dk_guest_module_depends "$kdir/lib/modules/$release/$path")
    for dep in $deps; do
      case $loaded in *" $dep "*) ;; *)
        echo "guest: module $mod needs $dep, which is not loaded before it" >&2
        return 1
        ;;
      esac
    done
    cp "$kdir/lib/modules/$release/$path" "$mdir/$mod.ko"
    echo "$mod" >>"$mdir/load-order"
    loaded="$loaded$mod "
  done
  dk_guest_cpio "$root" "$DK_GUEST_BASE.part"
  mv "$DK_GUEST_BASE.part" "$DK_GUEST_BASE"
  rm -rf "$root"
}

dk_guest_cpio() {
  (cd "$1" && find . -mindepth 1 | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet) >"$2"
}

dk_guest_stage_build() {
  local build=$1 stage=$2 file rel
  while IFS= read -r -d '' file; do
    rel=${file#/}
    if [ -L "$file" ]; then
      mkdir -p "$stage/$(dirname "$rel")"
      cp -P "$file" "$stage/$rel"
    elif [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then
      mkdir -p "$stage/$(dirname "$rel")"
      mipsel-linux-gnu-strip --strip-debug -o "$stage/$rel" "$file"
    fi
  done < <(find "$build" \( -path "$build/target-root" -o -path "$build/guest" -o -name CMakeFiles \) -prune -o \
    \( -type f -perm -u+x -o -type l -name '*.so*' \) -print0)
}

# Without ioeventfd the emulator takes each of the disk's requests in the
# guest CPU's own thread. With it, a guest starved of CPU (under a CPU quota)
# hung at its first read of the disk in about one boot in twenty, waiting for
# a completion that never came; none did in almost two hundred boots without
# it. A rarer hang earlier in boot remains: the scripts that boot guests
# boot another when one never reports.
dk_guest_disk() {
  # shellcheck disable=SC2034,SC2054 # for the scripts that source this file
  DK_GUEST_DISK=(-drive "file=$1,format=raw,if=none,id=disk,cache=unsafe"
    -device virtio-blk-pci,drive=disk,ioeventfd=off)
}
