/* daemonkit: the command source.
 *
 * A GSource through which any thread hands a command to the thread that
 * iterates a main context (the source's owner), either waiting until it has
 * run there or queueing it and returning at once. */
#ifndef DAEMONKIT_COMMANDSOURCE_H
#define DAEMONKIT_COMMANDSOURCE_H

#include <daemonkit/export.h>
#include <glib.h>

G_BEGIN_DECLS

typedef struct CommandSource CommandSource;

/* Runs one command of a dispatcher-mode source on the owner thread. */
typedef void (*CommandDispatcher)(guint command, gpointer data, gpointer user_data);

/* Runs one command of a runner-mode source on the owner thread. */
typedef void (*CommandFunction)(gpointer data, gpointer user_data);

/* Records the calling thread as the thread that runs the default main
 * context. The shared main loop's thread calls it before it runs the loop;
 * a process that runs the default context on a thread of its own may call
 * it there. The last registration wins. */
DAEMONKIT_API void command_source_register_mainloop_thread(void);

/* The most recently registered main loop thread, or NULL. Lock-free. */
DAEMONKIT_API GThread *command_source_get_mainloop_thread(void);

/* Creates a dispatcher-mode source on the default main context; the same as
 * command_source_new_full(dispatcher, user_data, FALSE, NULL). */
DAEMONKIT_API CommandSource *command_source_new(CommandDispatcher dispatcher, gpointer user_data);

/* Creates a source and attaches it to @context (NULL: the default context).
 * With @use_runner TRUE each command carries its own function and
 * @dispatcher is ignored; otherwise @dispatcher must not be NULL (critical
 * message, result NULL). Release it with command_source_free(). */
DAEMONKIT_API CommandSource *command_source_new_full(CommandDispatcher dispatcher,
                                                     gpointer user_data,
                                                     gboolean use_runner,
                                                     GMainContext *context);

/* Refuses every later submission; queued commands still run and waiting
 * callers are still served. Any thread. */
DAEMONKIT_API void command_source_dispose(CommandSource *command_source);

/* Disposes the source and drops the creation use, once per source. The source
 * is destroyed at once unless a dispatcher runs or callers wait; then the
 * last of them destroys it. Commands queued without waiting are cancelled.
 * Any thread, also from inside the source's own dispatcher. */
DAEMONKIT_API void command_source_free(CommandSource *command_source);

/* The number of queued commands (a command being dispatched is not counted). */
DAEMONKIT_API guint command_source_get_command_count(CommandSource *command_source);

/* Runs @command with @data through the dispatcher and returns once it has
 * run: at once on the calling thread when it owns the source (or when no
 * owner is known, with a critical message), else on the owner thread while
 * the caller blocks. FALSE when the source is disposed or in runner mode. */
DAEMONKIT_API gboolean command_source_execute(CommandSource *command_source, guint command, gpointer data);

/* Queues @command with @data and returns at once, also on the owner thread.
 * FALSE when the source is disposed or in runner mode. */
DAEMONKIT_API gboolean command_source_execute_async(CommandSource *command_source,
                                                    guint command,
                                                    gpointer data);

/* As command_source_execute() for a runner-mode source: runs
 * @function(@data, user_data) on the owner thread and waits for it. */
DAEMONKIT_API gboolean command_source_run(CommandSource *command_source, CommandFunction function, gpointer data);

/* As command_source_execute_async() for a runner-mode source. */
DAEMONKIT_API gboolean command_source_run_async(CommandSource *command_source,
                                                CommandFunction function,
                                                gpointer data);

/* Waits up to about one second for the source's owner thread to be known.
 * TRUE when it is. Do not call it on the thread that iterates the source's
 * context: that thread learns the ownership only by polling. */
DAEMONKIT_API gboolean command_source_wait_for_mainloop(CommandSource *command_source);

G_END_DECLS

#endif /* DAEMONKIT_COMMANDSOURCE_H */
