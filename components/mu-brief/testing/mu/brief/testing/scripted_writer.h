#pragma once
// A Writer that answers from a script and records every request.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "mu/core/error.h"
#include "mu/core/ports.h"

namespace mu::brief::testing {

struct WriterRequest {
  std::string system;
  std::string user;
  std::size_t max_tokens = 0;
  bool operator==(const WriterRequest&) const = default;
};

class ScriptedWriter : public core::Writer {
 public:
  explicit ScriptedWriter(std::size_t max_input_bytes = 5000, std::vector<core::Result<std::string>> answers = {},
                          std::vector<WriterRequest>* log = nullptr)
      : max_input_bytes_(max_input_bytes), answers_(answers.begin(), answers.end()), log_(log ? log : &own_log_) {}

  // Answers in order; past the end of the script every request fails.
  core::Result<std::string> generate(std::string_view system, std::string_view user,
                                     std::size_t max_tokens) override {
    log_->push_back({std::string(system), std::string(user), max_tokens});
    if (answers_.empty()) return core::fail(core::CoreError::transcription("no scripted answer left"));
    core::Result<std::string> answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }
  std::size_t max_input_bytes() const override { return max_input_bytes_; }

  // The requests so far (kept in the caller's log when one was given, so that
  // they survive the writer).
  const std::vector<WriterRequest>& requests() const { return *log_; }

 private:
  std::size_t max_input_bytes_;
  std::deque<core::Result<std::string>> answers_;
  std::vector<WriterRequest> own_log_;
  std::vector<WriterRequest>* log_;
};

}  // namespace mu::brief::testing
