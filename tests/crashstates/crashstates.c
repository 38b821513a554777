/* SPDX-FileCopyrightText: Copyright The daemonkit authors
 * SPDX-License-Identifier: LGPL-2.1-or-later
 *
 * The judging half of the crash-state check (scripts/run-crash-states):
 * builds the disks that a power cut could have left from a recorded stream
 * of writes and flushes (recorder.c), mounts each one, which replays the
 * file system's journal, and judges what the writer's file holds.
 *
 *   crash_states [OPTIONS] FSTYPE IMAGE LOG WORKDIR
 *     IMAGE     the disk as it was when the recording started
 *     LOG       the recorder's log; records after a mark "END" are ignored
 *     WORKDIR   where each worker keeps its disk and mount point (tmpfs)
 *   --jobs N         workers side by side (default 2)
 *   --subsets N      states per flush interval that keep a random subset of
 *                    its writes, half of them in a shuffled order (default 4)
 *   --torn N         states per flush interval with one write torn at
 *                    512-byte sectors (default 3)
 *   --seed N         the random choices (default 1)
 *   --durable        no acknowledged version may be lost (default: one)
 *   --options TEXT   mount options (XFS needs "nouuid": the copies share one)
 *   --name TEXT      what the lines of the summary begin with (FSTYPE)
 *
 * What a power cut can leave: every write before the last completed flush,
 * and any of the writes issued since, in any order, a write cut short at any
 * of its sectors (a disk with a volatile cache). The states are, for each
 * interval between two flushes: the disk with none of the interval's writes
 * (the ordered prefix at the flush), random subsets of them, and random
 * subsets with one more write torn. Each state's verdict uses the strictest
 * moment the cut could have come: the file may hold only a version whose
 * "S N" mark came before the interval's writes began to count (for the
 * prefix, before its flush), and no more acknowledged versions ("A N"
 * before the interval's end) may be missing than allowed. The file must be
 * one whole version byte for byte with that version's permission bits;
 * temporary files beside it ("target.XXXXXX") are counted, anything else
 * there fails. A disk that does not mount fails, unless the state tore a
 * write of the primary superblock: that is counted and reported.
 *
 * Prints one line per failed state and a summary; exits 1 when any state
 * failed, 2 on a usage or set-up error. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glib.h>
#include <linux/loop.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../powercut_version.h"
#include "record.h"

#define CHUNK 4096
#define SECTOR 512

struct write {
  uint64_t offset;
  uint32_t length;
  const uint8_t *data; /* NULL: zeros (a discard) */
};

/* The writes between two flushes (or the start, or the end). */
struct interval {
  size_t first, count; /* in writes[] */
  long started_before; /* the last "S N" before the interval began */
  long started_by_end; /* ... before it ended */
  size_t acks_by_end;  /* "A N" marks before it ended: acks[0..acks_by_end) */
  gboolean tearable;   /* some write spans two sectors or more */
};

enum kind { KIND_PREFIX, KIND_SUBSET, KIND_TORN };
static const char *const kind_names[] = {"prefix", "subset", "torn"};

struct state {
  size_t interval;
  enum kind kind;
  guint32 seed;
};

static struct write *writes;
static size_t n_writes;
static struct interval *intervals;
static size_t n_intervals;
static unsigned long *acks;
static size_t n_acks;
static unsigned long versions_started;
static struct state *states;
static size_t n_states;

static const char *fstype, *name, *mount_options = "", *workdir;
static gboolean durable;
static off_t image_size;
static uint8_t **base; /* the disk at the current interval's start, by chunk; NULL: zeros */
static size_t n_chunks;
static uint64_t super_from, super_to; /* the primary superblock's bytes */

static void die(const char *what) {
  fprintf(stderr, "crash_states: %s: %s\n", what, strerror(errno));
  exit(2);
}

static void apply(uint8_t **chunks, const struct write *w, uint64_t from, uint64_t to) {
  for (uint64_t at = from; at < to;) {
    const size_t index = at / CHUNK, within = at % CHUNK;
    const size_t take = MIN(to - at, (uint64_t)(CHUNK - within));
    if (chunks[index] == NULL) {
      if (w->data == NULL) {
        at += take;
        continue;
      }
      chunks[index] = g_malloc0(CHUNK);
    }
    if (w->data != NULL) {
      memcpy(chunks[index] + within, w->data + (at - w->offset), take);
    } else {
      memset(chunks[index] + within, 0, take);
    }
    at += take;
  }
}

