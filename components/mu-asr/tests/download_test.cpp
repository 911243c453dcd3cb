/*
 * Runs download_model against an HTTPS server that the test starts and scripts, and checks what is
 * left on disk, which requests came in, and which errors, pauses, reports and log lines resulted.
 * The Download fixture supplies a temporary folder, a fake clock and a sleep that only records, so
 * retries take no real time. A test calls serve first, because entry and options ask the running
 * server for its address and certificate file. StalledDownload moves the download to a second
 * thread, so a test can act while a response hangs.
 */
#include "mu/asr/download.h"
#include "mu/asr/model_files.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "mu/asr/testing/https_server.h"
#include "mu/core/testing/fake_clock.h"
#include "mu/core/testing/log_capture.h"
#include "mu/core/testing/temp_dir.h"

namespace mu::asr {
namespace {

namespace fs = std::filesystem;
using testing::HttpsServer;
using testing::ServerReply;
using testing::ServerRequest;

using Sleeps = std::vector<std::chrono::seconds>;
const std::optional<std::string> kWhole;  // a request without "Range"

constexpr std::size_t kSize = 300'000;  // several 64 KiB pieces, more than one report step

// A file that cannot be opened reads as an empty string, so a comparison with expected bytes fails
// instead of throwing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary and closes at the end of its statement, so the bytes are in the file
// before the caller starts a download.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Tests set the hooks on_sleep_ and on_report_ to act in the middle of a download, for example to
// cancel it. The models folder is not created here; the download has to do that itself.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.emplace("mu-asr-download");
    root_ = dir_->path();
    fs::create_directories(root_ / "tls");
    models_ = root_ / "models";
  }
  // The server was started with a folder inside dir_, so it goes first and the folder is removed
  // after it.
  void TearDown() override {
    server_.reset();
    dir_.reset();
  }

  // A server that cannot start ends the test (GoogleTest reports the exception).
  void serve(HttpsServer::Script script) {
    auto server = HttpsServer::start(root_ / "tls", std::move(script));
    if (!server) throw std::runtime_error("the test server did not start: " + server.error());
    server_ = std::move(*server);
  }

  // Serves `bytes` at every path, with ranges.
  void serve_file(std::string bytes) {
    // The script runs after this function has returned, so it has to share ownership of the bytes.
    // Copies of the lambda then point to one buffer.
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    serve([shared](const ServerRequest& r, int) { return ServerReply::file(shared, r); });
  }

  // Builds the entry from the bytes the test holds to be right, not from what the server will
  // send. A script that sends something else therefore leads to an integrity failure. The server
  // has to be running, as its address goes into the entry; the byte pointers are used during the
  // call only.
  ModelEntry entry(std::vector<std::pair<std::string, const std::string*>> files) {
    ModelEntry e;
    e.id = "test-model";
    e.size_mb = 1;
    for (const auto& [name, bytes] : files) {
      e.files.push_back({name, server_->url("/" + name), testing::sha256_hex(*bytes), bytes->size()});
    }
    return e;
  }

  // The pause is recorded before the hook runs, so a hook can tell from the size of sleeps_ which
  // pause it is in. With trusted false the certificate file is left unset, and the test server's
  // certificate is then unknown to the client.
  DownloadOptions options(bool trusted = true) {
    DownloadOptions o;
    o.sleep = [this](std::chrono::seconds s) {
      sleeps_.push_back(s);
      if (on_sleep_) on_sleep_();
    };
    o.clock = clock_;
    if (trusted) o.ca_file = server_->ca_file();
    return o;
  }

  // Keeps each progress report before passing it to the hook, so a report that triggers a cancel
  // is in the list as well.
  core::Result<void> download(const ModelEntry& e, bool trusted = true) {
    return download_model(
        models_, e, cancel_,
        [this](const ModelProgress& p) {
          reports_.push_back(p);
          if (on_report_) on_report_(p);
        },
        options(trusted));
  }

  // Gives one item per recorded request, so a single comparison checks both the number of requests
  // and the offsets they asked for.
  std::vector<std::optional<std::string>> ranges() const {
    std::vector<std::optional<std::string>> out;
    for (const auto& r : server_->requests()) out.push_back(r.range);
    return out;
  }

  // The folder name is the id that entry() sets; the two have to agree.
  fs::path dir() const { return models_ / "test-model"; }

