/*
 * Measures model files on disk, reading each one whole into memory to hash it, and records the
 * resulting sizes and digests in a catalogue entry, which can then be stamped as verified.
 */
#include "mu/asr/testing/model_folder.h"

#include <openssl/evp.h>

#include <iterator>

#include "mu/asr/download.h"

namespace mu::asr::testing {

ModelEntry describe_files(ModelEntry entry, const std::filesystem::path& models_dir) {
  for (ModelFile& f : entry.files) {
    std::ifstream in(model_dir(models_dir, entry.id) / f.name, std::ios::binary);
    if (!in) continue;
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    f.size = bytes.size();
    f.sha256 = hex_lower(digest);
  }
  return entry;
}

core::Result<ModelEntry> stamp_as_verified(ModelEntry entry, const std::filesystem::path& models_dir) {
  entry = describe_files(std::move(entry), models_dir);
  // The stamp is written from the entry as just measured, so describing has to come first; a
  // failed write is returned as the error.
  if (auto stamped = write_model_stamp(models_dir, entry); !stamped) return std::unexpected(stamped.error());
  return entry;
}

}  // namespace mu::asr::testing
