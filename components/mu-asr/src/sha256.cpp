/*
 * Computes SHA-256 through OpenSSL's EVP interface, for bytes passed to update or for a file fed
 * in by hash_file, which leaves the call to finish to its caller. A failing digest call aborts the
 * process, while file errors come back as text.
 */
#include "sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

namespace mu::asr {

struct Sha256::State {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(ctx); }
};

namespace {

// Failing to set up SHA-256 means the crypto library itself is broken.
void check(int ok) {
  if (ok != 1) std::abort();
}

}  // namespace

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (!state_->ctx) std::abort();
  check(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr));
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
  // hash_file passes zero bytes when a file's length is a multiple of 64 KiB: 131072 bytes make
  // two full reads and then an empty one.
  if (size > 0) check(EVP_DigestUpdate(state_->ctx, data, size));
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(state_->ctx, digest.data(), &length));
  check(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr));
  return digest;
}

std::optional<std::string> hash_file(const std::filesystem::path& path, Sha256& sha, std::uint64_t* length) {
  constexpr std::size_t kPiece = 64 * 1024;
  struct Close {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  const auto error_text = [](int e) { return std::generic_category().message(e); };
  std::unique_ptr<std::FILE, Close> file(std::fopen(path.c_str(), "rb"));
  if (!file) return error_text(errno);
  std::vector<unsigned char> buffer(kPiece);
  std::uint64_t total = 0;
  while (true) {
    const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), file.get());
    sha.update(buffer.data(), n);
    total += n;
    if (n < buffer.size()) {
      // A short read means either the end or an error, and only ferror tells which. After an error
      // `sha` already holds part of the file, so its digest is of no use.
      if (std::ferror(file.get())) return error_text(errno ? errno : EIO);
      break;
    }
  }
  if (length) *length = total;
  return std::nullopt;
}

}  // namespace mu::asr
