// The online client against a loopback HTTPS service.

#include "mu/cloud/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "cloud_fixture.h"
#include "mu/core/testing/log_capture.h"

namespace mu::cloud::testing {
namespace {

using core::testing::LogCapture;
using store::NewReceipt;
using store::ReceiptKind;

constexpr const char* kCrlf = "\r\n";

// One text part of a multipart body: the boundary line, the header, an empty line, then the value.
// The closing boundary is left to the caller.
std::string field(const std::string& boundary, const std::string& name, const std::string& value) {
  return "--" + boundary + kCrlf + "Content-Disposition: form-data; name=\"" + name + "\"" + kCrlf + kCrlf + value +
         kCrlf;
}

// Returns an empty string when the request is not multipart, so the checks on the boundary's
// length and prefix fail instead of the helper.
std::string boundary_of(const ServerRequest& request) {
  const std::string type = request.header("Content-Type").value_or("");
  const std::string prefix = "multipart/form-data; boundary=";
  return type.starts_with(prefix) ? type.substr(prefix.size()) : std::string();
}

// The boundary changes with each request, so the test reads it from the header, checks its form,
// and then builds the whole expected body around it.
TEST_F(ServiceTest, TranscriptionSendsTheBodyByteForByte) {
  // The samples cover the conversion to 16 bits: values are limited to -1..1, scaled by 32767 and
  // cut towards zero. So 0.5 gives 16383, 1.5 gives 32767, -2.0 gives -32767, 0.99999 gives 32766,
  // and both NaN and -0.00001 give 0.
  const std::vector<float> samples = {0.0f,  0.5f, -0.5f, 1.5f, -2.0f, std::numeric_limits<float>::quiet_NaN(),
                                      0.99999f, -0.00001f};
  const std::vector<std::string> hints = {"Murmel", "Köln"};
  answer([](const ServerRequest&, int) { return json_reply(R"({"text":"  Hallo Welt ","x":1})"); });

  // The extra slashes in the base address must not show up in the request path checked below.
  auto text = client(server->url("/v1//")).transcribe(samples, std::string("de"), hints);
  ASSERT_TRUE(text) << text.error().display();
  EXPECT_EQ(*text, "  Hallo Welt ");

  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  const ServerRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/audio/transcriptions");
  EXPECT_EQ(r.header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(r.user_agent, "Murmel");
  const std::string boundary = boundary_of(r);
  // The fixed prefix of 10 characters plus 32 hex digits; the search below starts at index 10 to
  // skip the prefix.
  EXPECT_EQ(boundary.size(), 42u);
  EXPECT_TRUE(boundary.starts_with("----Murmel"));
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef", 10), std::string::npos) << boundary;

  // 44 header bytes: RIFF, 36 + 16, WAVE, "fmt ", 16, PCM, mono, 16000 Hz,
  // 32000 bytes/s, 2 bytes per frame, 16 bits, data, 16.
  const std::string wav = std::string("RIFF\x34\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0data\x10\0\0\0", 44) +
                          // 0, 16383, -16383, 32767, -32767, 0, 32766, 0
                          std::string("\0\0\xff\x3f\x01\xc0\xff\x7f\x01\x80\0\0\xfe\x7f\0\0", 16);
  // The order of the parts matters because the body is compared as one string: the text fields
  // come first, the audio file last, then the closing boundary with its two extra dashes.
  const std::string expected = field(boundary, "model", "asr-x") + field(boundary, "response_format", "json") +
                               field(boundary, "temperature", "0") + field(boundary, "language", "de") +
                               field(boundary, "prompt", "Names and terms: Murmel, Köln") + "--" + boundary + kCrlf +
                               "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"" + kCrlf +
                               "Content-Type: audio/wav" + kCrlf + kCrlf + wav + kCrlf + "--" + boundary + "--" + kCrlf;
  EXPECT_EQ(r.body, expected);

  // The receipt counts the whole body, multipart framing included. Eight samples at 16000 Hz last
  // 0.0005 s, which rounds to "0.0 s".
  EXPECT_EQ(sink->receipts(),
            (std::vector<NewReceipt>{{ReceiptKind::Speech, destination(), expected.size(),
                                      {"0.0 s of audio", "language hint: de", "2 dictionary word(s) as spelling hints"},
                                      true}}));
}

TEST_F(ServiceTest, NoLanguageAndNoHintsSendNeitherField) {
  // An empty language string must act like no language at all.
  for (const std::optional<std::string>& language : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ASSERT_TRUE(client().transcribe(std::vector<float>(24000, 0.1f), language, {}));
  }
  for (const ServerRequest& r : server->requests()) {
    EXPECT_THAT(r.body, ::testing::Not(::testing::HasSubstr("name=\"language\"")));
    EXPECT_THAT(r.body, ::testing::Not(::testing::HasSubstr("name=\"prompt\"")));
    // Rebuilding the body with the received boundary shows that transcription_body alone decides
    // what goes over the wire.
    EXPECT_EQ(r.body, transcription_body(boundary_of(r), "asr-x", std::vector<float>(24000, 0.1f), {}, {}).bytes);
  }
  // 24000 samples at 16000 Hz are 1.5 s. With no language and no hints, that is the only detail.
  for (const NewReceipt& receipt : sink->receipts()) EXPECT_EQ(receipt.details, std::vector<std::string>{"1.5 s of audio"});
}

TEST(HintPrompt, StopsBeforeTheFirstWordThatWouldPassTwoHundredCharacters) {
  struct Case {
    std::vector<std::string> words;
    std::string prompt;
    bool warned;
  };
  const std::string fifty(50, 'a');
  // 183 two-byte letters: with the 17 characters of "Names and terms: " they reach exactly 200
  // characters.
  const std::string umlauts = [] {
    std::string s;
    for (int i = 0; i < 183; ++i) s += "ä";
    return s;
  }();
  // Three words of fifty with their separators make 17 + 50 + 52 + 52 = 171 characters, and a
  // fourth would make 223. Adding stops there, so "b" is dropped although it would fit. A first
  // word of 184 letters makes 201, which leaves the bare prefix.
  const Case cases[] = {
      {{"one"}, "Names and terms: one", false},
      {{fifty, fifty, fifty, fifty, "b"}, "Names and terms: " + fifty + ", " + fifty + ", " + fifty, true},
      // 17 + 183 scalar values: exactly 200, though 383 bytes.
      {{umlauts, "x"}, "Names and terms: " + umlauts, true},
      {{umlauts}, "Names and terms: " + umlauts, false},
      {{std::string(184, 'z'), "short"}, "Names and terms: ", true},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so that a warning from an earlier case is not counted again.
    LogCapture logs;
    EXPECT_EQ(hint_prompt(c.words), c.prompt);
    EXPECT_EQ(logs.find("dictionary hints shortened to fit the request", "mu_cloud::client").size(), c.warned ? 1u : 0u);
    const auto body = transcription_body("b", "m", {}, std::nullopt, c.words);
    // The receipt detail gives the number of words passed in, even when the prompt was shortened.
    EXPECT_EQ(body.details.back(), std::to_string(c.words.size()) + " dictionary word(s) as spelling hints");
  }
}

// The RIFF size field has 32 bits and holds the data size plus 36, so the data may have at most
// 4294967295 - 36 = 4294967259 bytes. 2147483629 samples of two bytes still fit with 4294967258;
// one more would need 4294967260 and gets the cap.
TEST(Wav, DataSizeIsCappedSoThatTheRiffSizeFits) {
  EXPECT_EQ(wav_data_size(0), 0u);
  EXPECT_EQ(wav_data_size(16000), 32000u);
  EXPECT_EQ(wav_data_size(2147483629ull), 4294967258u);
  EXPECT_EQ(wav_data_size(2147483630ull), 4294967259u);
  // Twice this count is exactly 2^32, which would wrap to 0 in 32-bit arithmetic.
  EXPECT_EQ(wav_data_size(2147483648ull), 4294967259u);
  EXPECT_EQ(wav_data_size(std::numeric_limits<std::uint32_t>::max()), 4294967259u);
  // 44 header bytes plus three samples of two bytes.
  EXPECT_EQ(wav_bytes(std::vector<float>(3, 0.0f)).size(), 50u);
}

TEST(Boundary, IsTheNanosecondClockInThirtyTwoHexDigits) {
  using std::chrono::system_clock;
  EXPECT_EQ(multipart_boundary(system_clock::time_point(std::chrono::nanoseconds(0x1234abcd))),
            "----Murmel000000000000000000000000" "1234abcd");
  // A clock before 1970 gives a negative count, which becomes zero instead of a huge unsigned
  // number.
  EXPECT_EQ(multipart_boundary(system_clock::time_point(std::chrono::nanoseconds(-5))),
            "----Murmel" + std::string(32, '0'));
}

// Each case sets one reply and checks three things: the result, that exactly one request went out,
// and that the receipt agrees with both.
TEST_F(ServiceTest, TranscriptionAnswers) {
  struct Case {
    const char* name;
    std::function<ServerReply(const ServerRequest&, int)> reply;
    core::Result<std::string> expected;
  };
  const auto fails = [](std::string m) -> core::Result<std::string> {
    return core::fail(core::CoreError::transcription(std::move(m)));
  };
  // One byte over the limit, the smallest answer that must be refused.
  const std::string oversized(kMaxAnswerBytes + 1, ' ');
  // An empty text is a valid answer, while a missing or non-string text is an error. Bad JSON and
  // JSON of the wrong shape share one message.
  const Case cases[] = {
      {"empty text", [](auto&, int) { return json_reply(R"({"text":""})"); }, std::string()},
      {"401", [](auto&, int) { return json_reply(R"({"error":"no"})", 401); }, fails("online service: the service answered 401")},
      {"no JSON", [](auto&, int) { return json_reply("<html>"); }, fails("online service: the answer had no text")},
      {"not an object", [](auto&, int) { return json_reply(R"(["text"])"); }, fails("online service: the answer had no text")},
      {"no text", [](auto&, int) { return json_reply(R"({"txt":"a"})"); }, fails("online service: the answer had no text")},
      {"text not a string", [](auto&, int) { return json_reply(R"({"text":5})"); }, fails("online service: the answer had no text")},
      {"oversized", [&](auto&, int) { return json_reply(oversized); }, fails("online service: the answer is longer than 10485760 bytes")},
      {"redirect", [&](const ServerRequest& r, int) { return ServerReply::redirect(r.origin + "/elsewhere"); },
       fails("online service: the service answered 302 (a redirect, not followed)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.reply);
    // The server keeps its requests across the cases, so the count is compared with the one before
    // the call.
    const std::size_t before = server->requests().size();
    EXPECT_EQ(client().transcribe(std::vector<float>(1600, 0.0f), std::nullopt, {}), c.expected);
    EXPECT_EQ(server->requests().size(), before + 1);  // a redirect is not followed
    const auto receipts = sink->receipts();
    ASSERT_FALSE(receipts.empty());
    EXPECT_EQ(receipts.back().ok, c.expected.has_value());
    // The receipt reports what was sent, so its size is that of the request body even when the
    // answer was an error.
    EXPECT_EQ(receipts.back().bytes, server->requests().back().body.size());
    EXPECT_EQ(receipts.back().kind, ReceiptKind::Speech);
  }
}

TEST_F(ServiceTest, TransportFailuresCarryTheClientsTextAndLeaveAReceipt) {
  // A short limit keeps the test quick; the stalled reply below cannot finish within it.
  options.transcribe_limit = std::chrono::milliseconds(400);
  answer([](const ServerRequest&, int) {
    ServerReply reply = json_reply(R"({"text":"late"})");
    reply.drop_at = 0;
    reply.stall = true;
    return reply;
  });
  auto timed_out = client().transcribe(std::vector<float>(1600, 0.0f), std::nullopt, {});
  // Lets the stalled reply go before any check can end the test early.
  server->release();
  ASSERT_FALSE(timed_out);
  EXPECT_THAT(timed_out.error().message, ::testing::StartsWith("online service: "));
  EXPECT_THAT(timed_out.error().message, ::testing::HasSubstr("timed out"));

  auto refused = client("https://127.0.0.1:" + std::to_string(closed_port()) + "/v1")
                     .transcribe(std::vector<float>(1600, 0.0f), std::nullopt, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, core::CoreError::Kind::Transcription);
  EXPECT_THAT(refused.error().message, ::testing::StartsWith("online service: "));
  // Without its first letter, the text matches both "Connect" and "connect" in the transport's
  // message.
  EXPECT_THAT(refused.error().message, ::testing::HasSubstr("onnect"));

  const auto receipts = sink->receipts();
  ASSERT_EQ(receipts.size(), 2u);
  for (const NewReceipt& r : receipts) {
    EXPECT_FALSE(r.ok);
    // 1600 samples are 3200 bytes of audio, and the WAV header and multipart framing come on top.
    // The receipt carries this size even for the refused connection, where nothing reached a
    // server.
    EXPECT_GT(r.bytes, 3200u);
  }
}

TEST_F(ServiceTest, ChatSendsCompactSortedJson) {
  answer([](const ServerRequest&, int) {
    return json_reply(R"({"choices":[{"message":{"role":"assistant","content":" Notes.\n"}}]})");
  });
  CloudClient writer = client();
  auto text = writer.generate("Be brief.", "héllo \"you\"", 256);
  ASSERT_TRUE(text) << text.error().display();
  // The answer comes back as it is; surrounding spaces and line breaks are not trimmed.
  EXPECT_EQ(*text, " Notes.\n");
  EXPECT_EQ(writer.max_input_bytes(), 24000u);

  const ServerRequest r = server->requests().at(0);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/v1/chat/completions");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Authorization"), "Bearer sk-test");
  // Keys are in alphabetical order at each level and there is no white space between tokens, so
  // the body can be compared as text.
  const std::string body =
      R"({"max_tokens":256,"messages":[{"content":"Be brief.","role":"system"},{"content":"héllo \"you\"","role":"user"}],"model":"llm-x","temperature":0.2})";
  EXPECT_EQ(r.body, body);
  // The detail counts characters of the user text, not bytes: héllo "you" has 11 characters but 12
  // bytes in UTF-8. The system text is not part of that count.
  EXPECT_EQ(sink->receipts(), (std::vector<NewReceipt>{{ReceiptKind::Text, destination(), body.size(),
                                                         {"11 characters of text"}, true}}));
}

