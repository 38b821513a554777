/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Replacing a file atomically, with chosen or kept permission bits. */
#include <daemonkit/filecontents.h>
#include <glib/gstdio.h>

#include <stdio.h>
#include <sys/stat.h>

static unsigned mode_of(const gchar *path) {
  GStatBuf st;
  return g_stat(path, &st) == 0 ? (unsigned)(st.st_mode & 07777) : 0u;
}

static gboolean demo(const gchar *dir, GError **error) {
  gchar *path = g_build_filename(dir, "secret.conf", NULL);
  gboolean ok = FALSE;

  /* A new file gets exactly 0600, whatever the umask; then replacing it
   * keeps 0600, and the last replacement also survives a power cut right
   * after it returns. Readers see either the old file or the new one. */
  if (g_file_set_contents_with_permissions(path, "token=1\n", -1, 0600, error) &&
      g_file_set_contents_keep_permissions(path, "token=2\n", -1, error) &&
      daemonkit_file_replace(path, "token=3\n", -1,
                             DAEMONKIT_FILE_REPLACE_KEEP_MODE | DAEMONKIT_FILE_REPLACE_DURABLE, 0, error)) {
    gchar *contents = NULL;
    g_file_get_contents(path, &contents, NULL, NULL);
    printf("mode %o, contents %s", mode_of(path), contents);
    ok = mode_of(path) == 0600 && g_strcmp0(contents, "token=3\n") == 0;
    g_free(contents);
    g_remove(path);
  }
  g_free(path);
  return ok;
}

int main(void) {
  GError *error = NULL;
  gchar *dir = g_dir_make_tmp("filecontents-XXXXXX", &error);
  if (dir == NULL) return 1;
  gboolean ok = demo(dir, &error);
  if (error != NULL) {
    fprintf(stderr, "%s\n", error->message);
    g_clear_error(&error);
  }

  /* Failures come back as a GError of G_FILE_ERROR; the target is untouched
   * and no temporary file stays behind. */
  gchar *missing = g_build_filename(dir, "no-such-dir", "file", NULL);
  if (g_file_set_contents_keep_permissions(missing, "x", 1, &error)) {
    ok = FALSE;
  } else {
    printf("expected failure: %s\n", error->message);
    ok = ok && g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT);
    g_clear_error(&error);
  }
  g_free(missing);

  g_rmdir(dir);
  g_free(dir);
  return ok ? 0 : 2;
}
