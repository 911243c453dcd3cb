/*
 * Serves scripted HTTPS answers on a loopback port: start() makes certificates, gives them to
 * httplib's SSLServer, binds a port and runs the accept loop on its own thread. Each GET or POST
 * is copied into a ServerRequest, logged under mutex_ and passed to the script, whose ServerReply
 * is streamed by a content provider that can stop short or stall. The log, stalled_ and released_
 * are shared between httplib's threads and the test under mutex_, with changed_ signalling both
 * ways.
 */
#include "mu/asr/testing/https_server.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>

namespace mu::asr::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPiece = 64 * 1024;
constexpr const char* kHiddenContentType = "X-Murmel-Test-Content-Type";

// Takes the earliest entry off OpenSSL's per-thread error queue, so it has to run on the thread
// where the call failed.
std::string openssl_error(const char* what) {
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  return std::string(what) + ": " + text;
}

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The context names the issuer and the certificate because values such as "keyid" and "hash" are
// worked out from their keys.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key` named `common_name`, signed by `issuer_key` (and
// issued by `issuer`, or by itself when that is null).
std::expected<Cert, std::string> make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                                           long serial, const std::vector<std::pair<int, const char*>>& extensions) {
  Cert cert(X509_new());
  if (!cert) return std::unexpected(openssl_error("X509_new"));
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  // The key goes in before the extensions, since the "hash" identifier is computed from it.
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  for (const auto& [nid, value] : extensions) {
    if (!add_extension(cert.get(), signer, nid, value)) return std::unexpected(openssl_error("extension"));
  }
  if (X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return std::unexpected(openssl_error("X509_sign"));
  return cert;
}

template <class Writer>
std::optional<std::string> write_pem(const fs::path& path, Writer writer) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return "cannot write " + path.string();
  const bool ok = writer(f);
  std::fclose(f);
  if (!ok) return openssl_error("PEM");
  return std::nullopt;
}

}  // namespace

std::string test_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  // Adding one keeps seed 0 from giving a zero state, which the xorshift steps below could never
  // leave.
  std::uint64_t state = 0x9e3779b97f4a7c15ull * (seed + 1);
  for (char& c : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state >> 56);
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 0x0f];
  }
  return out;
}

