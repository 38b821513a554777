// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
/**
 * @file daemonkit.hpp
 * @brief daemonkit for C++17: a header-only layer over the C API.
 *
 * In namespace daemonkit. Each class is a thin wrapper whose lines map to the
 * C calls of one module, so it can be read against the C header of that
 * module:
 *
 *   - SharedLoop (mainloop.h): a start of the shared loop, stopped on destruction
 *   - CommandQueue (commandsource.h): a runner-mode command source: call,
 *     try_call, try_call_until, try_call_for, post
 *   - SignalSource (signalsource.h): the signal source with a callable, freed on destruction
 *   - LogHandler (logging.h): one of the library's log handlers, removed on destruction
 *   - set_thread_name() (logging.h): the name printed for a thread
 *   - Status, set_file_contents(), set_file_contents_keep_permissions() (filecontents.h)
 *   - encode_keyfile_value(), decode_keyfile_value() (keyfileutil.h)
 *
 * It compiles as C++17 and later, with or without exceptions and RTTI, and
 * objects built in either mode may be linked into one program: what differs
 * between the modes has names of its own in each. With exceptions an
 * exception that a synchronous call's callable throws on the owner thread is
 * rethrown to the caller, and CommandQueue::call() reports a refusal by
 * throwing Refused; without them there is nothing to carry, and only the
 * try_call functions are declared. Callables that run later, or repeatedly,
 * on another thread (posted commands, the signal callback) have nobody to
 * hand an exception to: one that escapes them ends the process through
 * std::terminate(), as it would escaping a thread's function.
 *
 * Which destructors may run where: ~SharedLoop on any thread (on the loop
 * thread its stop is handed to a thread of its own); ~CommandQueue and
 * ~SignalSource on any thread, inside their own callables too; ~LogHandler
 * on any thread.
 */
#ifndef DAEMONKIT_DAEMONKIT_HPP
#define DAEMONKIT_DAEMONKIT_HPP

#if __cplusplus < 201703L
#error \
    "daemonkit.hpp needs C++17 or later: compile with -std=c++17 (CMake: link the daemonkit target, which asks for it)"
#endif

#include <daemonkit/commandsource.h>
#include <daemonkit/filecontents.h>
#include <daemonkit/keyfileutil.h>
#include <daemonkit/logging.h>
#include <daemonkit/mainloop.h>
#include <daemonkit/signalsource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#if defined(__cpp_exceptions)
#include <exception>
#include <stdexcept>
#endif

/** @brief The C++ interface of daemonkit. */
namespace daemonkit {

/// @cond DETAIL
namespace detail {

#if defined(__has_builtin)
#if __has_builtin(__builtin_bit_cast)
inline constexpr bool can_rebuild_from_bytes = true;
#else
inline constexpr bool can_rebuild_from_bytes = false;
#endif
#else
inline constexpr bool can_rebuild_from_bytes = false;
#endif

// How often the C side calls a callable it carries.
enum class Calls { once, repeatedly };

// How a callable travels through the gpointer of a C call: the one place
// where this header decides type erasure and allocation, for callables run
// by the C side later (posts, once, as an rvalue) or repeatedly (the signal
// callback, as an lvalue), invoked the same way whichever way they travel.
//
// In the pointer word itself, with no allocation and nothing to release,
// when a fresh object rebuilt from the word for each call is the same as the
// callable: it is trivially copyable and fits the word, and it is called
// once, or it has no state at all (an empty class, such as a lambda that
// captures nothing). Its bytes travel as a std::uintptr_t, and each call
// makes a new object of them (a bit cast), so no object is used that was
// never created. Any other callable, move-only ones included, is moved into
// one block, released by destroy: a GLib slice, as the C calls use for their
// own blocks (its per-thread magazines carry blocks freed on the loop thread
// back to the posting threads in batches, where malloc would pay for each
// block crossing threads), or, for a type aligned beyond what a slice
// guarantees, operator new.
template <class F, Calls calls, class... Args>
struct Closure {
  static constexpr bool in_place = can_rebuild_from_bytes && std::is_trivially_copyable_v<F> &&
                                   sizeof(F) <= sizeof(std::uintptr_t) &&
                                   (calls == Calls::once || std::is_empty_v<F>);
  static constexpr bool sliced = alignof(F) <= 2 * sizeof(gsize);

