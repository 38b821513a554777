// SPDX-FileCopyrightText: Copyright The daemonkit authors
// SPDX-License-Identifier: LGPL-2.1-or-later
// Key-file value encoding beside plain GLib Base64, in bytes of plain text
// per second. The sizes leave two padding characters, so the '%' path is
// always taken.
#include <benchmark/benchmark.h>
#include <daemonkit/keyfileutil.h>

#include <random>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

// Bytes run from 1 to 255 and never 0, because keyfile_encode() gets only a C string: a zero byte
// would end the text early while the benchmarks still count the full length. The fixed seed gives
// the same text for the same length, so both encoders work on identical input.
std::string random_text(size_t length) {
  std::mt19937 random(42);
  std::uniform_int_distribution<int> byte(1, 255);
  std::string text(length, '\0');
  for (auto &c : text)
    c = static_cast<char>(byte(random));
  return text;
}

// Copies the result into a std::string so the GLib buffer can be freed here and the caller has
// nothing to release.
std::string glib_encoded(const std::string &text) {
  gchar *encoded = g_base64_encode(reinterpret_cast<const guchar *>(text.data()), text.size());
  std::string out(encoded);
  g_free(encoded);
  return out;
}

// The text is built before the loop and so is not timed; freeing the result is timed, here and in
// the GLib counterpart alike.
void BM_KeyfileEncode(benchmark::State &state) {
  const std::string text = random_text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    gchar *encoded = keyfile_encode(text.c_str());
    benchmark::DoNotOptimize(encoded);
    g_free(encoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_GlibBase64Encode(benchmark::State &state) {
  const std::string text = random_text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    gchar *encoded = g_base64_encode(reinterpret_cast<const guchar *>(text.data()), text.size());
    benchmark::DoNotOptimize(encoded);
    g_free(encoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_KeyfileDecode(benchmark::State &state) {
  // The temporary string lives until the end of this statement, long enough for the encoder to
  // read it.
  gchar *encoded = keyfile_encode(random_text(static_cast<size_t>(state.range(0))).c_str());
  for (auto _ : state) {
    gchar *decoded = keyfile_decode(encoded);
    benchmark::DoNotOptimize(decoded);
    g_free(decoded);
  }
  g_free(encoded);
  // Counts plain bytes, not the longer encoded input: 16 plain bytes are 24 characters in Base64,
  // yet 16 are counted per pass.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_GlibBase64Decode(benchmark::State &state) {
  // Each decoder is fed the output of its own encoder.
  const std::string encoded = glib_encoded(random_text(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    gsize length = 0;
    guchar *decoded = g_base64_decode(encoded.c_str(), &length);
    benchmark::DoNotOptimize(decoded);
    g_free(decoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

// Every size is one more than a multiple of 3 (16 = 5 * 3 + 1), which is what yields two padding
// characters.
BENCHMARK(BM_KeyfileEncode)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(BM_GlibBase64Encode)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(BM_KeyfileDecode)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(BM_GlibBase64Decode)->Arg(16)->Arg(256)->Arg(4096)->Arg(65536);

// At least 0.8x plain GLib Base64 at every size.
void compare_sizes() {
  // These strings become part of the benchmark names, so they must match the Arg() values above.
  for (const char *size : {"16", "256", "4096", "65536"}) {
    dkbench::compare(std::string("encode ") + size + " bytes vs g_base64_encode",
                     std::string("BM_KeyfileEncode/") + size, std::string("BM_GlibBase64Encode/") + size,
                     dkbench::at_least(0.8), "bytes_per_second");
    dkbench::compare(std::string("decode ") + size + " bytes vs g_base64_decode",
                     std::string("BM_KeyfileDecode/") + size, std::string("BM_GlibBase64Decode/") + size,
                     dkbench::at_least(0.8), "bytes_per_second");
  }
}

int main(int argc, char **argv) {
  if (!dkbench::initialize_interleaved(argc, argv)) return 1;
  compare_sizes();
  dkbench::run_benchmarks();
  return 0;
}
