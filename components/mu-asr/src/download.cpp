#include "mu/asr/download.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "mu/asr/model_files.h"
#include "mu/core/log.h"
#include "sha256.h"

namespace mu::asr {
namespace {

namespace fs = std::filesystem;
using core::CoreError;

constexpr const char* kTarget = "mu_asr::download";
constexpr std::size_t kPiece = 64 * 1024;
constexpr std::uint64_t kReportStep = 256 * 1024;
constexpr int kAttempts = 5;
constexpr long kConnectTimeoutSeconds = 15;
constexpr auto kResponseTimeLimit = std::chrono::seconds(3600);
// Model hosts redirect to their storage once or twice.
constexpr long kMaxRedirects = 5;

std::string os_error_text(int error) { return std::generic_category().message(error); }

// How one attempt at one file ended.
struct Attempt {
  enum class Outcome { Success, Cancelled, Final, Retry };
  Outcome outcome = Outcome::Success;
  std::string message;

  static Attempt success() { return {Outcome::Success, {}}; }
  static Attempt cancelled() { return {Outcome::Cancelled, "download cancelled"}; }
  static Attempt final(std::string m) { return {Outcome::Final, std::move(m)}; }
  static Attempt retry(std::string m) { return {Outcome::Retry, std::move(m)}; }
};

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The download's progress counters and the pacing of its reports.
class Progress {
 public:
  Progress(const ProgressFn& fn, std::string model_id, std::uint64_t total)
      : fn_(fn), model_id_(std::move(model_id)), total_(total) {}

  void start_file(std::uint64_t size) {
    size_ = size;
    current_ = 0;
    last_reported_ = 0;
  }
  // The current file now holds `count` bytes; reports every 256 KiB of growth
  // and when the file is whole.
  void set_current(std::uint64_t count) {
    current_ = count;
    if (last_reported_ > count) last_reported_ = count;  // the part was dropped
    if (count >= last_reported_ + kReportStep || count == size_) report();
  }
  void finish_file() {
    finished_ += size_;
    current_ = 0;
  }
  void report() {
    last_reported_ = current_;
    if (fn_) fn_(ModelProgress{model_id_, finished_ + current_, total_});
  }

 private:
  const ProgressFn& fn_;
  std::string model_id_;
  std::uint64_t total_;
  std::uint64_t finished_ = 0;
  std::uint64_t size_ = 0;
  std::uint64_t current_ = 0;
  std::uint64_t last_reported_ = 0;
};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Curl = std::unique_ptr<CURL, CurlDeleter>;

// The agent of one download_model call: one handle, reused for every request
// so that connections to the host are kept.
Curl make_agent(const DownloadOptions& options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  Curl curl(curl_easy_init());
  if (!curl) return curl;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kDownloadUserAgent);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kPiece));
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  return curl;
}

// One request for one file and what its callbacks found.
class Transfer {
 public:
  Transfer(CURL* curl, const ModelFile& file, const fs::path& part, std::uint64_t offset, Sha256& sha,
           Progress& progress, const std::atomic<bool>& cancel, core::Clock& clock)
      : curl_(curl),
        file_(file),
        part_(part),
        offset_(offset),
        sha_(sha),
        progress_(progress),
        cancel_(cancel),
        clock_(clock) {}

  Attempt run() {
    char error_buffer[CURL_ERROR_SIZE] = {};
    const std::string range = fmt::format("{}-", offset_);
    curl_easy_setopt(curl_, CURLOPT_URL, file_.url.c_str());
    curl_easy_setopt(curl_, CURLOPT_RANGE, offset_ > 0 ? range.c_str() : nullptr);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &Transfer::on_tick);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
    started_ = clock_.now();

