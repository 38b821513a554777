# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# The stripped library's text and data together stay within the budget.
#   STRIP, SIZE  the tools for the library's architecture
#   LIB          the shared library
#   BUDGET       bytes
#   WORK         a scratch file for the stripped copy
cmake_policy(VERSION 3.20)
execute_process(COMMAND ${STRIP} --strip-all -o ${WORK} ${LIB} RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "strip failed on ${LIB}")
endif()
# Berkeley format: "text data bss dec hex filename", one header line.
execute_process(COMMAND ${SIZE} -B ${WORK} OUTPUT_VARIABLE _out RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR NOT _out MATCHES "\n *([0-9]+)[ \t]+([0-9]+)[ \t]+([0-9]+)")
  message(FATAL_ERROR "size failed on ${WORK}: ${_out}")
endif()
math(EXPR _total "${CMAKE_MATCH_1} + ${CMAKE_MATCH_2}")
set(_text "stripped: ${CMAKE_MATCH_1} bytes of text, ${CMAKE_MATCH_2} of data, ${_total} together; budget ${BUDGET}")
if(_total GREATER BUDGET)
  message(FATAL_ERROR "${_text}: over budget")
endif()
message(STATUS "${_text}")
