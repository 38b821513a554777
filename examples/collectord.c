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
 *   runner    (runner mode)  closures: alarm changes from the workers, and the
 *             final state write that the main thread runs at shutdown.
 */
#define G_LOG_DOMAIN "collectord"

#include <daemonkit/commandsource.h>
#include <daemonkit/filecontents.h>
#include <daemonkit/keyfileutil.h>
#include <daemonkit/logging.h>
#include <daemonkit/mainloop.h>
#include <daemonkit/signalsource.h>
#include <glib.h>

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define STATE_FILE_NAME "collectord.state"
#define CONFIG_GROUP "collector"
#define MAX_WORKERS 16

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

  CommandSource *commands;
  CommandSource *runner;
  GSource *write_timer;
  Worker workers[MAX_WORKERS];

  /* Stop requests: the flags are atomic; the mutex and the conditions only
   * serve the sleeping threads. */
  GMutex lock;
  GCond stop_cond;   /* the main thread waits for stop_requested */
  GCond worker_cond; /* workers sleep on it between readings */
  gint stop_requested;
  gint workers_stopping;
};

/* ---- configuration (main thread at start-up, loop thread on SIGHUP) ---- */

/* A missing key takes @fallback; a value that is not a number is an error. */
static gboolean get_number(GKeyFile *key_file, const gchar *key, gdouble fallback, gdouble *value,
                           GError **error) {
  GError *local = NULL;
  *value = g_key_file_get_double(key_file, CONFIG_GROUP, key, &local);
  if (local == NULL) return TRUE;
  if (g_error_matches(local, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND) ||
      g_error_matches(local, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_GROUP_NOT_FOUND)) {
    g_error_free(local);
    *value = fallback;
    return TRUE;
  }
  g_propagate_error(error, local);
  return FALSE;
}

