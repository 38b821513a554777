/* SPDX-FileCopyrightText: Copyright The daemonkit authors */
/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* collectord: a sample collector daemon built on daemonkit.
 *
 * Worker threads take readings from simulated sensors and hand them to the
 * shared main loop's thread, which owns every piece of collector state:
 *
 *   main thread   parses the options, starts everything, sleeps until a stop
 *                 is requested, then tears everything down in order.
 *   "mainloop"    the library's loop thread. It aggregates the readings,
 *                 answers the workers' questions, writes the state file
 *                 periodically and handles SIGHUP, SIGUSR1, SIGTERM, SIGINT.
 *   "worker-N"    one thread per sensor.
 *
 * Because only the loop thread touches the collector state, none of it needs
 * a lock: the workers reach it only through two command sources.
 *
 *   commands  (dispatcher mode)  CMD_READING, posted without waiting, carries
 *             one reading; CMD_GET_SETTINGS, a synchronous call, copies the
 *             current settings into the worker's own frame; CMD_DRAIN, a
 *             synchronous no-op, returns once every reading queued before it
 *             has been aggregated.
 *   runner    (runner mode)  closures: alarm changes from the workers, the
 *             first state write and the final one that the main thread runs
 *             at shutdown.
 *
 * Under a service manager (systemd's Type=notify, see collectord.service) the
 * loop thread reports readiness once the first state is written, pings the
 * watchdog and says when it stops: through libsystemd's sd_notify() where the
 * build found it, otherwise through a small sender of its own below.
 *
 * Everything that comes from outside (paths, configuration and state text,
 * error messages quoting them) is escaped before it is logged, so no file
 * can forge a log line; only printable ASCII reaches the log. Errors about a
 * file name it, and the line or key, but never quote what it holds.
 *
 * The state directory is the daemon's alone: a lock file there keeps a second
 * instance out, the files it reads are not followed through links and must
 * belong to root or to the daemon's user, and at start it removes the
 * temporary files that killed writes left. A first state write that fails
 * ends the start; later failures are logged at a bounded rate.
 */
/* 64-bit offsets and inode numbers on 32-bit targets too: without them
 * readdir() and stat() fail with EOVERFLOW on a file system that hands out
 * large ones (as a 64-bit kernel does to a 32-bit program). */
#define _FILE_OFFSET_BITS 64
#define G_LOG_DOMAIN "collectord"

#include <daemonkit/commandsource.h>
#include <daemonkit/filecontents.h>
#include <daemonkit/keyfileutil.h>
#include <daemonkit/logging.h>
#include <daemonkit/mainloop.h>
#include <daemonkit/signalsource.h>
#include <glib.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#ifdef COLLECTORD_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

#define STATE_FILE_NAME "collectord.state"
#define CONFIG_GROUP "collector"
#define MAX_WORKERS 16
/* Far more than a configuration or a state file of this daemon holds; a
 * larger file is refused rather than read into memory. */
#define MAX_FILE_SIZE (64 * 1024)
/* The label is the only text of any length in the state file, where it is
 * stored Base64-encoded (a third larger): bounded so that the state file
 * stays well under MAX_FILE_SIZE and is read back at the next start. */
#define MAX_LABEL_BYTES (16 * 1024)

enum { CMD_READING = 1, CMD_GET_SETTINGS, CMD_DRAIN };

/* What the workers ask the loop thread for before each reading. */
typedef struct {
  gdouble scale;
  gdouble threshold;
  guint generation; /* counts successful configuration loads */
} Settings;

typedef struct {
  guint worker;
  gdouble value;
} Reading;

typedef struct {
  guint worker;
  gboolean raised;
  gdouble value;
  gdouble threshold;
} AlarmChange;

typedef struct {
  gchar name[16];
  guint readings;
  guint alarms;
  gdouble sum;
  gdouble min;
  gdouble max;
  gdouble last;
} WorkerStats;

typedef struct App App;

typedef struct {
  App *app;
  guint index;
  gchar name[16];
  GThread *thread;
} Worker;

struct App {
  /* Options: set by main before any other thread exists, then only read. */
  gchar *state_path;
  gchar *config_path;
  gchar *state_dir;
  gchar *state_path_text; /* the paths escaped, for the log */
  gchar *state_dir_text;
  gchar *config_path_text;
  gboolean to_syslog; /* the log goes to syslog, not standard output */
  guint n_workers;
  guint interval_ms;
  guint write_interval_ms;
  gboolean verbose;

  /* Loop-owned state: after start-up only the loop thread touches it (the
   * main thread again once the loop thread has been joined). */
  gchar *label;
  Settings settings;
  WorkerStats stats[MAX_WORKERS];
  guint readings;
  guint alarms;
  guint writes;
  guint reloads;
  gint run;
  gboolean ready;         /* READY=1 sent to the service manager */
  gboolean notify_failed; /* its failure already logged */
  gboolean first_written; /* the first state write succeeded */
  guint failed_writes;    /* periodic writes failed in a row */
  gint64 failure_logged_at;

  CommandSource *commands;
  CommandSource *runner;
  GSource *write_timer;
  GSource *watchdog_timer; /* NULL without a watchdog */
  Worker workers[MAX_WORKERS];

  /* Stop requests: the flags are atomic; the mutex and the conditions only
   * serve the sleeping threads. */
  GMutex lock;
  GCond stop_cond;   /* the main thread waits for stop_requested */
  GCond worker_cond; /* workers sleep on it between readings */
  gint stop_requested;
  gint workers_stopping;
};

/* ---- text for the log ---- */

/* A copy of @text that cannot break or forge a log line: only printable
 * ASCII passes. '"' and '\\' and the control characters are escaped as in C,
 * any other character of valid UTF-8 as \uXXXX (\UXXXXXXXX above the BMP),
 * so neither C1 controls nor U+2028 reach a log reader as such, and a byte
 * that is not UTF-8 as \xXX. Freed with g_free(). */
static gchar *printable(const gchar *text) {
  if (text == NULL) text = "";
  GString *out = g_string_sized_new(strlen(text) + 16);
  const gchar *p = text;
  while (*p != '\0') {
    guchar c = (guchar)*p;
    if (c >= 0x20 && c < 0x7f) {
      if (c == '"' || c == '\\') g_string_append_c(out, '\\');
      g_string_append_c(out, (gchar)c);
      p++;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\n':
          g_string_append(out, "\\n");
          break;
        case '\r':
          g_string_append(out, "\\r");
          break;
        case '\t':
          g_string_append(out, "\\t");
          break;
        case '\b':
          g_string_append(out, "\\b");
          break;
        case '\f':
          g_string_append(out, "\\f");
          break;
        default:
          g_string_append_printf(out, "\\%03o", c);
          break;
      }
      p++;
      continue;
    }
    gunichar ch = g_utf8_get_char_validated(p, -1);
    if (ch == (gunichar)-1 || ch == (gunichar)-2) {
      g_string_append_printf(out, "\\x%02x", c);
      p++;
    } else {
      g_string_append_printf(out, ch > 0xffff ? "\\U%08x" : "\\u%04x", (guint)ch);
      p = g_utf8_next_char(p);
    }
  }
  return g_string_free(out, FALSE);
}

