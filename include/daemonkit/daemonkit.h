/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/**
 * @file daemonkit.h
 * @brief daemonkit: every C header of the library at once.
 *
 * `#include <daemonkit/daemonkit.h>` declares the shared main loop, the
 * command source, the signal source, the log handlers, the key-file encoding,
 * the file writer and the version check. The C++ wrappers are in
 * <daemonkit/daemonkit.hpp>, which includes the headers it wraps. */
#ifndef DAEMONKIT_DAEMONKIT_H
#define DAEMONKIT_DAEMONKIT_H

#include <daemonkit/commandsource.h>
#include <daemonkit/filecontents.h>
#include <daemonkit/keyfileutil.h>
#include <daemonkit/logging.h>
#include <daemonkit/mainloop.h>
#include <daemonkit/signalsource.h>
#include <daemonkit/version.h>

#endif /* DAEMONKIT_DAEMONKIT_H */
