// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Tests of atomic file replacement.
#include <daemonkit/filecontents.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace {

// The file system calls that a replacement makes, as the interposers below
// see them.
enum class Call {
  mkstemp,
  fchmod,
  fdopen,
  fwrite,
  fsync,
  fclose,
  close,
  stat,
  chmod,
  rename,
  unlink,
  // Calls on names in the folder other than the temporary file's.
  lstat,
  open,
  // Calls on the folder itself: open by name, and fsync and close of that
  // descriptor.
  open_folder,
  fsync_folder,
  close_folder
};

const char *call_name(Call call) {
  switch (call) {
    case Call::mkstemp:
      return "mkstemp";
    case Call::fchmod:
      return "fchmod";
    case Call::fdopen:
      return "fdopen";
    case Call::fwrite:
      return "fwrite";
    case Call::fsync:
      return "fsync";
    case Call::fclose:
      return "fclose";
    case Call::close:
      return "close";
    case Call::stat:
      return "stat";
    case Call::chmod:
      return "chmod";
    case Call::rename:
      return "rename";
    case Call::unlink:
      return "unlink";
    case Call::lstat:
      return "lstat";
    case Call::open:
      return "open";
    case Call::open_folder:
      return "open folder";
    case Call::fsync_folder:
      return "fsync folder";
    case Call::close_folder:
      return "close folder";
  }
  return "?";
}

struct Event {
  Call call;
  std::string path;  // the name acted on (the new name, for mkstemp)
  std::string to;    // rename's destination
  int fd = -1;       // the descriptor acted on, or made
  long value = -1;   // the mode for fchmod/chmod; FD_CLOEXEC for mkstemp; bytes for fwrite
};

// While it lives, records the calls made on names under one directory and on
// the descriptor and stream of the temporary file made there, and can make
// one chosen call fail once with a chosen errno (without performing it,
// except fclose, which always releases the stream).
class Recorder {
 public:
  explicit Recorder(const std::string &dir) : folder_(dir), prefix_(dir + "/") { current().store(this); }
  ~Recorder() { stop(); }
  Recorder(const Recorder &) = delete;
  Recorder &operator=(const Recorder &) = delete;

  static std::atomic<Recorder *> &current() {
    static std::atomic<Recorder *> recorder{nullptr};
    return recorder;
  }

  // Ends the recording; what was recorded stays readable.
  void stop() {
    Recorder *self = this;
    current().compare_exchange_strong(self, nullptr);
  }

  void fail(Call call, int err) {
    std::lock_guard<std::mutex> guard(mutex_);
    fault_ = call;
    fault_errno_ = err;
    armed_ = true;
  }

  std::vector<Event> events() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> names;
    for (const auto &e : events())
      names.emplace_back(call_name(e.call));
    return names;
  }
  int count(Call call) const {
    int n = 0;
    for (const auto &e : events())
      n += e.call == call;
    return n;
  }
  bool fault_fired() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return fired_;
  }
  int temp_fd() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return temp_fd_;
  }
  std::string temp_name() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return temp_name_;
  }

  // For the interposers.
  bool watches(const char *path) const {
    return path != nullptr && strncmp(path, prefix_.c_str(), prefix_.size()) == 0;
  }
  bool watches(int fd) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return fd >= 0 && fd == temp_fd_;
  }
  bool is_folder(const char *path) const { return path != nullptr && folder_ == path; }
  // The descriptor of the folder opened by open(), until it is closed; it
  // may have the number the closed temporary file had.
  bool watches_folder(int fd) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return fd >= 0 && fd == folder_fd_;
  }
  void opened(int fd, bool folder) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (folder) folder_fd_ = fd;
    events_.back().fd = fd;
  }
  void closed_folder() {
    std::lock_guard<std::mutex> guard(mutex_);
    folder_fd_ = -1;
  }
  // Runs @hook once, right after the next successful lstat() or stat() of a
  // watched name: what a planter racing the writer could do there.
  void after_check(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(mutex_);
    after_check_ = std::move(hook);
  }
  void checked() {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      hook = std::move(after_check_);
      after_check_ = nullptr;
    }
    if (hook) hook();
  }
  bool watches(FILE *stream) const {
    std::lock_guard<std::mutex> guard(mutex_);
    return stream != nullptr && stream == temp_stream_;
  }
  // Records @event; true, with errno set, when this call is the one to fail.
  bool record(Event event) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(std::move(event));
    if (armed_ && !fired_ && fault_ == events_.back().call) {
      fired_ = true;
      errno = fault_errno_;
      return true;
    }
    return false;
  }
  // The temporary file's descriptor and name, once made.
  void made_temp(const char *name, int fd) {
    std::lock_guard<std::mutex> guard(mutex_);
    temp_name_ = name;
    temp_fd_ = fd;
    Event &event = events_.back();
    event.path = name;
    event.fd = fd;
    event.value = fcntl(fd, F_GETFD) & FD_CLOEXEC;
  }
  void made_stream(FILE *stream) {
    std::lock_guard<std::mutex> guard(mutex_);
    temp_stream_ = stream;
  }

 private:
  const std::string folder_;
  const std::string prefix_;
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  Call fault_ = Call::mkstemp;
  int fault_errno_ = 0;
  bool armed_ = false;
  bool fired_ = false;
  int temp_fd_ = -1;
  int folder_fd_ = -1;
  std::function<void()> after_check_;
  std::string temp_name_;
  FILE *temp_stream_ = nullptr;
};

template <typename Fn>
Fn next_definition(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

Recorder *recorder() {
  return Recorder::current().load();
}

template <typename Real>
int make_temp(char *name, Real real) {
  Recorder *r = recorder();
  if (r == nullptr || !r->watches(name)) return real();
  Event event;
  event.call = Call::mkstemp;
  event.path = name;
  if (r->record(event)) return -1;
  int fd = real();
  if (fd >= 0) r->made_temp(name, fd);
  return fd;
}

// Records a call on a watched name or descriptor; true when it is to fail.
bool fails(Recorder *r, Call call, const char *path, int fd = -1, long value = -1, const char *to = nullptr) {
  Event event;
  event.call = call;
  if (path != nullptr) event.path = path;
  if (to != nullptr) event.to = to;
  event.fd = fd;
  event.value = value;
  return r->record(event);
}

}  // namespace

// The interposers. Names that glibc also has with a 64-bit-offset twin are
// defined under both spellings through assembler names, which keeps the
// definitions independent of the headers' redirections.
extern "C" int dk_mkostemp(char *, int) __asm__("mkostemp");
extern "C" int dk_mkostemp64(char *, int) __asm__("mkostemp64");
extern "C" int dk_mkstemp(char *) __asm__("mkstemp");
extern "C" int dk_mkstemp64(char *) __asm__("mkstemp64");
extern "C" int dk_stat(const char *, void *) __asm__("stat");
extern "C" int dk_stat64(const char *, void *) __asm__("stat64");
extern "C" int dk_lstat(const char *, void *) __asm__("lstat");
extern "C" int dk_lstat64(const char *, void *) __asm__("lstat64");
extern "C" int dk_open(const char *, int, ...) __asm__("open");
extern "C" int dk_open64(const char *, int, ...) __asm__("open64");