/* Counters are written to the state file as gint and never wrap: they stop
 * at G_MAXINT. */
static void count_up(guint *counter) {
  if (*counter < G_MAXINT) (*counter)++;
}

/* ---- reading a small file without blocking ---- */

/* Sets @error to "@what: @reason", @what being the escaped name of the file
 * (and a line or a key in it). Messages never quote a file's contents: a
 * file planted in the daemon's way might be one that only root may read. */
static void set_file_error(GError **error, GQuark domain, gint code, const gchar *what, const gchar *format,
                           ...) G_GNUC_PRINTF(5, 6);
static void set_file_error(GError **error, GQuark domain, gint code, const gchar *what, const gchar *format,
                           ...) {
  va_list args;
  va_start(args, format);
  gchar *reason = g_strdup_vprintf(format, args);
  va_end(args);
  g_set_error(error, domain, code, "%s: %s", what, reason);
  g_free(reason);
}

/* Opens the regular file @path for reading, refusing what someone may have
 * put in the daemon's way: a symbolic link (O_NOFOLLOW), anything that is
 * not a regular file (checked on the open descriptor, so nothing can be
 * swapped in after the check), and a file that belongs neither to the
 * daemon's user nor to root. O_NONBLOCK keeps open() from waiting for a
 * FIFO's writer. @path_text names the file in errors (G_FILE_ERROR, NOENT for
 * a missing file). Returns the descriptor, -1 on error; *@st is its fstat(). */
static int open_own_file(const gchar *path, const gchar *path_text, struct stat *st, GError **error) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd;
  do
    fd = open(path, flags);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    int saved = errno;
    if (saved == ELOOP)
      set_file_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, path_text, "a symbolic link, not followed");
    else
      set_file_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), path_text, "cannot open: %s",
                     g_strerror(saved));
    return -1;
  }
  if (fstat(fd, st) != 0) {
    int saved = errno;
    set_file_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), path_text, "cannot read: %s",
                   g_strerror(saved));
  } else if (!S_ISREG(st->st_mode)) {
    set_file_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, path_text, "not a regular file");
  } else if (st->st_uid != 0 && st->st_uid != geteuid()) {
    set_file_error(error, G_FILE_ERROR, G_FILE_ERROR_PERM, path_text,
                   "belongs to user %u, neither root nor this daemon's user", (guint)st->st_uid);
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

/* Reads the file @path (see open_own_file()), at most MAX_FILE_SIZE bytes,
 * into a new NUL-terminated buffer. */
static gboolean read_small_file(const gchar *path, const gchar *path_text, gchar **contents, gsize *length,
                                GError **error) {
  struct stat st;
  int fd = open_own_file(path, path_text, &st, error);
  if (fd < 0) return FALSE;
  gboolean ok = FALSE;
  if (st.st_size > MAX_FILE_SIZE) {
    set_file_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, path_text, "larger than %d bytes", MAX_FILE_SIZE);
  } else {
    /* One byte more than allowed tells a file that grew since fstat(). */
    gchar *buffer = g_malloc(MAX_FILE_SIZE + 2);
    gsize got = 0;
    ok = TRUE;
    while (got <= MAX_FILE_SIZE) {
      ssize_t n = read(fd, buffer + got, MAX_FILE_SIZE + 1 - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int saved = errno;
        set_file_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), path_text, "cannot read: %s",
                       g_strerror(saved));
        ok = FALSE;
        break;
      }
      if (n == 0) break;
      got += (gsize)n;
    }
    if (ok && got > MAX_FILE_SIZE) {
      set_file_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, path_text, "larger than %d bytes",
                     MAX_FILE_SIZE);
      ok = FALSE;
    }
    if (ok) {
      buffer[got] = '\0';
      *contents = buffer;
      *length = got;
    } else {
      g_free(buffer);
    }
  }
  close(fd);
  return ok;
}

/* The first line of @contents that GKeyFile would refuse, 0 when there is
 * none. Its own error quotes the line; ours gives its number instead. */
static guint first_bad_line(const gchar *contents, gsize length) {
  gboolean in_group = FALSE;
  guint number = 1;
  for (const gchar *line = contents; line < contents + length; number++) {
    const gchar *end = memchr(line, '\n', (size_t)(contents + length - line));
    if (end == NULL) end = contents + length;
    const gchar *p = line;
    while (p < end && g_ascii_isspace(*p))
      p++;
    if (p < end && *p != '#') {
      if (*p == '[') {
        in_group = TRUE;
      } else if (!in_group || memchr(p, '=', (size_t)(end - p)) == NULL) {
        return number;
      }
    }
    line = end + 1;
  }
  return 0;
}

/* Loads @path into @key_file; errors name the file and, for a line that
 * does not parse, its number. NUL bytes end the text that is parsed. */
static gboolean load_key_file(GKeyFile *key_file, const gchar *path, const gchar *path_text, GError **error) {
  gchar *contents = NULL;
  gsize length = 0;
  if (!read_small_file(path, path_text, &contents, &length, error)) return FALSE;
  length = strlen(contents);
  guint bad = first_bad_line(contents, length);
  GError *local = NULL;
  gboolean ok = bad == 0 && g_key_file_load_from_data(key_file, contents, length, G_KEY_FILE_NONE, &local);
  g_free(contents);
  if (bad != 0) {
    g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_PARSE,
                "%s, line %u: not a [group], a key=value pair in a group or a comment", path_text, bad);
  } else if (!ok) {
    /* GKeyFile's message may quote the file: say only what kind of fault. */
    gboolean encoding = g_error_matches(local, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_UNKNOWN_ENCODING);
    g_set_error(error, G_KEY_FILE_ERROR, local->code, "%s: %s", path_text,
                encoding ? "not UTF-8 text" : "not a valid key file (a group or key name is malformed)");
    g_error_free(local);
  }
  return ok;
}

/* ---- configuration (main thread at start-up, loop thread on SIGHUP) ---- */

/* A number of the configuration and the values it may take. */
typedef struct {
  const gchar *key;
  gdouble fallback;
  gdouble min, max;
  gboolean min_excluded;
  const gchar *range; /* for the error message */
} NumberKey;

static const NumberKey scale_key = {"scale", 1.0, 0.0, 1e6, TRUE, "above 0 and at most 1000000"};
static const NumberKey threshold_key = {"threshold", 25.0,  -1e9,
                                        1e9,         FALSE, "from -1000000000 to 1000000000"};

/* Frees @local, an error of GKeyFile's getters; TRUE when it only says that
 * the key or its group is missing (other errors quote the value). */
static gboolean take_missing(GError *local) {
  gboolean missing = g_error_matches(local, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND) ||
                     g_error_matches(local, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND);
  g_error_free(local);
  return missing;
}

