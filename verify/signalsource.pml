/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */

/*
 * The signal source's hand-offs (src/signalsource.cpp), one process per
 * thread role: the thread that runs the attached loop's context (Loop), an
 * application thread that attaches, registers, unregisters and frees (App),
 * and the kernel delivering signals to the module's handler on any thread
 * (Kernel).
 *
 * What the documentation promises (docs/signalsource.md) and where it is
 * checked:
 *  - Every arrival of a registered signal while the source is attached is
 *    reported at least once, unless the signal is unregistered (or the
 *    source freed) first: the LTL claim `reported`, under weak fairness, and
 *    the assertion in dispatch that no arrival is dropped unreported.
 *  - The callback never runs inside the signal handler (call_callback).
 *  - The callback is never called after a new attach replaced it, always
 *    with its own user data, and never for an arrival from before the
 *    attach that installed it (call_callback).
 *
 * Each step's comment names the function of src/signalsource.cpp that it
 * stands for; g_ names are GLib's.
 *
 * Abstractions. Signals are 1 to NSIG; sigaction() succeeds and `installed`
 * says whether the module's handler is the action in force. The wake-up
 * descriptor (created by the first attach, before any handler can run, and
 * never closed) is one "readable" flag; GLib's context is a poll that sleeps
 * until that descriptor or the context's own wake-up is readable, and the
 * stages of g_main_context_iteration. The source and the callback are
 * numbered by the attach that made them, and the user data carries the same
 * number, so a mismatch shows a torn pair. Each step is one statement,
 * every atomic word a single access.
 *
 * Scenarios (-D at spin -a):
 *  SCENARIO_REGISTER  an application thread registers two signals and
 *                     unregisters one while they arrive. (No free at the
 *                     end: it would excuse every arrival still owed.)
 *  SCENARIO_REATTACH  the callback itself frees the source, attaches a new
 *                     one with another callback and registers again, while
 *                     the signal keeps arriving.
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
 *
 * REATTACH_FROM_OTHER_THREAD runs SCENARIO_REATTACH's free, attach and
 * register on the application thread instead, while the loop may be in a
 * dispatch of the old source. The dispatch reads the callback, the
 * registered flag and the user data one by one without the module mutex,
 * so Spin finds the replaced callback called, or called with the new user
 * data, or the new callback called for an arrival taken before its attach.
 * The runner expects that finding for as long as the code reads them so.
 */

#define NSIG 2
#define NOBODY 0
#define T_LOOP 1
#define T_APP 2

/* Module state. */
byte mutex;                  /* module_mutex: the thread holding it */
byte source;                 /* the attached source's number, 0 when detached */
bool pending[NSIG + 1];
bool registered[NSIG + 1];
byte callback;               /* the number of the attach that stored it */
byte user_data;
bool installed[NSIG + 1];    /* the module's handler is the action in force */

/* GLib and the kernel. */
bool wake_fd;                /* the wake-up descriptor is readable */
bool context_woken;          /* the context's own wake-up, by g_source_attach() */

/* Observations. */
byte attaches;               /* attaches so far: the current callback's number */
bool owed[NSIG + 1];         /* arrived, flag not yet taken by a dispatch */
bool due[NSIG + 1];          /* taken by a dispatch, callback not yet called */
byte arrived_in[NSIG + 1];   /* the attach in force at the latest arrival */
byte unregisters[NSIG + 1];  /* unregisters so far */
bool in_handler;             /* the handler runs on the loop's thread */
bool in_poll;                /* the loop's thread sleeps in poll() */
bool interrupted;            /* ... and a handler ended it with EINTR */
byte calls;

ltl reported { [] ((owed[1] || due[1] || owed[2] || due[2]) -> <> !(owed[1] || due[1] || owed[2] || due[2])) }

/* module_mutex, a dk::Mutex (src/sync.h) */
inline lock(me) { atomic { mutex == NOBODY -> mutex = me } }
inline unlock(me) { assert(mutex == me); mutex = NOBODY }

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

/* The application's callback, on whatever thread called it. */
inline call_callback(sig, cb, data) {
  atomic {
    assert(!in_handler);
    assert(cb == attaches);             /* not replaced */
    assert(data == cb);                 /* its own user data */
    assert(arrived_in[sig] == cb);      /* no arrival from before its attach */
    due[sig] = false;
    calls++
  }
}