static void load_image(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) die(path);
  image_size = st.st_size;
  n_chunks = (size_t)((image_size + CHUNK - 1) / CHUNK);
  base = g_new0(uint8_t *, n_chunks);
  static const uint8_t zeros[CHUNK];
  uint8_t buffer[CHUNK];
  for (size_t i = 0; i < n_chunks; i++) {
    const ssize_t got = pread(fd, buffer, CHUNK, (off_t)i * CHUNK);
    if (got < 0) die(path);
    if (got == 0) break;
    if (memcmp(buffer, zeros, (size_t)got) != 0) base[i] = g_memdup2(buffer, CHUNK);
  }
  close(fd);
}

/* Reads the log up to the mark "END" into writes[], intervals[], acks[]. */
static void load_log(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) die(path);
  const uint8_t *log = st.st_size == 0 ? NULL : mmap(NULL, (size_t)st.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (log == MAP_FAILED) die(path);
  close(fd);
  GArray *w = g_array_new(FALSE, FALSE, sizeof(struct write));
  GArray *iv = g_array_new(FALSE, TRUE, sizeof(struct interval));
  GArray *a = g_array_new(FALSE, FALSE, sizeof(unsigned long));
  GString *text = g_string_new(NULL);
  long started = -1;
  struct interval current = {.started_before = -1};
  gboolean ended = FALSE;
  for (size_t at = 0; !ended && at + sizeof(struct crash_record) <= (size_t)st.st_size;) {
    struct crash_record record;
    memcpy(&record, log + at, sizeof record);
    at += sizeof record;
    const uint8_t *data = log + at;
    if (record.type == 'W' || record.type == 'M') at += record.length;
    if (at > (size_t)st.st_size) break; /* cut short: the recorder was killed */
    switch (record.type) {
      case 'W':
      case 'Z': {
        if (record.offset + record.length > (uint64_t)image_size) {
          fprintf(stderr, "crash_states: a write beyond the disk's end in %s\n", path);
          exit(2);
        }
        struct write one = {record.offset, record.length, record.type == 'W' ? data : NULL};
        g_array_append_val(w, one);
        current.count++;
        if (record.length > SECTOR) current.tearable = TRUE;
        break;
      }
      case 'F':
        current.started_by_end = started;
        current.acks_by_end = a->len;
        g_array_append_val(iv, current);
        current = (struct interval){.first = w->len, .started_before = started};
        break;
      case 'M': {
        g_string_append_len(text, (const char *)data, record.length);
        char *line_end;
        while ((line_end = strchr(text->str, '\n')) != NULL) {
          *line_end = '\0';
          unsigned long n;
          if (strcmp(text->str, "END") == 0) {
            ended = TRUE;
          } else if (sscanf(text->str, "S %lu", &n) == 1) {
            started = (long)n;
            versions_started++;
          } else if (sscanf(text->str, "A %lu", &n) == 1) {
            g_array_append_val(a, n);
          } else if (text->str[0] != '\0') {
            fprintf(stderr, "crash_states: the writer said: %s\n", text->str);
          }
          g_string_erase(text, 0, line_end - text->str + 1);
        }
        break;
      }
      default:
        fprintf(stderr, "crash_states: record of unknown type %d in %s\n", record.type, path);
        exit(2);
    }
  }
  if (!ended) {
    fprintf(stderr, "crash_states: no mark END in %s: the recording did not finish\n", path);
    exit(2);
  }
  current.started_by_end = started;
  current.acks_by_end = a->len;
  g_array_append_val(iv, current);
  g_string_free(text, TRUE);
  n_writes = w->len;
  writes = (struct write *)g_array_free(w, FALSE);
  n_intervals = iv->len;
  intervals = (struct interval *)g_array_free(iv, FALSE);
  n_acks = a->len;
  acks = (unsigned long *)g_array_free(a, FALSE);
}

static void plan_states(unsigned subsets, unsigned torn, guint32 seed) {
  GRand *rand = g_rand_new_with_seed(seed);
  GArray *s = g_array_new(FALSE, FALSE, sizeof(struct state));
  for (size_t i = 0; i < n_intervals; i++) {
    struct state one = {i, KIND_PREFIX, 0};
    g_array_append_val(s, one);
    /* With one write, a subset is the prefix or the next one. */
    for (unsigned k = 0; intervals[i].count >= 2 && k < subsets; k++) {
      one = (struct state){i, KIND_SUBSET, g_rand_int(rand)};
      g_array_append_val(s, one);
    }
    for (unsigned k = 0; intervals[i].tearable && k < torn; k++) {
      one = (struct state){i, KIND_TORN, g_rand_int(rand)};
      g_array_append_val(s, one);
    }
  }
  g_rand_free(rand);
  n_states = s->len;
  states = (struct state *)g_array_free(s, FALSE);
}