/* Loads the configuration file; on failure the settings stay as they were. */
static gboolean load_config(App *app, GError **error) {
  GKeyFile *key_file = g_key_file_new();
  gdouble scale = 1.0, threshold = 25.0;
  if (!g_key_file_load_from_file(key_file, app->config_path, G_KEY_FILE_NONE, error) ||
      !get_number(key_file, "scale", 1.0, &scale, error) ||
      !get_number(key_file, "threshold", 25.0, &threshold, error)) {
    g_key_file_free(key_file);
    return FALSE;
  }
  gchar *label = g_key_file_get_string(key_file, CONFIG_GROUP, "label", NULL);
  g_key_file_free(key_file);
  if (scale <= 0.0) {
    g_set_error(error, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_INVALID_VALUE,
                "Key file contains key \"scale\" with a value that is not positive");
    g_free(label);
    return FALSE;
  }

  g_free(app->label);
  app->label = label != NULL ? label : g_strdup("collector");
  app->settings.scale = scale;
  app->settings.threshold = threshold;
  app->settings.generation++;
  /* Escaped, so a newline in the label cannot forge a log line; bytes above
   * 0x7f stay as they are, so UTF-8 text stays readable. */
  gchar high_bytes[129];
  for (int i = 0; i < 128; i++)
    high_bytes[i] = (gchar)(0x80 + i);
  high_bytes[128] = '\0';
  gchar *printable = g_strescape(app->label, high_bytes);
  g_message("configuration %u from %s: label \"%s\", scale %.2f, threshold %.2f", app->settings.generation,
            app->config_path, printable, scale, threshold);
  g_free(printable);
  return TRUE;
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

static gboolean write_state(App *app) {
  GKeyFile *key_file = g_key_file_new();
  GDateTime *now = g_date_time_new_now_local();
  gchar *updated = g_date_time_format(now, "%Y-%m-%dT%H:%M:%S%z");
  g_date_time_unref(now);

  app->writes++;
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
  GError *error = NULL;
  gboolean ok = g_file_set_contents_keep_permissions(app->state_path, data, (gssize)length, &error);
  g_free(data);
  if (!ok) {
    g_warning("cannot write the state file: %s", error->message);
    g_error_free(error);
  } else if (app->verbose) {
    g_message("state written to %s (%u readings)", app->state_path, app->readings);
  }
  return ok;
}

/* Picks up the run counter of the previous run, if there was one. */
static void restore_state(App *app) {
  GKeyFile *key_file = g_key_file_new();
  GError *error = NULL;
  app->run = 1;
  if (g_key_file_load_from_file(key_file, app->state_path, G_KEY_FILE_NONE, &error)) {
    gint previous = g_key_file_get_integer(key_file, CONFIG_GROUP, "run", NULL);
    gchar *updated = get_decoded_string(key_file, CONFIG_GROUP, "updated");
    if (previous > 0) {
      app->run = previous + 1;
      g_message("previous state: run %d, last written %s", previous, updated != NULL ? updated : "(unknown)");
    }
    g_free(updated);
  } else if (!g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
    g_warning("ignoring the previous state file: %s", error->message);
  }
  g_clear_error(&error);
  g_key_file_free(key_file);
}

static gboolean on_write_timer(gpointer user_data) {
  write_state(user_data);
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
  stats->readings++;
  stats->sum += reading->value;
  stats->last = reading->value;
  app->readings++;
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
    app->alarms++;
    stats->alarms++;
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
  *written = write_state(app);
  if (*written)
    g_message("final state written to %s: %u readings from %u workers", app->state_path, app->readings,
              app->n_workers);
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
        app->reloads++;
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

static gboolean parse_options(App *app, int *argc, char ***argv) {
  gchar *state_dir = NULL;
  gint workers = 3;
  gint interval = 200;
  gint write_interval = 1000;
  GOptionEntry entries[] = {
      {"state-dir", 's', 0, G_OPTION_ARG_FILENAME, &state_dir,
       "Write the state file " STATE_FILE_NAME " into DIR (default: the current directory)", "DIR"},
      {"config", 'c', 0, G_OPTION_ARG_FILENAME, &app->config_path,
       "Read the configuration key file FILE at start and on SIGHUP", "FILE"},
      {"workers", 'w', 0, G_OPTION_ARG_INT, &workers, "Run N sensor workers, 1 to 16 (default: 3)", "N"},
      {"interval", 'i', 0, G_OPTION_ARG_INT, &interval,
       "Take a reading every MS milliseconds per worker (default: 200)", "MS"},
      {"write-interval", 0, 0, G_OPTION_ARG_INT, &write_interval,
       "Write the state file every MS milliseconds (default: 1000)", "MS"},
      {"verbose", 'v', 0, G_OPTION_ARG_NONE, &app->verbose, "Log every state write", NULL},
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
      "Configuration (key file, group [collector]): label (text), scale, threshold.\n"
      "Log lines go to standard output; set FLOG_DOMAIN, FLOG_NO_COLOR, FLOG_TIME or\n"
      "FLOG_THREAD (to any value) to add or change parts of them.\n"
      "\n"
      "Exit status: 0 after a clean stop; 1 when it cannot start, or when the last\n"
      "state could not be written.\n");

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
  app->state_path = g_build_filename(state_dir != NULL ? state_dir : ".", STATE_FILE_NAME, NULL);
  g_free(state_dir);
  return ok;
}

static void app_free(App *app) {
  g_free(app->state_path);
  g_free(app->config_path);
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
  if (!parse_options(app, &argc, &argv)) {
    app_free(app);
    return EXIT_FAILURE;
  }

  /* Our own messages and the library's diagnostics (default domain). */
  f_log_stdout_domain(G_LOG_DOMAIN);
  f_log_stdout();
  f_log_set_thread_name1(NULL, "main");

  app->label = g_strdup("collector");
  app->settings.scale = 1.0;
  app->settings.threshold = 25.0;
  app->settings.generation = 1;
  if (app->config_path != NULL) {
    GError *error = NULL;
    app->settings.generation = 0;
    if (!load_config(app, &error)) {
      g_critical("cannot load the configuration: %s", error->message);
      g_error_free(error);
      app_free(app);
      return EXIT_FAILURE;
    }
  }
  for (guint i = 0; i < app->n_workers; i++) {
    Worker *worker = &app->workers[i];
    worker->app = app;
    worker->index = i;
    g_snprintf(worker->name, sizeof worker->name, "worker-%u", i + 1);
    g_strlcpy(app->stats[i].name, worker->name, sizeof app->stats[i].name);
  }
  restore_state(app);

  if (!mainloop_start()) {
    g_critical("cannot start the main loop");
    app_free(app);
    return EXIT_FAILURE;
  }
  f_log_set_thread_name1(command_source_get_mainloop_thread(), "mainloop");

  /* Both sources live on the default context, which the loop thread runs. */
  app->commands = command_source_new(dispatch_command, app);
  app->runner = command_source_new_full(NULL, app, TRUE, NULL);
  app->write_timer = g_timeout_source_new(app->write_interval_ms);
  g_source_set_callback(app->write_timer, on_write_timer, app, NULL);
  g_source_attach(app->write_timer, g_main_context_default());

  /* The handler wakes the loop's context whichever thread takes the signal,
   * so no signal mask is needed; the callback runs on the loop thread. */
  int status = EXIT_SUCCESS;
  guint started = 0;
  if (!signal_source_attach(mainloop_get_loop_object(), on_signal, app) || !signal_source_register(SIGHUP) ||
      !signal_source_register(SIGUSR1) || !signal_source_register(SIGTERM) ||
      !signal_source_register(SIGINT)) {
    g_critical("cannot set up the signal handling");
    status = EXIT_FAILURE;
  }
  for (; status == EXIT_SUCCESS && started < app->n_workers; started++) {
    Worker *worker = &app->workers[started];
    GError *error = NULL;
    worker->thread = g_thread_try_new(worker->name, worker_main, worker, &error);
    if (worker->thread == NULL) {
      g_critical("cannot start %s: %s", worker->name, error->message);
      g_error_free(error);
      status = EXIT_FAILURE;
      break;
    }
  }

  if (status == EXIT_SUCCESS) {
    g_message("running: pid %d, %u workers, a reading every %u ms, state file %s", (int)getpid(),
              app->n_workers, app->interval_ms, app->state_path);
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
  gboolean written = FALSE;
  command_source_run(app->runner, write_final_state, &written);
  /* The state is what the daemon is for: losing it is a failure. */
  if (!written) status = EXIT_FAILURE;
  command_source_free(app->runner);
  command_source_free(app->commands);
  g_source_unref(app->write_timer);
  signal_source_free();
  mainloop_stop();
  g_message("stopped");

  f_log_cleanup();
  app_free(app);
  return status;
}
