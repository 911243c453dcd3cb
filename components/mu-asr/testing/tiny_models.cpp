/*
 * Makes small inputs for speech tests by running outside programs. make_tiny_model has a Python
 * script build a model in a folder, and spoken_phrase pipes espeak-ng into sox and turns the
 * result into float samples. Both go through the shell and hand a failure back as text.
 * generated_entry reads the model files from disk to fill in sizes and digests, so they have to
 * exist before it is called.
 */
#include "mu/asr/testing/tiny_models.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "mu/asr/testing/https_server.h"

namespace mu::asr::testing {
namespace {

namespace fs = std::filesystem;

// The interpreter that can build ONNX graphs: Debian's, where python3-onnx
// is installed, before whatever python3 the PATH finds.
std::optional<std::string> onnx_python() {
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    if (std::system(fmt::format("{} -c 'import onnx, numpy' >/dev/null 2>&1", python).c_str()) == 0) return python;
  }
  return std::nullopt;
}

// Paths and texts below are the tests' own, never outside input; quoting
// keeps the shell from splitting them.
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  // A quote in the text closes the string, adds an escaped quote and opens a new string: it's
  // becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::expected<void, std::string> make_tiny_model(std::string_view family, const fs::path& dir) {
  // Static, so the interpreters are probed once per process and a negative answer is kept too.
  static const std::optional<std::string> python = onnx_python();
  if (!python) {
    return std::unexpected("no python3 here can import onnx and numpy (Debian's python3-onnx, python3-numpy)");
  }
  const std::string command = fmt::format("{} {} {} {}", *python, shell_quoted(MU_ASR_TINY_MODELS_SCRIPT),
                                          shell_quoted(family), shell_quoted(dir.string()));
  if (std::system(command.c_str()) != 0) return std::unexpected("the model script failed: " + command);
  return {};
}

// The new id is set before the paths are built, so the files are read from the folder of that id,
// not of the original entry.
ModelEntry generated_entry(ModelEntry base, std::string id, const fs::path& models_dir) {
  base.id = std::move(id);
  base.name = "Generated " + base.name;
  for (ModelFile& f : base.files) {
    const std::string bytes = read_all(models_dir / base.id / f.name);
    f.size = bytes.size();
    f.sha256 = sha256_hex(bytes);
  }
  return base;
}

std::expected<std::vector<float>, std::string> spoken_phrase(std::string_view text, const fs::path& scratch_dir) {
  const fs::path raw = scratch_dir / "phrase.raw";
  const std::string command =
      fmt::format("espeak-ng -v en -s 150 --stdout {} 2>/dev/null | sox -t wav - -r 16000 -c 1 -b 16 -e signed-integer "
                  "-t raw {} 2>/dev/null",
                  shell_quoted(text), shell_quoted(raw.string()));
  if (std::system(command.c_str()) != 0) return std::unexpected("espeak-ng and sox could not speak: " + command);
  const std::string bytes = read_all(raw);
  std::vector<float> samples;
  // Pairs are joined low byte first: 0x00 0xC0 gives 0xC000, as int16 -16384, and so -0.5. An odd
  // last byte is dropped.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const auto lo = static_cast<std::uint8_t>(bytes[i]);
    const auto hi = static_cast<std::uint8_t>(bytes[i + 1]);
    samples.push_back(static_cast<float>(static_cast<std::int16_t>(lo | (hi << 8))) / 32768.0f);
  }
  // The shell reports the status of sox, the last command of the pipe, so a failed espeak-ng may
  // show only as missing samples.
  if (samples.empty()) return std::unexpected(fmt::format("\"{}\" came out empty", text));
  return samples;
}

}  // namespace mu::asr::testing