/* One write put on the state's disk, whole or sector by sector. */
static void put(int fd, const struct write *w, uint64_t from, uint64_t to) {
  if (w->data == NULL) {
    if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t)from, (off_t)(to - from)) != 0)
      die("punching the state's disk");
    return;
  }
  if (pwrite(fd, w->data + (from - w->offset), to - from, (off_t)from) != (ssize_t)(to - from))
    die("writing the state's disk");
}

/* Writes the state's disk into FD; true when it tore a write of the
 * primary superblock. */
static gboolean build_disk(int fd, const struct state *state) {
  if (ftruncate(fd, 0) != 0 || ftruncate(fd, image_size) != 0) die("sizing the state's disk");
  struct iovec iov[64];
  for (size_t i = 0; i < n_chunks;) {
    if (base[i] == NULL) {
      i++;
      continue;
    }
    const size_t from = i;
    int n = 0;
    while (i < n_chunks && base[i] != NULL && n < 64) {
      iov[n++] = (struct iovec){base[i], CHUNK};
      i++;
    }
    const size_t bytes = (size_t)n * CHUNK;
    if (pwritev(fd, iov, n, (off_t)from * CHUNK) != (ssize_t)bytes) die("writing the state's disk");
  }
  const struct interval *iv = &intervals[state->interval];
  if (state->kind == KIND_PREFIX) return FALSE;
  GRand *rand = g_rand_new_with_seed(state->seed);
  size_t *chosen = g_new(size_t, iv->count);
  size_t n = 0;
  size_t torn = iv->count;
  if (state->kind == KIND_TORN) {
    /* The torn write, one that spans two sectors or more; the others
     * before it, a random subset of them. */
    do {
      torn = (size_t)g_rand_int_range(rand, 0, (gint32)iv->count);
    } while (writes[iv->first + torn].length <= SECTOR);
  }
  const size_t limit = state->kind == KIND_TORN ? torn : iv->count;
  for (size_t k = 0; k < limit; k++) {
    if (g_rand_boolean(rand)) chosen[n++] = iv->first + k;
  }
  if (state->kind == KIND_SUBSET && (n == 0 || n == iv->count)) {
    /* Neither none nor all: those are the prefixes. */
    const size_t flip = (size_t)g_rand_int_range(rand, 0, (gint32)iv->count);
    n = 0;
    for (size_t k = 0; k < iv->count; k++) {
      if (k != flip) chosen[n++] = iv->first + k;
    }
    if (g_rand_boolean(rand)) n = 1, chosen[0] = iv->first + flip;
  }
  /* Half of them reach the disk in another order than they were issued. */
  if (g_rand_boolean(rand)) {
    for (size_t k = n; k > 1; k--) {
      const size_t j = (size_t)g_rand_int_range(rand, 0, (gint32)k);
      const size_t swap = chosen[k - 1];
      chosen[k - 1] = chosen[j];
      chosen[j] = swap;
    }
  }
  for (size_t k = 0; k < n; k++) {
    put(fd, &writes[chosen[k]], writes[chosen[k]].offset,
        writes[chosen[k]].offset + writes[chosen[k]].length);
  }
  gboolean torn_super = FALSE;
  if (state->kind == KIND_TORN) {
    /* Some of its sectors, but not all: half the time the first ones (a
     * write cut short), else any of them. */
    const struct write *w = &writes[iv->first + torn];
    const uint64_t sectors = (w->length + SECTOR - 1) / SECTOR;
    gboolean *in = g_new(gboolean, sectors);
    const uint64_t keep = (uint64_t)g_rand_int_range(rand, 1, (gint32)sectors);
    const gboolean prefix = g_rand_boolean(rand);
    uint64_t count = 0;
    for (uint64_t k = 0; k < sectors; k++) {
      in[k] = prefix ? k < keep : g_rand_boolean(rand);
      count += in[k];
    }
    if (count == 0 || count == sectors) {
      const uint64_t flip = (uint64_t)g_rand_int_range(rand, 0, (gint32)sectors);
      in[flip] = !in[flip];
    }
    for (uint64_t k = 0; k < sectors; k++) {
      const uint64_t from = w->offset + k * SECTOR;
      if (in[k]) put(fd, w, from, MIN(from + SECTOR, w->offset + w->length));
    }
    g_free(in);
    torn_super = w->offset < super_to && w->offset + w->length > super_from;
  }
  g_free(chosen);
  g_rand_free(rand);
  return torn_super;
}