extern "C" int dk_mkostemp(char *name, int flags) {
  static auto real = next_definition<int (*)(char *, int)>("mkostemp");
  return make_temp(name, [&] { return real(name, flags); });
}
extern "C" int dk_mkostemp64(char *name, int flags) {
  static auto real = next_definition<int (*)(char *, int)>("mkostemp64");
  return make_temp(name, [&] { return real(name, flags); });
}
extern "C" int dk_mkstemp(char *name) {
  static auto real = next_definition<int (*)(char *)>("mkstemp");
  return make_temp(name, [&] { return real(name); });
}
extern "C" int dk_mkstemp64(char *name) {
  static auto real = next_definition<int (*)(char *)>("mkstemp64");
  return make_temp(name, [&] { return real(name); });
}

namespace {

template <typename Real>
int check_name(Call call, const char *path, void *buf, Real real) {
  Recorder *r = recorder();
  if (r == nullptr || !r->watches(path)) return real(path, buf);
  if (fails(r, call, path)) return -1;
  const int result = real(path, buf);
  if (result == 0) r->checked();
  return result;
}

template <typename Real>
int open_name(const char *path, int flags, va_list args, Real real) {
  const mode_t mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
  Recorder *r = recorder();
  const bool folder = r != nullptr && r->is_folder(path);
  if (r == nullptr || !(folder || r->watches(path))) return real(path, flags, mode);
  if (fails(r, folder ? Call::open_folder : Call::open, path, -1, flags)) return -1;
  const int fd = real(path, flags, mode);
  if (fd >= 0) r->opened(fd, folder);
  return fd;
}

}  // namespace

extern "C" int dk_stat(const char *path, void *buf) {
  static auto real = next_definition<int (*)(const char *, void *)>("stat");
  return check_name(Call::stat, path, buf, real);
}
extern "C" int dk_stat64(const char *path, void *buf) {
  static auto real = next_definition<int (*)(const char *, void *)>("stat64");
  return check_name(Call::stat, path, buf, real);
}
extern "C" int dk_lstat(const char *path, void *buf) {
  static auto real = next_definition<int (*)(const char *, void *)>("lstat");
  return check_name(Call::lstat, path, buf, real);
}
extern "C" int dk_lstat64(const char *path, void *buf) {
  static auto real = next_definition<int (*)(const char *, void *)>("lstat64");
  return check_name(Call::lstat, path, buf, real);
}

extern "C" int dk_open(const char *path, int flags, ...) {
  static auto real = next_definition<int (*)(const char *, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  const int fd = open_name(path, flags, args, real);
  va_end(args);
  return fd;
}
extern "C" int dk_open64(const char *path, int flags, ...) {
  static auto real = next_definition<int (*)(const char *, int, ...)>("open64");
  va_list args;
  va_start(args, flags);
  const int fd = open_name(path, flags, args, real);
  va_end(args);
  return fd;
}

extern "C" int fchmod(int fd, mode_t mode) noexcept {
  static auto real = next_definition<int (*)(int, mode_t)>("fchmod");
  Recorder *r = recorder();
  if (r != nullptr && r->watches(fd) && fails(r, Call::fchmod, nullptr, fd, mode)) return -1;
  return real(fd, mode);
}

extern "C" FILE *fdopen(int fd, const char *mode) noexcept {
  static auto real = next_definition<FILE *(*)(int, const char *)>("fdopen");
  Recorder *r = recorder();
  if (r == nullptr || !r->watches(fd)) return real(fd, mode);
  if (fails(r, Call::fdopen, nullptr, fd)) return nullptr;
  FILE *stream = real(fd, mode);
  r->made_stream(stream);
  return stream;
}

extern "C" size_t fwrite(const void *data, size_t size, size_t count, FILE *stream) {
  static auto real = next_definition<size_t (*)(const void *, size_t, size_t, FILE *)>("fwrite");
  Recorder *r = recorder();
  if (r != nullptr && r->watches(stream) &&
      fails(r, Call::fwrite, nullptr, fileno(stream), static_cast<long>(size * count))) {
    return count / 2;
  }
  return real(data, size, count, stream);
}

extern "C" int fsync(int fd) {
  static auto real = next_definition<int (*)(int)>("fsync");
  Recorder *r = recorder();
  if (r != nullptr && r->watches_folder(fd)) return fails(r, Call::fsync_folder, nullptr, fd) ? -1 : real(fd);
  if (r != nullptr && r->watches(fd) && fails(r, Call::fsync, nullptr, fd)) return -1;
  return real(fd);
}

extern "C" int fclose(FILE *stream) {
  static auto real = next_definition<int (*)(FILE *)>("fclose");
  Recorder *r = recorder();
  if (r == nullptr || !r->watches(stream)) return real(stream);
  const bool fail = fails(r, Call::fclose, nullptr, r->temp_fd());
  const int saved = errno;
  const int result = real(stream);
  if (!fail) return result;
  errno = saved;
  return EOF;
}

extern "C" int close(int fd) {
  static auto real = next_definition<int (*)(int)>("close");
  Recorder *r = recorder();
  if (r != nullptr && r->watches_folder(fd)) {
    r->closed_folder();
    fails(r, Call::close_folder, nullptr, fd);
    return real(fd);
  }
  if (r != nullptr && r->watches(fd) && fails(r, Call::close, nullptr, fd)) return -1;
  return real(fd);
}

extern "C" int chmod(const char *path, mode_t mode) noexcept {
  static auto real = next_definition<int (*)(const char *, mode_t)>("chmod");
  Recorder *r = recorder();
  if (r != nullptr && r->watches(path) && fails(r, Call::chmod, path, -1, mode)) return -1;
  return real(path, mode);
}

extern "C" int rename(const char *from, const char *to) noexcept {
  static auto real = next_definition<int (*)(const char *, const char *)>("rename");
  Recorder *r = recorder();
  if (r != nullptr && (r->watches(from) || r->watches(to)) && fails(r, Call::rename, from, -1, -1, to)) {
    return -1;
  }
  return real(from, to);
}

extern "C" int unlink(const char *path) noexcept {
  static auto real = next_definition<int (*)(const char *)>("unlink");
  Recorder *r = recorder();
  if (r != nullptr && r->watches(path) && fails(r, Call::unlink, path)) return -1;
  return real(path);
}

namespace {

// The three entry points; durable is daemonkit_file_replace() with the
// folder flush and a chosen mode.
enum class Variant { with_permissions, keep_permissions, durable };
constexpr Variant kVariants[] = {Variant::with_permissions, Variant::keep_permissions, Variant::durable};

const char *variant_name(Variant v) {
  switch (v) {
    case Variant::with_permissions:
      return "g_file_set_contents_with_permissions";
    case Variant::keep_permissions:
      return "g_file_set_contents_keep_permissions";
    case Variant::durable:
      return "daemonkit_file_replace";
  }
  return "?";
}

gboolean replace(Variant v, const char *path, const char *contents, gssize length, mode_t mode,
                 GError **error) {
  switch (v) {
    case Variant::with_permissions:
      return g_file_set_contents_with_permissions(path, contents, length, mode, error);
    case Variant::keep_permissions:
      return g_file_set_contents_keep_permissions(path, contents, length, error);
    case Variant::durable:
      return daemonkit_file_replace(path, contents, length, DAEMONKIT_FILE_REPLACE_DURABLE,
                                    static_cast<gint>(mode), error);
  }
  return FALSE;
}

gboolean replace(Variant v, const std::string &path, const char *contents, gssize length, mode_t mode,
                 GError **error) {
  return replace(v, path.c_str(), contents, length, mode, error);
}

// An errno value that no step of a replacement produces.
constexpr int kCallerErrno = EDOM;

// @error is the G_FILE_ERROR that @format (with "%s") makes of @err.
void expect_file_error(const GError *error, const char *format, int err) {
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain, G_FILE_ERROR);
  EXPECT_EQ(error->code, g_file_error_from_errno(err));
  gchar *expected = g_strdup_printf(format, g_strerror(err));
  EXPECT_STREQ(error->message, expected);
  g_free(expected);
}

std::string read_file(const std::string &path) {
  gchar *data = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(path.c_str(), &data, &length, nullptr)) return "<unreadable>";
  std::string out(data, length);
  g_free(data);
  return out;
}

