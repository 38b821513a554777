/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/**
 * @file filecontents.h
 * @brief daemonkit: atomic replacement of a file's contents.
 *
 * The new contents go to a temporary file beside the target ("NAME.XXXXXX"),
 * which gets its permission bits after the last write, is flushed to stable
 * storage and is then renamed over the target, so readers see either the
 * old file or the complete new one, each under its own bits. The old file
 * is never changed: other names of it (hard links) keep its contents and
 * bits. No state; any thread. Two calls for the same target at once each
 * use their own temporary file, and the later rename wins. Nothing is
 * logged except the precondition criticals below.
 *
 * What a power cut leaves, as measured by the block-level crash-state
 * check on ext4 and XFS: the target holds one whole version with that
 * version's own bits, never an empty, partial or mixed file and never old
 * contents under new bits. That version is the last one whose call
 * returned or, without #DAEMONKIT_FILE_REPLACE_DURABLE, the one before it:
 * the rename is then not flushed to the folder (on ext4 it lasts once the
 * next replacement's flush has committed the journal). With the flag, a
 * version whose call returned TRUE is never taken back. A cut can also
 * leave a temporary file beside the target. btrfs does not meet this
 * guarantee, as measured: cuts there took back two acknowledged versions. */
#ifndef DAEMONKIT_FILECONTENTS_H
#define DAEMONKIT_FILECONTENTS_H

#include <daemonkit/export.h>
#include <glib.h>
#include <sys/types.h>

G_BEGIN_DECLS

/** How daemonkit_file_replace() sets the bits and how far it flushes. */
typedef enum {
  /** Bits exactly as the mode argument gives them; the folder is not flushed. */
  DAEMONKIT_FILE_REPLACE_NONE = 0,
  /** The mode argument is ignored; the bits are kept from the file being
   * replaced, as g_file_set_contents_keep_permissions() keeps them. */
  DAEMONKIT_FILE_REPLACE_KEEP_MODE = 1 << 0,
  /** The folder is flushed after the rename: when the call returns TRUE,
   * this version survives any later power cut. */
  DAEMONKIT_FILE_REPLACE_DURABLE = 1 << 1,
} DaemonkitFileReplaceFlags;

/** Replaces @p filename with @p length bytes of @p contents (-1: NUL-terminated;
 * 0: an empty file, @p contents may be NULL) and permission bits @p mode
 * (as chmod() takes them), set explicitly after the last write, so neither
 * the process's umask nor the kernel's clearing of set-user-ID and
 * set-group-ID on a write applies: the file has exactly
 * these bits when the call returns TRUE, or the call fails. A symbolic link
 * is replaced by a regular file; a directory at the name fails the rename;
 * a device or FIFO is replaced. The old file is never changed, not even its
 * bits: a regular file at @p filename that the caller may not change the
 * mode of (another user's, without CAP_FOWNER) fails the call with
 * "Failed to change permissions: \%s" (EPERM) before anything is written.
 *
 * With #DAEMONKIT_FILE_REPLACE_KEEP_MODE, @p mode is ignored and the bits are
 * the target's current ones, or 0644 when there is none; without the
 * set-user-ID, set-group-ID and sticky bits when the file is not the
 * caller's (a file that someone else placed at the name cannot give them to
 * the caller's contents). For a symbolic link at @p filename they are the
 * bits of the file it points to without set-user-ID and set-group-ID (0644
 * for a dangling link).
 *
 * With #DAEMONKIT_FILE_REPLACE_DURABLE the folder is opened and flushed
 * (fsync()) after the rename. If that fails, the call returns FALSE with
 * "Failed to flush the folder: \%s": the new contents are then in place at
 * @p filename but not yet durable (a power cut may still take them back).
 *
 * Failure: FALSE with @p error set (G_FILE_ERROR, code from errno) to one of
 * "Failed to create temporary file: \%s", "Failed to change permissions: \%s",
 * "Failed to create stream from file descriptor: \%s", "Failed to write to
 * file: \%s", "Failed to rename file: \%s" or (durable only) "Failed to flush
 * the folder: \%s"; except for the last, the target then keeps its contents
 * and bits and no temporary file is left. errno is preserved either way.
 * A target name longer than the file system's name limit minus seven bytes
 * (the temporary's ".XXXXXX") fails at the temporary file. The result is a
 * new file: the caller's owner and group, none of the old file's ACLs or
 * extended attributes.
 * Bad arguments give FALSE, without touching the file system or @p error,
 * with the critical "daemonkit_file_replace: assertion '...' failed" for
 * 'filename != NULL', 'error == NULL || *error == NULL', the expression
 * 'contents != NULL || length == 0', 'length >= -1' or '(flags &
 * ~(DAEMONKIT_FILE_REPLACE_KEEP_MODE | DAEMONKIT_FILE_REPLACE_DURABLE)) == 0'
 * (a flag this version does not know). */
DAEMONKIT_AVAILABLE_IN_0_3 gboolean daemonkit_file_replace(const gchar *filename,
                                              const gchar *contents,
                                              gssize length,
                                              DaemonkitFileReplaceFlags flags,
                                              gint mode,
                                              GError **error);

/** daemonkit_file_replace() with #DAEMONKIT_FILE_REPLACE_NONE: bits exactly
 * @p mode; the folder is not flushed after the rename, so a power cut may
 * take back a replacement that had returned. The precondition criticals
 * name this function and check the first four expressions. */
DAEMONKIT_AVAILABLE_IN_0_1 gboolean g_file_set_contents_with_permissions(const gchar *filename,
                                                            const gchar *contents,
                                                            gssize length,
                                                            mode_t mode,
                                                            GError **error);

/** daemonkit_file_replace() with #DAEMONKIT_FILE_REPLACE_KEEP_MODE: the
 * target's current bits, or 0644 when it does not exist (set-user-ID,
 * set-group-ID and sticky only from the caller's own file). The precondition
 * criticals name this function and check the first four expressions. */
DAEMONKIT_AVAILABLE_IN_0_1 gboolean g_file_set_contents_keep_permissions(const gchar *filename,
                                                            const gchar *contents,
                                                            gssize length,
                                                            GError **error);

G_END_DECLS

#endif /* DAEMONKIT_FILECONTENTS_H */