  template <class G>
  static gpointer pack(G &&callable) {
    if constexpr (in_place) {
      const F packed(std::forward<G>(callable));
      std::uintptr_t word = 0;
      std::memcpy(&word, &packed, sizeof(F));
      return reinterpret_cast<gpointer>(word);
    } else if constexpr (sliced) {
      // Given back if the callable's constructor throws.
      struct Slice {
        void *block;
        ~Slice() {
          if (block != nullptr) g_slice_free1(sizeof(F), block);
        }
      } slice{g_slice_alloc(sizeof(F))};
      F *packed = new (slice.block) F(std::forward<G>(callable));
      slice.block = nullptr;
      return packed;
    } else {
      return new F(std::forward<G>(callable));
    }
  }

  static void call(gpointer data, Args... args) {
    if constexpr (in_place) {
      struct Bytes {
        unsigned char bytes[sizeof(F)];
      } bytes;
      const auto word = reinterpret_cast<std::uintptr_t>(data);
      std::memcpy(bytes.bytes, &word, sizeof(F));
      F callable = __builtin_bit_cast(F, bytes);
      invoke(callable, args...);
    } else {
      invoke(*static_cast<F *>(data), args...);
    }
  }

  static void release(gpointer data) noexcept {
    if constexpr (sliced) {
      static_cast<F *>(data)->~F();
      g_slice_free1(sizeof(F), data);
    } else {
      delete static_cast<F *>(data);
    }
  }
  static constexpr GDestroyNotify destroy = in_place ? nullptr : &release;