/* The loop device that a worker attaches its state's disk to. */
static int loop_fd = -1;
static char loop_name[64];

static void loop_attach(int disk) {
  for (int tries = 0; tries < 100; tries++) {
    if (loop_fd < 0) {
      int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
      if (control < 0) die("/dev/loop-control");
      const int n = ioctl(control, LOOP_CTL_GET_FREE);
      close(control);
      if (n < 0) die("no free loop device");
      g_snprintf(loop_name, sizeof loop_name, "/dev/loop%d", n);
      loop_fd = open(loop_name, O_RDWR | O_CLOEXEC);
      if (loop_fd < 0) die(loop_name);
    }
    /* Cleared when its last user goes, should a worker end midway. */
    struct loop_config config = {.fd = (uint32_t)disk, .info = {.lo_flags = LO_FLAGS_AUTOCLEAR}};
    if (ioctl(loop_fd, LOOP_CONFIGURE, &config) == 0) return;
    if (errno != EBUSY) die("attaching a loop device");
    /* Taken by another program since: find another. */
    close(loop_fd);
    loop_fd = -1;
  }
  die("attaching a loop device");
}

static void loop_detach(void) {
  for (int tries = 0; ioctl(loop_fd, LOOP_CLR_FD) != 0; tries++) {
    if (errno != EBUSY || tries == 1000) die("detaching the loop device");
    g_usleep(1000);
  }
}

/* Why a state failed; 0: it did not. */
enum reason { PASSED, GONE, NOT_WHOLE, NOT_STARTED, WRONG_MODE, LOST, NO_FOLDER, STRAY, NO_MOUNT, N_REASONS };
static const char *const reason_names[] = {"passed",
                                           "the target gone",
                                           "not one whole version",
                                           "a version not yet started",
                                           "the wrong mode",
                                           "too many acknowledged versions lost",
                                           "the folder unreadable",
                                           "an unexpected file",
                                           "the disk not mountable"};

struct verdict {
  enum reason failed;
  gboolean unmountable;
  long found;
  size_t lost;
  unsigned leftovers;
  char what[256];
};

static void judge_mounted(const char *mnt, const struct state *state, struct verdict *v) {
  const struct interval *iv = &intervals[state->interval];
  gchar *dir = g_build_filename(mnt, "versions", NULL);
  gchar *target = g_build_filename(dir, "target", NULL);
  unsigned long n = 0, size = 0;
  unsigned mode = 0;
  char why[160];
  const enum powercut_verdict seen = powercut_judge(target, &n, &mode, &size, why, sizeof why);
  const long started = state->kind == KIND_PREFIX ? iv->started_before : iv->started_by_end;
  v->found = seen == POWERCUT_VERSION ? (long)n : -1;
  for (size_t k = 0; k < iv->acks_by_end; k++) {
    if ((long)acks[k] > v->found) v->lost++;
  }
  if (seen == POWERCUT_MISSING) {
    v->failed = GONE;
    g_snprintf(v->what, sizeof v->what, "the target is gone");
  } else if (seen == POWERCUT_BAD) {
    v->failed = NOT_WHOLE;
    g_snprintf(v->what, sizeof v->what, "the target is no whole version: %s", why);
  } else if ((long)n > started && n != 0) {
    v->failed = NOT_STARTED;
    g_snprintf(v->what, sizeof v->what, "version %lu, whose replacement had not started (last started: %ld)",
               n, started);
  } else if (mode != (unsigned)powercut_mode(n)) {
    v->failed = WRONG_MODE;
    g_snprintf(v->what, sizeof v->what, "version %lu has mode %04o, not %04o", n, mode,
               (unsigned)powercut_mode(n));
  } else if (v->lost > (durable ? 0u : 1u)) {
    v->failed = LOST;
    g_snprintf(v->what, sizeof v->what, "%zu acknowledged versions lost: version %lu, last acknowledged %lu",
               v->lost, n, acks[iv->acks_by_end - 1]);
  }
  DIR *folder = opendir(dir);
  if (folder == NULL) {
    if (v->what[0] == '\0')
      g_snprintf(v->what, sizeof v->what, "cannot read the folder: %s", strerror(errno));
  } else {
    struct dirent *entry;
    while ((entry = readdir(folder)) != NULL) {
      const char *name = entry->d_name;
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0 || strcmp(name, "target") == 0) continue;
      if (strncmp(name, "target.", 7) == 0 && strlen(name) == 13) {
        v->leftovers++;
      } else if (v->failed == PASSED) {
        v->failed = STRAY;
        g_snprintf(v->what, sizeof v->what, "unexpected file %s", name);
      }
    }
    closedir(folder);
  }
  g_free(target);
  g_free(dir);
}

