// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// daemonkit for C++17: a header-only layer over the C API, in namespace
// daemonkit. Each class is a thin wrapper whose lines map to the C calls of
// one module, so it can be read against the C header of that module:
//
//   SharedLoop      mainloop.h       a start of the shared loop, stopped on destruction
//   CommandQueue    commandsource.h  a runner-mode command source: call, try_call, post
//   SignalSource    signalsource.h   the signal source with a callable, freed on destruction
//   LogHandler      logging.h        one of the library's log handlers, removed on destruction
//   set_thread_name logging.h        the name printed for a thread
//   Status          filecontents.h   a GError as a value
//   set_file_contents, set_file_contents_keep_permissions
//   encode_keyfile_value, decode_keyfile_value   keyfileutil.h
//
// It compiles as C++17 and later, with or without exceptions and RTTI. With
// exceptions an exception that a synchronous call's callable throws on the
// owner thread is rethrown to the caller, and CommandQueue::call() reports a
// refusal by throwing Refused; without them there is nothing to carry, and
// only try_call() is declared. Callables that run later, or repeatedly, on
// another thread (posted commands, the signal callback) have nobody to hand an
// exception to: one that escapes them ends the process through
// std::terminate(), as it would escaping a thread's function.
#ifndef DAEMONKIT_DAEMONKIT_HPP
#define DAEMONKIT_DAEMONKIT_HPP

#include <daemonkit/commandsource.h>
#include <daemonkit/filecontents.h>
#include <daemonkit/keyfileutil.h>
#include <daemonkit/logging.h>
#include <daemonkit/mainloop.h>
#include <daemonkit/signalsource.h>

#include <cstring>
#include <functional>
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

namespace daemonkit {

namespace detail {

// How a callable travels through the gpointer of a C call: the one place
// where this header decides type erasure and allocation. A callable that is
// trivially copyable, no larger than a pointer and callable as const (so that
// running a copy of it is the same as running it: a lambda that captures
// nothing, or one pointer or integer) is stored in the pointer word itself,
// with no allocation and nothing to release. Any other one, move-only
// callables included, is moved into one block, released by destroy: a GLib
// slice, as the C calls use for their own blocks (its per-thread magazines
// carry blocks freed on the loop thread back to the posting threads in
// batches, where malloc would pay for each block crossing threads), or, for
// a type aligned beyond what a slice guarantees, operator new.
template <class F>
struct Closure {
  static constexpr bool in_place = std::is_trivially_copyable_v<F> && std::is_invocable_v<const F &> &&
                                   sizeof(F) <= sizeof(gpointer) && alignof(F) <= alignof(gpointer);
  static constexpr bool sliced = alignof(F) <= 2 * sizeof(gsize);

