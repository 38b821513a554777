// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Replacements per second of a small and a large file, on the work disk, on
// tmpfs and on an ext4 file system of its own in a loop image, beside GLib's
// g_file_set_contents_full() in its consistent mode, which also flushes the
// file before renaming it (and, in the GLib of this machine, the folder
// after it). The durable mode, which flushes the folder too, is set beside
// the plain one: the cost of a replacement that a power cut cannot take
// back. Wall-clock time: the flush waits for the disk, not the CPU.
//
//   DK_BENCH_DISK_DIR    folder on the disk (default /var/tmp)
//   DK_BENCH_TMPFS_DIR   folder on tmpfs (default /dev/shm)
//   DK_BENCH_EXT4_IMAGE  0: no loop image (default: one is made in the disk
//                        folder and mounted when the process may, as root
//                        with mkfs.ext4 and mount at hand)
#include <benchmark/benchmark.h>
#include <daemonkit/filecontents.h>
#include <glib/gstdio.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench_util.h"

namespace {

struct Place {
  const char *label;
  std::string dir;  // a fresh folder made for the run
  std::string fs_type;
};

std::string fs_type_of(const std::string &path) {
  struct statfs fs;
  if (statfs(path.c_str(), &fs) != 0) return "?";
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:
      return "ext4";
    case 0x01021994:
      return "tmpfs";
    case 0x794c7630:
      return "overlayfs";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    default:
      return "fs 0x" + std::to_string(static_cast<unsigned long>(fs.f_type));
  }
}

std::vector<Place> &places() {
  static std::vector<Place> list;
  return list;
}

std::string make_dir(const char *env, const char *fallback) {
  const char *parent = getenv(env);
  std::string name = std::string(parent ? parent : fallback) + "/dkbench-XXXXXX";
  if (g_mkdtemp(&name[0]) == nullptr) return std::string();
  return name;
}

