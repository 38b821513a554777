// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Fuzzes keyfile_decode() with arbitrary text: it must stay inside the
// caller's string and inside its own result, leave the caller's string as
// it was, and give exactly what GLib's decoder gives for the text with its
// trailing '%' turned into '=', followed by a zero byte.
#include <daemonkit/keyfileutil.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  size_t length;
  char *text = fuzz_input_string(data, size, &length);

  gchar *decoded = keyfile_decode(text);
  if (decoded == nullptr || memcmp(text, data, length) != 0 || text[length] != '\0') abort();

  // The straightforward reading of the encoding: convert the trailing run
  // of '%' on a copy, then decode it.
  gchar *converted = g_strdup(text);
  for (size_t i = length; i > 0 && converted[i - 1] == '%'; --i)
    converted[i - 1] = '=';
  gsize expected_length = 0;
  guchar *expected = g_base64_decode(converted, &expected_length);
  if (expected_length > length / 4 * 3) abort();
  // Reads the result up to and including the zero byte after the data,
  // which must be inside the allocation.
  if (memcmp(decoded, expected, expected_length) != 0 || decoded[expected_length] != '\0') abort();

  g_free(expected);
  g_free(converted);
  g_free(decoded);
  free(text);
  return 0;
}
