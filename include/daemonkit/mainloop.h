/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/**
 * @file mainloop.h
 * @brief daemonkit: the shared main loop.
 *
 * One GMainLoop on GLib's default main context, run by a thread that the
 * library owns and started and stopped by reference count, so that several
 * independent users in one process can share it.
 *
 * fork() copies only the calling thread, so a child forked while the loop
 * exists has no loop thread, and the default context it inherited may be
 * held by the parent's: there mainloop_start() and mainloop_stop() fail with
 * FALSE and a critical, and mainloop_get_loop_object() returns NULL. The same
 * holds in a child forked while a first start or a last stop was under way
 * on another thread. Such a child should exec, or run what it needs on a
 * context of its own. A child forked while the loop is stopped may start it
 * as any process may. A fork never leaves the child with the module's lock
 * held: the library's fork handlers take it around the fork (it is held only
 * for a few steps at a time, never while the loop thread is awaited). */
#ifndef DAEMONKIT_MAINLOOP_H
#define DAEMONKIT_MAINLOOP_H

#include <daemonkit/export.h>
#include <glib.h>

G_BEGIN_DECLS

/** Adds one to the start count. The first start creates the loop on the
 * default context and the loop thread, and returns TRUE only once that
 * thread has recorded itself with command_source_register_mainloop_thread()
 * and is inside g_main_loop_run() (g_main_loop_is_running() is TRUE); later
 * starts only count. The library owns the loop and its thread; each
 * successful start is matched by one mainloop_stop().
 * A thread that holds the default context, such as a callback of the
 * caller's own GMainLoop on it, may make the first start: it returns TRUE
 * as soon as the loop thread has entered its loop, which then waits for
 * the context and runs it once the caller's loop lets it go (until then
 * the caller's loop dispatches the sources of the default context). Nothing
 * that another thread dispatches on the default context (the documentation
 * advises against iterating it elsewhere) makes a start return early.
 * Thread: any thread except the loop thread. Starts and stops are
 * serialised: a start or stop made while a first start or a last stop is
 * under way waits for it to finish; made on a thread that holds the default
 * context, it does not wait for a dispatch that only this thread could make:
 * it quits the loop of a last stop under way itself.
 * Failure: FALSE, and the module stays stopped as before, with the critical
 * diagnostic "Failed to create thread!" when the thread cannot be created,
 * "Cannot start the shared main loop in a child process forked while it
 * ran" in such a child,
 * or "Cannot start the shared main loop from its own thread" when called on
 * the loop thread (for instance from a callback the loop dispatches, also
 * one that the new loop thread dispatches before the first start has
 * returned: the thread is known as the loop thread before it dispatches
 * anything). */
DAEMONKIT_AVAILABLE_IN_0_1 gboolean mainloop_start(void);

/** Takes one from the start count. The stop that brings it to zero makes the
 * loop quit from an idle callback (ready sources of higher priority are
 * dispatched first), joins the loop thread and releases the loop; it blocks
 * until the loop thread has ended, so sources on the default context must
 * not wait for anything this thread does. Whichever thread dispatches that
 * idle, the quit is not lost. Made on a thread that holds the default
 * context (a callback of the caller's own loop), where the loop thread
 * can dispatch nothing, the stop quits the loop at once. The idle runs only in an
 * iteration with nothing of higher priority ready: a command source fed
 * faster than the loop serves it delays the stop until the stream ends and
 * the queue has emptied, so stop the threads that submit first.
 * Thread: any thread except the loop thread.
 * Result: TRUE when the loop was running, FALSE (silently) when it was not.
 * On the loop thread the call is refused: FALSE with the critical
 * diagnostic "Cannot stop the shared main loop from its own thread"; to stop
 * from a callback, tell another thread to make the call. In a child forked
 * while the loop ran: FALSE with the critical "Cannot stop the shared main
 * loop in a child process forked while it ran". */
DAEMONKIT_AVAILABLE_IN_0_1 gboolean mainloop_stop(void);

/** The shared loop, or NULL while stopped (and in a child forked while it
 * ran, where nothing runs it). No reference is added: the
 * pointer stays valid until the last mainloop_stop() (take a reference with
 * g_main_loop_ref() to keep it longer). Any thread; takes no lock, logs
 * nothing. */
DAEMONKIT_AVAILABLE_IN_0_1 GMainLoop *mainloop_get_loop_object(void);

G_END_DECLS

#endif /* DAEMONKIT_MAINLOOP_H */