 private:
  static void invoke(F &callable, Args... args) {
    if constexpr (calls == Calls::once) {
      std::invoke(std::move(callable), args...);
    } else {
      std::invoke(callable, args...);
    }
  }
};

template <class T>
struct is_std_function : std::false_type {};
template <class Signature>
struct is_std_function<std::function<Signature>> : std::true_type {};

// A callable that holds nothing to call: a null function pointer or an
// empty std::function.
template <class Fn>
bool holds_nothing(const Fn &callable) noexcept {
  if constexpr (std::is_pointer_v<Fn> || is_std_function<Fn>::value) {
    return !callable;
  } else {
    return false;
  }
}

struct GFree {
  void operator()(gpointer block) const noexcept { g_free(block); }
};

// The string the C call returned, which the caller owns (taken first, so a
// failing copy does not leak it); NULL gives nothing.
inline std::optional<std::string> take_string(gchar *returned) {
  const std::unique_ptr<gchar, GFree> owned(returned);
  if (owned == nullptr) return std::nullopt;
  return std::string(owned.get());
}

// What differs between a build with exceptions and one without has a name
// of its own in each (this inline namespace is part of the mangled names),
// so objects of both kinds linked into one program never share a definition.
#if defined(__cpp_exceptions)
inline namespace with_exceptions {
#else
inline namespace without_exceptions {
#endif

// Names the build mode in the synchronous calls' template arguments.
struct Mode {};

// A synchronous call's state, in the caller's frame.
template <class F, class R>
struct Frame {
  std::remove_reference_t<F> *f;
  std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> result;
#if defined(__cpp_exceptions)
  std::exception_ptr error{};
#endif

  static void run(gpointer data, gpointer) noexcept {
    auto *frame = static_cast<Frame *>(data);
#if defined(__cpp_exceptions)
    try {
#endif
      if constexpr (std::is_void_v<R>) {
        std::invoke(std::forward<F>(*frame->f));
      } else {
        frame->result.emplace(std::invoke(std::forward<F>(*frame->f)));
      }
#if defined(__cpp_exceptions)
    } catch (...) {
      frame->error = std::current_exception();
    }
#endif
  }
  void rethrow() {
#if defined(__cpp_exceptions)
    if (error) std::rethrow_exception(error);
#endif
  }
};

}  // namespace with_exceptions / without_exceptions

// No deadline: wait as long as it takes.
inline constexpr gint64 no_deadline = -1;

// @end (microseconds, positive) rounded up, saturated at G_MAXINT64.
inline gint64 rounded_end_time(long double end) noexcept {
  if (end >= static_cast<long double>(G_MAXINT64)) return G_MAXINT64;
  const auto whole = static_cast<gint64>(end);
  return static_cast<long double>(whole) < end ? whole + 1 : whole;
}

// The end time on g_get_monotonic_time()'s clock that lies @remaining after
// now, rounded up so that no call gives up before its deadline; saturated at
// both ends, so any duration and any time point are safe to give.
inline gint64 end_time_after(std::chrono::duration<long double, std::micro> remaining) noexcept {
  const gint64 now = g_get_monotonic_time();
  if (!(remaining.count() > 0)) return now;
  return rounded_end_time(static_cast<long double>(now) + remaining.count());
}

// The end time on g_get_monotonic_time()'s clock for a steady_clock time
// point. On Linux with glibc both clocks are CLOCK_MONOTONIC with the same
// epoch, so the time point converts as it stands, without reading a clock
// (rounded up, and saturated: anything before the epoch is past). Elsewhere
// it goes through the time that remains until it.
template <class Duration>
inline gint64 end_time_at(
    const std::chrono::time_point<std::chrono::steady_clock, Duration> &deadline) noexcept {
  using Micro = std::chrono::duration<long double, std::micro>;
#if defined(__linux__) && defined(__GLIBC__)
  const long double end = Micro(deadline.time_since_epoch()).count();
  return end > 0 ? rounded_end_time(end) : 0;
#else
  return end_time_after(Micro(deadline.time_since_epoch()) -
                        Micro(std::chrono::steady_clock::now().time_since_epoch()));
#endif
}

}  // namespace detail
/// @endcond

/**
 * A start of the shared main loop (mainloop_start()), stopped by the
 * destructor when it succeeded. Movable: the start goes with the object.
 * Made on the loop thread it holds no start (the C call refuses there).
 *
 * The destructor may run on any thread. On the loop thread (a callable the
 * loop runs, or statics destroyed by std::exit() called from a signal
 * callback) mainloop_stop() would be refused, so the stop is handed to a
 * thread of its own and the destructor returns at once: the loop stops once
 * the loop thread is back in its loop. Elsewhere the destructor blocks as
 * mainloop_stop() does.
 */
class SharedLoop {
 public:
  /** Starts the shared loop (mainloop_start()); ok() says whether it did. */
  SharedLoop() noexcept : started_(mainloop_start() != FALSE) {}
  /** Stops the start this object holds, if any. */
  ~SharedLoop() { release(); }
  /** Takes @p other's start. */
  SharedLoop(SharedLoop &&other) noexcept : started_(std::exchange(other.started_, false)) {}
  /** Stops this object's start, if any, and takes @p other's. */
  SharedLoop &operator=(SharedLoop &&other) noexcept {
    if (this != &other) {
      release();
      started_ = std::exchange(other.started_, false);
    }
    return *this;
  }
  SharedLoop(const SharedLoop &) = delete;
  SharedLoop &operator=(const SharedLoop &) = delete;

  /** The start succeeded (and this object still holds it). */
  bool ok() const noexcept { return started_; }
  /** The loop, valid while this object holds its start; NULL when it holds none. */
  GMainLoop *loop() const noexcept { return started_ ? mainloop_get_loop_object() : nullptr; }

 private:
  void release() noexcept {
    if (!std::exchange(started_, false)) return;
    if (command_source_get_mainloop_thread() == g_thread_self()) {
      GThread *stopper = g_thread_try_new(
          "dk-loop-stop",
          [](gpointer) -> gpointer {
            mainloop_stop();
            return nullptr;
          },
          nullptr, nullptr);
      // No thread: the C call's refusal is logged, so the lost stop is not silent.
      if (stopper == nullptr)
        mainloop_stop();
      else
        g_thread_unref(stopper);
    } else {
      mainloop_stop();
    }
  }

