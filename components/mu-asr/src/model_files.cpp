/*
 * Decides whether a model's files on disk are intact, by full SHA-256 at first and by a small JSON
 * stamp afterwards. verify_model_files first asks model_stamp_matches, which compares the stamp's
 * names, digests, sizes and modification times with the entry and with the files as they are now;
 * a match means nothing is hashed. Otherwise the files are hashed in the entry's order, and once
 * all pass, write_model_stamp records them so that the next call takes the short way.
 */
#include "mu/asr/model_files.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>

#include "mu/asr/download.h"
#include "mu/core/clock.h"
#include "mu/core/log.h"
#include "sha256.h"

namespace mu::asr {
namespace {

namespace fs = std::filesystem;
using core::CoreError;

constexpr std::string_view kTarget = "mu_asr::models";
// A stamp is a few lines per file; anything far larger is not one.
constexpr std::uintmax_t kMaxStampBytes = 64 * 1024;

struct Seen {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

// Size and modification time of a regular file (links followed).
std::optional<Seen> look(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return std::nullopt;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const fs::file_time_type mtime = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  // The count starts at the file clock's own epoch, so it serves only for comparison with an
  // earlier value from the same clock, not as a calendar time.
  return Seen{size, std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count()};
}

fs::path stamp_path(const fs::path& models_dir, const ModelEntry& entry) {
  return model_dir(models_dir, entry.id) / kModelStampName;
}

std::optional<nlohmann::json> read_stamp(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > kMaxStampBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // With exceptions off, text that is not JSON gives a discarded value, which the is_object test
  // then turns down like an array or a number.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

// Compares by position: file i of the stamp must be file i of the entry, so adding, dropping or
// reordering files in the entry makes an old stamp invalid and leads to a full hash.
bool stamp_lists(const nlohmann::json& stamp, const fs::path& dir, const ModelEntry& entry) {
  const auto files = stamp.find("files");
  if (files == stamp.end() || !files->is_array() || files->size() != entry.files.size()) return false;
  for (std::size_t i = 0; i < entry.files.size(); ++i) {
    const ModelFile& want = entry.files[i];
    const nlohmann::json& got = (*files)[i];
    if (!got.is_object()) return false;
    const auto name = got.find("name");
    const auto sha256 = got.find("sha256");
    const auto size = got.find("size");
    const auto mtime = got.find("mtime_ns");
    if (name == got.end() || sha256 == got.end() || size == got.end() || mtime == got.end()) return false;
    // Types are settled before any get call, which would throw on a mismatch. A non-negative
    // number parses as unsigned, and is_number_integer accepts signed and unsigned alike, so times
    // before the epoch pass too.
    if (!name->is_string() || !sha256->is_string() || !size->is_number_unsigned() || !mtime->is_number_integer()) {
      return false;
    }
    if (*name != want.name || *sha256 != want.sha256 || size->get<std::uint64_t>() != want.size) return false;
    const std::optional<Seen> now = look(dir / fs::path(want.name));
    // A file rewritten with the same length still gets a new modification time, so it falls back
    // to hashing.
    if (!now || now->size != want.size || now->mtime_ns != mtime->get<std::int64_t>()) return false;
  }
  return true;
}

}  // namespace

// The digests are copied from the entry, not computed here, so call this only after the contents
// have been checked against them.
core::Result<void> write_model_stamp(const fs::path& models_dir, const ModelEntry& entry) {
  const fs::path dir = model_dir(models_dir, entry.id);
  nlohmann::json files = nlohmann::json::array();
  for (const ModelFile& file : entry.files) {
    const std::optional<Seen> seen = look(dir / fs::path(file.name));
    if (!seen) return core::fail(CoreError::model(fmt::format("cannot write the model stamp: {} is missing", file.name)));
    files.push_back({{"name", file.name}, {"sha256", file.sha256}, {"size", seen->size}, {"mtime_ns", seen->mtime_ns}});
  }
  const std::string text = nlohmann::json{{"version", 1}, {"files", std::move(files)}}.dump(1) + "\n";

  // Written beside and renamed over the stamp, so that a crash leaves the old
  // stamp or the new one, never half of one.
  const fs::path path = stamp_path(models_dir, entry);
  fs::path part = path;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a full disk shows up in the stream state tested next, before
    // the rename can put a short stamp in place.
    out.close();
    if (!out) {
      std::error_code ignored;
      fs::remove(part, ignored);
      return core::fail(CoreError::model("cannot write the model stamp: " + std::generic_category().message(errno)));
    }
  }
  std::error_code ec;
  fs::rename(part, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return core::fail(CoreError::model("cannot write the model stamp: " + ec.message()));
  }
  return {};
}

bool model_stamp_matches(const fs::path& models_dir, const ModelEntry& entry) {
  const std::optional<nlohmann::json> stamp = read_stamp(stamp_path(models_dir, entry));
  return stamp && stamp_lists(*stamp, model_dir(models_dir, entry.id), entry);
}

core::Result<void> verify_model_files(const fs::path& models_dir, const ModelEntry& entry) {
  if (model_stamp_matches(models_dir, entry)) return {};

  const fs::path dir = model_dir(models_dir, entry.id);
  core::log::info(kTarget, "checking model files", {{"model", entry.id}});
  const core::Instant started = std::chrono::steady_clock::now();
  for (const ModelFile& file : entry.files) {
    const fs::path path = dir / fs::path(file.name);
    Sha256 sha;
    std::uint64_t length = 0;
    // A file that cannot be read is reported but left on disk; only one that was read to its end
    // and found wrong is removed.
    if (auto error = hash_file(path, sha, &length)) {
      return core::fail(CoreError::model(fmt::format("cannot read {}: {}", file.name, *error)));
    }
    // The cheap length test comes first, and a wrong length skips the digest comparison.
    if (length != file.size || hex_lower(sha.finish()) != file.sha256) {
      core::log::warn(kTarget, "model file failed its integrity check", {{"model", entry.id}, {"file", file.name}});
      std::error_code ec;
      fs::remove(path, ec);
      if (ec) {
        core::log::warn(kTarget, "cannot remove damaged model file", {{"file", file.name}, {"error", ec.message()}});
      }
      return core::fail(CoreError::model(fmt::format("{} failed its integrity check", file.name)));
    }
  }
  core::log::info(kTarget, "model files verified",
                  {{"model", entry.id}, {"ms", core::millis_between(started, std::chrono::steady_clock::now())}});
  // The files have already passed, so a stamp that cannot be written is only logged; the cost is
  // another full hash on the next call.
  if (auto written = write_model_stamp(models_dir, entry); !written) {
    core::log::warn(kTarget, "model stamp not written", {{"model", entry.id}, {"error", written.error().message}});
  }
  return {};
}

}  // namespace mu::asr
