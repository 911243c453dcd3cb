/*
 * Runs the model commands against an HTTPS server on the local machine. The set-up rewrites
 * catalogue entries so that their addresses, hashes and sizes match generated bytes, and adds one
 * model whose reply stops part way. A download command replies as soon as the work has begun; the
 * outcome arrives later as a desktop event, which the tests poll for. The stalled model keeps a
 * download open long enough to check overlaps, cancelling and quitting.
 */
#include <fstream>
#include <map>

#include "command_fixture.h"
#include "mu/asr/testing/https_server.h"
#include "mu/audio/devices.h"
#include "mu/core/testing/log_capture.h"

namespace murmel::commands {
namespace {

using mu::asr::ModelEntry;
using mu::asr::ModelFile;
using mu::asr::testing::HttpsServer;
using mu::asr::testing::ServerReply;
using testing::Answer;
using testing::error;
using testing::eventually;
using testing::ok;

constexpr std::string_view kSpeech = "moonshine-base-en-int8";     // the selected speech model
constexpr std::string_view kWriting = "qwen2.5-1.5b-instruct-q4";  // the selected writing model
constexpr std::string_view kStalls = "stalling-model";             // its server never finishes

// The built-in catalogue with the two selected models and one more served by
// a loopback server.
class ModelCommandsTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    // The handler looks paths up when a request comes in, so the bodies can be filled after the
    // server has started. They have to be, because serve needs the running server to build its
    // addresses.
    auto started = HttpsServer::start(certs.path(), [this](const mu::asr::testing::ServerRequest& request, int) {
      auto it = bodies.find(request.path);
      if (it == bodies.end()) return ServerReply::status_only(404);
      ServerReply reply = ServerReply::file(it->second, request);
      if (request.path.starts_with("/stall/")) {
        // Stops 1000 bytes into a body of 307200 and leaves the connection hanging, so the
        // download neither finishes nor fails by itself.
        reply.drop_at = 1000;
        reply.stall = true;
      }
      return reply;
    });
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    // The server's certificate comes from the test's own authority, which the client must be given
    // or the TLS handshake fails.
    context->download_options.ca_file = server->ca_file();
    // Waits requested through this hook return at once, so they cost the tests no time.
    context->download_options.sleep = [](std::chrono::seconds) {};
    manage();
    std::vector<ModelEntry> catalogue;
    for (ModelEntry e : state->catalogue) {
      if (e.id == kSpeech || e.id == kWriting) e.files = serve(e.id, 2, "/files/");
      catalogue.push_back(std::move(e));
    }
    // Taken as a copy, because the push_back below may move the vector's elements and leave a
    // pointer into it dangling.
    ModelEntry stalls = *mu::asr::find_model(catalogue, kSpeech);
    stalls.id = kStalls;
    stalls.note.reset();
    stalls.files = serve(stalls.id, 1, "/stall/");
    catalogue.push_back(stalls);
    state->catalogue = catalogue;
  }
  // Lets the stalled reply go before joining the downloads that may be waiting on it. Both checks
  // are needed since a failed set-up can end before the server or the state exists.
  void TearDown() override {
    if (server) server->release();
    if (state) state->downloads.cancel_all_and_join();
  }

  // Registers the bodies and returns catalogue entries that agree with them. For the speech model
  // with a count of 2, the paths end in part0.bin and part1.bin, and the different seeds 7 and 8
  // give the parts different bytes.
  std::vector<ModelFile> serve(std::string_view id, int count, const std::string& prefix) {
    std::vector<ModelFile> files;
    for (int i = 0; i < count; ++i) {
      const std::string name = "part" + std::to_string(i) + ".bin";
      auto bytes = std::make_shared<const std::string>(mu::asr::testing::test_bytes(300 * 1024, i + 7));
      const std::string path = prefix + std::string(id) + "/" + name;
      bodies[path] = bytes;
      files.push_back({name, server->url(path), mu::asr::testing::sha256_hex(*bytes), bytes->size()});
    }
    return files;
  }

  Answer download(std::string_view id) {
    return call("download_model_cmd", "{\"modelId\":\"" + std::string(id) + "\"}");
  }
  // The "model-finished" payload of `id`, once there is one.
  std::optional<nlohmann::json> finished(std::string_view id) {
    // Returns the first matching event, so for a model downloaded twice it would still give the
    // earlier result.
    for (const auto& e : desktop().emitted()) {
      if (e.event != "model-finished") continue;
      auto j = nlohmann::json::parse(e.json);
      if (j["model_id"] == id) return j;
    }
    return std::nullopt;
  }
  nlohmann::json listing(std::string_view id) {
    const Answer a = call("list_models");
    EXPECT_TRUE(a.ok) << a.payload;
    for (const auto& row : nlohmann::json::parse(a.payload)) {
      if (row["id"] == id) return row;
    }
    ADD_FAILURE() << "no row " << id;
    return {};
  }
  // The id must be in the catalogue, as the lookup result is dereferenced unchecked. The reference
  // points into the state's catalogue and ends when that is replaced.
  const ModelEntry& entry(std::string_view id) { return *mu::asr::find_model(state->catalogue, id); }

