// WhisperGgml models through whisper.cpp's C interface.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <whisper.h>

#include "engines.h"
#include "mu/core/log.h"
#include "mu/core/processors.h"
#include "mu/core/unicode.h"

namespace mu::asr::detail {
namespace {

constexpr std::string_view kTarget = "mu_asr::engine";

// The last error whisper.cpp logged on this thread: its C interface reports
// failures only as null results and log lines.
thread_local std::string t_last_error;

// Called by whisper.cpp for its log lines. An error is both logged and kept for take_last_error, a
// later one replacing an earlier one; levels other than error and warning go to trace.
void on_whisper_log(ggml_log_level level, const char* text, void*) {
  if (!text) return;
  std::string line = core::trim_whitespace(core::repair_utf8(text));
  if (line.empty()) return;
  switch (level) {
    case GGML_LOG_LEVEL_ERROR:
      t_last_error = line;
      core::log::warn(kTarget, "whisper.cpp", {{"text", line}});
      break;
    case GGML_LOG_LEVEL_WARN: core::log::warn(kTarget, "whisper.cpp", {{"text", line}}); break;
    default: core::log::trace(kTarget, "whisper.cpp", {{"text", line}}); break;
  }
}

// The callback is global to the library, so it is set once however many threads load engines or
// ask about languages.
void install_log_callbacks() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(on_whisper_log, nullptr); });
}

// Hands the stored error over and empties the store, so one failure is not reported for the next.
std::string take_last_error(std::string_view fallback) {
  std::string text = t_last_error.empty() ? std::string(fallback) : std::move(t_last_error);
  // A moved-from string has an unspecified value, so it is cleared explicitly.
  t_last_error.clear();
  return text;
}

bool ends_with_bin(std::string_view name) {
  if (name.size() < 4) return false;
  std::string_view ext = name.substr(name.size() - 4);
  // Setting bit 0x20 turns an ASCII capital into its small letter: 'B' is 0x42 and becomes 0x62,
  // so ".BIN" matches as well.
  return ext[0] == '.' && (ext[1] | 0x20) == 'b' && (ext[2] | 0x20) == 'i' && (ext[3] | 0x20) == 'n';
}

// whisper.cpp aborts the process on some bad headers (an unknown weight type,
// a state size its head count does not divide) instead of failing the load,
// so those are refused here before the file is handed over.
std::string check_header(const std::filesystem::path& path) {
  // An empty result means the header passed; otherwise the text says why it was refused.
  std::ifstream in(path, std::ios::binary);
  std::array<std::int32_t, 12> h{};
  // Reads 48 bytes, the magic and eleven 32-bit fields, in the machine's own byte order. A file
  // that cannot be opened fails here too, with the same message.
  if (!in.read(reinterpret_cast<char*>(h.data()), sizeof h)) return "the file is too short for a ggml model";
  constexpr std::uint32_t kMagic = 0x67676d6c;
  if (static_cast<std::uint32_t>(h[0]) != kMagic) return "not a ggml model (bad magic)";
  const std::int32_t n_vocab = h[1], n_audio_ctx = h[2], n_audio_state = h[3], n_audio_head = h[4],
                     n_audio_layer = h[5], n_text_ctx = h[6], n_text_state = h[7], n_text_head = h[8],
                     n_text_layer = h[9], n_mels = h[10], ftype = h[11];
  // The special tokens sit at fixed ids from 50256 upwards.
  if (n_vocab < 51864) return fmt::format("invalid vocabulary size {}", n_vocab);
  if (n_audio_ctx <= 0 || n_text_ctx <= 0 || n_mels <= 0 || n_audio_layer <= 0 || n_text_layer <= 0) {
    return "invalid model dimensions";
  }
  // The head counts are tested for being positive first, so neither remainder divides by zero. A
  // state of 384 with 6 heads passes at 64 each, while 7 heads leave a remainder of 6 and are
  // refused.
  if (n_audio_head <= 0 || n_text_head <= 0 || n_audio_state <= 0 || n_audio_state != n_text_state ||
      n_audio_state % n_audio_head != 0 || n_text_state % n_text_head != 0) {
    return "invalid attention dimensions";
  }
  // The ggml file types whisper.cpp can load; the version factor is 1000.
  constexpr std::array<std::int32_t, 13> kTypes{0, 1, 2, 3, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  // The remainder drops the version: 2007 gives 7 and passes, 2004 gives 4 and is refused.
  // Negative values are tested apart because -1000 would also leave 0.
  if (ftype < 0 || std::find(kTypes.begin(), kTypes.end(), ftype % 1000) == kTypes.end()) {
    return fmt::format("unsupported weight type {}", ftype);
  }
  return {};
}

struct StateFree {
  void operator()(whisper_state* s) const { whisper_free_state(s); }
};

// Pairs a context, which holds the model, with a decoding state of its own. The parameters are
// built anew for each phrase, so a change of language needs no reload.
class WhisperCppEngine final : public SpeechEngine {
 public:
  WhisperCppEngine(std::shared_ptr<whisper_context> context, std::unique_ptr<whisper_state, StateFree> state,
                   std::string language, std::int32_t threads, WhisperTuning tuning)
      : context_(std::move(context)),
        state_(std::move(state)),
        language_(std::move(language)),
        threads_(threads),
        tuning_(tuning) {}

  // The state is declared after the context, so it goes first.
  ~WhisperCppEngine() override { state_.reset(); }

  bool switch_language(const std::string& language) override {
    // Takes effect at the next recognise, which reads the field when it fills in the parameters.
    language_ = language;
    return true;
  }

  core::Result<Recognition> recognise(std::span<const float> samples) override {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.greedy.best_of = 1;
    p.n_threads = core::engine_threads(threads_);
    core::log::debug(kTarget, "recognising", {{"threads", p.n_threads}, {"samples", samples.size()}});
    p.translate = false;
    // Keeps the text of earlier phrases from being used as a prompt for this one.
    p.no_context = true;
    p.no_timestamps = true;
    p.print_special = false;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.suppress_blank = true;
    // Null makes whisper.cpp detect the language. Otherwise the pointer borrows language_, which
    // must stay unchanged until decoding returns.
    p.language = language_.empty() ? nullptr : language_.c_str();
    // Unset tuning values leave the library's defaults in place.
    if (tuning_.temperature_inc) p.temperature_inc = *tuning_.temperature_inc;
    if (tuning_.max_tokens) p.max_tokens = *tuning_.max_tokens;

    // An error left over from earlier work on this thread would otherwise be reported as the cause
    // of this failure.
    t_last_error.clear();
    try {
      // The state is passed explicitly because the context was created without one.
      const int rc = whisper_full_with_state(context_.get(), state_.get(), p, samples.data(),
                                             static_cast<int>(samples.size()));
      if (rc != 0) {
        return core::fail(core::CoreError::model(take_last_error(fmt::format("whisper.cpp decoding failed ({})", rc))));
      }
      Recognition out;
      const int segments = whisper_full_n_segments_from_state(state_.get());
      for (int i = 0; i < segments; ++i) {
        if (const char* text = whisper_full_get_segment_text_from_state(state_.get(), i)) out.text += text;
      }
      // Repaired only once the segments are joined, so a character whose bytes are split between
      // two segments is whole by then.
      out.text = core::repair_utf8(out.text);
      // whisper.cpp skips input shorter than 10 mel frames (100 ms) and leaves
      // the previous phrase's language in the state.
      constexpr int kShortestDecode = 10;
      // A chosen language is reported as it stands; a detected one only if this phrase was long
      // enough to be decoded.
      if (!language_.empty()) {
        out.language = language_;
      } else if (whisper_n_len_from_state(state_.get()) >= kShortestDecode) {
        const char* lang = whisper_lang_str(whisper_full_lang_id_from_state(state_.get()));
        if (lang && *lang) out.language = core::repair_utf8(lang);
      }
      return out;
    } catch (const std::exception& e) {
      return core::fail(core::CoreError::model(fmt::format("whisper.cpp failed: {}", core::repair_utf8(e.what()))));
    } catch (...) {
      return core::fail(core::CoreError::model("whisper.cpp failed"));
    }
  }

 private:
  std::shared_ptr<whisper_context> context_;
  std::unique_ptr<whisper_state, StateFree> state_;
  std::string language_;
  std::int32_t threads_;
  WhisperTuning tuning_;
};

// Loads the model without a decoding state, which load_whisper_cpp creates separately. Returns
// null on failure, with the reason left in t_last_error by the log callback.
whisper_context* init_context(const std::string& path, bool use_gpu) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = use_gpu;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  return whisper_init_from_file_with_params_no_state(path.c_str(), params);
}

}  // namespace

