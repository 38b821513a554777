/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */

/*
 * The signal source's hand-offs (src/signalsource.cpp), one process per
 * thread role: the threads that run the contexts of two loops (Loop), the
 * application threads that attach, register, unregister and free (App, and
 * App2 in SCENARIO_MOVE), and the kernel delivering signals to the module's
 * handler on any thread (Kernel).
 *
 * What the documentation promises (docs/signalsource.md) and where it is
 * checked:
 *  - Every arrival of a registered signal while the source is attached is
 *    reported at least once, unless the signal is unregistered (or the
 *    source freed) first: the LTL claim `reported`, under weak fairness, and
 *    the assertion in dispatch that no arrival is dropped unreported.
 *  - The callback never runs inside the signal handler (call_callback).
 *  - A callback runs only with its own attach's user data, only on the
 *    thread of the loop its attach chose, never once the free of its attach
 *    has returned or its data was destroyed, and never for an arrival from
 *    before its attach (call_callback).
 *  - An attach's destroy notify runs exactly once, with no callback of that
 *    attach running (destroy_record), and after the free of the attach
 *    without fail: before a free from another thread returns (the assertion
 *    after it in App), or once the callback that freed it returned (the
 *    second half of `reported`).
 *
 * Each step's comment names the function of src/signalsource.cpp that it
 * stands for; g_ names are GLib's.
 *
 * Abstractions. Signals are 1 to NSIG; sigaction() succeeds and `installed`
 * says whether the module's handler is the action in force. The wake-up
 * descriptor (created by the first attach, before any handler can run, and
 * never closed) is one "readable" flag shared by both contexts; each
 * context is a poll that sleeps until that descriptor or the context's own
 * wake-up is readable, and the stages of g_main_context_iteration. An
 * attach's record (the source GLib allocates) is numbered by the attach;
 * its user data carries the same number, and the loop it was attached to
 * is a loop thread's number, so a mismatch shows misdelivered data or a
 * callback on a foreign thread. Each step is one statement, every atomic
 * word a single access; the two mutexes are a holder's number.
 *
 * Scenarios (-D at spin -a):
 *  SCENARIO_REGISTER    an application thread registers two signals and
 *                       unregisters one while they arrive, on one loop. (No
 *                       free at the end: it would excuse every arrival still
 *                       owed.)
 *  SCENARIO_MOVE_INSIDE the callback itself frees the source, attaches a new
 *                       one to the second loop and registers both signals,
 *                       while they keep arriving.
 *  SCENARIO_MOVE        an application thread frees the source while the
 *                       first loop may be dispatching it or running its
 *                       callback, and a second one attaches to the second
 *                       loop and registers as soon as the source is detached,
 *                       also while that free still waits.
 *
 * Seeded faults, each of which the runner requires Spin to find:
 *  FAULT_FLAG_AFTER_WRITE        signal_source_handler() writes the wake-up
 *                                before it stores the flag.
 *  FAULT_REGISTERED_AFTER_ACTION signal_source_register_unlocked() marks the
 *                                signal registered after the sigaction().
 *  FAULT_CLEAR_AFTER_CALL        signal_source_dispatch() clears a flag
 *                                after the callback instead of exchanging
 *                                it before.
 *  FAULT_REPORT_IN_HANDLER       the handler reports at once when it
 *                                interrupts the loop's own thread.
 *  FAULT_SEPARATE_READS          the dispatch calls the module-wide current
 *                                callback and user data, read one by one,
 *                                instead of its own record's.
 *  FAULT_SCAN_AFTER_FREE         the dispatch goes on scanning after the
 *                                free of its attach.
 *  FAULT_FREE_NO_WAIT            signal_source_free() on another thread does
 *                                not wait for a running callback.
 *  FAULT_DETACHED_DRAINS         a dispatch of a freed attach still drains
 *                                the wake-up descriptor, which the next
 *                                attach's context polls too.
 *  FAULT_INSIDE_FREE_LEAKS       the dispatch forgets the destroy notify of
 *                                a free from inside the callback.
 */

#if defined(SCENARIO_REGISTER)
#define LOOPS 1
#else
#define LOOPS 2
#endif
#define NSIG 2
#define NATTACH 3     /* attach numbers 1 and 2; 0 is none */
#define NOBODY 0
#define T_LOOP1 1
#define T_LOOP2 2
#define T_APP 3
#define T_APP2 4

/* Module state. */
byte mutex;                  /* module_mutex: the thread holding it */
byte cb_mutex;               /* callback_mutex */
byte source;                 /* the attached record's number, 0 when detached */
bool pending[NSIG + 1];
bool registered[NSIG + 1];
bool installed[NSIG + 1];    /* the module's handler is the action in force */
/* The records (struct Attachment), by attach number. */
byte rec_loop[NATTACH];      /* the loop thread of the context it went to */
byte rec_data[NATTACH];      /* its user data */
bool rec_detached[NATTACH];
byte rec_running[NATTACH];   /* the thread inside its callback, or NOBODY */
bool rec_destroy_on_return[NATTACH];
#ifdef FAULT_SEPARATE_READS
byte callback;               /* the old module-wide pair */
byte user_data;
#endif

