// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Atomic replacement of a file's contents: the new contents are written to a
// temporary file beside the target, flushed to stable storage, and renamed
// over the target.
#include "daemonkit/filecontents.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "diag.h"

namespace {

// Gives the caller back the errno it had, on every return.
class ErrnoGuard {
 public:
  ErrnoGuard() : saved_(errno) {}
  ~ErrnoGuard() { errno = saved_; }
  ErrnoGuard(const ErrnoGuard &) = delete;
  ErrnoGuard &operator=(const ErrnoGuard &) = delete;

 private:
  const int saved_;
};

// The temporary file "TARGET.XXXXXX". Until it has been renamed over the
// target, going out of scope removes it; and it closes whichever of the
// stream or the bare descriptor is still open, once.
class TempFile {
 public:
  // The name that "%s.XXXXXX" makes of the target's path, joined without
  // the cost of interpreting a format.
  explicit TempFile(const gchar *target) : name_(g_strconcat(target, ".XXXXXX", NULL)) {}
  ~TempFile() {
    if (created_ && !renamed_) unlink(name_);
    if (stream_ != nullptr) {
      fclose(stream_);
    } else if (fd_ >= 0) {
      close(fd_);
    }
    g_free(name_);
  }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;

  int fd() const { return fd_; }
  FILE *stream() const { return stream_; }

  bool create() {
    // mkostemp() is mkstemp() that also sets close-on-exec atomically, so a
    // fork and exec in another thread cannot inherit the descriptor.
    fd_ = mkostemp(name_, O_CLOEXEC);
    created_ = fd_ >= 0;
    return created_;
  }

  bool open_stream() {
    stream_ = fdopen(fd_, "wb");
    if (stream_ == nullptr) return false;
    // All the contents go to one fwrite(), so stdio's buffer would only add
    // a copy (and the fstat() that sizes the buffer): fwrite() hands the
    // bytes to the kernel itself.
    setvbuf(stream_, nullptr, _IONBF, 0);
    return true;
  }

  // The rename makes the new name visible at once, but without this the
  // data may reach the disk after it: a power cut in between leaves the
  // target empty or truncated on many file systems, the old contents gone
  // and the new ones never written. One fsync() per replacement is the
  // price, and the reason the call exists.
  bool flush_to_disk() {
    if (fflush(stream_) != 0) return false;
    int result;
    do {
      result = fsync(fd_);
    } while (result != 0 && errno == EINTR);
    return result == 0;
  }

  // fclose() releases the stream and its descriptor even when it fails.
  bool close_stream() {
    FILE *stream = stream_;
    stream_ = nullptr;
    fd_ = -1;
    return fclose(stream) == 0;
  }

  bool rename_to(const gchar *target) {
    renamed_ = rename(name_, target) == 0;
    return renamed_;
  }

 private:
  gchar *const name_;
  int fd_ = -1;  // while open, alone or owned by stream_
  FILE *stream_ = nullptr;
  bool created_ = false;
  bool renamed_ = false;
};

// Closes a descriptor of its own on every return.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    // Not retried on EINTR: Linux releases the descriptor all the same.
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const { return fd_; }

 private:
  const int fd_;
};

