/* SPDX-FileCopyrightText: Copyright The daemonkit authors
 * SPDX-License-Identifier: LGPL-2.1-or-later
 *
 * The target side of the power-cut test (scripts/run-powercut).
 *
 *   powercut_writer write DIR FIRST [COUNT]
 *     replaces DIR/target with versions FIRST, FIRST + 1, ... until killed
 *     (or COUNT of them, starting at the even one of FIRST and FIRST + 1),
 *     and prints "S N" before version N's call and "A N" after it returned,
 *     each drained to the terminal before going on, so that what the other
 *     end has read is what happened: an "A N" it has read was acknowledged,
 *     and no call started without its "S N" having been sent.
 *   powercut_writer write-durable DIR FIRST [COUNT]
 *     the same with daemonkit_file_replace() and DAEMONKIT_FILE_REPLACE_DURABLE
 *     (scripts/run-crash-states: no acknowledged version may be lost)
 *   powercut_writer write-in-place DIR FIRST [COUNT]
 *     the same, but rewrites the target in place (truncate, write, chmod),
 *     as a replacement that is not atomic would: the seeded fault that the
 *     check must catch (POWERCUT_SEEDED=1 scripts/run-powercut).
 *   powercut_writer check DIR
 *     prints what DIR holds: "V N MODE SIZE" when DIR/target is version N
 *     whole, "MISSING" when there is no target, "BAD why" when it is no
 *     version byte for byte; then "LEFTOVER NAME SIZE" for each temporary
 *     file ("target.XXXXXX") beside it, which it removes, and "STRAY NAME"
 *     for anything else. Exits 0 unless DIR cannot be read.
 *
 * The versions are those of powercut_version.h. Even versions are written
 * with g_file_set_contents_with_permissions() (or daemonkit_file_replace()
 * with a mode) and the mode taken from the number, odd ones with
 * g_file_set_contents_keep_permissions() (or DAEMONKIT_FILE_REPLACE_KEEP_MODE);
 * the mode changes only every fourth version, so an odd version keeps the
 * mode its even predecessor set: version N's mode is always
 * powercut_mode(N). */
#include <daemonkit/filecontents.h>
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "powercut_version.h"

static void report(const char *what, unsigned long n) {
  printf("%s %lu\n", what, n);
  fflush(stdout);
  /* Not a terminal when run by hand into a pipe: then there is no one to
   * wait for. */
  while (tcdrain(STDOUT_FILENO) != 0 && errno == EINTR) {
  }
}

/* The seeded fault: no temporary file, no flush. */
static gboolean rewrite_in_place(const char *target, const gchar *contents, size_t length, mode_t mode,
                                 GError **error) {
  FILE *file = fopen(target, "wb");
  if (file == NULL || fwrite(contents, 1, length, file) != length || fclose(file) != 0 ||
      chmod(target, mode) != 0) {
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(errno), "in place: %s", g_strerror(errno));
    return FALSE;
  }
  return TRUE;
}

enum how { HOW_REPLACE, HOW_DURABLE, HOW_IN_PLACE };

static gboolean write_version(enum how how, const char *target, unsigned long n, const gchar *contents,
                              size_t length, GError **error) {
  switch (how) {
    case HOW_IN_PLACE:
      return rewrite_in_place(target, contents, length, powercut_mode(n), error);
    case HOW_DURABLE:
      return daemonkit_file_replace(
          target, contents, (gssize)length,
          DAEMONKIT_FILE_REPLACE_DURABLE |
              (n % 2 == 0 ? DAEMONKIT_FILE_REPLACE_NONE : DAEMONKIT_FILE_REPLACE_KEEP_MODE),
          (gint)powercut_mode(n), error);
    case HOW_REPLACE:
      break;
  }
  return n % 2 == 0
             ? g_file_set_contents_with_permissions(target, contents, (gssize)length, powercut_mode(n), error)
             : g_file_set_contents_keep_permissions(target, contents, (gssize)length, error);
}

static int write_versions(const char *dir, unsigned long first, unsigned long count, enum how how) {
  gchar *target = g_build_filename(dir, "target", NULL);
  if (g_mkdir_with_parents(dir, 0755) != 0) {
    fprintf(stderr, "cannot make %s: %s\n", dir, g_strerror(errno));
    return 1;
  }
  /* An odd version keeps its predecessor's mode: start on an even one. */
  const unsigned long start = first + (first & 1);
  for (unsigned long n = start; count == 0 || n - start < count; n++) {
    size_t length;
    gchar *contents = make_version(n, &length);
    GError *error = NULL;
    report("S", n);
    gboolean ok = write_version(how, target, n, contents, length, &error);
    g_free(contents);
    if (!ok) {
      printf("E %lu %s\n", n, error->message);
      fflush(stdout);
      g_error_free(error);
      g_free(target);
      return 1;
    }
    report("A", n);
  }
  g_free(target);
  return 0;
}

/* Prints the verdict on DIR/target. */
static void check_target(const char *path) {
  unsigned long n;
  unsigned mode;
  unsigned long size;
  char why[160];
  switch (powercut_judge(path, &n, &mode, &size, why, sizeof why)) {
    case POWERCUT_VERSION:
      printf("V %lu %04o %lu\n", n, mode, size);
      break;
    case POWERCUT_MISSING:
      printf("MISSING\n");
      break;
    default:
      printf("BAD %s\n", why);
      break;
  }
}

static int check(const char *dir) {
  gchar *target = g_build_filename(dir, "target", NULL);
  check_target(target);
  DIR *folder = opendir(dir);
  if (folder == NULL) {
    g_free(target);
    if (errno == ENOENT) return 0;
    printf("BAD cannot read the folder: %s\n", g_strerror(errno));
    return 1;
  }
  struct dirent *entry;
  int status = 0;
  while ((errno = 0, entry = readdir(folder)) != NULL || errno != 0) {
    if (entry == NULL) {
      printf("BAD cannot read the folder: %s\n", g_strerror(errno));
      status = 1;
      break;
    }
    const char *name = entry->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strcmp(name, "target") == 0) continue;
    gchar *path = g_build_filename(dir, name, NULL);
    if (strncmp(name, "target.", 7) == 0 && strlen(name) == 13) {
      struct stat st;
      printf("LEFTOVER %s %ld\n", name, lstat(path, &st) == 0 ? (long)st.st_size : -1L);
      unlink(path);
    } else {
      printf("STRAY %s\n", name);
    }
    g_free(path);
  }
  closedir(folder);
  /* The removals must last, or the next cut counts them again. */
  sync();
  g_free(target);
  return status;
}

int main(int argc, char **argv) {
  const unsigned long count = argc == 5 ? strtoul(argv[4], NULL, 10) : 0;
  static const char *const hows[] = {"write", "write-durable", "write-in-place"};
  for (int how = 0; how < 3 && (argc == 4 || argc == 5); how++) {
    if (strcmp(argv[1], hows[how]) == 0)
      return write_versions(argv[2], strtoul(argv[3], NULL, 10), count, how);
  }
  if (argc == 3 && strcmp(argv[1], "check") == 0) return check(argv[2]);
  fprintf(stderr, "usage: %s write|write-durable|write-in-place DIR FIRST [COUNT] | check DIR\n", argv[0]);
  return 2;
}
