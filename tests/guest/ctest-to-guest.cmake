# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Turns CTest's test list (ctest --show-only=json-v1) into commands for the
# target guest, one process per test, as CTest would run them there:
#   cmake -DJSON=FILE -DBUILD=DIR -DOUT=DIR [-DFILTER=REGEX] -P ctest-to-guest.cmake
# writes
#   OUT/stage/dk/tests.list       "INDEX SECONDS" per test (its TIMEOUT)
#   OUT/stage/dk/tests/INDEX      the command: its folder, its environment
#                                 (less what only the user-mode emulator
#                                 needs) and the program without the emulator
#   OUT/host/INDEX.name           the test's name; INDEX.pass.K, .fail.K and
#                                 .skip.K its regular expressions, .skiprc its
#                                 SKIP_RETURN_CODE, .willfail when WILL_FAIL,
#                                 .status0 when the status must be 0 as well
#   OUT/left-out                  "NAME<TAB>why" for each test that runs a
#                                 program of the build machine
# A test runs in the guest when its program is a file of the build tree BUILD.
cmake_minimum_required(VERSION 3.20)

file(READ "${JSON}" _json)
file(REMOVE_RECURSE "${OUT}/stage/dk/tests" "${OUT}/host")
file(MAKE_DIRECTORY "${OUT}/stage/dk/tests" "${OUT}/host")
set(_list "")
set(_left_out "")

function(_dk_quote out word)
  string(REPLACE "'" "'\\''" word "${word}")
  set(${out} "'${word}'" PARENT_SCOPE)
endfunction()

