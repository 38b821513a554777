# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
# daemonkit.h includes every public C header (export.h comes through each).
#   DIR   the source folder of the headers
file(READ ${DIR}/daemonkit.h _umbrella)
file(GLOB _headers RELATIVE ${DIR} ${DIR}/*.h ${DIR}/*.h.in)
set(_missing)
foreach(_header IN LISTS _headers)
  string(REGEX REPLACE "\\.in$" "" _header "${_header}")
  if(_header STREQUAL "daemonkit.h" OR _header STREQUAL "export.h")
    continue()
  endif()
  string(FIND "${_umbrella}" "#include <daemonkit/${_header}>" _at)
  if(_at EQUAL -1)
    list(APPEND _missing ${_header})
  endif()
endforeach()
if(_missing)
  message(FATAL_ERROR "daemonkit/daemonkit.h does not include: ${_missing}")
endif()
message(STATUS "daemonkit/daemonkit.h includes every C header")
