/* daemonkit: key-file value encoding.
 *
 * Base64 whose trailing '=' padding is written as '%'. Results are newly
 * allocated; release them with g_free(). Any thread. */
#ifndef DAEMONKIT_KEYFILEUTIL_H
#define DAEMONKIT_KEYFILEUTIL_H

#include <daemonkit/export.h>
#include <glib.h>

G_BEGIN_DECLS

/* Encodes @str; NULL for an empty string (and, with a critical message, for
 * NULL). */
DAEMONKIT_API gchar *keyfile_encode(const gchar *str);

/* Decodes @str; the result is the decoded bytes followed by a zero byte.
 * Input is not validated. NULL, with a critical message, for NULL. */
DAEMONKIT_API gchar *keyfile_decode(const gchar *str);

G_END_DECLS

#endif /* DAEMONKIT_KEYFILEUTIL_H */
