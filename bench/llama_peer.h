/*
 * Supplies the inputs and the yardstick for timing a text generator: a model shape, a rendered and
 * tokenized chat prompt, and a plain decode-and-sample loop over them. A caller renders with
 * chat_prompt, turns the result into tokens with tokenize and hands those to bare_generate, which
 * makes and frees its own context, so no state passes from one call to the next. The model stays
 * the caller's. Both helpers turn a failure into an empty result.
 */
#pragma once
// The model and the bare llama.cpp loop the writing-model benchmarks measure
// LocalWriter against, with its prompt helpers.

#include <llama.h>

#include <string>
#include <vector>

#include "mu/llm/testing/tiny_llama.h"

namespace mu::bench {

// The generated model: wide enough for decoding to dominate; it never draws
// an end token.
inline llm::testing::TinyLlamaShape bench_llama_shape() {
  auto shape = llm::testing::TinyLlamaShape::never_ends();
  shape.n_embd = 512;
  shape.n_head = 8;
  shape.n_layer = 8;
  shape.n_ff = 1536;
  shape.f16 = true;
  return shape;
}

inline std::string chat_prompt(const std::string& tmpl, const char* system, const std::string& user) {
  const llama_chat_message messages[] = {{"system", system}, {"user", user.c_str()}};
  std::string out(2 * user.size() + 1024, '\0');
  const int n = llama_chat_apply_template(tmpl.c_str(), messages, 2, true, out.data(), static_cast<int>(out.size()));
  // A negative return, as for a template the library does not support, becomes an empty string.
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

inline std::vector<llama_token> tokenize(const llama_vocab* vocab, const std::string& text) {
  // One slot per byte plus one to spare. The call adds no special tokens of its own but parses
  // those written in the text, so a template's role markers can become control tokens.
  std::vector<llama_token> tokens(text.size() + 1);
  const int n = llama_tokenize(vocab, text.data(), static_cast<int>(text.size()), tokens.data(),
                               static_cast<int>(tokens.size()), false, true);
  tokens.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return tokens;
}

// The floor: the same decoding and sampling as LocalWriter::generate, nothing
// else; `answer` tokens are drawn.
inline bool bare_generate(llama_model* model, const std::vector<llama_token>& prompt, int threads,
                          std::size_t answer) {
  llama_context_params params = llama_context_default_params();
  // The context has to hold prompt and answer together: 1,000 and 200 tokens take 1,200 of the
  // 4096 positions.
  params.n_ctx = 4096;
  params.n_batch = 512;
  params.n_threads = threads;
  params.n_threads_batch = threads;
  llama_context* ctx = llama_init_from_model(model, params);
  if (!ctx) return false;
  llama_batch batch = llama_batch_init(512, 0, 1);
  bool ok = true;
  // The prompt goes in by batches of up to 512: 1,000 tokens make one of 512 and one of 488.
  // Logits are asked for at the very last token alone, since sampling starts there.
  for (std::size_t at = 0; at < prompt.size() && ok;) {
    batch.n_tokens = 0;
    for (; at < prompt.size() && batch.n_tokens < 512; ++at) {
      const int i = batch.n_tokens++;
      batch.token[i] = prompt[at];
      batch.pos[i] = static_cast<llama_pos>(at);
      batch.n_seq_id[i] = 1;
      batch.seq_id[i][0] = 0;
      batch.logits[i] = at + 1 == prompt.size();
    }
    ok = llama_decode(ctx, batch) == 0;
  }
  llama_sampler_chain_params chain_params = llama_sampler_chain_default_params();
  chain_params.no_perf = false;
  llama_sampler* chain = llama_sampler_chain_init(chain_params);
  llama_sampler_chain_add(chain, llama_sampler_init_top_k(40));
  llama_sampler_chain_add(chain, llama_sampler_init_temp(0.2f));
  // The fixed seed makes repeated calls draw alike. The chain owns the samplers added to it, so
  // freeing the chain frees them too.
  llama_sampler_chain_add(chain, llama_sampler_init_dist(1234));
  // Index of the last prompt token within its batch, 487 for a prompt of 1,000; later batches hold
  // one token, hence index 0.
  int idx = batch.n_tokens - 1;
  for (std::size_t n = 0; n < answer && ok; ++n) {
    const llama_token token = llama_sampler_sample(chain, ctx, idx);
    batch.n_tokens = 1;
    batch.token[0] = token;
    batch.pos[0] = static_cast<llama_pos>(prompt.size() + n);
    batch.n_seq_id[0] = 1;
    batch.seq_id[0][0] = 0;
    batch.logits[0] = true;
    ok = llama_decode(ctx, batch) == 0;
    idx = 0;
  }
  llama_sampler_free(chain);
  llama_batch_free(batch);
  llama_free(ctx);
  return ok;
}

}  // namespace mu::bench
