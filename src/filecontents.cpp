// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Atomic replacement of a file's contents: the new contents are written to a
// temporary file beside the target, given their bits, flushed to stable
// storage, and renamed over the target; on request the folder is flushed
// too, so the rename itself survives a power cut.
#include "daemonkit/filecontents.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "diag.h"

namespace {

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

int fsync_retrying(int fd) {
  int result;
  do {
    result = fsync(fd);
  } while (result != 0 && errno == EINTR);
  return result;
}

// Whether the effective capabilities hold CAP_FOWNER, which lets a process
// change the mode of a file it does not own.
bool has_fowner() {
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, caps) != 0) return false;
  return (caps[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

// Whether the caller could change the mode of the file that @st describes:
// the kernel's own rule for chmod(), decided without touching the file.
bool may_change_mode(const struct stat &st, uid_t euid) {
  return st.st_uid == euid || has_fowner();
}

// What stands at the target name, looked at once (without following a
// link) before anything is written.
class Target {
 public:
  explicit Target(const gchar *filename) : exists_(lstat(filename, &st_) == 0) {}
  bool exists() const { return exists_; }
  const struct stat &st() const { return st_; }
  bool regular() const { return exists_ && S_ISREG(st_.st_mode); }

 private:
  struct stat st_;  // filled in before exists_, which is declared after it
  const bool exists_;
};

// The bits that a kept mode takes from @target, or 0644 when there is none.
// A file that is not the caller's never gives its set-user-ID, set-group-ID
// or sticky bit: whoever may write the folder could plant a file of mode
// 06777 there and have the caller's contents carry them. Through a symbolic
// link the set-user-ID and set-group-ID bits of the file it reaches are
// dropped in any case: the link could point at any such program and have
// the caller make a copy of it, its own and holding the caller's contents.
mode_t kept_mode(const gchar *filename, const Target &target, uid_t euid) {
  constexpr mode_t set_id = S_ISUID | S_ISGID;
  if (!target.exists()) return 0644;
  struct stat st = target.st();
  mode_t dropped = 0;
  if (S_ISLNK(st.st_mode)) {
    if (stat(filename, &st) != 0) return 0644;
    dropped = set_id;
  }
  if (st.st_uid != euid) dropped |= set_id | S_ISVTX;
  return st.st_mode & 07777 & ~dropped;
}

// Fills @error from the errno that the failed call left; always FALSE.
gboolean set_error(GError **error, const char *format) {
  const int saved = errno;
  g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(saved), format, g_strerror(saved));
  return FALSE;
}

// Gives the written temporary file exactly @mode. Set after the last write:
// a write by a process without CAP_FSETID clears the set-user-ID and
// set-group-ID bits. And checked when it asks for either: chmod() itself
// drops set-group-ID without an error when the file's group (a set-group-ID
// folder's) is not one of the caller's, and the call must not report bits
// that the file does not have.
bool set_mode(int fd, mode_t mode) {
  if (fchmod(fd, mode) != 0) return false;
  if ((mode & (S_ISUID | S_ISGID)) == 0) return true;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if ((st.st_mode & 07777) == (mode & 07777)) return true;
  errno = EPERM;
  return false;
}

// Flushes the folder that holds @filename, so that the rename in it is on
// stable storage too.
bool flush_folder(const gchar *filename) {
  gchar *folder = g_path_get_dirname(filename);
  const int fd = open_retrying(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  g_free(folder);
  if (fd < 0) return false;
  Descriptor dir(fd);
  return fsync_retrying(dir.get()) == 0;
}

gboolean replace_contents(const gchar *filename, const gchar *contents, gssize length, mode_t mode,
                          DaemonkitFileReplaceFlags flags, GError **error) {
  // The old file is never changed: a chmod() of it before the rename would
  // show its old contents under the new bits, through another name of it,
  // to readers meanwhile, and after a crash or a failed rename. Whether the
  // caller may change its bits is decided from what lstat() shows instead.
  const Target target(filename);
  const uid_t euid = target.exists() ? geteuid() : 0;
  if ((flags & DAEMONKIT_FILE_REPLACE_KEEP_MODE) != 0) mode = kept_mode(filename, target, euid);
  if (target.regular() && !may_change_mode(target.st(), euid)) {
    errno = EPERM;
    return set_error(error, "Failed to change permissions: %s");
  }

  TempFile temp(filename);
  errno = 0;
  if (!temp.create()) return set_error(error, "Failed to create temporary file: %s");
  if (!temp.open_stream()) return set_error(error, "Failed to create stream from file descriptor: %s");

  const size_t count = length == -1 ? strlen(contents) : static_cast<size_t>(length);
  if (count != 0 && fwrite(contents, 1, count, temp.stream()) != count) {
    return set_error(error, "Failed to write to file: %s");
  }
  // By descriptor: a name in a shared directory can be replaced between
  // mkostemp() and a chmod() by name, redirecting the change elsewhere.
  if (!set_mode(temp.fd(), mode)) return set_error(error, "Failed to change permissions: %s");
  if (!temp.flush_to_disk()) return set_error(error, "Failed to write to file: %s");
  if (!temp.close_stream()) return set_error(error, "Failed to write to file: %s");

  if (!temp.rename_to(filename)) return set_error(error, "Failed to rename file: %s");
  if ((flags & DAEMONKIT_FILE_REPLACE_DURABLE) != 0 && !flush_folder(filename)) {
    return set_error(error, "Failed to flush the folder: %s");
  }
  return TRUE;
}

}  // namespace

extern "C" DAEMONKIT_API gboolean daemonkit_file_replace(const gchar *filename, const gchar *contents,
                                                         gssize length, DaemonkitFileReplaceFlags flags,
                                                         gint mode, GError **error) {
  DK_RETURN_VAL_IF_FAIL(filename != NULL, FALSE);
  DK_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, FALSE);
  DK_RETURN_VAL_IF_FAIL(contents != NULL || length == 0, FALSE);
  if (contents != NULL) DK_RETURN_VAL_IF_FAIL(length >= -1, FALSE);
  DK_RETURN_VAL_IF_FAIL((flags & ~(DAEMONKIT_FILE_REPLACE_KEEP_MODE | DAEMONKIT_FILE_REPLACE_DURABLE)) == 0,
                        FALSE);

  // Saved before the lstat(): a missing target leaves ENOENT behind, which
  // the caller must not see.
  dk::ErrnoKept keep_errno;
  return replace_contents(filename, contents, length, static_cast<mode_t>(mode), flags, error);
}

