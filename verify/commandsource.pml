/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */

/*
 * The command source's hand-offs (src/commandsource.cpp), one process per
 * thread role: the thread that iterates the source's context (Loop) and the
 * threads that submit commands to it (W1, W2, W3).
 *
 * What the documentation promises (docs/commandsource.md, docs/threading.md)
 * and where it is checked:
 *  - No deadlock: every submitter returns (Final, and Spin's end states).
 *  - Every accepted command runs exactly once: a synchronous one before its
 *    caller returns, one queued without waiting unless the source is
 *    destroyed first, when it is cancelled (dispatcher_begin, Final).
 *  - No waiter sleeps for ever: the LTL claim `served`, under weak fairness.
 *  - Nothing touches the source after its last use is dropped, except
 *    GLib's own late calls, which hold GLib's reference (slock, touch).
 *  - A refused command never runs (dispatcher_begin, Final).
 *  - The dispatcher never runs on two threads at once, also when the
 *    thread iterating the context is not the recorded owner: the shared loop
 *    restarted on a new thread (dispatcher_begin).
 *  - A synchronous call with a deadline either has its command run exactly
 *    once (TRUE) or withdraws it exactly once, and a withdrawn command never
 *    runs, before or after the call returned FALSE (execute, Final).
 *
 * Each step's comment names the function of src/commandsource.cpp that it
 * stands for, unless it names another file; g_ names are GLib's.
 *
 * Abstractions. Threads are small numbers compared for identity, as
 * g_thread_self() is: the library keeps a reference on every GThread it
 * records, so a recorded identity is never taken by a new thread
 * (FAULT_IDENTITY_REUSE shows what that reference buys). GLib's context is
 * one wake-up flag (its eventfd), a poll that sleeps until it is set and the
 * stages of g_main_context_iteration; other sources are left out. The queue
 * is a channel of command numbers; a holder is the per-command arrays.
 * A waiter's semaphore is one counter per command. Each step is one
 * statement, every lock-free word a single access; the C++ atomics are
 * sequentially consistent here.
 *
 * Scenarios (one per pan, chosen with -D at spin -a):
 *  SCENARIO_WORKERS  three submitters on a running loop mixing synchronous
 *                    and asynchronous commands; one frees the source.
 *  SCENARIO_DISPOSE  a submitter disposes while others submit; a command's
 *                    dispatcher frees its own source.
 *  SCENARIO_RESTART  the shared loop restarted on a new thread: the
 *                    registry and the recorded owner may still name the
 *                    old one; a dispatcher on the new thread makes a
 *                    synchronous call to its own source.
 *  SCENARIO_DEADLINE synchronous calls with a deadline, which may pass at
 *                    any step (before the command is queued, too), racing
 *                    the loop's take; one caller frees the source while the
 *                    other waits.
 *
 * Seeded faults, each of which the runner requires Spin to find:
 *  FAULT_WAKE_SKIPPED         enqueue() asks for the wake-up only when the
 *                             queue was already non-empty.
 *  FAULT_ASYNC_WAKE_UNLOCKED  command_source_execute_async_internal() wakes
 *                             the context after releasing the mutex.
 *  FAULT_WAITER_NO_USE        a waiting caller holds no use.
 *  FAULT_NO_ITERATOR_CHECK    command_source_execute_internal() forgets
 *                             g_main_context_is_owner().
 *  FAULT_IDENTITY_REUSE       a new thread gets the identity of the ended
 *                             loop thread (no reference kept on it).
 *  FAULT_WITHDRAW_TAKEN       a caller whose deadline passed withdraws its
 *                             command without looking at the taken mark.
 *  FAULT_WATCHER_POST_UNSEEN  a caller takes the post that ended its wait
 *                             for the finisher's even when the deadline
 *                             watcher posted too.
 *
 * UNREGISTERED starts SCENARIO_WORKERS with nothing in the registry: a
 * synchronous call that finds no owner runs the command on the calling
 * thread, as documented (with a critical message), and Spin finds it beside
 * a dispatch on the loop thread. The runner expects that finding.
 */

#define NOBODY 0
#define T_OLD 1     /* the loop thread of an earlier start, ended */
#define T_LOOP 2    /* the thread that iterates the context now */
#define T_W1 3
#define T_W2 4
#define T_W3 5

#define NCMD 6      /* commands are numbered 1 to NCMD-1 */
#define K_LEAF 0    /* the dispatcher just runs */
#define K_NESTED 1  /* the dispatcher makes a synchronous call to its source */
#define K_FREE 2    /* the dispatcher frees its own source */

