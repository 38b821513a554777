/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/**
 * @file signalsource.h
 * @brief daemonkit: the signal source.
 *
 * Reports the arrival of POSIX signals 1 to 127 through a callback that runs
 * inside a main loop instead of inside an asynchronous signal handler. There
 * is at most one signal source in the process; the library owns it from
 * signal_source_attach() to signal_source_free().
 *
 * The handler installed for a registered signal only marks it pending and
 * wakes the attached context, whichever thread the kernel delivers the
 * signal to, so nothing needs to be blocked. It is installed with
 * SA_RESTART and an empty mask: a call that the kernel restarts (read,
 * write, wait, open and the others listed in signal(7)) goes on when the
 * signal lands on the thread blocked in it. Calls the kernel never restarts
 * still fail with EINTR whatever the flags: poll, select, epoll_wait,
 * nanosleep and usleep, sigtimedwait, semaphore and futex waits with a
 * timeout, socket calls with a timeout set (SO_RCVTIMEO, SO_SNDTIMEO); code
 * on any thread that uses them must retry them. The library's own waits do.
 *
 * attach, register, unregister and free hold the module's lock for their
 * whole run (free releases it before it waits, see signal_source_free()) and
 * may be called from any thread; the lock is not held while the callback
 * runs.
 *
 * Each attach is a record of its own: its callback, user data, destroy
 * notify and loop. A dispatch only ever uses the record of the attach that
 * created its source and stops at that attach's free, so a callback runs
 * only with its own user data and only on the thread iterating its own
 * loop's context, also when the source is freed and attached to another
 * loop while the old loop is dispatching (from another thread or from inside
 * the callback).
 *
 * A child of fork() gets a wake-up channel of its own, made by a fork
 * handler (system calls only) under the descriptor numbers it inherited, so
 * parent and child never consume each other's wake-ups; signals pending but
 * not yet reported in the parent are not reported in the child. The child
 * keeps the parent's registrations and the inherited source: it may free
 * that source and attach one to a loop of its own, and register and
 * unregister signals. The module's locks are held around every fork() by
 * the library's fork handlers, so the child never inherits one held by a
 * thread it does not have. A callback running on another thread at the fork
 * never returns in the child, whose free does not wait for it; in a child
 * forked from inside the callback the callback is still running, and a free
 * there is a free from inside it (the destroy notify runs once it returns).
 * Locks outside the library (GLib's, malloc's) may still be inherited held,
 * so a child of a multi-threaded parent should call only async-signal-safe
 * functions until it execs unless it knows no thread was inside GLib's main
 * loop code at the fork. */
#ifndef DAEMONKIT_SIGNALSOURCE_H
#define DAEMONKIT_SIGNALSOURCE_H

#include <daemonkit/export.h>
#include <glib.h>

G_BEGIN_DECLS

/** Called on the thread that runs the attached loop's context, once per
 * dispatch for each registered signal that arrived since the last one, in
 * ascending order of signal number (several arrivals of one signal between
 * two dispatches give one call). It may call attach, register, unregister
 * and free (and so move the source to another loop); after its own attach
 * is freed it is not called again for that dispatch's remaining signals. */
typedef void (*SignalSourceCallback)(gint signal, gpointer user_data);

/** Creates the signal source with @p callback and @p user_data (which stays the
 * caller's) and attaches it to @p loop's context, at the default priority;
 * signals that arrived before are not reported. Any thread.
 * Failure: FALSE with the warning "The signal source is already attached to
 * a main loop, cannot attach once more" (checked first; the first callback
 * stays in force), "Cannot attach signal source to main loop NULL" or
 * "Cannot attach signal source without a callback"; or with the critical
 * "Failed to create the wake-up descriptor: \%s" when no descriptor is left
 * for the wake-up (the first attach creates it, later ones reuse it). */
DAEMONKIT_AVAILABLE_IN_0_1 gboolean signal_source_attach(GMainLoop *loop, SignalSourceCallback callback,
                                            gpointer user_data);

/** As signal_source_attach(), and the source owns @p user_data: @p destroy
 * (may be NULL, which makes this signal_source_attach()) is called exactly
 * once with @p user_data when this attach is freed by signal_source_free(),
 * after any callback of this attach has returned: on the thread that frees,
 * before signal_source_free() returns, or, when the free comes from inside
 * the callback, on the thread that ran the callback, once the callback has
 * returned. No lock of the module is held then, so it may call the module. An attach that fails (the same warnings and critical as
 * signal_source_attach(), under the same function name) takes nothing: @p
 * destroy is not called and @p user_data stays the caller's. A process that
 * exits with the source attached never calls it. Any thread. */
DAEMONKIT_AVAILABLE_IN_0_3 gboolean signal_source_attach_full(GMainLoop *loop, SignalSourceCallback callback,
                                                 gpointer user_data, GDestroyNotify destroy);

/** Installs the source's handler for @p signal (1 to 127) and saves the action
 * in force. TRUE also when already registered (nothing is installed again).
 * Any thread, the callback included.
 * Failure: FALSE with the warning "Invalid signal number (\%d), should be
 * between 1 and 127", the warning "Cannot register signal handler. Signal
 * source is not attached to any main loop", or, when sigaction() refuses
 * (SIGKILL, SIGSTOP, 32 and 33, which glibc keeps for itself, and every
 * number above SIGRTMAX: 65 to 127 on x86-64, none on MIPS, where SIGRTMAX
 * is 127), the critical "Failed to set-up signal action: \%s" with
 * strerror(errno), "Invalid argument". */
DAEMONKIT_AVAILABLE_IN_0_1 gboolean signal_source_register(gint signal);

/** Restores the action saved by signal_source_register(); an arrival not yet
 * dispatched is dropped. TRUE also when the signal was not registered.
 * Any thread, the callback included.
 * Failure: FALSE with the warning "Invalid signal number (\%d), should be
 * between 1 and 127", the warning "Cannot unregister signal handler. Signal
 * source is not attached to any main loop", or the critical "Failed to
 * unregister signal action: \%s"; the signal then stays registered. */
DAEMONKIT_AVAILABLE_IN_0_1 gboolean signal_source_unregister(gint signal);

/** Restores every registered signal's saved action (a failed restore logs
 * "Failed to unregister signal action: \%s" and leaves that signal's handler
 * installed), destroys the source and returns the module to detached; a
 * later attach may start again. Does nothing while detached. Any thread,
 * the callback included.
 *
 * Once it returns, the freed attach's callback never starts again. Called
 * on another thread while that callback runs, it waits for the callback to
 * return (without the module's lock, so the callback may still call the
 * module), then calls the attach's destroy notify, so the user data may be
 * released as soon as it returns; do not call it from a thread the callback
 * waits for. Called from inside the callback, it does not wait for itself:
 * the destroy notify runs on that thread once the callback returns, and no
 * further callback of that attach starts. */
DAEMONKIT_AVAILABLE_IN_0_1 void signal_source_free(void);

G_END_DECLS

#endif /* DAEMONKIT_SIGNALSOURCE_H */
