/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/**
 * @file keyfileutil.h
 * @brief daemonkit: key-file value encoding.
 *
 * Base64 (standard alphabet, no line breaks) whose trailing '=' padding is
 * written as '\%', so any string can be stored as a GKeyFile value and read
 * back unchanged: "a" is "YQ\%\%", "ab" is "YWI\%", "abc" is "YWJj". Results are
 * newly allocated and owned by the caller, who releases them with g_free().
 * No state; any thread. */
#ifndef DAEMONKIT_KEYFILEUTIL_H
#define DAEMONKIT_KEYFILEUTIL_H

#include <daemonkit/export.h>
#include <glib.h>

G_BEGIN_DECLS

/** Encodes the bytes of @p str up to its terminating NUL. An empty string has
 * no encoded form: the result is NULL. NULL gives NULL with the critical
 * "keyfile_encode: assertion 'str != NULL' failed". */
DAEMONKIT_AVAILABLE_IN_0_1 G_GNUC_WARN_UNUSED_RESULT gchar *keyfile_encode(const gchar *str);

/** Decodes @p str (the '\%' form or ordinary '=' padding); @p str is not changed.
 * The result is the decoded bytes followed by a zero byte, so a value that
 * contains a zero byte is cut there when read as a string. Input is not
 * validated: text that is not Base64 gives whatever bytes the decoder makes
 * of it. NULL gives NULL with the critical "keyfile_decode:
 * assertion 'str != NULL' failed". */
DAEMONKIT_AVAILABLE_IN_0_1 G_GNUC_WARN_UNUSED_RESULT gchar *keyfile_decode(const gchar *str);

G_END_DECLS

#endif /* DAEMONKIT_KEYFILEUTIL_H */