/* The CommandSource record. */
chan queue = [NCMD] of { byte };  /* commands, oldest first */
byte pending;            /* the lock-free copy of the queue's length */
byte mutex;              /* the thread holding the source's mutex */
bool disposed;
byte use_count = 1;      /* the creation use */
byte owner;              /* owner_thread */

/* The rest of the process. */
byte registry;           /* the main loop thread registry */
byte iterating;          /* the thread that has acquired the context */
bool wake;               /* the context's wake-up descriptor is readable */

/* Per command: what the holder says, and what the model saw. */
bool is_sync[NCMD];
byte kind[NCMD];
bool accepted[NCMD];
bool refused[NCMD];
bool executed[NCMD];     /* holder->executed */
bool cancelled[NCMD];    /* holder->cancelled */
byte ran[NCMD];          /* calls of the dispatcher for it */
byte sem[NCMD];          /* the waiter's semaphore */
bool taken[NCMD];        /* holder->taken: the loop took it off the queue */
bool withdrawn[NCMD];    /* a caller whose deadline passed withdrew it */
bool expired[NCMD];      /* the deadline had passed before it was queued */
bool listed[NCMD];       /* watch_deadline() listed the call for the watcher */
bool watcher_posted[NCMD]; /* the watcher posted the call's semaphore */
bool gone[NCMD];         /* the caller returned: its semaphore is gone */

/* Observations. */
bool destroyed;          /* the last use was dropped */
byte outstanding;        /* accepted, neither finished nor cancelled */
byte waiting;            /* callers asleep on their semaphores */
byte disp_thread;        /* the thread running the dispatcher, if any */
byte disp_depth;
byte entered;            /* submitters inside their last call */
byte done;               /* submitters returned from their last call */
byte nsub;               /* submitters in the scenario */
byte gate;               /* of them, the ones a free waits for */

ltl served { [] ((outstanding > 0 || waiting > 0) -> <> (outstanding == 0 && waiting == 0)) }

/* dk::Mutex lock() and unlock() (src/sync.h). GLib's calls into the
 * source (prepare, check, dispatch) hold GLib's reference on it, so they may
 * lock it after the last use was dropped; everybody else must not (slock). */
inline lock(me) { atomic { mutex == NOBODY -> mutex = me } }
inline slock(me) { atomic { mutex == NOBODY -> mutex = me; assert(!destroyed) } }
inline unlock(me) { assert(mutex == me); mutex = NOBODY }
/* Any other access to the source or the context reference it holds. */
inline touch() { assert(!destroyed) }

/* The application's side of command_source_free(): nobody submits once the
 * source may be gone, so a free waits until the other submitters are inside
 * their last call. The library must cope from there on. */
inline others_inside() { entered >= gate }

/* The CommandDispatcher: never on two threads at once, at most once per
 * command, never for a refused one. A nested call from the same thread
 * (K_NESTED) is the only overlap. */
inline dispatcher_begin(me, cmd) {
  atomic {
    assert(disp_depth == 0 || disp_thread == me);
    assert(accepted[cmd] && !refused[cmd] && !withdrawn[cmd]);
    disp_thread = me;
    disp_depth++;
    ran[cmd]++;
    assert(ran[cmd] == 1)
  }
}
inline dispatcher_end(me) {
  atomic {
    disp_depth--;
    if
    :: disp_depth == 0 -> disp_thread = NOBODY
    :: else
    fi
  }
}

/* command_source_destroy(): entered with the mutex held by whoever dropped
 * the last use. */
inline destroy(me) {
  assert(use_count == 0 && !destroyed);
  destroyed = true;
  /* take_oldest() until empty; the code finishes each link
   * (finish_command(link, FALSE), then the destroy notify of a _full
   * submission) after lock.unlock(), which no other thread can tell apart:
   * the links are off the queue and nobody waits for them */
  do
  :: queue?[k] ->
     queue?k;
     taken[k] = true;
     pending = len(queue);
     assert(!is_sync[k]);  /* a waiting caller's command is never cancelled */
     atomic { cancelled[k] = true; outstanding-- }
  :: empty(queue) -> break
  od;
  /* lock.unlock(), g_source_destroy(), g_main_context_unref(),
   * g_source_unref() reach GLib, not the source's fields */
  unlock(me)
}

/* call_dispatcher() on a command that just runs (the inline path). */
inline call_leaf(me, cmd) {
  use_count++;
  unlock(me);
  dispatcher_begin(me, cmd);
  dispatcher_end(me);
  lock(me);
  use_count--
}

