// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Key-file value encoding: Base64 whose trailing '=' padding is written as
// '%', because '=' separates keys from values in a key file.
#include "daemonkit/keyfileutil.h"

#include <string.h>

#include "diag.h"

namespace {

// Padding handed to the decoder in place of the caller's trailing '%'.
constexpr char kPadding[] = "================================";
constexpr size_t kPaddingChunk = sizeof kPadding - 1;

constexpr size_t encoded_length(size_t length) {
  return (length + 2) / 3 * 4;
}

// What g_base64_decode_step() may write for @length characters of text fed
// in any number of pieces from a fresh state: three bytes per complete group
// of four, plus the three that GLib's documentation tells callers to allow.
constexpr size_t max_decoded_length(size_t length) {
  return length / 4 * 3 + 3;
}

}  // namespace

extern "C" DAEMONKIT_API gchar *keyfile_encode(const gchar *str) {
  DK_RETURN_VAL_IF_FAIL(str != NULL, NULL);

  const size_t length = strlen(str);
  if (length == 0) return NULL;

  gchar *tmp = g_base64_encode(reinterpret_cast<const guchar *>(str), length);
  DK_ASSERT(tmp != NULL);
  // Base64 without line breaks is exactly four characters per started group
  // of three bytes. Knowing the end spares a strlen() over bytes that were
  // just written, which costs a fifth of the time for short values.
  for (gchar *end = tmp + encoded_length(length); end != tmp && end[-1] == '='; --end) {
    end[-1] = '%';
  }
  return tmp;
}

// The decoder is fed the caller's text without its trailing run of '%' and
// then as many '=' as the run was long. GLib's decoder is a stream decoder,
// so the bytes are exactly those of decoding a copy whose trailing '%' were
// turned into '=', without making the copy and without ever writing to the
// caller's string.
//
// g_base64_decode() is not used: it returns the decoded length separately
// and does not promise a zero byte after the data, which callers of this
// function read as a string.
extern "C" DAEMONKIT_API gchar *keyfile_decode(const gchar *str) {
  DK_RETURN_VAL_IF_FAIL(str != NULL, NULL);

  const size_t length = strlen(str);
  size_t text_length = length;
  while (text_length > 0 && str[text_length - 1] == '%')
    --text_length;

  auto *out = static_cast<guchar *>(g_malloc(max_decoded_length(length) + 1));
  gint state = 0;
  guint save = 0;
  size_t decoded = g_base64_decode_step(str, text_length, out, &state, &save);
  for (size_t padding = length - text_length; padding > 0;) {
    const size_t chunk = padding < kPaddingChunk ? padding : kPaddingChunk;
    decoded += g_base64_decode_step(kPadding, chunk, out + decoded, &state, &save);
    padding -= chunk;
  }
  out[decoded] = '\0';
  return reinterpret_cast<gchar *>(out);
}
