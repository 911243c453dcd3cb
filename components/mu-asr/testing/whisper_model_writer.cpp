/*
 * Writes a whole Whisper model file in ggml's binary layout, with seeded random numbers in place
 * of trained weights. The parts follow in a fixed order: header, mel filters, token texts, encoder
 * tensors, decoder tensors. One Writer carries the stream and the random generator through all of
 * them, so the order of the calls decides both the layout and the values. The file grows under a
 * temporary name and is renamed when complete. cached_whisper_model keeps such files in the
 * temporary folder and writes only those it does not find there.
 */
#include "mu/asr/testing/whisper_model_writer.h"

#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace mu::asr::testing {
namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;
constexpr std::int32_t kEnglishVocab = 51864;
constexpr std::int32_t kMultilingualVocab = 51865;
constexpr std::int32_t kTextTokens = 50256;  // ordinary tokens before the special ones
constexpr std::int32_t kSpaceToken = 220;
constexpr std::int32_t kFftBins = 201;

// IEEE binary16 from binary32, rounding to nearest even; the weights are small
// and finite, so no infinities or NaNs need care.
std::uint16_t to_half(float f) {
  const std::uint32_t x = std::bit_cast<std::uint32_t>(f);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  // Moves the exponent from bias 127 to bias 15: 1.0f has the field 127, which becomes 15 and
  // gives the half 0x3c00.
  const std::int32_t exp = static_cast<std::int32_t>((x >> 23) & 0xff) - 127 + 15;
  std::uint32_t mant = x & 0x7fffffu;
  if (exp <= 0) {
    // Here the value is below 2^-25, less than half of the smallest half-precision step of 2^-24,
    // so it rounds to a zero that keeps its sign.
    if (exp < -10) return static_cast<std::uint16_t>(sign);
    // A subnormal half has no implied leading one, so it is made explicit before the shift. For
    // 2^-15, exp is 0, the shift is 14, and 0x800000 >> 14 gives 0x200.
    mant |= 0x800000u;
    const int shift = 14 - exp;
    std::uint32_t half = mant >> shift;
    const std::uint32_t rest = mant & ((1u << shift) - 1);
    const std::uint32_t mid = 1u << (shift - 1);
    if (rest > mid || (rest == mid && (half & 1))) ++half;
    return static_cast<std::uint16_t>(sign | half);
  }
  if (exp >= 31) return static_cast<std::uint16_t>(sign | 0x7c00u);
  std::uint32_t half = (static_cast<std::uint32_t>(exp) << 10) | (mant >> 13);
  const std::uint32_t rest = mant & 0x1fffu;
  // A carry may run from the mantissa into the exponent, and that is the right result: the float
  // just below 2.0 gives 0x3fff, rounds up to 0x4000, and that is 2.0.
  if (rest > 0x1000u || (rest == 0x1000u && (half & 1))) ++half;
  return static_cast<std::uint16_t>(sign | half);
}

// Values go out as they lie in memory, so the file has the byte order of the machine. The stream
// is held by reference and must outlive the Writer. Write errors are not looked at here; they stay
// in the stream's state until write_whisper_model checks it.
class Writer {
 public:
  Writer(std::ofstream& out, std::uint32_t seed) : out_(out), rng_(seed) {}

  void i32(std::int32_t v) { raw(&v, sizeof v); }
  void u32(std::uint32_t v) { raw(&v, sizeof v); }
  void raw(const void* p, std::size_t n) { out_.write(static_cast<const char*>(p), static_cast<std::streamsize>(n)); }

