// Model download throughput: download_model against `curl -o` fetching the same
// 256 MiB file from the same loopback HTTPS server in the same run, and the
// download's peak memory growth.
//
//   mu_asr_download_bench [MiB] [rounds]

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mu/asr/download.h"
#include "mu/asr/testing/https_server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* field) {
  // A line looks like "VmRSS:    1234 kB": atol skips the blanks and stops before the unit. The
  // colon in the prefix keeps a field from matching a longer name; -1 means no such line.
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

// Starts the peak resident size afresh (Linux 4.0 and later).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // MiB to bytes: 256 << 20 is 268435456.
  const std::size_t size = mib << 20;

  const fs::path root = fs::temp_directory_path() / ("mu-download-bench-" + std::to_string(::getpid()));
  fs::create_directories(root / "tls");
  // The handler's copy of the pointer keeps the body alive for the server. The body sits in this
  // process's memory before the first reading, so it drops out of the growth figure.
  auto bytes = std::make_shared<const std::string>(mu::asr::testing::test_bytes(size));
  auto server = mu::asr::testing::HttpsServer::start(
      root / "tls",
      [bytes](const mu::asr::testing::ServerRequest& r, int) { return mu::asr::testing::ServerReply::file(bytes, r); });
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().c_str());
    return 1;
  }
  const std::string url = (*server)->url("/model.bin");

  mu::asr::ModelEntry entry;
  entry.id = "bench-model";
  entry.size_mb = static_cast<std::uint32_t>(mib);
  // Hash and size come from the very bytes being served, so the entry describes the file exactly.
  entry.files.push_back({"model.bin", url, mu::asr::testing::sha256_hex(*bytes), size});

  // Starting values in seconds, far above a real round, so the first round replaces them.
  double best_curl = 1e9;
  double best_ours = 1e9;
  long peak_growth_kib = 0;
  for (int round = 0; round < rounds; ++round) {
    const fs::path curl_out = root / "curl.bin";
    const std::string command =
        "curl -s -S -o '" + curl_out.string() + "' --cacert '" + (*server)->ca_file().string() + "' '" + url + "'";
    auto start = Clock::now();
    // curl's time includes starting its process through the shell; a short file counts as a
    // failure even when curl exits with 0.
    if (std::system(command.c_str()) != 0 || fs::file_size(curl_out) != size) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    best_curl = std::min(best_curl, seconds_since(start));
    fs::remove(curl_out);

    // Each round begins without the models folder, so nothing from an earlier round can shorten
    // the download.
    fs::remove_all(root / "models");
    std::atomic<bool> cancel{false};
    mu::asr::DownloadOptions options;
    options.ca_file = (*server)->ca_file();
    // The reset comes before the reading: it lowers VmHWM to the present resident size, so earlier
    // peaks, such as from building the body, are not charged to the download.
    reset_peak();
    const long rss_before = status_kib("VmRSS");
    start = Clock::now();
    auto done = mu::asr::download_model(
        root / "models", entry, cancel, [](const mu::asr::ModelProgress&) {}, options);
    const double took = seconds_since(start);
    if (!done) {
      std::fprintf(stderr, "download_model: %s\n", done.error().display().c_str());
      return 1;
    }
    best_ours = std::min(best_ours, took);
    // Keeps the worst round: 300000 KiB before and a peak of 304096 KiB give a growth of 4096 KiB.
    peak_growth_kib = std::max(peak_growth_kib, status_kib("VmHWM") - rss_before);
  }
  fs::remove_all(root);

  const double mb = static_cast<double>(size) / (1 << 20);
  std::printf("file: %zu MiB, best of %d rounds\n", mib, rounds);
  std::printf("curl -o:        %8.1f MiB/s\n", mb / best_curl);
  std::printf("download_model: %8.1f MiB/s (SHA-256 included)\n", mb / best_ours);
  // Both times are for the same size, so curl's time over ours is our throughput over curl's: 0.9
  // s against 1.0 s gives 0.90, and above 1 download_model is the faster.
  std::printf("ratio:          %8.2f (goal: at least 0.90)\n", best_curl / best_ours);
  std::printf("peak memory growth during download_model: %ld KiB\n", peak_growth_kib);
  return 0;
}
