// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
//
// Compiled, not run, in every supported mode (tests/CMakeLists.txt: g++ and
// clang++, C++17 and C++20, with and without exceptions, RTTI off, warnings
// as errors, pedantic): every template of the C++ header is instantiated
// here, with the kinds of callables and results a daemon passes.
#include <daemonkit/daemonkit.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace {

// Passes the header's templates callables and results that differ in copyability, value category,
// size, alignment and constness, so that an overload which assumes too much fails to compile.
// Nothing here executes: the values only need the right types, and the casts to void keep unused
// results from becoming warnings. This type's unique_ptr member deletes its copy constructor, so a
// result path that copies instead of moving is an error.
struct MoveOnly {
  std::unique_ptr<int> value;
};

int free_function() {
  return 1;
}

// Nothing calls this function and it has internal linkage, so without the attribute an
// unused-function warning would fail the build.
[[maybe_unused]] void instantiate_everything(GMainContext *context, GMainLoop *loop) {
  daemonkit::SharedLoop shared;
  daemonkit::SharedLoop moved(std::move(shared));
  shared = std::move(moved);
  (void)shared.ok();
  (void)shared.loop();

  daemonkit::CommandQueue queue(context);
  int counter = 0;
  // A callable with a result gives an optional of that result, while one returning void, as for
  // ran below, gives a plain bool.
  std::optional<int> number = queue.try_call([&] { return ++counter; });
  std::optional<MoveOnly> move_only = queue.try_call([] { return MoveOnly{std::make_unique<int>(1)}; });
  bool ran = queue.try_call([&] { ++counter; });
  std::optional<int> from_function = queue.try_call(free_function);
  // A named, mutable lambda reaches the template as an lvalue, so its type is deduced as a
  // reference, and its call operator is not const.
  auto lvalue = [&counter]() mutable { return counter++; };
  std::optional<int> from_lvalue = queue.try_call(lvalue);
  std::optional<int> until = queue.try_call_until(std::chrono::steady_clock::now(), [] { return 1; });
  using coarse_point = std::chrono::time_point<std::chrono::steady_clock, std::chrono::hours>;
  // The deadline's unit is hours, not the clock's own, so the template has to accept any duration.
  // The maximum is only compiled here; in a 64-bit count of nanoseconds it would not fit.
  bool until_coarse = queue.try_call_until(coarse_point::max(), lvalue).has_value();
  bool within = queue.try_call_for(std::chrono::milliseconds(5), [] {});
  // A floating-point duration does not convert implicitly to an integral one, so the header must
  // cast 0.5 s explicitly.
  std::optional<MoveOnly> within_long =
      queue.try_call_for(std::chrono::duration<double>(0.5), [] { return MoveOnly{}; });
  // Callable only as an rvalue: post() has to move from its stored copy when it invokes it.
  struct OneShot {
    void operator()() && {}
  };
  std::optional<int> from_rvalue_only = queue.try_call([] { return 1; });
#if defined(__cpp_exceptions)
  // Unlike try_call(), call() gives the bare result with no empty state, and it is used only in
  // builds with exceptions.
  int value = queue.call([] { return 2; });
  MoveOnly taken = queue.call([] { return MoveOnly{}; });
  queue.call([] {});
  (void)value;
  (void)taken;
#endif
  queue.post([&counter] { ++counter; });
  queue.post([] {});
  // The name and its address deduce differently, as a function and as a pointer, and a function
  // must decay before it can be stored. The int it returns is dropped.
  queue.post(free_function);
  queue.post(&free_function);
  queue.post(OneShot{});
  queue.post(std::function<void()>([] {}));
  // A move-only capture rules out storage that needs a copyable callable, such as std::function.
  queue.post([owned = std::make_unique<int>(3)] { (void)*owned; });
  queue.post([text = std::string("a longer capture than a pointer")]() mutable { text += "!"; });
  // An alignment of 64 exceeds what plain operator new usually guarantees, so storage for this
  // capture must respect the type's own alignment.
  struct alignas(64) Wide {
    int value;
  };
  queue.post([wide = Wide{1}] { (void)wide.value; });
  queue.dispose();
  (void)queue.pending();
  (void)queue.source();
  (void)number;
  (void)move_only;
  (void)ran;
  (void)from_function;
  (void)from_lvalue;
  (void)until;
  (void)until_coarse;
  (void)within;
  (void)within_long;
  (void)from_rvalue_only;

  daemonkit::SignalSource signals(loop, [&counter](int signal) { counter += signal; });
  // The handler owns a move-only capture, so it has to be moved into the source, and the source
  // itself moves on the next line.
  daemonkit::SignalSource heavy(loop, [owned = std::make_unique<int>(0)](int signal) { *owned = signal; });
  daemonkit::SignalSource moved_signals(std::move(heavy));
  struct Counting {
    int calls = 0;
    void operator()(int) { ++calls; }
  };
  // The call operator changes a member, so the stored handler must be invoked as a non-const
  // object.
  daemonkit::SignalSource stateful(loop, Counting{});
  (void)signals.ok();
  (void)signals.add(1);
  (void)moved_signals.remove(1);

  daemonkit::LogHandler out = daemonkit::LogHandler::to_stdout("domain");
  daemonkit::LogHandler sys = daemonkit::LogHandler::to_syslog();
  daemonkit::LogHandler null = daemonkit::LogHandler::discard("domain");
  daemonkit::LogHandler moved_handler(std::move(out));
  (void)moved_handler.id();
  daemonkit::set_thread_name("worker");
  daemonkit::set_thread_name(std::string_view("worker"), g_thread_self());

  // The three calls mix literals, std::string, std::string_view and const char * for name and
  // contents, so the parameters must take each without a cast.
  daemonkit::Status status = daemonkit::set_file_contents("state", "contents", 0600);
  status = daemonkit::set_file_contents_keep_permissions(std::string("state"), std::string_view("x"));
  const char *c_name = "state";
  status = daemonkit::set_file_contents(c_name, std::string("contents"), 0644);
  (void)status.ok();
  (void)status.domain();
  (void)status.code();
  (void)status.message();
  std::optional<std::string> encoded = daemonkit::encode_keyfile_value("text");
  // Encoding gives an optional, so an empty string stands in when there is no value to decode.
  std::string decoded = daemonkit::decode_keyfile_value(encoded.value_or(""));
  (void)decoded;
}

}  // namespace
