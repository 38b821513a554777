/* SPDX-FileCopyrightText: Copyright The daemonkit authors
 * SPDX-License-Identifier: LGPL-2.1-or-later
 *
 * The recording half of the crash-state check (scripts/run-crash-states): a
 * FUSE file system of two files that logs every request that reaches it.
 *
 *   crash_recorder IMAGE LOG MOUNTPOINT
 *
 * "disk" is IMAGE, read and written in place: a loop device on it holds the
 * file system under test. "marks" takes lines of text from the writer
 * (tests/powercut_writer.c: "S N" before version N's call, "A N" after it
 * returned). Everything goes to LOG as records, in the order the requests
 * were served, one at a time (the program forces -s):
 *   'W' OFFSET LENGTH DATA   a write of the disk
 *   'Z' OFFSET LENGTH        a discard or zeroing (fallocate) of the disk
 *   'F' 0 0                  a flush (fsync or fdatasync) of the disk
 *   'M' 0 LENGTH TEXT        what the writer wrote to "marks"
 * A flush makes every write before it durable; the loop driver turns the
 * block layer's flushes (and the flush that stands for a FUA write) into
 * fsync() of its file, which FUSE hands on. Since a request is answered
 * before the next one is read, a write that the file system saw complete
 * before it issued a flush is logged before that flush, and a mark is logged
 * after everything that its writer's earlier calls waited for. Both files
 * are opened for direct I/O, so no page cache of this mount delays, merges
 * or answers a request itself. */
#define _GNU_SOURCE
#define FUSE_USE_VERSION 31
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <linux/falloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "record.h"

static int image_fd = -1;
static off_t image_size;
static FILE *log_file;

static void log_record(char type, uint64_t offset, uint32_t length, const void *data) {
  struct crash_record record = {.type = (uint8_t)type, .length = length, .offset = offset};
  if (fwrite(&record, sizeof record, 1, log_file) != 1 ||
      (data != NULL && length != 0 && fwrite(data, 1, length, log_file) != length)) {
    fprintf(stderr, "crash_recorder: cannot write the log: %s\n", strerror(errno));
    exit(1);
  }
}

static int is_disk(const char *path) {
  return strcmp(path, "/disk") == 0;
}
static int is_marks(const char *path) {
  return strcmp(path, "/marks") == 0;
}

static void *rec_init(struct fuse_conn_info *conn, struct fuse_config *config) {
  (void)conn;
  config->direct_io = 1;
  config->kernel_cache = 0;
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  return NULL;
}

static int rec_getattr(const char *path, struct stat *st, struct fuse_file_info *fi) {
  (void)fi;
  memset(st, 0, sizeof *st);
  if (strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
  } else if (is_disk(path)) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
    st->st_size = image_size;
  } else if (is_marks(path)) {
    st->st_mode = S_IFREG | 0600;
    st->st_nlink = 1;
  } else {
    return -ENOENT;
  }
  return 0;
}

static int rec_readdir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t offset,
                       struct fuse_file_info *fi, enum fuse_readdir_flags flags) {
  (void)offset, (void)fi, (void)flags;
  if (strcmp(path, "/") != 0) return -ENOENT;
  fill(buffer, ".", NULL, 0, 0);
  fill(buffer, "..", NULL, 0, 0);
  fill(buffer, "disk", NULL, 0, 0);
  fill(buffer, "marks", NULL, 0, 0);
  return 0;
}

static int rec_open(const char *path, struct fuse_file_info *fi) {
  if (!is_disk(path) && !is_marks(path)) return -ENOENT;
  fi->direct_io = 1;
  return 0;
}

static int rec_truncate(const char *path, off_t size, struct fuse_file_info *fi) {
  (void)fi, (void)size;
  /* Opening "marks" with O_TRUNC, as a shell's redirection does. */
  return is_marks(path) ? 0 : -EPERM;
}

static int rec_read(const char *path, char *buffer, size_t size, off_t offset, struct fuse_file_info *fi) {
  (void)fi;
  if (!is_disk(path)) return 0;
  ssize_t got = pread(image_fd, buffer, size, offset);
  return got < 0 ? -errno : (int)got;
}

static int rec_write(const char *path, const char *buffer, size_t size, off_t offset,
                     struct fuse_file_info *fi) {
  (void)fi;
  if (is_marks(path)) {
    log_record('M', 0, (uint32_t)size, buffer);
    return (int)size;
  }
  if (!is_disk(path)) return -ENOENT;
  if (offset < 0 || offset + (off_t)size > image_size) return -ENOSPC;
  ssize_t done = pwrite(image_fd, buffer, size, offset);
  if (done < 0) return -errno;
  log_record('W', (uint64_t)offset, (uint32_t)done, buffer);
  return (int)done;
}

static int rec_fsync(const char *path, int datasync, struct fuse_file_info *fi) {
  (void)datasync, (void)fi;
  if (is_disk(path)) log_record('F', 0, 0, NULL);
  return 0;
}

static int rec_fallocate(const char *path, int mode, off_t offset, off_t length, struct fuse_file_info *fi) {
  (void)fi;
  if (!is_disk(path)) return -EOPNOTSUPP;
  if (!(mode & (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE))) return mode == 0 ? 0 : -EOPNOTSUPP;
  if (offset < 0 || offset + length > image_size) return -EINVAL;
  if (fallocate(image_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) != 0) return -errno;
  log_record('Z', (uint64_t)offset, (uint32_t)length, NULL);
  return 0;
}

static const struct fuse_operations operations = {
    .init = rec_init,
    .getattr = rec_getattr,
    .readdir = rec_readdir,
    .open = rec_open,
    .truncate = rec_truncate,
    .read = rec_read,
    .write = rec_write,
    .fsync = rec_fsync,
    .fallocate = rec_fallocate,
};

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s IMAGE LOG MOUNTPOINT\n", argv[0]);
    return 2;
  }
  image_fd = open(argv[1], O_RDWR | O_CLOEXEC);
  struct stat st;
  if (image_fd < 0 || fstat(image_fd, &st) != 0) {
    fprintf(stderr, "crash_recorder: %s: %s\n", argv[1], strerror(errno));
    return 1;
  }
  image_size = st.st_size;
  log_file = fopen(argv[2], "wbe");
  if (log_file == NULL) {
    fprintf(stderr, "crash_recorder: %s: %s\n", argv[2], strerror(errno));
    return 1;
  }
  /* One thread, in the foreground: the log's order is the order served. */
  char *fuse_argv[] = {argv[0], "-f", "-s", "-o", "fsname=crash_recorder", argv[3], NULL};
  int status = fuse_main(6, fuse_argv, &operations, NULL);
  if (fclose(log_file) != 0) status = 1;
  return status;
}
