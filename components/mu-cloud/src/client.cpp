/*
 * Talks to an OpenAI-style HTTP API and holds the encoding and address rules that this needs.
 * transcribe and chat build a body, send it through post and let a reader from answers.h take the
 * text out; test_connection calls detail::perform itself because it needs the HTTP status. These
 * three hand a receipt to the sink after the exchange, whether it succeeded or failed.
 * is_reachable only opens a TCP connection, so it sends no key and leaves no receipt. The free
 * functions at the end parse and check addresses and build the multipart and WAV bytes.
 */
#include "mu/cloud/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "answers.h"
#include "http.h"
#include "mu/core/log.h"
#include "mu/core/unicode.h"

namespace mu::cloud {
namespace {

using nlohmann::json;

constexpr const char* kTarget = "mu_cloud::client";
constexpr std::string_view kPromptStart = "Names and terms: ";
constexpr std::string_view kCrlf = "\r\n";

using detail::online_error;

// Lowest byte first, as WAV requires, whatever the byte order of the machine: 16000 is 0x3e80 and
// becomes 80 3e 00 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

// One part of a multipart body: its header lines (without the last CRLF), a
// blank line, the value.
void part(std::string& out, std::string_view boundary, std::string_view headers, std::string_view value) {
  out += "--";
  out += boundary;
  out += kCrlf;
  out += headers;
  out += kCrlf;
  // The CRLF before this one ends the last header line; this one makes the blank line that
  // separates the headers from the value.
  out += kCrlf;
  out += value;
  out += kCrlf;
}

void text_field(std::string& out, std::string_view boundary, std::string_view name, std::string_view value) {
  part(out, boundary, fmt::format("Content-Disposition: form-data; name=\"{}\"", name), value);
}

// A decimal port from 0 to 65535, optionally after one "+".
std::optional<std::uint16_t> read_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Five digits are enough for 65535 and keep value at 99999 or less, so the sum cannot overflow
  // before the range check. "00080" reads as 80, while "000080" is refused for its length.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::string without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

std::string bearer(std::string_view key) { return fmt::format("Authorization: Bearer {}", key); }

// A request with the key, the given time limit and the options' connection settings.
detail::HttpRequest keyed_request(std::string url, std::string_view key, std::chrono::milliseconds limit,
                                  const CloudOptions& options) {
  detail::HttpRequest request;
  request.url = std::move(url);
  request.headers = {bearer(key)};
  request.limit = limit;
  request.connect_limit = options.connect_limit;
  request.ca_file = options.ca_file;
  return request;
}

// Sends a POST with `body` of `content_type`; the answer read by `read`, or the failure.
template <class Read>
Result<std::string> post(detail::HttpRequest request, std::string_view content_type, std::string_view body, Read read) {
  request.post = true;
  request.headers.push_back("Content-Type: " + std::string(content_type));
  // The request only views the body, so the caller's bytes must stay alive until perform returns.
  request.body = body;
  auto answer = detail::perform(request);
  // Only the failure's text goes on from here; the HTTP status is dropped.
  if (!answer) return core::fail(online_error(answer.error().text));
  return read(*answer);
}

// Four dotted numbers from 0 to 255 (an optional "+", leading zeros allowed).
std::optional<std::array<int, 4>> four_numbers(std::string_view host) {
  std::array<int, 4> out{};
  std::size_t count = 0;
  while (true) {
    const std::size_t dot = host.find('.');
    std::string_view label = host.substr(0, dot);
    // Checked before the label is stored, so a fifth label as in "1.2.3.4.5" is refused and never
    // written past the end of out.
    if (count == 4) return std::nullopt;
    if (label.starts_with('+')) label.remove_prefix(1);
    if (label.empty()) return std::nullopt;
    int value = 0;
    for (char c : label) {
      if (c < '0' || c > '9') return std::nullopt;
      // The cap keeps a very long label from overflowing int without changing the verdict: a value
      // above 255 stays above 255 whatever digits follow.
      value = std::min(value * 10 + (c - '0'), 1000);
    }
    if (value > 255) return std::nullopt;
    out[count++] = value;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  if (count != 4) return std::nullopt;
  return out;
}

bool own_network_host(std::string_view host) {
  if (host == "localhost") return true;
  const std::size_t dot = host.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view last = host.substr(dot + 1);
    if (last == "lan" || last == "local") return true;
  }
  const auto n = four_numbers(host);
  if (!n) return false;
  const auto [a, b, c, d] = *n;
  (void)c;
  (void)d;
  return a == 10 || a == 127 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The host libcurl would connect to, lower-cased; none when libcurl cannot
// read the address or it holds a query or a fragment.
std::optional<std::string> curl_host(const std::string& address) {
  // Looks at the raw text as well as the parsed parts below, so that a bare "?" with nothing after
  // it is refused however libcurl reports it.
  if (address.find_first_of("?#") != std::string::npos) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return std::nullopt;
  for (CURLUPart part : {CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
    char* piece = nullptr;
    // libcurl returns an error code for a part that is absent, so CURLUE_OK here means that the
    // address does hold a query or a fragment.
    const CURLUcode rc = curl_url_get(url.get(), part, &piece, 0);
    curl_free(piece);
    if (rc == CURLUE_OK) return std::nullopt;
  }
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return std::nullopt;
  std::string out(host);
  curl_free(host);
  // Changes ASCII letters only, so the result does not depend on the locale.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
  return out;
}

// Whether a TCP connection to `address` opens within `limit`.
bool connects(const addrinfo& address, std::chrono::milliseconds limit) {
  // The socket is non-blocking so that connect returns at once and poll can apply the limit; a
  // blocking connect would wait for the system's own timeout.
  const int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return false;
  bool ok = connect(fd, address.ai_addr, address.ai_addrlen) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int rc = 0;
    do {
      rc = poll(&p, 1, static_cast<int>(limit.count()));
    } while (rc < 0 && errno == EINTR);
    // poll also reports the socket when the connection was refused, so SO_ERROR has to tell
    // success from failure. A result of 0 means that the time ran out, and ok stays false.
    if (rc == 1) {
      int error = 0;
      socklen_t length = sizeof error;
      ok = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  close(fd);
  return ok;
}

}  // namespace

// Finds bytes below 0x20 and 0x7f. The cast matters where char is signed: without it the bytes of
// non-ASCII UTF-8 text would be negative and count as control characters.
bool has_control_character(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

CloudClient::CloudClient(std::string base_url, std::string api_key, std::string asr_model, std::string llm_model,
                         std::shared_ptr<ReceiptSink> receipts, CloudOptions options)
    : base_url_(std::move(base_url)),
      api_key_(std::move(api_key)),
      asr_model_(std::move(asr_model)),
      llm_model_(std::move(llm_model)),
      receipts_(std::move(receipts)),
      options_(std::move(options)) {}

std::string CloudClient::request_url(std::string_view path) const {
  return without_trailing_slashes(base_url_) + "/" + std::string(path);
}

Result<std::string> CloudClient::transcribe(std::span<const float> samples, const std::optional<std::string>& language,
                                            std::span<const std::string> hint_words) const {
  // Held in a local because post only views body.bytes and does not copy them.
  TranscriptionBody body = transcription_body(multipart_boundary(), asr_model_, samples, language, hint_words);
  Result<std::string> result =
      post(keyed_request(request_url("audio/transcriptions"), api_key_, options_.transcribe_limit, options_),
           "multipart/form-data; boundary=" + body.boundary, body.bytes, detail::read_transcription_answer);
  // The size is that of the whole multipart body, field headers included, and not just of the
  // audio. The details were collected while the body was built, so they are moved out only now.
  record_receipt(store::ReceiptKind::Speech, body.bytes.size(), std::move(body.details), result.has_value());
  return result;
}

Result<std::string> CloudClient::chat(std::string_view system, std::string_view user, std::uint32_t max_tokens) const {
  json messages = json::array();
  messages.push_back(json::object({{"content", std::string(system)}, {"role", "system"}}));
  messages.push_back(json::object({{"content", std::string(user)}, {"role", "user"}}));
  json doc = json::object();
  doc["max_tokens"] = max_tokens;
  doc["messages"] = std::move(messages);
  doc["model"] = llm_model_;
  doc["temperature"] = 0.2;
  // Invalid UTF-8 in a transcript is sent repaired rather than failing the request.
  const std::string body = doc.dump(-1, ' ', false, json::error_handler_t::replace);

  Result<std::string> result = post(keyed_request(request_url("chat/completions"), api_key_, options_.chat_limit, options_),
                                    "application/json", body, detail::read_chat_answer);
  // The character count covers the user text alone, while body.size() covers the whole JSON
  // document with the system text and the field names.
  record_receipt(store::ReceiptKind::Text, body.size(),
                 {fmt::format("{} characters of text", core::count_scalars(user))}, result.has_value());
  return result;
}

Result<void> CloudClient::test_connection() const {
  detail::HttpRequest request = keyed_request(request_url("models"), api_key_, options_.test_limit, options_);
  // The status alone answers the question, so perform ends the transfer as soon as body bytes
  // arrive.
  request.read_body = false;

  Result<void> result;
  if (auto answer = detail::perform(request); !answer) {
    // The status is 0 when the exchange failed without an error status, such as on a timeout; that
    // case reaches the last branch, which passes on the failure's own text.
    const long status = answer.error().status;
    if (status == 401 || status == 403) {
      result = core::fail(online_error("the service rejected the key"));
    } else if (status == 404) {
      result = core::fail(online_error("the address is not an OpenAI-compatible API (no /models)"));
    } else {
      result = core::fail(online_error(answer.error().text));
    }
  }
  record_receipt(store::ReceiptKind::Text, 0, {"connection test: no audio and no text"}, result.has_value());
  return result;
}

bool CloudClient::is_reachable() const {
  const Endpoint endpoint = parse_endpoint(base_url_);
  std::string host = endpoint.host;
  // parse_endpoint keeps the brackets of an IPv6 address, but getaddrinfo wants it bare: "[::1]"
  // becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(endpoint.port).c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  // A name can resolve to several addresses. They are tried in order until one opens, and each
  // gets the full connect_limit, so an unreachable host with three addresses can take three times
  // that long.
  for (const addrinfo* a = found; a && !ok; a = a->ai_next) ok = connects(*a, options_.connect_limit);
  freeaddrinfo(found);
  return ok;
}

void CloudClient::record_receipt(store::ReceiptKind kind, std::uint64_t bytes, std::vector<std::string> details,
                                 bool ok) const {
  if (!receipts_) return;
  // Only the authority goes into the receipt; parse_endpoint has cut off the path and anything
  // before an "@", so credentials written into the address are not recorded.
  receipts_->record(store::NewReceipt{kind, parse_endpoint(base_url_).authority, bytes, std::move(details), ok});
}

Result<std::string> CloudClient::generate(std::string_view system, std::string_view user, std::size_t max_tokens) {
  // Clamped before the cast, because size_t can be wider than 32 bits and a plain cast would wrap:
  // 4294967296 would turn into 0.
  const auto limit = static_cast<std::uint32_t>(
      std::min<std::size_t>(max_tokens, std::numeric_limits<std::uint32_t>::max()));
  return chat(system, user, limit);
}

Endpoint parse_endpoint(std::string_view base_url) {
  Endpoint out;
  std::string_view rest = base_url;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
    out.port = 443;
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
    out.port = 80;
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last "@" is the one that counts, since the user part may itself contain one.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.authority = std::string(authority);
  out.host = out.authority;

  // An IPv6 address has colons of its own, so its port is looked for only behind the closing
  // bracket. "[::1]:8080" gives the host "[::1]" and the port 8080; other text behind the bracket
  // leaves the whole authority as the host.
  if (authority.starts_with('[')) {
    if (const std::size_t close = authority.find(']'); close != std::string_view::npos) {
      const std::string_view after = authority.substr(close + 1);
      if (after.empty()) {
        out.host = std::string(authority.substr(0, close + 1));
      } else if (after.starts_with(':')) {
        if (const auto port = read_port(after.substr(1))) {
          out.host = std::string(authority.substr(0, close + 1));
          out.port = *port;
        }
      }
      return out;
    }
  }
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    if (const auto port = read_port(authority.substr(colon + 1))) {
      out.host = std::string(authority.substr(0, colon));
      out.port = *port;
    }
  }
  return out;
}

// Returns the address trimmed and without trailing slashes, or a message saying why it is refused.
// https is accepted for any host that libcurl can read, http only for hosts that own_network_host
// accepts.
std::expected<std::string, std::string> check_service_address(std::string_view address) {
  constexpr std::string_view kNoHost = "the service address has no host name";
  constexpr std::string_view kUnreadable = "the service address cannot hold a query or a fragment";
  std::string text = core::trim_whitespace(address);
  if (text.starts_with("https://") &&
      std::all_of(text.begin() + 8, text.end(), [](char c) { return c == '/'; })) {
    return std::unexpected(std::string(kNoHost));
  }
  text = without_trailing_slashes(text);
  if (text.starts_with("https://")) {
    if (text[8] == '/') return std::unexpected(std::string(kNoHost));
    if (!curl_host(text)) return std::unexpected(std::string(kUnreadable));
    return text;
  }
  if (text.starts_with("http://")) {
    const auto host = curl_host(text);
    if (!host) return std::unexpected(std::string(kUnreadable));
    if (!own_network_host(*host)) {
      return std::unexpected(
          std::string("use https:// for a service on the internet; http:// is only allowed on this computer or "
                      "your own network"));
    }
    return text;
  }
  return std::unexpected(std::string("the service address must start with https://"));
}

std::string multipart_boundary(std::chrono::system_clock::time_point now) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Always 42 characters: the ten of the prefix and 32 hex digits padded with zeros. A clock at or
  // before the epoch gives all zeros instead of a negative number.
  return fmt::format("----Murmel{:032x}", nanos > 0 ? static_cast<std::uint64_t>(nanos) : std::uint64_t{0});
}

// Joins the words with ", " behind the opening phrase for as long as the total stays within
// kMaxPromptChars. Lengths are counted in Unicode scalars and not in bytes, and the separator
// counts with its word.
std::string hint_prompt(std::span<const std::string> hint_words) {
  std::string prompt(kPromptStart);
  std::size_t chars = core::count_scalars(prompt);
  for (std::size_t i = 0; i < hint_words.size(); ++i) {
    const std::string piece = i == 0 ? hint_words[i] : ", " + hint_words[i];
    const std::size_t piece_chars = core::count_scalars(piece);
    if (chars + piece_chars > kMaxPromptChars) {
      core::log::warn(kTarget, "dictionary hints shortened to fit the request");
      // Words are never cut in half, and the first one that does not fit ends the list, even if a
      // shorter one follows.
      break;
    }
    prompt += piece;
    chars += piece_chars;
  }
  return prompt;
}

std::uint32_t wav_data_size(std::uint64_t sample_count) {
  // This is the largest 32-bit value less 36, so that data_size + 36 in the RIFF header cannot
  // wrap. Below the cap each sample takes two bytes: 16000 samples give 32000.
  constexpr std::uint64_t kMaxData = 4'294'967'259ull;
  return static_cast<std::uint32_t>(std::min(sample_count * 2, kMaxData));
}

// Encodes the samples as a mono 16-bit PCM WAV file at 16 kHz: a header of 44 bytes, then two
// bytes for each sample.
std::string wav_bytes(std::span<const float> samples) {
  const std::uint32_t data_size = wav_data_size(samples.size());
  std::string out;
  out.reserve(44 + 2 * samples.size());
  out += "RIFF";
  // The RIFF size counts what follows this field: 36 more header bytes and the sample data.
  put_u32(out, data_size + 36);
  out += "WAVEfmt ";
  // The format chunk: its length of 16 bytes, PCM, one channel, the sample rate, 32000 bytes a
  // second (16000 samples of 2 bytes), 2 bytes a frame and 16 bits a sample.
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, 16'000);
  put_u32(out, 32'000);
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_size);
  const std::size_t header = out.size();
  out.resize(header + 2 * samples.size());
  char* p = out.data() + header;
  for (float x : samples) {
    // NaN is replaced first because clamp would let it through, and converting it to an integer is
    // undefined.
    const float limited = std::isnan(x) ? 0.0f : std::clamp(x, -1.0f, 1.0f);
    // The fraction is cut off, so 0.5 becomes 16383, and full scale is 32767 either way. Going
    // through int16_t keeps the two's complement bits: -1.0 becomes 0x8001, written as 01 80.
    const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(limited * 32767.0f));
    *p++ = static_cast<char>(v & 0xff);
    *p++ = static_cast<char>(v >> 8);
  }
  return out;
}

// Fills the bytes to send and the receipt's details side by side, so that an optional field and
// its detail line appear together or not at all.
TranscriptionBody transcription_body(std::string boundary, std::string_view asr_model, std::span<const float> samples,
                                     const std::optional<std::string>& language,
                                     std::span<const std::string> hint_words) {
  TranscriptionBody body;
  body.boundary = std::move(boundary);
  // A view into body.boundary, which must therefore stay unchanged until the last part is written.
  const std::string_view b = body.boundary;
  // At 16000 samples a second, 24000 samples read as "1.5 s of audio".
  body.details.push_back(fmt::format("{:.1f} s of audio", static_cast<float>(samples.size()) / 16000.0f));
  std::string& out = body.bytes;
  text_field(out, b, "model", asr_model);
  text_field(out, b, "response_format", "json");
  text_field(out, b, "temperature", "0");
  // An empty language is treated like none, so no blank field is sent.
  if (language && !language->empty()) {
    text_field(out, b, "language", *language);
    body.details.push_back(fmt::format("language hint: {}", *language));
  }
  if (!hint_words.empty()) {
    text_field(out, b, "prompt", hint_prompt(hint_words));
    body.details.push_back(fmt::format("{} dictionary word(s) as spelling hints", hint_words.size()));
  }
  const std::string wav = wav_bytes(samples);
  // Makes room in one step for the audio, with 256 bytes to spare for the last part's headers and
  // the closing line.
  out.reserve(out.size() + wav.size() + 256);
  part(out, b, "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\nContent-Type: audio/wav", wav);
  // The boundary with "--" on both sides marks the end of the whole multipart body.
  out += "--";
  out += b;
  out += "--";
  out += kCrlf;
  return body;
}

}  // namespace mu::cloud
