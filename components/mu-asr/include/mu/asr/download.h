#pragma once
// Model downloads: every file of one catalogue entry fetched over HTTPS into the
// model's folder, resumed from part files, checked for exact size and SHA-256,
// retried on transient failures, cancelled through a flag.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "mu/asr/manifest.h"
#include "mu/core/clock.h"
#include "mu/core/error.h"

namespace mu::asr {

struct ModelProgress {
  std::string model_id;
  std::uint64_t bytes_done = 0;   // finished files plus what the current file holds
  std::uint64_t bytes_total = 0;  // sum of the entry's file sizes

  bool operator==(const ModelProgress&) const = default;
};

// Called on the downloading thread; it cannot stop the download.
using ProgressFn = std::function<void(const ModelProgress&)>;

// The seams of a download. The defaults are the real ones.
struct DownloadOptions {
  // The pause between attempts (2, 4, 6, 8 seconds; none after the last). The
  // default sleeps in steps of at most 100 ms and ends early on a cancel.
  std::function<void(std::chrono::seconds)> sleep;
  // Measures the time limit on one response's body.
  std::shared_ptr<core::Clock> clock;
  // A PEM file of certificate authorities to trust instead of the system's.
  // Only tests set it, to trust the authority of their loopback server;
  // certificates are verified either way.
  std::filesystem::path ca_file;
};

// Downloads every file of `entry` into model_dir(models_dir, entry.id), in
// catalogue order, on the calling thread. Files already present and verified
// are kept; part files ("<name without extension>.part") are resumed. Returns
// CoreError::Model with one of the download's messages ("download cancelled",
// "{name} failed its integrity check", ...). Files finished before a failure
// stay; part files stay for a later resume.
core::Result<void> download_model(const std::filesystem::path& models_dir, const ModelEntry& entry,
                                  const std::atomic<bool>& cancel, const ProgressFn& progress,
                                  const DownloadOptions& options = {});

// 64 lower-case hexadecimal digits.
std::string hex_lower(const std::array<std::uint8_t, 32>& digest);

// Where a file downloads before it is verified: the extension of the last
// segment replaced by "part" ("tokenizer/vocab.json" -> "tokenizer/vocab.part"),
// ".part" appended to a name without one.
std::filesystem::path part_path(const std::filesystem::path& final_path);

// The user agent of every download request.
inline constexpr const char* kDownloadUserAgent = "Murmel-model-downloader";

}  // namespace mu::asr
