// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// The version of the library itself, for programs that check at run time
// what they were linked against.
#include "daemonkit/version.h"

namespace {

// The version this library was built as, which is what a caller of
// daemonkit_check_version() is loaded with, whatever headers it saw.
constexpr guint built_major = DAEMONKIT_MAJOR_VERSION;
constexpr guint built_minor = DAEMONKIT_MINOR_VERSION;
constexpr guint built_micro = DAEMONKIT_MICRO_VERSION;

}  // namespace

const gchar *daemonkit_check_version(guint required_major, guint required_minor, guint required_micro) {
  if (required_major > built_major) return "daemonkit version too old (major mismatch)";
  if (required_major != built_major) return "daemonkit version too new (major mismatch)";
  if (required_minor > built_minor) return "daemonkit version too old (minor mismatch)";
  if (required_minor == built_minor && required_micro > built_micro)
    return "daemonkit version too old (micro mismatch)";
  return nullptr;
}