/* A missing key takes its fallback; a value that is not a number, not a
 * finite one (nan, inf) or out of its range is an error naming the file and
 * the key. */
static gboolean get_number(GKeyFile *key_file, const gchar *path_text, const NumberKey *number,
                           gdouble *value, GError **error) {
  GError *local = NULL;
  *value = g_key_file_get_double(key_file, CONFIG_GROUP, number->key, &local);
  if (local != NULL) {
    if (take_missing(local)) {
      *value = number->fallback;
      return TRUE;
    }
    g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "%s: [%s] %s: not a number",
                path_text, CONFIG_GROUP, number->key);
    return FALSE;
  }
  if (!isfinite(*value)) {
    g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "%s: [%s] %s: not a finite number",
                path_text, CONFIG_GROUP, number->key);
    return FALSE;
  }
  if (*value > number->max || *value < number->min || (number->min_excluded && *value == number->min)) {
    g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "%s: [%s] %s: out of its range (%s)",
                path_text, CONFIG_GROUP, number->key, number->range);
    return FALSE;
  }
  return TRUE;
}

/* The label, or the default one when the key is missing. Refused: text that
 * is not UTF-8, and one longer than MAX_LABEL_BYTES (the state file stores
 * it Base64-encoded and must stay readable, see MAX_FILE_SIZE). */
static gboolean get_label(GKeyFile *key_file, const gchar *path_text, gchar **label, GError **error) {
  GError *local = NULL;
  *label = g_key_file_get_string(key_file, CONFIG_GROUP, "label", &local);
  if (local != NULL) {
    /* Some versions of GLib return the text parsed so far with the error. */
    g_clear_pointer(label, g_free);
    gboolean encoding = g_error_matches(local, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_UNKNOWN_ENCODING);
    if (take_missing(local)) {
      *label = g_strdup("collector");
      return TRUE;
    }
    g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE, "%s: [%s] label: %s", path_text,
                CONFIG_GROUP, encoding ? "not UTF-8 text" : "not valid text (a bad escape sequence)");
    return FALSE;
  }
  if (strlen(*label) > MAX_LABEL_BYTES) {
    g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                "%s: [%s] label: longer than %d bytes", path_text, CONFIG_GROUP, MAX_LABEL_BYTES);
    g_clear_pointer(label, g_free);
    return FALSE;
  }
  return TRUE;
}

/* Unknown groups and keys are most often misspelt ones ("treshold"): they
 * are not an error, but the operator hears of each. */
static void warn_unknown(GKeyFile *key_file, const gchar *path_text) {
  static const gchar *const known[] = {"label", "scale", "threshold"};
  gchar **groups = g_key_file_get_groups(key_file, NULL);
  for (gchar **group = groups; *group != NULL; group++) {
    gchar *group_text = printable(*group);
    if (strcmp(*group, CONFIG_GROUP) != 0) {
      g_warning("%s: unknown group [%s] ignored", path_text, group_text);
      g_free(group_text);
      continue;
    }
    gchar **keys = g_key_file_get_keys(key_file, *group, NULL, NULL);
    for (gchar **key = keys; key != NULL && *key != NULL; key++) {
      gboolean is_known = FALSE;
      for (gsize i = 0; i < G_N_ELEMENTS(known); i++)
        is_known = is_known || strcmp(*key, known[i]) == 0;
      if (is_known) continue;
      gchar *key_text = printable(*key);
      g_warning("%s: unknown key %s in group [%s] ignored", path_text, key_text, group_text);
      g_free(key_text);
    }
    g_strfreev(keys);
    g_free(group_text);
  }
  g_strfreev(groups);
}

/* Loads the configuration file; on failure the settings stay as they were. */
static gboolean load_config(App *app, GError **error) {
  GKeyFile *key_file = g_key_file_new();
  gdouble scale = scale_key.fallback, threshold = threshold_key.fallback;
  gchar *label = NULL;
  if (!load_key_file(key_file, app->config_path, app->config_path_text, error) ||
      !get_number(key_file, app->config_path_text, &scale_key, &scale, error) ||
      !get_number(key_file, app->config_path_text, &threshold_key, &threshold, error) ||
      !get_label(key_file, app->config_path_text, &label, error)) {
    g_key_file_free(key_file);
    return FALSE;
  }
  warn_unknown(key_file, app->config_path_text);
  g_key_file_free(key_file);

  g_free(app->label);
  app->label = label;
  app->settings.scale = scale;
  app->settings.threshold = threshold;
  count_up(&app->settings.generation);
  gchar *label_text = printable(app->label);
  g_message("configuration %u from %s: label \"%s\", scale %.2f, threshold %.2f", app->settings.generation,
            app->config_path_text, label_text, scale, threshold);
  g_free(label_text);
  return TRUE;
}

/* Logs @format with the escaped message of @error as its one argument: for
 * errors of others (GLib, the library, the system), which may quote what
 * came from outside. The daemon's own errors are escaped where built. */
static void log_error(GLogLevelFlags level, const gchar *format, const GError *error) {
  gchar *text = printable(error->message);
  g_log(G_LOG_DOMAIN, level, format, text);
  g_free(text);
}

/* ---- the service manager (loop thread) ---- */

#ifdef COLLECTORD_HAVE_LIBSYSTEMD
static gboolean notify_manager(const gchar *state, GError **error) {
  int result = sd_notify(0, state);
  if (result >= 0) return TRUE;
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(-result), "%s", g_strerror(-result));
  return FALSE;
}

/* The watchdog's period in microseconds, 0 without one. */
static guint64 watchdog_usec(void) {
  uint64_t usec = 0;
  return sd_watchdog_enabled(0, &usec) > 0 ? usec : 0;
}
#else
/* The manager's protocol: one datagram per notification, "KEY=VALUE" lines,
 * to the AF_UNIX socket that NOTIFY_SOCKET names: a path, or with a leading
 * '@' a name in the abstract namespace. No NOTIFY_SOCKET: no manager, and
 * nothing to do. Sent without waiting, so a manager that does not read
 * cannot stall the loop thread (the notification is lost instead). */
static gboolean notify_manager(const gchar *state, GError **error) {
  const gchar *name = g_getenv("NOTIFY_SOCKET");
  if (name == NULL || name[0] == '\0') return TRUE;
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  size_t length = strlen(name);
  if ((name[0] != '/' && name[0] != '@') || length > sizeof address.sun_path) {
    g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "unusable NOTIFY_SOCKET “%s”", name);
    return FALSE;
  }
  memcpy(address.sun_path, name, length);
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ssize_t sent = -1;
  if (fd >= 0) {
    do
      sent = sendto(fd, state, strlen(state), MSG_NOSIGNAL | MSG_DONTWAIT, (const struct sockaddr *)&address,
                    (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length));
    while (sent < 0 && errno == EINTR);
  }
  int saved = errno;
  if (fd >= 0) close(fd);
  if (sent >= 0) return TRUE;
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), "%s", g_strerror(saved));
  return FALSE;
}