  // One named tensor; dims in ggml order (fastest first). Half-precision when
  // `half`, else f32. Layer norms get weights near 1, everything else small noise.
  void tensor(const std::string& name, std::initializer_list<std::int32_t> dims, bool half, float scale,
              float offset = 0.0f) {
    // A tensor starts with its number of dimensions, the length of its name and its type, then
    // come the dimensions and the name without a terminator. The data follow at once, so a reader
    // finds their length only from the dimensions and the type.
    i32(static_cast<std::int32_t>(dims.size()));
    i32(static_cast<std::int32_t>(name.size()));
    i32(half ? 1 : 0);
    std::size_t n = 1;
    for (std::int32_t d : dims) {
      i32(d);
      n *= static_cast<std::size_t>(d);
    }
    raw(name.data(), name.size());
    std::uniform_real_distribution<float> noise(-scale, scale);
    if (half) {
      std::vector<std::uint16_t> data(n);
      // Either branch draws one number per element, so the precision of one tensor does not change
      // the values of the next.
      for (auto& v : data) v = to_half(offset + noise(rng_));
      raw(data.data(), data.size() * sizeof(std::uint16_t));
    } else {
      std::vector<float> data(n);
      for (auto& v : data) v = offset + noise(rng_);
      raw(data.data(), data.size() * sizeof(float));
    }
  }

  std::mt19937& rng() { return rng_; }

 private:
  std::ofstream& out_;
  std::mt19937 rng_;
};

// Token text: a few pronounceable letters, with a leading space on most.
std::string token_text(std::int32_t id, const WhisperModelShape& shape) {
  if (id == kSpaceToken) return shape.space_token ? " " : "~";
  // One character from '!' (33) to 'z' (33 + 89 = 122). Ids that are 90 apart share a text, such
  // as 0 and 90.
  if (id < 256 && id != kSpaceToken) return std::string(1, static_cast<char>('!' + id % 90));
  static constexpr std::string_view kSyllables[] = {"ka", "lo", "mi", "ne", "su", "ta", "ri", "po", "ve", "du"};
  std::string text = id % 3 == 0 ? "" : " ";
  // Takes the decimal digits from the last to the first: 257 is not divisible by 3, so it starts
  // with a space and becomes " potami".
  for (std::int32_t n = id; n > 0; n /= 10) text += kSyllables[n % 10];
  return text;
}

// Writes the tensors of one block under the given prefix. Decoder blocks pass cross and get a
// second attention group with the same shapes. The key projection has a weight but no bias, as in
// Whisper itself.
void write_layer(Writer& w, const std::string& prefix, std::int32_t n, bool cross) {
  const float s = 0.05f;
  auto attention = [&](const std::string& p) {
    w.tensor(p + "_ln.weight", {n}, false, 0.01f, 1.0f);
    w.tensor(p + "_ln.bias", {n}, false, s);
    w.tensor(p + ".query.weight", {n, n}, true, s);
    w.tensor(p + ".query.bias", {n}, false, s);
    w.tensor(p + ".key.weight", {n, n}, true, s);
    w.tensor(p + ".value.weight", {n, n}, true, s);
    w.tensor(p + ".value.bias", {n}, false, s);
    w.tensor(p + ".out.weight", {n, n}, true, s);
    w.tensor(p + ".out.bias", {n}, false, s);
  };
  w.tensor(prefix + ".mlp_ln.weight", {n}, false, 0.01f, 1.0f);
  w.tensor(prefix + ".mlp_ln.bias", {n}, false, s);
  w.tensor(prefix + ".mlp.0.weight", {n, 4 * n}, true, s);
  w.tensor(prefix + ".mlp.0.bias", {4 * n}, false, s);
  w.tensor(prefix + ".mlp.2.weight", {4 * n, n}, true, s);
  w.tensor(prefix + ".mlp.2.bias", {n}, false, s);
  attention(prefix + ".attn");
  if (cross) attention(prefix + ".cross_attn");
}

}  // namespace

