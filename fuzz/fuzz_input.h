// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared by the fuzz targets.
#ifndef DAEMONKIT_FUZZ_INPUT_H
#define DAEMONKIT_FUZZ_INPUT_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// The input up to its first zero byte, as a heap string of exactly that size:
// a read before its start or past its NUL is an error that AddressSanitizer
// reports. Sets @length to the string's length; release with free().
inline char *fuzz_input_string(const uint8_t *data, size_t size, size_t *length) {
  *length = strnlen(reinterpret_cast<const char *>(data), size);
  char *text = static_cast<char *>(malloc(*length + 1));
  memcpy(text, data, *length);
  text[*length] = '\0';
  return text;
}

#endif  // DAEMONKIT_FUZZ_INPUT_H