/* GLib and the kernel. */
bool wake_fd;                /* the wake-up descriptor is readable */
byte ctx_source[3];          /* per loop: the source attached to its context */
bool context_woken[3];       /* the context's own wake-up, by g_source_attach() */

/* Observations. */
byte attaches;               /* attaches so far */
bool owed[NSIG + 1];         /* arrived, flag not yet taken by a dispatch */
bool due[NSIG + 1];          /* taken by a dispatch, callback not yet called */
byte arrived_in[NSIG + 1];   /* the attach in force at the latest arrival */
byte unregisters[NSIG + 1];  /* unregisters so far */
byte in_handler;             /* the loop thread a handler interrupts, or NOBODY */
bool in_poll[3];             /* the loop's thread sleeps in poll() */
bool interrupted[3];         /* ... and a handler ended it with EINTR */
byte destroyed[NATTACH];     /* destroy notify calls, by attach */
bool free_returned[NATTACH]; /* the free of the attach has returned */

#define owing (owed[1] || due[1] || owed[2] || due[2])
#define undestroyed ((rec_detached[1] && destroyed[1] == 0) || (rec_detached[2] && destroyed[2] == 0))
ltl reported { ([] (owing -> <> !owing)) && ([] (undestroyed -> <> !undestroyed)) }

/* module_mutex and callback_mutex, dk::Mutex (src/sync.h) */
inline lock(me) { atomic { mutex == NOBODY -> mutex = me } }
inline unlock(me) { assert(mutex == me); mutex = NOBODY }
inline cb_lock(me) { atomic { cb_mutex == NOBODY -> cb_mutex = me } }
inline cb_unlock(me) { assert(cb_mutex == me); cb_mutex = NOBODY }

/* signal_source_handler(), async-signal-safe: pending[signal].store(1),
 * then write() to the wake-up descriptor. */
inline pending_store(sig) {
  atomic {
    pending[sig] = true;
    /* an arrival of a registered signal while attached, unless the signal
     * was unregistered since its delivery */
    if
    :: epoch == unregisters[sig] -> owed[sig] = true; arrived_in[sig] = delivered_in
    :: else
    fi
  }
}
#ifndef FAULT_FLAG_AFTER_WRITE
inline handler_first(sig) { pending_store(sig) }
inline handler_second(sig) { wake_fd = true }
#else
inline handler_first(sig) { wake_fd = true }
inline handler_second(sig) { pending_store(sig) }
#endif

/* The application's callback of attach cb, called with data on thread me. */
inline call_callback(sig, cb, data, me) {
  atomic {
    assert(in_handler != me);
    assert(data == cb);                           /* its own user data */
    assert(rec_loop[cb] == me);                   /* on its own loop's thread */
    assert(!free_returned[cb] && destroyed[cb] == 0);
    assert(arrived_in[sig] == cb);                /* no arrival from before its attach */
    due[sig] = false
  }
}

/* The destroy notify of attach f. */
inline destroy_record(f) {
  atomic {
    assert(rec_running[f] == NOBODY);
    assert(destroyed[f] == 0);
    destroyed[f]++
  }
}

/* signal_source_attach_unlocked(), with the mutex held, to loop l. */
inline attach_unlocked(me, l) {
  assert(source == 0);
  /* g_source_new(): a zeroed record, filled in */
  attaches++;
  rec_loop[attaches] = l;
  rec_data[attaches] = attaches;
  source = attaches;
  for (i : 1 .. NSIG) {
    pending[i] = false
  }
#ifdef FAULT_SEPARATE_READS
  user_data = attaches;
  callback = attaches;
#endif
  /* g_source_attach(): wakes the context when another thread runs it */
  ctx_source[l] = attaches;
  if
  :: me != l -> context_woken[l] = true
  :: else
  fi
}

/* signal_source_register_unlocked(), with the mutex held. */
inline register_unlocked(sig) {
  assert(source != 0);
  if
  :: registered[sig]
  :: else ->
     pending[sig] = false;
#ifndef FAULT_REGISTERED_AFTER_ACTION
     registered[sig] = true;
#endif
     /* sigaction(signal, &action_template, &saved_actions[signal]) */
     installed[sig] = true;
#ifdef FAULT_REGISTERED_AFTER_ACTION
     registered[sig] = true;
#endif
     skip
  fi
}

