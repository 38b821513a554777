/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Compiled (not run) by check_version_macros.cmake with
 * DAEMONKIT_VERSION_MIN_REQUIRED / _MAX_ALLOWED set in several ways: each
 * USE_0_x calls a function of release 0.x; IGNORE_RESULT drops a result
 * that must be freed. */
#include <daemonkit/keyfileutil.h>
#include <daemonkit/version.h>

/* No public function is new in the headers' own release in every tree, so a
 * declaration of the test's own stands for one. */
DAEMONKIT_AVAILABLE_IN_0_3 int version_macros_new_in_0_3(void);

int main(void) {
  int result = 0;
#ifdef USE_0_1
  g_free(keyfile_encode("x"));
#endif
#ifdef USE_0_2
  result += daemonkit_check_version(0, 1, 0) != NULL;
#endif
#ifdef USE_0_3
  result += version_macros_new_in_0_3();
#endif
#ifdef IGNORE_RESULT
  /* Loses the encoded string: a warning. */
  keyfile_encode("x");
#endif
  return result;
}