// Permission bits, or -1 when @path does not exist; lstat, so a link is seen
// as a link.
int mode_of(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

class FileContents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    // g_strerror() looks up the locale's character set the first time; do
    // that here rather than inside a recorded replacement.
    for (int err : {EACCES, EPERM, EMFILE, ENOSPC, EIO, EXDEV, ENOENT, EISDIR, EROFS}) {
      ASSERT_NE(g_strerror(err), nullptr);
    }
  }

  void make_target(const std::string &contents, mode_t mode) {
    ASSERT_TRUE(
        g_file_set_contents(target.c_str(), contents.data(), static_cast<gssize>(contents.size()), nullptr));
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
  }

  dktest::TempDir dir;
  const std::string target = dir.file("target");
};

class Umask {
 public:
  explicit Umask(mode_t mask) : saved_(umask(mask)) {}
  ~Umask() { umask(saved_); }

 private:
  mode_t saved_;
};

}  // namespace

TEST_F(FileContents, NewFileGetsExactlyTheModeWhateverTheUmask) {
  const struct {
    mode_t umask;
    mode_t mode;
  } cases[] = {{077, 0666}, {022, 0777}, {0, 0600}, {0777, 0644}, {027, 0400}, {0, 0}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "umask " << c.umask << " mode " << c.mode);
    ::unlink(target.c_str());
    gboolean ok;
    {
      Umask mask(c.umask);
      ok = g_file_set_contents_with_permissions(target.c_str(), "data", -1, c.mode, nullptr);
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(mode_of(target), static_cast<int>(c.mode));
    // Without root's capabilities a file of mode 0 is read once the owner
    // may read it.
    if ((c.mode & S_IRUSR) == 0 && geteuid() != 0) {
      ASSERT_EQ(::chmod(target.c_str(), S_IRUSR), 0);
    }
    EXPECT_EQ(read_file(target), "data");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});
  }
}

// The old file is replaced, not rewritten: a reader that has it open keeps
// reading the old contents.
TEST_F(FileContents, ExistingFileIsReplacedWithNewContentsAndMode) {
  make_target("old contents", 0600);
  int reader = open(target.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);

  GError *error = nullptr;
  ASSERT_TRUE(g_file_set_contents_with_permissions(target.c_str(), "new", -1, 0640, &error));
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0640);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});

  char buffer[64] = {};
  EXPECT_EQ(pread(reader, buffer, sizeof buffer - 1, 0), 12);
  EXPECT_STREQ(buffer, "old contents");
  ::close(reader);
}

// The keep function, and the flag (whose mode argument is then ignored).
TEST_F(FileContents, KeepPermissionsKeepsTheBitsOrGives0644) {
  auto keep = [&](bool by_flag, const char *contents) {
    if (!by_flag) return g_file_set_contents_keep_permissions(target.c_str(), contents, -1, nullptr);
    const auto flags = static_cast<DaemonkitFileReplaceFlags>(DAEMONKIT_FILE_REPLACE_KEEP_MODE |
                                                              DAEMONKIT_FILE_REPLACE_DURABLE);
    return daemonkit_file_replace(target.c_str(), contents, -1, flags, 0777, nullptr);
  };
  for (bool by_flag : {false, true}) {
    for (mode_t mode : {0600, 0640, 0755, 0444, 04711}) {
      SCOPED_TRACE(testing::Message() << (by_flag ? "flag " : "") << std::oct << mode);
      make_target("old", mode);
      ASSERT_TRUE(keep(by_flag, "new"));
      EXPECT_EQ(mode_of(target), static_cast<int>(mode));
      EXPECT_EQ(read_file(target), "new");
    }
    ::unlink(target.c_str());
    Umask mask(077);
    ASSERT_TRUE(keep(by_flag, "fresh"));
    EXPECT_EQ(mode_of(target), 0644);
    EXPECT_EQ(read_file(target), "fresh");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});
  }
}

TEST_F(FileContents, LengthSelectsTheBytes) {
  static const char with_nul[] = "abc\0def";
  const struct {
    const char *contents;
    gssize length;
    std::string expected;
  } cases[] = {
      {with_nul, -1, "abc"},
      {with_nul, 7, std::string(with_nul, 7)},
      {with_nul, 8, std::string(with_nul, 8)},
      {with_nul, 2, "ab"},
      {with_nul, 0, ""},
      {nullptr, 0, ""},
      {"", -1, ""},
  };
  for (Variant v : kVariants) {
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message()
                   << variant_name(v) << " length " << c.length << (c.contents ? "" : " NULL contents"));
      make_target("previous contents", 0644);
      Recorder recorder(dir.path());
      ASSERT_TRUE(replace(v, target, c.contents, c.length, 0644, nullptr));
      recorder.stop();
      EXPECT_EQ(read_file(target), c.expected);
      // An empty file is made without a write.
      EXPECT_EQ(recorder.count(Call::fwrite), c.expected.empty() ? 0 : 1);
    }
  }
}

