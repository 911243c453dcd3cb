/*
 * Loads a GGUF chat model and turns a system and a user message into an answer through the llama
 * library's C interface. load_writing_model starts the process-wide runtime, checks the path and
 * hands the loaded model to a LocalWriter, which frees it when destroyed. In generate,
 * apply_template builds the prompt, tokenize turns it into ids, and these are decoded in batches;
 * then a loop draws a token, appends its bytes and decodes it to get the logits for the next draw.
 * Both turn standard exceptions into Model errors, and small owning types free the context,
 * sampler chain and batch on early returns.
 */
#include "mu/llm/local_writer.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <llama.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "mu/core/log.h"
#include "mu/core/processors.h"
#include "mu/core/unicode.h"

namespace mu::llm {

namespace {

constexpr std::string_view kTarget = "mu_llm::llama";
constexpr std::int32_t kTopK = 40;
constexpr float kTemperature = 0.2f;
constexpr std::uint32_t kSeed = 1234;
constexpr std::int32_t kFirstPieceBuffer = 8;

using Clock = std::chrono::steady_clock;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// model_error puts this in front and writing_error_text takes it off again, so both must use the
// same constant.
constexpr std::string_view kMessageHead = "writing model: ";

core::CoreError model_error(std::string_view where, std::string_view detail) {
  return core::CoreError::model(fmt::format("{}{}: {}", kMessageHead, where, detail));
}

std::string nul_detail(std::size_t position) {
  return fmt::format("nul byte found in provided data at position: {}", position);
}

void discard_log(ggml_log_level, const char*, void*) {}

// The process-wide runtime: started once, never stopped; holds the failure
// text when starting failed.
const std::optional<std::string>& runtime_failure() {
  // The flag and the text are function statics, so later calls return the first outcome, and the
  // returned reference stays valid until the process exits.
  static std::once_flag once;
  static std::optional<std::string> failure;
  std::call_once(once, [] {
    llama_backend_init();
    if (!ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) {
      failure = "the library has no CPU back end";
      return;
    }
    // llama_log_set also replaces ggml's callback, and ggml is shared with the
    // speech recogniser, whose records must keep flowing: only llama's own
    // records are silenced.
    ggml_log_callback ggml_callback = nullptr;
    void* ggml_data = nullptr;
    // The callback has to be read before llama_log_set overwrites it; read afterwards, it would be
    // discard_log that gets put back.
    ggml_log_get(&ggml_callback, &ggml_data);
    llama_log_set(&discard_log, nullptr);
    ggml_log_set(ggml_callback, ggml_data);
  });
  return failure;
}

core::Result<void> start_runtime() {
  if (const auto& failure = runtime_failure()) {
    return core::fail(model_error("cannot start the runtime", *failure));
  }
  return {};
}

// The description of the first invalid UTF-8 sequence, or none when the text is
// valid: "invalid utf-8 sequence of {n} bytes from index {i}", or "incomplete
// utf-8 byte sequence from index {i}" when the text ends inside a character.
std::optional<std::string> utf8_problem(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    // The first byte can narrow this range: E0 needs A0 or more and F0 needs 90 or more, which
    // shuts out overlong forms; ED stops at 9F to exclude surrogates, and F4 stops at 8F because
    // U+10FFFF is the last code point.
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      // Lands here for a continuation byte without a lead (80 to BF), for C0 and C1, which could
      // only start overlong forms, and for F5 and above.
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k < width; ++k) {
      // The end of the text is tested before the byte is read. For "a" followed by E2 82, i is 1
      // and width is 3; k = 2 reaches the end, so the report is an incomplete sequence from index
      // 1.
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const unsigned char c = p[i + k];
      const bool ok = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      // Here k equals the number of bytes that were still good: E2 82 41 fails at k = 2 and is
      // reported as 2 bytes from index 0.
      if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += width;
  }
  return std::nullopt;
}

std::string decode_detail(std::int32_t code) {
  switch (code) {
    case 1:
      return "Decode Error 1: NoKvCacheSlot";
    case -1:
      return "Decode Error -1: n_tokens == 0";
    default:
      return fmt::format("Decode Error {}: unknown", code);
  }
}

struct ContextDeleter {
  void operator()(llama_context* c) const { llama_free(c); }
};
struct SamplerDeleter {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};
// Owns the arrays that llama_batch_init allocates; copying is deleted because two owners would
// free them twice.
struct Batch {
  llama_batch batch;
  explicit Batch(std::int32_t slots) : batch(llama_batch_init(slots, 0, 1)) {}
  ~Batch() { llama_batch_free(batch); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Only the count is reset. The arrays are reused, which is why add writes every field of its
  // slot.
  void clear() { batch.n_tokens = 0; }
  // Puts one token into the next slot as part of sequence 0. There is no bounds check: the caller
  // may add at most `slots` tokens between two calls of clear. `logits` marks a position whose
  // output will be sampled.
  void add(llama_token token, llama_pos pos, bool logits) {
    const std::int32_t i = batch.n_tokens++;
    batch.token[i] = token;
    batch.pos[i] = pos;
    batch.n_seq_id[i] = 1;
    batch.seq_id[i][0] = 0;
    batch.logits[i] = logits;
  }
};

core::Result<std::string> apply_template(const std::string& chat_template, std::string_view system,
                                         std::string_view user) {
  for (std::string_view text : {system, user}) {
    // The library takes the messages as C strings, so a nul byte would silently cut the text off
    // there.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
      return core::fail(model_error("bad message", nul_detail(nul)));
    }
  }
  const std::string system_text(system), user_text(user);
  const llama_chat_message messages[] = {{"system", system_text.c_str()}, {"user", user_text.c_str()}};
  auto call = [&](std::string& buffer) {
    return llama_chat_apply_template(chat_template.c_str(), messages, 2, true, buffer.data(),
                                     static_cast<std::int32_t>(buffer.size()));
  };
  // A first size that usually saves the second call: 100 system bytes and 400 user bytes give 2 *
  // 500 + 256 = 1256.
  const std::size_t guess = 2 * (system.size() + user.size()) + 256;
  if (guess > INT32_MAX) return core::fail(core::CoreError::model("the text is too long for the writing model"));
  std::string prompt(guess, '\0');
  std::int32_t length = call(prompt);
  // The library returns the full length even when the buffer was too small, so one retry with
  // exactly that size is enough.
  if (length > static_cast<std::int32_t>(prompt.size())) {
    prompt.assign(static_cast<std::size_t>(length), '\0');
    length = call(prompt);
  }
  if (length < 0) return core::fail(model_error("cannot build the prompt", fmt::format("ffi error {}", length)));
  // Drops the unused zero bytes behind the prompt, which would otherwise be tokenised as text.
  prompt.resize(static_cast<std::size_t>(length));
  if (auto problem = utf8_problem(prompt)) return core::fail(model_error("cannot build the prompt", *problem));
  return prompt;
}

// Empty on a prompt the library cannot count (longer than its int32 sizes).
std::optional<std::vector<llama_token>> tokenize(const llama_vocab* vocab, const std::string& prompt) {
  if (prompt.size() >= INT32_MAX) return std::nullopt;
  const auto length = static_cast<std::int32_t>(prompt.size());
  std::vector<llama_token> tokens(prompt.size() + 1);
  // The two flags: no begin or end token is added, because the template decides what surrounds the
  // text, and markers such as <|im_start|> are parsed into their control tokens instead of being
  // spelled out.
  std::int32_t n = llama_tokenize(vocab, prompt.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()),
                                  false, true);
  // Has to come before the negation below, since -INT32_MIN does not fit in an int32.
  if (n == INT32_MIN) return std::nullopt;
  // A negative result is the needed token count with its sign flipped: -700 means that 700 slots
  // are required.
  if (n < 0) {
    tokens.resize(static_cast<std::size_t>(-n));
    n = llama_tokenize(vocab, prompt.data(), length, tokens.data(), -n, false, true);
    if (n < 0) return std::nullopt;
  }
  tokens.resize(static_cast<std::size_t>(n));
  return tokens;
}

