/*
 * Builds an ONNX model by writing protobuf wire format by hand. Nested messages are encoded into
 * strings of their own from the inside out, because each is prefixed with its length, which is
 * known only once it is complete.
 */
#include "mu/asr/testing/onnx_stub.h"

namespace mu::asr::testing {
namespace {

// Seven bits per byte, lowest first, with the top bit set on all but the last: 300 becomes 0xAC
// 0x02.
void varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

void number(std::string& out, std::uint32_t field, std::uint64_t v) {
  varint(out, field << 3);
  varint(out, v);
}

void bytes(std::string& out, std::uint32_t field, const std::string& v) {
  // Wire type 2 marks a length-prefixed field, so field 1 gets the tag 0x0A; number() leaves the
  // type at 0, a varint.
  varint(out, (field << 3) | 2);
  varint(out, v.size());
  out += v;
}

// ValueInfoProto of a float tensor.
std::string value_info(const StubValue& v) {
  std::string shape;
  for (const std::int64_t d : v.dims) {
    std::string dim;
    if (d < 0) {
      // The bytes encoded so far make each symbolic name distinct: dims {-1, -1} give "d0" and
      // "d6".
      bytes(dim, 2, "d" + std::to_string(shape.size()));
    } else {
      number(dim, 1, static_cast<std::uint64_t>(d));
    }
    bytes(shape, 1, dim);
  }
  std::string tensor;
  number(tensor, 1, 1);
  bytes(tensor, 2, shape);
  std::string type;
  bytes(type, 1, tensor);
  std::string out;
  bytes(out, 1, v.name);
  bytes(out, 2, type);
  return out;
}

}  // namespace

std::string onnx_stub(const StubGraph& g) {
  std::string graph;
  for (const std::string& name : g.initializers) {
    std::string tensor;
    number(tensor, 1, 1);  // dims
    number(tensor, 2, 1);  // float
    bytes(tensor, 8, name);
    // Four zero bytes are the one float that the dims above declare.
    bytes(tensor, 9, std::string(4, '\0'));
    bytes(graph, 5, tensor);
  }
  bytes(graph, 2, "stub");
  for (const StubValue& v : g.inputs) bytes(graph, 11, value_info(v));
  for (const StubValue& v : g.outputs) bytes(graph, 12, value_info(v));

  std::string model;
  number(model, 1, 8);  // ir_version
  std::string opset;
  number(opset, 2, 17);
  bytes(model, 8, opset);
  bytes(model, 7, graph);
  for (const auto& [key, value] : g.metadata) {
    std::string entry;
    bytes(entry, 1, key);
    bytes(entry, 2, value);
    bytes(model, 14, entry);
  }
  return model;
}

}  // namespace mu::asr::testing