bool whisper_cpp_knows_language(std::string_view code) {
  // whisper_lang_id logs an unknown code as an error: through our log, not stderr.
  install_log_callbacks();
  // The copy supplies the terminating null that a string_view need not have. An unknown code gives
  // a negative id.
  return whisper_lang_id(std::string(code).c_str()) >= 0;
}

// Finds the model file, checks its header, then creates the context and the state. Each failure
// comes back as text, and exceptions from the library are turned into text as well.
EngineResult load_whisper_cpp(const EngineRequest& request, const WhisperTuning& tuning) {
  install_log_callbacks();
  const ModelFile* file = nullptr;
  // The first .bin file in the entry's order is the model; later ones are ignored.
  for (const ModelFile& f : request.entry->files) {
    if (ends_with_bin(f.name)) {
      file = &f;
      break;
    }
  }
  if (!file) return std::unexpected(std::string("missing ggml file"));
  const std::filesystem::path path = request.dir / file->name;
  std::error_code ec;
  // With the error code this overload does not throw, and a path that cannot be queried counts as
  // missing.
  if (!std::filesystem::exists(path, ec)) {
    return std::unexpected(fmt::format("missing {}", core::repair_utf8(path.string())));
  }
  if (std::string bad = check_header(path); !bad.empty()) return std::unexpected(std::move(bad));

  try {
    t_last_error.clear();
    // The GPU is tried first and the CPU only if that gives no context.
    whisper_context* raw = init_context(library_path(path), true);
    std::string first_error;
    if (!raw) {
      // Saved before the second attempt can overwrite it: if both fail, the GPU attempt's error is
      // the one returned.
      first_error = take_last_error("cannot create the whisper.cpp context");
      raw = init_context(library_path(path), false);
      // Drops what the CPU attempt logged, so a later failure to create the state does not report
      // it.
      t_last_error.clear();
    }
    if (!raw) return std::unexpected(std::move(first_error));
    // Takes ownership at once, so the returns and exceptions below free the context.
    std::shared_ptr<whisper_context> context(raw, whisper_free);

    // Declared after the context so that on an early exit the state is freed first, the same order
    // the engine keeps.
    std::unique_ptr<whisper_state, StateFree> state(whisper_init_state(context.get()));
    if (!state) return std::unexpected(take_last_error("cannot create the whisper.cpp decoding state"));
    return std::make_unique<WhisperCppEngine>(std::move(context), std::move(state), request.language,
                                              request.threads, tuning);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("whisper.cpp failed: {}", core::repair_utf8(e.what())));
  } catch (...) {
    return std::unexpected(std::string("whisper.cpp failed"));
  }
}

}  // namespace mu::asr::detail
