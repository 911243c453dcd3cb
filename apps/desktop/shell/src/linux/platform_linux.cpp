/*
 * Fills the shell's Platform with the Linux implementations, mostly by wrapping types from the mu
 * libraries in the shell's own interfaces. Online state exists twice: the library works on its own
 * cell, and OnlineTwins pairs that with the shell's cell and copies each refresh across. The
 * transcriber and the refresh reach the same library cell through one shared OnlineTwins, which is
 * how a refresh takes effect in a transcriber that already exists.
 */
#include "murmel/linux_platform.h"

#include "mu/detect/detect.h"

#include <utility>

#include "mu/asr/speaker.h"
#include "mu/audio/capture_facility.h"
#include "mu/cloud/cloud_service.h"
#include "mu/cloud/hybrid.h"
#include "mu/core/log.h"
#include "mu/hotkey/hotkey.h"
#include "mu/insert/inserter.h"

namespace murmel {
namespace {

using mu::core::CoreError;
using mu::core::Result;

class ShellClient final : public CloudClient {
 public:
  explicit ShellClient(mu::cloud::CloudClient client) : client_(std::move(client)) {}
  Result<void> test_connection() override { return client_.test_connection(); }

 private:
  mu::cloud::CloudClient client_;
};

// An absent client becomes a null pointer, which callers have to check before use.
std::shared_ptr<CloudClient> shell_client(std::optional<mu::cloud::CloudClient> client) {
  if (!client) return nullptr;
  return std::make_shared<ShellClient>(std::move(*client));
}

// Owns the service, so the hotkey service lives exactly as long as this handle.
class ServiceHandle final : public HotkeyHandle {
 public:
  explicit ServiceHandle(std::unique_ptr<mu::hotkey::HotkeyService> service) : service_(std::move(service)) {}
  mu::core::Receiver<mu::core::HotkeyEvent> events() override { return service_->events; }
  void set_combo(const mu::core::KeyCombo& combo) override { (void)mu::hotkey::set_hotkey_combo(*service_, combo); }

 private:
  std::unique_ptr<mu::hotkey::HotkeyService> service_;
};

// Without a display there is nothing to insert into; each dictation then
// reports why instead of the worker refusing to start.
class UnreachableInserter final : public mu::core::TextInserter {
 public:
  explicit UnreachableInserter(CoreError error) : error_(std::move(error)) {}
  Result<mu::core::InsertOutcome> insert(std::string_view) override { return std::unexpected(error_); }

