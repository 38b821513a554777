// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the version header and of the run-time version check.
#include <daemonkit/version.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr guint major = DAEMONKIT_MAJOR_VERSION;
constexpr guint minor = DAEMONKIT_MINOR_VERSION;
constexpr guint micro = DAEMONKIT_MICRO_VERSION;

// The macros are usable in #if, as a program uses them.
#if !DAEMONKIT_CHECK_VERSION(DAEMONKIT_MAJOR_VERSION, DAEMONKIT_MINOR_VERSION, DAEMONKIT_MICRO_VERSION)
#error "DAEMONKIT_CHECK_VERSION refuses the headers' own version"
#endif
#if DAEMONKIT_CHECK_VERSION(DAEMONKIT_MAJOR_VERSION, DAEMONKIT_MINOR_VERSION, DAEMONKIT_MICRO_VERSION + 1)
#error "DAEMONKIT_CHECK_VERSION accepts a later micro version"
#endif

struct Case {
  guint major, minor, micro;
  bool headers_at_least;  // DAEMONKIT_CHECK_VERSION
  const char *refusal;    // daemonkit_check_version(), nullptr when compatible
};

std::vector<Case> cases() {
  std::vector<Case> table = {
      {major, minor, micro, true, nullptr},
      {major, minor, 0, true, nullptr},
      {major, 0, 0, true, nullptr},
      {major, minor, micro + 1, false, "daemonkit version too old (micro mismatch)"},
      {major, minor + 1, 0, false, "daemonkit version too old (minor mismatch)"},
      {major, minor + 1, micro, false, "daemonkit version too old (minor mismatch)"},
      {major + 1, 0, 0, false, "daemonkit version too old (major mismatch)"},
      {major + 1, minor, micro, false, "daemonkit version too old (major mismatch)"},
  };
  // An older minor version is compatible whatever its micro version.
  if (minor > 0) table.push_back({major, minor - 1, micro + 7, true, nullptr});
  // Another major version is incompatible in both directions.
  if (major > 0) {
    table.push_back({major - 1, minor, micro, true, "daemonkit version too new (major mismatch)"});
    table.push_back({major - 1, minor + 1, 0, true, "daemonkit version too new (major mismatch)"});
  }
  return table;
}

std::string describe(const Case &c) {
  return std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.micro);
}

}  // namespace

// The generated header carries the project's version, which the build passes in.
TEST(Version, HeaderMatchesProjectVersion) {
  EXPECT_EQ(DK_PROJECT_VERSION,
            std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(micro));
}

// With run-time operands, as here, the macro compares an unsigned value with
// a major version of 0, which -Wtype-limits reports as always false; an
// installed header is a system header, where GCC does not say so.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtype-limits"
TEST(Version, CheckMacroTable) {
  for (const Case &c : cases()) {
    bool at_least = DAEMONKIT_CHECK_VERSION(c.major, c.minor, c.micro);
    EXPECT_EQ(c.headers_at_least, at_least) << describe(c);
  }
}
#pragma GCC diagnostic pop

TEST(Version, CheckFunctionTable) {
  for (const Case &c : cases()) {
    const gchar *refusal = daemonkit_check_version(c.major, c.minor, c.micro);
    if (c.refusal == nullptr) {
      EXPECT_EQ(nullptr, refusal) << describe(c) << ": " << refusal;
    } else {
      ASSERT_NE(nullptr, refusal) << describe(c);
      EXPECT_STREQ(c.refusal, refusal) << describe(c);
    }
  }
}

// The refusal is a static text: the same pointer every time, valid without a free.
TEST(Version, RefusalIsStatic) {
  const gchar *first = daemonkit_check_version(major + 1, 0, 0);
  const gchar *second = daemonkit_check_version(major + 1, 0, 0);
  ASSERT_NE(nullptr, first);
  EXPECT_EQ(first, second);
}