// The rename replaces the link itself; the file it points to keeps its bits
// and contents. The keep variant takes the bits of the file the link
// reaches.
TEST_F(FileContents, SymbolicLinkIsReplacedByARegularFile) {
  const std::string pointee = dir.file("pointee");
  for (Variant v : kVariants) {
    SCOPED_TRACE(variant_name(v));
    ::unlink(target.c_str());
    ASSERT_TRUE(g_file_set_contents(pointee.c_str(), "pointee", -1, nullptr));
    ASSERT_EQ(::chmod(pointee.c_str(), 0604), 0);
    ASSERT_EQ(symlink("pointee", target.c_str()), 0);

    ASSERT_TRUE(replace(v, target, "new", -1, 0640, nullptr));
    struct stat st;
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(read_file(pointee), "pointee");
    const int expected_mode = v == Variant::keep_permissions ? 0604 : 0640;
    EXPECT_EQ(mode_of(target), expected_mode);
    EXPECT_EQ(mode_of(pointee), 0604);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"pointee", "target"}));
  }
}

namespace {

// Kinds of files that are not a regular file of the caller's, made at @path;
// false when this process cannot make it (a device node needs root).
enum class Kind { regular, directory, fifo, device };

const char *kind_name(Kind kind) {
  switch (kind) {
    case Kind::regular:
      return "regular file";
    case Kind::directory:
      return "directory";
    case Kind::fifo:
      return "FIFO";
    case Kind::device:
      return "device";
  }
  return "?";
}

bool make_file(Kind kind, const std::string &path, mode_t mode) {
  switch (kind) {
    case Kind::regular:
      if (!g_file_set_contents(path.c_str(), "theirs", -1, nullptr)) return false;
      break;
    case Kind::directory:
      if (mkdir(path.c_str(), mode) != 0) return false;
      break;
    case Kind::fifo:
      if (mkfifo(path.c_str(), mode) != 0) return false;
      break;
    case Kind::device:
      // The null device's numbers, as a node of our own in the test folder.
      if (mknod(path.c_str(), S_IFCHR | mode, makedev(1, 3)) != 0) return false;
      break;
  }
  return ::chmod(path.c_str(), mode) == 0;
}

}  // namespace

// A symbolic link planted at the target name, to whatever its planter
// chooses: the rename replaces the link, and what it points to keeps its bits
// (and contents), also a device and a FIFO.
TEST_F(FileContents, LinkAtTheTargetNameChangesNothingItReaches) {
  for (Kind kind : {Kind::regular, Kind::fifo, Kind::device}) {
    SCOPED_TRACE(kind_name(kind));
    const std::string reached = dir.file("reached");
    if (!make_file(kind, reached, 0640)) {
      EXPECT_EQ(kind, Kind::device) << g_strerror(errno);
      continue;  // not root: no device node
    }
    ASSERT_EQ(symlink(reached.c_str(), target.c_str()), 0);
    GError *error = nullptr;
    EXPECT_TRUE(g_file_set_contents_with_permissions(target.c_str(), "new", -1, 0604, &error));
    EXPECT_EQ(error, nullptr);
    g_clear_error(&error);
    struct stat st;
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(mode_of(target), 0604);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(reached), 0640) << "the file the link reached had its bits changed";
    if (kind == Kind::regular) {
      EXPECT_EQ(read_file(reached), "theirs");
    }
    dktest::TempDir::remove_tree(reached);
    ::unlink(target.c_str());
  }
}

// Only a regular file at the target name has its bits changed. A directory
// keeps its bits although the rename fails; a FIFO or a device is replaced by
// the rename, its bits as they were (seen through a second name).
TEST_F(FileContents, NoRegularFileAtTheTargetNameKeepsItsBits) {
  for (Kind kind : {Kind::directory, Kind::fifo, Kind::device}) {
    SCOPED_TRACE(kind_name(kind));
    if (!make_file(kind, target, 0710)) {
      EXPECT_EQ(kind, Kind::device) << g_strerror(errno);
      continue;
    }
    const std::string other_name = dir.file("other-name");
    if (kind != Kind::directory) {
      ASSERT_EQ(link(target.c_str(), other_name.c_str()), 0);
    }
    GError *error = nullptr;
    const gboolean ok = g_file_set_contents_with_permissions(target.c_str(), "new", -1, 0644, &error);
    if (kind == Kind::directory) {
      EXPECT_FALSE(ok);
      ASSERT_NE(error, nullptr);
      gchar *expected = g_strdup_printf("Failed to rename file: %s", g_strerror(EISDIR));
      EXPECT_STREQ(error->message, expected);
      g_free(expected);
      EXPECT_EQ(mode_of(target), 0710) << "a failed call changed the directory's bits";
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});
    } else {
      EXPECT_TRUE(ok);
      EXPECT_EQ(read_file(target), "new");
      EXPECT_EQ(mode_of(target), 0644);
      EXPECT_EQ(mode_of(other_name), 0710) << "the replaced file had its bits changed";
    }
    g_clear_error(&error);
    dktest::TempDir::remove_tree(target);
    ::unlink(other_name.c_str());
  }
}

// The name swapped for a link right after the writer looked at it (by a
// planter racing the writer): what the link reaches keeps its bits.
TEST_F(FileContents, NameSwappedForALinkAfterTheCheckChangesNothingItReaches) {
  make_target("old", 0600);
  const std::string reached = dir.file("reached");
  ASSERT_TRUE(make_file(Kind::regular, reached, 0640));
  const std::string path = target;
  Recorder recorder(dir.path());
  recorder.after_check([&] {
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(reached.c_str(), path.c_str()), 0);
  });
  EXPECT_TRUE(g_file_set_contents_with_permissions(target.c_str(), "new", -1, 0604, nullptr));
  recorder.stop();
  EXPECT_EQ(mode_of(reached), 0640) << "the file the swapped-in link reached had its bits changed";
  EXPECT_EQ(read_file(reached), "theirs");
  EXPECT_EQ(mode_of(target), 0604);
  EXPECT_EQ(read_file(target), "new");
}

// The kept bits of a file reached through a link never carry set-user-ID or
// set-group-ID: the caller would make its own copy of someone's program with
// them. A regular file at the name itself keeps all of its bits.
TEST_F(FileContents, KeptModeThroughALinkDropsSetIdBits) {
  const std::string reached = dir.file("program");
  ASSERT_TRUE(make_file(Kind::regular, reached, 06755));
  ASSERT_EQ(symlink(reached.c_str(), target.c_str()), 0);
  ASSERT_TRUE(g_file_set_contents_keep_permissions(target.c_str(), "new", -1, nullptr));
  EXPECT_EQ(mode_of(target), 0755);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(reached), 06755);

  ASSERT_TRUE(g_file_set_contents_keep_permissions(reached.c_str(), "newer", -1, nullptr));
  EXPECT_EQ(mode_of(reached), 06755);
}

