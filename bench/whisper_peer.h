#pragma once
// What the benchmarks that run whisper.cpp share: the speech sample reader,
// the parameters the on-device recogniser decodes with (the bare peer's) and
// the median of the runs.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <whisper.h>

namespace mu::bench {

// 16 kHz mono 16-bit PCM only (what the sample is); anything else is refused.
inline bool read_wav(const char* path, std::vector<float>& out) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return false;
  }
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) | static_cast<unsigned char>(bytes[at + 1]) << 8); };
  auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16); };
  bool format_ok = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::uint32_t size = u32(at + 4);
    const std::size_t body = at + 8;
    if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && body + 16 <= bytes.size()) {
      format_ok = u16(body) == 1 && u16(body + 2) == 1 && u32(body + 4) == 16000 && u16(body + 14) == 16;
    } else if (std::memcmp(bytes.data() + at, "data", 4) == 0 && format_ok) {
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - body) / 2;
      out.resize(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(u16(body + 2 * i)) / 32768.0f;
      return true;
    }
    at = body + size + (size & 1);
  }
  return false;
}

// The parameters LocalTranscriber uses for an English model.
inline whisper_full_params bare_params(int threads) {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.greedy.best_of = 1;
  p.n_threads = threads;
  p.translate = false;
  p.no_context = true;
  p.no_timestamps = true;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.suppress_blank = true;
  p.language = "en";
  return p;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace mu::bench
