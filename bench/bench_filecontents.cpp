// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Replacements per second of a small and a large file, on the work disk and
// on tmpfs, beside GLib's g_file_set_contents_full() in its consistent mode,
// which also flushes the file before renaming it. Wall-clock time: the
// flush waits for the disk, not the CPU.
//
//   DK_BENCH_DISK_DIR   folder on the disk (default /var/tmp)
//   DK_BENCH_TMPFS_DIR  folder on tmpfs (default /dev/shm)
#include <benchmark/benchmark.h>
#include <daemonkit/filecontents.h>
#include <glib/gstdio.h>
#include <stdlib.h>
#include <sys/vfs.h>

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

enum class Impl { with_permissions, keep_permissions, glib_consistent };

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
  for (auto &p : places())
    p.fs_type = fs_type_of(p.dir);

  const struct {
    const char *name;
    Impl impl;
  } impls[] = {
      {"WithPermissions", Impl::with_permissions},
      {"GLibSetContentsFullConsistent", Impl::glib_consistent},
      {"KeepPermissions", Impl::keep_permissions},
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
      // At least 1.2x GLib on the disk and 1.05x on tmpfs.
      const std::string where = std::string("/") + place.label + "/" + std::to_string(size);
      const std::string glib = "GLibSetContentsFullConsistent" + where + "/min_time:0.500/real_time";
      const dkbench::Goal goal = dkbench::at_least(std::string(place.label) == "disk" ? 1.2 : 1.05);
      for (const char *ours : {"WithPermissions", "KeepPermissions"}) {
        dkbench::compare(std::string(ours) + where + " vs GLib consistent",
                         ours + where + "/min_time:0.500/real_time", glib, goal, "replacements/s");
      }
    }
  }

  // The disk's speed drifts during a run, hence repeated, interleaved runs.
  if (!dkbench::initialize_interleaved(argc, argv)) return 1;
  dkbench::run_benchmarks();
  for (const Place &place : places()) {
    if (!place.dir.empty()) g_rmdir(place.dir.c_str());
  }
  return 0;
}
