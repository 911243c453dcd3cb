// LocalWriter::generate against a bare loop of llama_decode and
// llama_sampler_sample with the same tokens, chain, context parameters and
// threads, on a generated random-weight model wide enough for decoding to
// dominate. The prompt is 1,000 tokens and the answer 200 (the model never
// draws an end token). Load times are reported apart.
//
//   mu_llm_writer_bench [repetitions=3] [threads=2]

#include <llama.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mu/core/engine_waits.h"
#include "mu/core/testing/temp_dir.h"
#include "mu/llm/local_writer.h"
#include "llama_peer.h"
#include "mu/llm/testing/tiny_llama.h"

namespace {

using mu::bench::tokenize;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kPromptTokens = 1000;
constexpr std::size_t kAnswerTokens = 200;
constexpr const char* kSystem = "You write short, accurate meeting notes.";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  // The program's engines wait as the program's do.
  mu::core::settle_engine_waits(argv);
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;

  mu::core::testing::TempDir dir("mu-llm-bench");
  const auto path = dir.path() / "model.gguf";
  const auto shape = mu::bench::bench_llama_shape();
  if (auto written = mu::llm::testing::write_tiny_llama(path, shape); !written) {
    std::fprintf(stderr, "%s\n", written.error().message.c_str());
    return 1;
  }

  auto start = Clock::now();
  auto loaded = mu::llm::load_writing_model(path, threads);
  const double writer_load = ms_since(start);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message.c_str());
    return 1;
  }
  mu::llm::LocalWriter& writer = **loaded;
  start = Clock::now();
  llama_model* model = llama_model_load_from_file(path.c_str(), llama_model_default_params());
  const double bare_load = ms_since(start);
  if (!model) return 1;
  const llama_vocab* vocab = llama_model_get_vocab(model);

  // Every "x" is one byte token: pad the user text to a prompt of exactly 1,000 tokens.
  const std::size_t base = tokenize(vocab, mu::bench::chat_prompt(writer.chat_template(), kSystem, "")).size();
  const std::string user(kPromptTokens - base, 'x');
  const std::vector<llama_token> prompt = tokenize(vocab, mu::bench::chat_prompt(writer.chat_template(), kSystem, user));
  if (prompt.size() != kPromptTokens) {
    std::fprintf(stderr, "the prompt has %zu tokens, not %zu\n", prompt.size(), kPromptTokens);
    return 1;
  }

  std::vector<double> writer_ms, bare_ms;
  std::size_t answer_bytes = 0;
  for (int i = 0; i <= reps; ++i) {
    start = Clock::now();
    auto answer = writer.generate(kSystem, user, kAnswerTokens);
    const double w = ms_since(start);
    if (!answer) {
      std::fprintf(stderr, "%s\n", answer.error().message.c_str());
      return 1;
    }
    start = Clock::now();
    if (!mu::bench::bare_generate(model, prompt, threads, kAnswerTokens)) {
      std::fprintf(stderr, "the bare loop failed\n");
      return 1;
    }
    const double b = ms_since(start);
    if (i == 0) {  // warm-up
      answer_bytes = answer->size();
      continue;
    }
    writer_ms.push_back(w);
    bare_ms.push_back(b);
  }
  llama_model_free(model);

  const double w = median(writer_ms), b = median(bare_ms);
  std::printf("model: random weights, width %u, %u layers, f16 (%.1f MB); threads: %d; repetitions: %d\n",
              shape.n_embd, shape.n_layer, static_cast<double>(std::filesystem::file_size(path)) / 1e6, threads,
              reps);
  std::printf("load:      LocalWriter %8.1f ms   bare llama %8.1f ms\n", writer_load, bare_load);
  std::printf("generate:  LocalWriter %8.1f ms   bare loop  %8.1f ms   (%zu prompt + %zu answer tokens, medians)\n",
              w, b, kPromptTokens, kAnswerTokens);
  std::printf("ratio:     %.3f (goal: at most 1.05)\n", w / b);
  std::printf("answer:    %zu bytes\n", answer_bytes);
  return 0;
}