/* signal_source_unregister_unlocked(), with the mutex held. */
inline unregister_unlocked(sig) {
  assert(source != 0);
  if
  :: !registered[sig]
  :: else ->
     /* sigaction(signal, &saved_actions[signal], nullptr) */
     installed[sig] = false;
     atomic { registered[sig] = false; owed[sig] = false; due[sig] = false; unregisters[sig]++ };
     pending[sig] = false
  fi
}

/* signal_source_free(): every signal unregistered, the record marked
 * detached, the source destroyed; then, without the module mutex, the wait
 * for a callback running on another thread and the destroy notify. From
 * inside the callback the dispatch calls the notify once it returns. */
inline source_free(me) {
  lock(me);
  if
  :: source != 0 ->
     for (i : 1 .. NSIG) {
       unregister_unlocked(i)
     }
     f = source;
     source = 0;
     cb_lock(me);
     rec_detached[f] = true;
     from_inside = (rec_running[f] == me);
     rec_destroy_on_return[f] = from_inside;
     cb_unlock(me);
     /* g_source_destroy() */
     ctx_source[rec_loop[f]] = 0;
     unlock(me);
     if
     :: !from_inside ->
#ifndef FAULT_FREE_NO_WAIT
        /* callback_returned.wait() */
        atomic { cb_mutex == NOBODY && rec_running[f] == NOBODY -> cb_mutex = me };
        cb_unlock(me);
#endif
        destroy_record(f)
     :: else
     fi;
     free_returned[f] = true
  :: else -> unlock(me)
  fi
}

inline attach(me, l) { lock(me); attach_unlocked(me, l); unlock(me) }
inline register(me, sig) { lock(me); register_unlocked(sig); unlock(me) }
inline unregister(me, sig) { lock(me); unregister_unlocked(sig); unlock(me) }

/* The callback's own work, in SCENARIO_MOVE_INSIDE: once, on the first
 * attach's call, move the source to the second loop. */
inline callback_work(me) {
#if defined(SCENARIO_MOVE_INSIDE)
  if
  :: attaches == 1 ->
     source_free(me);
     attach(me, T_LOOP2);
     register(me, 1);
     register(me, 2)
  :: else
  fi
#else
  skip
#endif
}

/* signal_source_dispatch() of record s on loop thread me. */
inline dispatch(s, me) {
  cb_lock(me);
#ifndef FAULT_DETACHED_DRAINS
  if
  :: rec_detached[s] -> cb_unlock(me); goto dispatched
  :: else
  fi;
#endif
  wake_fd = false;  /* drain_wake_descriptor() */
  cb_unlock(me);
  for (sig : 1 .. NSIG) {
    if
    :: pending[sig] ->
       cb_lock(me);
#ifndef FAULT_SCAN_AFTER_FREE
       if
       :: rec_detached[s] -> cb_unlock(me); goto dispatched
       :: else
       fi;
#endif
#ifndef FAULT_CLEAR_AFTER_CALL
       /* pending[signal].exchange(0) */
       atomic {
         was = pending[sig];
         pending[sig] = false;
         if
         :: was && owed[sig] -> owed[sig] = false; due[sig] = true
         :: else
         fi
       };
#else
       atomic {
         was = pending[sig];
         if
         :: was && owed[sig] -> owed[sig] = false; due[sig] = true
         :: else
         fi
       };
#endif
       if
       :: was && registered[sig] ->
          rec_running[s] = me;
          cb_unlock(me);
#ifndef FAULT_SEPARATE_READS
          cb = s;
          data = rec_data[s];
#else
          cb = callback;
          data = user_data;
#endif
          call_callback(sig, cb, data, me);
          callback_work(me);
          cb_lock(me);
          rec_running[s] = NOBODY;
#ifndef FAULT_INSIDE_FREE_LEAKS
          destroy_now = rec_destroy_on_return[s];
#else
          destroy_now = false;
#endif
          cb_unlock(me);
          if
#ifndef FAULT_SCAN_AFTER_FREE
          :: destroy_now -> destroy_record(s); goto dispatched
#else
          :: destroy_now -> destroy_record(s)
#endif
          :: else
          fi
       :: was && !registered[sig] ->
          /* only a signal no longer registered is dropped */
          assert(!due[sig]);
          cb_unlock(me)
       :: !was -> cb_unlock(me)  /* taken by the other loop's dispatch */
       fi;
#ifdef FAULT_CLEAR_AFTER_CALL
       atomic {
         pending[sig] = false;
         if
         :: owed[sig] -> owed[sig] = false; due[sig] = true
         :: else
         fi
       };
#endif
       skip
    :: else
    fi
  };
dispatched:
  skip
}

