# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# The library must load on an image that has GLib and the C library and
# nothing else: no C++ runtime, no libgcc_s, and no symbol versions that only
# a newer toolchain's runtime provides.
#   READELF, NM  the tools for the library's architecture
#   LIB          the shared library
cmake_policy(VERSION 3.20)
execute_process(COMMAND ${READELF} -d ${LIB} OUTPUT_VARIABLE _dynamic RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIB}")
endif()
set(_allowed_needed libglib-2.0.so.0 libc.so.6)
set(_problems)
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" _needed_lines "${_dynamic}")
set(_needed)
foreach(_line IN LISTS _needed_lines)
  string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" _name "${_line}")
  list(APPEND _needed ${_name})
  if(NOT _name IN_LIST _allowed_needed)
    list(APPEND _problems "needs ${_name}")
  endif()
endforeach()
if(NOT "libc.so.6" IN_LIST _needed)
  list(APPEND _problems "does not name libc.so.6: the check read nothing useful")
endif()

execute_process(COMMAND ${NM} -D --undefined-only ${LIB} OUTPUT_VARIABLE _undefined RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" _lines "${_undefined}")
set(_count 0)
foreach(_line IN LISTS _lines)
  if(NOT _line MATCHES "^ *[A-Za-z] ([^ ]+)$")
    continue()
  endif()
  set(_symbol ${CMAKE_MATCH_1})
  math(EXPR _count "${_count} + 1")
  # GLib's symbols are unversioned; the C library's carry GLIBC_ versions.
  if(_symbol MATCHES "@" AND NOT _symbol MATCHES "@GLIBC_[0-9.]+$")
    list(APPEND _problems "asks for ${_symbol}")
  elseif(_symbol MATCHES "^_Z")
    list(APPEND _problems "uses the C++ symbol ${_symbol}")
  endif()
endforeach()
if(_count EQUAL 0)
  list(APPEND _problems "has no undefined symbols: the check read nothing useful")
endif()

if(_problems)
  string(REPLACE ";" "\n  " _text "${_problems}")
  message(FATAL_ERROR "${LIB}:\n  ${_text}")
endif()
message(STATUS "needs ${_needed} only; ${_count} undefined symbols, none from a C++ runtime")
