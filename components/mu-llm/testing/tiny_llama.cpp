/*
 * Builds a tiny llama model in memory and writes it out as a GGUF file whose draws can be steered.
 * write_tiny_llama checks the shape, stores the metadata and vocabulary, fills the weights from
 * one seeded random stream and renames the finished file into place. Steering relies on the
 * matrices cooperating: dimension 0 is constant in the embeddings, left alone by the layers, and
 * weighted in the output matrix only for the tokens named in the shape's bias list. The shape
 * presets merely fill in that list.
 */
#include "mu/llm/testing/tiny_llama.h"

#include <ggml.h>
#include <gguf.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace mu::llm::testing {

namespace {

// The llama library's token types.
constexpr std::int32_t kNormal = 1, kUnknown = 2, kControl = 3, kByte = 6;

// Dimension 0 of every embedding is this constant, and no layer writes to it, so
// after the final norm it is a large positive value at every position: an output
// row's weight in that dimension acts as a fixed bias on the token's logit.
constexpr float kBiasLane = 4.0f;

// splitmix64: the same sequence on every platform and library version.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  // Uniform in [-scale, scale).
  float next(float scale) {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits fit a double exactly, which gives a value from 0 up to but not including 1;
    // 0.75 becomes 0.5 * scale.
    const double unit = static_cast<double>(z >> 11) / static_cast<double>(1ull << 53);
    return static_cast<float>((unit * 2.0 - 1.0) * scale);
  }

 private:
  std::uint64_t state_;
};

// Three parallel arrays in which the index is the token id.
struct Vocabulary {
  std::vector<std::string> texts;
  std::vector<float> scores;
  std::vector<std::int32_t> types;
};

// The order of the add calls fixes the ids and must agree with the constants in the header: five
// special tokens, then the bytes, so that byte 0x41 is 5 + 65 = 70, then the pieces from 261.
Vocabulary make_vocabulary() {
  Vocabulary v;
  auto add = [&](std::string text, float score, std::int32_t type) {
    v.texts.push_back(std::move(text));
    v.scores.push_back(score);
    v.types.push_back(type);
  };
  add("<unk>", 0, kUnknown);
  add("<s>", 0, kControl);
  add("</s>", 0, kControl);
  add("<|im_start|>", 0, kControl);
  add("<|im_end|>", 0, kControl);
  for (int b = 0; b < 256; ++b) add(fmt::format("<0x{:02X}>", b), 0, kByte);
  float score = -1;
  // Scores fall by one per piece: the first gets -1, the second -2. SentencePiece merging prefers
  // the higher score, so the order of the pieces affects how text is split.
  for (const std::string& piece : tiny_llama_pieces()) add(piece, score--, kNormal);
  return v;
}

// Must outlive the write: the gguf context keeps pointers into `data` and does not copy the
// values.
struct Tensors {
  ggml_context* ctx = nullptr;
  std::vector<std::unique_ptr<std::vector<std::uint8_t>>> data;  // stable addresses for gguf
  ~Tensors() {
    if (ctx) ggml_free(ctx);
  }
};

}  // namespace

const std::vector<std::string>& tiny_llama_pieces() {
  static const std::vector<std::string> pieces = {
      "\xE2\x96\x81", "e", "t", "h", "th", "the", "\xE2\x96\x81the", "a", "b", kRepeatPiece, kSplitEuroPiece,
      "\xE2\x96\x81note", "\xE2\x96\x81meeting", "\xC3\xA9"};
  return pieces;
}

TinyLlamaShape TinyLlamaShape::ends_at_once() {
  TinyLlamaShape s;
  s.bias = {{"<|im_end|>", 30.0f}};
  return s;
}

TinyLlamaShape TinyLlamaShape::never_ends() {
  TinyLlamaShape s;
  s.bias = {{"<|im_end|>", -30.0f}, {"</s>", -30.0f}};
  return s;
}

TinyLlamaShape TinyLlamaShape::repeats(std::string piece) {
  // Starts from never_ends so that the end tokens are held down as well. The piece has to be the
  // exact text of a vocabulary entry, or write_tiny_llama fails.
  TinyLlamaShape s = never_ends();
  s.bias.emplace_back(std::move(piece), 30.0f);
  return s;
}