// Runs @argv, its output hidden; true when it exits with 0.
bool run_quietly(std::vector<std::string> argv) {
  std::vector<char *> args;
  for (auto &a : argv)
    args.push_back(&a[0]);
  args.push_back(nullptr);
  gint status = 0;
  GError *error = nullptr;
  const auto flags =
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
  if (!g_spawn_sync(nullptr, args.data(), nullptr, flags, nullptr, nullptr, nullptr, nullptr, &status,
                    &error)) {
    g_clear_error(&error);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An ext4 file system in a sparse image file on the disk, mounted through a
// loop device on a fresh folder, and taken down again at the end: a disk
// file system of known kind, whatever the work folder sits on (overlayfs,
// say).
class Ext4Image {
 public:
  // The mount point, or empty (with the reason printed) when there is none.
  std::string mount(const std::string &disk_dir) {
    const char *wanted = getenv("DK_BENCH_EXT4_IMAGE");
    if (wanted != nullptr && g_strcmp0(wanted, "0") == 0) return std::string();
    if (geteuid() != 0 || disk_dir.empty()) {
      printf("ext4 image: skipped (needs root and a disk folder)\n");
      return std::string();
    }
    image_ = disk_dir + "/ext4.img";
    dir_ = disk_dir + "/ext4";
    if (!run_quietly({"truncate", "-s", "256M", image_}) || !run_quietly({"mkfs.ext4", "-q", "-F", image_}) ||
        g_mkdir(dir_.c_str(), 0700) != 0 || !run_quietly({"mount", "-o", "loop", image_, dir_})) {
      printf("ext4 image: skipped (could not make or mount one)\n");
      return std::string();
    }
    mounted_ = true;
    return dir_;
  }
  ~Ext4Image() { release(); }
  void release() {
    if (mounted_) run_quietly({"umount", dir_});
    mounted_ = false;
    if (!dir_.empty()) g_rmdir(dir_.c_str());
    if (!image_.empty()) g_unlink(image_.c_str());
    dir_.clear();
    image_.clear();
  }

 private:
  std::string image_, dir_;
  bool mounted_ = false;
};

enum class Impl { with_permissions, keep_permissions, durable, glib_consistent };

void replace_loop(benchmark::State &state, Impl impl, const Place *place, size_t size) {
  const std::string target = place->dir + "/target";
  const std::string contents(size, 'x');
  for (auto _ : state) {
    GError *error = nullptr;
    gboolean ok = FALSE;
    switch (impl) {
      case Impl::with_permissions:
        ok = g_file_set_contents_with_permissions(target.c_str(), contents.data(), static_cast<gssize>(size),
                                                  0644, &error);
        break;
      case Impl::keep_permissions:
        ok = g_file_set_contents_keep_permissions(target.c_str(), contents.data(), static_cast<gssize>(size),
                                                  &error);
        break;
      case Impl::durable:
        ok = daemonkit_file_replace(target.c_str(), contents.data(), static_cast<gssize>(size),
                                    DAEMONKIT_FILE_REPLACE_DURABLE, 0644, &error);
        break;
      case Impl::glib_consistent:
        ok = g_file_set_contents_full(target.c_str(), contents.data(), static_cast<gssize>(size),
                                      G_FILE_SET_CONTENTS_CONSISTENT, 0644, &error);
        break;
    }
    if (!ok) {
      state.SkipWithError(error ? error->message : "failed");
      g_clear_error(&error);
      break;
    }
  }
  g_unlink(target.c_str());
  state.SetLabel(place->fs_type);
  state.counters["replacements/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char **argv) {
  places().push_back({"disk", make_dir("DK_BENCH_DISK_DIR", "/var/tmp"), ""});
  places().push_back({"tmpfs", make_dir("DK_BENCH_TMPFS_DIR", "/dev/shm"), ""});
  Ext4Image ext4;
  const std::string ext4_dir = ext4.mount(places()[0].dir);
  if (!ext4_dir.empty()) places().push_back({"ext4image", ext4_dir, ""});
  for (auto &p : places())
    p.fs_type = fs_type_of(p.dir);

  const struct {
    const char *name;
    Impl impl;
  } impls[] = {
      {"WithPermissions", Impl::with_permissions},
      {"GLibSetContentsFullConsistent", Impl::glib_consistent},
      {"KeepPermissions", Impl::keep_permissions},
      {"Durable", Impl::durable},
  };
  for (const Place &place : places()) {
    if (place.dir.empty()) continue;
    for (size_t size : {size_t{100}, size_t{65536}}) {
      for (const auto &impl : impls) {
        const std::string name = std::string(impl.name) + "/" + place.label + "/" + std::to_string(size);
        benchmark::RegisterBenchmark(name.c_str(), replace_loop, impl.impl, &place, size)
            ->UseRealTime()
            ->MinTime(0.5);
      }
      // At least 1.2x GLib on a disk, and at least as fast on tmpfs.
      const std::string where = std::string("/") + place.label + "/" + std::to_string(size);
      const auto name_of = [&](const char *impl) { return impl + where + "/min_time:0.500/real_time"; };
      const std::string glib = name_of("GLibSetContentsFullConsistent");
      const bool on_disk = std::string(place.label) != "tmpfs";
      const dkbench::Goal goal = dkbench::at_least(on_disk ? 1.2 : 1.0);
      for (const char *ours : {"WithPermissions", "KeepPermissions"}) {
        dkbench::compare(std::string(ours) + where + " vs GLib consistent", name_of(ours), glib, goal,
                         "replacements/s");
      }
      // GLib's consistent mode flushes the folder as well here, so this is
      // like for like, but for the look at the old file's owner and the
      // exact mode, which GLib does without: within a tenth of it.
      dkbench::compare("Durable" + where + " vs GLib consistent", name_of("Durable"), glib,
                       dkbench::at_least(0.9), "replacements/s");
      // What the folder flush costs: on a disk about one journal commit
      // more per replacement.
      if (on_disk) {
        dkbench::compare("Durable" + where + " vs WithPermissions", name_of("Durable"),
                         name_of("WithPermissions"), dkbench::at_least(0.4), "replacements/s");
      }
    }
  }

  // The disk's speed drifts during a run, hence repeated, interleaved runs.
  if (!dkbench::initialize_interleaved(argc, argv)) return 1;
  dkbench::run_benchmarks();
  ext4.release();
  for (const Place &place : places()) {
    if (!place.dir.empty()) g_rmdir(place.dir.c_str());
  }
  return 0;
}
