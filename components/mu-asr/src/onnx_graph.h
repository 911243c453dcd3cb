#pragma once
// What an ONNX graph's file says about itself, read from its protobuf
// encoding without loading the graph: the custom metadata, and the inputs and
// outputs the graph is run with. Weights are skipped over, not read, so even
// a graph of gigabytes is looked at in milliseconds.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace mu::asr::detail {

struct OnnxValue {
  std::string name;
  // The declared dimensions; -1 where a dimension is symbolic or unknown.
  // Empty when the graph declares no shape.
  std::vector<std::int64_t> dims;
};

struct OnnxGraphInfo {
  std::map<std::string, std::string> metadata;  // metadata_props; a later key wins
  std::vector<OnnxValue> inputs;                // without the ones that are initializers
  std::vector<OnnxValue> outputs;
};

// Failure: a short reason ("not an ONNX graph", the operating system's error
// text).
std::expected<OnnxGraphInfo, std::string> read_onnx_graph_info(const std::filesystem::path& path);

}  // namespace mu::asr::detail
