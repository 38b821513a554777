// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Handlers and writers for GLib's log system: discard, syslog, and one
// formatted line per message on standard output, with a process-wide table of
// thread names for the standard-output line. A writer gives exactly what the
// handler of its family gives for the same level, domain and message.
#include "daemonkit/logging.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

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
  int priority;         // syslog priority, no facility bits
  const char *journal;  // the line's prefix on the journal's stream
};

// Searched in order, the first level bit that is set wins. The critical
// level is the more severe syslog priority (LOG_CRIT), the error level the
// less severe one (LOG_ERR).
//
// The journal's prefixes are the sd-daemon priorities that GLib's own
// journal writer gives the levels: critical is a warning there (4), not the
// syslog handler's LOG_CRIT.
constexpr LevelStyle level_styles[] = {
    {G_LOG_LEVEL_ERROR, "<ERROR   >", "\033[31;01m", LOG_ERR, "<3>"},
    {G_LOG_LEVEL_CRITICAL, "<CRITICAL>", "\033[31;01m", LOG_CRIT, "<4>"},
    {G_LOG_LEVEL_WARNING, "<WARNING >", "\033[33;01m", LOG_WARNING, "<4>"},
    {G_LOG_LEVEL_MESSAGE, "<MESSAGE >", "\033[32;01m", LOG_NOTICE, "<5>"},
    {G_LOG_LEVEL_INFO, "<INFO    >", "\033[36;01m", LOG_INFO, "<6>"},
};
// Debug, a user-defined level bit, or no level bit at all.
constexpr LevelStyle other_style = {G_LOG_LEVEL_DEBUG, "<DEBUG   >", closing_code, LOG_DEBUG, "<7>"};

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

// What the environment says for one message, read afresh for every message
// in one pass over it: a getenv() per variable would pass over it five
// times, which cost a third of a line. Presence only for the switches, as
// switch_set() tests them; the first of several entries with one name counts,
// as for getenv(), and an entry without '=' names nothing.
struct Environment {
  bool domain = false;
  bool no_colour = false;
  bool time = false;
  bool thread = false;
  const char *journal_stream = nullptr;  // JOURNAL_STREAM's value
};

// True when @entry ("NAME=value") begins with @prefix; @rest is then where
// it goes on. A loop the compiler unrolls for each constant name, not a
// call of strncmp() per entry.
inline bool begins_with(const char *entry, const char *prefix, const char **rest) {
  for (; *prefix != '\0'; ++entry, ++prefix) {
    if (*entry != *prefix) return false;
  }
  *rest = entry;
  return true;
}

// True when @entry ("NAME=value") is the variable @name.
inline bool names(const char *entry, const char *name) {
  const char *rest;
  return begins_with(entry, name, &rest) && *rest == '=';
}

Environment read_environment() {
  Environment found;
  char **entries = environ;
  if (entries == nullptr) return found;
  for (const char *entry; (entry = *entries) != nullptr; ++entries) {
    const char first = entry[0];
    // Nearly every entry is passed over here, on its first byte.
    if (first != 'F' && first != 'J') continue;
    const char *rest;
    if (first == 'F') {
      if (!begins_with(entry + 1, "LOG_", &rest)) continue;
      switch (rest[0]) {
        case 'D':
          if (names(rest + 1, "OMAIN")) found.domain = true;
          break;
        case 'N':
          if (names(rest + 1, "O_COLOR")) found.no_colour = true;
          break;
        case 'T':
          if (names(rest + 1, "IME")) {
            found.time = true;
          } else if (names(rest + 1, "HREAD")) {
            found.thread = true;
          }
          break;
        default:
          break;
      }
    } else if (found.journal_stream == nullptr && names(entry + 1, "OURNAL_STREAM")) {
      found.journal_stream = entry + sizeof "JOURNAL_STREAM";
    }
  }
  return found;
}

