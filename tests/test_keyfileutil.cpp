// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of the key-file value encoding.
#include <daemonkit/keyfileutil.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/resource.h>

#include <atomic>
#include <random>
#include <string>

#include "testutil.h"

namespace {

std::atomic<bool> encoder_returns_null{false};

}  // namespace

// Interposed so that the encoder's "nothing returned" case, which GLib never
// produces on its own, can be reached.
extern "C" gchar *g_base64_encode(const guchar *data, gsize len) {
  using RealFn = gchar *(*)(const guchar *, gsize);
  static RealFn real = reinterpret_cast<RealFn>(dlsym(RTLD_NEXT, "g_base64_encode"));
  if (encoder_returns_null.load()) return nullptr;
  return real(data, len);
}

namespace {

// An encoder written from RFC 4648 alone, so the library is not checked
// against the GLib code it is built on.
std::string reference_base64(const std::string &bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  auto byte = [&](size_t at) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[at])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int shift = 18; shift >= 0; shift -= 6)
      out += alphabet[(group >> shift) & 63];
  }
  if (bytes.size() - i == 1) {
    unsigned group = byte(i) << 16;
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    unsigned group = byte(i) << 16 | byte(i + 1) << 8;
    out += alphabet[group >> 18];
    out += alphabet[(group >> 12) & 63];
    out += alphabet[(group >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string percent_padded(std::string encoded) {
  for (size_t end = encoded.size(); end > 0 && encoded[end - 1] == '='; --end)
    encoded[end - 1] = '%';
  return encoded;
}

// Owns a result of the library.
struct Owned {
  gchar *value;
  explicit Owned(gchar *v) : value(v) {}
  ~Owned() { g_free(value); }
  Owned(const Owned &) = delete;
  Owned &operator=(const Owned &) = delete;
};

}  // namespace

TEST(KeyfileEncode, Vectors) {
  const struct {
    const char *plain;
    const char *encoded;
  } cases[] = {
      {"a", "YQ%%"},         {"ab", "YWI%"},        {"abc", "YWJj"},
      {"abcd", "YWJjZA%%"},  {"abcde", "YWJjZGU%"}, {"abcdef", "YWJjZGVm"},
      {"a=b%c", "YT1iJWM%"}, {"\xff\xfe", "//4%"},  {"key = value\n", "a2V5ID0gdmFsdWUK"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.plain);
    Owned encoded(keyfile_encode(c.plain));
    ASSERT_NE(encoded.value, nullptr);
    EXPECT_STREQ(encoded.value, c.encoded);
  }
}

TEST(KeyfileEncode, EmptyStringHasNoEncodedForm) {
  dktest::LogCapture logs;
  EXPECT_EQ(keyfile_encode(""), nullptr);
  EXPECT_TRUE(logs.records().empty());
}

// Decoding heap copies of exactly the input's size, so that a read before
// the first or after the last character is caught under AddressSanitizer;
// the expected bytes include any zero byte the text decodes to, and the
// result must hold a zero byte right after them.
TEST(KeyfileDecode, Vectors) {
  const struct {
    const char *encoded;
    std::string plain;
  } cases[] = {
      {"YQ%%", "a"},
      {"YQ==", "a"},
      {"YQ=%", "a"},  // mixed padding: the trailing '%' becomes '='
      {"YWI%", "ab"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YWJjZA%%", "abcd"},
      {"YWJj%", "abc"},                // surplus padding
      {"YW%J%j", "abc"},               // inner '%' go to the decoder unchanged, which skips them
      {"AA%%", std::string("\0", 1)},  // a zero byte: cut there when read as a string
      {"", ""},
      {"%", ""},
      {"%%", ""},
      {"%%%%", std::string("\0", 1)},  // all of it is padding: "====" gives one zero byte
      {"%%%%%%%%", std::string("\0\0", 2)},
      {"!!!!", ""},  // not Base64: the decoder skips what it does not know
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("\"") + c.encoded + "\"");
    gchar *input = g_strdup(c.encoded);
    Owned decoded(keyfile_decode(input));
    EXPECT_STREQ(input, c.encoded) << "the caller's string was changed";
    g_free(input);
    ASSERT_NE(decoded.value, nullptr);
    EXPECT_EQ(std::string(decoded.value, c.plain.size() + 1), c.plain + std::string("\0", 1));
  }
}

TEST(KeyfileDecode, LongRunOfPercent) {
  for (size_t n : {1, 2, 3, 4, 5, 31, 32, 33, 64, 1000}) {
    SCOPED_TRACE(n);
    gchar *input = static_cast<gchar *>(g_malloc(n + 1));
    memset(input, '%', n);
    input[n] = '\0';
    Owned decoded(keyfile_decode(input));
    ASSERT_NE(decoded.value, nullptr);
    // Every group of four '=' decodes to one zero byte.
    for (size_t i = 0; i < n / 4; ++i)
      EXPECT_EQ(decoded.value[i], '\0');
    EXPECT_EQ(decoded.value[n / 4], '\0');
    g_free(input);
  }
}

TEST(KeyfileEncoding, NullArguments) {
  const struct {
    gchar *(*fn)(const gchar *);
    const char *message;
  } cases[] = {
      {keyfile_encode, "keyfile_encode: assertion 'str != NULL' failed"},
      {keyfile_decode, "keyfile_decode: assertion 'str != NULL' failed"},
  };
  for (const auto &c : cases) {
    dktest::LogCapture logs;
    EXPECT_EQ(c.fn(nullptr), nullptr);
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, G_LOG_LEVEL_CRITICAL);
    EXPECT_EQ(records[0].message, c.message);
  }
}

// Many random strings with every byte value from 1 to 255: the encoding
// matches the reference encoder with '%' padding, and both that form and
// the '=' form decode back to the string.
TEST(KeyfileEncoding, RandomStringsAgainstReference) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> byte(1, 255);
  std::uniform_int_distribution<int> length(1, 200);

  std::vector<std::string> inputs;
  std::string every_byte;
  for (int b = 1; b <= 255; ++b)
    every_byte += static_cast<char>(b);
  for (size_t shift = 0; shift < 3; ++shift)
    inputs.push_back(every_byte.substr(shift));
  for (int i = 0; i < 3000; ++i) {
    std::string s(static_cast<size_t>(length(random)), '\0');
    for (auto &ch : s)
      ch = static_cast<char>(byte(random));
    inputs.push_back(std::move(s));
  }

  for (const auto &plain : inputs) {
    const std::string reference = reference_base64(plain);
    Owned encoded(keyfile_encode(plain.c_str()));
    ASSERT_NE(encoded.value, nullptr);
    ASSERT_EQ(encoded.value, percent_padded(reference));
    Owned decoded(keyfile_decode(encoded.value));
    ASSERT_NE(decoded.value, nullptr);
    ASSERT_EQ(decoded.value, plain);
    Owned decoded_plain_padding(keyfile_decode(reference.c_str()));
    ASSERT_EQ(decoded_plain_padding.value, plain);
  }
}

