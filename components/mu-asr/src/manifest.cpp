/*
 * Reads the JSON model catalogue into checked entries and answers questions about the model
 * folders those entries describe. Parsing runs from parse_manifest() down through one reader per
 * type, and the first problem found travels back up as a ReadError and becomes the message of a
 * single error. Names and ids are checked during parsing because the folder functions join them to
 * the models directory as they are. The built-in catalogue takes the same route, but a failure
 * there ends the process.
 */
#include "mu/asr/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "mu/core/debug_escape.h"
#include "mu/core/log.h"

namespace mu::asr {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Used in both directions: read_kind() looks up the text, kind_json() the kind. The order here is
// also the order of the names in the "unknown variant" message.
constexpr std::array<std::pair<ModelKind, std::string_view>, 8> kKinds{{
    {ModelKind::Whisper, "whisper"},
    {ModelKind::Moonshine, "moonshine"},
    {ModelKind::Transducer, "transducer"},
    {ModelKind::WhisperGgml, "whisper-ggml"},
    {ModelKind::Nemotron, "nemotron"},
    {ModelKind::Qwen3, "qwen3"},
    {ModelKind::Llm, "llm"},
    {ModelKind::Speaker, "speaker"},
}};

// A reading failure; its text becomes "invalid model manifest: {text}".
struct ReadError {
  std::string text;
};

template <class T>
using Read = std::expected<T, ReadError>;

std::unexpected<ReadError> read_error(std::string text) { return std::unexpected(ReadError{std::move(text)}); }

// How a value that does not fit is described, in the reader's terms.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    // dump() puts the quotes around the string and escapes what is inside, so the message stays
    // readable.
    case json::value_t::string: return fmt::format("string {}", value.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// For a value of the wrong JSON type; a number of the right type but out of range is reported as
// "invalid value" by read_unsigned().
std::unexpected<ReadError> invalid_type(const json& value, std::string_view expected) {
  return read_error(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

// The object's value for `key`; a missing key is an error naming it.
Read<const json*> field(const json& object, std::string_view key) {
  // The pointer returned points into the parsed document, which must outlive its use. On a value
  // that is not an object find() finds nothing, so the readers test is_object() first to report
  // the real problem.
  const auto it = object.find(key);
  if (it == object.end()) return read_error(fmt::format("missing field `{}`", key));
  return &*it;
}

Read<std::string> read_string(const json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

Read<bool> read_bool(const json& value) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  return value.get<bool>();
}

template <class U>
Read<U> read_unsigned(const json& value, std::string_view expected) {
  // The unsigned test has to come first, because is_number_integer() is true for unsigned numbers
  // as well. After it only negative integers reach the second test. For u32, 4294967295 is
  // accepted, 4294967296 and -1 are invalid values, and 4.0 is a floating point number and so an
  // invalid type.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > std::numeric_limits<U>::max()) {
      return read_error(fmt::format("invalid value: integer `{}`, expected {}", v, expected));
    }
    return static_cast<U>(v);
  }
  if (value.is_number_integer()) {
    return read_error(fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), expected));
  }
  return invalid_type(value, expected);
}

// Reads the required field `key` of `object` into `out`; the error, if any.
template <class T, class Reader>
std::optional<ReadError> read_into(T& out, const json& object, std::string_view key, Reader reader) {
  // On either error `out` keeps its old value. A key that is present with null is not missing: the
  // reader gets the null and rejects it by type.
  auto value = field(object, key);
  if (!value) return value.error();
  auto read = reader(**value);
  if (!read) return read.error();
  out = std::move(*read);
  return std::nullopt;
}

Read<std::uint32_t> read_u32(const json& value) { return read_unsigned<std::uint32_t>(value, "u32"); }
Read<std::uint64_t> read_u64(const json& value) { return read_unsigned<std::uint64_t>(value, "u64"); }

