#pragma once
// A scripted HTTPS server on 127.0.0.1 for tests and benchmarks, with a
// certificate authority made afresh for each server. Clients trust it through
// the authority's PEM file; certificate checks stay on.

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mu::asr::testing {

// `size` bytes of a repeatable pseudo-random sequence chosen by `seed`.
std::string test_bytes(std::size_t size, std::uint32_t seed = 1);
// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

struct TestCertificates {
  std::filesystem::path ca_file;    // the authority, PEM: what clients trust
  std::filesystem::path cert_file;  // the server's certificate for 127.0.0.1, PEM
  std::filesystem::path key_file;   // the server's private key, PEM
};

// A new authority and a server certificate it signed (IP 127.0.0.1 and
// "localhost"), written into `dir`. The error is OpenSSL's text.
std::expected<TestCertificates, std::string> make_test_certificates(const std::filesystem::path& dir);

// One request as the server saw it.
struct ServerRequest {
  std::string origin;  // "https://127.0.0.1:<port>", for building redirects
  std::string path;
  std::optional<std::string> range;  // the "Range" header
  std::string user_agent;
  std::string method;  // "GET" or "POST"
  std::vector<std::pair<std::string, std::string>> headers;  // every header, sorted by name
  std::string body;  // a POST's body

  // The first header of that name (case-insensitive), or none.
  std::optional<std::string> header(std::string_view name) const;
};

// What the server answers. The body goes out in pieces of at most 64 KiB.
struct ServerReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  std::uint64_t body_offset = 0;  // where in `body` the answer starts; the rest is announced
  // A position in `body` where the connection is dropped although more was
  // announced: a short body.
  std::optional<std::uint64_t> drop_at;
  // Before dropping the connection at drop_at, wait until the server is
  // released: a body that stalls.
  bool stall = false;

  // 200 with the whole body, or, for a request with "Range: bytes=N-", 206
  // from N with its Content-Range.
  static ServerReply file(std::shared_ptr<const std::string> bytes, const ServerRequest& request);
  static ServerReply status_only(int status);
  static ServerReply redirect(std::string location, int status = 302);
};

class HttpsServer {
 public:
  using Script = std::function<ServerReply(const ServerRequest& request, int number)>;

  // Listens on an unused port of 127.0.0.1 with certificates in `dir`.
  // `script` answers every GET and POST; `number` counts requests from 1.
  static std::expected<std::unique_ptr<HttpsServer>, std::string> start(const std::filesystem::path& dir,
                                                                        Script script);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path) const;
  const std::filesystem::path& ca_file() const { return certificates_.ca_file; }
  std::vector<ServerRequest> requests() const;
  // Lets stalled bodies end (their connection is dropped).
  void release();
  // Blocks until a body has stalled, for at most `seconds`; whether one did.
  bool wait_for_stall(int seconds = 10);

 private:
  struct Impl;
  HttpsServer() = default;

  std::unique_ptr<Impl> impl_;
  TestCertificates certificates_;
  int port_ = 0;
  Script script_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ServerRequest> requests_;
  bool released_ = false;
  int stalled_ = 0;
  std::thread thread_;
};

}  // namespace mu::asr::testing
