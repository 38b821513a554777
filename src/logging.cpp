// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Handlers and writers for GLib's log system: discard, syslog, and one
// formatted line per message on standard output, with a process-wide table of
// thread names for the standard-output line. A writer gives exactly what the
// handler of its family gives for the same level, domain and message.
#include "daemonkit/logging.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "diag.h"
#include "sync.h"

namespace {

// Every level bit, every user-defined level bit and both flag bits, so that
// fatal and recursive messages reach the handler as well. -1 rather than
// 0xFFFFFFFF: the enumeration's range holds -1 but not the unsigned value.
constexpr auto all_level_bits = static_cast<GLogLevelFlags>(-1);

// Follows a coloured label; the debug colour is the same string.
constexpr char closing_code[] = "\033[37;00m";

struct LevelStyle {
  guint bit;
  const char *label;
  const char *colour;
  int priority;  // syslog priority, no facility bits
};

// Searched in order, the first level bit that is set wins. The critical
// level is the more severe syslog priority (LOG_CRIT), the error level the
// less severe one (LOG_ERR).
constexpr LevelStyle level_styles[] = {
    {G_LOG_LEVEL_ERROR, "<ERROR   >", "\033[31;01m", LOG_ERR},
    {G_LOG_LEVEL_CRITICAL, "<CRITICAL>", "\033[31;01m", LOG_CRIT},
    {G_LOG_LEVEL_WARNING, "<WARNING >", "\033[33;01m", LOG_WARNING},
    {G_LOG_LEVEL_MESSAGE, "<MESSAGE >", "\033[32;01m", LOG_NOTICE},
    {G_LOG_LEVEL_INFO, "<INFO    >", "\033[36;01m", LOG_INFO},
};
// Debug, a user-defined level bit, or no level bit at all.
constexpr LevelStyle other_style = {G_LOG_LEVEL_DEBUG, "<DEBUG   >", closing_code, LOG_DEBUG};

constexpr bool labels_are_ten_wide() {
  auto ten_wide = [](const char *label) {
    int n = 0;
    while (label[n] != '\0')
      ++n;
    return n == 10;
  };
  for (const LevelStyle &style : level_styles) {
    if (!ten_wide(style.label)) return false;
  }
  return ten_wide(other_style.label);
}
static_assert(labels_are_ten_wide(), "every label is the level's name padded to 8 between < and >");

const LevelStyle &style_for(GLogLevelFlags log_level) {
  const guint bits = log_level;
  for (const LevelStyle &style : level_styles) {
    if ((bits & style.bit) != 0) return style;
  }
  return other_style;
}

// Presence only: an empty value or "0" switches on as well. Never cached, so
// a change of the environment applies from the next message on.
bool switch_set(const char *variable) {
  return getenv(variable) != nullptr;
}

// The innermost lock of the library: diagnostics of other modules are logged
// under their own locks and reach the standard-output handler, which takes
// this one; nothing logs or writes output while it is held.
dk::Mutex thread_name_mutex;
// GThread * -> g_strdup'ed name; absent until the first stored name and again
// after f_log_cleanup(). Guarded by thread_name_mutex.
GHashTable *thread_names = nullptr;

// A copy of the calling thread's name, made under the lock so that a
// concurrent replacement or cleanup cannot free the string a line is built
// from. NULL when there is none. The caller frees it.
gchar *f_log_get_thread_name() {
  if (!switch_set("FLOG_THREAD")) return nullptr;
  GThread *self = g_thread_self();
  dk::MutexLock guard(thread_name_mutex);
  if (thread_names == nullptr) return nullptr;
  return g_strdup(static_cast<const gchar *>(g_hash_table_lookup(thread_names, self)));
}

// "%02d" for the fields of a broken-down time (0 to 60).
void append_two_digits(GString *line, int value) {
  g_string_append_c(line, static_cast<char>('0' + value / 10 % 10));
  g_string_append_c(line, static_cast<char>('0' + value % 10));
}

// Writes @line whole to standard output, at once. The stream stays locked
// throughout, so lines of concurrent threads never mix and the program's own
// output still buffered in the stream goes first. The line itself goes
// straight to the descriptor: a stream whose write is interrupted by a
// signal (a handler installed without SA_RESTART, by anyone) marks an error
// and drops what it held, so a line written through it could be lost or cut.
// Here an interrupted or partial write resumes where it stopped; any other
// failure loses the rest of the line and is not reported. errno is as the
// caller left it.
void write_line(const GString *line) {
  const int saved_errno = errno;
  flockfile(stdout);
  fflush(stdout);
  const int fd = fileno(stdout);
  if (fd < 0) {
    // A stream without a descriptor (fmemopen, a cookie stream).
    fputs(line->str, stdout);
    fflush(stdout);
  } else {
    const char *rest = line->str;
    gsize left = line->len;
    while (left > 0) {
      const ssize_t written = write(fd, rest, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        break;
      }
      rest += written;
      left -= static_cast<gsize>(written);
    }
  }
  funlockfile(stdout);
  errno = saved_errno;
}

// One syslog record with the message alone: the format is fixed, the
// message never is one.
void send_to_syslog(GLogLevelFlags log_level, const char *message) {
  syslog(style_for(log_level).priority, "%s", message != nullptr ? message : "(null)");
}

// The standard-output line for one message, switched by FLOG_* as they are
// now; @message is @length bytes (a NULL message prints as printf's %s
// prints it). The handler and the writer both build their lines here and
// hand them to write_line(), so the two give the same bytes.
//
// The parts are appended as plain strings rather than through
// g_string_append_printf(): the bytes are those of the formats "%s:", "%s ",
// "%s%s%s ", "%02d:%02d:%02d " and "%s\n", without a printf pass and a
// temporary allocation per part, which cost as much as the write itself.
// Only the handle goes through printf, for its %p form.
GString *format_line(const char *log_domain, GLogLevelFlags log_level, const char *message, gsize length) {
  const LevelStyle &style = style_for(log_level);
  GString *line = g_string_sized_new(128);

  if (switch_set("FLOG_DOMAIN")) {
    g_string_append(line, log_domain != nullptr ? log_domain : "----");
    g_string_append_c(line, ':');
  }
  const bool colour = !switch_set("FLOG_NO_COLOR");
  if (colour) g_string_append(line, style.colour);
  g_string_append(line, style.label);
  if (colour) g_string_append(line, closing_code);
  g_string_append_c(line, ' ');
  if (switch_set("FLOG_TIME")) {
    // The whole seconds of the wall clock, the same value as the seconds
    // field of the deprecated g_get_current_time(): the clock GLib reads,
    // without its microseconds, whose 64-bit division would bring a helper
    // of the compiler's runtime into the library on a 32-bit target.
    struct timespec clock;
    clock_gettime(CLOCK_REALTIME, &clock);
    const time_t now = clock.tv_sec;
    struct tm local;
    if (localtime_r(&now, &local) != nullptr) {
      append_two_digits(line, local.tm_hour);
      g_string_append_c(line, ':');
      append_two_digits(line, local.tm_min);
      g_string_append_c(line, ':');
      append_two_digits(line, local.tm_sec);
      g_string_append_c(line, ' ');
    }
  }
  if (switch_set("FLOG_THREAD")) {
    gchar *name = f_log_get_thread_name();
    if (name != nullptr) {
      g_string_append_c(line, '(');
      g_string_append(line, name);
      g_string_append(line, ") ");
      g_free(name);
    } else {
      g_string_append_printf(line, "(%p) ", static_cast<void *>(g_thread_self()));
    }
  }
  if (message != nullptr) {
    g_string_append_len(line, message, static_cast<gssize>(length));
  } else {
    g_string_append(line, "(null)");  // as printf's %s prints NULL
  }
  g_string_append_c(line, '\n');
  return line;
}

void f_log_null_handler(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

void f_log_syslog_handler(const gchar *, GLogLevelFlags log_level, const gchar *message, gpointer) {
  send_to_syslog(log_level, message);
}

void f_log_stdout_handler(const gchar *log_domain, GLogLevelFlags log_level, const gchar *message, gpointer) {
  GString *line = format_line(log_domain, log_level, message, message != nullptr ? strlen(message) : 0);
  write_line(line);
  g_string_free(line, TRUE);
}

// A field's value as text: its length, or up to its NUL when the length is
// negative. Text ends at its first NUL either way, as it would for the
// handler given the same bytes as a string.
struct FieldText {
  const char *text = nullptr;  // NULL: no such field
  gsize length = 0;
  bool terminated = false;  // a NUL follows the text within the value
};

FieldText field_text(const GLogField &field) {
  const char *value = static_cast<const char *>(field.value);
  if (value == nullptr) return {};
  if (field.length < 0) return {value, strlen(value), true};
  const size_t length = strnlen(value, static_cast<size_t>(field.length));
  return {value, length, length < static_cast<size_t>(field.length)};
}

// The domain and the message of a structured message; the first field of
// each key counts, as for GLib's own writers.
struct WriterMessage {
  FieldText domain;
  FieldText message;
};

WriterMessage writer_message(const GLogField *fields, gsize n_fields) {
  WriterMessage found;
  bool have_domain = false, have_message = false;
  for (gsize i = 0; i < n_fields && !(have_domain && have_message); ++i) {
    if (!have_domain && g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0) {
      found.domain = field_text(fields[i]);
      have_domain = true;
    } else if (!have_message && g_strcmp0(fields[i].key, "MESSAGE") == 0) {
      found.message = field_text(fields[i]);
      have_message = true;
    }
  }
  return found;
}

// A NUL-terminated copy when the field's text does not end at a NUL of its
// own (the byte after a value with a length is not the caller's to read);
// NULL when it does, or there is no text.
gchar *terminated_copy(const FieldText &text) {
  if (text.text == nullptr || text.terminated) return nullptr;
  return g_strndup(text.text, text.length);
}

}  // namespace

extern "C" DAEMONKIT_API guint f_log_null(void) {
  return g_log_set_handler(nullptr, all_level_bits, f_log_null_handler, nullptr);
}

extern "C" DAEMONKIT_API guint f_log_null_domain(const gchar *log_domain) {
  return g_log_set_handler(log_domain, all_level_bits, f_log_null_handler, nullptr);
}

extern "C" DAEMONKIT_API guint f_log_syslog(void) {
  return g_log_set_handler(nullptr, all_level_bits, f_log_syslog_handler, nullptr);
}

extern "C" DAEMONKIT_API guint f_log_syslog_domain(const gchar *log_domain) {
  return g_log_set_handler(log_domain, all_level_bits, f_log_syslog_handler, nullptr);
}

extern "C" DAEMONKIT_API guint f_log_stdout(void) {
  return g_log_set_handler(nullptr, all_level_bits, f_log_stdout_handler, nullptr);
}

extern "C" DAEMONKIT_API guint f_log_stdout_domain(const gchar *log_domain) {
  return g_log_set_handler(log_domain, all_level_bits, f_log_stdout_handler, nullptr);
}

extern "C" DAEMONKIT_API GLogWriterOutput f_log_null_writer(GLogLevelFlags, const GLogField *, gsize,
                                                            gpointer) {
  return G_LOG_WRITER_HANDLED;
}

extern "C" DAEMONKIT_API GLogWriterOutput f_log_syslog_writer(GLogLevelFlags log_level,
                                                              const GLogField *fields, gsize n_fields,
                                                              gpointer) {
  DK_RETURN_VAL_IF_FAIL(fields != nullptr || n_fields == 0, G_LOG_WRITER_UNHANDLED);
  const WriterMessage found = writer_message(fields, n_fields);
  gchar *copy = terminated_copy(found.message);
  send_to_syslog(log_level, copy != nullptr ? copy : found.message.text);
  g_free(copy);
  return G_LOG_WRITER_HANDLED;
}

extern "C" DAEMONKIT_API GLogWriterOutput f_log_stdout_writer(GLogLevelFlags log_level,
                                                              const GLogField *fields, gsize n_fields,
                                                              gpointer) {
  DK_RETURN_VAL_IF_FAIL(fields != nullptr || n_fields == 0, G_LOG_WRITER_UNHANDLED);
  const WriterMessage found = writer_message(fields, n_fields);
  gchar *domain = terminated_copy(found.domain);
  GString *line = format_line(domain != nullptr ? domain : found.domain.text, log_level, found.message.text,
                              found.message.length);
  write_line(line);
  g_string_free(line, TRUE);
  g_free(domain);
  return G_LOG_WRITER_HANDLED;
}

extern "C" DAEMONKIT_API void f_log_set_thread_name1(GThread *thread, const gchar *name) {
  if (thread == nullptr) thread = g_thread_self();
  if (name == nullptr) return;
  if (!switch_set("FLOG_THREAD")) return;
  gchar *copy = g_strdup(name);
  dk::MutexLock guard(thread_name_mutex);
  if (thread_names == nullptr)
    thread_names = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, g_free);
  g_hash_table_replace(thread_names, thread, copy);
}

extern "C" DAEMONKIT_API void f_log_cleanup(void) {
  dk::MutexLock guard(thread_name_mutex);
  if (thread_names != nullptr) {
    g_hash_table_destroy(thread_names);
    thread_names = nullptr;
  }
}