/* enqueue(): push, publish the length, report whether it was empty. */
inline enqueue(cmd, was_empty) {
  was_empty = empty(queue);
#ifdef FAULT_WAKE_SKIPPED
  was_empty = !was_empty;
#endif
  queue!cmd;
  accepted[cmd] = true;
  outstanding++;
  pending = len(queue)
}

/* Where a synchronous call runs its command at once: no owner known, on
 * the owner, or on the thread iterating the context
 * (g_main_context_is_owner()). */
#ifdef FAULT_NO_ITERATOR_CHECK
#define IN_PLACE(me) (o == NOBODY || o == me)
#else
#define IN_PLACE(me) (o == NOBODY || o == me || iterating == me)
#endif

/* command_source_execute() and command_source_execute_internal(); with
 * until, command_source_execute_until(): the deadline may pass at any
 * step. */
inline execute(me, cmd, last, until) {
  slock(me);
  if
  :: last -> entered++
  :: else
  fi;
  if
  :: disposed ->
     /* if (command_source->disposed) return FALSE */
     refused[cmd] = true;
     unlock(me)
  :: else ->
     o = owner;
     if
     :: o == NOBODY && registry != NOBODY ->
        /* a default-context source adopts the registered loop thread:
         * compare_exchange_strong(NULL, registered), then load */
        atomic {
          if
          :: owner == NOBODY -> owner = registry
          :: else
          fi;
          o = owner
        }
     :: else  /* DK_CRITICAL "No mainloop has been registered..." if o is NULL */
     fi;
     if
     :: IN_PLACE(me) ->
        accepted[cmd] = true;
        call_leaf(me, cmd);
        if
        :: use_count == 0 -> destroy(me)
        :: else -> unlock(me)
        fi
     :: !IN_PLACE(me) && until ->
        /* end_time <= g_get_monotonic_time(): nothing queued, FALSE */
        expired[cmd] = true;
        unlock(me)
     :: !IN_PLACE(me) ->
        assert(!disposed);
        enqueue(cmd, w);
#ifndef FAULT_WAITER_NO_USE
        use_count++;
#endif
        unlock(me);
        /* if (wake) g_main_context_wakeup(): without the mutex, the use
         * held keeps the source and its context alive */
        if
        :: w -> touch(); wake = true
        :: else
        fi;
        /* waiter.wait(); with a deadline, either the call is listed for
         * the deadline watcher, which may post the same semaphore at any
         * step until unwatch_deadline() takes the watch off (w: it did), or,
         * where no watcher could be started, waiter.wait_until(end_time),
         * which returns false once the deadline has passed, posted or not */
        waiting++;
        if
        :: until -> listed[cmd] = true
        :: else
        fi;
        if
        :: atomic { !listed[cmd] && sem[cmd] > 0 -> sem[cmd]--; waiting--; w = false }
        :: until && !listed[cmd] -> atomic { waiting--; w = true }
        :: until && listed[cmd] ->
           do
           :: atomic { sem[cmd] > 0 -> sem[cmd]--; waiting-- }; break
           :: atomic { listed[cmd] -> listed[cmd] = false; watcher_posted[cmd] = true; sem[cmd]++ }
           od;
           /* unwatch_deadline(), under the watch mutex: the watcher may
            * post just before it */
           if
           :: atomic { listed[cmd] -> listed[cmd] = false; watcher_posted[cmd] = true; sem[cmd]++ }
           :: skip
           fi;
           listed[cmd] = false;
#ifndef FAULT_WATCHER_POST_UNSEEN
           w = watcher_posted[cmd]
#else
           w = false
#endif
        fi;
        slock(me);
        if
        :: w ->
#ifndef FAULT_WITHDRAW_TAKEN
           if
           :: taken[cmd] ->
              /* taken: waited for to its end */
              unlock(me);
              waiting++;
              atomic { sem[cmd] > 0 -> sem[cmd]--; waiting-- };
              slock(me)
           :: else ->
              /* g_queue_unlink() of the holder's link */
              assert(queue??[eval(cmd)]);
              queue??eval(cmd);
              pending = len(queue);
              atomic { assert(!withdrawn[cmd]); withdrawn[cmd] = true; outstanding-- }
           fi
#else
           if
           :: queue??[eval(cmd)] -> queue??eval(cmd)
           :: else
           fi;
           pending = len(queue);
           atomic { assert(!withdrawn[cmd]); withdrawn[cmd] = true; outstanding-- }
#endif
        :: else
        fi;
#ifndef FAULT_WAITER_NO_USE
        use_count--;
#endif
        if
        :: use_count == 0 -> destroy(me)
        :: else -> unlock(me)
        fi;
        /* return holder.executed: TRUE after a run, FALSE only for a
         * withdrawn command, which has not run */
        assert(executed[cmd] != withdrawn[cmd]);
        assert(!withdrawn[cmd] || ran[cmd] == 0);
        gone[cmd] = true
     fi
  fi;
  if
  :: last -> done++
  :: else
  fi
}