// Appends the raw bytes of one token. A piece may end inside a UTF-8 character, so `out` need not
// be valid text until later pieces have arrived.
void append_piece(const llama_vocab* vocab, llama_token token, std::string& out) {
  char buffer[kFirstPieceBuffer];
  // Pieces of up to 8 bytes fit the stack buffer. A 12-byte piece returns -12, and the second call
  // gets a string of exactly 12 bytes. The last argument leaves control tokens without text.
  const std::int32_t n = llama_token_to_piece(vocab, token, buffer, kFirstPieceBuffer, 0, false);
  if (n >= 0) {
    out.append(buffer, static_cast<std::size_t>(n));
    return;
  }
  std::string longer(static_cast<std::size_t>(-n), '\0');
  const std::int32_t m = llama_token_to_piece(vocab, token, longer.data(), -n, 0, false);
  if (m > 0) out.append(longer.data(), static_cast<std::size_t>(m));
}

}  // namespace

LocalWriter::~LocalWriter() { llama_model_free(model_); }

core::Result<std::unique_ptr<LocalWriter>> load_writing_model(const std::filesystem::path& path,
                                                              std::int32_t threads) {
  try {
    if (auto started = start_runtime(); !started) return std::unexpected(started.error());
    const auto start = Clock::now();
    const std::string& native = path.native();
    if (!core::is_valid_utf8(native)) {
      return core::fail(model_error("cannot load the model",
                                    fmt::format("failed to convert path {} to str", core::repair_utf8(native))));
    }
    // A path with a nul byte would be cut by c_str() and could name a different file.
    if (const auto nul = native.find('\0'); nul != std::string::npos) {
      return core::fail(
          model_error("cannot load the model", fmt::format("null byte in string {}", nul_detail(nul))));
    }
    llama_model* model = llama_model_load_from_file(native.c_str(), llama_model_default_params());
    if (!model) return core::fail(model_error("cannot load the model", "null result from llama cpp"));
    const llama_vocab* vocab = llama_model_get_vocab(model);
    // Without a vocabulary neither tokenize nor append_piece could work, so such a model is
    // refused at load. No LocalWriter owns it yet, hence the explicit free.
    if (!vocab || llama_vocab_type(vocab) == LLAMA_VOCAB_TYPE_NONE || llama_vocab_n_tokens(vocab) <= 0) {
      llama_model_free(model);
      return core::fail(model_error("cannot load the model", "model must have vocabulary"));
    }
    const char* embedded = llama_model_chat_template(model, nullptr);
    // Ownership of the model passes to the writer here. Plain new is used because the constructor
    // is private and open to this friend function, but not to std::make_unique.
    std::unique_ptr<LocalWriter> writer(
        new LocalWriter(model, embedded ? std::string(embedded) : std::string("chatml"), std::max(threads, 1)));
    core::log::info(kTarget, "writing model loaded", {{"ms", ms_since(start)}});
    return writer;
  } catch (const std::exception& e) {
    return core::fail(model_error("cannot load the model", e.what()));
  }
}