extern "C" DAEMONKIT_API gboolean g_file_set_contents_with_permissions(const gchar *filename,
                                                                       const gchar *contents, gssize length,
                                                                       mode_t mode, GError **error) {
  DK_RETURN_VAL_IF_FAIL(filename != NULL, FALSE);
  DK_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, FALSE);
  DK_RETURN_VAL_IF_FAIL(contents != NULL || length == 0, FALSE);
  if (contents != NULL) DK_RETURN_VAL_IF_FAIL(length >= -1, FALSE);

  dk::ErrnoKept keep_errno;
  return replace_contents(filename, contents, length, mode, DAEMONKIT_FILE_REPLACE_NONE, error);
}

extern "C" DAEMONKIT_API gboolean g_file_set_contents_keep_permissions(const gchar *filename,
                                                                       const gchar *contents, gssize length,
                                                                       GError **error) {
  DK_RETURN_VAL_IF_FAIL(filename != NULL, FALSE);
  DK_RETURN_VAL_IF_FAIL(error == NULL || *error == NULL, FALSE);
  DK_RETURN_VAL_IF_FAIL(contents != NULL || length == 0, FALSE);
  if (contents != NULL) DK_RETURN_VAL_IF_FAIL(length >= -1, FALSE);

  dk::ErrnoKept keep_errno;
  return replace_contents(filename, contents, length, 0, DAEMONKIT_FILE_REPLACE_KEEP_MODE, error);
}