std::expected<TestCertificates, std::string> make_test_certificates(const fs::path& dir) {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return std::unexpected(openssl_error("EVP_EC_gen"));

  auto ca = make_cert(ca_key.get(), "Murmel test authority", nullptr, ca_key.get(), 1,
                      {{NID_basic_constraints, "critical,CA:TRUE"},
                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                       {NID_subject_key_identifier, "hash"}});
  if (!ca) return std::unexpected(ca.error());
  auto server = make_cert(server_key.get(), "127.0.0.1", ca->get(), ca_key.get(), 2,
                          {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature"},
                           {NID_ext_key_usage, "serverAuth"},
                           {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                           {NID_authority_key_identifier, "keyid"}});
  if (!server) return std::unexpected(server.error());

  TestCertificates out{dir / "test-ca.pem", dir / "server-cert.pem", dir / "server-key.pem"};
  if (auto e = write_pem(out.ca_file, [&](std::FILE* f) { return PEM_write_X509(f, ca->get()) == 1; })) {
    return std::unexpected(*e);
  }
  if (auto e = write_pem(out.cert_file, [&](std::FILE* f) { return PEM_write_X509(f, server->get()) == 1; })) {
    return std::unexpected(*e);
  }
  if (auto e = write_pem(out.key_file, [&](std::FILE* f) {
        // No cipher is given, so the key is stored unencrypted and loads without a passphrase.
        return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
      })) {
    return std::unexpected(*e);
  }
  return out;
}

ServerReply ServerReply::file(std::shared_ptr<const std::string> bytes, const ServerRequest& request) {
  ServerReply reply;
  const std::uint64_t size = bytes->size();
  reply.body = std::move(bytes);
  std::uint64_t from = 0;
  if (request.range && request.range->starts_with("bytes=") && request.range->ends_with("-")) {
    // For "bytes=40-", 9 characters long, substr(6, 2) gives 40; with a 100-byte body the header
    // below then reads "bytes 40-99/100". A range with an end, such as "bytes=0-9", does not come
    // here and gets the whole body with 200.
    from = std::stoull(request.range->substr(6, request.range->size() - 7));
    // Also catches such a range on an empty body, so size - 1 below cannot wrap.
    if (from >= size) return status_only(416);
    reply.status = 206;
    reply.body_offset = from;
    reply.headers.emplace_back(
        "Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(size - 1) + "/" + std::to_string(size));
  }
  return reply;
}

std::optional<std::string> ServerRequest::header(std::string_view name) const {
  const auto same = [name](const std::string& other) {
    return std::equal(other.begin(), other.end(), name.begin(), name.end(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                  std::tolower(static_cast<unsigned char>(b)); });
  };
  for (const auto& [n, value] : headers) {
    if (same(n)) return value;
  }
  return std::nullopt;
}

ServerReply ServerReply::status_only(int status) {
  ServerReply reply;
  reply.status = status;
  return reply;
}

ServerReply ServerReply::redirect(std::string location, int status) {
  ServerReply reply = status_only(status);
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

struct HttpsServer::Impl {
  std::unique_ptr<httplib::SSLServer> server;
  std::atomic<bool> listening_ended{false};
};

std::expected<std::unique_ptr<HttpsServer>, std::string> HttpsServer::start(const fs::path& dir, Script script) {
  auto certificates = make_test_certificates(dir);
  if (!certificates) return std::unexpected(certificates.error());
  std::unique_ptr<HttpsServer> self(new HttpsServer());
  self->certificates_ = *certificates;
  self->script_ = std::move(script);
  self->impl_ = std::make_unique<Impl>();
  self->impl_->server =
      std::make_unique<httplib::SSLServer>(certificates->cert_file.c_str(), certificates->key_file.c_str());
  httplib::SSLServer& server = *self->impl_->server;
  if (!server.is_valid()) return std::unexpected("the HTTPS server did not accept its certificate");

  server.set_keep_alive_timeout(2);
  // The object stays at this address when the unique_ptr is returned, and the destructor joins the
  // accept thread before the members go, so the callbacks can hold a plain pointer.
  HttpsServer* raw = self.get();
  auto handler = [raw](const httplib::Request& req, httplib::Response& res) {
    // The script decides about ranges; the library must not cut the body itself.
    const_cast<httplib::Request&>(req).ranges.clear();
    ServerRequest request{raw->url(""), req.path, std::nullopt, req.get_header_value("User-Agent")};
    if (req.has_header("Range")) request.range = req.get_header_value("Range");
    request.method = req.method;
    for (const auto& [name, value] : req.headers) {
      request.headers.emplace_back(name == kHiddenContentType ? "Content-Type" : name, value);
    }
    request.body = req.body;
    int number = 0;
    {
      // Logging and numbering share one lock, so concurrent requests get distinct numbers that
      // match their place in requests(). The lock ends before the script runs, which lets the
      // script call requests() or release() without deadlock.
      std::lock_guard lock(raw->mutex_);
      raw->requests_.push_back(request);
      number = static_cast<int>(raw->requests_.size());
    }
    ServerReply reply = raw->script_(request, number);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    // With a 100-byte body, body_offset 40 and drop_at 70, start is 40, 60 bytes are announced and
    // 30 are available, so the client comes up 30 short. A drop_at before start is raised to it
    // and sends no body bytes; without drop_at the two counts are equal.
    const std::uint64_t size = reply.body->size();
    const std::uint64_t start = std::min<std::uint64_t>(reply.body_offset, size);
    const std::uint64_t announced = size - start;
    const std::uint64_t available = std::clamp<std::uint64_t>(reply.drop_at.value_or(size), start, size) - start;
    // An offset at or past the end leaves nothing to send: the reply has no body, and stall has no
    // effect.
    if (announced == 0) return;
    // The provider owns the reply, which keeps the shared body alive until sending is over.
    // httplib calls it repeatedly, with the offset counted from the start of the answer, not of
    // the body.
    res.set_content_provider(
        announced, "application/octet-stream",
        [raw, reply = std::move(reply), available](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (offset < available) {
            const std::size_t n = std::min<std::size_t>({length, kPiece, available - offset});
            return sink.write(reply.body->data() + reply.body_offset + offset, n);
          }
          // Reached only when drop_at cut the body, since otherwise the announced length is
          // complete by now.
          if (reply.stall) {
            std::unique_lock lock(raw->mutex_);
            ++raw->stalled_;
            raw->changed_.notify_all();
            // Waiting gives up the mutex, so release() and other handlers can proceed. The
            // 30-second limit ends the stall even if nobody calls release().
            raw->changed_.wait_for(lock, std::chrono::seconds(30), [raw] { return raw->released_; });
          }
          return false;  // drops the connection short of the announced length
        });
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  // The library parses multipart bodies into parts and leaves the body empty;
  // scripts see the bytes as sent, so the type is hidden until the body is read.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    auto& headers = const_cast<httplib::Request&>(req).headers;
    if (auto it = headers.find("Content-Type"); it != headers.end()) {
      headers.emplace(kHiddenContentType, it->second);
      headers.erase(it);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Bound before the thread starts, so port_ is set before any handler calls url().
  self->port_ = server.bind_to_any_port("127.0.0.1");
  if (self->port_ <= 0) return std::unexpected("cannot bind a port on 127.0.0.1");
  // The socket already listens: connections wait in its backlog until the
  // accept loop runs.
  self->thread_ = std::thread([raw] {
    raw->impl_->server->listen_after_bind();
    raw->impl_->listening_ended = true;
  });
  // stop() only works once the accept loop runs.
  while (!server.is_running() && !self->impl_->listening_ended) std::this_thread::yield();
  return self;
}

// The order matters: a body still stalled could hold up the join for up to 30 seconds, and the
// join has to finish before the mutex, script and log that handlers use are destroyed. The checks
// cover an object that start() abandoned half built.
HttpsServer::~HttpsServer() {
  release();
  if (impl_ && impl_->server) impl_->server->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ServerRequest> HttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// released_ is never reset, so bodies that stall after this call end at once.
void HttpsServer::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

// stalled_ only grows, so a stall that happened before the call counts and the wait returns at
// once.
bool HttpsServer::wait_for_stall(int seconds) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stalled_ > 0; });
}

}  // namespace mu::asr::testing
