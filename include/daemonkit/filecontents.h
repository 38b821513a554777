/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/**
 * @file filecontents.h
 * @brief daemonkit: atomic replacement of a file's contents.
 *
 * The new contents go to a temporary file beside the target ("NAME.XXXXXX"),
 * which is flushed to stable storage and then renamed over the target, so
 * readers see either the old file or the complete new one. No state; any
 * thread. Two calls for the same target at once each use their own
 * temporary file, and the later rename wins. Nothing is logged except the
 * precondition criticals below.
 *
 * After a power cut the target holds one whole earlier version, never an
 * empty, partial or mixed file, with that version's permission bits: the
 * last one whose call returned, or the one before it. The rename itself is
 * not flushed to the directory, so the last acknowledged replacement can
 * be taken back (on ext4 it lasts once the next replacement's flush has
 * committed the journal), and its temporary file can be left beside the
 * target. */
#ifndef DAEMONKIT_FILECONTENTS_H
#define DAEMONKIT_FILECONTENTS_H

#include <daemonkit/export.h>
#include <glib.h>
#include <sys/types.h>

G_BEGIN_DECLS

/** Replaces @p filename with @p length bytes of @p contents (-1: NUL-terminated;
 * 0: an empty file, @p contents may be NULL) and permission bits @p mode, set
 * explicitly, so the process's umask does not apply. A symbolic link is
 * replaced by a regular file. Before the rename an existing regular file at
 * @p filename itself gets @p mode too, through a descriptor opened without
 * following a link; nothing else ever has its bits changed: not the file
 * that a symbolic link at the name points to, nor a directory (the rename
 * then fails), device or FIFO at the name (replaced by the rename).
 * Failure: FALSE with @p error set (G_FILE_ERROR, code from errno) to one of
 * "Failed to create temporary file: \%s", "Failed to change permissions: \%s",
 * "Failed to create stream from file descriptor: \%s", "Failed to write to
 * file: \%s" or "Failed to rename file: \%s"; the target then keeps its
 * contents and no temporary file is left. errno is preserved either way.
 * A target name longer than the file system's name limit minus seven bytes
 * (the temporary's ".XXXXXX") fails at the temporary file. The result is a
 * new file: the caller's owner and group, none of the old file's ACLs or
 * extended attributes. The folder is not flushed after the rename, so a
 * power cut may take back a replacement that had returned unless the
 * caller fsync()s the folder.
 * Bad arguments give FALSE, without touching the file system or @p error,
 * with the critical "g_file_set_contents_with_permissions: assertion '...'
 * failed" for 'filename != NULL', 'error == NULL || *error == NULL', the
 * expression 'contents != NULL || length == 0' or 'length >= -1'. */
DAEMONKIT_AVAILABLE_IN_0_1 gboolean g_file_set_contents_with_permissions(const gchar *filename,
                                                            const gchar *contents,
                                                            gssize length,
                                                            mode_t mode,
                                                            GError **error);

/** As g_file_set_contents_with_permissions() with the target's current
 * permission bits, or 0644 when it does not exist; the precondition
 * criticals name this function. For a symbolic link at @p filename they are
 * the bits of the file it points to without the set-user-ID and
 * set-group-ID bits (0644 for a dangling link). */
DAEMONKIT_AVAILABLE_IN_0_1 gboolean g_file_set_contents_keep_permissions(const gchar *filename,
                                                            const gchar *contents,
                                                            gssize length,
                                                            GError **error);

G_END_DECLS

#endif /* DAEMONKIT_FILECONTENTS_H */