/* WATCHDOG_USEC, when WATCHDOG_PID is unset or names this process. */
static guint64 watchdog_usec(void) {
  const gchar *usec = g_getenv("WATCHDOG_USEC");
  const gchar *pid = g_getenv("WATCHDOG_PID");
  guint64 value = 0, owner = 0;
  if (usec == NULL || !g_ascii_string_to_unsigned(usec, 10, 1, G_MAXUINT64, &value, NULL)) return 0;
  if (pid != NULL &&
      (!g_ascii_string_to_unsigned(pid, 10, 1, G_MAXUINT64, &owner, NULL) || owner != (guint64)getpid()))
    return 0;
  return value;
}
#endif

/* A failure is logged once: the watchdog would repeat it every period. */
static void notify(App *app, const gchar *state) {
  GError *error = NULL;
  if (notify_manager(state, &error)) return;
  if (!app->notify_failed) log_error(G_LOG_LEVEL_WARNING, "cannot notify the service manager: %s", error);
  app->notify_failed = TRUE;
  g_error_free(error);
}

static gboolean on_watchdog_timer(gpointer user_data) {
  notify(user_data, "WATCHDOG=1");
  return G_SOURCE_CONTINUE;
}

/* ---- the state file (loop thread) ---- */

/* String values are stored key-file encoded, so any text (newlines, '#',
 * leading blanks, non-UTF-8 bytes) survives the round trip. An empty string
 * has no encoded form and is stored as an empty value. */
static void set_encoded_string(GKeyFile *key_file, const gchar *group, const gchar *key, const gchar *value) {
  gchar *encoded = keyfile_encode(value);
  g_key_file_set_string(key_file, group, key, encoded != NULL ? encoded : "");
  g_free(encoded);
}

static gchar *get_decoded_string(GKeyFile *key_file, const gchar *group, const gchar *key) {
  gchar *encoded = g_key_file_get_string(key_file, group, key, NULL);
  if (encoded == NULL) return NULL;
  gchar *decoded = keyfile_decode(encoded);
  g_free(encoded);
  return decoded;
}

/* Two decimals and a '.' whatever the locale: the file is for people too. */
static void set_number(GKeyFile *key_file, const gchar *group, const gchar *key, gdouble value) {
  gchar text[G_ASCII_DTOSTR_BUF_SIZE];
  g_key_file_set_value(key_file, group, key, g_ascii_formatd(text, sizeof text, "%.2f", value));
}

/* Writes the state file; a failure is left to the caller to report. */
static gboolean write_state(App *app, GError **error) {
  GKeyFile *key_file = g_key_file_new();
  GDateTime *now = g_date_time_new_now_local();
  gchar *updated = g_date_time_format(now, "%Y-%m-%dT%H:%M:%S%z");
  g_date_time_unref(now);

  count_up(&app->writes);
  set_encoded_string(key_file, CONFIG_GROUP, "label", app->label);
  set_encoded_string(key_file, CONFIG_GROUP, "updated", updated);
  g_key_file_set_integer(key_file, CONFIG_GROUP, "run", app->run);
  g_key_file_set_integer(key_file, CONFIG_GROUP, "workers", (gint)app->n_workers);
  g_key_file_set_integer(key_file, CONFIG_GROUP, "readings", (gint)app->readings);
  g_key_file_set_integer(key_file, CONFIG_GROUP, "alarms", (gint)app->alarms);
  g_key_file_set_integer(key_file, CONFIG_GROUP, "reloads", (gint)app->reloads);
  g_key_file_set_integer(key_file, CONFIG_GROUP, "writes", (gint)app->writes);
  for (guint i = 0; i < app->n_workers; i++) {
    const WorkerStats *stats = &app->stats[i];
    set_encoded_string(key_file, stats->name, "name", stats->name);
    g_key_file_set_integer(key_file, stats->name, "readings", (gint)stats->readings);
    g_key_file_set_integer(key_file, stats->name, "alarms", (gint)stats->alarms);
    if (stats->readings > 0) {
      set_number(key_file, stats->name, "mean", stats->sum / stats->readings);
      set_number(key_file, stats->name, "min", stats->min);
      set_number(key_file, stats->name, "max", stats->max);
      set_number(key_file, stats->name, "last", stats->last);
    }
  }
  g_free(updated);

  gsize length = 0;
  gchar *data = g_key_file_to_data(key_file, &length, NULL);
  g_key_file_free(key_file);

  /* The operator decides who may read the state: an existing file keeps its
   * permission bits, a new one gets 0644. Readers never see a partial file. */
  gboolean ok = g_file_set_contents_keep_permissions(app->state_path, data, (gssize)length, error);
  g_free(data);
  if (!ok) return FALSE;
  if (app->verbose) g_message("state written to %s (%u readings)", app->state_path_text, app->readings);
  /* Ready once the loop runs and the first state is on disk. */
  if (!app->ready) {
    app->ready = TRUE;
    notify(app, "READY=1");
  }
  return TRUE;
}

/* Picks up the run counter of the previous run, if there was one. */
static void restore_state(App *app) {
  GKeyFile *key_file = g_key_file_new();
  GError *error = NULL;
  app->run = 1;
  if (load_key_file(key_file, app->state_path, app->state_path_text, &error)) {
    gint previous = g_key_file_get_integer(key_file, CONFIG_GROUP, "run", NULL);
    gchar *updated = get_decoded_string(key_file, CONFIG_GROUP, "updated");
    if (previous > 0) {
      /* The counter stops at its largest value rather than wrap. */
      app->run = previous < G_MAXINT ? previous + 1 : G_MAXINT;
      gchar *updated_text = updated != NULL ? printable(updated) : g_strdup("(unknown)");
      g_message("previous state: run %d, last written %s", previous, updated_text);
      g_free(updated_text);
    }
    g_free(updated);
  } else if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
    g_warning("ignoring the previous state file: %s", error->message);
  }
  g_clear_error(&error);
  g_key_file_free(key_file);
}

/* A periodic write that fails is logged at once, then at most once every
 * FAILURE_LOG_INTERVAL with the count of failed writes (a folder that stays
 * unwritable would otherwise fill the log at every interval), and the
 * service manager's status says so until a write succeeds again. */
#define FAILURE_LOG_INTERVAL (60 * G_TIME_SPAN_SECOND)

static void periodic_write(App *app) {
  GError *error = NULL;
  if (write_state(app, &error)) {
    if (app->failed_writes > 0) {
      g_message("state file %s written again after %u failed writes", app->state_path_text,
                app->failed_writes);
      notify(app, "STATUS=running");
      app->failed_writes = 0;
    }
    return;
  }
  count_up(&app->failed_writes);
  gint64 now = g_get_monotonic_time();
  if (app->failed_writes == 1 || now - app->failure_logged_at >= FAILURE_LOG_INTERVAL) {
    app->failure_logged_at = now;
    gchar *text = printable(error->message);
    if (app->failed_writes == 1)
      g_warning("cannot write the state file %s: %s (repeats are logged at most once a minute)",
                app->state_path_text, text);
    else
      g_warning("still cannot write the state file %s, %u failed writes so far: %s", app->state_path_text,
                app->failed_writes, text);
    gchar *status = g_strdup_printf("STATUS=cannot write the state file: %s", text);
    notify(app, status);
    g_free(status);
    g_free(text);
  }
  g_error_free(error);
}

