/*
 * Answers the pages' commands about input devices, languages and speech or writing models, and
 * runs model downloads in the background. A download command looks the model up in the catalogue,
 * copies its entry and hands a body to the state's download registry, which runs it on a named
 * thread. From then on the outcome travels by events instead of the command's reply: progress
 * while bytes arrive, then one finishing event. The registry is the state shared between the
 * commands and that thread: it refuses a second download of the same model, marks rows as
 * downloading and blocks removal meanwhile.
 */
#include <array>

#include "bodies.h"
#include "mu/asr/manifest.h"
#include "mu/audio/devices.h"
#include "mu/core/log.h"

namespace murmel::commands {

namespace {

namespace log = mu::core::log;
using mu::asr::ModelEntry;
using mu::asr::ModelKind;

constexpr std::string_view kTarget = "murmel_lib::commands::models";

// The views point at string literals, which last as long as the program, so copying a row is cheap
// and can't leave a dangling view.
struct Language {
  std::string_view code, name, native;
};

// The order here is the order of the reply, since list_languages walks the table without sorting
// it. The array size is written out, so adding or dropping a row means changing 43 too.
constexpr std::array<Language, 43> kLanguages = {{
    {"en", "English", "English"},
    {"es", "Spanish", "Español"},
    {"fr", "French", "Français"},
    {"de", "German", "Deutsch"},
    {"pt", "Portuguese", "Português"},
    {"it", "Italian", "Italiano"},
    {"nl", "Dutch", "Nederlands"},
    {"ru", "Russian", "Русский"},
    {"uk", "Ukrainian", "Українська"},
    {"pl", "Polish", "Polski"},
    {"tr", "Turkish", "Türkçe"},
    {"ar", "Arabic", "العربية"},
    {"he", "Hebrew", "עברית"},
    {"fa", "Persian", "فارسی"},
    {"ur", "Urdu", "اردو"},
    {"hi", "Hindi", "हिन्दी"},
    {"bn", "Bengali", "বাংলা"},
    {"ta", "Tamil", "தமிழ்"},
    {"te", "Telugu", "తెలుగు"},
    {"mr", "Marathi", "मराठी"},
    {"pa", "Punjabi", "ਪੰਜਾਬੀ"},
    {"zh", "Chinese", "中文"},
    {"ja", "Japanese", "日本語"},
    {"ko", "Korean", "한국어"},
    {"vi", "Vietnamese", "Tiếng Việt"},
    {"th", "Thai", "ไทย"},
    {"id", "Indonesian", "Bahasa Indonesia"},
    {"ms", "Malay", "Bahasa Melayu"},
    {"tl", "Filipino", "Filipino"},
    {"sv", "Swedish", "Svenska"},
    {"no", "Norwegian", "Norsk"},
    {"da", "Danish", "Dansk"},
    {"fi", "Finnish", "Suomi"},
    {"el", "Greek", "Ελληνικά"},
    {"cs", "Czech", "Čeština"},
    {"sk", "Slovak", "Slovenčina"},
    {"hu", "Hungarian", "Magyar"},
    {"ro", "Romanian", "Română"},
    {"bg", "Bulgarian", "Български"},
    {"hr", "Croatian", "Hrvatski"},
    {"sr", "Serbian", "Српски"},
    {"ca", "Catalan", "Català"},
    {"sw", "Swahili", "Kiswahili"},
}};

// Any kind other than Llm and Speaker falls to "speech", so a new kind of model would be listed as
// speech until it gets a case here.
std::string_view kind_text(ModelKind kind) {
  switch (kind) {
    case ModelKind::Llm: return "writing";
    case ModelKind::Speaker: return "speaker";
    default: return "speech";
  }
}

// The weak pointer is locked for the length of one emit: if the application is already gone the
// event is dropped, and a download thread never keeps it alive between events.
void emit(const std::weak_ptr<App>& weak, std::string_view event, const Json& payload) {
  // A failed emit is ignored: the page asks again with list_models.
  if (auto app = weak.lock()) (void)app->desktop().emit(event, reply_text(payload));
}

// The body of "mu-model-download". Holds the state, not the application: the
// state's registry joins this thread before the state goes.
void run_model_download(const std::weak_ptr<App>& app, const std::shared_ptr<AppState>& state, const ModelEntry& entry,
                        const mu::asr::DownloadOptions& options, const std::atomic<bool>& cancel) {
  auto progress = [&app](const mu::asr::ModelProgress& p) {
    Json payload;
    payload["model_id"] = p.model_id;
    payload["bytes_done"] = p.bytes_done;
    payload["bytes_total"] = p.bytes_total;
    emit(app, "model-progress", payload);
  };
  // Starts as a failure, so success is reported only when download_model itself returned it.
  mu::core::Result<void> done = mu::core::fail(mu::core::CoreError::model("download stopped unexpectedly"));
  try {
    done = mu::asr::download_model(state->catalogue_dir, entry, cancel, progress, options);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary failed result here, so the registry entry is still released
    // and the page still hears the end. One that escaped the thread's function would terminate the
    // process.
    done = mu::core::fail(mu::core::CoreError::model(std::string("download stopped unexpectedly: ") + e.what()));
  }
  // Must come before the model-finished event: a page that answers the event with list_models
  // would otherwise still see the model as downloading.
  state->downloads.finish(entry.id);

  Json finished;
  finished["model_id"] = entry.id;
  if (done) {
    log::info(kTarget, "model download finished", {{"model", entry.id}});
    // A null error tells the page that the download succeeded; a string carries the reason it did
    // not.
    finished["error"] = nullptr;
  } else {
    const std::string error = mu::core::error_text(done.error());
    log::warn(kTarget, "model download failed", {{"model", entry.id}, {"error", error}});
    finished["error"] = error;
  }
  emit(app, "model-finished", finished);

  if (!done) return;
  // The settings are read after the download, not when it began, so a model chosen while its files
  // were still arriving is loaded too. Finishing a model that isn't selected leaves the engine
  // alone.
  const bool selected = state->settings.with([&](const mu::core::Settings& s) { return s.model_id == entry.id; });
  // The worker logs its own failure to load.
  if (selected) (void)state->engine.reload_model();
}

// Shared by download and removal. A null from find_model turns into the "unknown model" error, so
// a caller that gets a value can dereference it without another check.
Read<const ModelEntry*> catalogue_entry(Call& call) {
  auto id = call.args.text("modelId");
  if (!id) return std::unexpected(id.error());
  const ModelEntry* entry = mu::asr::find_model(call.state->catalogue, *id);
  if (!entry) return std::unexpected(std::string("unknown model"));
  return entry;
}

}  // namespace

Outcome list_input_devices(Call& call) {
  auto devices = call.context.capture ? mu::audio::list_audio_devices(*call.context.capture)
                                      : mu::audio::list_audio_devices();
  if (!devices) return std::unexpected(mu::core::error_text(devices.error()));
  // An explicit array makes an empty device list reach the page as [], where a default Json would
  // be null.
  Json rows = Json::array();
  for (const auto& d : *devices) {
    Json row;
    row["id"] = d.id;
    row["name"] = d.name;
    row["is_default"] = d.is_default;
    rows.push_back(std::move(row));
  }
  return rows;
}

Outcome list_languages(Call&) {
  Json rows = Json::array();
  for (const auto& l : kLanguages) {
    Json row;
    row["code"] = l.code;
    row["name"] = l.name;
    row["native"] = l.native;
    rows.push_back(std::move(row));
  }
  return rows;
}

Outcome list_models(Call& call) {
  const AppState& state = *call.state;
  Json rows = Json::array();
  for (const ModelEntry& e : state.catalogue) {
    // Worked out from the catalogue folder on each call, so a finished download or a removal shows
    // up the next time the page asks.
    const auto installed = mu::asr::install_state(state.catalogue_dir, e);
    Json row;
    row["id"] = e.id;
    row["name"] = e.name;
    row["kind"] = kind_text(e.kind);
    row["multilingual"] = e.multilingual;
    row["languages"] = e.languages;
    row["size_mb"] = e.size_mb;
    row["speed"] = e.speed;
    row["quality"] = e.quality;
    row["license"] = e.license;
    row["note"] = e.note.value_or("");
    row["status"] = mu::asr::install_state_name(installed);
    // Kept apart from the install status: this comes from the registry, so it is true only while a
    // download is registered for that id.
    row["downloading"] = state.downloads.running(e.id);
    rows.push_back(std::move(row));
  }
  return rows;
}

Outcome download_model_cmd(Call& call) {
  auto found = catalogue_entry(call);
  if (!found) return std::unexpected(found.error());
  ModelEntry entry = **found;
  // Copied before entry is moved into the body below, because a moved-from entry no longer has a
  // dependable id to give to start.
  const std::string id = entry.id;
  std::weak_ptr<App> app = call.app.weak_from_this();
  // The body owns its entry, options and share of the state, since it runs on after this command
  // has returned and call is gone.
  auto body = [app, state = call.state, entry = std::move(entry),
               options = call.context.download_options](const DownloadRegistry::Flag& cancel) {
    run_model_download(app, state, entry, options, *cancel);
  };
  DownloadRegistry::Spawn spawn = [&call](std::function<void()> run) -> std::expected<std::jthread, std::string> {
    if (call.context.spawn_thread) return call.context.spawn_thread("mu-model-download", std::move(run));
    return spawn_named_thread("mu-model-download", std::move(run));
  };
  auto started = call.state->downloads.start(id, std::move(body), spawn);
  if (!started) {
    if (started.error().already_running) return std::unexpected(std::string("that model is already downloading"));
    return std::unexpected("cannot start download: " + started.error().error);
  }
  // Null means the download has started, not that it has succeeded; that news comes with
  // model-finished.
  return nullptr;
}

Outcome cancel_download(Call& call) {
  auto id = call.args.text("modelId");
  if (!id) return std::unexpected(id.error());
  // The id isn't checked against the catalogue and nothing is reported back, so the reply is null
  // whether or not that model was downloading.
  call.state->downloads.cancel(*id);
  return nullptr;
}

Outcome remove_model(Call& call) {
  auto found = catalogue_entry(call);
  if (!found) return std::unexpected(found.error());
  const std::string& id = (*found)->id;
  // Refused while the download runs, as its thread is still writing the files that would be
  // deleted.
  if (call.state->downloads.running(id)) return std::unexpected(std::string("cancel the download first"));
  auto removed = mu::asr::remove_model_folder(call.state->catalogue_dir, id);
  if (!removed) return std::unexpected(mu::core::error_text(removed.error()));
  return nullptr;
}

}  // namespace murmel::commands
