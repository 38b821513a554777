/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */

/*
 * The shared main loop's start and stop (src/mainloop.cpp), one process per
 * thread role: the users that start and stop it, the loop thread, a thread
 * that iterates or owns the default context besides it, and a fork.
 *
 * What the documentation promises (include/daemonkit/mainloop.h,
 * docs/mainloop.md) and where it is checked:
 *  - No deadlock: every start, stop and fork returns and the loop thread
 *    ends (Spin's end states), also while another thread iterates the
 *    default context or the caller's own loop holds it.
 *  - No lost quit: the last stop's join returns (a quit that the loop never
 *    sees leaves it and the joining stop blocked: an invalid end state).
 *  - A start returns TRUE only with the loop thread registered and inside
 *    g_main_loop_run() (start_returns).
 *  - A fork in any state of the module leaves the child no lock held by a
 *    thread it does not have, and a child that may start a loop of its own
 *    (the module stopped) has no parent loop thread holding the context
 *    (fork_now).
 *
 * Each step's comment names the function of src/mainloop.cpp it stands
 * for; g_ names are GLib 2.56's.
 *
 * Abstractions. Threads are small numbers. The default context is its
 * owner (g_main_context_acquire and release) and three ready-or-not idle
 * sources: the last stop's quit, the old start's "running" callback
 * (FAULT_IDLE_WAIT only) and an application callback that forks (a
 * g_spawn_*() from a callback, say). g_main_loop_run() is modelled as GLib
 * 2.56 has it: it marks the loop running on entry, under the context's
 * lock, then either owns the context and iterates until a quit, or, with
 * the context owned elsewhere, waits until it is free or the loop is quit;
 * g_main_loop_quit() clears the running mark and wakes it, and a quit made
 * before the entry is undone by it. A condition variable wait is a guarded
 * retake of the mutex (the broadcasts wake every waiter). The loop object's
 * reference counts are left out: the quit idle holds its own reference.
 *
 * Scenarios (one per pan, chosen with -D at spin -a):
 *  SCENARIO_ITERATE  two users start and stop the loop while another
 *                    thread iterates the default context, as long as it
 *                    likes, dispatching what is ready; another forks.
 *  SCENARIO_OWN      the caller's own loop holds the default context and
 *                    starts the shared loop from a callback, then stops it
 *                    from a callback or after letting the context go;
 *                    another thread forks.
 *  SCENARIO_OWN_RESTART  the caller's own loop holds the default context,
 *                    starts the shared loop from a callback and lets
 *                    another thread make the last stop while it starts
 *                    (and stops) the loop again from a callback; another
 *                    thread forks.
 *
 * Seeded faults, each of which the runner requires Spin to find:
 *  FAULT_IDLE_WAIT          the first start attaches an idle callback and
 *                           returns once it was dispatched, by any thread.
 *  FAULT_NO_RUNNING_WAIT    the first start returns once the loop thread
 *                           is registered, without waiting for
 *                           g_main_loop_is_running().
 *  FAULT_QUIT_ONLY_BY_IDLE  the last stop quits only through the idle, also
 *                           on a thread that holds the default context.
 *  FAULT_FORK_UNLOCKED      no fork handler takes the module's lock.
 *  FAULT_LOCK_THROUGH_JOIN  the last stop holds the module's lock while it
 *                           joins the loop thread (a fork from a callback
 *                           on the loop thread then waits for it).
 *  FAULT_SETTLE_WAITS_FOR_OWN_DISPATCH  a start on the default context's
 *                           owner waits for another thread's last stop,
 *                           whose quit idle only that owner could dispatch.
 */

#define NOBODY 0
#define T_LOOP 1     /* the shared loop thread */
#define T_U1 2       /* users of the shared loop */
#define T_U2 3
#define T_OTHER 4    /* iterates or owns the default context */
#define T_FORKER 5