/* command_source_execute_async() and _internal(). */
inline execute_async(me, cmd, last) {
  slock(me);
  if
  :: last -> entered++
  :: else
  fi;
  if
  :: disposed ->
     refused[cmd] = true;
     unlock(me)
  :: else ->
     assert(!disposed);
     enqueue(cmd, w);
#ifdef FAULT_ASYNC_WAKE_UNLOCKED
     unlock(me);
     if
     :: w -> touch(); wake = true
     :: else
     fi
#else
     /* woken under the mutex: nothing keeps the source alive after it */
     if
     :: w -> wake = true
     :: else
     fi;
     unlock(me)
#endif
  fi;
  if
  :: last -> done++
  :: else
  fi
}

/* command_source_dispose() */
inline dispose(me, last) {
  slock(me);
  if
  :: last -> entered++
  :: else
  fi;
  disposed = true;
  unlock(me);
  if
  :: last -> done++
  :: else
  fi
}

/* command_source_free(), always a submitter's last call. */
inline source_free(me) {
  others_inside();
  slock(me);
  disposed = true;
  use_count--;
  if
  :: use_count == 0 -> destroy(me)
  :: else -> unlock(me)
  fi
}

/* command_source_ready(): the owner is recorded by the first polling
 * thread, compare_exchange_strong from NULL. */
inline record_owner(me) {
  atomic {
    if
    :: owner == NOBODY -> owner = me
    :: else
    fi
  }
}

/* The thread that runs the context: src/mainloop.cpp's
 * mainloop_thread_func() and g_main_context_iteration() around the
 * source's callbacks. */
proctype Loop(byte me) {
  byte c, k, o;
  bool w, ready, revents;
#ifdef SCENARIO_RESTART
  registry = me;   /* command_source_register_mainloop_thread() */
  iterating = me;  /* g_main_loop_run() acquires the context */
#endif
  do
  :: destroyed -> break  /* g_source_destroy(): polled no more */
  :: else ->
     /* command_source_prepare(): command_source_ready(before_poll) */
     record_owner(me);
     ready = pending != 0;
     /* g_main_context_poll(): not at all when a source is ready, else
      * until the wake-up descriptor is readable */
     if
     :: ready -> revents = wake
     :: else ->
end_poll:
        atomic { wake -> revents = true }
     fi;
     /* g_main_context_check(): g_wakeup_acknowledge() empties the eventfd,
      * also of what was written after the poll */
     if
     :: revents -> wake = false; revents = false
     :: else
     fi;
     if
     :: destroyed -> break
     :: else
     fi;
     if
     :: !ready ->
        /* command_source_check(): command_source_ready(after the poll),
         * the queue read under the mutex */
        record_owner(me);
        lock(me);
        ready = nempty(queue);
        unlock(me)
     :: else
     fi;
     if
     :: destroyed -> break
     :: ready ->
        /* command_source_dispatch() */
        lock(me);
        if
        :: queue?[c] ->
           /* take_oldest() */
           queue?c;
           taken[c] = true;
           pending = len(queue);
           /* call_dispatcher() */
           use_count++;
           unlock(me);
           dispatcher_begin(me, c);
           if
           :: kind[c] == K_NESTED ->
              /* a synchronous call to its own source from the dispatcher */
              execute(me, 5, false, false)
           :: kind[c] == K_FREE ->
              source_free(me)
           :: else
           fi;
           dispatcher_end(me);
           lock(me);
           use_count--;
           /* finish_command(link, TRUE) */
           atomic { executed[c] = true; cancelled[c] = false; outstanding-- };
           w = is_sync[c];
           if
           :: use_count == 0 -> destroy(me)
           :: else -> unlock(me)
           fi;
           /* wake_waiter(), after the mutex is released */
           if
           :: w -> assert(!gone[c]); sem[c]++
           :: else
           fi
        :: empty(queue) ->
           /* stale readiness, or a late call after a destroy */
           unlock(me)
        fi
     :: else
     fi
  od
}

/* When nothing can move any more: every submitter returned, every command
 * accounted for, nothing left behind while the source lives. */
