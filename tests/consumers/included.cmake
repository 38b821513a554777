# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
# What a project that includes daemonkit's source tree (add_subdirectory,
# FetchContent) checks after including it, then its program.

# The installed package's name works in the build tree too.
if(NOT TARGET daemonkit::daemonkit)
  message(FATAL_ERROR "daemonkit::daemonkit is not defined by the included build")
endif()
# None of the library's own extras, although this project's BUILD_TESTING is ON.
foreach(_target test_mainloop c_headers collectord doc_mainloop)
  if(TARGET ${_target})
    message(FATAL_ERROR "the included build added its target ${_target}")
  endif()
endforeach()
# Nothing forced into this project's cache.
get_property(_build_type CACHE CMAKE_BUILD_TYPE PROPERTY VALUE)
if(NOT _build_type STREQUAL "${EXPECTED_BUILD_TYPE}")
  message(FATAL_ERROR "CMAKE_BUILD_TYPE in the cache is '${_build_type}', not '${EXPECTED_BUILD_TYPE}'")
endif()
# What it looked up is cached under its own names, not under GLIB_ (which
# a later pkg_check_modules(GLIB ...) of this project would take for its own).
get_cmake_property(_cached CACHE_VARIABLES)
foreach(_var IN LISTS _cached)
  if(_var MATCHES "^(__pkg_config_checked_|__pkg_config_arguments_|pkgcfg_lib_)?GLIB_")
    message(FATAL_ERROR "the included build cached ${_var} in this project")
  endif()
endforeach()

add_executable(consumer ${CMAKE_CURRENT_LIST_DIR}/app.c)
target_link_libraries(consumer PRIVATE daemonkit::daemonkit)
# Installed with the project's own files: the including build's install
# takes from daemonkit no more than the shared library this program loads.
install(TARGETS consumer)