#define STOPPED 0
#define STARTING 1
#define RUNNING 2
#define STOPPING 3

/* The module. */
byte mutex;              /* the thread holding module_mutex */
byte state = STOPPED;
byte count;              /* start_count */
bool entered;            /* loop_entered */
byte registry;           /* command_source_register_mainloop_thread() */

/* The loop thread and its GMainLoop. */
bool loop_alive;         /* the thread exists, not yet ended */
bool is_running;         /* the GMainLoop's running mark */
bool loop_running;       /* FAULT_IDLE_WAIT: the idle callback ran */

/* The default context. */
byte owner;              /* g_main_context_acquire()d by */
bool quit_idle;          /* quit_loop() attached, not yet dispatched */
bool running_idle;       /* FAULT_IDLE_WAIT's idle */
bool spawn_idle = true;  /* an application callback that forks */

byte users_done;

inline lock(me) { atomic { mutex == NOBODY -> mutex = me } }
inline unlock(me) { assert(mutex == me); mutex = NOBODY }
/* pthread_cond_wait(&module_cond, ...) until cond holds: released, then
 * taken again once it holds. */
#define wait_module(me, cond) unlock(me); atomic { mutex == NOBODY && (cond) -> mutex = me }

/* wait_until_settled(): on the default context's owner, a last stop's
 * quit (which waits for a dispatch only that thread could make) is made
 * there; it wakes again for that if the state moves on to a stop. */
inline settle(me) {
  do
  :: state == STARTING || state == STOPPING ->
#ifndef FAULT_SETTLE_WAITS_FOR_OWN_DISPATCH
     if
     :: state == STOPPING && owner == me -> is_running = false  /* g_main_loop_quit() */
     :: else
     fi;
     wait_module(me, state == STOPPED || state == RUNNING || (state == STOPPING && owner == me && is_running))
#else
     wait_module(me, state == STOPPED || state == RUNNING)
#endif
  :: else -> break
  od
}

/* fork() with the handlers lock_before_fork(), unlock_in_parent() and
 * unlock_in_child(), and the child's first look at the module: it has only
 * the forking thread. */
inline fork_now(me) {
#ifndef FAULT_FORK_UNLOCKED
  lock(me);
#endif
  atomic {
    /* the child's copy of module_mutex is free or held by its one thread,
     * which releases it in unlock_in_child() */
    assert(mutex == NOBODY || mutex == me);
    /* unlock_in_child(): a child of a module that is not stopped refuses
     * every start and stop; one of a stopped module may run a loop of its
     * own, on a context that no parent loop thread holds */
    assert(state != STOPPED || (!loop_alive && owner != T_LOOP))
  }
#ifndef FAULT_FORK_UNLOCKED
  unlock(me);
#endif
}

/* One dispatch of whatever is ready on the default context, by the
 * thread that owns it (the loop thread in g_main_loop_run(), or another
 * in g_main_context_iteration()). */
inline dispatch_one(me) {
  if
  :: atomic { quit_idle -> quit_idle = false; is_running = false }  /* quit_loop() */
  :: atomic { running_idle -> running_idle = false; loop_running = true }
  :: spawn_idle -> spawn_idle = false; fork_now(me)
  fi
}

/* mainloop_thread_func() */
proctype Loop() {
  registry = T_LOOP;          /* command_source_register_mainloop_thread() */
  lock(T_LOOP);
  entered = true;             /* loop_entered, broadcast */
  unlock(T_LOOP);
  /* g_main_loop_run() */
  if
  :: atomic { owner == NOBODY -> owner = T_LOOP };
     is_running = true
  :: atomic { owner != NOBODY -> is_running = true };
     if
     :: atomic { owner == NOBODY && is_running -> owner = T_LOOP };
        is_running = true
     :: atomic { !is_running -> goto ended }  /* quit while waiting */
     fi
  fi;
  do
  :: atomic { !is_running -> break }
  :: is_running -> dispatch_one(T_LOOP)
  od;
  owner = NOBODY;             /* g_main_context_release() */
ended:
  loop_alive = false
}