TEST_F(ServiceTest, ChatWithoutAStringContentHasNoText) {
  // In turn: no choices, a content that is a number, choices as an object instead of an array, a
  // JSON null, and no JSON at all. None of them may crash the lookup, and all end in the same
  // error.
  for (const char* answer_text : {R"({"choices":[]})", R"({"choices":[{"message":{"content":7}}]})",
                                  R"({"choices":{"0":{"message":{}}}})", "null", "x"}) {
    answer([answer_text](const ServerRequest&, int) { return json_reply(answer_text); });
    auto text = client().chat("s", "u", 10);
    ASSERT_FALSE(text) << answer_text;
    EXPECT_EQ(text.error().message, "online service: the answer had no text");
  }
  for (const NewReceipt& r : sink->receipts()) EXPECT_FALSE(r.ok);
}

TEST_F(ServiceTest, ConnectionTest) {
  struct Case {
    int status;
    const char* error;  // null: success
  };
  const Case cases[] = {
      {200, nullptr},
      {401, "online service: the service rejected the key"},
      {403, "online service: the service rejected the key"},
      {404, "online service: the address is not an OpenAI-compatible API (no /models)"},
      {500, "online service: the service answered 500"},
      {301, "online service: the service answered 301 (a redirect, not followed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Capturing c by reference works because it refers to an element of cases, which lives until
    // the test ends.
    answer([&c](const ServerRequest& r, int) {
      if (c.status == 301) return ServerReply::redirect(r.origin + "/v2/models", 301);
      return json_reply(R"({"data":[]})", c.status);
    });
    auto result = client().test_connection();
    if (c.error) {
      ASSERT_FALSE(result);
      // display() puts the text for the error's kind in front, so even a failed connection test
      // reads "transcription failed".
      EXPECT_EQ(result.error().display(), std::string("transcription failed: ") + c.error);
    } else {
      EXPECT_TRUE(result);
    }
    // A connection test leaves a receipt too, with size 0 because a GET sends no body.
    EXPECT_EQ(sink->receipts().back(),
              (NewReceipt{ReceiptKind::Text, destination(), 0, {"connection test: no audio and no text"}, !c.error}));
  }
  for (const ServerRequest& r : server->requests()) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/v1/models");
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-test");
  }
  // One request per case; following the redirect would have added another.
  EXPECT_EQ(server->requests().size(), std::size(cases));

  auto refused = client("https://127.0.0.1:" + std::to_string(closed_port())).test_connection();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, ::testing::StartsWith("online service: "));
  EXPECT_FALSE(sink->receipts().back().ok);
}