static void judge(int disk, const char *mnt, const struct state *state, struct verdict *v) {
  memset(v, 0, sizeof *v);
  const gboolean torn_super = build_disk(disk, state);
  loop_attach(disk);
  if (mount(loop_name, mnt, fstype, MS_NOATIME, mount_options) != 0) {
    const int error = errno;
    if (torn_super) {
      v->unmountable = TRUE;
    } else {
      v->failed = NO_MOUNT;
      g_snprintf(v->what, sizeof v->what, "the disk does not mount: %s", strerror(error));
    }
    loop_detach();
    return;
  }
  judge_mounted(mnt, state, v);
  for (int tries = 0; umount2(mnt, 0) != 0; tries++) {
    if (errno != EBUSY || tries == 1000) die("unmounting a state");
    g_usleep(1000);
  }
  loop_detach();
}

static void next_interval(size_t *at, size_t want) {
  for (; *at < want; (*at)++) {
    const struct interval *iv = &intervals[*at];
    for (size_t k = 0; k < iv->count; k++) {
      const struct write *w = &writes[iv->first + k];
      apply(base, w, w->offset, w->offset + w->length);
    }
  }
}

/* A worker judges states WORKER, WORKER + JOBS, ... and writes one line per
 * state to its results file: "INDEX FAILED UNMOUNTABLE FOUND LOST LEFTOVERS WHAT". */