// The reference encoder itself agrees with coreutils' base64 on buffers
// holding every byte value, with each of the three padding lengths.
TEST(KeyfileEncoding, ReferenceAgreesWithCoreutils) {
  gchar *tool = g_find_program_in_path("base64");
  if (tool == nullptr) GTEST_SKIP() << "no base64 program";
  dktest::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::mt19937 random(12345);
  for (size_t size : {65535, 65536, 65537}) {
    SCOPED_TRACE(size);
    std::string data(size, '\0');
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = static_cast<char>(i < 256 ? i : random() & 0xff);
    const std::string path = dir.file("data");
    ASSERT_TRUE(g_file_set_contents(path.c_str(), data.data(), static_cast<gssize>(data.size()), nullptr));

    gchar *argv[] = {tool, const_cast<gchar *>("-w0"), const_cast<gchar *>(path.c_str()), nullptr};
    gchar *out = nullptr;
    gint status = 0;
    GError *error = nullptr;
    ASSERT_TRUE(g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &out,
                             nullptr, &status, &error))
        << (error ? error->message : "");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(std::string(out), reference_base64(data));
    g_free(out);
  }
  g_free(tool);
}

TEST(KeyfileEncode, EncoderReturningNothingIsFatal) {
  auto child = dktest::run_forked([] {
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    encoder_returns_null = true;
    gchar *encoded = keyfile_encode("abc");
    g_free(encoded);
    return 0;
  });
  ASSERT_TRUE(child.exited);
  EXPECT_TRUE(WIFSIGNALED(child.status) && WTERMSIG(child.status) == SIGABRT) << child.output;
  EXPECT_NE(child.output.find("keyfileutil.cpp:"), std::string::npos) << child.output;
  EXPECT_NE(child.output.find(":keyfile_encode: assertion failed: (tmp != NULL)"), std::string::npos)
      << child.output;
}
