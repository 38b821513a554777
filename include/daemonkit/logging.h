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
 * The variables are read afresh for every message, in one pass over the
 * environment. Set them before the program starts threads, or change them
 * only while no thread logs: setenv() and unsetenv() are not safe beside a
 * concurrent getenv() or any other reading of the environment (POSIX), and
 * the handlers read it for every message.
 *
 * The message text is escaped as GLib's own writer escapes it, so that
 * text from outside cannot command a terminal or forge lines: C0 control
 * characters other than tab and newline, a carriage return not followed by
 * a newline, DEL and the C1 controls (U+0080 to U+009F) print as "\\u00XX",
 * and each byte that does not begin a valid UTF-8 character as "\\xXX"
 * (lower-case hexadecimal). Other text, tabs, newlines and valid UTF-8 are
 * printed as they are; so are the domain, the thread name and the label's
 * own colour codes.
 *
 * When standard output is the journal's stream (JOURNAL_STREAM holds the
 * "device:inode" of standard output's descriptor, as the service manager
 * sets it), each line, and each further line of a message with newlines,
 * starts with the level's sd-daemon priority: "<3>" error, "<4>" critical
 * and warning, "<5>" message, "<6>" info, "<7>" anything else; the label is
 * then printed without colour codes whatever FLOG_NO_COLOR says. Elsewhere
 * JOURNAL_STREAM changes nothing.
 *
 * Each line goes to standard output's descriptor whole and at once, after
 * whatever the program itself left buffered in the stream, with the stream
 * locked, so lines of different threads never mix. A write interrupted by a
 * signal resumes where it stopped, however the signal's action was
 * installed, and a full non-blocking descriptor is waited out as a blocking
 * one blocks. A line written to a pipe or socket whose reader went away is
 * lost and nothing else happens: SIGPIPE is blocked in the writing thread
 * around the write and one that the write raised is taken back, so the
 * process's action for SIGPIPE is never run nor changed, and a SIGPIPE that
 * was pending before stays pending. Any other failure loses the rest of the
 * line, unreported; a line cut that way is ended with a newline before the
 * next line is written, so nothing is glued to it. debug and info messages
 * are printed like every other level: G_MESSAGES_DEBUG does not apply (it is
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
 * LOG_NOTICE, info LOG_INFO, anything else LOG_DEBUG. A message longer than
 * 8192 bytes is cut to its first 8192 bytes, or fewer so as not to split a
 * UTF-8 character, followed by " [cut from N bytes]" with N its whole
 * length: the local syslog socket refuses a record larger than its send
 * buffer (about 208 KiB by default, less on small systems) outright, and
 * common syslog daemons keep 8 KiB of a record. openlog() is left to the
 * application. Returns the handler id. */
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