int open_retrying(const gchar *filename, int flags) {
  int fd;
  do {
    fd = open(filename, flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Gives the existing target its new bits before the rename, so that a
// target the caller may not change fails the call with its contents and
// bits as they were. Only a regular file at the name itself is changed, and
// through a descriptor of it: chmod() by name would follow a symbolic link
// that someone who may write the folder planted there, or swapped in after a
// check, and change whatever file it points to; a directory would have its
// bits changed although the rename then fails; and a device or FIFO is not
// ours to change. A link, directory, device or FIFO is left as it is (the
// rename then replaces it, or fails). No descriptor is opened at all for
// what lstat() shows is not a regular file, so a device is not opened
// either, unless it is swapped in after that check (then the fstat() below
// sees it). The file is opened for reading, or else for writing, without
// following a link and without blocking or becoming a controlling terminal;
// one that the caller may do neither with (its bits 0000, say) is reached
// through an O_PATH descriptor and its /proc/self/fd name, which change that
// descriptor's file, never a link. Returns false with errno set when the
// bits could not be changed.
bool change_target_mode(const gchar *filename, mode_t mode) {
  struct stat st;
  if (lstat(filename, &st) != 0 || !S_ISREG(st.st_mode)) return true;
  constexpr int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  bool by_path = false;
  int fd = open_retrying(filename, O_RDONLY | flags);
  if (fd < 0 && errno == EACCES) fd = open_retrying(filename, O_WRONLY | flags);
  if (fd < 0 && errno == EACCES) {
    fd = open_retrying(filename, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    by_path = true;
  }
  if (fd < 0) {
    // Gone, or a link now (ELOOP): the rename replaces what is there.
    return errno == ENOENT || errno == ELOOP;
  }
  Descriptor target(fd);
  if (fstat(target.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return true;
  if (!by_path) return fchmod(target.get(), mode) == 0;
  char name[32];
  g_snprintf(name, sizeof name, "/proc/self/fd/%d", target.get());
  return chmod(name, mode) == 0;
}

// Fills @error from the errno that the failed call left; always FALSE.
gboolean set_error(GError **error, const char *format) {
  const int saved = errno;
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), format, g_strerror(saved));
  return FALSE;
}

gboolean replace_contents(const gchar *filename, const gchar *contents, gssize length, mode_t mode,
                          GError **error) {
  TempFile temp(filename);
  errno = 0;
  if (!temp.create()) return set_error(error, "Failed to create temporary file: %s");
  // By descriptor: a name in a shared directory can be replaced between
  // mkostemp() and a chmod() by name, redirecting the change elsewhere.
  if (fchmod(temp.fd(), mode) != 0) return set_error(error, "Failed to change permissions: %s");
  if (!temp.open_stream()) return set_error(error, "Failed to create stream from file descriptor: %s");

  const size_t count = length == -1 ? strlen(contents) : static_cast<size_t>(length);
  if (count != 0 && fwrite(contents, 1, count, temp.stream()) != count) {
    return set_error(error, "Failed to write to file: %s");
  }
  if (!temp.flush_to_disk()) return set_error(error, "Failed to write to file: %s");
  if (!temp.close_stream()) return set_error(error, "Failed to write to file: %s");

  if (!change_target_mode(filename, mode)) return set_error(error, "Failed to change permissions: %s");
  if (!temp.rename_to(filename)) return set_error(error, "Failed to rename file: %s");
  return TRUE;
}

// The bits of the file at @filename, or 0644 when there is none. Through a
// symbolic link they are those of the file it reaches without the
// set-user-ID and set-group-ID bits: whoever may write the folder could point
// a link at any such program and have the caller make a copy of it, its own
// and holding the caller's contents, that keeps them.
mode_t kept_mode(const gchar *filename) {
  struct stat st;
  if (lstat(filename, &st) != 0) return 0644;
  if (!S_ISLNK(st.st_mode)) return st.st_mode;
  if (stat(filename, &st) != 0) return 0644;
  return st.st_mode & ~static_cast<mode_t>(S_ISUID | S_ISGID);
}

}  // namespace

extern "C" DAEMONKIT_API gboolean g_file_set_contents_with_permissions(const gchar *filename,
                                                                       const gchar *contents, gssize length,
                                                                       mode_t mode, GError **error) {
  DK_RETURN_VAL_IF_FAIL(filename != NULL, FALSE);
  DK_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, FALSE);
  DK_RETURN_VAL_IF_FAIL(contents != NULL || length == 0, FALSE);
  if (contents != NULL) DK_RETURN_VAL_IF_FAIL(length >= -1, FALSE);

  ErrnoGuard keep_errno;
  return replace_contents(filename, contents, length, mode, error);
}

extern "C" DAEMONKIT_API gboolean g_file_set_contents_keep_permissions(const gchar *filename,
                                                                       const gchar *contents, gssize length,
                                                                       GError **error) {
  DK_RETURN_VAL_IF_FAIL(filename != NULL, FALSE);
  DK_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, FALSE);
  DK_RETURN_VAL_IF_FAIL(contents != NULL || length == 0, FALSE);
  if (contents != NULL) DK_RETURN_VAL_IF_FAIL(length >= -1, FALSE);

  // Saved before the lstat(): a missing target leaves ENOENT behind, which
  // the caller must not see.
  ErrnoGuard keep_errno;
  return replace_contents(filename, contents, length, kept_mode(filename), error);
}
