// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later

// Schedule perturbation: built only with -DDAEMONKIT_PERTURB=ON.
//
// Every DK_PERTURB() point pauses for a pseudo-random while (nothing, a
// yield, or a sleep of tens of microseconds to a few milliseconds), so that
// the windows between one thread's hand-off and another's reaction, which
// plain runs almost never hit, open wide. The choices come from a generator
// seeded from DAEMONKIT_PERTURB_SEED (or from the clock and the process id
// when it is unset), printed once per process so that a failing run can be
// repeated with its seed. Each thread draws from its own state, derived from
// the seed and the order in which threads first reached a point: the
// sequence of one thread does not depend on how often the others drew.
// The seed line goes out when the library is loaded.
#include <pthread.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "diag.h"

namespace {

uint32_t process_seed = 0;
pthread_once_t seed_once = PTHREAD_ONCE_INIT;
std::atomic<uint32_t> threads_seen{0};

// Constant-initialised plain words: no TLS constructor, no C++ runtime.
thread_local uint32_t thread_state = 0;

// A 32-bit finaliser (murmur3's): spreads a seed and a counter over the
// whole word, so neighbouring threads get unrelated sequences.
uint32_t mix(uint32_t value) {
  value ^= value >> 16;
  value *= 0x85ebca6bu;
  value ^= value >> 13;
  value *= 0xc2b2ae35u;
  value ^= value >> 16;
  return value;
}

void read_seed() {
  const char *text = getenv("DAEMONKIT_PERTURB_SEED");
  if (text != nullptr && *text != '\0') {
    process_seed = static_cast<uint32_t>(strtoul(text, nullptr, 0));
  } else {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    process_seed = mix(static_cast<uint32_t>(now.tv_nsec) ^ static_cast<uint32_t>(getpid()) << 16);
  }
  fprintf(stderr, "daemonkit: schedule perturbation, DAEMONKIT_PERTURB_SEED=%u\n", process_seed);
}

// The seed is read, and its line printed, when the library is loaded: before
// any test captures the process's output (a forked child that captures its
// own inherits the seed and prints nothing).
__attribute__((constructor)) void read_seed_at_load() {
  pthread_once(&seed_once, read_seed);
}

// xorshift32: three shifts per draw, never zero once seeded with non-zero.
uint32_t next() {
  uint32_t x = thread_state;
  if (x == 0) {
    pthread_once(&seed_once, read_seed);
    const uint32_t serial = threads_seen.fetch_add(1, std::memory_order_relaxed) + 1;
    x = mix(process_seed ^ mix(serial)) | 1u;
  }
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  thread_state = x;
  return x;
}

void sleep_for_us(uint32_t microseconds) {
  struct timespec pause = {0, static_cast<long>(microseconds) * 1000L};
  // A signal cutting the pause short changes nothing that matters.
  nanosleep(&pause, nullptr);
}

}  // namespace

namespace dk {

void perturb() {
  const uint32_t draw = next();
  const uint32_t kind = draw & 0xff;
  const uint32_t length = draw >> 8;
  if (kind < 160) return;  // most points: carry straight on
  if (kind < 224) {
    sched_yield();
  } else if (kind < 254) {
    sleep_for_us(10 + length % 190);  // tens of microseconds
  } else {
    sleep_for_us(500 + length % 2500);  // up to a few milliseconds
  }
}

}  // namespace dk