Read<ModelKind> read_kind(const json& value) {
  if (!value.is_string()) return invalid_type(value, "variant identifier");
  const auto text = value.get<std::string>();
  for (const auto& [kind, name] : kKinds) {
    // The spelling must match exactly, including case: "whisper-ggml" reads, "WhisperGgml" does
    // not.
    if (text == name) return kind;
  }
  std::string expected;
  for (const auto& [kind, name] : kKinds) {
    if (!expected.empty()) expected += ", ";
    expected += fmt::format("`{}`", name);
  }
  return read_error(fmt::format("unknown variant `{}`, expected one of {}", text, expected));
}

// A sequence read item by item; the first item that does not read is the error.
template <class Reader>
auto read_list(const json& value, Reader reader) -> Read<std::vector<typename decltype(reader(value))::value_type>> {
  using T = typename decltype(reader(value))::value_type;
  if (!value.is_array()) return invalid_type(value, "a sequence");
  std::vector<T> out;
  out.reserve(value.size());
  for (const auto& item : value) {
    auto read = reader(item);
    // Items read so far are dropped; a list is returned whole or not at all.
    if (!read) return std::unexpected(read.error());
    out.push_back(std::move(*read));
  }
  return out;
}

Read<std::vector<std::string>> read_strings(const json& value) { return read_list(value, read_string); }