// The same oversized answer makes transcribe fail; here the status alone decides, so the body's
// size must not matter.
TEST_F(ServiceTest, ConnectionTestReadsNoBody) {
  const std::string huge(kMaxAnswerBytes + 1, 'x');
  answer([&](const ServerRequest&, int) { return json_reply(huge); });
  EXPECT_TRUE(client().test_connection());
}

TEST_F(ServiceTest, AKeyWithALineBreakIsNeverSent) {
  // Built directly, since make_online_client would refuse this key. The client has to check the
  // header again by itself before it sends anything.
  CloudClient broken(server->url("/v1"), "sk-a\r\nX-Injected: 1", "asr-x", "llm-x", sink, options);
  auto text = broken.transcribe(std::vector<float>(1600, 0.0f), std::nullopt, {});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "online service: a request header holds control characters");
  EXPECT_FALSE(broken.test_connection());
  EXPECT_TRUE(server->requests().empty());
  for (const NewReceipt& r : sink->receipts()) EXPECT_FALSE(r.ok);
}

// The loopback server's own thread pool is not race-free under the thread
// sanitizer, so the parallel calls go to a closed port.
TEST_F(ServiceTest, CopiesOfOneClientWorkInParallel) {
  // One closed port serves all four threads, so each call is expected to fail, and a failure is
  // what gets counted.
  const CloudClient shared = client("https://127.0.0.1:" + std::to_string(closed_port()) + "/v1");
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&shared, &failed, i] {
      // Each thread works on its own copy, but the copies share one sink, which therefore has to
      // be thread-safe.
      const CloudClient mine = shared;
      // Odd threads run the connection test and even ones a transcription, so both kinds of
      // request overlap.
      const bool done = i % 2 ? mine.test_connection().has_value()
                              : mine.transcribe(std::vector<float>(4800, 0.2f), "en", {}).has_value();
      if (!done && !mine.is_reachable()) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 4);
  // One receipt for each request; the extra is_reachable() calls leave none.
  EXPECT_EQ(sink->receipts().size(), 4u);
}

