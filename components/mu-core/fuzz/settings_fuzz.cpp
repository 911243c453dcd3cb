// Reads arbitrary bytes as a settings document and as a shortcut text. Neither
// may crash, and whatever is accepted must survive a write and a read
// unchanged: a settings document through serialize_settings, from text and as
// a JSON value, a shortcut through format_hotkey.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mu/core/keys.h"
#include "mu/core/settings.h"

namespace {

[[noreturn]] void broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

void check_settings(std::string_view input) {
  const auto read = mu::core::Settings::deserialize(input);
  if (!read) return;
  const std::string written = mu::core::serialize_settings(*read);
  const auto again = mu::core::Settings::deserialize(written);
  if (!again) broken("the written document does not read back", again.error() + "\n" + written);
  if (!(*again == *read)) broken("the document reads back as another record", written);
  if (mu::core::serialize_settings(*again) != written) broken("writing is not stable", written);

  // The document of an accepted text is valid JSON; read as a value it gives
  // the same record.
  const nlohmann::json value = nlohmann::json::parse(written, nullptr, false);
  if (value.is_discarded()) broken("the written document is not JSON", written);
  const auto from_value = mu::core::Settings::deserialize(value);
  if (!from_value) broken("the written document does not read as a value", from_value.error() + "\n" + written);
  if (!(*from_value == *read)) broken("the value reads as another record", written);
}

void check_hotkey(std::string_view input) {
  const auto combo = mu::core::parse_hotkey(input);
  if (!combo) return;
  const std::string text = mu::core::format_hotkey(*combo);
  const auto again = mu::core::parse_hotkey(text);
  if (!again) broken("the canonical text does not parse", text);
  if (!(*again == *combo)) broken("the canonical text parses as another combination", text);
  if (mu::core::format_hotkey(*again) != text) broken("formatting is not stable", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_settings(input);
  check_hotkey(input);
  return 0;
}
