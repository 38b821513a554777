/* daemonkit: the shared main loop.
 *
 * One GMainLoop on GLib's default main context, run by a thread that the
 * library owns and started and stopped by reference count, so that several
 * independent users in one process can share it. */
#ifndef DAEMONKIT_MAINLOOP_H
#define DAEMONKIT_MAINLOOP_H

#include <daemonkit/export.h>
#include <glib.h>

G_BEGIN_DECLS

/* Adds one to the start count. The first start creates the loop on the
 * default context and its thread, and returns only once the loop runs (the
 * loop thread is then recorded by command_source_register_mainloop_thread()).
 * Any thread may call it except the loop thread itself, which is refused
 * with a critical diagnostic. Returns FALSE, with a critical diagnostic,
 * when the thread cannot be created; the module is then stopped as before. */
DAEMONKIT_API gboolean mainloop_start(void);

/* Takes one from the start count. The stop that brings it to zero makes the
 * loop quit from an idle callback (ready sources of higher priority are
 * dispatched first), joins the loop thread and releases the loop. Returns
 * TRUE when the loop was running, FALSE (silently) when it was not. Refused
 * on the loop thread itself, like mainloop_start(). Blocks until the loop
 * thread has ended when it is the last stop. */
DAEMONKIT_API gboolean mainloop_stop(void);

/* The shared loop, or NULL while stopped. No reference is added: the
 * pointer stays valid until the last mainloop_stop(). Takes no lock. */
DAEMONKIT_API GMainLoop *mainloop_get_loop_object(void);

G_END_DECLS

#endif /* DAEMONKIT_MAINLOOP_H */