/* mainloop_start(); every start here succeeds. */
inline start(me) {
  lock(me);
  settle(me);
  if
  :: state == RUNNING -> count++; unlock(me)
  :: state == STOPPED ->
     state = STARTING;
     entered = false;
     unlock(me);
     atomic { is_running = false; loop_alive = true; run Loop() }  /* g_main_loop_new, g_thread_try_new */
     lock(me);
#ifdef FAULT_IDLE_WAIT
     loop_running = false;
     running_idle = true;
     wait_module(me, loop_running);
#else
     wait_module(me, entered);
#ifndef FAULT_NO_RUNNING_WAIT
     unlock(me);
     is_running;               /* g_main_loop_is_running(), polled */
     lock(me);
#endif
#endif
     state = RUNNING;
     count = 1;
     unlock(me)
  fi;
  /* TRUE: the loop thread is registered and inside its loop; no stop can
   * have quit it, as this start's count is not matched yet */
  assert(is_running && registry == T_LOOP && loop_alive)
}

/* mainloop_stop() */
inline stop(me) {
  lock(me);
  settle(me);
  if
  :: state == STOPPED -> unlock(me)
  :: state == RUNNING && count > 1 -> count--; unlock(me)
  :: state == RUNNING && count == 1 ->
     count = 0;
     state = STOPPING;
     if
#ifndef FAULT_QUIT_ONLY_BY_IDLE
     :: owner == me -> is_running = false    /* g_main_loop_quit() */
#endif
     :: else -> quit_idle = true             /* g_idle_add_full(quit_loop) */
     fi;
#ifndef FAULT_LOCK_THROUGH_JOIN
     unlock(me);
#endif
     !loop_alive;                             /* g_thread_join() */
#ifndef FAULT_LOCK_THROUGH_JOIN
     lock(me);
#endif
     state = STOPPED;
     unlock(me)
  fi
}

proctype Forker() {
  fork_now(T_FORKER)
}

#if defined(SCENARIO_ITERATE)
proctype User(byte me) {
  start(me);
  stop(me);
  users_done++
}

/* g_main_context_iteration(NULL, FALSE), as often as it likes */
proctype Other() {
  do
  :: atomic { owner == NOBODY -> owner = T_OTHER };
     if
     :: dispatch_one(T_OTHER)
     :: skip
     fi;
     owner = NOBODY
  :: break
  od
}

init {
  atomic {
    run User(T_U1);
    run User(T_U2);
    run Other();
    run Forker()
  }
}

#elif defined(SCENARIO_OWN)
/* The caller's own GMainLoop runs on the default context and holds it. */
proctype Caller() {
  start(T_OTHER);
  if
  :: stop(T_OTHER);           /* from a callback: still the owner */
     owner = NOBODY            /* its loop ends */
  :: owner = NOBODY;           /* its loop ends, the shared one takes over */
     stop(T_OTHER)
  fi;
  users_done++
}

init {
  atomic {
    owner = T_OTHER;
    run Caller();
    run Forker()
  }
}

#elif defined(SCENARIO_OWN_RESTART)
bool handed;                 /* the caller has let the other thread stop */

proctype Caller() {
  start(T_OTHER);
  handed = true;
  start(T_OTHER);             /* from a callback, while the stop may be under way */
  stop(T_OTHER);              /* from a callback: still the owner */
  owner = NOBODY;             /* its loop ends */
  users_done++
}

proctype Stopper() {
  handed;
  stop(T_U1);
  users_done++
}

init {
  atomic {
    owner = T_OTHER;
    run Caller();
    run Stopper();
    run Forker()
  }
}

#else
#error "choose a scenario: -DSCENARIO_ITERATE, -DSCENARIO_OWN or -DSCENARIO_OWN_RESTART"
#endif