TEST_F(FileContents, CallersErrnoIsKeptOnSuccess) {
  for (Variant v : kVariants) {
    for (bool exists : {false, true}) {
      SCOPED_TRACE(testing::Message() << variant_name(v) << (exists ? " existing" : " missing") << " target");
      ::unlink(target.c_str());
      if (exists) make_target("old", 0600);
      errno = kCallerErrno;
      const gboolean ok = replace(v, target, "new", -1, 0600, nullptr);
      EXPECT_EQ(errno, kCallerErrno);
      EXPECT_TRUE(ok);
    }
  }
}

TEST_F(FileContents, BadArgumentsTouchNothing) {
  GError *existing = g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_FAILED, "earlier");
  const struct {
    const char *filename;
    const char *contents;
    gssize length;
    bool preset_error;
    const char *expression;
  } cases[] = {
      {nullptr, "x", -1, false, "filename != NULL"},
      {"target", "x", -1, true, "error == NULL || *error == NULL"},
      {"target", nullptr, -1, false, "contents != NULL || length == 0"},
      {"target", nullptr, 5, false, "contents != NULL || length == 0"},
      {"target", "x", -2, false, "length >= -1"},
      {"target", "x", G_MINSSIZE, false, "length >= -1"},
  };
  make_target("old", 0600);
  for (Variant v : kVariants) {
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << variant_name(v) << " " << c.expression);
      GError *error = c.preset_error ? existing : nullptr;
      dktest::LogCapture logs;
      Recorder recorder(dir.path());
      const std::string path = c.filename ? dir.file(c.filename) : std::string();
      const gboolean ok = replace(v, c.filename ? path.c_str() : nullptr, c.contents, c.length, 0644, &error);
      recorder.stop();
      EXPECT_FALSE(ok);
      auto records = logs.records();
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, G_LOG_LEVEL_CRITICAL);
      EXPECT_EQ(records[0].message,
                std::string(variant_name(v)) + ": assertion '" + c.expression + "' failed");
      EXPECT_EQ(error, c.preset_error ? existing : nullptr);
      EXPECT_STREQ(existing->message, "earlier");
      EXPECT_TRUE(recorder.events().empty()) << recorder.calls().size() << " file system calls";
      EXPECT_EQ(read_file(target), "old");
      EXPECT_EQ(mode_of(target), 0600);
    }
  }
  g_error_free(existing);
}

// A flag that this version does not know is refused, not ignored: a caller
// built against a later header would otherwise lose what it asked for.
TEST_F(FileContents, UnknownFlagIsRefused) {
  make_target("old", 0600);
  for (int flag : {1 << 2, 1 << 30}) {
    SCOPED_TRACE(flag);
    dktest::LogCapture logs;
    Recorder recorder(dir.path());
    const auto flags = static_cast<DaemonkitFileReplaceFlags>(DAEMONKIT_FILE_REPLACE_DURABLE | flag);
    EXPECT_FALSE(daemonkit_file_replace(target.c_str(), "new", -1, flags, 0644, nullptr));
    recorder.stop();
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message,
              "daemonkit_file_replace: assertion '(flags & ~(DAEMONKIT_FILE_REPLACE_KEEP_MODE | "
              "DAEMONKIT_FILE_REPLACE_DURABLE)) == 0' failed");
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_EQ(read_file(target), "old");
  }
}

// The on-disk protocol: one look at the target name, a temporary file
// "target.XXXXXX" in the target's folder, made close-on-exec, written, given
// its bits through its descriptor after the last write, flushed to disk
// before anything makes it visible, and renamed over the target; the old
// file itself is never opened or changed. The durable mode then opens the
// folder and flushes it.
TEST_F(FileContents, StepsAndTheirOrder) {
  const std::vector<std::string> steps = {"lstat",  "mkstemp", "fdopen", "fwrite",
                                          "fchmod", "fsync",   "fclose", "rename"};
  for (Variant v : kVariants) {
    for (bool exists : {true, false}) {
      SCOPED_TRACE(testing::Message() << variant_name(v) << (exists ? " existing" : " missing") << " target");
      ::unlink(target.c_str());
      if (exists) make_target("old", 0640);
      Recorder recorder(dir.path());
      ASSERT_TRUE(replace(v, target, "new contents", -1, 0640, nullptr));
      recorder.stop();

      // The keep variant gives a new file 0644.
      const long mode = v == Variant::keep_permissions && !exists ? 0644 : 0640;
      auto expected = steps;
      if (v == Variant::durable) {
        expected.insert(expected.end(), {"open folder", "fsync folder", "close folder"});
      }
      EXPECT_EQ(recorder.calls(), expected);

      const auto events = recorder.events();
      const std::string temp = recorder.temp_name();
      const int fd = recorder.temp_fd();
      ASSERT_EQ(temp.size(), target.size() + 7);
      EXPECT_EQ(temp.substr(0, target.size() + 1), target + ".");
      EXPECT_NE(temp.substr(target.size() + 1), "XXXXXX");
      size_t fsync_at = 0, rename_at = 0, write_at = 0, fchmod_at = 0;
      for (size_t i = 0; i < events.size(); ++i) {
        const Event &e = events[i];
        switch (e.call) {
          case Call::mkstemp:
            EXPECT_EQ(e.value, FD_CLOEXEC) << "not close-on-exec";
            break;
          case Call::fchmod:
            EXPECT_EQ(e.fd, fd);
            EXPECT_EQ(e.value & 07777, mode);
            fchmod_at = i;
            break;
          case Call::fwrite:
            EXPECT_EQ(e.value, 12);
            write_at = i;
            break;
          case Call::fsync:
            EXPECT_EQ(e.fd, fd);
            fsync_at = i;
            break;
          case Call::open_folder:
            EXPECT_EQ(e.value & (O_DIRECTORY | O_CLOEXEC | O_ACCMODE), O_DIRECTORY | O_CLOEXEC | O_RDONLY);
            break;
          case Call::rename:
            EXPECT_EQ(e.path, temp);
            EXPECT_EQ(e.to, target);
            rename_at = i;
            break;
          default:
            break;
        }
      }
      EXPECT_LT(write_at, fchmod_at) << "a write after the mode can clear set-ID bits";
      EXPECT_LT(fchmod_at, fsync_at);
      EXPECT_LT(fsync_at, rename_at) << "the data must be on disk before the new name is";
      EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor left open";
    }
  }
}

