/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/**
 * @file export.h
 * @brief daemonkit: symbol export and availability macros shared by the
 * public headers.
 *
 * Every public function is declared with DAEMONKIT_AVAILABLE_IN_x_y, x.y
 * being the release that added it. A program that must keep building with an
 * older release defines DAEMONKIT_VERSION_MAX_ALLOWED to that release before
 * it includes a daemonkit header (on the compiler's command line, for
 * instance `-DDAEMONKIT_VERSION_MAX_ALLOWED=DAEMONKIT_VERSION_0_2`): each use
 * of a function added after it is then a compiler warning ("Not available
 * before 0.3"), as GLIB_VERSION_MAX_ALLOWED does for GLib's functions.
 * DAEMONKIT_VERSION_MIN_REQUIRED names the oldest release the program runs
 * with; it is there for deprecations, and may not be newer than
 * DAEMONKIT_VERSION_MAX_ALLOWED. Unset, each defaults to the other, and both
 * to the release of the headers.
 * Defining DAEMONKIT_DISABLE_DEPRECATION_WARNINGS silences these warnings. */
#ifndef DAEMONKIT_EXPORT_H
#define DAEMONKIT_EXPORT_H

/** The library is built with hidden visibility; only declarations marked
 * DAEMONKIT_API (through DAEMONKIT_AVAILABLE_IN_x_y) are exported, and the
 * linker version script agrees. */
#if defined(DAEMONKIT_COMPILATION) && defined(__GNUC__)
#define DAEMONKIT_API __attribute__((visibility("default")))
#else
#define DAEMONKIT_API
#endif

/** Encodes a release as a number that compares in release order. */
#define DAEMONKIT_ENCODE_VERSION(major, minor) ((major) << 16 | (minor) << 8)

/** Release 0.1, the first. */
#define DAEMONKIT_VERSION_0_1 (DAEMONKIT_ENCODE_VERSION(0, 1))
/** Release 0.2. */
#define DAEMONKIT_VERSION_0_2 (DAEMONKIT_ENCODE_VERSION(0, 2))
/** Release 0.3. */
#define DAEMONKIT_VERSION_0_3 (DAEMONKIT_ENCODE_VERSION(0, 3))
/** The release of these headers (the build checks that it matches the
 * project's version). */
#define DAEMONKIT_VERSION_CUR_STABLE DAEMONKIT_VERSION_0_3

#ifndef DAEMONKIT_VERSION_MIN_REQUIRED
/** The oldest release a program runs with (by default
 * DAEMONKIT_VERSION_MAX_ALLOWED when a program sets that, else the release of
 * the headers). */
#ifdef DAEMONKIT_VERSION_MAX_ALLOWED
#define DAEMONKIT_VERSION_MIN_REQUIRED DAEMONKIT_VERSION_MAX_ALLOWED
#else
#define DAEMONKIT_VERSION_MIN_REQUIRED DAEMONKIT_VERSION_CUR_STABLE
#endif
#endif
#ifndef DAEMONKIT_VERSION_MAX_ALLOWED
/** The newest release whose functions a program may use without a warning
 * (by default, that of the headers, or DAEMONKIT_VERSION_MIN_REQUIRED when
 * that is newer). */
#if DAEMONKIT_VERSION_MIN_REQUIRED > DAEMONKIT_VERSION_CUR_STABLE
#define DAEMONKIT_VERSION_MAX_ALLOWED DAEMONKIT_VERSION_MIN_REQUIRED
#else
#define DAEMONKIT_VERSION_MAX_ALLOWED DAEMONKIT_VERSION_CUR_STABLE
#endif
#endif

#if DAEMONKIT_VERSION_MIN_REQUIRED < DAEMONKIT_VERSION_0_1
#error "DAEMONKIT_VERSION_MIN_REQUIRED must be DAEMONKIT_VERSION_0_1 or later"
#endif
#if DAEMONKIT_VERSION_MAX_ALLOWED < DAEMONKIT_VERSION_MIN_REQUIRED
#error "DAEMONKIT_VERSION_MAX_ALLOWED must be >= DAEMONKIT_VERSION_MIN_REQUIRED"
#endif

/** Marks a declaration that is not available in the release a program
 * targets (DAEMONKIT_VERSION_MAX_ALLOWED): its use is a warning. */
#if defined(__GNUC__) && !defined(DAEMONKIT_DISABLE_DEPRECATION_WARNINGS)
#define DAEMONKIT_UNAVAILABLE(major, minor) __attribute__((__deprecated__("Not available before " #major "." #minor)))
#else
#define DAEMONKIT_UNAVAILABLE(major, minor)
#endif

/** A function of release 0.1. */
#define DAEMONKIT_AVAILABLE_IN_0_1 DAEMONKIT_API

/** A function added in release 0.2. */
#if DAEMONKIT_VERSION_MAX_ALLOWED < DAEMONKIT_VERSION_0_2
#define DAEMONKIT_AVAILABLE_IN_0_2 DAEMONKIT_UNAVAILABLE(0, 2) DAEMONKIT_API
#else
#define DAEMONKIT_AVAILABLE_IN_0_2 DAEMONKIT_API
#endif

/** A function added in release 0.3. */
#if DAEMONKIT_VERSION_MAX_ALLOWED < DAEMONKIT_VERSION_0_3
#define DAEMONKIT_AVAILABLE_IN_0_3 DAEMONKIT_UNAVAILABLE(0, 3) DAEMONKIT_API
#else
#define DAEMONKIT_AVAILABLE_IN_0_3 DAEMONKIT_API
#endif

#endif /* DAEMONKIT_EXPORT_H */
