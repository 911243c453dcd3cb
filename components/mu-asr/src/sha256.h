#pragma once
// SHA-256 fed piece by piece, over OpenSSL's digest interface.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace mu::asr {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // The digest of everything fed so far; the state starts afresh afterwards.
  std::array<std::uint8_t, 32> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace mu::asr