  bool started_;
};

#if defined(__cpp_exceptions)
/** Thrown by CommandQueue::call() when the queue refuses the call (disposed). */
class Refused : public std::runtime_error {
 public:
  /** The refusal, with the message "daemonkit: the command queue is disposed". */
  Refused() : std::runtime_error("daemonkit: the command queue is disposed") {}
};
#endif

/**
 * A runner-mode command source: callables handed from any thread to the
 * thread that iterates the context (the owner; see commandsource.h for how it
 * is learnt). A callable runs only on the owner or on a thread iterating the
 * context, never on the caller's thread otherwise: until an owner is known
 * (the context was never polled), a synchronous call waits for one (so the
 * thread that is to iterate the context must not make the first call before
 * it has polled it: the call would wait for itself). Not copyable and not
 * movable: its address may be captured by the callables it runs.
 *
 * The synchronous calls are [[nodiscard]]: their result says whether the
 * callable ran, and a std::optional<bool> (a callable returning bool) tests
 * as true whenever it ran, whatever it returned; read the value with
 * `*result` or `result == true`.
 *
 * Which calls can wait for ever: call() and try_call() wait, without limit,
 * for an owner to be known and for it to run the callable, also when
 * nothing will ever serve them (the shared loop stopped or stopping, or a
 * context nobody iterates any more). try_call_until() and try_call_for()
 * give up at their deadline instead: use them for the calls a thread makes
 * while the daemon may be shutting down.
 *
 * The destructor frees the source (command_source_free()), on any thread,
 * inside one of the queue's own callables too: posted callables that have
 * not run are destroyed without running, on the destroying thread. To run
 * them first, drain: a call made last from a thread other than the owner,
 * e.g. `queue.try_call_for(std::chrono::seconds(1), [] {})`, returns once
 * everything posted before it has run.
 */
class CommandQueue {
 public:
  /** A runner-mode source on @p context (nullptr: the default context). */
  explicit CommandQueue(GMainContext *context = nullptr)
      : source_(command_source_new_full(nullptr, nullptr, TRUE, context)), context_(context) {}
  ~CommandQueue() { command_source_free(source_); }
  CommandQueue(const CommandQueue &) = delete;
  CommandQueue &operator=(const CommandQueue &) = delete;

  /**
   * Runs @p f on the owner and waits for it, for ever if need be: at once,
   * in place, when called on the owner or on the thread iterating the
   * context (inside a callable too), as command_source_run() does. @p f
   * lives in the caller's frame throughout and is invoked as it was given
   * (an rvalue as an rvalue).
   * @return std::optional with @p f's result, or a bool for a void @p f;
   * empty or false when the queue refuses (disposed) and @p f did not run.
   * An exception @p f throws is rethrown here. @p f must return a value,
   * not a reference: the caller reads the result outside the owner thread.
   * (The second template parameter names the build mode; leave it out.)
   */
  template <class F, class Mode = detail::Mode>
  [[nodiscard]] auto try_call(F &&f) {
    return run_sync<Mode>(std::forward<F>(f), detail::no_deadline);
  }

  /**
   * As try_call(), giving up at @p deadline (any std::chrono::steady_clock
   * time point): the result is empty, or false, when the owner had not
   * started @p f by then, and @p f then never runs. A callable already
   * started is waited for. On the owner, or on the thread iterating the
   * context, @p f runs at once whatever the deadline.
   */
  template <class Duration, class F, class Mode = detail::Mode>
  [[nodiscard]] auto try_call_until(
      const std::chrono::time_point<std::chrono::steady_clock, Duration> &deadline, F &&f) {
    return run_sync<Mode>(std::forward<F>(f), detail::end_time_at(deadline));
  }