static gboolean on_write_timer(gpointer user_data) {
  periodic_write(user_data);
  return G_SOURCE_CONTINUE;
}

static void log_statistics(App *app) {
  g_message("statistics: run %d; readings %u, alarms %u, state writes %u, reloads %u, commands queued %u",
            app->run, app->readings, app->alarms, app->writes, app->reloads,
            command_source_get_command_count(app->commands));
  for (guint i = 0; i < app->n_workers; i++) {
    const WorkerStats *stats = &app->stats[i];
    if (stats->readings == 0) {
      g_message("  %s: no readings yet", stats->name);
      continue;
    }
    g_message("  %s: readings %u (mean %.2f, min %.2f, max %.2f, last %.2f), alarms %u", stats->name,
              stats->readings, stats->sum / stats->readings, stats->min, stats->max, stats->last,
              stats->alarms);
  }
}

/* ---- commands and closures that run on the loop thread ---- */

static void add_reading(App *app, const Reading *reading) {
  WorkerStats *stats = &app->stats[reading->worker];
  if (stats->readings == 0 || reading->value < stats->min) stats->min = reading->value;
  if (stats->readings == 0 || reading->value > stats->max) stats->max = reading->value;
  /* Once the count stops, so does the sum: the mean stays that of the
   * readings counted. */
  if (stats->readings < G_MAXINT) stats->sum += reading->value;
  count_up(&stats->readings);
  stats->last = reading->value;
  count_up(&app->readings);
}

static void dispatch_command(guint command, gpointer data, gpointer user_data) {
  App *app = user_data;
  switch (command) {
    case CMD_READING:
      /* Posted without waiting: the reading is ours now. */
      add_reading(app, data);
      g_slice_free(Reading, data);
      break;
    case CMD_GET_SETTINGS:
      /* The caller waits, so its frame is still there. */
      *(Settings *)data = app->settings;
      break;
    case CMD_DRAIN:
      /* Commands run oldest first: everything queued before has run. */
      break;
    default:
      g_warning("unknown command %u", command);
      break;
  }
}

static void alarm_changed(gpointer data, gpointer user_data) {
  App *app = user_data;
  AlarmChange *change = data;
  WorkerStats *stats = &app->stats[change->worker];
  if (change->raised) {
    count_up(&app->alarms);
    count_up(&stats->alarms);
    g_warning("%s: alarm, reading %.2f above threshold %.2f", stats->name, change->value, change->threshold);
  } else {
    g_message("%s: back to normal, reading %.2f", stats->name, change->value);
  }
  g_slice_free(AlarmChange, change);
}

/* Run by the main thread through the runner source once the workers are
 * joined and their readings drained: no timer write may follow it. The
 * result goes to @data, a gboolean in the waiting caller's frame. */
static void write_final_state(gpointer data, gpointer user_data) {
  App *app = user_data;
  gboolean *written = data;
  g_source_destroy(app->write_timer);
  GError *error = NULL;
  *written = write_state(app, &error);
  if (*written) {
    g_message("final state written to %s: %u readings from %u workers", app->state_path_text, app->readings,
              app->n_workers);
  } else {
    log_error(G_LOG_LEVEL_WARNING, "cannot write the final state: %s", error);
    g_error_free(error);
  }
}

/* Run by the main thread once the workers run: the first state need not
 * wait for the timer, and readiness follows it. The error goes to @data, a
 * GError * in the waiting caller's frame. */
static void write_first_state(gpointer data, gpointer user_data) {
  App *app = user_data;
  GError **error = data;
  if (write_state(app, error)) app->first_written = TRUE;
}

/* Never stops anything itself: the loop thread may not stop its own loop,
 * and the workers still need it to answer them while they wind down. */
static void request_stop(App *app) {
  g_mutex_lock(&app->lock);
  g_atomic_int_set(&app->stop_requested, 1);
  g_cond_signal(&app->stop_cond);
  g_mutex_unlock(&app->lock);
}

static void on_signal(gint signal, gpointer user_data) {
  App *app = user_data;
  GError *error = NULL;
  switch (signal) {
    case SIGHUP:
      if (app->config_path == NULL) {
        g_message("SIGHUP: no configuration file to reload");
        break;
      }
      g_message("SIGHUP: reloading the configuration");
      if (load_config(app, &error)) {
        count_up(&app->reloads);
      } else {
        g_warning("cannot reload the configuration, keeping configuration %u: %s", app->settings.generation,
                  error->message);
        g_error_free(error);
      }
      break;
    case SIGUSR1:
      log_statistics(app);
      break;
    case SIGTERM:
    case SIGINT:
      g_message("%s: stopping", signal == SIGTERM ? "SIGTERM" : "SIGINT");
      notify(app, "STOPPING=1");
      app->ready = TRUE; /* the final write sends no READY=1 after STOPPING=1 */
      request_stop(app);
      break;
    default:
      break;
  }
}

/* ---- worker threads ---- */

/* Sleeps @ms milliseconds; TRUE when the workers are to stop. */
static gboolean worker_sleep(App *app, guint ms) {
  gint64 deadline = g_get_monotonic_time() + (gint64)ms * G_TIME_SPAN_MILLISECOND;
  g_mutex_lock(&app->lock);
  while (!g_atomic_int_get(&app->workers_stopping))
    if (!g_cond_wait_until(&app->worker_cond, &app->lock, deadline)) break;
  g_mutex_unlock(&app->lock);
  return g_atomic_int_get(&app->workers_stopping);
}

/* A simulated sensor: a slow triangle wave with some noise. */
static gdouble sample_sensor(GRand *rand, guint step) {
  gdouble phase = (step % 40) / 20.0; /* 0 .. 2 */
  gdouble wave = phase < 1.0 ? phase : 2.0 - phase;
  return 18.0 + 8.0 * wave + g_rand_double_range(rand, -0.5, 0.5);
}

