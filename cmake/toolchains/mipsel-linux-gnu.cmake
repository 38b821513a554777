# Cross build for the target: 32-bit little-endian MIPS, glibc, with Debian's
# cross compiler (g++-mipsel-linux-gnu).
#
#   DAEMONKIT_TARGET_ROOT  a root folder of the target: Debian's mipsel packages
#                          of libc, libstdc++, GLib, GoogleTest and Google Benchmark
#                          unpacked with dpkg-deb -x (scripts/run-tests-mipsel makes
#                          one inside its build folder). Headers, libraries and
#                          CMake packages of the target are taken from there, and
#                          the tests run in qemu-mipsel with it as the guest's root.
#
# The compiler keeps its own C library and start files (/usr/mipsel-linux-gnu):
# the target root only adds what the build links against, so no --sysroot.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mipsel)
set(CMAKE_LIBRARY_ARCHITECTURE mipsel-linux-gnu)

set(CMAKE_C_COMPILER mipsel-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mipsel-linux-gnu-g++)

if(NOT DAEMONKIT_TARGET_ROOT AND DEFINED ENV{DAEMONKIT_TARGET_ROOT})
  set(DAEMONKIT_TARGET_ROOT "$ENV{DAEMONKIT_TARGET_ROOT}")
endif()
if(NOT DAEMONKIT_TARGET_ROOT OR NOT IS_DIRECTORY "${DAEMONKIT_TARGET_ROOT}/usr/lib/mipsel-linux-gnu")
  message(FATAL_ERROR "Set DAEMONKIT_TARGET_ROOT to a folder with the target's packages unpacked "
    "(scripts/run-tests-mipsel prepares one)")
endif()
get_filename_component(DAEMONKIT_TARGET_ROOT "${DAEMONKIT_TARGET_ROOT}" ABSOLUTE)
set(DAEMONKIT_TARGET_ROOT "${DAEMONKIT_TARGET_ROOT}" CACHE PATH "Root folder of the target's packages")
# try_compile projects read this file again; hand them the root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DAEMONKIT_TARGET_ROOT)

set(_dk_target_libdirs "${DAEMONKIT_TARGET_ROOT}/usr/lib/mipsel-linux-gnu" "${DAEMONKIT_TARGET_ROOT}/lib/mipsel-linux-gnu")

# Headers, libraries and packages of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH "${DAEMONKIT_TARGET_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (GLib) reads the target's .pc files and prefixes their paths.
set(ENV{PKG_CONFIG_LIBDIR} "${DAEMONKIT_TARGET_ROOT}/usr/lib/mipsel-linux-gnu/pkgconfig:${DAEMONKIT_TARGET_ROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${DAEMONKIT_TARGET_ROOT}")
unset(ENV{PKG_CONFIG_PATH})

# GLib's own dependencies (PCRE2) are found by the linker through GLib's NEEDED
# entries, not on the command line.
string(REPLACE ";" ":" _dk_rpath_link "${_dk_target_libdirs}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_dk_rpath_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_dk_rpath_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_dk_rpath_link}")

# Target programs (tests, their discovery, benchmarks) run in the user-mode
# emulator with the target root as the guest's /, so its ld.so.1, libc and
# libstdc++ are the ones loaded. -E hands the library path to the guest only.
find_program(DAEMONKIT_QEMU NAMES qemu-mipsel qemu-mipsel-static)
if(DAEMONKIT_QEMU)
  string(REPLACE ";" ":" _dk_ld_path "${_dk_target_libdirs}")
  set(CMAKE_CROSSCOMPILING_EMULATOR "${DAEMONKIT_QEMU};-L;${DAEMONKIT_TARGET_ROOT};-E;LD_LIBRARY_PATH=${_dk_ld_path}")
endif()