    const CURLcode rc = curl_easy_perform(curl_);
    curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);

    if (!stop_ && rc != CURLE_OK) {
      // An answer whose body failed before its first byte is still an answer:
      // its status is checked, and the failure is one of reading the body.
      if (!answered_ && rc != CURLE_HTTP_RETURNED_ERROR && answer_arrived()) answer();
      if (!stop_) {
        const std::string e = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
        stop_ = Attempt::retry(fmt::format("{}: {}", answered_ ? "download interrupted" : "download failed", e));
      }
    }
    // A response without a body reaches no write callback.
    if (!stop_ && !answered_) answer();
    if (out_ && std::fclose(out_.release()) != 0 && !stop_) {
      stop_ = Attempt::retry("cannot write file: " + os_error_text(errno));
    }
    if (stop_) {
      if (stop_->outcome == Attempt::Outcome::Final) remove_part();
      return *stop_;
    }
    return Attempt::success();
  }

  std::uint64_t received() const { return received_; }

 private:
  void remove_part() {
    std::error_code ignored;
    fs::remove(part_, ignored);
  }

  // Whether the headers of a response that is not a redirect have arrived.
  bool answer_arrived() const {
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status <= 299;
  }

  // The response has been answered: check its status, open the part file and
  // test the cancel flag before the first piece is taken.
  bool answer() {
    answered_ = true;
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    if (offset_ > 0 && status != 206) {
      remove_part();
      stop_ = Attempt::retry("server does not support resume");
      return false;
    }
    if (status < 200 || status > 299) {
      stop_ = Attempt::retry(fmt::format("download failed: unexpected HTTP status {}", status));
      return false;
    }
    // Appending keeps the resumed prefix; from offset 0 the part holds nothing
    // worth keeping, even if an earlier deletion of it failed.
    out_.reset(std::fopen(part_.c_str(), offset_ > 0 ? "ab" : "wb"));
    if (!out_) {
      stop_ = Attempt::retry("cannot write file: " + os_error_text(errno));
      return false;
    }
    std::setvbuf(out_.get(), nullptr, _IONBF, 0);
    if (cancel_.load(std::memory_order_relaxed)) {
      stop_ = Attempt::cancelled();
      return false;
    }
    return true;
  }

  std::size_t write_piece(const char* data, std::size_t n) {
    if (!answered_ && !answer()) return 0;
    if (stop_) return 0;
    // More bytes than the file has can only fail the check; stop before writing them.
    if (offset_ + received_ + n > file_.size) {
      stop_ = Attempt::final(fmt::format("{} failed its integrity check", file_.name));
      return 0;
    }
    sha_.update(data, n);
    if (std::fwrite(data, 1, n, out_.get()) != n) {
      stop_ = Attempt::retry("cannot write file: " + os_error_text(errno));
      return 0;
    }
    received_ += n;
    progress_.set_current(offset_ + received_);
    if (cancel_.load(std::memory_order_relaxed)) {
      stop_ = Attempt::cancelled();
      return 0;
    }
    return n;
  }

  // Called by the client about once a second while it waits, and after every
  // read: a cancel or the time limit stops a stalled response too.
  bool tick() {
    if (stop_) return false;
    if (cancel_.load(std::memory_order_relaxed)) {
      stop_ = Attempt::cancelled();
      return false;
    }
    if (clock_.now() - started_ > kResponseTimeLimit) {
      const bool arrived = answered_ || answer_arrived();
      stop_ = Attempt::retry(fmt::format("{}: no complete response within {} seconds",
                                         arrived ? "download interrupted" : "download failed",
                                         kResponseTimeLimit.count()));
      return false;
    }
    return true;
  }

  static std::size_t on_write(char* data, std::size_t size, std::size_t count, void* self) {
    return static_cast<Transfer*>(self)->write_piece(data, size * count);
  }
  static int on_tick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->tick() ? 0 : 1;
  }

  CURL* curl_;
  const ModelFile& file_;
  const fs::path& part_;
  const std::uint64_t offset_;
  Sha256& sha_;
  Progress& progress_;
  const std::atomic<bool>& cancel_;
  core::Clock& clock_;
  core::Instant started_{};
  bool answered_ = false;
  File out_;
  std::uint64_t received_ = 0;
  std::optional<Attempt> stop_;
};

// Steps of one attempt at one file: resume point, request, transfer, verify.
Attempt attempt_file(CURL* curl, const ModelFile& file, const fs::path& final_path, Progress& progress,
                     const std::atomic<bool>& cancel, core::Clock& clock) {
  const fs::path part = part_path(final_path);
  Sha256 sha;
  std::uint64_t offset = 0;
  bool resumed = false;
  std::error_code ec;
  if (fs::exists(part, ec)) {
    const auto length = fs::file_size(part, ec);
    if (!ec && length > file.size) {
      std::error_code ignored;
      fs::remove(part, ignored);
    } else if (auto error = hash_file(part, sha, &offset)) {
      return Attempt::retry("cannot read partial file: " + *error);
    } else {
      resumed = true;
    }
  }
  progress.set_current(offset);

  std::uint64_t total = offset;
  // A part that already holds the whole file is not requested again (a server
  // answers that range with 416): it goes straight to the check. Without a
  // part, even an empty file is fetched, which creates the part to rename.
  if (!resumed || offset < file.size) {
    Transfer transfer(curl, file, part, offset, sha, progress, cancel, clock);
    Attempt attempt = transfer.run();
    if (attempt.outcome != Attempt::Outcome::Success) return attempt;
    total += transfer.received();
  }

  if (total < file.size) return Attempt::retry(fmt::format("{} ended early", file.name));
  if (total > file.size || hex_lower(sha.finish()) != file.sha256) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return Attempt::final(fmt::format("{} failed its integrity check", file.name));
  }
  fs::rename(part, final_path, ec);
  if (ec) return Attempt::final("cannot finish file: " + ec.message());
  return Attempt::success();
}