  std::optional<core::testing::TempDir> dir_;
  fs::path root_;
  fs::path models_;
  std::unique_ptr<HttpsServer> server_;
  std::shared_ptr<core::testing::FakeClock> clock_ = std::make_shared<core::testing::FakeClock>();
  // Atomic, because some tests set it from another thread than the one that downloads.
  std::atomic<bool> cancel_{false};
  // This list and reports_ have no lock. A test that downloads on a second thread has to join it
  // before reading them.
  Sleeps sleeps_;
  std::function<void()> on_sleep_;
  std::vector<ModelProgress> reports_;
  std::function<void(const ModelProgress&)> on_report_;
  core::testing::LogCapture logs_;
};

// One file, "weights.bin" (part "weights.part"), against a scripted server.
TEST_F(Download, Scenarios) {
  const std::string bytes = testing::test_bytes(kSize);
  std::string flipped = bytes;
  // One changed bit leaves the size as it was, so only the digest can tell the difference.
  flipped[kSize / 2] ^= 0x01;
  auto whole = std::make_shared<const std::string>(bytes);
  auto corrupt = std::make_shared<const std::string>(flipped);
  auto longer = std::make_shared<const std::string>(bytes + "tail");
  auto first_half = std::make_shared<const std::string>(bytes.substr(0, 150'000));

  // A body that announces the whole file but stops after 150,000 bytes.
  auto cut_short = [whole](const ServerRequest& r) {
    ServerReply reply = ServerReply::file(whole, r);
    reply.drop_at = 150'000;
    return reply;
  };

  // A row gives the state of the disk, the server's behaviour and all that must be seen
  // afterwards. The loop below treats the rows alike, so a new case needs only a new row.
  struct Scenario {
    const char* what;
    std::optional<std::string> part;   // on disk before the download
    std::optional<std::string> final;  // on disk before the download
    // The number counts the requests to this server from 1, which lets a script fail at first and
    // then recover.
    std::function<ServerReply(const ServerRequest&, int)> script;
    std::vector<std::optional<std::string>> ranges;  // expected requests
    std::string result;                              // empty: success; else the message
    std::vector<std::string> retried;                // the message of each retried attempt, or its prefix + "..."
    std::optional<std::size_t> part_after;           // expected part length; none: no part left
    bool final_after;                                // the verified file is in place
  };
  const auto file = [whole](const ServerRequest& r, int) { return ServerReply::file(whole, r); };
  const Scenario scenarios[] = {
      {"fresh download", {}, {}, file, {kWhole}, "", {}, {}, true},
      {"resume from a part", bytes.substr(0, 100'000), {}, file, {"bytes=100000-"}, "", {}, {}, true},
      {"part longer than the file is dropped", bytes + "xx", {}, file, {kWhole}, "", {}, {}, true},
      {"complete part is checked, not requested", bytes, {}, file, {}, "", {}, {}, true},
      {"complete part with wrong bytes",
       flipped,
       {},
       file,
       {},
       "weights.bin failed its integrity check",
       {},
       {},
       false},
      {"verified final file is kept", {}, bytes, file, {}, "", {}, {}, true},
      {"final file with a wrong digest is replaced", {}, flipped, file, {kWhole}, "", {}, {}, true},
      {"final file of another size is replaced", {}, bytes.substr(1), file, {kWhole}, "", {}, {}, true},
      {"200 to a range request starts over",
       bytes.substr(0, 100'000),
       {},
       [whole](const ServerRequest& r, int) {
         // The request is passed on without its range, so the reply is the whole file although a
         // range was asked for. The part on disk does not fit such an answer, and the next request
         // asks for everything.
         return ServerReply::file(whole, ServerRequest{r.origin, r.path, {}, {}});
       },
       {"bytes=100000-", kWhole},
       "",
       {"server does not support resume"},
       {},
       true},
      {"short body resumes",
       {},
       {},
       [=](const ServerRequest& r, int n) { return n == 1 ? cut_short(r) : ServerReply::file(whole, r); },
       {kWhole, "bytes=150000-"},
       "",
       {"download interrupted: ..."},
       {},
       true},
      {"answer that drops before its body",
       {},
       {},
       [=](const ServerRequest& r, int n) {
         ServerReply reply = ServerReply::file(whole, r);
         // Nothing of the body arrives, so there is nothing to resume from and the second request
         // is again for the whole file.
         if (n == 1) reply.drop_at = 0;
         return reply;
       },
       {kWhole, kWhole},
       "",
       {"download interrupted: ..."},
       {},
       true},
      {"200 to a range request that drops before its body",
       bytes.substr(0, 100'000),
       {},
       [whole](const ServerRequest& r, int n) {
         ServerReply reply = ServerReply::file(whole, ServerRequest{r.origin, r.path, {}, {}});
         // No body arrives, yet the answer alone shows that the range was ignored. The second
         // request without a range proves that the old part was given up at that point.
         if (n == 1) reply.drop_at = 0;
         return reply;
       },
       {"bytes=100000-", kWhole},
       "",
       {"server does not support resume"},
       {},
       true},
      {"body that ends early resumes",
       {},
       {},
       [=](const ServerRequest& r, int n) {
         // The first answer is complete in itself, only 150,000 bytes long. The transfer reports
         // no error, so the shortage shows only against the size in the entry.
         return n == 1 ? ServerReply::file(first_half, r) : ServerReply::file(whole, r);
       },
       {kWhole, "bytes=150000-"},
       "",
       {"weights.bin ended early"},
       {},
       true},
      {"body longer than the file",
       {},
       {},
       [longer](const ServerRequest& r, int) { return ServerReply::file(longer, r); },
       {kWhole},
       "weights.bin failed its integrity check",
       {},
       {},
       false},
      {"wrong bytes",
       {},
       {},
       [corrupt](const ServerRequest& r, int) { return ServerReply::file(corrupt, r); },
       {kWhole},
       "weights.bin failed its integrity check",
       {},
       {},
       false},
      {"server errors are retried",
       {},
       {},
       [=](const ServerRequest& r, int n) {
         // Requests 1 and 2 fail and the third succeeds, so two warnings and two pauses are
         // expected.
         return n <= 2 ? ServerReply::status_only(503) : ServerReply::file(whole, r);
       },
       {kWhole, kWhole, kWhole},
       "",
       {"download failed: The requested URL returned error: 503",
        "download failed: The requested URL returned error: 503"},
       {},
       true},
      {"five failures give the last message",
       {},
       {},
       [](const ServerRequest&, int n) { return ServerReply::status_only(n < 5 ? 503 : 404); },
       {kWhole, kWhole, kWhole, kWhole, kWhole},
       "download failed: The requested URL returned error: 404",
       {"download failed: ...", "download failed: ...", "download failed: ...", "download failed: ...",
        "download failed: The requested URL returned error: 404"},
       {},
       false},
      {"an error answer to a range keeps the part",
       bytes.substr(0, 100'000),
       {},
       [](const ServerRequest&, int) { return ServerReply::status_only(416); },
       {"bytes=100000-", "bytes=100000-", "bytes=100000-", "bytes=100000-", "bytes=100000-"},
       "download failed: The requested URL returned error: 416",
       std::vector<std::string>(5, "download failed: The requested URL returned error: 416"),
       100'000,
       false},
      {"a success that is no 2xx answer is retried",
       {},
       {},
       [=](const ServerRequest& r, int n) {
         // 304 is not an error status, so the message used for 4xx and 5xx does not apply, and
         // without a check of its own the empty answer could pass for a file.
         return n == 1 ? ServerReply::status_only(304) : ServerReply::file(whole, r);
       },
       {kWhole, kWhole},
       "",
       {"download failed: unexpected HTTP status 304"},
       {},
       true},
  };

  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.what);
    // Each row gets a new server, so the request numbers start at 1 again and requests() holds
    // this row's requests only.
    serve(s.script);
    // Must come before the files of the row are written, or parts and finished files of the
    // previous row would be found.
    fs::remove_all(models_);
    sleeps_.clear();
    logs_.sink().clear();
    if (s.part) write_file(dir() / "weights.part", *s.part);
    if (s.final) write_file(dir() / "weights.bin", *s.final);

    auto done = download(entry({{"weights.bin", &bytes}}));

    if (s.result.empty()) {
      EXPECT_TRUE(done.has_value()) << done.error().display();
    } else {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error(), core::CoreError::model(s.result));
    }
    EXPECT_EQ(ranges(), s.ranges);
    for (const auto& r : server_->requests()) EXPECT_EQ(r.user_agent, "Murmel-model-downloader");
    const auto warnings = logs_.find("download attempt failed");
    // Stops the test on a difference, as the loop uses the index in both lists.
    ASSERT_EQ(warnings.size(), s.retried.size());
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      const std::string error = warnings[i].field_text("error").value_or("");
      const std::string& want = s.retried[i];
      if (want.ends_with("...")) {
        EXPECT_TRUE(error.starts_with(want.substr(0, want.size() - 3))) << error;
      } else {
        EXPECT_EQ(error, want);
      }
    }
    // No pause follows the last attempt.
    EXPECT_EQ(sleeps_.size(), std::min<std::size_t>(s.retried.size(), 4));
    EXPECT_EQ(fs::exists(dir() / "weights.part"), s.part_after.has_value());
    if (s.part_after) {
      EXPECT_EQ(fs::file_size(dir() / "weights.part"), *s.part_after);
    }
    if (s.final_after) {
      EXPECT_EQ(read_file(dir() / "weights.bin"), bytes);
    } else if (!s.final) {
      EXPECT_FALSE(fs::exists(dir() / "weights.bin"));
    }
    server_.reset();
  }
}

// Uses a server that fails each time, so the full series of five attempts can be seen in the log
// and in the pauses.
TEST_F(Download, RetriesAreLoggedAndAfterTheLastOneTheDownloadStops) {
  serve([](const ServerRequest&, int) { return ServerReply::status_only(500); });
  const std::string bytes = testing::test_bytes(10);
  auto done = download(entry({{"a.bin", &bytes}}));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "download failed: The requested URL returned error: 500");

  const auto start = logs_.find("downloading model", "mu_asr::download");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0].level, core::log::Level::Info);
  EXPECT_EQ(start[0].field_text("model"), "test-model");
  EXPECT_EQ(start[0].field_text("mb"), "1");
  const auto warnings = logs_.find("download attempt failed", "mu_asr::download");
  ASSERT_EQ(warnings.size(), 5u);
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    EXPECT_EQ(warnings[i].level, core::log::Level::Warn);
    EXPECT_EQ(warnings[i].field_text("file"), "a.bin");
    // Attempts are numbered from 1 in the log.
    EXPECT_EQ(warnings[i].field_text("attempt"), std::to_string(i + 1));
    EXPECT_EQ(warnings[i].field_text("error"), "download failed: The requested URL returned error: 500");
  }
  // The pause grows by two seconds with each failure: 2, 4, 6 and 8 seconds after attempts 1 to 4,
  // and none after the fifth.
  EXPECT_EQ(sleeps_, (Sleeps{std::chrono::seconds(2), std::chrono::seconds(4), std::chrono::seconds(6),
                             std::chrono::seconds(8)}));
}

