// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Diagnostics shared by every module.
//
// GLib's own macros name the function with G_STRFUNC, which in C++ is the
// whole pretty signature; the library's messages name the bare C function as
// GLib does for C code, so these are built on __func__.
#ifndef DAEMONKIT_DIAG_H
#define DAEMONKIT_DIAG_H

#include <errno.h>
#include <glib.h>

namespace dk {

// Gives the caller back the errno it had, on every return: a handler runs
// inside whatever code logs, and a file call's caller may read errno right
// after, about the call that just failed.
class ErrnoKept {
 public:
  ErrnoKept() : saved_(errno) {}
  ~ErrnoKept() { errno = saved_; }
  ErrnoKept(const ErrnoKept &) = delete;
  ErrnoKept &operator=(const ErrnoKept &) = delete;

 private:
  const int saved_;
};

// The file's base name, computed at compile time from __FILE__.
constexpr const char *base_name(const char *path) {
  const char *base = path;
  for (const char *p = path; *p != '\0'; ++p) {
    if (*p == '/') base = p + 1;
  }
  return base;
}

}  // namespace dk

#define DK_FILE_BASE_                                    \
  ([] {                                                  \
    constexpr const char *dk_file_ = dk::base_name(__FILE__); \
    return dk_file_;                                     \
  }())

// "FILE:LINE [function]  text" under the default log domain.
#define DK_LOG_(level, fmt, ...) \
  g_log(nullptr, (level), "%s:%d [%s]  " fmt, DK_FILE_BASE_, __LINE__, __func__, ##__VA_ARGS__)
#define DK_CRITICAL(fmt, ...) DK_LOG_(G_LOG_LEVEL_CRITICAL, fmt, ##__VA_ARGS__)
#define DK_WARNING(fmt, ...) DK_LOG_(G_LOG_LEVEL_WARNING, fmt, ##__VA_ARGS__)

// Precondition checks: GLib's "function: assertion 'expr' failed" critical.
#define DK_RETURN_IF_FAIL(expr)                              \
  do {                                                       \
    if (G_LIKELY(expr)) {                                    \
    } else {                                                 \
      g_return_if_fail_warning(nullptr, __func__, #expr);    \
      return;                                                \
    }                                                        \
  } while (0)

#define DK_RETURN_VAL_IF_FAIL(expr, val)                     \
  do {                                                       \
    if (G_LIKELY(expr)) {                                    \
    } else {                                                 \
      g_return_if_fail_warning(nullptr, __func__, #expr);    \
      return (val);                                          \
    }                                                        \
  } while (0)

// Broken invariants: GLib's fatal assertion message, then abort. Never
// compiled out.
#define DK_ASSERT(expr)                                                              \
  do {                                                                               \
    if (G_LIKELY(expr)) {                                                            \
    } else {                                                                         \
      g_assertion_message_expr(nullptr, DK_FILE_BASE_, __LINE__, __func__, #expr);   \
    }                                                                                \
  } while (0)

// A place where another thread may run: a lock taken or released, a waiter
// or a context woken, shared state published, a thread created, a GLib
// callback entered. In a build with -DDAEMONKIT_PERTURB=ON each point pauses
// for a pseudo-random while (src/perturb.cpp) to widen the windows between
// threads; otherwise it is nothing at all. Never used in a signal handler:
// the pause is not async-signal-safe.
#ifdef DAEMONKIT_PERTURB
namespace dk {
void perturb();
}  // namespace dk
#define DK_PERTURB() dk::perturb()
#else
#define DK_PERTURB() \
  do {               \
  } while (0)
#endif

#endif  // DAEMONKIT_DIAG_H
