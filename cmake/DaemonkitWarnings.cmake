# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
# Warning and sanitizer flags shared by every target of the project.
add_library(daemonkit_flags INTERFACE)
target_compile_options(daemonkit_flags INTERFACE -Wall -Wextra $<$<BOOL:${DAEMONKIT_WERROR}>:-Werror>)

if(DAEMONKIT_SANITIZE STREQUAL "address")
  set(_dk_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
elseif(DAEMONKIT_SANITIZE STREQUAL "thread")
  set(_dk_san -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT DAEMONKIT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "DAEMONKIT_SANITIZE must be empty, 'address' or 'thread'")
endif()
if(_dk_san)
  add_compile_options(${_dk_san})
  add_link_options(${_dk_san})
endif()

# The environment every test and example runs in (tests/, docs/). GLib's
# slice allocator would hide leaks and use-after-free from the sanitizers, so
# plain malloc; a sanitizer report ends the process and so fails its test.
# ThreadSanitizer's only suppression is GLib's own internals (tests/tsan.supp).
set(DAEMONKIT_TEST_ENVIRONMENT "G_SLICE=always-malloc" "G_DEBUG=gc-friendly")
if(DAEMONKIT_SANITIZE STREQUAL "address")
  list(APPEND DAEMONKIT_TEST_ENVIRONMENT
    "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:check_initialization_order=1"
    "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1")
elseif(DAEMONKIT_SANITIZE STREQUAL "thread")
  list(APPEND DAEMONKIT_TEST_ENVIRONMENT
    "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${PROJECT_SOURCE_DIR}/tests/tsan.supp")
endif()
