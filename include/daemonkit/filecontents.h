/* daemonkit: atomic replacement of a file's contents.
 *
 * The new contents go to a temporary file beside the target ("NAME.XXXXXX"),
 * which is flushed to stable storage and then renamed over the target, so
 * readers see either the old file or the complete new one. Any thread. */
#ifndef DAEMONKIT_FILECONTENTS_H
#define DAEMONKIT_FILECONTENTS_H

#include <daemonkit/export.h>
#include <glib.h>
#include <sys/types.h>

G_BEGIN_DECLS

/* Replaces @filename with @length bytes of @contents (-1: NUL-terminated;
 * 0: an empty file, @contents may be NULL) and permission bits @mode.
 * FALSE with @error set (G_FILE_ERROR) on failure; the target then keeps its
 * contents and no temporary file is left. errno is preserved. */
DAEMONKIT_API gboolean g_file_set_contents_with_permissions(const gchar *filename,
                                                            const gchar *contents,
                                                            gssize length,
                                                            mode_t mode,
                                                            GError **error);

/* As g_file_set_contents_with_permissions() with the target's current
 * permission bits, or 0644 when it does not exist. */
DAEMONKIT_API gboolean g_file_set_contents_keep_permissions(const gchar *filename,
                                                            const gchar *contents,
                                                            gssize length,
                                                            GError **error);

G_END_DECLS

#endif /* DAEMONKIT_FILECONTENTS_H */