core::Result<std::string> LocalWriter::generate(std::string_view system, std::string_view user,
                                                std::size_t max_tokens) {
  try {
    if (auto started = start_runtime(); !started) return std::unexpected(started.error());
    const llama_vocab* vocab = llama_model_get_vocab(model_);

    auto prompt = apply_template(template_, system, user);
    if (!prompt) return std::unexpected(prompt.error());
    const auto tokens = tokenize(vocab, *prompt);
    // The order matters: the subtraction is unsigned and would wrap if the prompt alone were over
    // the budget. With 4000 prompt tokens, a max_tokens of 95 passes and 96 is refused.
    if (!tokens || tokens->size() > kTokenBudget || max_tokens > kTokenBudget - tokens->size()) {
      return core::fail(core::CoreError::model("the text is too long for the writing model"));
    }
    const std::size_t n_prompt = tokens->size();

    llama_context_params params = llama_context_default_params();
    params.n_ctx = static_cast<std::uint32_t>(kContextTokens);
    params.n_batch = static_cast<std::uint32_t>(kBatchTokens);
    const std::int32_t threads = core::engine_threads(threads_);
    params.n_threads = threads;
    params.n_threads_batch = threads;
    std::unique_ptr<llama_context, ContextDeleter> ctx(llama_init_from_model(model_, params));
    if (!ctx) return core::fail(model_error("cannot start", "null reference from llama.cpp"));

    // Both debug records count from here, so the time logged with the answer includes reading the
    // prompt.
    const auto start = Clock::now();
    Batch batch(static_cast<std::int32_t>(kBatchTokens));
    // At least one decode, so that an empty prompt reports the library's own error.
    std::size_t at = 0;
    do {
      batch.clear();
      // A prompt of 1200 tokens is read as 512, 512 and 176. Positions run on across batches, and
      // logits are requested for the very last token alone, as only that one is sampled from.
      const std::size_t end = std::min(n_prompt, at + kBatchTokens);
      for (; at < end; ++at) {
        batch.add((*tokens)[at], static_cast<llama_pos>(at), at + 1 == n_prompt);
      }
      if (const std::int32_t rc = llama_decode(ctx.get(), batch.batch); rc != 0) {
        return core::fail(model_error("cannot read the prompt", decode_detail(rc)));
      }
    } while (at < n_prompt);
    auto n_past = static_cast<llama_pos>(n_prompt);
    core::log::debug(kTarget, "prompt read", {{"tokens", n_prompt}, {"ms", ms_since(start)}});

    llama_sampler_chain_params chain_params = llama_sampler_chain_default_params();
    chain_params.no_perf = false;
    // The chain is new for each answer, so the random sequence restarts from the seed. It owns the
    // samplers added to it, and freeing the chain frees them too.
    std::unique_ptr<llama_sampler, SamplerDeleter> chain(llama_sampler_chain_init(chain_params));
    // Samplers run in the order added: top-k cuts the candidates, temperature rescales what is
    // left, and dist, which makes the actual choice, must come last.
    llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(kTopK));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(kTemperature));
    llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(kSeed));

    std::string answer;
    // The first draw uses the last slot of the last prompt batch, 175 in the 1200-token case.
    // Later batches hold a single token, so the index becomes 0.
    std::int32_t logits_at = batch.batch.n_tokens - 1;
    for (std::size_t drawn = 0; drawn < max_tokens; ++drawn) {
      // llama_sampler_sample also accepts the token into the chain.
      const llama_token token = llama_sampler_sample(chain.get(), ctx.get(), logits_at);
      // Tested before append_piece, so the end token adds nothing to the answer.
      if (llama_vocab_is_eog(vocab, token)) break;
      append_piece(vocab, token, answer);
      batch.clear();
      // The drawn token takes the position after everything decoded so far; the budget check has
      // already ensured that n_past stays inside the context.
      batch.add(token, n_past, true);
      if (const std::int32_t rc = llama_decode(ctx.get(), batch.batch); rc != 0) {
        return core::fail(model_error("cannot continue", decode_detail(rc)));
      }
      ++n_past;
      logits_at = 0;
    }
    core::log::debug(kTarget, "answer written", {{"bytes", answer.size()}, {"ms", ms_since(start)}});
    // Repair waits for the whole answer: done piece by piece, it would damage characters whose
    // bytes are split between two tokens.
    return core::repair_utf8(answer);
  } catch (const std::exception& e) {
    return core::fail(model_error("cannot continue", e.what()));
  }
}

// "writing model: cannot start: x" becomes "writing model problem: cannot start: x". A message
// without the head, such as the one for a text that is too long, is kept whole.
std::string writing_error_text(const core::CoreError& error) {
  if (error.kind != core::CoreError::Kind::Model) return error.display();
  std::string_view message = error.message;
  if (message.starts_with(kMessageHead)) message.remove_prefix(kMessageHead.size());
  return fmt::format("writing model problem: {}", message);
}

}  // namespace mu::llm