 private:
  CoreError error_;
};

std::unique_ptr<mu::core::TextInserter> system_inserter(const InserterTuning& tuning) {
  mu::insert::InserterSettings settings;
  settings.restore_delay = tuning.restore_delay;
  settings.modifier_wait = tuning.modifier_wait;
  settings.prefer_paste = tuning.prefer_paste;
  auto inserter = mu::insert::make_system_inserter(settings);
  if (inserter) return std::move(*inserter);
  mu::core::log::warn("murmel_lib::platform", "cannot reach the desktop for text insertion",
                      {{"error", inserter.error().display()}});
  return std::make_unique<UnreachableInserter>(inserter.error());
}

}  // namespace

// Pairs are keyed by the address of the shell's cell, not its content. The first call for a cell
// makes its twin and later calls return the same one.
std::shared_ptr<mu::cloud::OnlineCell> OnlineTwins::twin(const OnlineCell& shell) {
  std::lock_guard lock(mutex_);
  auto& cell = twins_[&shell];
  if (!cell) cell = std::make_shared<mu::cloud::OnlineCell>();
  return cell;
}

void OnlineTwins::refresh(OnlineCell& shell, const mu::core::Settings& settings,
                          const std::optional<std::string>& key, const std::shared_ptr<mu::store::Database>& store) {
  // twin() takes mutex_ itself and has released it again before the lock below is taken.
  auto cell = twin(shell);
  // Held to the end, so that two refreshes cannot interleave and leave the shell's cell with the
  // older result. A call to twin() waits meanwhile.
  std::lock_guard one_at_a_time(mutex_);
  mu::cloud::refresh_online_state(*cell, settings, key, store, options_);
  mu::cloud::OnlineState fresh;
  {
    // Copies under a shared lock and lets go before shell.mutex is taken, so the two cells are
    // never locked together.
    std::shared_lock read(cell->mutex);
    fresh = cell->state;
  }
  OnlineState mirrored{std::move(fresh.hint_words), shell_client(std::move(fresh.client)), fresh.flag};
  // The new state is built beforehand, so readers of the shell's cell are held up only for the
  // move and never see half of it.
  std::unique_lock write(shell.mutex);
  shell.state = std::move(mirrored);
}

// The functions that need the twins each hold a shared pointer to them, so the pairs last as long
// as any of these functions does.
OnlineGlue cloud_glue(std::shared_ptr<OnlineTwins> twins) {
  OnlineGlue glue;
  // The transcriber gets the twin, not the shell's cell; online is used only to find it and must
  // not be null.
  glue.hybrid = [twins](std::unique_ptr<mu::core::Transcriber> local, std::shared_ptr<OnlineCell> online)
      -> std::unique_ptr<mu::core::Transcriber> {
    return std::make_unique<mu::cloud::HybridTranscriber>(std::move(local), twins->twin(*online));
  };
  glue.refresh = [twins](OnlineCell& online, const mu::core::Settings& settings, const std::optional<std::string>& key,
                         const std::shared_ptr<mu::store::Database>& store) {
    twins->refresh(online, settings, key, store);
  };
  glue.make_client = [](const std::optional<std::string>& key, const mu::core::CloudSettings& cloud,
                        const std::shared_ptr<mu::store::Database>& store) {
    // Without a store the sink stays null and the client is made without a place for receipts.
    std::shared_ptr<mu::cloud::ReceiptSink> receipts;
    if (store) receipts = std::make_shared<mu::cloud::StoreReceiptSink>(store);
    return shell_client(mu::cloud::make_online_client(key, cloud, std::move(receipts)));
  };
  glue.load_api_key = [](CredentialStore& store) { return mu::cloud::load_api_key(store); };
  glue.delete_api_key = [](CredentialStore& store) { return mu::cloud::delete_api_key(store); };
  glue.check_service_address = [](std::string_view address) { return mu::cloud::check_service_address(address); };
  return glue;
}

// The credential store, capture facility and detection platform are made right here, once. The
// inserter, hotkey service and labeller are made on each call of their functions.
Platform linux_platform() {
  Platform platform;
  platform.spawn_audio = audio_threads(mu::audio::system_capture_facility());
  platform.make_inserter = system_inserter;
  // Unlike the inserter, a hotkey that cannot start has no substitute: the error goes back to the
  // caller.
  platform.start_hotkey = [](const mu::core::KeyCombo& combo) -> Result<std::unique_ptr<HotkeyHandle>> {
    auto service = mu::hotkey::start_hotkey(combo);
    if (!service) return std::unexpected(service.error());
    return std::make_unique<ServiceHandle>(std::move(*service));
  };
  platform.make_labeller = [](const std::filesystem::path& models_dir, std::vector<mu::asr::ModelEntry> catalogue)
      -> std::unique_ptr<mu::core::SpeakerLabeller> {
    return std::make_unique<mu::asr::VoicePrintLabeller>(models_dir, std::move(catalogue));
  };
  platform.credentials = mu::cloud::secret_service_store();
  platform.online = cloud_glue();
  // One platform for every cycle, so that its sound-server connection lasts.
  platform.detect_meeting_app = [detect = std::make_shared<mu::detect::DetectPlatform>(mu::detect::system_platform())] {
    return mu::detect::detect_meeting_app(*detect);
  };
  return platform;
}

}  // namespace murmel