TEST_F(FileContents, InterruptedFlushIsRetried) {
  Recorder recorder(dir.path());
  recorder.fail(Call::fsync, EINTR);
  ASSERT_TRUE(g_file_set_contents_with_permissions(target.c_str(), "new", -1, 0600, nullptr));
  recorder.stop();
  EXPECT_TRUE(recorder.fault_fired());
  EXPECT_EQ(recorder.count(Call::fsync), 2);
  EXPECT_EQ(read_file(target), "new");
}

namespace {

struct StepFailure {
  Call call;
  int err;
  const char *message;
};

const StepFailure kStepFailures[] = {
    {Call::mkstemp, EACCES, "Failed to create temporary file: %s"},
    {Call::fchmod, EPERM, "Failed to change permissions: %s"},
    {Call::fdopen, EMFILE, "Failed to create stream from file descriptor: %s"},
    {Call::fwrite, ENOSPC, "Failed to write to file: %s"},
    {Call::fsync, EIO, "Failed to write to file: %s"},
    {Call::fclose, ENOSPC, "Failed to write to file: %s"},
    {Call::rename, EXDEV, "Failed to rename file: %s"},
};

}  // namespace

// Each step failing once: the step's message and code, the target's old
// contents and bits (also when only the rename failed: the old file is never
// changed), no temporary file, the temporary descriptor closed exactly once,
// no folder flush, the caller's errno.
TEST_F(FileContents, EachStepFailure) {
  for (Variant v : kVariants) {
    for (const auto &f : kStepFailures) {
      SCOPED_TRACE(testing::Message()
                   << variant_name(v) << ": " << call_name(f.call) << " fails with " << g_strerror(f.err));
      make_target("old contents", 0600);
      const mode_t mode = v == Variant::keep_permissions ? 0600 : 0640;
      GError *error = nullptr;
      Recorder recorder(dir.path());
      recorder.fail(f.call, f.err);
      errno = kCallerErrno;
      const gboolean ok = replace(v, target, "new contents", -1, mode, &error);
      const int errno_after = errno;
      recorder.stop();
      ASSERT_TRUE(recorder.fault_fired());

      EXPECT_FALSE(ok);
      EXPECT_EQ(errno_after, kCallerErrno);
      expect_file_error(error, f.message, f.err);
      g_clear_error(&error);

      EXPECT_EQ(read_file(target), "old contents");
      EXPECT_EQ(mode_of(target), 0600);
      EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});
      EXPECT_EQ(recorder.count(Call::open_folder), 0);

      const bool created = f.call != Call::mkstemp;
      EXPECT_EQ(recorder.count(Call::unlink), created ? 1 : 0);
      const int closes = recorder.count(Call::fclose) + recorder.count(Call::close);
      EXPECT_EQ(closes, created ? 1 : 0);
      if (created) {
        const bool had_stream = f.call != Call::fdopen;
        EXPECT_EQ(recorder.count(had_stream ? Call::fclose : Call::close), 1);
        EXPECT_EQ(fcntl(recorder.temp_fd(), F_GETFD), -1) << "descriptor left open";
      }
    }
  }
}

// The folder flush failing after the rename: the call reports it, while the
// new contents and bits are in place (only not yet durable), with no
// temporary file left and the folder's descriptor closed. An interrupted
// flush is retried instead.
TEST_F(FileContents, FolderFlushFailure) {
  const StepFailure cases[] = {
      {Call::open_folder, EMFILE, "Failed to flush the folder: %s"},
      {Call::fsync_folder, EIO, "Failed to flush the folder: %s"},
      {Call::fsync_folder, EINTR, nullptr},
  };
  for (const auto &f : cases) {
    SCOPED_TRACE(testing::Message() << call_name(f.call) << " fails with " << g_strerror(f.err));
    make_target("old", 0600);
    GError *error = nullptr;
    Recorder recorder(dir.path());
    recorder.fail(f.call, f.err);
    errno = kCallerErrno;
    const gboolean ok =
        daemonkit_file_replace(target.c_str(), "new", -1, DAEMONKIT_FILE_REPLACE_DURABLE, 0640, &error);
    EXPECT_EQ(errno, kCallerErrno);
    recorder.stop();
    ASSERT_TRUE(recorder.fault_fired());
    if (f.message == nullptr) {
      EXPECT_TRUE(ok);
      EXPECT_EQ(error, nullptr);
      EXPECT_EQ(recorder.count(Call::fsync_folder), 2);
    } else {
      EXPECT_FALSE(ok);
      expect_file_error(error, f.message, f.err);
    }
    g_clear_error(&error);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(mode_of(target), 0640);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});
    EXPECT_EQ(recorder.count(Call::close_folder), f.call == Call::open_folder ? 0 : 1);
  }
}

// The old file is never changed, not even its bits: another name of it (a
// hard link) keeps the old contents under the old bits, so nobody can read
// them through the new ones.
TEST_F(FileContents, OldFileKeepsItsBitsUnderItsOtherNames) {
  const std::string other_name = dir.file("other-name");
  for (Variant v : {Variant::with_permissions, Variant::durable}) {
    SCOPED_TRACE(variant_name(v));
    make_target("secret", 0600);
    ::unlink(other_name.c_str());
    ASSERT_EQ(link(target.c_str(), other_name.c_str()), 0);
    ASSERT_TRUE(replace(v, target, "public", -1, 0644, nullptr));
    EXPECT_EQ(read_file(target), "public");
    EXPECT_EQ(mode_of(target), 0644);
    EXPECT_EQ(read_file(other_name), "secret");
    EXPECT_EQ(mode_of(other_name), 0600) << "the old file got the new bits";
  }
}

TEST_F(FileContents, RealFailures) {
  struct {
    std::string path;
    int err;
    const char *message;
  } cases[] = {
      {dir.file("missing/target"), ENOENT, "Failed to create temporary file: %s"},
      {dir.file("folder"), EISDIR, "Failed to rename file: %s"},
  };
  ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
  ASSERT_TRUE(g_file_set_contents(dir.file("folder/inside").c_str(), "x", -1, nullptr));
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    GError *error = nullptr;
    errno = kCallerErrno;
    EXPECT_FALSE(g_file_set_contents_with_permissions(c.path.c_str(), "new", -1, 0755, &error));
    EXPECT_EQ(errno, kCallerErrno);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, g_file_error_from_errno(c.err));
    gchar *expected = g_strdup_printf(c.message, g_strerror(c.err));
    EXPECT_STREQ(error->message, expected);
    g_free(expected);
    g_clear_error(&error);
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"folder"});
  EXPECT_EQ(read_file(dir.file("folder/inside")), "x");
}

