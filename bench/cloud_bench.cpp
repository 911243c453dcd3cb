// Online transcription cost: CloudClient::transcribe of a 10-second phrase to a
// loopback HTTPS service, against a bare libcurl POST of the same prebuilt body
// (the floor) in the same run, both with a fresh handle and connection per
// request as the client makes them. The body's build time is reported alone.
//
//   mu_cloud_bench [rounds]

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mu/asr/testing/https_server.h"
#include "mu/cloud/client.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// For an even count this takes the upper of the two middle values, index 20 of 40. v must not be
// empty; main records at least one round.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Reporting the full size tells libcurl that the data was taken, as any other number would abort
// the transfer. Without a callback the reply would be printed to stdout.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// The floor: one POST of `body` with a new handle, as bare as libcurl allows.
bool bare_post(const std::string& url, const std::string& body, const std::string& boundary, const fs::path& ca) {
  // A new handle has no connection to reuse, so the connection setup and TLS handshake are part of
  // the time.
  CURL* c = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Authorization: Bearer sk-bench");
  // curl_slist_append copies the text, so the temporary string may go away after this line.
  headers = curl_slist_append(headers, ("Content-Type: multipart/form-data; boundary=" + boundary).c_str());
  // The empty value removes the header that libcurl may add to larger posts, and with it the wait
  // for the server's go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps the pointer and does not copy, so body has to live until the request is done.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  // Without an explicit size libcurl would use strlen and cut the audio off at its first zero
  // byte.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &discard);
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Freed only after the transfer, because the handle merely points to the list.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  // An HTTP error status still counts as CURLE_OK, so both have to be checked.
  return rc == CURLE_OK && status == 200;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  // The process id keeps runs at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("mu-cloud-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The answer is fixed, so no recognition time enters the measurement.
  auto server = mu::asr::testing::HttpsServer::start(dir, [](const mu::asr::testing::ServerRequest&, int) {
    auto reply = mu::asr::testing::ServerReply::status_only(200);
    reply.body = std::make_shared<const std::string>(R"({"text":"the quick brown fox jumps over the lazy dog"})");
    return reply;
  });
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().c_str());
    return 1;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // Ten seconds of a voice-like signal: a gliding tone with a slow envelope.
  std::vector<float> phrase(160'000);
  for (std::size_t i = 0; i < phrase.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    // The envelope runs from 0.2 to 1.0, so the samples stay within 0.4 either way and are not
    // clipped.
    phrase[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * (140 + 40 * std::sin(t)) * t) * (0.6 + 0.4 * std::sin(3 * t)));
  }
  const std::vector<std::string> hints = {"Murmel", "Köln", "Zürich"};
  mu::cloud::CloudOptions options;
  // The client has to know the test server's own certificate authority, or the TLS check would
  // refuse the connection.
  options.ca_file = (*server)->ca_file();
  const mu::cloud::CloudClient client((*server)->url("/v1"), "sk-bench", "whisper-1", "gpt", nullptr, options);
  // Built once outside the loop, so the floor holds the transfer alone, while transcribe starts
  // from the samples and has to build its body each time.
  const auto prebuilt =
      mu::cloud::transcription_body(mu::cloud::multipart_boundary(), "whisper-1", phrase, std::string("en"), hints);
  const std::string url = client.request_url("audio/transcriptions");

  std::vector<double> floor_ms, ours_ms, build_ms;
  // Rounds -2 and -1 run in full but are not recorded. Measuring both ways within one round lets a
  // slow change in the machine's load affect them about equally.
  for (int round = -2; round < rounds; ++round) {  // two warm-up rounds
    auto start = Clock::now();
    if (!bare_post(url, prebuilt.bytes, prebuilt.boundary, options.ca_file)) {
      std::fprintf(stderr, "bare POST failed\n");
      return 1;
    }
    const double floor = ms_since(start);
    start = Clock::now();
    auto text = client.transcribe(phrase, std::string("en"), hints);
    const double ours = ms_since(start);
    if (!text) {
      std::fprintf(stderr, "transcribe: %s\n", text.error().display().c_str());
      return 1;
    }
    start = Clock::now();
    auto body = mu::cloud::transcription_body(mu::cloud::multipart_boundary(), "whisper-1", phrase, std::string("en"),
                                              hints);
    const double build = ms_since(start);
    // Stops the run if the body built here differs in size from the one sent for the floor, since
    // the two times would then not be comparable. The boundary is made anew, so its length has to
    // be constant.
    if (body.bytes.size() != prebuilt.bytes.size()) return 1;
    if (round >= 0) {
      floor_ms.push_back(floor);
      ours_ms.push_back(ours);
      build_ms.push_back(build);
    }
  }
  // The server was started on this directory, so it is ended before the directory is removed.
  server->reset();
  fs::remove_all(dir);

  const double floor = median(floor_ms);
  const double ours = median(ours_ms);
  std::printf("body: %zu bytes for 10 s of audio\n", prebuilt.bytes.size());
  std::printf("bare libcurl POST (floor): %.3f ms median of %d\n", floor, rounds);
  std::printf("CloudClient::transcribe:   %.3f ms median of %d\n", ours, rounds);
  std::printf("body build alone:          %.3f ms median\n", median(build_ms));
  // For example, 11 ms against a floor of 10 ms gives 1.100, just at the goal.
  std::printf("ratio: %.3f (goal: at most 1.10)\n", ours / floor);
  return 0;
}