core::Result<void> write_tiny_llama(const std::filesystem::path& path, const TinyLlamaShape& s) {
  auto failed = [&](std::string what) {
    return core::fail(core::CoreError::model(fmt::format("cannot write {}: {}", path.string(), what)));
  };
  // The zero test comes first to protect the divisions. The head size must be even because rotary
  // position encoding turns dimensions in pairs; the defaults give 64 / 4 = 16.
  if (s.n_head == 0 || s.n_embd % s.n_head != 0 || (s.n_embd / s.n_head) % 2 != 0) {
    return failed("n_embd must be a multiple of n_head with an even head size");
  }
  const Vocabulary vocab = make_vocabulary();
  const std::int64_t n_vocab = static_cast<std::int64_t>(vocab.texts.size());
  const std::int64_t n_embd = s.n_embd, n_ff = s.n_ff;

  std::unique_ptr<gguf_context, decltype(&gguf_free)> g(gguf_init_empty(), &gguf_free);
  gguf_set_val_str(g.get(), "general.architecture", "llama");
  gguf_set_val_str(g.get(), "general.name", "murmel tiny test model");
  gguf_set_val_u32(g.get(), "general.file_type", s.f16 ? 1 : 0);
  gguf_set_val_u32(g.get(), "llama.context_length", s.n_ctx);
  gguf_set_val_u32(g.get(), "llama.embedding_length", s.n_embd);
  gguf_set_val_u32(g.get(), "llama.block_count", s.n_layer);
  gguf_set_val_u32(g.get(), "llama.feed_forward_length", s.n_ff);
  gguf_set_val_u32(g.get(), "llama.attention.head_count", s.n_head);
  gguf_set_val_u32(g.get(), "llama.attention.head_count_kv", s.n_head);
  gguf_set_val_u32(g.get(), "llama.rope.dimension_count", s.n_embd / s.n_head);
  gguf_set_val_f32(g.get(), "llama.attention.layer_norm_rms_epsilon", 1e-5f);
  gguf_set_val_u32(g.get(), "llama.vocab_size", static_cast<std::uint32_t>(n_vocab));
  if (s.vocabulary) {
    std::vector<const char*> texts;
    for (const std::string& t : vocab.texts) texts.push_back(t.c_str());
    gguf_set_val_str(g.get(), "tokenizer.ggml.model", "llama");
    gguf_set_arr_str(g.get(), "tokenizer.ggml.tokens", texts.data(), texts.size());
    gguf_set_arr_data(g.get(), "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, vocab.scores.data(), vocab.scores.size());
    gguf_set_arr_data(g.get(), "tokenizer.ggml.token_type", GGUF_TYPE_INT32, vocab.types.data(), vocab.types.size());
    gguf_set_val_u32(g.get(), "tokenizer.ggml.unknown_token_id", kUnkToken);
    gguf_set_val_u32(g.get(), "tokenizer.ggml.bos_token_id", kBosToken);
    gguf_set_val_u32(g.get(), "tokenizer.ggml.eos_token_id", kEosToken);
  } else {
    gguf_set_val_str(g.get(), "tokenizer.ggml.model", "no_vocab");
  }
  if (s.chat_template) gguf_set_val_str(g.get(), "tokenizer.chat_template", s.chat_template->c_str());

  Tensors tensors;
  // Three tensors stand outside the layers and each layer adds nine, so the default two layers
  // make 21. The context below is sized from this count, so a new add call must be counted here.
  const std::size_t n_tensors = 3 + 9 * static_cast<std::size_t>(s.n_layer);
  // The final true means no_alloc: the context holds tensor descriptions only, while the values
  // live in Tensors::data.
  ggml_init_params params{n_tensors * ggml_tensor_overhead() + 1024, nullptr, true};
  tensors.ctx = ggml_init(params);
  if (!tensors.ctx) return failed("ggml_init failed");

  // All random weights come from this one stream, so adding, removing or reordering matrix calls
  // changes every weight drawn afterwards.
  Random random(0x6D75726D656Cull ^ s.seed);
  // rows x cols values, row-major: `rows` outputs of `cols` inputs each.
  auto add = [&](const std::string& name, std::int64_t cols, std::int64_t rows, std::vector<float> values) {
    const bool half = s.f16 && rows > 1;
    ggml_tensor* t = rows > 1 ? ggml_new_tensor_2d(tensors.ctx, half ? GGML_TYPE_F16 : GGML_TYPE_F32, cols, rows)
                              : ggml_new_tensor_1d(tensors.ctx, GGML_TYPE_F32, cols);
    ggml_set_name(t, name.c_str());
    auto bytes = std::make_unique<std::vector<std::uint8_t>>(ggml_nbytes(t));
    if (half) {
      ggml_fp32_to_fp16_row(values.data(), reinterpret_cast<ggml_fp16_t*>(bytes->data()),
                            static_cast<std::int64_t>(values.size()));
    } else {
      std::memcpy(bytes->data(), values.data(), bytes->size());
    }
    // The name must already be set, because the next call finds the tensor by it.
    gguf_add_tensor(g.get(), t);
    gguf_set_tensor_data(g.get(), name.c_str(), bytes->data());
    // Moving the unique_ptr leaves the byte buffer where it is, so the pointer just given to gguf
    // stays valid even when the outer vector grows.
    tensors.data.push_back(std::move(bytes));
  };
  auto matrix = [&](std::int64_t cols, std::int64_t rows, float scale, bool keep_lane) {
    std::vector<float> v(static_cast<std::size_t>(cols * rows));
    for (float& x : v) x = random.next(scale);
    if (keep_lane) {
      // The first `cols` values are the weights feeding output dimension 0. With them at zero the
      // layer adds nothing to that dimension, and the constant from the embedding survives the
      // residual additions.
      for (std::int64_t c = 0; c < cols; ++c) v[static_cast<std::size_t>(c)] = 0.0f;  // output row 0
    }
    return v;
  };
  auto ones = [](std::int64_t n) { return std::vector<float>(static_cast<std::size_t>(n), 1.0f); };

  std::vector<float> embd = matrix(n_embd, n_vocab, 1.0f, false);
  for (std::int64_t t = 0; t < n_vocab; ++t) embd[static_cast<std::size_t>(t * n_embd)] = kBiasLane;
  add("token_embd.weight", n_embd, n_vocab, std::move(embd));
  add("output_norm.weight", n_embd, 1, ones(n_embd));

  std::vector<float> output = matrix(n_embd, n_vocab, 0.3f, false);
  // Clears the random weight in the constant dimension, so a token without a bias gets nothing
  // from it.
  for (std::int64_t t = 0; t < n_vocab; ++t) output[static_cast<std::size_t>(t * n_embd)] = 0.0f;
  for (const auto& [text, bias] : s.bias) {
    std::int64_t id = -1;
    for (std::int64_t t = 0; t < n_vocab; ++t) {
      if (vocab.texts[static_cast<std::size_t>(t)] == text) id = t;
    }
    if (id < 0) return failed(fmt::format("no token \"{}\" to bias", text));
    // With n_embd 64, a bias for <|im_end|>, id 4, goes to output[256]. This assigns and does not
    // add, so the last entry for a text wins.
    output[static_cast<std::size_t>(id * n_embd)] = bias;
  }
  add("output.weight", n_embd, n_vocab, std::move(output));

  // Dividing by the root of the number of inputs keeps the sums from growing with the width: 64
  // inputs give a scale of 0.125.
  const float in_scale = 1.0f / std::sqrt(static_cast<float>(n_embd));
  const float ff_scale = 1.0f / std::sqrt(static_cast<float>(n_ff));
  for (std::uint32_t i = 0; i < s.n_layer; ++i) {
    const std::string b = fmt::format("blk.{}.", i);
    add(b + "attn_norm.weight", n_embd, 1, ones(n_embd));
    add(b + "attn_q.weight", n_embd, n_embd, matrix(n_embd, n_embd, in_scale, false));
    add(b + "attn_k.weight", n_embd, n_embd, matrix(n_embd, n_embd, in_scale, false));
    add(b + "attn_v.weight", n_embd, n_embd, matrix(n_embd, n_embd, in_scale, false));
    // This matrix and ffn_down are the two whose results are added back to the embedding, so these
    // two keep the constant dimension clear.
    add(b + "attn_output.weight", n_embd, n_embd, matrix(n_embd, n_embd, in_scale, true));
    add(b + "ffn_norm.weight", n_embd, 1, ones(n_embd));
    add(b + "ffn_gate.weight", n_embd, n_ff, matrix(n_embd, n_ff, in_scale, false));
    add(b + "ffn_down.weight", n_ff, n_embd, matrix(n_ff, n_embd, ff_scale, true));
    add(b + "ffn_up.weight", n_embd, n_ff, matrix(n_embd, n_ff, in_scale, false));
  }

  // The partial file lies beside the target, so the rename stays in one directory and a failed
  // write leaves an existing model at `path` untouched.
  std::filesystem::path partial = path;
  partial += ".partial";
  // The false asks for the tensor data as well as the metadata.
  if (!gguf_write_to_file(g.get(), partial.c_str(), false)) return failed("gguf_write_to_file failed");
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  if (ec) return failed(ec.message());
  return {};
}

}  // namespace mu::llm::testing