TEST_F(ServiceTest, NoSinkNoReceipt) {
  // With a null sink the request must still succeed, and the fixture's own sink stays empty
  // because this client does not know it.
  CloudClient quiet("https://127.0.0.1:" + std::to_string(server->port()), "k", "a", "l", nullptr, options);
  EXPECT_TRUE(quiet.test_connection());
  EXPECT_TRUE(sink->receipts().empty());
}

TEST_F(ServiceTest, ReachabilityIsATcpConnectionOnly) {
  EXPECT_TRUE(client().is_reachable());
  EXPECT_TRUE(server->requests().empty());
  EXPECT_FALSE(client("https://127.0.0.1:" + std::to_string(closed_port()) + "/v1").is_reachable());
  // The .invalid domain is reserved and does not resolve, so this covers a failed name lookup, as
  // opposed to the refused connection above.
  EXPECT_FALSE(client("https://no-such-host.invalid/v1").is_reachable());
  EXPECT_TRUE(sink->receipts().empty());
}

TEST(CloudClient, RequestAddressesDropTrailingSlashes) {
  for (const char* base : {"https://api.example.com/v1", "https://api.example.com/v1/", "https://api.example.com/v1///"}) {
    EXPECT_EQ(CloudClient(base, "k", "a", "l").request_url("models"), "https://api.example.com/v1/models");
  }
}