namespace {

// Exit codes of the children below.
constexpr int kChildPassed = 0;
constexpr int kChildFailed = 1;
constexpr int kChildSkipped = 77;

// In a child: one replacement that must fail with @message for @err while
// @target keeps @old. Prints what differs.
int expect_failure_in_child(const std::string &target, const char *old, const char *message, int err,
                            Variant v = Variant::with_permissions, mode_t mode = 0644) {
  GError *error = nullptr;
  errno = kCallerErrno;
  const gboolean ok = replace(v, target, "new", -1, mode, &error);
  const int errno_after = errno;
  gchar *expected = g_strdup_printf(message, g_strerror(err));
  int result = kChildPassed;
  if (ok || error == nullptr) {
    printf("the replacement succeeded\n");
    result = kChildFailed;
  } else if (strcmp(error->message, expected) != 0 || error->code != g_file_error_from_errno(err)) {
    printf("error %d \"%s\", expected %d \"%s\"\n", error->code, error->message, g_file_error_from_errno(err),
           expected);
    result = kChildFailed;
  }
  if (errno_after != kCallerErrno) {
    printf("errno %d after the call\n", errno_after);
    result = kChildFailed;
  }
  if (read_file(target) != old) {
    printf("target changed\n");
    result = kChildFailed;
  }
  g_free(expected);
  g_clear_error(&error);
  return result;
}

void check_child(const dktest::ChildResult &child) {
  ASSERT_TRUE(child.exited) << child.output;
  ASSERT_TRUE(WIFEXITED(child.status)) << child.output;
  if (WEXITSTATUS(child.status) == kChildSkipped) DKTEST_SKIP() << child.output;
  EXPECT_EQ(WEXITSTATUS(child.status), kChildPassed) << child.output;
}

// An unprivileged user and its group, which the tests give files and
// folders to, and become in a child.
constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

// In a child: becomes kUser with kGroup and no supplementary groups, which
// leaves no capabilities. False, with the reason printed, when it cannot.
bool become_unprivileged_user() {
  if (setgroups(0, nullptr) != 0 || setresgid(kGroup, kGroup, kGroup) != 0 ||
      setresuid(kUser, kUser, kUser) != 0) {
    printf("cannot become user %u: %s\n", static_cast<unsigned>(kUser), g_strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

// A folder where nothing may be created, for real: a read-only bind mount of
// it, made in a private mount namespace of a child process (root can create
// files anywhere else).
TEST_F(FileContents, ReadOnlyFolder) {
  make_target("old", 0644);
  const std::string folder = dir.path();
  const std::string path = target;
  auto child = dktest::run_forked([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      printf("no private read-only mount: %s\n", g_strerror(errno));
      return kChildSkipped;
    }
    return expect_failure_in_child(path, "old", "Failed to create temporary file: %s", EROFS);
  });
  check_child(child);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});
}

// A target owned by another user whose bits the process may not change, for
// real: a child drops CAP_FOWNER. The contents were already written to the
// temporary file, which must be gone afterwards.
TEST_F(FileContents, TargetOwnedByAnotherUser) {
  // Not root: the target is ours, and any other user's file would do, but
  // none can be made here.
  if (geteuid() != 0) DKTEST_SKIP() << "needs root to give the target to another user";
  for (Variant v : kVariants) {
    SCOPED_TRACE(variant_name(v));
    make_target("old", 0644);
    const std::string path = target;
    auto child = dktest::run_forked([&] {
      if (::chown(path.c_str(), kUser, kGroup) != 0) {
        printf("cannot give the target to another user: %s\n", g_strerror(errno));
        return kChildFailed;
      }
      __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
      __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
      if (syscall(SYS_capget, &header, caps) != 0) return kChildSkipped;
      caps[CAP_TO_INDEX(CAP_FOWNER)].effective &= ~CAP_TO_MASK(CAP_FOWNER);
      if (syscall(SYS_capset, &header, caps) != 0) {
        printf("cannot drop CAP_FOWNER: %s\n", g_strerror(errno));
        return kChildSkipped;
      }
      return expect_failure_in_child(path, "old", "Failed to change permissions: %s", EPERM, v);
    });
    check_child(child);
    EXPECT_EQ(mode_of(target), 0644);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});
  }
}

// A file that another user placed at the name, with set-user-ID,
// set-group-ID or sticky bits: the root caller's replacement keeps its other
// bits but never those, so the caller's contents do not become a program
// that runs as root for everyone.
TEST_F(FileContents, KeptModeOfAnotherUsersFileDropsSetIdAndStickyBits) {
  if (geteuid() != 0) DKTEST_SKIP() << "needs root to give a file to another user";
  const struct {
    mode_t planted, kept;
  } cases[] = {{06777, 0777}, {04755, 0755}, {02750, 0750}, {01644, 0644}, {0640, 0640}};
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.planted);
    make_target("planted", 0600);
    // chown() clears the set-ID bits, so they are given after it.
    ASSERT_EQ(::chown(target.c_str(), kUser, kGroup), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.planted), 0);
    ASSERT_TRUE(g_file_set_contents_keep_permissions(target.c_str(), "root's", -1, nullptr));
    struct stat st;
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.kept);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(read_file(target), "root's");
  }
}

// An unprivileged caller asking for set-user-ID or set-group-ID bits gets
// exactly them, or a failure: a write by a process without CAP_FSETID clears
// them, and chmod() itself drops set-group-ID without an error when the
// file's group (here a set-group-ID folder's, root's) is not the caller's.
TEST_F(FileContents, SetIdBitsForAnUnprivilegedCaller) {
  if (geteuid() != 0) DKTEST_SKIP() << "needs root to switch to an unprivileged user";
  const std::string shared = dir.file("shared");
  ASSERT_EQ(::chown(dir.path().c_str(), kUser, kGroup), 0);
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(::chown(shared.c_str(), kUser, 0), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 02777), 0);
  const struct {
    Variant variant;
    std::string path;
    mode_t mode;
    bool ok;
  } cases[] = {
      {Variant::with_permissions, target, 04755, true},
      {Variant::durable, target, 06750, true},
      {Variant::keep_permissions, target, 04711, true},  // the mode the target has
      {Variant::with_permissions, shared + "/target", 04700, true},
      {Variant::with_permissions, shared + "/target", 02755, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << variant_name(c.variant) << " " << c.path << " " << std::oct << c.mode);
    ::unlink(c.path.c_str());
    auto child = dktest::run_forked([&] {
      if (!become_unprivileged_user()) return kChildSkipped;
      if (access(c.path.c_str(), F_OK) == 0 || errno != ENOENT) {
        printf("the folder is out of this user's reach: %s\n", g_strerror(errno));
        return kChildSkipped;
      }
      if (!g_file_set_contents(c.path.c_str(), "old", -1, nullptr) || ::chmod(c.path.c_str(), c.mode) != 0) {
        printf("cannot make the old file: %s\n", g_strerror(errno));
        return kChildFailed;
      }
      if (!c.ok)
        return expect_failure_in_child(c.path, "old", "Failed to change permissions: %s", EPERM, c.variant,
                                       c.mode);
      GError *error = nullptr;
      if (!replace(c.variant, c.path, "new", -1, c.mode, &error)) {
        printf("failed: %s\n", error->message);
        g_clear_error(&error);
        return kChildFailed;
      }
      return kChildPassed;
    });
    check_child(child);
    if (c.ok) {
      EXPECT_EQ(read_file(c.path), "new");
      EXPECT_EQ(mode_of(c.path), static_cast<int>(c.mode));
    }
  }
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"shared", "target"}));
  GDir *folder = g_dir_open(shared.c_str(), 0, nullptr);
  ASSERT_NE(folder, nullptr);
  std::vector<std::string> names;
  while (const gchar *name = g_dir_read_name(folder))
    names.emplace_back(name);
  g_dir_close(folder);
  EXPECT_EQ(names, std::vector<std::string>{"target"}) << "a temporary file was left";
}

