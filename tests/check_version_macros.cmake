# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
# A program that sets DAEMONKIT_VERSION_MAX_ALLOWED gets a warning, an error
# under -Werror, for each function newer than that release, and none for the
# others; a MIN_REQUIRED above MAX_ALLOWED is an error of its own. Dropping
# a result that must be freed is a warning too (which GCC gives only when
# it compiles, not with -fsyntax-only).
#   CC, SOURCE, INCLUDES (a ;-list of folders)
set(_includes)
foreach(_dir IN LISTS INCLUDES)
  list(APPEND _includes "-I${_dir}")
endforeach()
# defines | compiles | a word the compiler's message must hold
set(_cases
  "USE_0_1,USE_0_2,USE_0_3|yes|"
  "USE_0_1,USE_0_2,DAEMONKIT_VERSION_MAX_ALLOWED=DAEMONKIT_VERSION_0_2|yes|"
  "USE_0_3,DAEMONKIT_VERSION_MAX_ALLOWED=DAEMONKIT_VERSION_0_2|no|Not available before 0.3"
  "USE_0_1,DAEMONKIT_VERSION_MAX_ALLOWED=DAEMONKIT_VERSION_0_1|yes|"
  "USE_0_2,DAEMONKIT_VERSION_MAX_ALLOWED=DAEMONKIT_VERSION_0_1|no|Not available before 0.2"
  "USE_0_3,DAEMONKIT_VERSION_MIN_REQUIRED=DAEMONKIT_VERSION_0_2|yes|"
  "USE_0_3,DAEMONKIT_VERSION_MAX_ALLOWED=DAEMONKIT_VERSION_0_2,DAEMONKIT_DISABLE_DEPRECATION_WARNINGS|yes|"
  "DAEMONKIT_VERSION_MIN_REQUIRED=DAEMONKIT_VERSION_0_3,DAEMONKIT_VERSION_MAX_ALLOWED=DAEMONKIT_VERSION_0_2|no|MAX_ALLOWED must be"
  "IGNORE_RESULT|no|unused-result")
set(_failed 0)
foreach(_case IN LISTS _cases)
  string(REGEX MATCH "^([^|]*)\\|([^|]*)\\|(.*)$" _ "${_case}")
  set(_defines "${CMAKE_MATCH_1}")
  set(_compiles "${CMAKE_MATCH_2}")
  set(_word "${CMAKE_MATCH_3}")
  string(REPLACE "," ";" _defines "${_defines}")
  list(TRANSFORM _defines PREPEND "-D")
  execute_process(COMMAND ${CC} -std=c99 -Wall -Werror -c -o ${CMAKE_CURRENT_BINARY_DIR}/version_macros.o ${_includes} ${_defines} ${SOURCE}
    RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _out TIMEOUT 60)
  if(_rc EQUAL 0)
    set(_got yes)
  else()
    set(_got no)
  endif()
  if(NOT _got STREQUAL _compiles)
    message(SEND_ERROR "${_defines}: compiles ${_got}, expected ${_compiles}\n${_out}")
    math(EXPR _failed "${_failed} + 1")
  elseif(_word AND NOT _out MATCHES "${_word}")
    message(SEND_ERROR "${_defines}: the compiler does not say \"${_word}\"\n${_out}")
    math(EXPR _failed "${_failed} + 1")
  else()
    message(STATUS "ok: ${_defines}: compiles ${_got}")
  endif()
endforeach()
if(_failed GREATER 0)
  message(FATAL_ERROR "${_failed} version-macro cases failed")
endif()
