#pragma once
// One request through a fresh libcurl handle: no redirects, http and https
// only, certificates verified, the answer body capped.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mu::cloud::detail {

struct HttpRequest {
  std::string url;
  bool post = false;
  std::vector<std::string> headers;  // "Name: value"
  std::string_view body;             // sent as it is when post
  bool read_body = true;             // false: the body is received and dropped
  std::chrono::milliseconds limit{10'000};
  std::chrono::milliseconds connect_limit{4'000};
  std::filesystem::path ca_file;
};

struct HttpFailure {
  long status = 0;   // the answer's status when there was one (300 and up)
  std::string text;  // the client's description
};

// The body of a 1xx/2xx answer, or the failure.
std::expected<std::string, HttpFailure> perform(const HttpRequest& request);

}  // namespace mu::cloud::detail
