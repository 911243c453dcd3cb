#pragma once
// Helpers shared by the online tests: a receipt sink that keeps what it gets,
// a loopback HTTPS service with a script the test sets, and a closed port.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mu/asr/testing/https_server.h"
#include "mu/cloud/client.h"
#include "mu/core/testing/temp_dir.h"

namespace mu::cloud::testing {

using asr::testing::HttpsServer;
using asr::testing::ServerReply;
using asr::testing::ServerRequest;

class RecordingSink final : public ReceiptSink {
 public:
  void record(store::NewReceipt receipt) override {
    std::lock_guard lock(mutex_);
    receipts_.push_back(std::move(receipt));
  }
  std::vector<store::NewReceipt> receipts() const {
    std::lock_guard lock(mutex_);
    return receipts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<store::NewReceipt> receipts_;
};

// A port on 127.0.0.1 that nobody listens on (bound, then released).
inline int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// Runs one SQL statement on a database file through a connection of the test's own.
inline void raw_exec(const std::filesystem::path& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

inline ServerReply json_reply(std::string body, int status = 200) {
  ServerReply reply = ServerReply::status_only(status);
  reply.body = std::make_shared<const std::string>(std::move(body));
  return reply;
}

// A loopback service whose answers come from `script`, and a client of it
// with the key "sk-test", the models "asr-x" and "llm-x" and a recording sink.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = HttpsServer::start(dir_.path(), [this](const ServerRequest& r, int n) {
      std::lock_guard lock(script_mutex_);
      return script(r, n);
    });
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    options.ca_file = server->ca_file();
  }

  void answer(std::function<ServerReply(const ServerRequest&, int)> next) {
    std::lock_guard lock(script_mutex_);
    script = std::move(next);
  }

  std::string destination() const { return "127.0.0.1:" + std::to_string(server->port()); }

  CloudClient client(std::string base_url = {}) const {
    if (base_url.empty()) base_url = server->url("/v1");
    return CloudClient(std::move(base_url), "sk-test", "asr-x", "llm-x", sink, options);
  }

  core::testing::TempDir dir_{"murmel-cloud"};
  std::mutex script_mutex_;
  std::function<ServerReply(const ServerRequest&, int)> script = [](const ServerRequest&, int) {
    return json_reply(R"({"text":"hello"})");
  };
  std::unique_ptr<HttpsServer> server;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  CloudOptions options;
};

}  // namespace mu::cloud::testing
