#pragma once
// SHA-256 fed piece by piece, over OpenSSL's digest interface.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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

// Feeds the whole file to `sha` in 64 KiB pieces and stores its length in
// `length` when given; the operating system's error text when it cannot.
std::optional<std::string> hash_file(const std::filesystem::path& path, Sha256& sha, std::uint64_t* length = nullptr);

}  // namespace mu::asr
