/* SPDX-FileCopyrightText: Copyright The daemonkit authors
 * SPDX-License-Identifier: LGPL-2.1-or-later
 *
 * One record of the crash recorder's log (recorder.c writes them,
 * crashstates.c reads them), in the build machine's byte order. */
#ifndef DAEMONKIT_CRASH_RECORD_H
#define DAEMONKIT_CRASH_RECORD_H

#include <stdint.h>

struct crash_record {
  uint8_t type; /* 'W', 'Z', 'F' or 'M' */
  uint8_t unused[3];
  uint32_t length; /* bytes of the disk, or of the mark's text that follows */
  uint64_t offset; /* where on the disk */
};

#endif
