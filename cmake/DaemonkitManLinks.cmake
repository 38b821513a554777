# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# Run after Doxygen (cmake -DMAN=<man3 folder> -P): removes the link pages
# that Doxygen writes for each member of the C++ interface (add.3, remove.3,
# ok.3, ...), whose bare names would clash with other packages' pages. The
# C++ pages themselves stay: daemonkit.hpp(3), daemonkit(3) for the
# namespace and daemonkit_<Class>(3); the C functions keep their links.
file(GLOB _dk_pages "${MAN}/*.3")
foreach(_page IN LISTS _dk_pages)
  file(READ "${_page}" _dk_text LIMIT 200)
  if(_dk_text MATCHES "^\\.so man3/daemonkit(\\.hpp|_[A-Za-z]+)?\\.3\n?$")
    file(REMOVE "${_page}")
  endif()
endforeach()
