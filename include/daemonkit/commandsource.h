/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/**
 * @file commandsource.h
 * @brief daemonkit: the command source.
 *
 * A GSource through which any thread hands a command to the thread that
 * iterates a main context (the source's owner), either waiting until it has
 * run there or queueing it and returning at once. The owner is the first
 * thread that polls the source's context; for a source on the default
 * context it may also be taken from the registered main loop thread.
 * Commands run one per dispatch, oldest first, at GLib's default priority.
 *
 * Locks: each source has its own mutex; no two source mutexes are ever held
 * together, and none is held while a dispatcher or runner function runs, so
 * a dispatcher may submit to, dispose or free any source, its own included.
 *
 * In a child of fork(), a source inherited from the parent is served by
 * nothing when its owner was another of the parent's threads: a synchronous
 * call to it waits for ever and asynchronous ones only queue. The child may
 * make sources of its own on a context that one of its threads runs. */
#ifndef DAEMONKIT_COMMANDSOURCE_H
#define DAEMONKIT_COMMANDSOURCE_H

#include <daemonkit/export.h>
#include <glib.h>

G_BEGIN_DECLS

/** A command source, opaque: made by command_source_new() or
 * command_source_new_full(), released by command_source_free(). */
typedef struct CommandSource CommandSource;

/** Runs one command of a dispatcher-mode source on the owner thread, with the
 * code and data given at submission and the user data given at creation.
 * The data is the submitter's: the library never frees or copies it. */
typedef void (*CommandDispatcher)(guint command, gpointer data, gpointer user_data);

/** Runs one command of a runner-mode source on the owner thread, with the data
 * given at submission and the user data given at creation. */
typedef void (*CommandFunction)(gpointer data, gpointer user_data);

/** Records the calling thread as the thread that runs the default main
 * context. The shared main loop's thread calls it before it runs the loop;
 * a process that runs the default context on a thread of its own may call
 * it there. The last registration wins, and nothing clears the record. The
 * record holds a reference on the thread (released by the next
 * registration), so that a thread created after the recorded one ended
 * never gets its address and passes for it. Any thread; takes a short lock
 * of its own; logs nothing. */
DAEMONKIT_API void command_source_register_mainloop_thread(void);

/** The most recently registered main loop thread, or NULL when none was ever
 * registered. After the shared loop stopped it still names the ended thread
 * until the next start registers the new one. The handle is for comparison
 * with g_thread_self() only: no reference is added for the caller, and it
 * stays valid until the next registration. Any thread; lock-free; logs
 * nothing. */
DAEMONKIT_API GThread *command_source_get_mainloop_thread(void);

/** Creates a dispatcher-mode source on the default main context; the same as
 * command_source_new_full(dispatcher, user_data, FALSE, NULL), and reports a
 * NULL @p dispatcher under that function's name. */
DAEMONKIT_API CommandSource *command_source_new(CommandDispatcher dispatcher, gpointer user_data);

/** Creates a source and attaches it to @p context (NULL: the default context),
 * on which it keeps a reference until it is destroyed. With @p use_runner TRUE
 * (any non-zero value, as for every gboolean) each command carries its own
 * function and @p dispatcher is ignored; otherwise every command goes to
 * @p dispatcher. The caller owns the source and releases it once with
 * command_source_free(); @p user_data stays the caller's.
 * Any thread.
 * Failure: NULL with the critical "command_source_new_full:
 * assertion 'dispatcher != NULL || use_runner == TRUE' failed". */
DAEMONKIT_API CommandSource *command_source_new_full(CommandDispatcher dispatcher,
                                                     gpointer user_data,
                                                     gboolean use_runner,
                                                     GMainContext *context);

/** Refuses every later submission (they return FALSE, silently); commands
 * already queued still run and waiting callers are still served. Does not
 * release the source. Any thread, dispatchers included.
 * NULL: critical "command_source_dispose: assertion 'command_source != NULL'
 * failed". */
DAEMONKIT_API void command_source_dispose(CommandSource *command_source);