TEST_F(Download, FinalFailuresAreNeitherRetriedNorLogged) {
  const std::string bytes = testing::test_bytes(1000);
  // The same length with other content, so the transfer succeeds and only the digest is wrong.
  // Trying again is not expected to help, hence no pause and no warning.
  serve_file(testing::test_bytes(1000, 2));
  auto done = download(entry({{"a.bin", &bytes}}));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "a.bin failed its integrity check");
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_FALSE(logs_.has("download attempt failed"));
}

TEST_F(Download, SeveralFilesWithASubFolder) {
  const std::string a = testing::test_bytes(kSize, 1);
  const std::string b = testing::test_bytes(70'000, 2);
  auto shared_a = std::make_shared<const std::string>(a);
  auto shared_b = std::make_shared<const std::string>(b);
  // Chooses the body by path, so a file stored under the wrong name would fail its digest check.
  serve([=](const ServerRequest& r, int) { return ServerReply::file(r.path == "/a.onnx" ? shared_a : shared_b, r); });
  const ModelEntry e = entry({{"a.onnx", &a}, {"tokenizer/vocab.json", &b}});
  ASSERT_TRUE(download(e).has_value());
  EXPECT_EQ(read_file(dir() / "a.onnx"), a);
  EXPECT_EQ(read_file(dir() / "tokenizer/vocab.json"), b);
  EXPECT_EQ(install_state(models_, e), InstallState::Ready);
  // Verified as it arrived: the first load hashes nothing.
  EXPECT_TRUE(model_stamp_matches(models_, e));

  // Reports every 256 KiB of the current file and at each file's end, counting finished files.
  const std::uint64_t total = a.size() + b.size();
  // The first file has 300,000 bytes and reports once after 262,144 and once at its end. The
  // second has 70,000, less than a step, and reports only at its end, where the count reaches
  // 370,000.
  ASSERT_EQ(reports_.size(), 3u);
  EXPECT_GE(reports_[0].bytes_done, 262'144u);
  // Arrival in pieces may carry the first report past the step, so its value is given as a range
  // and not as one number.
  EXPECT_LT(reports_[0].bytes_done, a.size());
  EXPECT_EQ(reports_[1].bytes_done, a.size());
  EXPECT_EQ(reports_[2].bytes_done, total);
  for (const auto& p : reports_) {
    EXPECT_EQ(p.model_id, "test-model");
    EXPECT_EQ(p.bytes_total, total);
  }

  // Everything present and verified: nothing is fetched, one report per file.
  reports_.clear();
  // The same server goes on counting, so the number is taken before the second download and
  // compared afterwards.
  const auto requests_before = server_->requests().size();
  ASSERT_TRUE(download(e).has_value());
  EXPECT_EQ(server_->requests().size(), requests_before);
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[0].bytes_done, a.size());
  EXPECT_EQ(reports_[1].bytes_done, total);
}

TEST_F(Download, PartFileOfASubFolderFileAndFinishedFilesStay) {
  const std::string a = testing::test_bytes(1000, 1);
  const std::string b = testing::test_bytes(2000, 2);
  auto shared_a = std::make_shared<const std::string>(a);
  auto shared_b = std::make_shared<const std::string>(b);
  serve([=](const ServerRequest& r, int) {
    return r.path == "/a.txt" ? ServerReply::file(shared_a, r) : ServerReply::file(shared_b, r);
  });
  ModelEntry e = entry({{"a.txt", &a}, {"tokenizer/vocab.json", &b}});
  // The part of tokenizer/vocab.json lies next to it in the sub-folder, with the extension
  // replaced.
  write_file(dir() / "tokenizer/vocab.part", b.substr(0, 500));
  ASSERT_TRUE(download(e).has_value());
  // The first file is fetched whole and the second from byte 500. The ranges also show that the
  // files are fetched in the order of the entry.
  EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{kWhole, "bytes=500-"}));
  EXPECT_FALSE(fs::exists(dir() / "tokenizer/vocab.part"));

  // A later file that fails for good leaves the earlier ones in place.
  fs::remove(dir() / "tokenizer/vocab.json");
  // The server still sends the bytes of b, but the entry now asks for a digest they do not have.
  e.files[1].sha256 = std::string(64, '0');
  auto done = download(e);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "tokenizer/vocab.json failed its integrity check");
  EXPECT_EQ(read_file(dir() / "a.txt"), a);
}

