/* daemonkit: the signal source.
 *
 * Reports the arrival of POSIX signals 1 to 127 through a callback that runs
 * inside a main loop instead of inside an asynchronous signal handler. There
 * is at most one signal source in the process. */
#ifndef DAEMONKIT_SIGNALSOURCE_H
#define DAEMONKIT_SIGNALSOURCE_H

#include <daemonkit/export.h>
#include <glib.h>

G_BEGIN_DECLS

/* Called on the thread that runs the attached loop's context, once per
 * dispatch for each registered signal that arrived since the last one. */
typedef void (*SignalSourceCallback)(gint signal, gpointer user_data);

/* Creates the signal source and attaches it to @loop's context. FALSE, with a
 * warning, when it is already attached or @loop or @callback is NULL. */
DAEMONKIT_API gboolean signal_source_attach(GMainLoop *loop, SignalSourceCallback callback, gpointer user_data);

/* Installs the source's handler for @signal (1 to 127) and saves the action
 * in force. TRUE also when already registered. FALSE, with a diagnostic, for
 * an invalid number, while detached, or when sigaction() refuses. */
DAEMONKIT_API gboolean signal_source_register(gint signal);

/* Restores the action saved by signal_source_register(). TRUE also when the
 * signal was not registered; FALSE, with a diagnostic, as for register. */
DAEMONKIT_API gboolean signal_source_unregister(gint signal);

/* Restores every registered signal's action and destroys the source. Does
 * nothing while detached. May be called from the callback. */
DAEMONKIT_API void signal_source_free(void);

G_END_DECLS

#endif /* DAEMONKIT_SIGNALSOURCE_H */
