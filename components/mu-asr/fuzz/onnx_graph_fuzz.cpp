// Reads arbitrary bytes as an ONNX graph's file, and as the files of a NeMo
// transducer (encoder, joiner and tokens.txt), as the checks before a load
// do. Nothing may crash, and what a graph declares is bounded by its bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "engines.h"
#include "onnx_graph.h"

namespace {

namespace fs = std::filesystem;

// One folder for the whole run, removed when the fuzzer or the replay ends
// the process normally (after a crash it stays). The
// path is never destroyed, so the removal at exit still has it.
const fs::path& folder() {
  static const fs::path* const dir = [] {
    char name[] = "/tmp/onnx-graph-fuzz-XXXXXX";
    if (!mkdtemp(name)) std::abort();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(*dir, ignored);
    });
    return new fs::path(name);
  }();
  return *dir;
}

void write(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& dir = folder();
  for (const char* name : {"encoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}) write(dir / name, data, size);

  const auto info = mu::asr::detail::read_onnx_graph_info(dir / "encoder.int8.onnx");
  if (info) {
    // Every declared input, output and entry takes at least two bytes.
    const std::size_t declared = info->inputs.size() + info->outputs.size() + info->metadata.size();
    if (declared * 2 > size) {
      std::fprintf(stderr, "%zu declarations from %zu bytes\n", declared, size);
      std::abort();
    }
  }
  mu::asr::ModelEntry entry;
  entry.kind = mu::asr::ModelKind::Transducer;
  (void)mu::asr::detail::sherpa_files_problem(entry, dir, "");
  entry.kind = mu::asr::ModelKind::Whisper;
  (void)mu::asr::detail::sherpa_files_problem(entry, dir, "de");
  return 0;
}