static gpointer worker_main(gpointer data) {
  Worker *worker = data;
  App *app = worker->app;
  GRand *rand = g_rand_new_with_seed(worker->index + 1);
  guint generation = 0;
  gboolean in_alarm = FALSE;

  f_log_set_thread_name1(NULL, worker->name);
  g_message("%s started", worker->name);
  guint step = worker->index * 7; /* the sensors run out of phase */
  do {
    /* A question for loop-owned state: wait for the answer. */
    Settings settings;
    if (!command_source_execute(app->commands, CMD_GET_SETTINGS, &settings)) break;
    if (settings.generation != generation) {
      generation = settings.generation;
      g_message("%s: using configuration %u", worker->name, generation);
    }

    /* A reading needs no answer: post it and carry on. */
    Reading *reading = g_slice_new(Reading);
    reading->worker = worker->index;
    reading->value = settings.scale * sample_sensor(rand, step++);
    gdouble value = reading->value;
    if (!command_source_execute_async(app->commands, CMD_READING, reading)) {
      g_slice_free(Reading, reading);
      break;
    }

    gboolean above = value > settings.threshold;
    if (above != in_alarm) {
      AlarmChange *change = g_slice_new(AlarmChange);
      change->worker = worker->index;
      change->raised = above;
      change->value = value;
      change->threshold = settings.threshold;
      if (!command_source_run_async(app->runner, alarm_changed, change)) {
        g_slice_free(AlarmChange, change);
        break;
      }
      in_alarm = above;
    }
  } while (!worker_sleep(app, app->interval_ms));
  g_rand_free(rand);
  g_message("%s stopped", worker->name);
  return NULL;
}

static void stop_workers(App *app, guint started) {
  g_mutex_lock(&app->lock);
  g_atomic_int_set(&app->workers_stopping, 1);
  g_cond_broadcast(&app->worker_cond);
  g_mutex_unlock(&app->lock);
  for (guint i = 0; i < started; i++)
    g_thread_join(app->workers[i].thread);
}

/* ---- main thread ---- */

/* The state directory: --state-dir, else the first of the directories that
 * systemd's StateDirectory= puts in STATE_DIRECTORY (a colon-separated
 * list), else the current directory. */
static gchar *choose_state_dir(const gchar *option) {
  if (option != NULL) return g_strdup(option);
  const gchar *from_manager = g_getenv("STATE_DIRECTORY");
  if (from_manager != NULL && from_manager[0] != '\0' && from_manager[0] != ':') {
    const gchar *colon = strchr(from_manager, ':');
    return colon != NULL ? g_strndup(from_manager, (gsize)(colon - from_manager)) : g_strdup(from_manager);
  }
  return g_strdup(".");
}

static gboolean parse_options(App *app, int *argc, char ***argv) {
  gchar *state_dir = NULL;
  gchar *log_to = NULL;
  gchar *color = NULL;
  gint workers = 3;
  gint interval = 200;
  gint write_interval = 1000;
  GOptionEntry entries[] = {
      {"state-dir", 's', 0, G_OPTION_ARG_FILENAME, &state_dir,
       "Write the state file " STATE_FILE_NAME
       " into DIR (default: the first directory in STATE_DIRECTORY, else the current directory)",
       "DIR"},
      {"config", 'c', 0, G_OPTION_ARG_FILENAME, &app->config_path,
       "Read the configuration key file FILE at start and on SIGHUP", "FILE"},
      {"workers", 'w', 0, G_OPTION_ARG_INT, &workers, "Run N sensor workers, 1 to 16 (default: 3)", "N"},
      {"interval", 'i', 0, G_OPTION_ARG_INT, &interval,
       "Take a reading every MS milliseconds per worker (default: 200)", "MS"},
      {"write-interval", 0, 0, G_OPTION_ARG_INT, &write_interval,
       "Write the state file every MS milliseconds (default: 1000)", "MS"},
      {"verbose", 'v', 0, G_OPTION_ARG_NONE, &app->verbose, "Log every state write", NULL},
      {"log", 0, 0, G_OPTION_ARG_STRING, &log_to, "Log to standard output or to syslog (default: stdout)",
       "stdout|syslog"},
      {"color", 0, 0, G_OPTION_ARG_STRING, &color,
       "Colour the labels of the log lines: always, never, or auto when standard output is a terminal "
       "(default: auto)",
       "auto|always|never"},
      {NULL, 0, 0, 0, NULL, NULL, NULL}};

  GOptionContext *context = g_option_context_new("- sample collector daemon");
  g_option_context_add_main_entries(context, entries, NULL);
  g_option_context_set_summary(context,
                               "Collects readings from simulated sensors and keeps their statistics in a "
                               "state file.");
  g_option_context_set_description(
      context,
      "Signals:\n"
      "  SIGHUP           reload the configuration file\n"
      "  SIGUSR1          log statistics\n"
      "  SIGTERM, SIGINT  write the state file and stop\n"
      "\n"
      "Configuration (key file, group [collector]): label (UTF-8 text, at most 16384\n"
      "bytes), scale (above 0, at most 1000000), threshold (-1000000000 to\n"
      "1000000000). Unknown keys and groups are warned about and ignored.\n"
      "Log lines go to standard output, with the threads' names (FLOG_THREAD is set\n"
      "for them); set FLOG_DOMAIN or FLOG_TIME (to any value) to add the domain or\n"
      "the time of day, FLOG_NO_COLOR for --color=never.\n"
      "\n"
      "One daemon per state directory: it holds a lock on collectord.lock there\n"
      "(which names its PID) and removes what killed writes left behind at start.\n"
      "The state and configuration files must be regular files of root or of the\n"
      "daemon's user; symbolic links are not followed.\n"
      "\n"
      "Under a service manager (NOTIFY_SOCKET) it reports readiness once the first\n"
      "state is written, pings the watchdog at half of WATCHDOG_USEC, reports state\n"
      "writes that fail in STATUS= and says when it stops.\n"
      "\n"
      "Exit status: 0 after a clean stop; 1 when it cannot start (another daemon\n"
      "holds the state directory, the first state cannot be written, ...), or when\n"
      "the last state could not be written. Errors that stop the start also go to\n"
      "standard error.\n");

  GError *error = NULL;
  gboolean ok = g_option_context_parse(context, argc, argv, &error);
  if (ok && (workers < 1 || workers > MAX_WORKERS)) {
    g_set_error(&error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "--workers must be between 1 and %d",
                MAX_WORKERS);
    ok = FALSE;
  }
  if (ok && (interval < 1 || write_interval < 1)) {
    g_set_error_literal(&error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                        "--interval and --write-interval must be positive");
    ok = FALSE;
  }
  if (ok && log_to != NULL && strcmp(log_to, "stdout") != 0 && strcmp(log_to, "syslog") != 0) {
    g_set_error_literal(&error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "--log must be stdout or syslog");
    ok = FALSE;
  }
  if (ok && color != NULL && strcmp(color, "auto") != 0 && strcmp(color, "always") != 0 &&
      strcmp(color, "never") != 0) {
    g_set_error_literal(&error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                        "--color must be auto, always or never");
    ok = FALSE;
  }
  if (ok && *argc > 1) {
    g_set_error(&error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED, "Unexpected argument %s", (*argv)[1]);
    ok = FALSE;
  }
  if (!ok) {
    g_printerr("%s: %s\nTry \"%s --help\" for more information.\n", g_get_prgname(), error->message,
               g_get_prgname());
    g_error_free(error);
  }
  g_option_context_free(context);

  app->n_workers = (guint)workers;
  app->interval_ms = (guint)interval;
  app->write_interval_ms = (guint)write_interval;
  app->state_dir = choose_state_dir(state_dir);
  app->state_path = g_build_filename(app->state_dir, STATE_FILE_NAME, NULL);
  app->state_dir_text = printable(app->state_dir);
  app->state_path_text = printable(app->state_path);
  app->config_path_text = app->config_path != NULL ? printable(app->config_path) : NULL;
  g_free(state_dir);

  /* The switches are read by every log call on every thread: set them here,
   * before any other thread exists. Colour off is FLOG_NO_COLOR; "auto"
   * leaves an FLOG_NO_COLOR of the caller in place. */
  app->to_syslog = log_to != NULL && strcmp(log_to, "syslog") == 0;
  if (color != NULL && strcmp(color, "always") == 0) {
    g_unsetenv("FLOG_NO_COLOR");
  } else if ((color != NULL && strcmp(color, "never") == 0) || !isatty(STDOUT_FILENO)) {
    g_setenv("FLOG_NO_COLOR", "1", TRUE);
  }
  /* Names are stored only while FLOG_THREAD is set. */
  g_setenv("FLOG_THREAD", "1", FALSE);
  g_free(log_to);
  g_free(color);
  return ok;
}

