// Reads arbitrary bytes as a model catalogue. Nothing may crash; every entry
// accepted has an id that is one plain folder name, file names that stay
// inside the model's folder and digests of 64 lower-case hexadecimal digits;
// and the accepted entries, written back as a catalogue document, read again
// as the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mu/asr/manifest.h"

namespace {

using mu::asr::ModelEntry;
using nlohmann::json;

[[noreturn]] void broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

bool plain_segment(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool inside_folder(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = name.find('/', start);
    if (!plain_segment(name.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool digest(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The catalogue document of `models`, as the program's data/manifest.json is written.
std::string write_document(const std::vector<ModelEntry>& models) {
  json list = json::array();
  for (const ModelEntry& m : models) {
    json files = json::array();
    for (const auto& f : m.files) {
      files.push_back({{"name", f.name}, {"url", f.url}, {"sha256", f.sha256}, {"size", f.size}});
    }
    json entry = {{"id", m.id},           {"name", m.name},       {"kind", mu::asr::kind_json(m.kind)},
                  {"multilingual", m.multilingual}, {"languages", m.languages}, {"size_mb", m.size_mb},
                  {"speed", m.speed},     {"quality", m.quality}, {"license", m.license},
                  {"files", std::move(files)}};
    if (m.note) entry["note"] = *m.note;
    list.push_back(std::move(entry));
  }
  // Strings were read as JSON and so hold whatever bytes it allowed; write them back as they are.
  return json{{"version", 1}, {"models", std::move(list)}}.dump(2, ' ', false, json::error_handler_t::strict);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto models = mu::asr::parse_manifest(input);
  if (!models) return 0;
  for (const ModelEntry& m : *models) {
    if (!plain_segment(m.id)) broken("an accepted id is not a plain folder name", m.id);
    for (const auto& f : m.files) {
      if (!inside_folder(f.name)) broken("an accepted file name leaves the model folder", f.name);
      if (!digest(f.sha256)) broken("an accepted digest is not 64 lower-case hexadecimal digits", f.sha256);
    }
  }
  std::string written;
  try {
    written = write_document(*models);
  } catch (const json::exception& e) {
    broken("the accepted entries cannot be written", e.what());
  }
  const auto again = mu::asr::parse_manifest(written);
  if (!again) broken("the written document does not read back", again.error().display() + "\n" + written);
  if (*again != *models) broken("the written document reads back as other entries", written);
  return 0;
}
