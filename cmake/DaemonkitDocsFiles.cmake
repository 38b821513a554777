# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Run by cmake/DaemonkitDocs.cmake around Doxygen (cmake -P):
#   STEP=input  HEADERS (a ;-list) MAINPAGE OUT: copies the public headers
#       and the main page into OUT/daemonkit and OUT, as their users name
#       them (one folder, the generated version.h beside the others, so the
#       file list names no build or checkout folder), with what Doxygen
#       would misrender mended on the way: "\%" in a quoted message shows as
#       "%", and each "Thread:", "Failure:" or "Result:" part of a comment
#       starts a paragraph of its own.
#   STEP=man  MAN (the man3 folder): gives each header's page the project's
#       prefix (mainloop.h.3 becomes daemonkit_mainloop.h.3), and makes every
#       page that is only a ".so" link to another a symbolic link to it,
#       which man -l follows from any folder (a ".so" is resolved from the
#       current one).
cmake_minimum_required(VERSION 3.20)
if(STEP STREQUAL "input")
  file(REMOVE_RECURSE ${OUT})
  file(MAKE_DIRECTORY ${OUT}/daemonkit)
  foreach(_header IN LISTS HEADERS)
    get_filename_component(_name ${_header} NAME)
    file(READ ${_header} _text)
    string(REPLACE "\\%" "%" _text "${_text}")
    # A titled paragraph (@par), which Doxygen never runs into the brief.
    string(REGEX REPLACE "\n \\* (Thread|Failure|Result): " "\n * @par \\1:\n * " _text "${_text}")
    file(WRITE ${OUT}/daemonkit/${_name} "${_text}")
  endforeach()
  configure_file(${MAINPAGE} ${OUT}/reference.md COPYONLY)
elseif(STEP STREQUAL "man")
  file(GLOB _pages RELATIVE ${MAN} ${MAN}/*.3)
  set(_renamed)
  foreach(_page IN LISTS _pages)
    if(_page MATCHES "^(.*)\\.h\\.3$" AND NOT _page MATCHES "^daemonkit")
      file(READ ${MAN}/${_page} _text)
      # Title and name as the page's file is called: daemonkit_mainloop.h.
      string(REGEX REPLACE "^\\.TH \"(daemonkit/)?([^\"]*)\"" ".TH \"daemonkit_\\2\"" _text "${_text}")
      string(REGEX REPLACE "\n\\.SH NAME\n(daemonkit/)?([^ ]*) " "\n.SH NAME\ndaemonkit_\\2 " _text "${_text}")
      file(WRITE ${MAN}/daemonkit_${_page} "${_text}")
      file(REMOVE ${MAN}/${_page})
      list(APPEND _renamed ${_page})
    endif()
  endforeach()
  file(GLOB _pages RELATIVE ${MAN} ${MAN}/*.3)
  foreach(_page IN LISTS _pages)
    file(STRINGS ${MAN}/${_page} _lines LIMIT_COUNT 2)
    list(LENGTH _lines _count)
    if(_count EQUAL 1 AND _lines MATCHES "^\\.so man3/(.*)$")
      set(_target ${CMAKE_MATCH_1})
      if(_target IN_LIST _renamed)
        set(_target daemonkit_${_target})
      endif()
      if(NOT EXISTS ${MAN}/${_target})
        message(FATAL_ERROR "${_page} links to ${_target}, which is not there")
      endif()
      file(REMOVE ${MAN}/${_page})
      file(CREATE_LINK ${_target} ${MAN}/${_page} SYMBOLIC)
    endif()
  endforeach()
else()
  message(FATAL_ERROR "STEP must be input or man")
endif()
