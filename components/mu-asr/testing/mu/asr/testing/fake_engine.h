#pragma once
// An EngineLoader whose engines are scripted, for tests of the recogniser's
// own rules without the libraries.

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "mu/asr/speech_engine.h"

namespace mu::asr::testing {

class FakeEngineLoader final : public EngineLoader {
 public:
  struct Load {
    std::string model_id;
    std::string language;
    std::filesystem::path dir;
    std::int32_t threads = 0;
  };

  // What the fake engines do; shared with the engines already handed out.
  struct Script {
    std::deque<core::Result<Recognition>> results;  // default: text "fake text"
    std::vector<std::string> switched;              // languages taken without a reload
    std::size_t recognised = 0;                     // recognise calls
    std::size_t destroyed = 0;                      // engines destroyed
    bool languages_switch = true;                   // for kinds other than Whisper
  };

  std::expected<std::unique_ptr<SpeechEngine>, std::string> load(const EngineRequest& request) override {
    loads.push_back({request.entry->id, request.language, request.dir, request.threads});
    if (!fail_with.empty()) return std::unexpected(fail_with);
    const ModelKind kind = request.entry->kind;
    // As the real engines: an offline Whisper model is built for one language.
    const bool can_switch = kind == ModelKind::Qwen3 || kind == ModelKind::Nemotron ||
                            kind == ModelKind::WhisperGgml;
    return std::make_unique<Engine>(script, can_switch && script->languages_switch);
  }

  bool knows_language(const ModelEntry&, std::string_view code) override {
    return code.size() == 2 && code != "xx";
  }

  std::vector<Load> loads;
  std::string fail_with;  // non-empty: every load fails with this detail
  std::shared_ptr<Script> script = std::make_shared<Script>();

 private:
  class Engine final : public SpeechEngine {
   public:
    Engine(std::shared_ptr<Script> script, bool can_switch) : script_(std::move(script)), can_switch_(can_switch) {}
    ~Engine() override { ++script_->destroyed; }
    bool switch_language(const std::string& language) override {
      if (!can_switch_) return false;
      script_->switched.push_back(language);
      return true;
    }
    core::Result<Recognition> recognise(std::span<const float>) override {
      ++script_->recognised;
      if (script_->results.empty()) return Recognition{"fake text", std::nullopt};
      auto next = std::move(script_->results.front());
      script_->results.pop_front();
      return next;
    }

   private:
    std::shared_ptr<Script> script_;
    bool can_switch_;
  };
};

}  // namespace mu::asr::testing