/* ---- start-up (main thread) ---- */

/* TRUE when descriptors @a and @b lead to the same file or terminal. */
static gboolean same_file(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

/* A start-up error that ends the daemon: logged as critical, and written to
 * standard error as well unless the log already goes there, so that it is
 * seen where the log is lost (syslog without its socket, an output that
 * nobody reads). */
static void start_failed(const App *app, const gchar *format, ...) G_GNUC_PRINTF(2, 3);
static void start_failed(const App *app, const gchar *format, ...) {
  va_list args;
  va_start(args, format);
  gchar *text = g_strdup_vprintf(format, args);
  va_end(args);
  g_critical("%s", text);
  if (app->to_syslog || !same_file(STDOUT_FILENO, STDERR_FILENO))
    g_printerr("%s: %s\n", g_get_prgname(), text);
  g_free(text);
}

#define LOCK_FILE_NAME "collectord.lock"

/* The PID the holder wrote into the lock file, for when the kernel does not
 * tell (F_GETLK fails or names no process, as some kernels do): at most a
 * line of digits, read from what anyone with write access to the folder may
 * have put there. Returns 0 when the file holds no such number. */
static pid_t lock_file_pid(int fd) {
  gchar text[16];
  ssize_t n;
  do
    n = pread(fd, text, sizeof text - 1, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  text[n] = '\0';
  gint64 pid = 0;
  const gchar *p = text;
  for (; g_ascii_isdigit(*p); p++) {
    pid = pid * 10 + (*p - '0');
    if (pid > G_MAXINT32) return 0;
  }
  if (p == text || (*p != '\n' && *p != '\0') || (*p == '\n' && p[1] != '\0')) return 0;
  return (pid_t)pid;
}

/* Takes the lock that keeps a second daemon out of the state folder: a write
 * lock (fcntl) on LOCK_FILE_NAME in it, held until the process ends, and the
 * holder's PID written into the file for people. The lock file is never
 * removed: a removal would let two daemons lock two different files. Returns
 * the descriptor (left open), or -1 with the reason logged. */
static int lock_state_dir(const App *app) {
  gchar *path = g_build_filename(app->state_dir, LOCK_FILE_NAME, NULL);
  int fd;
  do
    fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0644);
  while (fd < 0 && errno == EINTR);
  g_free(path);
  if (fd < 0) {
    int saved = errno;
    start_failed(app, "cannot lock the state folder %s: %s: %s", app->state_dir_text, LOCK_FILE_NAME,
                 saved == ELOOP ? "a symbolic link, not followed" : g_strerror(saved));
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != geteuid())) {
    start_failed(app,
                 "cannot lock the state folder %s: %s is not a regular file of root or this daemon's user",
                 app->state_dir_text, LOCK_FILE_NAME);
    close(fd);
    return -1;
  }
  struct flock lock = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
  int result;
  do
    result = fcntl(fd, F_SETLK, &lock);
  while (result != 0 && errno == EINTR);
  if (result != 0) {
    int saved = errno;
    if (saved == EAGAIN || saved == EACCES) {
      struct flock holder = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
      pid_t pid = 0;
      if (fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK) pid = holder.l_pid;
      if (pid <= 0) pid = lock_file_pid(fd);
      if (pid > 0)
        start_failed(app, "the state folder %s is in use by another collectord, pid %d", app->state_dir_text,
                     (int)pid);
      else
        start_failed(app, "the state folder %s is in use by another collectord", app->state_dir_text);
    } else {
      start_failed(app, "cannot lock the state folder %s: %s", app->state_dir_text, g_strerror(saved));
    }
    close(fd);
    return -1;
  }
  gchar pid[32];
  gint n = g_snprintf(pid, sizeof pid, "%d\n", (int)getpid());
  if (ftruncate(fd, 0) != 0 || pwrite(fd, pid, (size_t)n, 0) != n)
    g_warning("cannot write the PID into %s/%s: %s", app->state_dir_text, LOCK_FILE_NAME, g_strerror(errno));
  return fd;
}

/* The temporary files that killed writes of the state file leave behind
 * ("collectord.state.XXXXXX", as the library names them). Removed at start,
 * with the state folder locked, so none of them belongs to a running write.
 * Only regular files of this daemon's user are taken. */
static void remove_leftovers(const App *app) {
  DIR *dir = opendir(app->state_dir);
  if (dir == NULL) return;
  static const gchar prefix[] = STATE_FILE_NAME ".";
  guint removed = 0;
  for (struct dirent *entry; (errno = 0, entry = readdir(dir)) != NULL;) {
    const gchar *name = entry->d_name;
    if (strncmp(name, prefix, sizeof prefix - 1) != 0 || strlen(name) != sizeof prefix - 1 + 6) continue;
    gboolean template_like = TRUE;
    for (const gchar *p = name + sizeof prefix - 1; *p != '\0'; p++)
      template_like = template_like && g_ascii_isalnum(*p);
    struct stat st;
    if (!template_like || fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid())
      continue;
    if (unlinkat(dirfd(dir), name, 0) == 0)
      removed++;
    else
      g_warning("cannot remove the leftover temporary file %s/%s: %s", app->state_dir_text, name,
                g_strerror(errno));
  }
  if (errno != 0)
    g_warning("cannot read the state folder %s for leftover temporary files: %s", app->state_dir_text,
              g_strerror(errno));
  closedir(dir);
  if (removed > 0) g_message("removed %u leftover temporary files of the state file", removed);
}

static void app_free(App *app) {
  g_free(app->state_dir);
  g_free(app->state_dir_text);
  g_free(app->state_path);
  g_free(app->config_path);
  g_free(app->state_path_text);
  g_free(app->config_path_text);
  g_free(app->label);
  g_mutex_clear(&app->lock);
  g_cond_clear(&app->stop_cond);
  g_cond_clear(&app->worker_cond);
  g_free(app);
}

