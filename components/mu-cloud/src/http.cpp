/*
 * Performs one blocking HTTP exchange and returns its body or a failure. perform copies the
 * headers into a curl list, sets the options and runs the transfer, during which on_write gathers
 * the body in a Sink on perform's stack. When on_write ends a transfer early, its flags tell
 * perform why. The outcome is then judged in a fixed order: HTTP status, length cap, curl's own
 * result.
 */
#include "http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <mutex>

#include "mu/cloud/client.h"

namespace mu::cloud::detail {
namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Sink {
  std::string body;
  bool keep = true;
  bool too_long = false;
  bool stopped = false;  // the body was not wanted: the transfer ended at its first byte
  std::size_t received = 0;
};

// libcurl's write callback. Returning fewer bytes than it was given makes libcurl abort with
// CURLE_WRITE_ERROR, so a flag is set first to record the reason.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (!sink->keep) {
    sink->stopped = true;
    return 0;
  }
  // Counted before the append, so the body never grows past kMaxAnswerBytes.
  sink->received += n;
  if (sink->received > kMaxAnswerBytes) {
    sink->too_long = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

std::expected<std::string, HttpFailure> perform(const HttpRequest& request) {
  static std::once_flag once;
  // libcurl's global setup has to come before the first handle; call_once makes threads that
  // arrive together wait until it is done.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::unexpected(HttpFailure{0, "cannot create an HTTP handle"});
  CURL* c = curl.get();

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&headers](const char* line) {
    // On failure the old list is untouched and still owned by headers. On success a non-empty list
    // keeps its head, so the pointer must be released before the reset, which would otherwise free
    // the list it is about to hold.
    curl_slist* head = curl_slist_append(headers.get(), line);
    if (!head) return false;
    (void)headers.release();
    headers.reset(head);
    return true;
  };
  for (const std::string& h : request.headers) {
    // A line break would end the header early and start another.
    if (has_control_character(h)) return std::unexpected(HttpFailure{0, "a request header holds control characters"});
    if (!add_header(h.c_str())) return std::unexpected(HttpFailure{0, "out of memory"});
  }
  // Waiting for "100 Continue" only costs time on a one-piece body.
  if (request.post && !add_header("Expect:")) return std::unexpected(HttpFailure{0, "out of memory"});

  Sink sink;
  sink.keep = request.read_body;
  // Starts out empty so that the end of perform can see whether libcurl wrote a message, and must
  // outlive the transfer.
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent.data());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_limit.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (request.post) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl does not copy these bytes, so they must live until the transfer ends. The explicit
    // size lets the body hold NUL bytes, as WAV data does.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300) {
    // The status decides, even when the body failed afterwards.
    if (status < 400) {
      return std::unexpected(HttpFailure{status, fmt::format("the service answered {} (a redirect, not followed)", status)});
    }
    return std::unexpected(HttpFailure{status, fmt::format("the service answered {}", status)});
  }
  // Comes before the test of rc, because this abort is also a write error and would otherwise show
  // libcurl's general message.
  if (sink.too_long) {
    return std::unexpected(HttpFailure{0, fmt::format("the answer is longer than {} bytes", kMaxAnswerBytes)});
  }
  // A write error counts as success when on_write stopped an unwanted body: the status was already
  // in and is below 300.
  if (rc != CURLE_OK && !(sink.stopped && rc == CURLE_WRITE_ERROR)) {
    return std::unexpected(HttpFailure{0, error_buffer[0] ? std::string(error_buffer) : curl_easy_strerror(rc)});
  }
  return std::move(sink.body);
}

}  // namespace mu::cloud::detail
