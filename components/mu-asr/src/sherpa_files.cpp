// What sherpa-onnx reads from a model's files while it builds a recogniser,
// checked before it does: on a missing metadata key, a token line it cannot
// read or a Qwen3 vocabulary without its special tokens the library ends the
// process instead of failing, and on Moonshine decoders whose state counts
// disagree it crashes at the first decode.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engines.h"
#include "onnx_graph.h"

namespace mu::asr::detail {
namespace {

namespace fs = std::filesystem;

using Problem = std::optional<std::string>;

// The library's whitespace: what std::istream's >> splits at.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> split(std::string_view text, char separator, bool keep_empty) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    if (keep_empty || end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// A whole decimal integer as strtoll reads it (leading white space, a sign),
// within [min, max].
bool whole_integer(std::string_view text, long long min, long long max) {
  const std::string s(text);
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  return end != s.c_str() && *end == '\0' && errno == 0 && v >= min && v <= max;
}

std::expected<std::string, std::string> read_text(const fs::path& dir, std::string_view name) {
  std::ifstream in(dir / fs::path(name), std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot read {}: {}", name, std::generic_category().message(errno)));
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(fmt::format("cannot read {}", name));
  return text;
}

// What the library's reader makes of tokens.txt: per line a symbol and its
// number, or a number alone (the symbol is then a space), or nothing; the
// first line of a symbol or number wins.
struct TokenTable {
  std::set<long long> ids;
  std::map<std::string, long long, std::less<>> symbols;
};

// The number of a token line as the library's stream reads it: a sign and
// digits, saturated at the bounds of 32 bits.
std::optional<long long> token_number(std::string_view text) {
  std::size_t i = text.starts_with('+') || text.starts_with('-') ? 1 : 0;
  if (i == text.size() || text.find_first_not_of("0123456789", i) != std::string_view::npos) return std::nullopt;
  long long v = 0;
  for (; i < text.size(); ++i) v = std::min<long long>(v * 10 + (text[i] - '0'), 1ll << 32);
  v = text.starts_with('-') ? -v : v;
  return std::clamp<long long>(v, INT32_MIN, INT32_MAX);
}

std::expected<TokenTable, std::string> read_token_file(const fs::path& dir, std::string_view name) {
  const auto text = read_text(dir, name);
  if (!text) return std::unexpected(text.error());
  std::vector<std::string_view> lines = split(*text, '\n', true);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  TokenTable table;
  std::string last;  // a line without fields takes its number from the symbol read before
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto parts = fields(lines[i]);
    const auto bad = [&] { return fmt::format("{} line {} is not a token and its number", name, i + 1); };
    std::string symbol = " ";
    long long id = 0;
    if (parts.size() > 2) return std::unexpected(bad());
    if (parts.size() == 2) {
      const auto n = token_number(parts[1]);
      if (!n) return std::unexpected(bad());
      symbol = std::string(parts[0]);
      id = *n;
      last = symbol;
    } else {
      if (parts.size() == 1) last = std::string(parts[0]);
      id = static_cast<int>(std::strtol(last.c_str(), nullptr, 10));
    }
    table.ids.insert(id);
    table.symbols.emplace(std::move(symbol), id);
  }
  return table;
}

Problem token_file_problem(const fs::path& dir, std::string_view name) {
  const auto table = read_token_file(dir, name);
  if (!table) return table.error();
  return std::nullopt;
}

// NeMo transducers: the blank "<blk>" last, after exactly the vocabulary the
// encoder's metadata counts.
Problem nemo_token_problem(const fs::path& dir, long long vocab_size) {
  constexpr std::string_view kTokens = "tokens.txt";
  const auto table = read_token_file(dir, kTokens);
  if (!table) return table.error();
  const auto blank = table->symbols.find("<blk>");
  if (blank == table->symbols.end() || blank->second != vocab_size ||
      table->ids.size() != static_cast<std::size_t>(vocab_size) + 1) {
    return fmt::format("{} does not hold the {} tokens and the blank last that the encoder's vocab_size asks for",
                       kTokens, vocab_size);
  }
  return std::nullopt;
}

std::expected<OnnxGraphInfo, std::string> graph(const fs::path& dir, std::string_view name) {
  auto info = read_onnx_graph_info(dir / fs::path(name));
  if (!info) return std::unexpected(fmt::format("{} cannot be read: {}", name, info.error()));
  return info;
}

std::string missing_key(std::string_view file, std::string_view key) {
  return fmt::format("{} lacks the metadata key '{}'", file, key);
}
std::string invalid_key(std::string_view file, std::string_view key) {
  return fmt::format("{} has an invalid value for the metadata key '{}'", file, key);
}

// The value as the library's atoi reads it; absent (or empty) is none.
std::optional<long long> number(const OnnxGraphInfo& g, const std::string& key) {
  const auto it = g.metadata.find(key);
  if (it == g.metadata.end() || it->second.empty()) return std::nullopt;
  return std::atoll(it->second.c_str());
}

// A comma list of integers (empty items skipped); nullopt when absent.
std::optional<std::vector<std::string_view>> list_key(const OnnxGraphInfo& g, const std::string& key, bool keep_empty) {
  const auto it = g.metadata.find(key);
  if (it == g.metadata.end() || it->second.empty()) return std::nullopt;
  return split(it->second, ',', keep_empty);
}

Problem integer_list_key(const OnnxGraphInfo& g, std::string_view file, const char* key,
                         std::size_t* count = nullptr) {
  const auto items = list_key(g, key, false);
  if (!items) return missing_key(file, key);
  for (std::string_view item : *items) {
    if (!whole_integer(item, INT32_MIN, INT32_MAX)) return invalid_key(file, key);
  }
  if (count) *count = items->size();
  return std::nullopt;
}

// The encoder's metadata the library reads at load, per family: integers it
// requires (each at least 0), comma lists of integers it requires, and
// integers it reads when present.
struct EncoderKeys {
  ModelKind kind;
  std::vector<const char*> integers;
  std::vector<const char*> lists;
  std::vector<const char*> optional;
};

const EncoderKeys kEncoderKeys[] = {
    {ModelKind::Whisper,
     {"n_mels", "n_text_layer", "n_text_ctx", "n_text_state", "n_vocab", "sot", "eot", "blank_id", "translate",
      "transcribe", "is_multilingual", "no_timestamps", "no_speech"},
     {"sot_sequence"},
     {}},
    {ModelKind::Transducer, {"vocab_size", "subsampling_factor", "pred_rnn_layers", "pred_hidden"}, {},
     {"is_giga_am", "feat_dim"}},
    {ModelKind::Nemotron,
     {"vocab_size", "window_size", "chunk_shift", "subsampling_factor", "pred_rnn_layers", "pred_hidden",
      "cache_last_channel_dim1", "cache_last_channel_dim2", "cache_last_channel_dim3", "cache_last_time_dim1",
      "cache_last_time_dim2", "cache_last_time_dim3"},
     {},
     {}},
};

// The family's encoder graph, its keys in kEncoderKeys checked.
std::expected<OnnxGraphInfo, std::string> encoder_graph(const fs::path& dir, std::string_view file, ModelKind kind) {
  auto g = graph(dir, file);
  if (!g) return g;
  const EncoderKeys& keys = *std::ranges::find(kEncoderKeys, kind, &EncoderKeys::kind);
  const auto in_range = [](long long v) { return v >= 0 && v <= INT32_MAX; };
  for (const char* key : keys.integers) {
    const auto v = number(*g, key);
    if (!v) return std::unexpected(missing_key(file, key));
    if (!in_range(*v)) return std::unexpected(invalid_key(file, key));
  }
  for (const char* key : keys.lists) {
    if (auto p = integer_list_key(*g, file, key)) return std::unexpected(std::move(*p));
  }
  for (const char* key : keys.optional) {
    if (const auto v = number(*g, key); v && !in_range(*v)) return std::unexpected(invalid_key(file, key));
  }
  return g;
}

Problem whisper_problem(const fs::path& dir, const std::string& language) {
  constexpr std::string_view kEncoder = "encoder.onnx";
  const auto g = encoder_graph(dir, kEncoder, ModelKind::Whisper);
  if (!g) return g.error();
  if (number(*g, "is_multilingual").value_or(0) != 0) {
    std::size_t tokens = 0;
    if (auto p = integer_list_key(*g, kEncoder, "all_language_tokens", &tokens)) return p;
    const auto codes = list_key(*g, "all_language_codes", true);
    if (!codes) return missing_key(kEncoder, "all_language_codes");
    if (codes->size() != tokens) return invalid_key(kEncoder, "all_language_codes");
    // A language the model does not list ends the process inside decode.
    if (!language.empty() && std::find(codes->begin(), codes->end(), language) == codes->end()) {
      return fmt::format("{} does not list the language '{}'", kEncoder, language);
    }
  }
  return token_file_problem(dir, "tokens.txt");
}

Problem moonshine_problem(const fs::path& dir) {
  constexpr std::string_view kUncached = "uncached_decode.int8.onnx";
  constexpr std::string_view kCached = "cached_decode.int8.onnx";
  const auto uncached = graph(dir, kUncached);
  if (!uncached) return uncached.error();
  const auto cached = graph(dir, kCached);
  if (!cached) return cached.error();
  // Tokens, encoder output and length go in; the logits and the states come
  // out, and the cached decoder takes those states back in.
  if (uncached->inputs.size() != 3 || uncached->outputs.empty()) {
    return fmt::format("{} is not a Moonshine decoder", kUncached);
  }
  const std::size_t states = uncached->outputs.size() - 1;
  if (cached->inputs.size() != 3 + states || cached->outputs.size() != 1 + states) {
    return fmt::format("{} does not take the {} states that {} gives", kCached, states, kUncached);
  }
  return token_file_problem(dir, "tokens.txt");
}

Problem transducer_problem(const fs::path& dir) {
  constexpr std::string_view kEncoder = "encoder.int8.onnx";
  constexpr std::string_view kJoiner = "joiner.int8.onnx";
  const auto encoder = encoder_graph(dir, kEncoder, ModelKind::Transducer);
  if (!encoder) return encoder.error();
  // Any other normalisation ends the process at the first decode.
  if (const auto norm = encoder->metadata.find("normalize_type");
      norm != encoder->metadata.end() && norm->second != "" && norm->second != "NA" && norm->second != "per_feature") {
    return invalid_key(kEncoder, "normalize_type");
  }
  const auto joiner = graph(dir, kJoiner);
  if (!joiner) return joiner.error();
  // The library sizes its scores from the joiner's fixed last dimension: the
  // vocabulary with the blank, or more with the durations of a TDT model.
  const long long vocab = *number(*encoder, "vocab_size") + 1;
  const auto url = encoder->metadata.find("url");
  const bool tdt = url != encoder->metadata.end() && url->second.find("tdt") != std::string::npos;
  const std::int64_t scores =
      joiner->outputs.empty() || joiner->outputs[0].dims.empty() ? -1 : joiner->outputs[0].dims.back();
  if (scores <= 0 || (tdt ? scores == vocab : scores != vocab)) {
    return fmt::format("{} does not give the scores that the vocabulary of {} asks for", kJoiner, kEncoder);
  }
  return nemo_token_problem(dir, vocab - 1);
}

Problem nemotron_problem(const fs::path& dir) {
  constexpr std::string_view kEncoder = "encoder.int8.onnx";
  constexpr std::string_view kDecoder = "decoder.int8.onnx";
  const auto encoder = encoder_graph(dir, kEncoder, ModelKind::Nemotron);
  if (!encoder) return encoder.error();
  // The feature count is the audio input's fixed second dimension.
  if (encoder->inputs.empty() || encoder->inputs[0].dims.size() < 2 || encoder->inputs[0].dims[1] < 3) {
    return fmt::format("{} does not declare its number of features", kEncoder);
  }
  // The library takes a decoder of one output for another family.
  const auto decoder = graph(dir, kDecoder);
  if (!decoder) return decoder.error();
  if (decoder->outputs.size() < 2) return fmt::format("{} is not a NeMo decoder", kDecoder);
  return nemo_token_problem(dir, *number(*encoder, "vocab_size"));
}

// The tokenizer's vocabulary: an object of token to number, with the token
// that opens the transcript, there or among tokenizer_config.json's added
// tokens.
Problem qwen3_problem(const fs::path& dir) {
  constexpr std::string_view kVocab = "tokenizer/vocab.json";
  const auto text = read_text(dir, kVocab);
  if (!text) return text.error();
  const nlohmann::json vocab = nlohmann::json::parse(*text, nullptr, false);
  if (!vocab.is_object()) return fmt::format("{} is not a token vocabulary", kVocab);
  for (const auto& [token, id] : vocab.items()) {
    if (!id.is_number_integer()) return fmt::format("{} is not a token vocabulary", kVocab);
  }
  std::vector<std::string> added;
  if (const auto config = read_text(dir, "tokenizer/tokenizer_config.json")) {
    const nlohmann::json doc = nlohmann::json::parse(*config, nullptr, false);
    const auto decoder = doc.is_object() ? doc.find("added_tokens_decoder") : doc.end();
    if (doc.is_object() && decoder != doc.end() && decoder->is_object()) {
      for (const auto& [id, token] : decoder->items()) {
        const auto content = token.is_object() ? token.find("content") : token.end();
        if (token.is_object() && content != token.end() && content->is_string()) added.push_back(*content);
      }
    }
  }
  constexpr std::string_view kAsrText = "<asr_text>";
  if (!vocab.contains(kAsrText) && std::find(added.begin(), added.end(), kAsrText) == added.end()) {
    return fmt::format("{} does not hold the token '{}'", kVocab, kAsrText);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> sherpa_files_problem(const ModelEntry& entry, const fs::path& dir,
                                                const std::string& language) {
  switch (entry.kind) {
    case ModelKind::Whisper: return whisper_problem(dir, language);
    case ModelKind::Moonshine: return moonshine_problem(dir);
    case ModelKind::Transducer: return transducer_problem(dir);
    case ModelKind::Nemotron: return nemotron_problem(dir);
    case ModelKind::Qwen3: return qwen3_problem(dir);
    default: return std::nullopt;
  }
}

}  // namespace mu::asr::detail
