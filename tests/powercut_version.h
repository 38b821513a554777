/* SPDX-FileCopyrightText: Copyright The daemonkit authors
 * SPDX-License-Identifier: LGPL-2.1-or-later
 *
 * The versions that the power-cut writer (tests/powercut_writer.c) writes,
 * and the judgement of a file as one of them, shared with the crash-state
 * check (tests/crashstates/crashstates.c). Each version describes itself,
 * so that a judge needs nothing but the file: a header line with its number
 * and length, then bytes from a generator seeded by the number. Every third
 * version is a few hundred KiB, the others up to 4 KiB; version N's
 * permission bits are powercut_mode(N). */
#ifndef DAEMONKIT_POWERCUT_VERSION_H
#define DAEMONKIT_POWERCUT_VERSION_H

#include <glib.h>

#include <stdio.h>

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#define HEADER_FORMAT "daemonkit power-cut version %010lu length %010lu\n"
#define HEADER_LENGTH 57 /* what HEADER_FORMAT prints */

static unsigned long version_length(unsigned long n) {
  if (n % 3 == 0) return 150 * 1024 + (n * 7919) % (250 * 1024);
  return HEADER_LENGTH + (n * 37) % 4000;
}

static mode_t powercut_mode(unsigned long n) {
  static const mode_t modes[] = {0600, 0640, 0644, 0604};
  return modes[(n / 4) % 4];
}

/* xorshift32, never seeded with 0. */
static void fill_pattern(unsigned long n, unsigned char *bytes, size_t count) {
  guint32 state = (guint32)(n * 2654435761u) | 1u;
  for (size_t i = 0; i < count; i++) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    bytes[i] = (unsigned char)state;
  }
}

static gchar *make_version(unsigned long n, size_t *length) {
  *length = version_length(n);
  gchar *contents = g_malloc(*length + 1);
  const int header = g_snprintf(contents, HEADER_LENGTH + 1, HEADER_FORMAT, n, (unsigned long)*length);
  g_assert(header == HEADER_LENGTH);
  fill_pattern(n, (unsigned char *)contents + HEADER_LENGTH, *length - HEADER_LENGTH);
  return contents;
}

enum powercut_verdict { POWERCUT_VERSION, POWERCUT_MISSING, POWERCUT_BAD };

/* Judges the file at PATH: POWERCUT_VERSION when it is version *N whole,
 * byte for byte, with its size and permission bits in *SIZE and *MODE;
 * POWERCUT_MISSING when there is none; POWERCUT_BAD, saying why in WHY,
 * when it is anything else. */
static enum powercut_verdict powercut_judge(const char *path, unsigned long *n, unsigned *mode,
                                            unsigned long *size, char *why, size_t why_size) {
  struct stat st;
  if (lstat(path, &st) != 0) {
    if (errno == ENOENT) return POWERCUT_MISSING;
    g_snprintf(why, why_size, "cannot stat: %s", g_strerror(errno));
    return POWERCUT_BAD;
  }
  if (!S_ISREG(st.st_mode)) {
    g_snprintf(why, why_size, "not a regular file");
    return POWERCUT_BAD;
  }
  gchar *contents = NULL;
  gsize got = 0;
  GError *error = NULL;
  if (!g_file_get_contents(path, &contents, &got, &error)) {
    g_snprintf(why, why_size, "cannot read: %s", error->message);
    g_error_free(error);
    return POWERCUT_BAD;
  }
  /* No version is ever empty: an empty target is the typical result of a
   * rename that reached the disk before the data. */
  enum powercut_verdict verdict = POWERCUT_BAD;
  unsigned long length = 0;
  char header[HEADER_LENGTH + 1] = "";
  if (got >= HEADER_LENGTH) memcpy(header, contents, HEADER_LENGTH);
  if (got < HEADER_LENGTH || sscanf(header, HEADER_FORMAT, n, &length) != 2) {
    g_snprintf(why, why_size, "%lu bytes without a version header", (unsigned long)got);
  } else if (length != version_length(*n) || got != length) {
    g_snprintf(why, why_size, "version %lu of %lu bytes has %lu, its header says %lu", *n, version_length(*n),
               (unsigned long)got, length);
  } else {
    size_t expected_length;
    gchar *expected = make_version(*n, &expected_length);
    size_t at = 0;
    while (at < got && expected[at] == contents[at])
      at++;
    if (at < got) {
      g_snprintf(why, why_size, "version %lu differs from byte %lu on", *n, (unsigned long)at);
    } else {
      *mode = (unsigned)(st.st_mode & 07777);
      *size = (unsigned long)got;
      verdict = POWERCUT_VERSION;
    }
    g_free(expected);
  }
  g_free(contents);
  return verdict;
}

#endif
