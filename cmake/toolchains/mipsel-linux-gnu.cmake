# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
# Cross build for the target: 32-bit little-endian MIPS, glibc. Two kinds of
# target root:
#
#   DAEMONKIT_TARGET_ROOT  a root folder of the target: Debian's mipsel packages
#                          of libc, libstdc++, GLib, GoogleTest and Google Benchmark
#                          unpacked with dpkg-deb -x (scripts/prepare-target-root
#                          makes one). Headers, libraries and CMake packages of the
#                          target are taken from there; the compiler keeps its own C
#                          library and start files (/usr/mipsel-linux-gnu), so no
#                          --sysroot.
#   CMAKE_SYSROOT          a complete sysroot, as Buildroot's staging folder or a
#                          Yocto recipe or SDK sysroot is: the compiler is run with
#                          --sysroot and every header, library, package and .pc file
#                          of the target comes from there.
#
# The compilers: with CMAKE_SYSROOT, CC and CXX from the environment when set
# (a Yocto SDK's environment script sets them); else DAEMONKIT_CROSS_PREFIX
# followed by gcc and g++ (a Buildroot host folder:
# <host>/bin/mipsel-buildroot-linux-gnu-); else Debian's g++-mipsel-linux-gnu.
#
# Target programs (tests, benchmarks) run in qemu-mipsel with the root as the
# guest's /, where qemu-user is installed.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)

if(NOT DAEMONKIT_CROSS_PREFIX AND DEFINED ENV{DAEMONKIT_CROSS_PREFIX})
  set(DAEMONKIT_CROSS_PREFIX "$ENV{DAEMONKIT_CROSS_PREFIX}")
endif()
if(NOT DAEMONKIT_CROSS_PREFIX)
  set(DAEMONKIT_CROSS_PREFIX mipsel-linux-gnu-)
endif()
# try_compile projects read this file again; hand them the same choices.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DAEMONKIT_TARGET_ROOT DAEMONKIT_CROSS_PREFIX)
# CC and CXX count with a sysroot only: with a Debian target root a CC left
# over from a native build would silently build for the build machine.
if(NOT (CMAKE_SYSROOT AND DEFINED ENV{CC}))
  set(CMAKE_C_COMPILER ${DAEMONKIT_CROSS_PREFIX}gcc)
endif()
if(NOT (CMAKE_SYSROOT AND DEFINED ENV{CXX}))
  set(CMAKE_CXX_COMPILER ${DAEMONKIT_CROSS_PREFIX}g++)
endif()

if(CMAKE_SYSROOT)
  set(_dk_root "${CMAKE_SYSROOT}")
else()
  if(NOT DAEMONKIT_TARGET_ROOT AND DEFINED ENV{DAEMONKIT_TARGET_ROOT})
    set(DAEMONKIT_TARGET_ROOT "$ENV{DAEMONKIT_TARGET_ROOT}")
  endif()
  if(NOT DAEMONKIT_TARGET_ROOT OR NOT IS_DIRECTORY "${DAEMONKIT_TARGET_ROOT}/usr/lib/mipsel-linux-gnu")
    message(FATAL_ERROR "Set CMAKE_SYSROOT to the target's sysroot, or DAEMONKIT_TARGET_ROOT to a folder "
      "with the target's Debian packages unpacked (scripts/prepare-target-root makes one)")
  endif()
  get_filename_component(DAEMONKIT_TARGET_ROOT "${DAEMONKIT_TARGET_ROOT}" ABSOLUTE)
  set(DAEMONKIT_TARGET_ROOT "${DAEMONKIT_TARGET_ROOT}" CACHE PATH "Root folder of the target's packages")
  set(_dk_root "${DAEMONKIT_TARGET_ROOT}")
endif()

# A Debian root keeps its libraries in multiarch folders; Buildroot's and
# Yocto's in plain lib and usr/lib.
set(_dk_target_libdirs "${_dk_root}/usr/lib" "${_dk_root}/lib")
if(IS_DIRECTORY "${_dk_root}/usr/lib/mipsel-linux-gnu")
  set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)
  list(PREPEND _dk_target_libdirs "${_dk_root}/usr/lib/mipsel-linux-gnu" "${_dk_root}/lib/mipsel-linux-gnu")
endif()

# Headers, libraries and packages of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH "${_dk_root}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (GLib) reads the target's .pc files and prefixes their paths.
set(_dk_pc_dirs)
foreach(_dk_dir IN LISTS _dk_target_libdirs)
  list(APPEND _dk_pc_dirs "${_dk_dir}/pkgconfig")
endforeach()
list(APPEND _dk_pc_dirs "${_dk_root}/usr/share/pkgconfig")
string(REPLACE ";" ":" _dk_pc_dirs "${_dk_pc_dirs}")
set(ENV{PKG_CONFIG_LIBDIR} "${_dk_pc_dirs}")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${_dk_root}")
unset(ENV{PKG_CONFIG_PATH})

if(NOT CMAKE_SYSROOT)
  # GLib's own dependencies (PCRE2) are found by the linker through GLib's
  # NEEDED entries, not on the command line; with --sysroot the linker looks
  # in the sysroot by itself.
  string(REPLACE ";" ":" _dk_rpath_link "${_dk_target_libdirs}")
  set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_dk_rpath_link}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_dk_rpath_link}")
  set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_dk_rpath_link}")
endif()

# Target programs (tests, their discovery, benchmarks) run in the user-mode
# emulator with the target root as the guest's /, so its ld.so.1, libc and
# libstdc++ are the ones loaded. -E hands the library path to the guest only.
find_program(DAEMONKIT_QEMU NAMES qemu-mipsel qemu-mipsel-static)
if(DAEMONKIT_QEMU)
  string(REPLACE "${_dk_root}" "" _dk_ld_path "${_dk_target_libdirs}")
  string(REPLACE ";" ":" _dk_ld_path "${_dk_ld_path}")
  set(CMAKE_CROSSCOMPILING_EMULATOR "${DAEMONKIT_QEMU};-L;${_dk_root};-E;LD_LIBRARY_PATH=${_dk_ld_path}")
endif()
