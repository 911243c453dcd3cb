#pragma once
// The protobuf encoding of an ONNX graph that declares inputs, outputs,
// initializers and metadata but computes nothing: enough for what a reader
// of the declarations looks at, never a graph onnxruntime can run.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mu::asr::testing {

struct StubValue {
  std::string name;
  std::vector<std::int64_t> dims;  // -1: a symbolic dimension
};

struct StubGraph {
  std::vector<std::pair<std::string, std::string>> metadata;
  std::vector<StubValue> inputs;
  std::vector<StubValue> outputs;
  std::vector<std::string> initializers;  // one float each; listing one among the inputs is allowed
};

std::string onnx_stub(const StubGraph& graph);

}  // namespace mu::asr::testing
