// The check of a model's files before its load, on files of the default
// speech model's sizes (274 MiB): the one-time check of files without a stamp
// against one plain SHA-256 pass over the same bytes, and the check of
// unchanged files (the stamp compared, nothing hashed) against the size test
// every load made before (install_state). The files are in the page cache
// after they are written, so the one-time figure is the digest's own speed;
// a cold read adds the disk's.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <vector>

#include "fastest_runs.h"
#include "mu/asr/manifest.h"
#include "mu/asr/model_files.h"
#include "mu/asr/testing/model_folder.h"

namespace {

namespace fs = std::filesystem;
using mu::asr::ModelEntry;

// One folder of files with the sizes the built-in manifest gives, filled with random bytes, and
// the entry that describes them. All four benchmarks read the same instance, so whatever one of
// them changes in the folder, such as the stamp, is there for the next.
struct Model {
  Model() {
    entry = *mu::asr::find_model(mu::asr::builtin_manifest(), "moonshine-base-en-int8");
    std::mt19937_64 rng(1);
    // 131,072 words of 8 bytes make a piece of 1 MiB. A file of 2.5 MiB is written as 1, 1 and 0.5
    // MiB, the last cut by the min below, so its size matches the manifest to the byte.
    std::vector<std::uint64_t> piece(1 << 17);
    for (const mu::asr::ModelFile& f : entry.files) {
      const fs::path path = mu::asr::model_dir(folder.path(), entry.id) / f.name;
      fs::create_directories(path.parent_path());
      std::ofstream out(path, std::ios::binary);
      for (std::uint64_t left = f.size; left > 0;) {
        for (auto& word : piece) word = rng();
        const std::uint64_t n = std::min<std::uint64_t>(left, piece.size() * sizeof(std::uint64_t));
        out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
        left -= n;
      }
    }
    // This must follow the loop: each stream has been closed and flushed at the end of its round,
    // so the files are complete. The manifest's own entry describes the real model, not these
    // random bytes.
    entry = mu::asr::testing::describe_files(entry, folder.path());
  }

  mu::asr::testing::ModelFolder folder;
  ModelEntry entry;
};

// Built on the first call, which each benchmark makes before its timed loop, so writing the files
// is never measured.
const Model& model() {
  static const Model m;
  return m;
}

void BM_one_time_check(benchmark::State& state) {
  const Model& m = model();
  const fs::path stamp = mu::asr::model_dir(m.folder.path(), m.entry.id) / mu::asr::kModelStampName;
  for (auto _ : state) {
    state.PauseTiming();
    // Without a stamp the check has to hash everything again. The removal is done in each round,
    // since a check that passed would make the next one a mere comparison, and with the timer
    // paused.
    fs::remove(stamp);
    state.ResumeTiming();
    if (!mu::asr::verify_model_files(m.folder.path(), m.entry)) state.SkipWithError("check failed");
  }
}

void BM_one_time_check_floor(benchmark::State& state) {
  const Model& m = model();
  std::vector<char> buffer(64 * 1024);
  for (auto _ : state) {
    for (const mu::asr::ModelFile& f : m.entry.files) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
      std::FILE* in = std::fopen((mu::asr::model_dir(m.folder.path(), m.entry.id) / f.name).c_str(), "rb");
      // A short read is hashed with its own length n, and a read of 0 bytes ends the file.
      for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;) EVP_DigestUpdate(ctx, buffer.data(), n);
      std::fclose(in);
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EVP_DigestFinal_ex(ctx, digest, &length);
      EVP_MD_CTX_free(ctx);
      benchmark::DoNotOptimize(digest);
    }
  }
}

void BM_unchanged_check(benchmark::State& state) {
  const Model& m = model();
  // Checked once outside the timing so that a stamp exists even when this benchmark is run alone
  // through a filter.
  if (!mu::asr::verify_model_files(m.folder.path(), m.entry)) state.SkipWithError("check failed");
  for (auto _ : state) {
    if (!mu::asr::verify_model_files(m.folder.path(), m.entry)) state.SkipWithError("check failed");
  }
}

void BM_unchanged_check_floor(benchmark::State& state) {
  const Model& m = model();
  for (auto _ : state) benchmark::DoNotOptimize(mu::asr::install_state(m.folder.path(), m.entry));
}

// The count is fixed at 3 because each pass hashes the whole model.
BENCHMARK(BM_one_time_check)->Unit(benchmark::kMillisecond)->Iterations(3)->ComputeStatistics("min", mu::bench::fastest);
BENCHMARK(BM_one_time_check_floor)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->ComputeStatistics("min", mu::bench::fastest);
BENCHMARK(BM_unchanged_check)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", mu::bench::fastest);
BENCHMARK(BM_unchanged_check_floor)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", mu::bench::fastest);

class RatioReporter : public mu::bench::FastestRunReporter {
 public:
  void summary() const {
    std::printf("\n%-20s %14s %14s %8s\n", "check", "ours", "floor", "ratio");
    const auto row = [&](const char* what, const char* ours, const char* floor, double scale, const char* unit) {
      const auto a = seconds(ours);
      const auto b = seconds(floor);
      // A benchmark left out by a filter has no time, and its row is dropped. The names passed
      // below must therefore match the registered functions exactly, or the row vanishes silently.
      if (!a || !b) return;
      std::printf("%-20s %11.1f %-2s %11.1f %-2s %8.2f\n", what, *a * scale, unit, *b * scale, unit, *a / *b);
    };
    row("one-time (274 MiB)", "BM_one_time_check", "BM_one_time_check_floor", 1e3, "ms");
    row("unchanged files", "BM_unchanged_check", "BM_unchanged_check_floor", 1e6, "us");
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  if (!mu::bench::run_benchmarks(argc, argv, reporter)) return 1;
  reporter.summary();
  return 0;
}
