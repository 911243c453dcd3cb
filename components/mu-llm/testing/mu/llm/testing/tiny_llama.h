#pragma once
// Writes small llama-architecture GGUF models with seeded random weights, for
// tests and benchmarks: the text they write is nonsense, but loading,
// templating, tokenising and decoding run through the real library. The same
// shape gives the same bytes.
//
// The vocabulary is a SentencePiece ("llama") one: <unk>, <s>, </s>, the control
// tokens <|im_start|> and <|im_end|> (end of generation), the 256 byte tokens, so
// that any UTF-8 text tokenises, and the word pieces of tiny_llama_pieces().

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mu/core/error.h"

namespace mu::llm::testing {

// Token ids of the generated vocabulary.
inline constexpr std::int32_t kUnkToken = 0;
inline constexpr std::int32_t kBosToken = 1;
inline constexpr std::int32_t kEosToken = 2;
inline constexpr std::int32_t kImStartToken = 3;
inline constexpr std::int32_t kImEndToken = 4;
inline constexpr std::int32_t kFirstByteToken = 5;  // <0x00>; byte b is kFirstByteToken + b
inline constexpr std::int32_t kFirstPieceToken = kFirstByteToken + 256;

// The word pieces after the byte tokens, in id order. "▁" stands for a space, as
// in SentencePiece. kSplitEuroPiece holds the last byte of one "€" and the first
// two of the next, so that repeating it joins into whole characters only across
// pieces.
inline constexpr const char* kRepeatPiece = "ab";
inline constexpr const char* kSplitEuroPiece = "\xAC\xE2\x82";
const std::vector<std::string>& tiny_llama_pieces();

// A chatml template in the form model files carry it (the library recognises
// it by its markers).
inline constexpr const char* kChatmlTemplate =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + "
    "'<|im_end|>' + '\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

struct TinyLlamaShape {
  std::uint32_t n_embd = 64;  // a multiple of n_head
  std::uint32_t n_head = 4;
  std::uint32_t n_layer = 2;
  std::uint32_t n_ff = 128;
  std::uint32_t n_ctx = 4096;
  bool f16 = false;  // f16 weight matrices (norms stay f32)
  std::uint32_t seed = 1;
  std::optional<std::string> chat_template = std::string(kChatmlTemplate);
  bool vocabulary = true;  // false: the tokenizer model "no_vocab"
  // Output-row biases by token text. A bias of +30 makes that token every draw;
  // one of -30 keeps it from ever being drawn.
  std::vector<std::pair<std::string, float>> bias;

  // The first draw is the end-of-generation token.
  static TinyLlamaShape ends_at_once();
  // No end-of-generation token is ever drawn.
  static TinyLlamaShape never_ends();
  // Every draw is `piece` (and so no end token comes).
  static TinyLlamaShape repeats(std::string piece);
};

// Writes the model to `path` (replacing it atomically).
core::Result<void> write_tiny_llama(const std::filesystem::path& path, const TinyLlamaShape& shape);

}  // namespace mu::llm::testing