string(JSON _count LENGTH "${_json}" tests)
set(_index 0)
math(EXPR _last "${_count} - 1")
foreach(_t RANGE ${_last})
  string(JSON _name GET "${_json}" tests ${_t} name)
  if(DEFINED FILTER AND NOT FILTER STREQUAL "" AND NOT _name MATCHES "${FILTER}")
    continue()
  endif()
  string(JSON _words LENGTH "${_json}" tests ${_t} command)
  math(EXPR _last_word "${_words} - 1")
  # The program is the first word when that is a file of the build tree;
  # when the first word is the user-mode emulator (qemu-*), the program is
  # the first word after it that is (the target root holds the emulator's
  # libraries). Any other first word is a program of the build machine, even
  # when a target program comes later among its arguments.
  set(_program -1)
  string(JSON _first GET "${_json}" tests ${_t} command 0)
  get_filename_component(_first_name "${_first}" NAME)
  foreach(_w RANGE ${_last_word})
    string(JSON _word GET "${_json}" tests ${_t} command ${_w})
    string(FIND "${_word}" "${BUILD}/" _in_build)
    string(FIND "${_word}/" "${BUILD}/target-root/" _in_root)
    if(_program EQUAL -1 AND _in_build EQUAL 0 AND NOT _in_root EQUAL 0 AND EXISTS "${_word}"
       AND NOT IS_DIRECTORY "${_word}")
      set(_program ${_w})
    endif()
    if(_w EQUAL 0 AND _program EQUAL -1 AND NOT _first_name MATCHES "^qemu-")
      break()
    endif()
  endforeach()
  # docs/check_output.cmake runs a target program and checks its output and
  # exit status; the guest runs the program, the host checks.
  unset(_program_word)
  set(_checked_program "")
  set(_checked_expect "")
  set(_is_check_output FALSE)
  foreach(_w RANGE ${_last_word})
    string(JSON _word GET "${_json}" tests ${_t} command ${_w})
    if(_word MATCHES "^-DPROGRAM=(.*)$")
      set(_checked_program "${CMAKE_MATCH_1}")
    elseif(_word MATCHES "^-DEXPECT=(.*)$")
      set(_checked_expect "${CMAKE_MATCH_1}")
    elseif(_word MATCHES "/check_output[.]cmake$")
      set(_is_check_output TRUE)
    endif()
  endforeach()
  set(_script "")
  if(_is_check_output AND NOT _checked_program STREQUAL "" AND EXISTS "${_checked_expect}")
    file(READ "${_checked_expect}" _expect)
    file(WRITE "${OUT}/host/${_index}.pass.0" "${_expect}")
    file(WRITE "${OUT}/host/${_index}.status0" "")
    set(_program_word "${_checked_program}")
  elseif(_name MATCHES "_LISTS_NO_TESTS$")
    # The build's stand-in for an executable that listed nothing: a failure.
    set(_script "echo 'the executable lists no test'\nexit 1\n")
  elseif(_program EQUAL -1)
    string(APPEND _left_out "${_name}\truns ${_first} on the build machine\n")
    continue()
  endif()

  set(_timeout 1500)
  set(_workdir "${BUILD}")
  set(_env "")
  string(JSON _props ERROR_VARIABLE _no_props LENGTH "${_json}" tests ${_t} properties)
  if(_no_props)
    set(_props 0)
  endif()
  if(_props GREATER 0)
    math(EXPR _last_prop "${_props} - 1")
    foreach(_p RANGE ${_last_prop})
      string(JSON _pname GET "${_json}" tests ${_t} properties ${_p} name)
      string(JSON _ptype TYPE "${_json}" tests ${_t} properties ${_p} value)
      set(_values "")
      if(_ptype STREQUAL "ARRAY")
        string(JSON _n LENGTH "${_json}" tests ${_t} properties ${_p} value)
        if(_n GREATER 0)
          math(EXPR _last_value "${_n} - 1")
          foreach(_v RANGE ${_last_value})
            string(JSON _value GET "${_json}" tests ${_t} properties ${_p} value ${_v})
            list(APPEND _values "${_value}")
          endforeach()
        endif()
      else()
        string(JSON _values GET "${_json}" tests ${_t} properties ${_p} value)
      endif()
      if(_pname STREQUAL "TIMEOUT")
        string(REGEX REPLACE "[.].*" "" _timeout "${_values}")
      elseif(_pname STREQUAL "WORKING_DIRECTORY")
        set(_workdir "${_values}")
      elseif(_pname STREQUAL "ENVIRONMENT")
        foreach(_value IN LISTS _values)
          # The guest is no user-mode emulator: these must not reach it.
          if(NOT _value MATCHES "^DAEMONKIT_(UNDER_EMULATOR|EMULATOR)=")
            _dk_quote(_q "${_value}")
            string(APPEND _env " ${_q}")
          endif()
        endforeach()
      elseif(_pname MATCHES "^(PASS|FAIL|SKIP)_REGULAR_EXPRESSION$")
        string(TOLOWER "${CMAKE_MATCH_1}" _kind)
        set(_k 0)
        foreach(_value IN LISTS _values)
          file(WRITE "${OUT}/host/${_index}.${_kind}.${_k}" "${_value}")
          math(EXPR _k "${_k} + 1")
        endforeach()
      elseif(_pname STREQUAL "SKIP_RETURN_CODE")
        file(WRITE "${OUT}/host/${_index}.skiprc" "${_values}")
      elseif(_pname STREQUAL "WILL_FAIL" AND _values)
        file(WRITE "${OUT}/host/${_index}.willfail" "")
      endif()
    endforeach()
  endif()

  if(_script STREQUAL "")
    _dk_quote(_q "${_workdir}")
    set(_script "cd ${_q} || exit 126\nexec env${_env}")
    if(DEFINED _program_word)
      _dk_quote(_q "${_program_word}")
      string(APPEND _script " ${_q}")
    else()
      foreach(_w RANGE ${_program} ${_last_word})
        string(JSON _word GET "${_json}" tests ${_t} command ${_w})
        _dk_quote(_q "${_word}")
        string(APPEND _script " ${_q}")
      endforeach()
    endif()
    string(APPEND _script "\n")
  endif()
  file(WRITE "${OUT}/stage/dk/tests/${_index}" "${_script}")
  file(WRITE "${OUT}/host/${_index}.name" "${_name}")
  string(APPEND _list "${_index} ${_timeout}\n")
  math(EXPR _index "${_index} + 1")
endforeach()

file(WRITE "${OUT}/stage/dk/tests.list" "${_list}")
file(WRITE "${OUT}/left-out" "${_left_out}")