  /** As try_call_until() with the deadline @p timeout from now. */
  template <class Rep, class Period, class F, class Mode = detail::Mode>
  [[nodiscard]] auto try_call_for(const std::chrono::duration<Rep, Period> &timeout, F &&f) {
    using Micro = std::chrono::duration<long double, std::micro>;
    return run_sync<Mode>(std::forward<F>(f), detail::end_time_after(Micro(timeout)));
  }

#if defined(__cpp_exceptions)
  /**
   * As try_call(), returning @p f's result itself and throwing Refused when
   * the queue refuses. Waits for ever if need be, as try_call() does.
   */
  template <class F>
  std::invoke_result_t<F> call(F &&f) {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      if (!try_call(std::forward<F>(f))) throw Refused();
    } else {
      auto result = try_call(std::forward<F>(f));
      if (!result) throw Refused();
      return std::move(*result);
    }
  }
#endif

  /**
   * Queues @p f (a copy, or the moved callable; move-only ones welcome) and
   * returns at once, also on the owner: it runs at a later dispatch, once,
   * invoked as an rvalue (so a callable whose call operator is &&-qualified
   * is welcome too). Small trivially copyable callables travel without an
   * allocation, others in one block. Whatever happens, @p f is destroyed
   * exactly once: right after it ran on the owner, or without running when
   * the queue refuses it (false, before returning) or is freed before its
   * turn (on the freeing thread). Its result, if any, is dropped; an
   * exception escaping it calls std::terminate().
   * @return true when queued; false when the queue is disposed, or when
   * @p f holds nothing to call (a null function pointer, an empty
   * std::function), which is then not queued.
   */
  template <class F>
  bool post(F &&f) {
    using Fn = std::decay_t<F>;
    using Carried = detail::Closure<Fn, detail::Calls::once>;
    static_assert(std::is_invocable_v<Fn>, "post() takes a callable without arguments");
    if (detail::holds_nothing<Fn>(f)) return false;
    return command_source_run_async_full(source_, &run_posted<Carried>, Carried::pack(std::forward<F>(f)),
                                         Carried::destroy) != FALSE;
  }

  /** Refuses every later call and post; queued ones still run. */
  void dispose() noexcept {
    command_source_dispose(source_);
  }
  /** Posted callables not yet run (one being run is not counted). */
  guint pending() const noexcept {
    return command_source_get_command_count(source_);
  }
  /** The C source, for the C calls. */
  CommandSource *source() const noexcept {
    return source_;
  }

 private:
  template <class Mode, class F>
  auto run_sync(F &&f, gint64 end_time) {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_reference_v<R>, "return a value: a reference would be read off the owner thread");
    using Frame = detail::Frame<F, R>;
    Frame frame{&f, {}};
    bool ran = false;
    if (wait_for_owner(end_time)) {
      ran = (end_time == detail::no_deadline
                 ? command_source_run(source_, &Frame::run, &frame)
                 : command_source_run_until(source_, &Frame::run, &frame, end_time)) != FALSE;
    }
    frame.rethrow();
    if constexpr (std::is_void_v<R>) {
      return ran;
    } else {
      return std::move(frame.result);
    }
  }

  // Until the context is first polled no owner is known, and the C call
  // would run the callable on the caller. Wait for one instead, except on a
  // thread that holds the context (it runs the callable in place), checking
  // the deadline after each of command_source_wait_for_mainloop()'s waits,
  // which end as soon as an owner is known (and after a second at most).
  bool wait_for_owner(gint64 end_time) noexcept {
    if (owner_known_.load(std::memory_order_acquire)) return true;
    while (!g_main_context_is_owner(context_) && !command_source_wait_for_mainloop(source_)) {
      if (end_time != detail::no_deadline && g_get_monotonic_time() >= end_time) return false;
    }
    owner_known_.store(true, std::memory_order_release);
    return true;
  }

  template <class Carried>
  static void run_posted(gpointer data, gpointer) noexcept {
    Carried::call(data);
  }

  CommandSource *source_;
  GMainContext *context_;
  std::atomic<bool> owner_known_{false};
};