// Pins down when reports are sent. One is due when at least 262,144 bytes were added since the
// last report, and one at the end of the file; when both fall on the same byte there is only one.
TEST_F(Download, ReportPacing) {
  struct Case {
    std::size_t size;
    std::size_t part;  // bytes already in the part file
    std::size_t reports;
  };
  const Case cases[] = {
      {262'144, 0, 1},                           // exactly one step: only the end
      {262'145, 0, 2},                           // one step, then the end
      {1'048'576, 0, 4},                         // four steps, the last one being the end
      {100, 0, 1},       {600'000, 500'000, 2},  // the resumed part already counts as grown
      {0, 0, 1},                                 // an empty file is fetched too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string bytes = testing::test_bytes(c.size);
    serve_file(bytes);
    fs::remove_all(models_);
    reports_.clear();
    // With 500,000 of 600,000 bytes on disk, the first new piece is already more than a step above
    // zero and is reported, and the end is the second report. Were the part counted as reported,
    // the remaining 100,000 bytes would give one report only.
    if (c.part) write_file(dir() / "f.part", bytes.substr(0, c.part));
    ASSERT_TRUE(download(entry({{"f.bin", &bytes}})).has_value());
    ASSERT_EQ(reports_.size(), c.reports);
    std::uint64_t previous = 0;
    // The last report is left out, because the end of the file may come less than a full step
    // after the one before.
    for (std::size_t i = 0; i + 1 < reports_.size(); ++i) {
      EXPECT_GE(reports_[i].bytes_done, previous + 262'144);
      previous = reports_[i].bytes_done;
    }
    EXPECT_EQ(reports_.back().bytes_done, c.size);
    server_.reset();
  }
}

TEST_F(Download, CancelWithinOnePieceThenResume) {
  const std::string bytes = testing::test_bytes(1'048'576);
  serve_file(bytes);
  const ModelEntry e = entry({{"big.bin", &bytes}});
  std::uint64_t at_cancel = 0;
  // Cancels from inside the first report, so the flag is set while the transfer is running and the
  // amount at that moment is known.
  on_report_ = [&](const ModelProgress& p) {
    at_cancel = p.bytes_done;
    cancel_ = true;
  };
  auto done = download(e);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), core::CoreError::model("download cancelled"));
  // A cancel is not a failed attempt: no pause is started for it.
  EXPECT_TRUE(sleeps_.empty());
  ASSERT_TRUE(fs::exists(dir() / "big.part"));
  // The flag is tested after every piece: the part holds what the last report counted.
  EXPECT_EQ(fs::file_size(dir() / "big.part"), at_cancel);
  EXPECT_LT(at_cancel, bytes.size());

  // The hook would cancel the second download as well, and the flag stays set until someone clears
  // it.
  on_report_ = nullptr;
  cancel_ = false;
  ASSERT_TRUE(download(e).has_value());
  // The second download asks for exactly the bytes after those kept in the part.
  EXPECT_EQ(server_->requests().back().range, "bytes=" + std::to_string(at_cancel) + "-");
  EXPECT_EQ(read_file(dir() / "big.bin"), bytes);
}

// A 600,000-byte file whose first answer sends 300,000 bytes and then stalls;
// later requests are served whole.
class StalledDownload : public Download {
 protected:
  // Returns only when the download hangs in its first response. The entry and the hook are set
  // before the thread starts, because the thread uses them. The test then waits for a report and
  // for the server to say that it has stalled, so that a cancel or a jump of the clock comes in
  // the middle of the response.
  void SetUp() override {
    Download::SetUp();
    auto whole = std::make_shared<const std::string>(bytes_);
    serve([whole](const ServerRequest& r, int n) {
      ServerReply reply = ServerReply::file(whole, r);
      if (n == 1) {
        reply.drop_at = 300'000;
        reply.stall = true;
      }
      return reply;
    });
    entry_ = entry({{"w.bin", &bytes_}});
    on_report_ = [this, once = true](const ModelProgress&) mutable {
      // A promise can be set only once and throws on a second attempt, so later reports, as in the
      // resumed download, must skip this.
      if (std::exchange(once, false)) flowing_.set_value();
    };
    downloader_ = std::thread([this] { done_ = download(entry_); });
    // The first report comes once 256 KiB are in; the stall guarantees nothing more arrives.
    ASSERT_EQ(flowing_.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready)
        << "no progress report within 60 s";
    EXPECT_TRUE(server_->wait_for_stall());
  }
  void TearDown() override {
    // A download still waiting on the stalled server (a set-up that failed) ends by a cancel.
    cancel_ = true;
    // The thread uses the server and the folder, so it has to end before the base class removes
    // them. A std::thread destroyed while still joinable would end the whole program.
    if (downloader_.joinable()) downloader_.join();
    Download::TearDown();
  }

  const std::string bytes_ = testing::test_bytes(600'000);
  ModelEntry entry_;
  std::promise<void> flowing_;
  std::thread downloader_;
  // Written by the download thread, so tests read it only after the join.
  core::Result<void> done_;
};

TEST_F(StalledDownload, CancelEndsTheWait) {
  cancel_ = true;
  downloader_.join();
  ASSERT_FALSE(done_.has_value());
  EXPECT_EQ(done_.error().message, "download cancelled");
  const std::string part = read_file(dir() / "w.part");
  // At least the first report's 262,144 bytes are in the part, and no more than the 300,000 the
  // server sent. How much of the rest was written before the cancel is left open.
  EXPECT_GE(part.size(), 262'144u);
  EXPECT_LE(part.size(), 300'000u);
  EXPECT_EQ(part, bytes_.substr(0, part.size()));
}

TEST_F(StalledDownload, TimeLimitOnOneResponse) {
  // One second past the limit of 3600 seconds. The download was given the same clock object, so it
  // sees the jump while it waits. The attempt ends as interrupted and the next one finishes the
  // file.
  clock_->advance(std::chrono::seconds(3601));
  downloader_.join();
  EXPECT_TRUE(done_.has_value()) << done_.error().display();
  EXPECT_EQ(read_file(dir() / "w.bin"), bytes_);
  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  // The second answer resumes after whatever the first delivered.
  ASSERT_TRUE(requests[1].range.has_value());
  // Skips the six characters of "bytes="; the conversion stops at the "-", so "bytes=280000-"
  // gives 280000.
  const std::uint64_t offset = std::stoull(requests[1].range->substr(6));
  EXPECT_GE(offset, 262'144u);
  EXPECT_LE(offset, 300'000u);
  const auto warnings = logs_.find("download attempt failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field_text("error"), "download interrupted: no complete response within 3600 seconds");
}

TEST_F(Download, CancelDuringTheSleepBetweenAttempts) {
  serve([](const ServerRequest&, int) { return ServerReply::status_only(503); });
  const std::string bytes = testing::test_bytes(10);
  // Sets the flag in the first pause. The single recorded pause of 2 seconds shows that no second
  // failure followed.
  on_sleep_ = [this] { cancel_ = true; };
  auto done = download(entry({{"a.bin", &bytes}}));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "download cancelled");
  EXPECT_EQ(sleeps_, Sleeps{std::chrono::seconds(2)});
}

TEST_F(Download, CancelDuringTheLastPauseReportsTheCancel) {
  serve([](const ServerRequest&, int) { return ServerReply::status_only(500); });
  const std::string bytes = testing::test_bytes(10);
  on_sleep_ = [this] {
    // The pause is already recorded when the hook runs, so 4 means the last one, between the
    // fourth and the fifth attempt.
    if (sleeps_.size() == 4) cancel_ = true;
  };
  auto done = download(entry({{"a.bin", &bytes}}));
  ASSERT_FALSE(done.has_value());
  // The cancel is reported, not the server error of the fourth attempt, and the fifth request is
  // never sent.
  EXPECT_EQ(done.error().message, "download cancelled");
  EXPECT_EQ(server_->requests().size(), 4u);
}

// The real pause, not the recording one: a cancel in it ends the download at once.
TEST_F(Download, CancelEndsTheRealPauseWithinASecond) {
  serve([](const ServerRequest&, int) { return ServerReply::status_only(500); });
  const std::string bytes = testing::test_bytes(10);
  const ModelEntry e = entry({{"a.bin", &bytes}});
  DownloadOptions o = options();
  o.sleep = nullptr;

  std::atomic<bool> failed_once{false};
  std::chrono::steady_clock::time_point cancelled_at;
  std::jthread canceller([&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Waits for the first request, with a limit so that a download which never reaches the server
    // fails the test instead of hanging it.
    while (server_->requests().empty() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    failed_once = !server_->requests().empty();
    // Well inside the 2 s pause that follows the first failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // A plain variable is enough: it is written in this thread and read only after the join.
    cancelled_at = std::chrono::steady_clock::now();
    cancel_ = true;
  });
  auto done = download_model(models_, e, cancel_, nullptr, o);
  // Taken before the join, so the end of the helper thread is not counted in the measured time.
  const auto returned_at = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_TRUE(failed_once) << "the server saw no request within 20 s";
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message, "download cancelled");
  // About 1.5 seconds of the pause are left at the cancel. A pause that ran to its end would miss
  // this limit.
  EXPECT_LT(returned_at - cancelled_at, std::chrono::seconds(1));
  EXPECT_EQ(server_->requests().size(), 1u);
}

// The first case needs one hop and must deliver the file; the second never ends by itself and must
// run into the client's limit on each attempt.
TEST_F(Download, Redirects) {
  const std::string bytes = testing::test_bytes(5000);
  auto whole = std::make_shared<const std::string>(bytes);
  struct Case {
    const char* what;
    HttpsServer::Script script;
    bool succeeds;
    const char* message_part;
  };
  const Case cases[] = {
      {"to https storage",
       [whole](const ServerRequest& r, int) {
         // The target is an absolute address on the same server, so both steps appear in its list
         // of requests.
         return r.path == "/storage/w.bin" ? ServerReply::file(whole, r)
                                           : ServerReply::redirect(r.origin + "/storage/w.bin");
       },
       true, ""},
      {"in a loop",
       [](const ServerRequest& r, int) {
         // The two paths point to each other: /w.bin leads to /other and back again.
         return ServerReply::redirect(r.origin + (r.path == "/w.bin" ? "/other" : "/w.bin"), 301);
       },
       false, "download failed: Maximum (5) redirects followed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serve(c.script);
    fs::remove_all(models_);
    auto done = download(entry({{"w.bin", &bytes}}));
    EXPECT_EQ(done.has_value(), c.succeeds);
    if (c.succeeds) {
      EXPECT_EQ(read_file(dir() / "w.bin"), bytes);
      // One request for the redirect and one for the file itself.
      EXPECT_EQ(server_->requests().size(), 2u);
    } else if (!done.has_value()) {
      EXPECT_TRUE(done.error().message.starts_with(c.message_part)) << done.error().message;
      // The redirect limit plus the first request, on each of the five attempts.
      EXPECT_EQ(server_->requests().size(), 5u * 6u);
    }
    server_.reset();
  }
}

// A plain-http listener of the test's own, redirected to: the client refuses
// the protocol and never connects to it.
TEST_F(Download, RedirectToPlainHttpIsRefused) {
  httplib::Server plain;
  std::atomic<int> plain_requests{0};
  plain.Get(".*", [&](const httplib::Request&, httplib::Response& response) {
    ++plain_requests;
    response.set_content("plain", "text/plain");
  });
  // Binding comes before the thread starts, so the port is known and open when it is used below.
  const int port = plain.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::jthread listener([&] { plain.listen_after_bind(); });
  // A stop before the listener runs would be lost and the join would wait for ever.
  struct Stop {
    httplib::Server& server;
    // The object is declared after the listener thread and so destroyed before it: the server is
    // stopped first and the thread's join can return. This also holds when an ASSERT leaves the
    // test early.
    ~Stop() {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!server.is_running() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      server.stop();
    }
  } stop{plain};
  // The listener answers when asked directly: a refusal below is the client's.
  {
    httplib::Client direct("127.0.0.1", port);
    auto answer = direct.Get("/check");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "plain");
  }
  // Forgets the direct request, so the count below is about redirected requests only.
  plain_requests = 0;

  const std::string target = "http://127.0.0.1:" + std::to_string(port) + "/w.bin";
  serve([target](const ServerRequest&, int) { return ServerReply::redirect(target); });
  const std::string bytes = testing::test_bytes(5000);
  auto done = download(entry({{"w.bin", &bytes}}));
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().message.starts_with("download failed: ")) << done.error().message;
  // The message has to name the protocol, which tells this refusal from a failed connection.
  EXPECT_NE(done.error().message.find("\"http\""), std::string::npos) << done.error().message;
  EXPECT_EQ(plain_requests, 0);
  EXPECT_EQ(server_->requests().size(), 5u);  // one per attempt, never followed
  EXPECT_FALSE(fs::exists(dir() / "w.bin"));
}

TEST_F(Download, CertificatesAreVerified) {
  const std::string bytes = testing::test_bytes(100);
  serve_file(bytes);
  auto done = download(entry({{"w.bin", &bytes}}), /*trusted=*/false);
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().message.starts_with("download failed: ")) << done.error().message;
  EXPECT_NE(done.error().message.find("certificate"), std::string::npos) << done.error().message;
  // The connection fails while the certificate is checked, before a request is sent, so the server
  // has none to record.
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_FALSE(fs::exists(dir() / "w.bin"));
}

// Puts something in the way at four points in turn: the models folder, a sub-folder, the final
// file and the part file. The folder is cleared between them, so each step meets only its own
// obstacle.
TEST_F(Download, FileSystemFailures) {
  const std::string bytes = testing::test_bytes(100);
  serve_file(bytes);

  // A regular file has the name of the models folder, so no folder can be made below it.
  write_file(root_ / "models", "not a folder");
  auto done = download(entry({{"w.bin", &bytes}}));
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().message.starts_with("cannot create model folder: ")) << done.error().message;
  fs::remove(root_ / "models");

  write_file(dir() / "tokenizer", "a file where the folder belongs");
  done = download(entry({{"tokenizer/vocab.json", &bytes}}));
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().message.starts_with("cannot create model folder: ")) << done.error().message;
  fs::remove_all(models_);

  // A folder where the final file belongs: the verified part cannot be moved there.
  fs::create_directories(dir() / "w.bin" / "inside");
  done = download(entry({{"w.bin", &bytes}}));
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().message.starts_with("cannot finish file: ")) << done.error().message;
  // None of the three failures so far led to a pause, so they ended the download at the first
  // attempt.
  EXPECT_TRUE(sleeps_.empty());
  fs::remove_all(models_);

  // A folder where the part file belongs cannot be read back.
  fs::create_directories(dir() / "w.part");
  done = download(entry({{"w.bin", &bytes}}));
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(done.error().message.starts_with("cannot read partial file: ")) << done.error().message;
  // Unlike the failures above, this one is tried five times, which gives the four pauses.
  EXPECT_EQ(sleeps_.size(), 4u);
}

TEST(DownloadNames, HexLowerAndPartPaths) {
  std::array<std::uint8_t, 32> digest{};
  EXPECT_EQ(hex_lower(digest), std::string(64, '0'));
  // A value below 16 shows that its leading zero is kept; without it the text would be shorter
  // than 64 digits.
  digest[0] = 0x0a;
  digest[31] = 0xff;
  EXPECT_EQ(hex_lower(digest), "0a" + std::string(60, '0') + "ff");

  // The last extension is replaced, so encoder.int8.onnx keeps its "int8". A name without an
  // extension gets ".part" added, and a dot in the folder name does not count as one.
  const std::pair<const char*, const char*> parts[] = {
      {"m/encoder.int8.onnx", "m/encoder.int8.part"},
      {"m/tokens.txt", "m/tokens.part"},
      {"m/tokenizer/vocab.json", "m/tokenizer/vocab.part"},
      {"m/model", "m/model.part"},
      {"m.d/model", "m.d/model.part"},
  };
  for (const auto& [final_path, part] : parts) EXPECT_EQ(part_path(final_path), fs::path(part)) << final_path;
}

}  // namespace
}  // namespace mu::asr