  mu::core::testing::TempDir certs{"mu-commands-certs"};
  std::map<std::string, std::shared_ptr<const std::string>> bodies;
  // Declared after the bodies, so it is destroyed before them and its handler can't read a map
  // that is already gone.
  std::unique_ptr<HttpsServer> server;
};

TEST_F(ModelCommandsTest, ListsRowsWithTheirInstallState) {
  const auto& speech = entry(kSpeech);
  EXPECT_EQ(listing(kSpeech)["status"], "missing");
  const auto dir = state->models_dir / speech.id;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / speech.files[0].name, std::ios::binary).close();
  // One of the two files now has its listed name and size, which makes the model incomplete rather
  // than missing. The content is only zeros: the listing goes by size and doesn't check the hash.
  std::filesystem::resize_file(dir / speech.files[0].name, speech.files[0].size);
  EXPECT_EQ(listing(kSpeech)["status"], "incomplete");
  std::ofstream(dir / speech.files[1].name, std::ios::binary).close();
  std::filesystem::resize_file(dir / speech.files[1].name, speech.files[1].size);

  const auto row = listing(kSpeech);
  EXPECT_EQ(row["status"], "ready");
  EXPECT_EQ(row["kind"], "speech");
  EXPECT_EQ(row["downloading"], false);
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  // The raw text is searched because parsing into this JSON type sorts the keys and would hide
  // their order.
  const auto raw = call("list_models").payload;
  EXPECT_NE(raw.find("{\"id\":\"" + speech.id + "\",\"name\":"), std::string::npos);
  EXPECT_NE(raw.find("\"note\":\"\",\"status\":\"missing\",\"downloading\":false}"), std::string::npos);
  EXPECT_EQ(listing(kWriting)["kind"], "writing");
  // This model's note was cleared in the set-up; it must be listed as an empty string, not as
  // null.
  EXPECT_EQ(listing(kStalls)["note"], "");
}

TEST_F(ModelCommandsTest, ListsLanguagesAndDevices) {
  const auto languages = nlohmann::json::parse(call("list_languages").payload);
  ASSERT_EQ(languages.size(), 43u);
  EXPECT_EQ(languages.front().dump(), "{\"code\":\"en\",\"name\":\"English\",\"native\":\"English\"}");
  EXPECT_EQ(languages.back()["code"], "sw");

  auto devices = mu::audio::list_audio_devices(*fakes->facility);
  ASSERT_TRUE(devices);
  const auto listed = nlohmann::json::parse(call("list_input_devices").payload);
  // The command must list as many devices as the fake audio facility reports, beginning with the
  // same one.
  ASSERT_EQ(listed.size(), devices->size());
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(listed[0]["id"], (*devices)[0].id);
  EXPECT_EQ(listed[0].size(), 3u);
}

TEST_F(ModelCommandsTest, DownloadsReportAndReloadOnlyTheSelectedSpeechModel) {
  mu::core::testing::LogCapture logs;
  ASSERT_EQ(download(kWriting), ok("null"));
  // The command has already replied, but the download runs on in the background, so its end is
  // awaited through the event.
  ASSERT_TRUE(eventually([&] { return finished(kWriting).has_value(); }));
  EXPECT_TRUE((*finished(kWriting))["error"].is_null());
  EXPECT_EQ(listing(kWriting)["status"], "ready");
  EXPECT_EQ(listing(kWriting)["downloading"], false);

  ASSERT_EQ(download(kSpeech), ok("null"));
  ASSERT_TRUE(eventually([&] { return finished(kSpeech).has_value(); }));
  // Once "model-finished" is out, the listing no longer says downloading.
  EXPECT_EQ(listing(kSpeech)["downloading"], false);
  EXPECT_EQ(listing(kSpeech)["status"], "ready");
  EXPECT_GE(emitted("model-progress"), 2u);
  bool ordered_progress = false;
  for (const auto& e : desktop().emitted()) {
    if (e.event == "model-progress") ordered_progress = e.json.starts_with("{\"model_id\":");
  }
  EXPECT_TRUE(ordered_progress);

  // The worker's queue is in order: after shutdown every reload has run.
  state->downloads.cancel_all_and_join();
  state->engine.shutdown();
  // The recogniser knows the built-in files, not the test's: each reload ends
  // as a load that fails or as a load of the fake engine.
  const std::size_t reloads = logs.find("model warm-up failed").size() + fakes->engines->loads.size();
  // Two models were downloaded, yet just one reload is expected, the one for the selected speech
  // model.
  EXPECT_EQ(reloads, 1u);
  EXPECT_EQ(logs.find("model download finished", "murmel_lib::commands::models").size(), 2u);
}