/** Disposes the source and drops the creation use; call it once per source.
 * The source is destroyed at once unless a dispatcher of it runs or callers
 * wait for it; then the last of them destroys it after its command. Commands
 * queued without waiting that have not run are cancelled: the dispatcher
 * never sees them. Their data is not touched, except that the destroy
 * notify of a _full submission is called with it on the thread that
 * destroys the source; so data that the dispatcher would have freed must be
 * submitted with a destroy notify, or drained first (a synchronous command
 * submitted last from a thread other than the owner returns once everything
 * queued before it has run; on the owner it runs at once).
 * Any thread, also from inside the source's own dispatcher.
 * NULL: critical "command_source_free: assertion 'command_source != NULL'
 * failed". */
DAEMONKIT_API void command_source_free(CommandSource *command_source);

/** The number of queued commands (a command being dispatched is not counted).
 * Any thread; takes the source's mutex briefly.
 * NULL: 0 with the critical "command_source_get_command_count:
 * assertion 'command_source != NULL' failed". */
DAEMONKIT_API guint command_source_get_command_count(CommandSource *command_source);

/** Runs @p command with @p data through the dispatcher and returns once it has
 * run. On the owner thread (inside a dispatcher too), and on any thread that
 * is iterating the source's context at the time, it runs at once, so the
 * loop thread may call it without deadlock. When no owner is known yet (a
 * source on a context other than the default one that was never polled, or
 * nothing registered) it also runs at once on the calling thread, with the
 * critical "No mainloop has been registered, executing command directly".
 * Otherwise the command is queued and the caller blocks, without timeout,
 * until a thread iterating the source's context has dispatched it: never
 * call it from a thread the owner thread is itself waiting for
 * (command_source_execute_until() bounds the wait). The source
 * keeps a reference on its owner, so a thread created after the owner ended
 * is never taken for it. In particular, a call on a source of the default
 * context while the shared loop is stopped (its owner, or the registered
 * thread it adopts, is the ended loop thread) waits until something
 * iterates the default context again, typically the loop thread of the next
 * mainloop_start(). @p data stays the caller's. Any thread.
 * Result: TRUE when the command ran. FALSE, and nothing runs, when the
 * source is disposed (silently) or in runner mode (critical
 * "command_source_execute: assertion 'command_source->is_runner == FALSE'
 * failed"; also "... 'command_source != NULL' failed" for NULL). */
DAEMONKIT_API gboolean command_source_execute(CommandSource *command_source, guint command, gpointer data);

/** Queues @p command with @p data and returns at once without blocking, also on
 * the owner thread (the command runs at a later dispatch, never inside the
 * call). Until the dispatcher has run, @p data must stay valid; ownership of it
 * passes to the dispatcher, and to nobody if the source is destroyed first
 * (see command_source_free()). Any thread.
 * Result: TRUE when queued; FALSE as for command_source_execute() (disposed
 * silently, runner mode or NULL with the same critical messages under this
 * function's name). */
DAEMONKIT_API gboolean command_source_execute_async(CommandSource *command_source,
                                                    guint command,
                                                    gpointer data);

/** As command_source_execute() for a runner-mode source: runs
 * @p function(@p data, user_data) on the owner thread, or at once on the caller
 * under the same conditions, and waits for it.
 * Result: TRUE when the function ran. FALSE when the source is disposed
 * (silently), or with the critical "command_source_run: assertion '...'
 * failed" for 'command_source != NULL', 'function != NULL'
 * or 'command_source->is_runner == TRUE' (checked in that order). */
DAEMONKIT_API gboolean command_source_run(CommandSource *command_source, CommandFunction function, gpointer data);

