#include "sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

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
  if (size > 0) check(EVP_DigestUpdate(state_->ctx, data, size));
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  check(EVP_DigestFinal_ex(state_->ctx, digest.data(), &length));
  check(EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr));
  return digest;
}

}  // namespace mu::asr