/* signal_source_attach_unlocked(), with the mutex held. */
inline attach_unlocked(me) {
  assert(source == 0);
  /* g_source_new(), g_source_add_unix_fd(); source = created */
  attaches++;
  source = attaches;
  for (i : 1 .. NSIG) {
    pending[i] = false
  }
  user_data = attaches;
  callback = attaches;
  /* g_source_attach(): wakes the context when another thread runs it */
  if
  :: me != T_LOOP -> context_woken = true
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

/* signal_source_free(): every signal unregistered, then the source goes. */
inline source_free(me) {
  lock(me);
  if
  :: source != 0 ->
     for (i : 1 .. NSIG) {
       unregister_unlocked(i)
     }
     /* g_source_destroy(), g_source_unref() */
     source = 0
  :: else
  fi;
  unlock(me)
}

inline attach(me) { lock(me); attach_unlocked(me); unlock(me) }
inline register(me, sig) { lock(me); register_unlocked(sig); unlock(me) }
inline unregister(me, sig) { lock(me); unregister_unlocked(sig); unlock(me) }

/* The callback's own work, in SCENARIO_REATTACH: once, on the first call,
 * replace the source by a new one and register the signal again. */
inline callback_work() {
#if defined(SCENARIO_REATTACH) && !defined(REATTACH_FROM_OTHER_THREAD)
  if
  :: attaches == 1 ->
     source_free(T_LOOP);
     attach(T_LOOP);
     register(T_LOOP, 1)
  :: else
  fi
#else
  skip
#endif
}

/* The thread that runs the context of the loop given to attach. */
proctype Loop() {
  byte s, sig, cb, data, i;
  bool ready, revents, woke, was;
  do
  :: true ->
     /* g_main_context_prepare(): only an attached source is polled */
end_detached:
     atomic { source != 0 -> s = source };
     /* signal_source_prepare(): any_pending(), one flag at a time */
     ready = false;
     for (sig : 1 .. NSIG) {
       ready = ready || pending[sig]
     }
     /* g_main_context_poll(): not at all when ready, else until the wake-up
      * descriptor or the context's own wake-up is readable */
     if
     :: ready -> revents = wake_fd; woke = context_woken
     :: else ->
        in_poll = true;
end_poll:
        atomic {
          (wake_fd || context_woken || interrupted) ->
          revents = wake_fd;
          woke = context_woken;
          in_poll = false;
          interrupted = false
        }
     fi;
     /* g_main_context_check(): acknowledge the context's wake-up */
     if
     :: woke -> context_woken = false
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
     :: ready && source == s ->
        /* signal_source_dispatch() */
        wake_fd = false;  /* drain_wake_descriptor() */
        for (sig : 1 .. NSIG) {
          if
          :: pending[sig] ->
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
             :: was ->
                cb = callback;
                if
                :: cb != 0 && registered[sig] ->
                   data = user_data;
                   call_callback(sig, cb, data);
                   callback_work()
                :: else ->
                   /* only a signal no longer registered is dropped */
                   assert(!due[sig])
                fi
             :: else
             fi;
#ifdef FAULT_CLEAR_AFTER_CALL
             atomic {
               pending[sig] = false;
               if
               :: owed[sig] -> owed[sig] = false; due[sig] = true
               :: else
               fi
             }
#endif
             skip
          :: else
          fi
        }
     :: else
     fi
  od
}

/* One arrival: the kernel runs the action in force, on another thread or
 * on the loop's own, which it then interrupts; a poll it interrupts ends
 * with EINTR (SA_RESTART never restarts poll()). The handler's first step is taken to happen at the delivery.
 * (A handler preempted between its delivery and its store, across a free
 * and a new attach and register of its signal, would leave a flag that the
 * new attach reports; that window is left out.) */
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
       in_handler = true;
       epoch = unregisters[sig];
       delivered_in = source;
       handler_first(sig);
       handler_second(sig);
       if
       :: in_poll -> interrupted = true
       :: else
       fi;
#ifdef FAULT_REPORT_IN_HANDLER
       cb = callback;
       data = user_data;
       if
       :: registered[sig] -> call_callback(sig, cb, data)
       :: else
       fi;
#endif
       in_handler = false
     }
  :: !installed[sig]  /* not ours: the previous action */
  fi
}

proctype Kernel(byte n1; byte n2) {
  byte sent1, sent2, cb, data, epoch, delivered_in;
  do
  :: sent1 < n1 -> sent1++; arrive(1)
  :: sent2 < n2 -> sent2++; arrive(2)
  :: else -> break
  od
}

#if defined(SCENARIO_REGISTER)
proctype App() {
  byte i;
  attach(T_APP);
  register(T_APP, 1);
  register(T_APP, 2);
  unregister(T_APP, 2)
}
init {
  atomic {
    run Loop();
    run App();
    run Kernel(2, 1)
  }
}

#elif defined(SCENARIO_REATTACH)
proctype App() {
  byte i;
  attach(T_APP);
  register(T_APP, 1);
#ifdef REATTACH_FROM_OTHER_THREAD
  source_free(T_APP);
  attach(T_APP);
  register(T_APP, 1)
#endif
}
init {
  atomic {
    run Loop();
    run App();
    run Kernel(3, 0)
  }
}

#else
#error "choose a scenario: -DSCENARIO_REGISTER or -DSCENARIO_REATTACH"
#endif