// True when descriptor @fd is the stream that a JOURNAL_STREAM value names:
// "device:inode", both in decimal, as the service manager writes them for
// the journal's stream it hands a service. A process whose standard output
// went elsewhere since (a redirection, a child of the service) keeps the
// variable, so the descriptor itself is compared every time.
bool is_journal_stream(const char *value, int fd) {
  if (value == nullptr || fd < 0 || !g_ascii_isdigit(value[0])) return false;
  char *end = nullptr;
  const unsigned long long device = strtoull(value, &end, 10);
  if (end[0] != ':' || !g_ascii_isdigit(end[1])) return false;
  const unsigned long long inode = strtoull(end + 1, &end, 10);
  if (end[0] != '\0') return false;
  // stat64: a 32-bit stat fails with EOVERFLOW on file systems with large
  // inode numbers.
  struct stat64 st;
  return fstat64(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
         static_cast<unsigned long long>(st.st_ino) == inode;
}

// The innermost lock of the library: diagnostics of other modules are logged
// under their own locks and reach the standard-output handler, which takes
// this one; nothing logs or writes output while it is held.
dk::Mutex thread_name_mutex;
// GThread * -> g_strdup'ed name; absent until the first stored name and again
// after f_log_cleanup(). Guarded by thread_name_mutex.
GHashTable *thread_names = nullptr;

// Held around every fork() (see sync.h for the order of the handlers).
void lock_thread_names_before_fork() {
  pthread_mutex_lock(thread_name_mutex.native());
}
void unlock_thread_names_after_fork() {
  pthread_mutex_unlock(thread_name_mutex.native());
}
// Registered when the library is loaded, so before any other module's
// handlers, which are registered at that module's first use: the prepare
// handler of the innermost lock runs last (see sync.h).
__attribute__((constructor)) void install_thread_name_fork_handlers() {
  pthread_atfork(lock_thread_names_before_fork, unlock_thread_names_after_fork,
                 unlock_thread_names_after_fork);
}

// One line being built: on the stack up to a size that holds nearly every
// line, on the heap beyond it, so that a line costs no allocation.
class Line {
 public:
  Line() = default;
  ~Line() {
    if (data_ != inline_) g_free(data_);
  }
  Line(const Line &) = delete;
  Line &operator=(const Line &) = delete;

  void append(const char *text, size_t length) {
    if (length > capacity_ - size_) grow(length);
    memcpy(data_ + size_, text, length);
    size_ += length;
  }
  void append(const char *text) { append(text, strlen(text)); }
  void append(char c) {
    if (size_ == capacity_) grow(1);
    data_[size_++] = c;
  }
  const char *data() const { return data_; }
  size_t size() const { return size_; }

 private:
  void grow(size_t more) {
    size_t capacity = capacity_ * 2;
    while (capacity - size_ < more)
      capacity *= 2;
    char *data = static_cast<char *>(g_malloc(capacity));
    memcpy(data, data_, size_);
    if (data_ != inline_) g_free(data_);
    data_ = data;
    capacity_ = capacity;
  }

  char inline_[512];
  char *data_ = inline_;
  size_t size_ = 0;
  size_t capacity_ = sizeof inline_;
};

// The thread part "(name) " of the calling thread, or nothing when no name
// is stored for it. The name is copied into the line under the lock, so a
// concurrent replacement or cleanup cannot free the string while it is
// read.
bool append_thread_name(Line &line) {
  GThread *self = g_thread_self();
  dk::MutexLock guard(thread_name_mutex);
  if (thread_names == nullptr) return false;
  const auto *name = static_cast<const gchar *>(g_hash_table_lookup(thread_names, self));
  if (name == nullptr) return false;
  line.append('(');
  line.append(name);
  line.append(") ");
  return true;
}

// The time part "HH:MM:SS " of a thread's last line, kept for its next
// line: the breakdown into local time is made again only when the second or
// the time zone changed. localtime_r() uses the zone that tzset() last set
// up, and tzset() sets `timezone` and `tzname` with it; so a zone set anew
// shows from the next line on, bar one with the same names and standard
// offset as the last and rules of its own for summer time, which shows from
// the next second. Summer time begins and ends on a whole second, so the
// second alone covers it.
struct TimePart {
  time_t second = 0;
  long zone = 0;                              // `timezone` at the breakdown
  const char *names[2] = {nullptr, nullptr};  // `tzname` at the breakdown
  bool valid = false;
  char text[9] = {};
};

// Each thread's TimePart, made at its first time part and released when it
// ends. GLib's rather than the compiler's thread-local storage, which in a
// shared library would need the dynamic loader's __tls_get_addr().
GPrivate time_part_key = G_PRIVATE_INIT(g_free);

TimePart &thread_time_part() {
  auto *part = static_cast<TimePart *>(g_private_get(&time_part_key));
  if (part == nullptr) {
    part = g_new0(TimePart, 1);
    g_private_set(&time_part_key, part);
  }
  return *part;
}

// Whether the zone that tzset() last set up is the one @part was made in.
// Read without the C library's lock: a zone that another thread sets at the
// same moment is seen at the next line.
bool same_zone(const TimePart &part) {
  return part.zone == timezone && part.names[0] == tzname[0] && part.names[1] == tzname[1];
}

void keep_zone(TimePart &part) {
  part.zone = timezone;
  part.names[0] = tzname[0];
  part.names[1] = tzname[1];
}

// "%02d" for the fields of a broken-down time (0 to 60).
void put_two_digits(char *out, int value) {
  out[0] = static_cast<char>('0' + value / 10 % 10);
  out[1] = static_cast<char>('0' + value % 10);
}

// The time part of the current second, or nothing when the time cannot be
// broken down.
void append_time_part(Line &line) {
  // The whole seconds of the wall clock, the same value as the seconds
  // field of the deprecated g_get_current_time(): the clock GLib reads,
  // without its microseconds, whose 64-bit division would bring a helper
  // of the compiler's runtime into the library on a 32-bit target.
  struct timespec clock;
  clock_gettime(CLOCK_REALTIME, &clock);
  const time_t now = clock.tv_sec;
  TimePart &part = thread_time_part();
  if (!part.valid || part.second != now || !same_zone(part)) {
    TimePart made;
    keep_zone(made);
    struct tm local;
    if (localtime_r(&now, &local) == nullptr) {
      part.valid = false;
      return;
    }
    made.second = now;
    put_two_digits(made.text, local.tm_hour);
    made.text[2] = ':';
    put_two_digits(made.text + 3, local.tm_min);
    made.text[5] = ':';
    put_two_digits(made.text + 6, local.tm_sec);
    made.text[8] = ' ';
    // The process's first breakdown sets the zone up, and another thread may
    // set it up anew meanwhile: kept only for the zone read before it.
    made.valid = same_zone(made);
    part = made;
  }
  line.append(part.text, sizeof part.text);
}

constexpr char hex_digits[] = "0123456789abcdef";

// "\u00XX" for a control character, "\xXX" for a byte that is not UTF-8,
// lower-case hexadecimal digits.
void append_escape(Line &line, char kind, unsigned value) {
  line.append('\\');
  line.append(kind);
  if (kind == 'u') line.append("00", 2);
  line.append(hex_digits[value >> 4 & 0xf]);
  line.append(hex_digits[value & 0xf]);
}

// Bytes that go out as they are without a closer look: printable ASCII,
// tab and newline.
inline bool is_plain(unsigned char c) {
  return (c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n';
}

// The end of the run of printable ASCII that starts at @p, a machine word
// at a time: the test of every byte of a word at once is exact about
// whether the word holds a byte below 0x20 or above 0x7e, and nearly every
// message is a single such run. The bytes of the word that ends the run
// are left to the caller's byte-wise look.
const unsigned char *skip_printable_words(const unsigned char *p, const unsigned char *end) {
  using Word = uintptr_t;
  constexpr Word ones = ~Word{0} / 255;
  constexpr Word highs = ones * 0x80;
  while (static_cast<size_t>(end - p) >= sizeof(Word)) {
    Word w;
    memcpy(&w, p, sizeof w);
    const Word below_space = (w - ones * 0x20) & ~w & highs;
    const Word above_tilde = ((w + ones) | w) & highs;
    if ((below_space | above_tilde) != 0) break;
    p += sizeof w;
  }
  return p;
}

// Appends @length bytes of message text, escaped as GLib's own writer
// escapes a message, so that data from outside cannot move the cursor,
// recolour a terminal, hide what precedes it with a bare carriage return,
// or end up as malformed text in a log reader: C0 controls other than tab
// and newline, a carriage return not followed by a newline, DEL and the C1
// controls U+0080 to U+009F become "\u00XX"; a byte that does not start a
// valid UTF-8 character becomes "\xXX" and the next byte is looked at anew.
// Everything else, valid UTF-8 included, passes unchanged.
//
// @continuation, when not NULL, goes after every newline of the text (the
// journal's priority prefix, so that every line of a message keeps its
// level).
void append_message(Line &line, const char *text, size_t length, const char *continuation) {
  const auto *p = reinterpret_cast<const unsigned char *>(text);
  const unsigned char *const end = p + length;
  while (p < end) {
    const unsigned char *run = p;
    p = skip_printable_words(p, end);
    if (continuation == nullptr) {
      while (p < end && is_plain(*p))
        ++p;
    } else {
      while (p < end && is_plain(*p) && *p != '\n')
        ++p;
    }
    line.append(reinterpret_cast<const char *>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    const unsigned c = *p;
    if (c == '\n') {  // only with a continuation
      line.append('\n');
      line.append(continuation);
      ++p;
    } else if (c == '\r' && p + 1 < end && p[1] == '\n') {
      line.append('\r');
      ++p;
    } else if (c < 0x80) {
      append_escape(line, 'u', c);
      ++p;
    } else {
      const gunichar wc =
          g_utf8_get_char_validated(reinterpret_cast<const gchar *>(p), static_cast<gssize>(end - p));
      if (wc == static_cast<gunichar>(-1) || wc == static_cast<gunichar>(-2)) {
        append_escape(line, 'x', c);
        ++p;
        continue;
      }
      const auto *next = reinterpret_cast<const unsigned char *>(g_utf8_next_char(p));
      if (wc < 0xa0) {
        append_escape(line, 'u', wc);
      } else {
        line.append(reinterpret_cast<const char *>(p), static_cast<size_t>(next - p));
      }
      p = next;
    }
  }
}

// Keeps a write to a closed pipe from raising SIGPIPE in the process while
// it lives: the signal is blocked in the calling thread, and one that the
// write raised is taken back before the thread's mask is restored, so the
// line is lost and nothing else happens. The process's action for SIGPIPE
// is never touched, and a SIGPIPE that was pending before stays pending
// (one raised now merges with it, as signals of one number do).
class SigpipeHeld {
 public:
  SigpipeHeld() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    if (pthread_sigmask(SIG_BLOCK, &pipe_, &saved_) != 0) return;  // cannot hold it: as without
    held_ = true;
    if (sigismember(&saved_, SIGPIPE) == 1) {
      // Blocked by the caller already: a SIGPIPE may be pending. Where it
      // was not blocked, none can be: it would have been delivered.
      sigset_t pending;
      pending_before_ = sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) == 1;
    }
  }
  ~SigpipeHeld() {
    if (!held_) return;
    if (raised_ && !pending_before_) {
      const struct timespec no_wait = {0, 0};
      while (sigtimedwait(&pipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  SigpipeHeld(const SigpipeHeld &) = delete;
  SigpipeHeld &operator=(const SigpipeHeld &) = delete;

  // The write failed with EPIPE, which raises SIGPIPE.
  void raised() { raised_ = true; }

 private:
  sigset_t pipe_;
  sigset_t saved_;
  bool held_ = false;
  bool pending_before_ = false;
  bool raised_ = false;
};

// Writes @size bytes to @fd: an interrupted or partial write resumes where
// it stopped, a full non-blocking descriptor is waited out as a full pipe
// blocks a blocking one. Returns how many bytes were written, fewer than
// @size only after a real error. @sigpipe, when not NULL, holds SIGPIPE.
size_t write_all(int fd, const char *data, size_t size, SigpipeHeld *sigpipe) {
  size_t done = 0;
  while (done < size) {
    const ssize_t written = write(fd, data + done, size - done);
    if (written >= 0) {
      done += static_cast<size_t>(written);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      struct pollfd writable = {fd, POLLOUT, 0};
      if (poll(&writable, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (errno == EPIPE && sigpipe != nullptr) sigpipe->raised();
    break;
  }
  return done;
}

// Only a write to a pipe, a FIFO or a socket raises SIGPIPE, and none of
// them can be positioned: a descriptor whose offset can be read (a file,
// /dev/null) is written without holding the signal, for one cheap system
// call instead of the two that hold it. A terminal cannot be positioned
// either and is held like a pipe. (Another thread that puts a pipe whose
// reader has gone in the descriptor's place between the look and the write
// gets what any write of its own to that pipe gets.)
bool may_raise_sigpipe(int fd) {
  return lseek64(fd, 0, SEEK_CUR) < 0;
}

// A line was cut by a failed write and its newline is still owed, so the
// next line starts on a line of its own instead of being glued to the
// piece. Read and written only under the standard output stream's lock,
// which orders every access; atomic because the stream's lock is glibc's own
// and invisible to the thread sanitizer.
std::atomic<bool> line_cut{false};

// Writes @line to @fd on a line of its own, after the newline owed for a
// line cut before. With the stream's lock held.
void write_on_line(int fd, const Line &line, SigpipeHeld *sigpipe) {
  bool cut = line_cut.load(std::memory_order_relaxed);
  if (cut && write_all(fd, "\n", 1, sigpipe) == 1) cut = false;
  if (!cut) {
    const size_t written = write_all(fd, line.data(), line.size(), sigpipe);
    cut = written > 0 && written < line.size();
  }
  line_cut.store(cut, std::memory_order_relaxed);
}

// Writes @line whole to standard output, at once. The stream stays locked
// throughout, so lines of concurrent threads never mix and the program's own
// output still buffered in the stream goes first. The line itself goes
// straight to the descriptor: a stream whose write is interrupted by a
// signal (a handler installed without SA_RESTART, by anyone) marks an error
// and drops what it held, so a line written through it could be lost or cut.
// Any failure other than an interruption or a full descriptor loses the
// rest of the line and is not reported.
void write_line(const Line &line) {
  flockfile(stdout);
  fflush(stdout);
  const int fd = fileno(stdout);
  if (fd < 0) {
    // A stream without a descriptor (fmemopen, a cookie stream).
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
  } else if (may_raise_sigpipe(fd)) {
    SigpipeHeld sigpipe;
    write_on_line(fd, line, &sigpipe);
  } else {
    write_on_line(fd, line, nullptr);
  }
  funlockfile(stdout);
}

// What syslog(3) and the receiving daemon are sure to take: the local
// socket takes datagrams up to the socket's send buffer (about 208 KiB by
// default, less on small systems) and refuses larger ones outright, and
// common daemons keep 8 KiB of a message.
constexpr size_t syslog_message_max = 8192;

// One syslog record with the message alone: the format is fixed, the
// message never is one. A longer message is cut at a character boundary and
// marked, rather than refused as a whole by the socket.
void send_to_syslog(GLogLevelFlags log_level, const char *message) {
  const int priority = style_for(log_level).priority;
  if (message == nullptr) message = "(null)";
  const size_t length = strlen(message);
  if (length <= syslog_message_max) {
    syslog(priority, "%s", message);
    return;
  }
  size_t keep = syslog_message_max;
  // Back over the continuation bytes of a UTF-8 character that the cut
  // would split (at most three).
  for (int i = 0; i < 3 && (static_cast<unsigned char>(message[keep]) & 0xc0) == 0x80; ++i)
    --keep;
  if ((static_cast<unsigned char>(message[keep]) & 0xc0) == 0x80) keep = syslog_message_max;
  gchar *cut = g_strdup_printf("%.*s [cut from %" G_GSIZE_FORMAT " bytes]", static_cast<int>(keep), message,
                               static_cast<gsize>(length));
  syslog(priority, "%s", cut);
  g_free(cut);
}

// The standard-output line for one message into @line, switched as
// @environment says; @message is @length bytes (a NULL message prints as
// printf's %s prints it). The handler and the writer both build their lines
// here and hand them to write_line(), so the two give the same bytes.
//
// The parts are appended as plain strings rather than through printf: the
// bytes are those of the formats "%s:", "%s ", "%s%s%s ", "%02d:%02d:%02d "
// and "%s\n", without a printf pass and an allocation per part, which cost
// as much as the write itself. Only the handle goes through printf, for its
// %p form.
//
// On the journal's stream the line starts with the level's sd-daemon
// priority ("<4>"), each further line of the message too, and the label has
// no colour codes: the journal stores the level apart and shows no colours.
void format_line(Line &line, const char *log_domain, GLogLevelFlags log_level, const char *message,
                 gsize length, const Environment &environment) {
  const LevelStyle &style = style_for(log_level);
  const bool journal = is_journal_stream(environment.journal_stream, fileno(stdout));
  if (journal) line.append(style.journal);

  if (environment.domain) {
    line.append(log_domain != nullptr ? log_domain : "----");
    line.append(':');
  }
  const bool colour = !environment.no_colour && !journal;
  if (colour) line.append(style.colour);
  line.append(style.label);
  if (colour) line.append(closing_code);
  line.append(' ');
  if (environment.time) append_time_part(line);
  if (environment.thread && !append_thread_name(line)) {
    char handle[32];
    const int n = snprintf(handle, sizeof handle, "(%p) ", static_cast<void *>(g_thread_self()));
    if (n > 0) line.append(handle, static_cast<size_t>(n) < sizeof handle ? static_cast<size_t>(n) : 0);
  }
  if (message != nullptr) {
    append_message(line, message, length, journal ? style.journal : nullptr);
  } else {
    line.append("(null)");  // as printf's %s prints NULL
  }
  line.append('\n');
}

void print_line(const char *log_domain, GLogLevelFlags log_level, const char *message, gsize length) {
  dk::ErrnoKept errno_kept;
  Line line;
  format_line(line, log_domain, log_level, message, length, read_environment());
  write_line(line);
}

void f_log_null_handler(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

void f_log_syslog_handler(const gchar *, GLogLevelFlags log_level, const gchar *message, gpointer) {
  send_to_syslog(log_level, message);
}

void f_log_stdout_handler(const gchar *log_domain, GLogLevelFlags log_level, const gchar *message, gpointer) {
  print_line(log_domain, log_level, message, message != nullptr ? strlen(message) : 0);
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
  print_line(domain != nullptr ? domain : found.domain.text, log_level, found.message.text,
             found.message.length);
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
