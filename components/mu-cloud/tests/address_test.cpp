// The service address rule, judged on what libcurl connects to.

#include <gtest/gtest.h>

#include "mu/cloud/client.h"

namespace mu::cloud {
namespace {

constexpr const char* kHttps = "use https:// for a service on the internet; http:// is only allowed on this computer "
                               "or your own network";
constexpr const char* kNoHost = "the service address has no host name";
constexpr const char* kScheme = "the service address must start with https://";
constexpr const char* kQuery = "the service address cannot hold a query or a fragment";

TEST(ServiceAddress, Rule) {
  // In each case exactly one of normalised and error is null.
  struct Case {
    const char* address;
    const char* normalised;  // null when refused
    const char* error;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "https://api.example.com/v1", nullptr},
      {"  https://Api.Example.com/v1//\n", "https://Api.Example.com/v1", nullptr},
      {"https://user:pw@api.example.com:8443/v1", "https://user:pw@api.example.com:8443/v1", nullptr},
      {"https://", nullptr, kNoHost},
      {"https:////", nullptr, kNoHost},
      {"https:///v1", nullptr, kNoHost},
      {"http://localhost:8080", "http://localhost:8080", nullptr},
      {"http://LOCALHOST/v1/", "http://LOCALHOST/v1", nullptr},
      {"http://127.0.0.1", "http://127.0.0.1", nullptr},
      {"http://10.1.2.3", "http://10.1.2.3", nullptr},
      {"http://172.16.0.5/api", "http://172.16.0.5/api", nullptr},
      {"http://172.31.255.255", "http://172.31.255.255", nullptr},
      {"http://192.168.1.20:1234", "http://192.168.1.20:1234", nullptr},
      {"http://nas.local", "http://nas.local", nullptr},
      {"http://box.lan:8000", "http://box.lan:8000", nullptr},
      {"http://user@localhost", "http://user@localhost", nullptr},
      {"http://172.32.0.5", nullptr, kHttps},
      {"http://172.15.0.5", nullptr, kHttps},
      {"http://192.169.0.1", nullptr, kHttps},
      {"http://printer", nullptr, kHttps},
      {"http://a.10.example", nullptr, kHttps},
      // Three numbers: libcurl connects to 10.1.0.2, on the own network.
      {"http://10.1.2", "http://10.1.2", nullptr},
      {"http://8.1.2", nullptr, kHttps},
      {"http://[::1]:8080", nullptr, kHttps},
      {"http://api.example.com", nullptr, kHttps},
      // The text says localhost; libcurl connects to evil.example.
      {"http://evil.example#@localhost", nullptr, kQuery},
      {"http://evil.example?@localhost", nullptr, kQuery},
      // Octal: libcurl connects to 8.1.2.3.
      {"http://010.1.2.3", nullptr, kHttps},
      // Shorthand forms of 127.0.0.1 do go to this computer.
      {"http://127.1", "http://127.1", nullptr},
      {"http://0x7f.0.0.1:9", "http://0x7f.0.0.1:9", nullptr},
      {"https://api.example.com/v1?x=1", nullptr, kQuery},
      {"https://api.example.com/v1#top", nullptr, kQuery},
      {"https://exa mple.com", nullptr, kQuery},
      {"http://", nullptr, kScheme},
      {"http:///", nullptr, kScheme},
      {"ftp://example.com", nullptr, kScheme},
      {"HTTPS://api.example.com", nullptr, kScheme},
      {"api.example.com", nullptr, kScheme},
      {"", nullptr, kScheme},
  };
  for (const Case& c : cases) {
    const auto result = check_service_address(c.address);
    // Both outcomes become one prefixed string, so a mismatch prints the address or error that
    // came back, not just true or false.
    const std::string got = result ? "ok " + *result : "error " + result.error();
    // c.error is null for accepted addresses and a std::string must not be built from null, so it
    // is read only when normalised is null.
    EXPECT_EQ(got, c.normalised ? std::string("ok ") + c.normalised : std::string("error ") + c.error) << c.address;
  }
}

}  // namespace
}  // namespace mu::cloud