TEST_F(ModelCommandsTest, OneDownloadPerModelCancelledOnRequest) {
  ASSERT_EQ(download(kStalls), ok("null"));
  // Makes sure the download is in the middle of its body, so the refusals below meet one that is
  // really running.
  ASSERT_TRUE(server->wait_for_stall());
  EXPECT_EQ(download(kStalls), error("that model is already downloading"));
  EXPECT_EQ(listing(kStalls)["downloading"], true);
  EXPECT_EQ(call("remove_model", "{\"modelId\":\"stalling-model\"}"), error("cancel the download first"));
  // Another model downloads beside it.
  ASSERT_EQ(download(kWriting), ok("null"));
  ASSERT_TRUE(eventually([&] { return finished(kWriting).has_value(); }));

  // Cancelling a model that isn't downloading is accepted and does nothing.
  EXPECT_EQ(call("cancel_download", "{\"modelId\":\"nothing-running\"}"), ok("null"));
  EXPECT_EQ(call("cancel_download", "{\"modelId\":\"stalling-model\"}"), ok("null"));
  ASSERT_TRUE(eventually([&] { return finished(kStalls).has_value(); }));
  // A cancelled download still sends its final event, with the cancellation as the error, so a
  // listener learns that it ended.
  EXPECT_EQ((*finished(kStalls))["error"], "speech model unavailable: download cancelled");
  EXPECT_EQ(listing(kStalls)["downloading"], false);
}

TEST_F(ModelCommandsTest, QuitJoinsAStalledDownload) {
  ASSERT_EQ(download(kStalls), ok("null"));
  ASSERT_TRUE(server->wait_for_stall());
  const auto start = std::chrono::steady_clock::now();
  state->downloads.cancel_all_and_join();
  // The download checks its flag while the body stalls; generous for loaded machines.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(state->downloads.running(std::string(kStalls)));
}

TEST_F(ModelCommandsTest, RefusalsTouchNothing) {
  // Makes the start of the thread fail, after which the model must not stay marked as running. The
  // successful download of the same model at the end depends on that.
  context->spawn_thread = [](std::string, std::function<void()>) -> std::expected<std::jthread, std::string> {
    return std::unexpected(std::string("Resource temporarily unavailable"));
  };
  EXPECT_EQ(download(kSpeech), error("cannot start download: Resource temporarily unavailable"));
  EXPECT_FALSE(state->downloads.running(std::string(kSpeech)));
  // Ids must match a catalogue entry exactly, including case. A path-like id is refused as unknown
  // before it can become part of a folder name.
  EXPECT_EQ(download("../../etc"), error("unknown model"));
  EXPECT_EQ(download("MOONSHINE-BASE-EN-INT8"), error("unknown model"));
  EXPECT_EQ(call("remove_model", "{\"modelId\":\"../models\"}"), error("unknown model"));
  EXPECT_TRUE(server->requests().empty());
  *context = default_context();
  // The fresh context has lost the certificate file from the set-up, and without it the next
  // download could not connect.
  context->download_options.ca_file = server->ca_file();
  ASSERT_EQ(download(kSpeech), ok("null"));
  ASSERT_TRUE(eventually([&] { return finished(kSpeech).has_value(); }));
}

TEST_F(ModelCommandsTest, RemoveDeletesTheFolderAndKeepsTheSelection) {
  // Nothing is installed yet, and removing an absent model still succeeds.
  EXPECT_EQ(call("remove_model", "{\"modelId\":\"moonshine-base-en-int8\"}"), ok("null"));
  const auto dir = state->models_dir / std::string(kSpeech);
  // A nested folder with a file the catalogue doesn't list shows that the whole tree goes, not
  // just the model's own files.
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "x").put('x');
  EXPECT_EQ(call("remove_model", "{\"modelId\":\"moonshine-base-en-int8\"}"), ok("null"));
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(state->settings.get().model_id, kSpeech);
}

}  // namespace
}  // namespace murmel::commands
