# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# The API reference (DAEMONKIT_BUILD_DOCS): Doxygen reads the public headers,
# the generated version.h included, and writes HTML and section-3 manual
# pages; any Doxygen warning fails the build.
find_package(Doxygen REQUIRED)

set(DK_DOCS_OUTPUT ${PROJECT_BINARY_DIR}/reference)
# Doxygen reads copies of the headers in one folder (cmake/DaemonkitDocsFiles.cmake
# says why). export.h is left out: its macros only mark declarations, and
# version.h's page tells a program how to use them.
set(DK_DOCS_INPUT_DIR ${DK_DOCS_OUTPUT}/input)
file(GLOB _dk_public_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/include/daemonkit/*.h)
list(FILTER _dk_public_headers EXCLUDE REGEX "/export\\.h$")
list(APPEND _dk_public_headers ${PROJECT_BINARY_DIR}/include/daemonkit/version.h
  ${PROJECT_SOURCE_DIR}/include/daemonkit/daemonkit.hpp)
set(_dk_docs_sources ${_dk_public_headers} ${PROJECT_SOURCE_DIR}/docs/reference.md)
set(DK_DOCS_INPUT "${DK_DOCS_INPUT_DIR}/daemonkit ${DK_DOCS_INPUT_DIR}/reference.md")
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)

# Removed first, so that pages of a function that is gone do not stay.
set(_dk_docs_files ${PROJECT_SOURCE_DIR}/cmake/DaemonkitDocsFiles.cmake)
add_custom_command(OUTPUT ${DK_DOCS_OUTPUT}/stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${DK_DOCS_OUTPUT}/html ${DK_DOCS_OUTPUT}/man
  COMMAND ${CMAKE_COMMAND} -DSTEP=input "-DHEADERS=${_dk_public_headers}"
    -DMAINPAGE=${PROJECT_SOURCE_DIR}/docs/reference.md -DOUT=${DK_DOCS_INPUT_DIR} -P ${_dk_docs_files}
  COMMAND Doxygen::doxygen ${PROJECT_BINARY_DIR}/Doxyfile
  # The C++ members' link pages go before the remaining links become symbolic ones.
  COMMAND ${CMAKE_COMMAND} -DMAN=${DK_DOCS_OUTPUT}/man/man3 -P ${PROJECT_SOURCE_DIR}/cmake/DaemonkitManLinks.cmake
  COMMAND ${CMAKE_COMMAND} -DSTEP=man -DMAN=${DK_DOCS_OUTPUT}/man/man3 -P ${_dk_docs_files}
  COMMAND ${CMAKE_COMMAND} -E touch ${DK_DOCS_OUTPUT}/stamp
  DEPENDS ${_dk_docs_sources} ${PROJECT_BINARY_DIR}/Doxyfile ${_dk_docs_files}
    ${PROJECT_SOURCE_DIR}/cmake/DaemonkitManLinks.cmake
  COMMENT "API reference (Doxygen)"
  VERBATIM)
add_custom_target(docs ALL DEPENDS ${DK_DOCS_OUTPUT}/stamp)

if(DAEMONKIT_INSTALL)
  install(DIRECTORY ${DK_DOCS_OUTPUT}/man/man3 DESTINATION ${CMAKE_INSTALL_MANDIR})
  install(DIRECTORY ${DK_DOCS_OUTPUT}/html DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The guides the reference's main page sends its readers to, with their examples.
  file(GLOB _dk_guides ${PROJECT_SOURCE_DIR}/docs/*.md)
  install(FILES ${_dk_guides} DESTINATION ${CMAKE_INSTALL_DOCDIR}/guides)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/examples DESTINATION ${CMAKE_INSTALL_DOCDIR}/guides)
endif()