/* The thread that runs the context of loop me. */
proctype Loop(byte me) {
  byte s, sig, cb, data, i, f;
  bool ready, revents, woke, was, destroy_now, from_inside;
  do
  :: true ->
     /* g_main_context_prepare(): only an attached source is polled */
end_detached:
     atomic { ctx_source[me] != 0 -> s = ctx_source[me] };
     /* signal_source_prepare(): any_pending(), one flag at a time */
     ready = false;
     for (sig : 1 .. NSIG) {
       ready = ready || pending[sig]
     }
     /* g_main_context_poll(): not at all when ready, else until the wake-up
      * descriptor or the context's own wake-up is readable */
     if
     :: ready -> revents = wake_fd; woke = context_woken[me]
     :: else ->
        in_poll[me] = true;
end_poll:
        atomic {
          (wake_fd || context_woken[me] || interrupted[me]) ->
          revents = wake_fd;
          woke = context_woken[me];
          in_poll[me] = false;
          interrupted[me] = false
        }
     fi;
     /* g_main_context_check(): acknowledge the context's wake-up */
     if
     :: woke -> context_woken[me] = false
     :: else
     fi;
     if
     :: !ready ->
        /* signal_source_check(), and GLib's rule that a source whose unix
         * fd has events is ready */
        for (sig : 1 .. NSIG) {
          ready = ready || pending[sig]
        }
        ready = ready || revents
     :: else
     fi;
     /* g_main_dispatch(): a destroyed source is skipped; a free on another
      * thread may still come after this test */
     if
     :: ready && ctx_source[me] == s -> dispatch(s, me)
     :: else
     fi
  od
}

/* One arrival: the kernel runs the action in force, on another thread or
 * on a loop's own, which it then interrupts; a poll it interrupts ends with
 * EINTR (SA_RESTART never restarts poll()). The handler's first step is
 * taken to happen at the delivery. (A handler preempted between its
 * delivery and its store, across a free and a new attach and register of
 * its signal, would leave a flag that the new attach reports; that window
 * is left out.) */
inline arrive(sig) {
  if
  :: atomic {
       installed[sig] ->
       epoch = unregisters[sig];
       delivered_in = source;
       handler_first(sig)
     };
     handler_second(sig)
  :: atomic {
       installed[sig] ->
       if
       :: l = T_LOOP1
       :: LOOPS > 1 -> l = T_LOOP2
       fi;
       in_handler = l;
       epoch = unregisters[sig];
       delivered_in = source;
       handler_first(sig);
       handler_second(sig);
       if
       :: in_poll[l] -> interrupted[l] = true
       :: else
       fi;
#ifdef FAULT_REPORT_IN_HANDLER
       cb = source;
       data = rec_data[cb];
       if
       :: registered[sig] -> call_callback(sig, cb, data, l)
       :: else
       fi;
#endif
       in_handler = NOBODY
     }
  :: !installed[sig]  /* not ours: the previous action */
  fi
}

proctype Kernel(byte n1; byte n2) {
  byte sent1, sent2, cb, data, epoch, delivered_in, l;
  do
  :: sent1 < n1 -> sent1++; arrive(1)
  :: sent2 < n2 -> sent2++; arrive(2)
  :: else -> break
  od
}

#if defined(SCENARIO_REGISTER)
proctype App() {
  byte i;
  attach(T_APP, T_LOOP1);
  register(T_APP, 1);
  register(T_APP, 2);
  unregister(T_APP, 2)
}
init {
  atomic {
    run Loop(T_LOOP1);
    run App();
    run Kernel(2, 1)
  }
}

#elif defined(SCENARIO_MOVE_INSIDE)
proctype App() {
  byte i;
  attach(T_APP, T_LOOP1);
  register(T_APP, 1)
}
init {
  atomic {
    run Loop(T_LOOP1);
    run Loop(T_LOOP2);
    run App();
    run Kernel(2, 1)
  }
}

#elif defined(SCENARIO_MOVE)
/* raise() on an application thread: the handler runs there. */
inline raise_here(sig) {
  atomic {
    installed[sig] ->
    epoch = unregisters[sig];
    delivered_in = source;
    handler_first(sig)
  };
  handler_second(sig)
}
proctype App() {
  byte i, f, epoch, delivered_in;
  bool from_inside;
  attach(T_APP, T_LOOP1);
  register(T_APP, 1);
  raise_here(1);
  source_free(T_APP);
  /* a free from another thread has called the notify when it returns */
  assert(destroyed[1] == 1)
}
proctype App2() {
  byte i, epoch, delivered_in;
  /* as soon as the first attach is detached */
  rec_detached[1];
  attach(T_APP2, T_LOOP2);
  register(T_APP2, 2);
  raise_here(2)
}
init {
  atomic {
    run Loop(T_LOOP1);
    run Loop(T_LOOP2);
    run App();
    run App2()
  }
}

#else
#error "choose a scenario: -DSCENARIO_REGISTER, -DSCENARIO_MOVE_INSIDE or -DSCENARIO_MOVE"
#endif