// A regular target that the caller may neither read nor write (but owns)
// still gets its new bits, for real: a child without the capabilities that
// override file permissions.
TEST_F(FileContents, TargetTheCallerCannotOpenStillGetsItsBits) {
  for (mode_t old_mode : {0000, 0200, 0400}) {
    SCOPED_TRACE(testing::Message() << std::oct << old_mode);
    make_target("old", old_mode);
    const std::string path = target;
    auto child = dktest::run_forked([&] {
      if (geteuid() == 0) {
        __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &header, caps) != 0) return kChildSkipped;
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
          caps[CAP_TO_INDEX(cap)].effective &= ~CAP_TO_MASK(cap);
        if (syscall(SYS_capset, &header, caps) != 0) {
          printf("cannot drop the capabilities: %s\n", g_strerror(errno));
          return kChildSkipped;
        }
      }
      GError *error = nullptr;
      if (!g_file_set_contents_with_permissions(path.c_str(), "new", -1, 0640, &error)) {
        printf("failed: %s\n", error->message);
        g_clear_error(&error);
        return kChildFailed;
      }
      return kChildPassed;
    });
    check_child(child);
    EXPECT_EQ(mode_of(target), 0640);
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});
  }
}

namespace {

// A version of the file that shows whether it is complete: a header with its
// number and size, a body of one repeated letter, and a trailer.
std::string version_contents(unsigned version) {
  const size_t body = 100 + (version * 7919u) % 20000;
  std::string out = "version " + std::to_string(version) + " body " + std::to_string(body) + "\n";
  out.append(body, static_cast<char>('a' + version % 26));
  out += "end " + std::to_string(version) + "\n";
  return out;
}

// The version that @contents is, or -1 when it is not a complete one.
long complete_version(const std::string &contents) {
  unsigned version = 0;
  if (sscanf(contents.c_str(), "version %u", &version) != 1) return -1;
  return contents == version_contents(version) ? static_cast<long>(version) : -1;
}

}  // namespace

// Writers on one target: each call uses its own temporary file, so the
// target always ends as one complete version, with no temporary file left;
// and a reader meanwhile only ever sees complete versions. After each of its
// replacements a writer waits until the reader has made a read that began
// after it, so the reads are spread over the whole time of the writing.
TEST_F(FileContents, ConcurrentReplacements) {
  constexpr unsigned kThreads = 4, kEach = 10;
  ASSERT_TRUE(
      g_file_set_contents_with_permissions(target.c_str(), version_contents(0).c_str(), -1, 0644, nullptr));
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::mutex reads_mutex;
  std::condition_variable reads_cond;
  unsigned reads_started = 0, reads_finished = 0;
  bool reader_stalled = false;
  std::thread reader([&] {
    while (!done.load()) {
      unsigned number;
      {
        std::lock_guard<std::mutex> guard(reads_mutex);
        number = ++reads_started;
      }
      if (complete_version(read_file(target)) < 0) ++bad_reads;
      std::lock_guard<std::mutex> guard(reads_mutex);
      reads_finished = number;
      reads_cond.notify_all();
    }
  });
  std::vector<std::thread> writers;
  for (unsigned t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (unsigned i = 1; i <= kEach; ++i) {
        const std::string contents = version_contents(t * 1000 + i);
        GError *error = nullptr;
        if (!g_file_set_contents_with_permissions(target.c_str(), contents.c_str(), -1, 0644, &error)) {
          ++failures;
          g_clear_error(&error);
        }
        std::unique_lock<std::mutex> lock(reads_mutex);
        const unsigned next = reads_started + 1;
        if (!reads_cond.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return reads_finished >= next || reader_stalled; })) {
          reader_stalled = true;
          reads_cond.notify_all();
        }
      }
    });
  }
  for (auto &w : writers)
    w.join();
  done = true;
  reader.join();
  EXPECT_FALSE(reader_stalled) << "the reader did not read between the replacements";
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_GT(complete_version(read_file(target)), 0);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"target"});
}

// A writer killed at random moments never leaves a partial target: readers
// meanwhile, and the target after each kill, always see one complete
// version. (A temporary file left by the killed writer is expected: nothing
// can remove it after SIGKILL.)
TEST_F(FileContents, WriterKilledAtRandomMoments) {
  constexpr int kRounds = 40;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_us(0, 25000);

  ASSERT_TRUE(
      g_file_set_contents_with_permissions(target.c_str(), version_contents(0).c_str(), -1, 0644, nullptr));
  int rounds_with_progress = 0, leftovers = 0;
  long last = 0;
  for (int round = 0; round < kRounds; ++round) {
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (unsigned i = 1; std::chrono::steady_clock::now() < give_up; ++i) {
        const std::string contents = version_contents(static_cast<unsigned>(round + 1) * 100000 + i);
        g_file_set_contents_with_permissions(target.c_str(), contents.c_str(), -1, 0644, nullptr);
      }
      _exit(0);
    }
    const auto kill_at = std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us(random));
    int bad_reads = 0;
    while (std::chrono::steady_clock::now() < kill_at) {
      if (complete_version(read_file(target)) < 0) ++bad_reads;
    }
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(bad_reads, 0) << "round " << round;

    const long version = complete_version(read_file(target));
    ASSERT_GE(version, 0) << "round " << round << ": the target is not one complete version";
    if (version != last) ++rounds_with_progress;
    last = version;
    for (const auto &name : dir.entries()) {
      if (name == "target") continue;
      ++leftovers;
      ::unlink(dir.file(name).c_str());
    }
  }
  // Otherwise the kills all came before the first replacement and nothing
  // was tested.
  EXPECT_GT(rounds_with_progress, kRounds / 4);
  RecordProperty("leftover_temporary_files", leftovers);
}