TEST(ParseEndpoint, SplitsHostAndPort) {
  struct Case {
    const char* url;
    Endpoint expected;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", {"api.example.com", "api.example.com", 443}},
      {"http://box.lan/v1", {"box.lan", "box.lan", 80}},
      {"api.example.com/v1", {"api.example.com", "api.example.com", 443}},
      {"http://localhost:8080/v1", {"localhost:8080", "localhost", 8080}},
      {"https://user:pw@host.example:+99?q#f", {"host.example:+99", "host.example", 99}},
      {"https://a@b@host#x@y", {"host", "host", 443}},
      {"https://host:65536/", {"host:65536", "host:65536", 443}},
      {"https://host:http/", {"host:http", "host:http", 443}},
      {"https://host:/", {"host:", "host:", 443}},
      {"HTTP://host:81", {"HTTP:", "HTTP:", 443}},
      {"https://[::1]/v1", {"[::1]", "[::1]", 443}},
      {"http://[::1]:8443/v1", {"[::1]:8443", "[::1]", 8443}},
      {"https://[fe80::1]:x", {"[fe80::1]:x", "[fe80::1]:x", 443}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_endpoint(c.url), c.expected) << c.url;
}

TEST(ControlCharacters, AreTheC0RangeAndDelete) {
  // The umlauts have bytes above 0x7f, which must not count as control characters even where char
  // is signed, and "~" (0x7e) lies just below delete.
  EXPECT_FALSE(has_control_character("sk-abc ÄÖ~"));
  for (const char* text : {"a\nb", "a\rb", "\t", "x\x7f", "\x1f"}) EXPECT_TRUE(has_control_character(text)) << text;
  // The length is given explicitly because a plain C string would end at the zero byte and hide
  // it.
  EXPECT_TRUE(has_control_character(std::string_view("a\0b", 3)));
}

}  // namespace
}  // namespace mu::cloud::testing
