/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Every public header compiles as C99, and every exported function links. */
#include <daemonkit/commandsource.h>
#include <daemonkit/filecontents.h>
#include <daemonkit/keyfileutil.h>
#include <daemonkit/logging.h>
#include <daemonkit/mainloop.h>
#include <daemonkit/signalsource.h>
#include <daemonkit/version.h>

#include <stdio.h>
#include <string.h>

/* Links against the exported C functions by taking the address of each one, then makes a few calls
   that need no set-up. Each failed check returns its own exit code from 1 to 7, which tells where
   the run stopped. The table is only compared with NULL and counted, so no function is ever called
   through this common pointer type. */
typedef void (*AnyFunction)(void);

int main(void) {
  /* Referencing each function makes a missing export a link failure. */
  AnyFunction functions[] = {
      (AnyFunction)mainloop_start,
      (AnyFunction)mainloop_stop,
      (AnyFunction)mainloop_get_loop_object,
      (AnyFunction)command_source_register_mainloop_thread,
      (AnyFunction)command_source_get_mainloop_thread,
      (AnyFunction)command_source_new,
      (AnyFunction)command_source_new_full,
      (AnyFunction)command_source_dispose,
      (AnyFunction)command_source_free,
      (AnyFunction)command_source_get_command_count,
      (AnyFunction)command_source_execute,
      (AnyFunction)command_source_execute_async,
      (AnyFunction)command_source_run,
      (AnyFunction)command_source_run_async,
      (AnyFunction)command_source_execute_async_full,
      (AnyFunction)command_source_run_async_full,
      (AnyFunction)command_source_execute_until,
      (AnyFunction)command_source_run_until,
      (AnyFunction)command_source_wait_for_mainloop,
      (AnyFunction)signal_source_attach,
      (AnyFunction)signal_source_register,
      (AnyFunction)signal_source_unregister,
      (AnyFunction)signal_source_free,
      (AnyFunction)signal_source_attach_full,
      (AnyFunction)f_log_null,
      (AnyFunction)f_log_null_domain,
      (AnyFunction)f_log_syslog,
      (AnyFunction)f_log_syslog_domain,
      (AnyFunction)f_log_stdout,
      (AnyFunction)f_log_stdout_domain,
      (AnyFunction)f_log_set_thread_name1,
      (AnyFunction)f_log_cleanup,
      (AnyFunction)f_log_stdout_writer,
      (AnyFunction)f_log_syslog_writer,
      (AnyFunction)f_log_null_writer,
      (AnyFunction)keyfile_encode,
      (AnyFunction)keyfile_decode,
      (AnyFunction)g_file_set_contents_with_permissions,
      (AnyFunction)g_file_set_contents_keep_permissions,
      (AnyFunction)daemonkit_check_version,
  };
  size_t i;
  for (i = 0; i < sizeof functions / sizeof functions[0]; i++) {
    if (functions[i] == NULL) return 1;
  }

  /* A few calls that need no set-up. */
  if (!mainloop_start()) return 2;
  if (mainloop_get_loop_object() == NULL) return 3;
  /* The first stop matches the start above and must succeed; the second has no start left to match
     and must return false. */
  if (!mainloop_stop()) return 4;
  if (mainloop_stop()) return 5;
  {
    gchar *encoded = keyfile_encode("ab");
    gchar *decoded = keyfile_decode(encoded);
    /* The expected text is the Base64 of the bytes "ab", "YWI=", with '%' in place of the padding
       '='. Both results are freed before the check returns, and g_free() accepts NULL. */
    int ok = encoded != NULL && strcmp(encoded, "YWI%") == 0 && decoded != NULL && strcmp(decoded, "ab") == 0;
    g_free(encoded);
    g_free(decoded);
    if (!ok) return 6;
  }
  /* NULL means the library is new enough for these headers. Headers at 2.3.1 with a library at
     2.3.0 would give the micro mismatch message and exit code 7, while a library at 2.4.0 would
     pass, because micro is compared only when the minors are equal. */
  if (daemonkit_check_version(DAEMONKIT_MAJOR_VERSION, DAEMONKIT_MINOR_VERSION, DAEMONKIT_MICRO_VERSION) !=
      NULL)
    return 7;
  /* Neither a log handler nor a signal source was set up here, so both clean-up calls must cope
     with having nothing to release. */
  f_log_cleanup();
  signal_source_free();
  printf("c_headers: %u functions linked\n", (unsigned)(sizeof functions / sizeof functions[0]));
  return 0;
}