proctype Final() {
  byte i;
  timeout ->
  assert(done == nsub && waiting == 0 && disp_depth == 0);
  assert(destroyed || empty(queue));
  for (i : 1 .. NCMD - 1) {
    assert(!(accepted[i] && refused[i]));
    if
    :: refused[i] || expired[i] || withdrawn[i] -> assert(ran[i] == 0)
    :: accepted[i] && is_sync[i] && !withdrawn[i] -> assert(ran[i] == 1)
    :: accepted[i] && !is_sync[i] -> assert(ran[i] == 1 || (destroyed && cancelled[i]))
    :: else
    fi
  }
}

/* The liveness runs leave the end-state checks to the safety runs, so that
 * a seeded fault they find is found by the claim. */
#ifdef LIVENESS
#define RUN_FINAL skip
#else
#define RUN_FINAL run Final()
#endif

#if defined(SCENARIO_WORKERS)
/* A poster that then waits: its synchronous command is queued behind its
 * own asynchronous one. */
proctype W1() {
  byte k, o;
  bool w;
  execute_async(T_W1, 1, false);
  execute(T_W1, 2, true, false)
}
proctype W2() {
  byte k, o;
  bool w;
  execute(T_W2, 3, false, false);
  source_free(T_W2);
  done++
}
proctype W3() {
  byte k, o;
  bool w;
  execute_async(T_W3, 4, true)
}
init {
  atomic {
#ifdef UNREGISTERED
    /* Nothing registered (or a context of the application's own) and no
     * poll yet: a synchronous call runs the command on the calling thread,
     * as documented, whatever the loop dispatches meanwhile. */
    registry = NOBODY;
#else
    /* mainloop_start() (src/mainloop.cpp) returned: the loop thread is
     * registered and runs */
    registry = T_LOOP;
#endif
    iterating = T_LOOP;
    is_sync[2] = true;
    is_sync[3] = true;
    nsub = 3;
    gate = 2;
    run Loop(T_LOOP);
    run W1();
    run W2();
    run W3();
    RUN_FINAL
  }
}

#elif defined(SCENARIO_DISPOSE)
proctype W1() {
  byte k, o;
  bool w;
  execute_async(T_W1, 1, false);
  execute(T_W1, 2, true, false)
}
proctype W2() {
  byte k, o;
  bool w;
  execute_async(T_W2, 3, false);
  dispose(T_W2, true)
}
init {
  atomic {
    registry = T_LOOP;
    iterating = T_LOOP;
    is_sync[2] = true;
    kind[1] = K_FREE;
    nsub = 2;
    gate = 2;
    run Loop(T_LOOP);
    run W1();
    run W2();
    RUN_FINAL
  }
}

#elif defined(SCENARIO_RESTART)
proctype W1() {
  byte k, o;
  bool w;
  execute_async(T_W1, 1, false);
  execute(T_W1, 2, true, false)
}
proctype W2() {
  byte k, o;
  bool w;
#ifdef FAULT_IDENTITY_REUSE
  execute(T_OLD, 3, false, false);
  source_free(T_OLD);
#else
  execute(T_W2, 3, false, false);
  source_free(T_W2);
#endif
  done++
}
init {
  atomic {
    /* mainloop_stop() (src/mainloop.cpp) joined the old loop thread;
     * mainloop_start() has created the new one, which has not registered
     * yet. A source polled by the old loop kept it as owner. */
    registry = T_OLD;
    if
    :: owner = T_OLD
    :: owner = NOBODY
    fi;
    is_sync[2] = true;
    is_sync[3] = true;
    is_sync[5] = true;
    kind[1] = K_NESTED;
    nsub = 2;
    gate = 1;
    run Loop(T_LOOP);
    run W1();
    run W2();
    RUN_FINAL
  }
}

#elif defined(SCENARIO_DEADLINE)
/* A caller with a deadline, alone. */
proctype W1() {
  byte k, o;
  bool w;
  execute(T_W1, 1, true, true)
}
/* A poster whose deadline-bound call is queued behind its own command,
 * and which then frees the source, possibly while W1 still waits. */
proctype W2() {
  byte k, o;
  bool w;
  execute_async(T_W2, 2, false);
  execute(T_W2, 3, false, true);
  source_free(T_W2);
  done++
}
init {
  atomic {
    registry = T_LOOP;
    iterating = T_LOOP;
    is_sync[1] = true;
    is_sync[3] = true;
    nsub = 2;
    gate = 1;
    run Loop(T_LOOP);
    run W1();
    run W2();
    RUN_FINAL
  }
}

#else
#error "choose a scenario: -DSCENARIO_WORKERS, -DSCENARIO_DISPOSE, -DSCENARIO_RESTART or -DSCENARIO_DEADLINE"
#endif
