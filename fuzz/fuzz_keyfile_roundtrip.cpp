// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Fuzzes keyfile_encode() and keyfile_decode() together: every non-empty
// string encodes to Base64 text of the expected length, with only its
// trailing padding written as '%', and decodes back to itself.
#include <daemonkit/keyfileutil.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_input.h"

namespace {

bool is_base64_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t length;
  char *text = fuzz_input_string(data, size, &length);

  gchar *encoded = keyfile_encode(text);
  if (length == 0) {
    if (encoded != nullptr) abort();
    free(text);
    return 0;
  }
  if (encoded == nullptr) abort();

  const size_t encoded_length = strlen(encoded);
  if (encoded_length != (length + 2) / 3 * 4) abort();
  const size_t padding = (3 - length % 3) % 3;
  for (size_t i = 0; i < encoded_length; ++i) {
    const bool in_padding = i >= encoded_length - padding;
    if (in_padding ? encoded[i] != '%' : !is_base64_character(encoded[i])) abort();
  }

  gchar *decoded = keyfile_decode(encoded);
  if (decoded == nullptr || memcmp(decoded, text, length + 1) != 0) abort();

  g_free(decoded);
  g_free(encoded);
  free(text);
  return 0;
}
