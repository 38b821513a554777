# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# cmake -DPROGRAM=<program> -DEXPECT=<file> [-DEMULATOR=<launcher>] -P check_output.cmake
#
# Runs PROGRAM (through EMULATOR when given) and passes when it exits with
# status 0 and what it wrote to standard output and standard error matches
# the regular expression held in the file EXPECT. CTest's
# PASS_REGULAR_EXPRESSION alone would ignore the exit status, and with it a
# failing example or a sanitizer's report.
foreach(_var PROGRAM EXPECT)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "check_output.cmake needs -D${_var}=...")
  endif()
endforeach()
file(READ "${EXPECT}" _expect)
execute_process(COMMAND ${EMULATOR} "${PROGRAM}"
  OUTPUT_VARIABLE _output ERROR_VARIABLE _output RESULT_VARIABLE _status TIMEOUT 50)
message("${_output}")
if(NOT _status STREQUAL "0")
  message(FATAL_ERROR "${PROGRAM} ended with status ${_status}")
endif()
if(NOT _output MATCHES "${_expect}")
  message(FATAL_ERROR "The output of ${PROGRAM} does not match:\n${_expect}")
endif()
