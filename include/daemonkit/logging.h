/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/**
 * @file logging.h
 * @brief daemonkit: handlers and writers for GLib's log system.
 *
 * Each install function makes one g_log_set_handler() call for every level
 * and flag bit (so fatal and recursive messages are handled too) and returns
 * its handler id; remove a handler with g_log_remove_handler(). Nothing is
 * installed by the library itself: its own diagnostics are messages of the
 * default domain and reach whichever handler the application installed.
 * Every function may be called from any thread; none reports an error or
 * logs anything.
 *
 * Standard-output lines read
 * @verbatim
   [DOMAIN:]<LABEL   > [HH:MM:SS ][(thread) ]message
   @endverbatim
 * with the parts switched by the presence (any value, even empty) of
 * FLOG_DOMAIN (domain prefix, "----" for the default domain), FLOG_NO_COLOR
 * (label without colour codes), FLOG_TIME (local time of day) and
 * FLOG_THREAD (the name registered for the logging thread, or its handle).
 * The variables are read afresh for every message. Each line goes to
 * standard output's descriptor whole and at once, after whatever the program
 * itself left buffered in the stream, with the stream locked, so lines of
 * different threads never mix. A write interrupted by a signal resumes where
 * it stopped, however the signal's action was installed; any other failure
 * loses the rest of the line, unreported. debug and info messages are
 * printed like every other level: G_MESSAGES_DEBUG does not apply (it is
 * GLib's default handler's switch). */
#ifndef DAEMONKIT_LOGGING_H
#define DAEMONKIT_LOGGING_H

#include <daemonkit/export.h>
#include <glib.h>

G_BEGIN_DECLS

/** Discards every message of the default domain (a fatal message still ends
 * the process). Returns the handler id. */
DAEMONKIT_AVAILABLE_IN_0_1 guint f_log_null(void);
/** Discards every message of @p log_domain (NULL: the default domain). Returns
 * the handler id. */
DAEMONKIT_AVAILABLE_IN_0_1 guint f_log_null_domain(const gchar *log_domain);

/** Forwards every message of the default domain to syslog() with the
 * message text alone ("\%s"; no domain, label or thread) at a priority from
 * the level: error LOG_ERR, critical LOG_CRIT, warning LOG_WARNING, message
 * LOG_NOTICE, info LOG_INFO, anything else LOG_DEBUG. openlog() is left to
 * the application. Returns the handler id. */
DAEMONKIT_AVAILABLE_IN_0_1 guint f_log_syslog(void);
/** As f_log_syslog() for @p log_domain (NULL: the default domain). */
DAEMONKIT_AVAILABLE_IN_0_1 guint f_log_syslog_domain(const gchar *log_domain);

/** Prints every message of the default domain as one line on standard output
 * (never standard error), in the format above. Returns the handler id. */
DAEMONKIT_AVAILABLE_IN_0_1 guint f_log_stdout(void);
/** As f_log_stdout() for @p log_domain (NULL: the default domain). */
DAEMONKIT_AVAILABLE_IN_0_1 guint f_log_stdout_domain(const gchar *log_domain);

/** Writers for g_log_set_writer_func(), which see every message: those of
 * the classic API (g_log(), g_message(), ...) of every domain without a
 * handler of its own, and structured ones (g_log_structured(), code built
 * with G_LOG_USE_STRUCTURED). Each reads the GLIB_DOMAIN and MESSAGE fields
 * (a value with a length, or NUL-terminated with length -1; text ends at its
 * first NUL either way), ignores every other field and @p user_data, and
 * gives the same result as the handler of its family for that level, domain
 * and message: the same standard-output line under the same FLOG_* switches,
 * the same syslog record. A message without a MESSAGE field prints as
 * "(null)", one without GLIB_DOMAIN as the default domain. They print every
 * level (no G_MESSAGES_DEBUG filter) and return G_LOG_WRITER_HANDLED; a
 * fatal message still ends the process, as GLib decides. Any thread.
 * GLib accepts one writer per process: install it in main(), before the
 * first message. This one prints the standard-output line. */
DAEMONKIT_AVAILABLE_IN_0_2 GLogWriterOutput f_log_stdout_writer(GLogLevelFlags log_level, const GLogField *fields,
                                                   gsize n_fields, gpointer user_data);
/** As f_log_stdout_writer(), sending the syslog handler's record instead. */
DAEMONKIT_AVAILABLE_IN_0_2 GLogWriterOutput f_log_syslog_writer(GLogLevelFlags log_level, const GLogField *fields,
                                                   gsize n_fields, gpointer user_data);
/** Discards every message; returns G_LOG_WRITER_HANDLED. */
DAEMONKIT_AVAILABLE_IN_0_2 GLogWriterOutput f_log_null_writer(GLogLevelFlags log_level, const GLogField *fields,
                                                 gsize n_fields, gpointer user_data);

/** Stores a copy of @p name for @p thread (NULL: the calling thread), printed in
 * the thread part of standard-output lines; a later name replaces it. The
 * handle is only used as a key (no reference). Stores nothing, silently,
 * when @p name is NULL or FLOG_THREAD is not set at the time of the call, so
 * set FLOG_THREAD before the threads name themselves. Any thread; takes the
 * thread-name table's lock, the innermost lock of the library. */
DAEMONKIT_AVAILABLE_IN_0_1 void f_log_set_thread_name1(GThread *thread, const gchar *name);

/** Forgets every stored thread name (threads show their handles again until
 * they are named anew). The handlers stay installed. Any thread. */
DAEMONKIT_AVAILABLE_IN_0_1 void f_log_cleanup(void);

G_END_DECLS

#endif /* DAEMONKIT_LOGGING_H */
