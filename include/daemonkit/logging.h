/* daemonkit: handlers for GLib's log system.
 *
 * Each install function makes one g_log_set_handler() call for every level
 * and flag bit (so fatal and recursive messages are handled too) and returns
 * its handler id; remove a handler with g_log_remove_handler(). */
#ifndef DAEMONKIT_LOGGING_H
#define DAEMONKIT_LOGGING_H

#include <daemonkit/export.h>
#include <glib.h>

G_BEGIN_DECLS

/* Discards every message of the default domain. */
DAEMONKIT_API guint f_log_null(void);
/* Discards every message of @log_domain (NULL: the default domain). */
DAEMONKIT_API guint f_log_null_domain(const gchar *log_domain);

/* Forwards every message of the default domain to syslog(). */
DAEMONKIT_API guint f_log_syslog(void);
/* Forwards every message of @log_domain to syslog(). */
DAEMONKIT_API guint f_log_syslog_domain(const gchar *log_domain);

/* Prints every message of the default domain as one line on standard output,
 * formatted according to FLOG_DOMAIN, FLOG_NO_COLOR, FLOG_TIME, FLOG_THREAD. */
DAEMONKIT_API guint f_log_stdout(void);
/* As f_log_stdout() for @log_domain. */
DAEMONKIT_API guint f_log_stdout_domain(const gchar *log_domain);

/* Stores a copy of @name for @thread (NULL: the calling thread), printed in
 * the thread part of standard-output lines. Stores nothing when @name is
 * NULL or FLOG_THREAD is not set. Any thread. */
DAEMONKIT_API void f_log_set_thread_name1(GThread *thread, const gchar *name);

/* Forgets every stored thread name. The handlers stay installed. */
DAEMONKIT_API void f_log_cleanup(void);

G_END_DECLS

#endif /* DAEMONKIT_LOGGING_H */
