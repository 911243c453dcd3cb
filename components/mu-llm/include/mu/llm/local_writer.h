#pragma once
// The on-device writing model: a small instruction-tuned language model in one
// GGUF file, run on the processor through the llama library. Nothing persists
// between two answers but the loaded model: every answer builds its own context
// and frees it again. Log target "mu_llm::llama".

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "mu/core/error.h"
#include "mu/core/ports.h"

struct llama_model;

namespace mu::llm {

// Prompt tokens plus answer tokens may not pass this (the context is one more).
inline constexpr std::size_t kTokenBudget = 4095;
inline constexpr std::size_t kContextTokens = 4096;
inline constexpr std::size_t kBatchTokens = 512;
inline constexpr std::size_t kLocalMaxInputBytes = 5000;

// One loaded model. Used by one caller at a time; holds no lock of its own.
class LocalWriter final : public core::Writer {
 public:
  ~LocalWriter() override;
  LocalWriter(const LocalWriter&) = delete;
  LocalWriter& operator=(const LocalWriter&) = delete;

  // The answer to a system and a user message, formatted with the model's chat
  // template, sampled with top-k 40, temperature 0.2 and the seed 1234 (the same
  // input gives the same answer). Ends at an end-of-generation token or after
  // max_tokens tokens, which is not an error; invalid UTF-8 in the answer
  // becomes U+FFFD and the text is not trimmed. Every failure is
  // CoreError::Model; the writer stays usable.
  core::Result<std::string> generate(std::string_view system, std::string_view user,
                                     std::size_t max_tokens) override;
  std::size_t max_input_bytes() const override { return kLocalMaxInputBytes; }

  // The template stored in the model file, or "chatml" when it has none.
  const std::string& chat_template() const { return template_; }
  std::int32_t threads() const { return threads_; }

 private:
  friend core::Result<std::unique_ptr<LocalWriter>> load_writing_model(const std::filesystem::path&, std::int32_t);
  LocalWriter(llama_model* model, std::string chat_template, std::int32_t threads)
      : model_(model), template_(std::move(chat_template)), threads_(threads) {}

  llama_model* model_;
  std::string template_;
  std::int32_t threads_;
};

// Loads the model at `path` with the library's default model parameters;
// `threads` (raised to 1) is the thread count of every decode. Failures are
// CoreError::Model "writing model: cannot load the model: {detail}", or
// "writing model: cannot start the runtime: {detail}" once starting the library
// has failed. Logs info "writing model loaded" with `ms`.
core::Result<std::unique_ptr<LocalWriter>> load_writing_model(const std::filesystem::path& path,
                                                              std::int32_t threads);

// What a user reads of a failure of the on-device writing model: a Model error
// under its own prefix "writing model problem: " (the Model prefix names the
// speech model), without repeating the loader's "writing model: "; any other
// kind is its display text. The error itself keeps its kind.
std::string writing_error_text(const core::CoreError& error);

}  // namespace mu::llm