// The pause between attempts, in steps short enough that a cancel ends it
// within a tenth of a second.
void pause(std::chrono::seconds length, const std::atomic<bool>& cancel) {
  constexpr auto kStep = std::chrono::milliseconds(100);
  const auto end = std::chrono::steady_clock::now() + length;
  while (!cancel.load(std::memory_order_relaxed)) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kStep));
  }
}

// Whether the final file is already there with its size and digest.
bool verified(const fs::path& path, const ModelFile& file) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) != file.size || ec) return false;
  Sha256 sha;
  if (hash_file(path, sha)) return false;
  return hex_lower(sha.finish()) == file.sha256;
}

}  // namespace

std::string hex_lower(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const std::uint8_t byte : digest) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0f];
  }
  return out;
}

fs::path part_path(const fs::path& final_path) {
  std::string last = final_path.filename().string();
  const auto dot = last.rfind('.');
  if (dot == std::string::npos) {
    last += ".part";
  } else {
    last.replace(dot + 1, std::string::npos, "part");
  }
  return final_path.parent_path() / last;
}

core::Result<void> download_model(const fs::path& models_dir, const ModelEntry& entry, const std::atomic<bool>& cancel,
                                  const ProgressFn& progress_fn, const DownloadOptions& options) {
  const fs::path dir = model_dir(models_dir, entry.id);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(CoreError::model("cannot create model folder: " + ec.message()));

  Curl curl = make_agent(options);
  if (!curl) return core::fail(CoreError::model("download failed: the HTTP client could not be set up"));
  const std::shared_ptr<core::Clock> clock = options.clock ? options.clock : core::system_clock();
  const auto sleep = options.sleep ? options.sleep : [&cancel](std::chrono::seconds s) { pause(s, cancel); };

  std::uint64_t total = 0;
  for (const ModelFile& file : entry.files) total += file.size;
  Progress progress(progress_fn, entry.id, total);

  core::log::info(kTarget, "downloading model", {{"model", entry.id}, {"mb", entry.size_mb}});

  for (const ModelFile& file : entry.files) {
    const fs::path final_path = dir / fs::path(file.name);
    fs::create_directories(final_path.parent_path(), ec);
    if (ec) return core::fail(CoreError::model("cannot create model folder: " + ec.message()));
    progress.start_file(file.size);

    if (verified(final_path, file)) {
      progress.finish_file();
      progress.report();
      continue;
    }

    Attempt attempt;
    for (int number = 1;; ++number) {
      if (cancel.load(std::memory_order_relaxed)) {
        attempt = Attempt::cancelled();
        break;
      }
      attempt = attempt_file(curl.get(), file, final_path, progress, cancel, *clock);
      if (attempt.outcome != Attempt::Outcome::Retry) break;
      core::log::warn(kTarget, "download attempt failed",
                      {{"file", file.name}, {"attempt", number}, {"error", attempt.message}});
      if (number == kAttempts) break;
      sleep(std::chrono::seconds(2 * number));
    }
    // A cancel that came while the last attempt failed still ends the download as cancelled.
    if (attempt.outcome == Attempt::Outcome::Retry && cancel.load(std::memory_order_relaxed)) {
      attempt = Attempt::cancelled();
    }
    if (attempt.outcome != Attempt::Outcome::Success) return core::fail(CoreError::model(attempt.message));
    progress.finish_file();
  }
  // Every file was just verified: the first load need not hash them again.
  if (auto stamped = write_model_stamp(models_dir, entry); !stamped) {
    core::log::warn(kTarget, "model stamp not written", {{"model", entry.id}, {"error", stamped.error().message}});
  }
  return {};
}

}  // namespace mu::asr
