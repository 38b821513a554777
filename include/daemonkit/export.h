/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/**
 * @file export.h
 * @brief daemonkit: symbol export macro shared by the public headers. */
#ifndef DAEMONKIT_EXPORT_H
#define DAEMONKIT_EXPORT_H

/** The library is built with hidden visibility; only declarations marked
 * DAEMONKIT_API are exported (and the linker version script agrees). */
#if defined(DAEMONKIT_COMPILATION) && defined(__GNUC__)
#define DAEMONKIT_API __attribute__((visibility("default")))
#else
#define DAEMONKIT_API
#endif

#endif /* DAEMONKIT_EXPORT_H */