  template <class G>
  static gpointer pack(G &&callable) {
    if constexpr (in_place) {
      const F packed(std::forward<G>(callable));
      gpointer word = nullptr;
      std::memcpy(&word, &packed, sizeof(F));
      return word;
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

  template <class... Args>
  static void call(gpointer data, Args... args) {
    if constexpr (in_place) {
      alignas(F) unsigned char bytes[sizeof(F)];
      std::memcpy(bytes, &data, sizeof(F));
      std::invoke(*std::launder(reinterpret_cast<const F *>(bytes)), args...);
    } else {
      std::invoke(*static_cast<F *>(data), args...);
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
};

// A packed callable and its release, owned: released once, on destruction.
class OwnedClosure {
 public:
  OwnedClosure() noexcept = default;
  template <class F>
  static OwnedClosure make(F &&callable) {
    using Fn = std::decay_t<F>;
    return OwnedClosure(Closure<Fn>::pack(std::forward<F>(callable)), Closure<Fn>::destroy);
  }
  ~OwnedClosure() {
    if (destroy_ != nullptr) destroy_(data_);
  }
  OwnedClosure(OwnedClosure &&other) noexcept
      : data_(std::exchange(other.data_, nullptr)), destroy_(std::exchange(other.destroy_, nullptr)) {}
  OwnedClosure &operator=(OwnedClosure &&other) noexcept {
    OwnedClosure old(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    destroy_ = std::exchange(other.destroy_, nullptr);
    return *this;
  }
  OwnedClosure(const OwnedClosure &) = delete;
  OwnedClosure &operator=(const OwnedClosure &) = delete;

  gpointer data() const noexcept { return data_; }

 private:
  OwnedClosure(gpointer data, GDestroyNotify destroy) noexcept : data_(data), destroy_(destroy) {}
  gpointer data_ = nullptr;
  GDestroyNotify destroy_ = nullptr;
};

// The string the C call returned, which the caller owns; NULL gives nothing.
inline std::optional<std::string> take_string(gchar *owned) {
  if (owned == nullptr) return std::nullopt;
  std::string copy(owned);
  g_free(owned);
  return copy;
}

}  // namespace detail

// A start of the shared main loop (mainloop_start()), stopped by the
// destructor when it succeeded. Movable: the start goes with the object.
// Not on the loop thread (the start is refused there, see mainloop.h).
class SharedLoop {
 public:
  SharedLoop() noexcept : started_(mainloop_start() != FALSE) {}
  ~SharedLoop() {
    if (started_) mainloop_stop();
  }
  SharedLoop(SharedLoop &&other) noexcept : started_(std::exchange(other.started_, false)) {}
  SharedLoop &operator=(SharedLoop &&other) noexcept {
    if (this != &other) {
      if (started_) mainloop_stop();
      started_ = std::exchange(other.started_, false);
    }
    return *this;
  }
  SharedLoop(const SharedLoop &) = delete;
  SharedLoop &operator=(const SharedLoop &) = delete;

  // The start succeeded (and this object still holds it).
  bool ok() const noexcept { return started_; }
  // The loop, valid while this object holds its start; NULL when it holds none.
  GMainLoop *loop() const noexcept { return started_ ? mainloop_get_loop_object() : nullptr; }

 private:
  bool started_;
};

#if defined(__cpp_exceptions)
// Thrown by CommandQueue::call() when the queue refuses the call (disposed).
class Refused : public std::runtime_error {
 public:
  Refused() : std::runtime_error("daemonkit: the command queue is disposed") {}
};
#endif

// A runner-mode command source: callables handed from any thread to the
// thread that iterates the context (the owner; see commandsource.h for how it
// is learnt). Not copyable and not movable: its address may be captured by
// the callables it runs.
//
// The destructor frees the source (command_source_free()): posted callables
// that have not run are destroyed without running, on the destroying thread.
// To run them first, drain: a call() made last from a thread other than the
// owner, e.g. `queue.call([] {})`, returns once everything posted before it
// has run.
class CommandQueue {
 public:
  explicit CommandQueue(GMainContext *context = nullptr)
      : source_(command_source_new_full(nullptr, nullptr, TRUE, context)) {}
  ~CommandQueue() { command_source_free(source_); }
  CommandQueue(const CommandQueue &) = delete;
  CommandQueue &operator=(const CommandQueue &) = delete;

  // Runs @f on the owner and waits for it: at once, in place, when called on
  // the owner or on the thread iterating the context (inside a callable
  // too), as command_source_run() does. @f lives in the caller's frame
  // throughout. Returns std::optional with @f's result, or a bool for a
  // void @f; empty or false when the queue refuses (disposed) and @f did not
  // run. An exception @f throws is rethrown here. @f must return a value,
  // not a reference: the caller reads the result outside the owner thread.
  template <class F>
  [[nodiscard]] auto try_call(F &&f) {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_reference_v<R>, "return a value: a reference would be read off the owner thread");
    Frame<F, R> frame{&f, {}};
    const bool ran = command_source_run(source_, &Frame<F, R>::run, &frame) != FALSE;
    frame.rethrow();
    if constexpr (std::is_void_v<R>) {
      return ran;
    } else {
      return std::move(frame.result);
    }
  }

#if defined(__cpp_exceptions)
  // As try_call(), returning @f's result itself and throwing Refused when
  // the queue refuses.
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

  // Queues @f (a copy, or the moved callable; move-only ones welcome) and
  // returns at once, also on the owner: it runs at a later dispatch. Small
  // trivially copyable callables travel without an allocation, others in one
  // block (detail::Closure). Whatever happens, @f is destroyed exactly
  // once: right after it ran on the owner, or without running when the queue
  // refuses it (false, before returning) or is freed before its turn (on the
  // freeing thread). Its result, if any, is dropped; an exception escaping
  // it calls std::terminate().
  template <class F>
  bool post(F &&f) {
    using Fn = std::decay_t<F>;
    static_assert(std::is_invocable_v<Fn &>, "post() takes a callable without arguments");
    return command_source_run_async_full(source_, &run_posted<Fn>,
                                         detail::Closure<Fn>::pack(std::forward<F>(f)),
                                         detail::Closure<Fn>::destroy) != FALSE;
  }

  // Refuses every later call and post; queued ones still run.
  void dispose() noexcept {
    command_source_dispose(source_);
  }
  // Posted callables not yet run (one being run is not counted).
  guint pending() const noexcept {
    return command_source_get_command_count(source_);
  }
  CommandSource *source() const noexcept {
    return source_;
  }

 private:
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

  template <class Fn>
  static void run_posted(gpointer data, gpointer) noexcept {
    detail::Closure<Fn>::call(data);
  }

  CommandSource *source_;
};

// The process's signal source (signal_source_attach()) with a callable
// taking the signal number, run on the thread that runs @loop's context; the
// destructor frees the source (signal_source_free()), restoring every
// registered signal. There is one signal source per process: a second object
// fails to attach (ok() false, with the library's warning) and leaves the
// first alone. Movable: the attachment goes with the object.
//
// The callable is destroyed with the object, and a callback already running
// on the loop thread is not waited for: destroy it on that thread (not from
// inside its own callback), or once the loop no longer runs. An exception
// escaping the callback calls std::terminate().
class SignalSource {
 public:
  template <class F>
  SignalSource(GMainLoop *loop, F &&callback)
      : callback_(detail::OwnedClosure::make(std::forward<F>(callback))) {
    static_assert(std::is_invocable_v<std::decay_t<F> &, int>, "the callback takes the signal number");
    attached_ = signal_source_attach(loop, &on_signal<std::decay_t<F>>, callback_.data()) != FALSE;
  }
  ~SignalSource() {
    if (attached_) signal_source_free();
  }
  SignalSource(SignalSource &&other) noexcept
      : callback_(std::move(other.callback_)), attached_(std::exchange(other.attached_, false)) {}
  SignalSource &operator=(SignalSource &&) = delete;
  SignalSource(const SignalSource &) = delete;
  SignalSource &operator=(const SignalSource &) = delete;

  bool ok() const noexcept { return attached_; }
  // signal_source_register() and _unregister(); false, with the library's
  // diagnostic, for a bad number or when the system refuses; false without
  // one when this object holds no attachment.
  bool add(int signal) noexcept { return attached_ && signal_source_register(signal) != FALSE; }
  bool remove(int signal) noexcept { return attached_ && signal_source_unregister(signal) != FALSE; }

 private:
  template <class Fn>
  static void on_signal(gint signal, gpointer data) noexcept {
    detail::Closure<Fn>::call(data, static_cast<int>(signal));
  }

  detail::OwnedClosure callback_;
  bool attached_ = false;
};

// One of the library's log handlers for @domain (empty: the default domain,
// which carries the library's own diagnostics), removed by the destructor.
class LogHandler {
 public:
  static LogHandler to_stdout(std::string domain = {}) {
    LogHandler handler(std::move(domain));
    handler.id_ = f_log_stdout_domain(handler.c_domain());
    return handler;
  }
  static LogHandler to_syslog(std::string domain = {}) {
    LogHandler handler(std::move(domain));
    handler.id_ = f_log_syslog_domain(handler.c_domain());
    return handler;
  }
  static LogHandler discard(std::string domain = {}) {
    LogHandler handler(std::move(domain));
    handler.id_ = f_log_null_domain(handler.c_domain());
    return handler;
  }
  ~LogHandler() {
    if (id_ != 0) g_log_remove_handler(c_domain(), id_);
  }
  LogHandler(LogHandler &&other) noexcept
      : domain_(std::move(other.domain_)), id_(std::exchange(other.id_, 0)) {}
  LogHandler &operator=(LogHandler &&) = delete;
  LogHandler(const LogHandler &) = delete;
  LogHandler &operator=(const LogHandler &) = delete;

  // GLib's handler id; 0 for a moved-from object.
  guint id() const noexcept { return id_; }

 private:
  explicit LogHandler(std::string domain) noexcept : domain_(std::move(domain)) {}
  const gchar *c_domain() const noexcept { return domain_.empty() ? nullptr : domain_.c_str(); }

  std::string domain_;
  guint id_ = 0;
};

// The name printed for @thread (NULL: the calling thread) in standard-output
// log lines; stored only while FLOG_THREAD is set (f_log_set_thread_name1()).
inline void set_thread_name(std::string_view name, GThread *thread = nullptr) {
  f_log_set_thread_name1(thread, std::string(name).c_str());
}

// What a failed call reported through its GError, as a value; ok() when
// nothing failed.
class [[nodiscard]] Status {
 public:
  Status() noexcept = default;
  // Takes @error (NULL: success) and frees it.
  explicit Status(GError *error) {
    if (error == nullptr) return;
    domain_ = error->domain;
    code_ = error->code;
    message_ = error->message;
    g_error_free(error);
  }

  bool ok() const noexcept { return domain_ == 0; }
  GQuark domain() const noexcept { return domain_; }
  int code() const noexcept { return code_; }
  const std::string &message() const noexcept { return message_; }

 private:
  GQuark domain_ = 0;
  int code_ = 0;
  std::string message_;
};

// Replaces @filename with @contents and permission bits @mode
// (g_file_set_contents_with_permissions()); the error, if any, as the Status.
inline Status set_file_contents(const std::string &filename, std::string_view contents, mode_t mode) {
  GError *error = nullptr;
  g_file_set_contents_with_permissions(filename.c_str(), contents.data(),
                                       static_cast<gssize>(contents.size()), mode, &error);
  return Status(error);
}

// As set_file_contents() keeping the target's permission bits, or 0644 for a
// new file (g_file_set_contents_keep_permissions()).
inline Status set_file_contents_keep_permissions(const std::string &filename, std::string_view contents) {
  GError *error = nullptr;
  g_file_set_contents_keep_permissions(filename.c_str(), contents.data(),
                                       static_cast<gssize>(contents.size()), &error);
  return Status(error);
}

// The key-file form of @text up to its first zero byte (keyfile_encode());
// nothing for an empty text, which has no encoded form.
inline std::optional<std::string> encode_keyfile_value(const std::string &text) {
  return detail::take_string(::keyfile_encode(text.c_str()));
}

// The text back from its key-file form, up to the first zero byte it
// decodes to (keyfile_decode()). Input is not validated.
inline std::string decode_keyfile_value(const std::string &encoded) {
  return detail::take_string(::keyfile_decode(encoded.c_str())).value_or(std::string());
}

}  // namespace daemonkit

#endif  // DAEMONKIT_DAEMONKIT_HPP
