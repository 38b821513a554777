# SPDX-FileCopyrightText: Copyright The daemonkit authors
# SPDX-License-Identifier: LGPL-2.1-or-later
################################################################################
#
# daemonkit
#
################################################################################

DAEMONKIT_VERSION = 0.3.0
DAEMONKIT_SOURCE = daemonkit-$(DAEMONKIT_VERSION).tar.xz
DAEMONKIT_SITE = https://daemonkit.example.org/releases
DAEMONKIT_LICENSE = LGPL-2.1+
DAEMONKIT_LICENSE_FILES = COPYING
DAEMONKIT_INSTALL_STAGING = YES
DAEMONKIT_DEPENDENCIES = host-pkgconf libglib2
# Everything optional is named, so nothing is used because the host or the
# staging folder happens to have it.
DAEMONKIT_CONF_OPTS = \
	-DDAEMONKIT_BUILD_TESTS=OFF \
	-DDAEMONKIT_BUILD_EXAMPLES=OFF \
	-DDAEMONKIT_BUILD_DOCS=OFF \
	-DDAEMONKIT_WITH_LIBSYSTEMD=OFF

$(eval $(cmake-package))