/**
 * The process's signal source (signal_source_attach_full()) with a callable
 * taking the signal number, run on the thread that runs @p loop's context;
 * the destructor frees the source (signal_source_free()), restoring every
 * registered signal. There is one signal source per process: a second object
 * fails to attach (ok() false, with the library's warning) and leaves the
 * first alone. Movable: the attachment goes with the object.
 *
 * The callable is stored once and invoked as an lvalue, so the state it
 * keeps lasts from one signal to the next. The source owns it: it is
 * destroyed exactly once, after any callback of this attach has returned.
 * So the object may be destroyed on any thread, also inside its own
 * callback (the callable then goes once the callback returns) or while a
 * callback runs on the loop thread (signal_source_free() waits for it). An
 * exception escaping the callback calls std::terminate().
 */
class SignalSource {
 public:
  /** Attaches the signal source to @p loop with @p callback (called with the signal number). */
  template <class F>
  SignalSource(GMainLoop *loop, F &&callback) {
    using Fn = std::decay_t<F>;
    using Carried = detail::Closure<Fn, detail::Calls::repeatedly, int>;
    static_assert(std::is_invocable_v<Fn &, int>, "the callback takes the signal number");
    const gpointer data = Carried::pack(std::forward<F>(callback));
    attached_ = signal_source_attach_full(loop, &on_signal<Carried>, data, Carried::destroy) != FALSE;
    // A failed attach takes nothing.
    if (!attached_ && Carried::destroy != nullptr) Carried::destroy(data);
  }
  /** Frees the source, if this object holds the attachment. */
  ~SignalSource() {
    if (attached_) signal_source_free();
  }
  /** Takes @p other's attachment. */
  SignalSource(SignalSource &&other) noexcept : attached_(std::exchange(other.attached_, false)) {}
  SignalSource &operator=(SignalSource &&) = delete;
  SignalSource(const SignalSource &) = delete;
  SignalSource &operator=(const SignalSource &) = delete;

  /** The attach succeeded (and this object still holds it). */
  bool ok() const noexcept { return attached_; }
  /** signal_source_register(): false, with the library's diagnostic, for a
   * bad number or when the system refuses; false without one when this
   * object holds no attachment. */
  bool add(int signal) noexcept { return attached_ && signal_source_register(signal) != FALSE; }
  /** signal_source_unregister(), with the results of add(). */
  bool remove(int signal) noexcept { return attached_ && signal_source_unregister(signal) != FALSE; }

 private:
  template <class Carried>
  static void on_signal(gint signal, gpointer data) noexcept {
    Carried::call(data, signal);
  }

  bool attached_ = false;
};

/**
 * One of the library's log handlers for a domain (empty: the default
 * domain, which carries the library's own diagnostics), removed by the
 * destructor, on any thread.
 */
class LogHandler {
 public:
  /** f_log_stdout_domain(): formatted lines on standard output. */
  static LogHandler to_stdout(std::string domain = {}) {
    LogHandler handler(std::move(domain));
    handler.id_ = f_log_stdout_domain(handler.c_domain());
    return handler;
  }
  /** f_log_syslog_domain(): messages to the system log. */
  static LogHandler to_syslog(std::string domain = {}) {
    LogHandler handler(std::move(domain));
    handler.id_ = f_log_syslog_domain(handler.c_domain());
    return handler;
  }
  /** f_log_null_domain(): messages discarded. */
  static LogHandler discard(std::string domain = {}) {
    LogHandler handler(std::move(domain));
    handler.id_ = f_log_null_domain(handler.c_domain());
    return handler;
  }
  /** Removes the handler (g_log_remove_handler()). */
  ~LogHandler() {
    if (id_ != 0) g_log_remove_handler(c_domain(), id_);
  }
  /** Takes @p other's handler. */
  LogHandler(LogHandler &&other) noexcept
      : domain_(std::move(other.domain_)), id_(std::exchange(other.id_, 0)) {}
  LogHandler &operator=(LogHandler &&) = delete;
  LogHandler(const LogHandler &) = delete;
  LogHandler &operator=(const LogHandler &) = delete;