// One plain path segment: a folder name that stays inside its parent.
bool plain_segment(std::string_view s) {
  // "." would name the parent folder itself and ".." the one above it. A NUL would cut the path
  // short when it is passed to the system as a C string.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

// A relative "/"-separated path whose every segment is plain.
bool safe_relative_name(std::string_view name) {
  if (name.empty()) return false;
  while (true) {
    const auto slash = name.find('/');
    // Without a slash, substr() takes the whole rest. "onnx/a.bin" is checked as "onnx" and then
    // "a.bin". "/a.bin" fails on its empty first segment and "a/" on its empty last one, so
    // absolute paths and trailing slashes are refused.
    if (!plain_segment(name.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

// What the downloader compares against: anything else could never match.
bool lower_hex_digest(std::string_view s) {
  // A SHA-256 digest is 32 bytes, written as 64 hexadecimal digits; upper-case digits are refused.
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Read<ModelFile> read_file(const json& value) {
  if (!value.is_object()) return invalid_type(value, "struct ModelFile");
  ModelFile file;
  // Fields are read in this fixed order and the first failure wins, so the message does not depend
  // on the order of keys in the text. The content checks follow once all the fields are there.
  if (auto e = read_into(file.name, value, "name", read_string)) return std::unexpected(*e);
  if (auto e = read_into(file.url, value, "url", read_string)) return std::unexpected(*e);
  if (auto e = read_into(file.sha256, value, "sha256", read_string)) return std::unexpected(*e);
  if (auto e = read_into(file.size, value, "size", read_u64)) return std::unexpected(*e);
  if (!safe_relative_name(file.name)) {
    return read_error(
        fmt::format("file name {} is not a relative path inside the model folder", core::debug_quote(file.name)));
  }
  if (!lower_hex_digest(file.sha256)) {
    return read_error(fmt::format("digest {} of file {} is not 64 lower-case hexadecimal digits",
                                  core::debug_quote(file.sha256), core::debug_quote(file.name)));
  }
  return file;
}

Read<std::vector<ModelFile>> read_files(const json& value) { return read_list(value, read_file); }

Read<ModelEntry> read_entry(const json& value) {
  // Keys that are not read below are ignored without an error.
  if (!value.is_object()) return invalid_type(value, "struct ModelEntry");
  ModelEntry entry;
  if (auto e = read_into(entry.id, value, "id", read_string)) return std::unexpected(*e);
  if (auto e = read_into(entry.name, value, "name", read_string)) return std::unexpected(*e);
  if (auto e = read_into(entry.kind, value, "kind", read_kind)) return std::unexpected(*e);
  if (auto e = read_into(entry.multilingual, value, "multilingual", read_bool)) return std::unexpected(*e);
  if (auto e = read_into(entry.languages, value, "languages", read_strings)) return std::unexpected(*e);
  if (auto e = read_into(entry.size_mb, value, "size_mb", read_u32)) return std::unexpected(*e);
  if (auto e = read_into(entry.speed, value, "speed", read_string)) return std::unexpected(*e);
  if (auto e = read_into(entry.quality, value, "quality", read_string)) return std::unexpected(*e);
  if (auto e = read_into(entry.license, value, "license", read_string)) return std::unexpected(*e);
  // The only optional field: a missing key and an explicit null both leave the note unset, while
  // any other value must be a string.
  if (const auto note = value.find("note"); note != value.end() && !note->is_null()) {
    auto text = read_string(*note);
    if (!text) return std::unexpected(text.error());
    entry.note = std::move(*text);
  }
  if (auto e = read_into(entry.files, value, "files", read_files)) return std::unexpected(*e);
  // The id becomes the model's folder name in model_dir(), so it may not contain separators,
  // unlike a file name.
  if (!plain_segment(entry.id)) {
    return read_error(fmt::format("model id {} is not a plain folder name", core::debug_quote(entry.id)));
  }
  return entry;
}

Read<Manifest> read_manifest(const json& value) {
  if (!value.is_object()) return invalid_type(value, "struct Manifest");
  Manifest manifest;
  if (auto e = read_into(manifest.version, value, "version", read_u32)) return std::unexpected(*e);
  if (auto e = read_into(manifest.models, value, "models", [](const json& v) { return read_list(v, read_entry); })) {
    return std::unexpected(*e);
  }
  return manifest;
}

}  // namespace

// Defined in the source generated from data/manifest.json.
extern const char kBuiltinManifestJson[];
extern const std::size_t kBuiltinManifestJsonSize;

// The name used in log records. It differs from the manifest spelling that kind_json() gives:
// "WhisperGgml" here, "whisper-ggml" there. The return after the switch serves only a value
// outside the enum.
std::string_view kind_name(ModelKind kind) {
  switch (kind) {
    case ModelKind::Whisper: return "Whisper";
    case ModelKind::Moonshine: return "Moonshine";
    case ModelKind::Transducer: return "Transducer";
    case ModelKind::WhisperGgml: return "WhisperGgml";
    case ModelKind::Nemotron: return "Nemotron";
    case ModelKind::Qwen3: return "Qwen3";
    case ModelKind::Llm: return "Llm";
    case ModelKind::Speaker: return "Speaker";
  }
  return "Whisper";
}

// The inverse of read_kind(); the fallback is reached only by a kind that is not in the table.
std::string_view kind_json(ModelKind kind) {
  for (const auto& [k, name] : kKinds) {
    if (k == kind) return name;
  }
  return "whisper";
}

std::string_view install_state_name(InstallState state) {
  switch (state) {
    case InstallState::Missing: return "missing";
    case InstallState::Incomplete: return "incomplete";
    case InstallState::Ready: return "ready";
  }
  return "missing";
}

namespace {

// The parser takes a NUL byte for the end of the text and would accept
// whatever follows it; such a text is refused where the byte stands.
std::optional<std::string> nul_byte_error(std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t line_start = text.rfind('\n', at);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n'));
  const std::size_t column = line_start == std::string_view::npos ? at + 1 : at - line_start;
  return fmt::format("[json.exception.parse_error.101] parse error at line {}, column {}: syntax error while parsing "
                     "value - invalid character NUL",
                     line, column);
}

}  // namespace

core::Result<std::vector<ModelEntry>> parse_manifest(std::string_view text) {
  if (auto nul = nul_byte_error(text)) {
    return core::fail(core::CoreError::model("invalid model manifest: " + *nul));
  }
  json document;
  try {
    // The strict parse refuses anything but white space after the value.
    document = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // The library reports errors by throwing; the exception ends here, and callers see only a
    // failed result.
    return core::fail(core::CoreError::model(fmt::format("invalid model manifest: {}", e.what())));
  }
  auto manifest = read_manifest(document);
  if (!manifest) return core::fail(core::CoreError::model("invalid model manifest: " + manifest.error().text));
  // Checked after all the models have been read, so a manifest of another version whose entries do
  // not fit is reported by its first bad field, not by its version.
  if (manifest->version != 1) {
    return core::fail(core::CoreError::model(fmt::format("unsupported manifest version {}", manifest->version)));
  }
  // The move must be spelled out: a member of a local object is otherwise copied on return.
  return std::move(manifest->models);
}

// The view takes its length from the stored size and does not look for a terminator.
std::string_view builtin_manifest_text() { return {kBuiltinManifestJson, kBuiltinManifestJsonSize}; }

std::vector<ModelEntry> builtin_manifest() {
  // The text is parsed anew on each call, and the caller owns the result.
  auto models = parse_manifest(builtin_manifest_text());
  if (!models) {
    constexpr const char* kMessage = "bundled manifest.json is valid (checked by tests)";
    // Reported both to the log and to stderr, because abort() follows at once and no caller gets
    // to see the error.
    core::log::error("mu_asr::manifest", "panic", {{"message", kMessage}, {"error", models.error().display()}});
    std::fprintf(stderr, "%s: %s\n", kMessage, models.error().display().c_str());
    std::abort();
  }
  return std::move(*models);
}

// The pointer refers to an element of the caller's catalogue and is valid only while that storage
// stays unchanged. It is null for an unknown id, and if an id is repeated the first entry is
// found.
const ModelEntry* find_model(std::span<const ModelEntry> catalogue, std::string_view id) {
  const auto it = std::find_if(catalogue.begin(), catalogue.end(), [&](const ModelEntry& e) { return e.id == id; });
  return it == catalogue.end() ? nullptr : &*it;
}

// Joins without checking. An absolute id would replace models_dir altogether, so the id must
// already have passed plain_segment(), as parsed entries have.
fs::path model_dir(const fs::path& models_dir, std::string_view id) { return models_dir / fs::path(id); }

// Compares presence and size only; the contents are left to verify_model_files(). With three files
// listed, two of the right size and one absent give Incomplete, and so do three present files of
// which one is too short.
InstallState install_state(const fs::path& models_dir, const ModelEntry& entry) {
  const fs::path dir = model_dir(models_dir, entry.id);
  std::size_t present = 0;
  std::size_t complete = 0;
  for (const ModelFile& file : entry.files) {
    std::error_code ec;
    const fs::path path = dir / fs::path(file.name);
    // status() follows links; a broken link or an unreadable path counts as absent.
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) continue;
    // Anything that exists counts as present, even a directory in a file's place, but only a
    // regular file can be complete.
    ++present;
    if (fs::is_regular_file(status)) {
      const auto size = fs::file_size(path, ec);
      if (!ec && size == file.size) ++complete;
    }
  }
  // This test comes first so that an entry without files is Missing; the comparison below would
  // find 0 equal to 0 and call it Ready.
  if (present == 0) return InstallState::Missing;
  return complete == entry.files.size() ? InstallState::Ready : InstallState::Incomplete;
}

core::Result<void> remove_model_folder(const fs::path& models_dir, std::string_view id) {
  // A recursive delete must never reach outside the models folder.
  if (!plain_segment(id)) {
    return core::fail(core::CoreError::model(
        fmt::format("cannot remove model: {} is not a model folder name", core::debug_quote(id))));
  }
  std::error_code ec;
  // Symbolic links are removed, not followed. A failure part of the way through can leave some of
  // the files behind.
  fs::remove_all(model_dir(models_dir, id), ec);
  // A folder that is already gone counts as removed, so the call can be repeated.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return core::fail(core::CoreError::model("cannot remove model: " + ec.message()));
  }
  return {};
}

}  // namespace mu::asr