core::Result<void> write_whisper_model(const std::filesystem::path& path, const WhisperModelShape& shape) {
  // The process id keeps two processes that write the same model out of each other's file. The
  // rename at the end puts only a completely written file under the final name.
  const std::filesystem::path partial = path.string() + fmt::format(".{}.part", ::getpid());
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) return core::fail(core::CoreError::model(fmt::format("cannot write {}", partial.string())));
    Writer w(out, shape.seed);
    // The header has no flag for the language kind; the vocabulary size, larger by one for
    // multilingual models, is what differs.
    const std::int32_t n_vocab = shape.multilingual ? kMultilingualVocab : kEnglishVocab;
    const std::int32_t n = shape.n_state;

    w.u32(kMagic);
    // The width and the head count appear twice, once for the encoder and once for the decoder,
    // which share them here.
    for (std::int32_t v : {n_vocab, shape.n_audio_ctx, n, shape.n_head, shape.n_audio_layer, shape.n_text_ctx, n,
                           shape.n_head, shape.n_text_layer, shape.n_mels, shape.ftype}) {
      w.i32(v);
    }

    w.i32(shape.n_mels);
    w.i32(kFftBins);
    std::uniform_real_distribution<float> filter(0.0f, 0.02f);
    std::vector<float> filters(static_cast<std::size_t>(shape.n_mels) * kFftBins);
    // Uses the tensors' generator, so another number of mel bands also changes every weight that
    // follows.
    for (float& f : filters) f = filter(w.rng());
    w.raw(filters.data(), filters.size() * sizeof(float));

    // The list holds the ordinary tokens only, fewer than the n_vocab of the header, while the
    // token embedding below has a row for each of n_vocab.
    w.i32(kTextTokens);
    for (std::int32_t id = 0; id < kTextTokens; ++id) {
      const std::string text = token_text(id, shape);
      w.u32(static_cast<std::uint32_t>(text.size()));
      w.raw(text.data(), text.size());
    }

    const bool half = shape.ftype == 1;
    const float s = 0.05f;
    w.tensor("encoder.positional_embedding", {n, shape.n_audio_ctx}, false, s);
    w.tensor("encoder.conv1.weight", {3, shape.n_mels, n}, half, s);
    // The convolution biases have a leading dimension of 1, unlike the plain {n} of the other
    // biases.
    w.tensor("encoder.conv1.bias", {1, n}, false, s);
    w.tensor("encoder.conv2.weight", {3, n, n}, half, s);
    w.tensor("encoder.conv2.bias", {1, n}, false, s);
    w.tensor("encoder.ln_post.weight", {n}, false, 0.01f, 1.0f);
    w.tensor("encoder.ln_post.bias", {n}, false, s);
    for (std::int32_t i = 0; i < shape.n_audio_layer; ++i) write_layer(w, fmt::format("encoder.blocks.{}", i), n, false);

    w.tensor("decoder.positional_embedding", {n, shape.n_text_ctx}, false, s);
    w.tensor("decoder.token_embedding.weight", {n, n_vocab}, half, s);
    w.tensor("decoder.ln.weight", {n}, false, 0.01f, 1.0f);
    w.tensor("decoder.ln.bias", {n}, false, s);
    for (std::int32_t i = 0; i < shape.n_text_layer; ++i) write_layer(w, fmt::format("decoder.blocks.{}", i), n, true);

    // Closing flushes the buffer, so a full disk shows in the stream's state before the rename
    // rather than after it.
    out.close();
    if (!out) return core::fail(core::CoreError::model(fmt::format("cannot write {}", partial.string())));
  }
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  if (ec) return core::fail(core::CoreError::model(fmt::format("cannot write {}: {}", path.string(), ec.message())));
  return {};
}

// The name stands for the contents, and a file found under it is not opened or checked. After a
// change to what the writer puts out, the "v1" in the name has to change too, or files from
// earlier runs stay in use.
core::Result<std::filesystem::path> cached_whisper_model(const WhisperModelShape& s) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::temp_directory_path(ec) / "murmel-test-models";
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::fail(core::CoreError::model(fmt::format("cannot create {}: {}", dir.string(), ec.message())));
  // Every setting is in the name, so a cached file always matches its shape.
  const std::filesystem::path path =
      dir / fmt::format("whisper-v1-{}-{}-{}-{}-{}-{}-{}-{}-{}-{}-{}.bin", s.multilingual ? "multi" : "en",
                        s.n_audio_ctx, s.n_state, s.n_head, s.n_audio_layer, s.n_text_ctx, s.n_text_layer, s.n_mels,
                        s.ftype, s.space_token ? "space" : "nospace", s.seed);
  if (std::filesystem::exists(path, ec)) return path;
  if (auto written = write_whisper_model(path, s); !written) return std::unexpected(written.error());
  return path;
}

}  // namespace mu::asr::testing
