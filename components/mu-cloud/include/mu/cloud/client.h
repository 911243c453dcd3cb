#pragma once
// The client of an OpenAI-compatible online service: speech recognition
// ("audio/transcriptions"), chat ("chat/completions", the online Writer), a
// connection test ("models") and a reachability probe. Every exchange, failed or
// not, leaves one privacy receipt through the client's ReceiptSink.
//
// A CloudClient is a plain value: copied freely, never changed after it is
// built, holding no lock. Each call builds its own libcurl handle and
// connection on the caller's thread, so calls may run in parallel. Redirects
// are never followed; only http and https are spoken; certificates are always
// verified. Failures are CoreError::Transcription with a message starting
// "online service: ". The API key never appears in an error, a log record or a
// receipt.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mu/core/error.h"
#include "mu/core/ports.h"
#include "mu/store/rows.h"

namespace mu::cloud {

using core::Result;

// Where the client hands its receipts. May be called from any thread at once;
// failures are the sink's to handle.
class ReceiptSink {
 public:
  virtual ~ReceiptSink() = default;
  virtual void record(store::NewReceipt receipt) = 0;
};

// The seams of a client. The defaults are the real ones; only tests change them.
struct CloudOptions {
  // A PEM file of certificate authorities to trust instead of the system's,
  // for a loopback test server.
  std::filesystem::path ca_file;
  // Overall limits of one request, and the limit of one connection attempt
  // (also of each probe connection).
  std::chrono::milliseconds transcribe_limit{12'000};
  std::chrono::milliseconds chat_limit{120'000};
  std::chrono::milliseconds test_limit{10'000};
  std::chrono::milliseconds connect_limit{4'000};
};

inline constexpr std::string_view kUserAgent = "Murmel";
// The largest answer body read; a longer one is a failure.
inline constexpr std::size_t kMaxAnswerBytes = 10'485'760;
// What one meeting-notes request may carry.
inline constexpr std::size_t kMaxWriterInputBytes = 24'000;
// The hint prompt's limit, in Unicode scalar values.
inline constexpr std::size_t kMaxPromptChars = 200;

class CloudClient final : public core::Writer {
 public:
  // base_url: the service address as configured ("https://api.example.com/v1");
  // receipts may be null (then no receipt is written).
  CloudClient(std::string base_url, std::string api_key, std::string asr_model, std::string llm_model,
              std::shared_ptr<ReceiptSink> receipts = nullptr, CloudOptions options = {});

  const std::string& base_url() const { return base_url_; }
  const std::string& asr_model() const { return asr_model_; }
  const std::string& llm_model() const { return llm_model_; }
  const std::shared_ptr<ReceiptSink>& receipts() const { return receipts_; }
  const CloudOptions& options() const { return options_; }

  // The text of one phrase (16 kHz mono). language: sent when set and not
  // empty; hint_words: the dictionary's written forms, sent as a prompt cut at
  // kMaxPromptChars. The answer's top-level "text", unchanged.
  Result<std::string> transcribe(std::span<const float> samples, const std::optional<std::string>& language,
                                 std::span<const std::string> hint_words) const;
  // The chat answer ("/choices/0/message/content"), unchanged.
  Result<std::string> chat(std::string_view system, std::string_view user, std::uint32_t max_tokens) const;
  // Asks for the model list with the key. 401/403: "online service: the
  // service rejected the key"; 404: "online service: the address is not an
  // OpenAI-compatible API (no /models)".
  Result<void> test_connection() const;
  // Whether a TCP connection to the service's host and port can be opened
  // (each resolved address tried for connect_limit). Sends nothing, writes no
  // receipt.
  bool is_reachable() const;
  // Hands one receipt to the sink, with the service's host (and port, when
  // written) as its destination.
  void record_receipt(store::ReceiptKind kind, std::uint64_t bytes, std::vector<std::string> details,
                      bool ok) const;

  // The Writer port: chat with the same arguments (token limits above
  // 4294967295 are capped).
  Result<std::string> generate(std::string_view system, std::string_view user, std::size_t max_tokens) override;
  std::size_t max_input_bytes() const override { return kMaxWriterInputBytes; }

  // The address of a request: base_url without trailing "/", then "/" and `path`.
  std::string request_url(std::string_view path) const;

 private:
  std::string base_url_;
  std::string api_key_;
  std::string asr_model_;
  std::string llm_model_;
  std::shared_ptr<ReceiptSink> receipts_;
  CloudOptions options_;
};

// A service address taken apart for the probe and the receipt destination.
struct Endpoint {
  std::string authority;  // the host with its port as written, without scheme, user or path
  std::string host;       // the host as written; an IPv6 literal keeps its brackets
  std::uint16_t port = 443;
  bool operator==(const Endpoint&) const = default;
};

// "https://" gives port 443, "http://" 80, no scheme 443. The authority ends
// at the first "/", "?" or "#"; user information up to the last "@" is
// dropped; a port is the decimal number (0-65535, an optional "+") after the
// last ":" or, for a bracketed IPv6 literal, after "]:".
Endpoint parse_endpoint(std::string_view base_url);

// The settings' address rule: the normalised address (white space trimmed at
// both ends, trailing "/" removed) or the sentence to show the user. https is
// always allowed; http only for this computer or the own network (localhost,
// *.lan, *.local, 10/8, 127/8, 172.16/12, 192.168/16), judged on the host
// that libcurl will connect to. An address that libcurl cannot read, or that
// holds a query or a fragment, is refused.
std::expected<std::string, std::string> check_service_address(std::string_view address);

// The request body of a transcription, exposed for tests and the benchmark.
struct TranscriptionBody {
  std::string boundary;  // "----Murmel" and 32 hexadecimal digits
  std::string bytes;     // the whole multipart body
  std::vector<std::string> details;  // the receipt's details
};

// "----Murmel" followed by the nanoseconds since 1970 as 32 lower-case
// hexadecimal digits (zeros for a clock before 1970).
std::string multipart_boundary(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The fields "model", "response_format", "temperature", "language" (when set
// and not empty), "prompt" (when hint_words is not empty) and the WAV file.
TranscriptionBody transcription_body(std::string boundary, std::string_view asr_model, std::span<const float> samples,
                                     const std::optional<std::string>& language,
                                     std::span<const std::string> hint_words);
// "Names and terms: " and the words joined by ", ", stopping before the first
// word that would pass kMaxPromptChars (with one warning record).
std::string hint_prompt(std::span<const std::string> hint_words);
// A 44-byte header and 16-bit PCM samples at 16 kHz, mono: each sample limited
// to [-1, 1], times 32767, truncated toward zero; not-a-number becomes 0.
std::string wav_bytes(std::span<const float> samples);
// The data size written in the WAV header for `sample_count` samples: twice the
// count, at most 4294967259 (so that the RIFF size, 36 more, still fits).
std::uint32_t wav_data_size(std::uint64_t sample_count);

// Whether the text holds a control character (U+0000 to U+001F, U+007F), which
// no header value may carry.
bool has_control_character(std::string_view text);

}  // namespace mu::cloud