static int worker(unsigned id, unsigned jobs) {
  gchar *disk_path = g_strdup_printf("%s/disk.%u", workdir, id);
  gchar *mnt = g_strdup_printf("%s/mnt.%u", workdir, id);
  gchar *results_path = g_strdup_printf("%s/results.%u", workdir, id);
  if (g_mkdir_with_parents(mnt, 0700) != 0) die(mnt);
  int disk = open(disk_path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (disk < 0) die(disk_path);
  FILE *results = fopen(results_path, "we");
  if (results == NULL) die(results_path);
  size_t at = 0;
  for (size_t i = id; i < n_states; i += jobs) {
    next_interval(&at, states[i].interval);
    struct verdict v;
    judge(disk, mnt, &states[i], &v);
    fprintf(results, "%zu %d %d %ld %zu %u %s\n", i, v.failed, v.unmountable, v.found, v.lost, v.leftovers,
            v.what);
  }
  if (fclose(results) != 0) die(results_path);
  close(disk);
  unlink(disk_path);
  return 0;
}

int main(int argc, char **argv) {
  unsigned jobs = 2, subsets = 4, torn = 3;
  guint32 seed = 1;
  int arg = 1;
  for (; arg < argc && strncmp(argv[arg], "--", 2) == 0; arg++) {
    const char *option = argv[arg];
    if (strcmp(option, "--durable") == 0) {
      durable = TRUE;
      continue;
    }
    if (arg + 1 >= argc) break;
    const char *value = argv[++arg];
    if (strcmp(option, "--jobs") == 0) {
      jobs = (unsigned)strtoul(value, NULL, 10);
    } else if (strcmp(option, "--subsets") == 0) {
      subsets = (unsigned)strtoul(value, NULL, 10);
    } else if (strcmp(option, "--torn") == 0) {
      torn = (unsigned)strtoul(value, NULL, 10);
    } else if (strcmp(option, "--seed") == 0) {
      seed = (guint32)strtoul(value, NULL, 10);
    } else if (strcmp(option, "--name") == 0) {
      name = value;
    } else if (strcmp(option, "--options") == 0) {
      mount_options = value;
    } else {
      arg = argc;
    }
  }
  if (argc - arg != 4 || jobs == 0) {
    fprintf(
        stderr,
        "usage: %s [--jobs N] [--subsets N] [--torn N] [--seed N] [--durable] [--options TEXT] FSTYPE IMAGE "
        "LOG WORKDIR\n",
        argv[0]);
    return 2;
  }
  fstype = argv[arg];
  if (name == NULL) name = fstype;
  workdir = argv[arg + 3];
  if (strcmp(fstype, "ext4") == 0) {
    super_from = 1024, super_to = 2048;
  } else if (strcmp(fstype, "xfs") == 0) {
    super_from = 0, super_to = 512;
  } else if (strcmp(fstype, "btrfs") == 0) {
    super_from = 65536, super_to = 65536 + 4096;
  }
  load_image(argv[arg + 1]);
  load_log(argv[arg + 2]);
  plan_states(subsets, torn, seed);

  const gint64 began = g_get_monotonic_time();
  fflush(NULL);
  for (unsigned id = 0; id < jobs; id++) {
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) _exit(worker(id, jobs));
  }
  int status = 0;
  for (unsigned id = 0; id < jobs; id++) {
    int child;
    if (wait(&child) < 0) die("wait");
    if (!WIFEXITED(child) || WEXITSTATUS(child) != 0) status = 2;
  }
  if (status != 0) {
    fprintf(stderr, "crash_states: a worker failed\n");
    return 2;
  }

  size_t judged = 0, failed = 0, unmountable = 0, with_leftovers = 0, leftovers = 0;
  size_t by_kind[3] = {0}, lost_hist[4] = {0}; /* 0, 1, 2, 3 or more */
  size_t by_reason[N_REASONS] = {0};
  for (size_t i = 0; i < n_states; i++)
    by_kind[states[i].kind]++;
  for (unsigned id = 0; id < jobs; id++) {
    gchar *results_path = g_strdup_printf("%s/results.%u", workdir, id);
    FILE *results = fopen(results_path, "re");
    if (results == NULL) die(results_path);
    char line[512];
    while (fgets(line, sizeof line, results) != NULL) {
      size_t i, lost;
      int is_failed, is_unmountable, consumed = 0;
      long found;
      unsigned left;
      if (sscanf(line, "%zu %d %d %ld %zu %u %n", &i, &is_failed, &is_unmountable, &found, &lost, &left,
                 &consumed) < 6)
        continue;
      judged++;
      line[strcspn(line, "\n")] = '\0';
      if (is_unmountable) {
        unmountable++;
        continue;
      }
      if (is_failed != NO_MOUNT) lost_hist[MIN(lost, 3u)]++;
      leftovers += left;
      if (left > 0) with_leftovers++;
      if (is_failed <= PASSED || is_failed >= N_REASONS) continue;
      by_reason[is_failed]++;
      if (++failed <= 10) {
        printf("FAILED %s state %zu (%s, after flush %zu of %zu): %s\n", name, i, kind_names[states[i].kind],
               states[i].interval, n_intervals - 1, line + consumed);
      }
    }
    fclose(results);
    unlink(results_path);
    g_free(results_path);
  }
  if (failed > 10) printf("FAILED %s: %zu more states, not listed\n", name, failed - 10);
  if (judged != n_states) {
    fprintf(stderr, "crash_states: %zu of %zu states judged\n", judged, n_states);
    return 2;
  }
  printf(
      "%s: %zu crash states from %zu writes and %zu flushes while %lu versions were written (%zu "
      "acknowledged):"
      " %zu at a flush, %zu with a subset of the unflushed writes, %zu with a torn write\n",
      name, n_states, n_writes, n_intervals - 1, versions_started, n_acks, by_kind[KIND_PREFIX],
      by_kind[KIND_SUBSET], by_kind[KIND_TORN]);
  printf(
      "%s: acknowledged versions lost: none in %zu states, 1 in %zu, 2 in %zu, 3 or more in %zu"
      " (allowed: %s)\n",
      name, lost_hist[0], lost_hist[1], lost_hist[2], lost_hist[3], durable ? "none" : "1");
  printf(
      "%s: leftover temporary files: %zu, in %zu states; not mountable after a torn superblock write: %zu\n",
      name, leftovers, with_leftovers, unmountable);
  if (failed > 0) {
    printf("%s: failed:", name);
    for (int r = PASSED + 1; r < N_REASONS; r++) {
      if (by_reason[r] > 0) printf(" %zu with %s;", by_reason[r], reason_names[r]);
    }
    printf("\n");
  }
  printf("%s: %zu passed, %zu failed in %.1f s on %u workers\n", name, n_states - failed, failed,
         (double)(g_get_monotonic_time() - began) / 1e6, jobs);
  return failed == 0 ? 0 : 1;
}