/** As command_source_execute(), with a deadline: a command that the owner
 * has not started by @p end_time (on the clock of g_get_monotonic_time(), in
 * microseconds) is withdrawn from the queue and never runs, and the call
 * returns FALSE, without a message: the deadline passing is an outcome, not
 * a fault. A command the owner has taken before the caller withdraws it is
 * waited for to its end, however long it takes, and the call returns TRUE:
 * the owner's take and the withdrawal exclude each other, so exactly one of
 * them happens. A deadline already past when the command would be queued
 * returns FALSE at once and queues nothing. Everything else is as for
 * command_source_execute(): the command runs at once, whatever the deadline,
 * on the owner thread, on a thread iterating the source's context, and when
 * no owner is known (with the same critical); a disposed source refuses it
 * silently; a free while the caller waits leaves its call served or
 * withdrawn. After FALSE the dispatcher never sees the command, so @p data
 * is the caller's to free. G_MAXINT64 waits without a deadline. Any thread.
 * Result: TRUE when the command ran. FALSE when it was withdrawn, when the
 * source is disposed, and with the criticals of command_source_execute()
 * under this function's name. */
DAEMONKIT_API gboolean command_source_execute_until(CommandSource *command_source,
                                                    guint command,
                                                    gpointer data,
                                                    gint64 end_time);

/** As command_source_run(), with the deadline of
 * command_source_execute_until(): @p function is never called when the call
 * returns FALSE. Messages as command_source_run(), under this function's
 * name. Typical use, a worker's last call during shutdown:
 * command_source_run_until(source, function, data,
 * g_get_monotonic_time() + G_USEC_PER_SEC). */
DAEMONKIT_API gboolean command_source_run_until(CommandSource *command_source,
                                                CommandFunction function,
                                                gpointer data,
                                                gint64 end_time);

/** As command_source_execute_async() for a runner-mode source: queues
 * @p function(@p data, user_data) and returns at once. If the source is
 * destroyed before its turn the function is never called and @p data is not
 * touched. Result and messages as command_source_run(), under this
 * function's name. */
DAEMONKIT_API gboolean command_source_run_async(CommandSource *command_source,
                                                CommandFunction function,
                                                gpointer data);

/** As command_source_execute_async(), and the source takes ownership of
 * @p data: @p destroy (may be NULL) is called exactly once with @p data,
 * never under the source's mutex (so it may call into the library, on this
 * source too), by
 *   - the thread that ran the command, right after the dispatcher returned;
 *   - the thread that destroys the source, when the command is cancelled
 *     because the source was destroyed before its turn
 *     (command_source_free());
 *   - this call, before it returns FALSE, when the source is disposed.
 * A call that fails its preconditions (NULL source, runner mode; the same
 * criticals as command_source_execute_async() under this function's name)
 * takes nothing: @p destroy is not called. Any thread. */
DAEMONKIT_API gboolean command_source_execute_async_full(CommandSource *command_source,
                                                         guint command,
                                                         gpointer data,
                                                         GDestroyNotify destroy);

/** As command_source_run_async(), with ownership of @p data taken as by
 * command_source_execute_async_full(): @p destroy (may be NULL) is called
 * exactly once with @p data, right after @p function returned on the thread
 * that ran it, on the thread that destroys the source for a command that
 * never ran, or before this call returns FALSE for a disposed source. A
 * call that fails its preconditions ('command_source != NULL',
 * 'function != NULL', 'command_source->is_runner == TRUE') takes nothing. */
DAEMONKIT_API gboolean command_source_run_async_full(CommandSource *command_source,
                                                     CommandFunction function,
                                                     gpointer data,
                                                     GDestroyNotify destroy);

/** Waits up to about one second (10 ms sleeps) for the source's owner thread
 * to be known. TRUE when it is (at once if it already was), FALSE after the
 * full wait, and FALSE with the critical "command_source_wait_for_mainloop:
 * assertion 'command_source != NULL' failed" for NULL. Do not call it on the
 * thread that iterates the source's context: that thread learns the
 * ownership only by polling, so it would wait the full second. */
DAEMONKIT_API gboolean command_source_wait_for_mainloop(CommandSource *command_source);

G_END_DECLS

#endif /* DAEMONKIT_COMMANDSOURCE_H */
