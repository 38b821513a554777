# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# The API reference (DAEMONKIT_BUILD_DOCS): Doxygen reads the public headers,
# the generated version.h included, and writes HTML and section-3 manual
# pages; any Doxygen warning fails the build.
find_package(Doxygen REQUIRED)

set(DK_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/reference)
file(GLOB _dk_public_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/daemonkit/*.h)
set(_dk_docs_sources ${_dk_public_headers} ${PROJECT_BINARY_DIR}/include/daemonkit/version.h
  ${PROJECT_SOURCE_DIR}/docs/reference.md)
list(JOIN _dk_docs_sources " " DK_DOCS_INPUT)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)

# Removed first, so that pages of a function that is gone do not stay.
add_custom_command(OUTPUT ${DK_DOCS_OUTPUT}/stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${DK_DOCS_OUTPUT}/html ${DK_DOCS_OUTPUT}/man
  COMMAND Doxygen::doxygen ${PROJECT_BINARY_DIR}/Doxyfile
  COMMAND ${CMAKE_COMMAND} -DMAN=${DK_DOCS_OUTPUT}/man/man3 -P ${PROJECT_SOURCE_DIR}/cmake/DaemonkitManLinks.cmake
  COMMAND ${CMAKE_COMMAND} -E touch ${DK_DOCS_OUTPUT}/stamp
  DEPENDS ${_dk_docs_sources} ${PROJECT_BINARY_DIR}/Doxyfile ${PROJECT_SOURCE_DIR}/include/daemonkit/daemonkit.hpp
    ${PROJECT_SOURCE_DIR}/cmake/DaemonkitManLinks.cmake
  COMMENT "API reference (Doxygen)"
  VERBATIM)
add_custom_target(docs ALL DEPENDS ${DK_DOCS_OUTPUT}/stamp)

install(DIRECTORY ${DK_DOCS_OUTPUT}/man/man3 DESTINATION ${CMAKE_INSTALL_MANDIR})
install(DIRECTORY ${DK_DOCS_OUTPUT}/html DESTINATION ${CMAKE_INSTALL_DOCDIR})