  /** GLib's handler id; 0 for a moved-from object. */
  guint id() const noexcept { return id_; }

 private:
  explicit LogHandler(std::string domain) noexcept : domain_(std::move(domain)) {}
  const gchar *c_domain() const noexcept { return domain_.empty() ? nullptr : domain_.c_str(); }

  std::string domain_;
  guint id_ = 0;
};

/** The name printed for @p thread (NULL: the calling thread) in standard-output
 * log lines; stored only while FLOG_THREAD is set (f_log_set_thread_name1()). */
inline void set_thread_name(std::string_view name, GThread *thread = nullptr) {
  f_log_set_thread_name1(thread, std::string(name).c_str());
}

/** What a failed call reported through its GError, as a value; ok() when
 * nothing failed. */
class [[nodiscard]] Status {
 public:
  /** Success. */
  Status() noexcept = default;
  /** Takes @p error (NULL: success) and frees it, also when copying its
   * message fails. */
  explicit Status(GError *error) {
    if (error == nullptr) return;
    const std::unique_ptr<GError, void (*)(GError *)> owned(error, &g_error_free);
    message_ = error->message;
    domain_ = error->domain;
    code_ = error->code;
  }

  /** Nothing failed. */
  bool ok() const noexcept { return domain_ == 0; }
  /** The GError's domain; 0 for success. */
  GQuark domain() const noexcept { return domain_; }
  /** The GError's code. */
  int code() const noexcept { return code_; }
  /** The GError's message. */
  const std::string &message() const noexcept { return message_; }

 private:
  GQuark domain_ = 0;
  int code_ = 0;
  std::string message_;
};

/// @cond DETAIL
namespace detail {
// The C calls take a file name up to its first zero byte: one holding a
// zero byte would name another file, so it is refused.
inline std::optional<std::string> c_file_name(std::string_view filename) {
  if (filename.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(filename);
}
inline Status bad_file_name() {
  return Status(g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_INVAL, "The file name holds a zero byte"));
}
}  // namespace detail
/// @endcond

/** Replaces @p filename with @p contents and permission bits @p mode
 * (g_file_set_contents_with_permissions()); the error, if any, as the
 * Status. A @p filename holding a zero byte is refused: G_FILE_ERROR_INVAL
 * ("The file name holds a zero byte"), nothing written. */
inline Status set_file_contents(std::string_view filename, std::string_view contents, mode_t mode) {
  const std::optional<std::string> name = detail::c_file_name(filename);
  if (!name) return detail::bad_file_name();
  GError *error = nullptr;
  g_file_set_contents_with_permissions(name->c_str(), contents.data(), static_cast<gssize>(contents.size()),
                                       mode, &error);
  return Status(error);
}

/** As set_file_contents() keeping the target's permission bits, or 0644 for a
 * new file (g_file_set_contents_keep_permissions()). */
inline Status set_file_contents_keep_permissions(std::string_view filename, std::string_view contents) {
  const std::optional<std::string> name = detail::c_file_name(filename);
  if (!name) return detail::bad_file_name();
  GError *error = nullptr;
  g_file_set_contents_keep_permissions(name->c_str(), contents.data(), static_cast<gssize>(contents.size()),
                                       &error);
  return Status(error);
}

/** The key-file form of @p text (keyfile_encode()); nothing for an empty
 * text, which has no encoded form, and for a text holding a zero byte,
 * which the C encoding would cut there. */
inline std::optional<std::string> encode_keyfile_value(const std::string &text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;
  return detail::take_string(::keyfile_encode(text.c_str()));
}

/** The text back from its key-file form, up to the first zero byte it
 * decodes to (keyfile_decode()); empty for an @p encoded form holding a
 * zero byte, which no encoding gives. Input is not validated otherwise. */
inline std::string decode_keyfile_value(const std::string &encoded) {
  if (encoded.find('\0') != std::string::npos) return std::string();
  return detail::take_string(::keyfile_decode(encoded.c_str())).value_or(std::string());
}

}  // namespace daemonkit

#endif  // DAEMONKIT_DAEMONKIT_HPP