int main(int argc, char **argv) {
  App *app = g_new0(App, 1);
  g_mutex_init(&app->lock);
  g_cond_init(&app->stop_cond);
  g_cond_init(&app->worker_cond);
  /* The user's locale for the messages of GLib and the system; the files
   * are written and read the same whatever it is (g_ascii_*). */
  setlocale(LC_ALL, "");
  if (!parse_options(app, &argc, &argv)) {
    app_free(app);
    return EXIT_FAILURE;
  }

  /* One writer for every message: our own, the library's diagnostics
   * (default domain), GLib's, and structured ones, in one format. */
  if (app->to_syslog) {
    openlog("collectord", LOG_PID, LOG_DAEMON);
    g_log_set_writer_func(f_log_syslog_writer, NULL, NULL);
  } else {
    g_log_set_writer_func(f_log_stdout_writer, NULL, NULL);
  }
  f_log_set_thread_name1(NULL, "main");

  app->label = g_strdup("collector");
  app->settings.scale = 1.0;
  app->settings.threshold = 25.0;
  app->settings.generation = 1;
  if (app->config_path != NULL) {
    GError *error = NULL;
    app->settings.generation = 0;
    if (!load_config(app, &error)) {
      start_failed(app, "cannot load the configuration: %s", error->message);
      g_error_free(error);
      app_free(app);
      return EXIT_FAILURE;
    }
  }
  /* Held until the process ends; the kernel releases the lock then. */
  int lock_fd = lock_state_dir(app);
  if (lock_fd < 0) {
    app_free(app);
    return EXIT_FAILURE;
  }
  remove_leftovers(app);
  for (guint i = 0; i < app->n_workers; i++) {
    Worker *worker = &app->workers[i];
    worker->app = app;
    worker->index = i;
    g_snprintf(worker->name, sizeof worker->name, "worker-%u", i + 1);
    g_strlcpy(app->stats[i].name, worker->name, sizeof app->stats[i].name);
  }
  restore_state(app);

  if (!mainloop_start()) {
    start_failed(app, "cannot start the main loop");
    close(lock_fd);
    app_free(app);
    return EXIT_FAILURE;
  }
  f_log_set_thread_name1(command_source_get_mainloop_thread(), "mainloop");

  /* Both sources live on the default context, which the loop thread runs. */
  app->commands = command_source_new(dispatch_command, app);
  app->runner = command_source_new_full(NULL, app, TRUE, NULL);
  app->write_timer = g_timeout_source_new(app->write_interval_ms);
  g_source_set_callback(app->write_timer, on_write_timer, app, NULL);
  guint64 watchdog = watchdog_usec();
  if (watchdog > 0) {
    /* Half the manager's period, so one late ping is not yet a miss. */
    app->watchdog_timer = g_timeout_source_new((guint)MAX(1, MIN(watchdog / 2000, G_MAXUINT)));
    g_source_set_callback(app->watchdog_timer, on_watchdog_timer, app, NULL);
  }

  /* The handler wakes the loop's context whichever thread takes the signal,
   * so no signal mask is needed; the callback runs on the loop thread. */
  int status = EXIT_SUCCESS;
  guint started = 0;
  if (!signal_source_attach(mainloop_get_loop_object(), on_signal, app) || !signal_source_register(SIGHUP) ||
      !signal_source_register(SIGUSR1) || !signal_source_register(SIGTERM) ||
      !signal_source_register(SIGINT)) {
    start_failed(app, "cannot set up the signal handling");
    status = EXIT_FAILURE;
  }
  /* The timers run once the signals are handled: a SIGTERM sent after the
   * first write was seen must reach on_signal, not the default action (the
   * write timer is attached after that first write, below). */
  if (app->watchdog_timer != NULL) g_source_attach(app->watchdog_timer, g_main_context_default());
  for (; status == EXIT_SUCCESS && started < app->n_workers; started++) {
    Worker *worker = &app->workers[started];
    GError *error = NULL;
    worker->thread = g_thread_try_new(worker->name, worker_main, worker, &error);
    if (worker->thread == NULL) {
      start_failed(app, "cannot start %s: %s", worker->name, error->message);
      g_error_free(error);
      status = EXIT_FAILURE;
      break;
    }
  }

  /* A first write that fails ends the start: a daemon that cannot keep its
   * state is of no use, and under a service manager it would otherwise
   * never become ready and wait for the start timeout. */
  if (status == EXIT_SUCCESS) {
    GError *error = NULL;
    command_source_run(app->runner, write_first_state, &error);
    if (!app->first_written) {
      gchar *text = error != NULL ? printable(error->message) : g_strdup("the loop did not run the write");
      start_failed(app, "cannot write the state file into the folder %s: %s", app->state_dir_text, text);
      g_free(text);
      g_clear_error(&error);
      status = EXIT_FAILURE;
    }
  }
  if (status == EXIT_SUCCESS) {
    /* The periodic writes begin after the first one succeeded: a start that
     * failed logs nothing more than why. */
    g_source_attach(app->write_timer, g_main_context_default());
    g_message("running: pid %d, %u workers, a reading every %u ms, state file %s", (int)getpid(),
              app->n_workers, app->interval_ms, app->state_path_text);
    /* The main thread only waits from here on. Blocking the daemon's signals
     * in it makes the kernel hand them to the loop thread or a worker. Any
     * thread would do natively, but under ThreadSanitizer a handler runs only
     * once the thread it landed on enters one of the sanitizer's own wrappers,
     * which a thread parked in GLib's futex wait (restarted after the signal,
     * SA_RESTART) may never do. */
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGHUP);
    sigaddset(&handled, SIGUSR1);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    pthread_sigmask(SIG_BLOCK, &handled, NULL);
    g_mutex_lock(&app->lock);
    while (!g_atomic_int_get(&app->stop_requested))
      g_cond_wait(&app->stop_cond, &app->lock);
    g_mutex_unlock(&app->lock);
  }

  /* Shutdown, in order: the workers go first (the loop still answers them
   * while they finish), then their last readings are drained and the final
   * state is written on the loop thread, then the sources, the signal source
   * and finally the loop itself. */
  stop_workers(app, started);
  command_source_execute(app->commands, CMD_DRAIN, NULL);
  /* The state is what the daemon is for: losing it is a failure. A start
   * that failed before the first write has no state worth writing. */
  if (app->first_written) {
    gboolean written = FALSE;
    command_source_run(app->runner, write_final_state, &written);
    if (!written) status = EXIT_FAILURE;
  }
  command_source_free(app->runner);
  command_source_free(app->commands);
  g_source_destroy(app->write_timer);
  g_source_unref(app->write_timer);
  signal_source_free();
  if (app->watchdog_timer != NULL) {
    g_source_destroy(app->watchdog_timer);
    g_source_unref(app->watchdog_timer);
  }
  mainloop_stop();
  g_message("stopped");

  f_log_cleanup();
  close(lock_fd);
  if (app->to_syslog) closelog();
  app_free(app);
  return status;
}
