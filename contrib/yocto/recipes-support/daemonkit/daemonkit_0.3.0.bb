# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
SUMMARY = "Main-loop and utility services for GLib-based daemons"
DESCRIPTION = "A shared main loop run by a thread of its own, a command source \
through which any thread hands work to the loop's thread, POSIX signals reported \
inside a main loop, log handlers, a key-file value encoding and atomic file replacement."
HOMEPAGE = "https://daemonkit.example.org/"
SECTION = "libs"
LICENSE = "LGPL-2.1-or-later"
LIC_FILES_CHKSUM = "file://COPYING;md5=4fbd65380cdd255951079008b364516c"

SRC_URI = "https://daemonkit.example.org/releases/daemonkit-${PV}.tar.xz"
# The release sets it from the daemonkit-${PV}.tar.xz.sha256 made beside the
# tarball (docs/releasing.md).
# SRC_URI[sha256sum] = ""

DEPENDS = "glib-2.0"

inherit cmake pkgconfig

# Everything optional is named, so nothing is used because the sysroot
# happens to have it.
EXTRA_OECMAKE = "-DDAEMONKIT_BUILD_TESTS=OFF -DDAEMONKIT_BUILD_EXAMPLES=OFF -DDAEMONKIT_BUILD_DOCS=OFF \
                 -DDAEMONKIT_WITH_LIBSYSTEMD=OFF"
