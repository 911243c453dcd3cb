/*
 * Walks the protobuf encoding of an ONNX file by hand to gather its metadata, inputs and outputs.
 * read_onnx_graph_info reads the top-level tags through File and hands the graph field to graph,
 * which works in place with absolute end offsets, so large tensors are passed by moving the
 * position. Small declarations are copied out by record and parsed in memory with for_each_field.
 * Names of initializers are collected along the way, and inputs bearing one of them are dropped at
 * the end.
 */
#include "onnx_graph.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

namespace mu::asr::detail {
namespace {

// Field numbers of onnx.proto3 that are read.
constexpr std::uint32_t kModelGraph = 7;
constexpr std::uint32_t kModelMetadata = 14;
constexpr std::uint32_t kGraphInitializer = 5;
constexpr std::uint32_t kGraphInput = 11;
constexpr std::uint32_t kGraphOutput = 12;
constexpr std::uint32_t kGraphSparseInitializer = 15;
constexpr std::uint32_t kTensorName = 8;
constexpr std::uint32_t kSparseValues = 1;
constexpr std::uint32_t kEntryKey = 1;
constexpr std::uint32_t kEntryValue = 2;
constexpr std::uint32_t kValueName = 1;
constexpr std::uint32_t kValueType = 2;
constexpr std::uint32_t kTypeTensor = 1;
constexpr std::uint32_t kTensorTypeShape = 2;
constexpr std::uint32_t kShapeDim = 1;
constexpr std::uint32_t kDimValue = 1;

// The low three bits of a tag. They tell how long a value is even when its field number is
// unknown, which is what makes skipping possible.
enum Wire : std::uint32_t { Varint = 0, Fixed64 = 1, Bytes = 2, Fixed32 = 5 };

// A declaration of one input, output or metadata entry is small; a larger
// one is a damaged length.
constexpr std::uint64_t kMaxRecord = 64ull << 20;

constexpr std::string_view kNotOnnx = "not an ONNX graph";

struct Tag {
  std::uint32_t field = 0;
  std::uint32_t wire = 0;
};

// Bytes of one message held in memory.
class Memory {
 public:
  explicit Memory(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return at_ >= bytes_.size(); }
  std::optional<std::uint8_t> byte() {
    if (done()) return std::nullopt;
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }
  // The result is a view into the bytes given to the constructor, so it must not outlive them.
  std::optional<std::string_view> take(std::uint64_t n) {
    // Written as a subtraction because at_ never passes the end, whereas at_ + n could wrap around
    // for a damaged, huge n.
    if (n > bytes_.size() - at_) return std::nullopt;
    const std::string_view out = bytes_.substr(at_, n);
    at_ += n;
    return out;
  }
  bool skip(std::uint64_t n) { return take(n).has_value(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// A file read forwards through a small buffer; skips beyond it cost no read.
class File {
 public:
  // Takes over the descriptor and closes it in the destructor; copying is deleted because a second
  // copy would close it again.
  explicit File(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  std::uint64_t at() const { return at_; }
  std::uint64_t size() const { return size_; }
  // Zero unless a read failed, which lets the caller tell an I/O error from bytes that do not
  // parse.
  int error() const { return error_; }

  std::optional<std::uint8_t> byte() {
    // seek only changes at_, so the position may lie on either side of the buffered window. A
    // short hop inside the window reuses the buffer; any other position causes a read here, when a
    // byte is wanted.
    if (at_ < buffer_at_ || at_ >= buffer_at_ + buffer_.size()) {
      if (!fill()) return std::nullopt;
    }
    return static_cast<std::uint8_t>(buffer_[at_++ - buffer_at_]);
  }
  // Moves to `to`, which must lie within the file.
  bool seek(std::uint64_t to) {
    if (to > size_) return false;
    at_ = to;
    return true;
  }
  std::optional<std::string> take(std::uint64_t n) {
    // Checked before the reserve, so a damaged length cannot ask for more memory than the file has
    // bytes left.
    if (n > size_ - at_) return std::nullopt;
    std::string out;
    out.reserve(n);
    while (out.size() < n) {
      const auto b = byte();
      if (!b) return std::nullopt;
      // Whole buffered runs at once.
      out.push_back(static_cast<char>(*b));
      // byte has made sure the window covers the position, so the rest can be copied in one go.
      // Taking 100000 bytes with an empty buffer appends 1 + 65535 bytes, then refills and appends
      // 1 + 34463.
      const std::uint64_t in_buffer = buffer_at_ + buffer_.size() - at_;
      const std::uint64_t want = std::min<std::uint64_t>(in_buffer, n - out.size());
      out.append(buffer_.data() + (at_ - buffer_at_), want);
      at_ += want;
    }
    return out;
  }

 private:
  bool fill() {
    constexpr std::size_t kBuffer = 64 * 1024;
    if (at_ >= size_) return false;
    buffer_.resize(std::min<std::uint64_t>(kBuffer, size_ - at_));
    std::size_t got = 0;
    while (got < buffer_.size()) {
      // pread takes an absolute offset and may return less than asked, so the loop carries on from
      // at_ + got. The descriptor's own position is never used.
      const ssize_t n = ::pread(fd_, buffer_.data() + got, buffer_.size() - got, static_cast<off_t>(at_ + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A return of zero means the file ended before the size taken at opening; it is left as
        // error 0 and so reported as a malformed graph.
        error_ = n < 0 ? errno : 0;
        // An empty buffer covers no position, so the next byte call tries a read again instead of
        // returning half-filled data.
        buffer_.clear();
        return false;
      }
      got += static_cast<std::size_t>(n);
    }
    buffer_at_ = at_;
    return true;
  }

  int fd_;
  std::uint64_t size_;
  std::uint64_t at_ = 0;
  std::uint64_t buffer_at_ = 0;
  std::string buffer_;
  int error_ = 0;
};

// Seven bits per byte, lowest group first, with the top bit set on all but the last byte: AC 02
// gives 0x2C + (2 << 7) = 300. Shifts run from 0 to 63, so a value still unfinished after ten
// bytes is refused.
template <class Source>
std::optional<std::uint64_t> varint(Source& in) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    const auto b = in.byte();
    if (!b) return std::nullopt;
    value |= static_cast<std::uint64_t>(*b & 0x7f) << shift;
    if (!(*b & 0x80)) return value;
  }
  return std::nullopt;
}

// Splits a key into field number and wire type: 0x3A is 58, which gives field 58 >> 3 = 7 and wire
// 58 & 7 = 2, the graph field of the model. Field number 0 is refused, as is one that does not fit
// 32 bits.
template <class Source>
std::optional<Tag> tag(Source& in) {
  const auto key = varint(in);
  if (!key || (*key >> 3) == 0 || (*key >> 3) > 0xffffffffu) return std::nullopt;
  return Tag{static_cast<std::uint32_t>(*key >> 3), static_cast<std::uint32_t>(*key & 7)};
}

// Skips the value of a field whose tag was read; false on a wire type that
// onnx.proto3 does not use (groups) or a value past the end.
bool skip_memory(Memory& in, std::uint32_t wire) {
  switch (wire) {
    case Varint: return varint(in).has_value();
    case Fixed64: return in.skip(8);
    case Fixed32: return in.skip(4);
    case Bytes: {
      const auto n = varint(in);
      return n && in.skip(*n);
    }
    default: return false;
  }
}

// The counterpart of skip_memory for the file: `end` is the absolute offset where the enclosing
// message stops, and a value may not reach beyond it even if the file goes on.
bool skip_file(File& in, std::uint32_t wire, std::uint64_t end) {
  switch (wire) {
    case Varint: return varint(in).has_value() && in.at() <= end;
    case Fixed64: return end - in.at() >= 8 && in.seek(in.at() + 8);
    case Fixed32: return end - in.at() >= 4 && in.seek(in.at() + 4);
    case Bytes: {
      const auto n = varint(in);
      return n && in.at() <= end && *n <= end - in.at() && in.seek(in.at() + *n);
    }
    default: return false;
  }
}

// The length of a length-delimited field whose tag was read, checked against
// the end of the enclosing message.
std::optional<std::uint64_t> length(File& in, std::uint64_t end) {
  const auto n = varint(in);
  // The position is compared with the end first, because end - at() is unsigned and would wrap to
  // a huge allowance if the varint itself had run over.
  if (!n || in.at() > end || *n > end - in.at()) return std::nullopt;
  return n;
}

// Bytes 08 50 read as field 1, varint 80, so the dimension is 80. Without that field, as with a
// symbolic dimension, the other fields are skipped and -1 remains. The right field with another
// wire type is an error.
std::optional<std::int64_t> dimension(std::string_view bytes) {
  Memory in(bytes);
  std::int64_t value = -1;
  while (!in.done()) {
    const auto t = tag(in);
    if (!t) return std::nullopt;
    if (t->field == kDimValue && t->wire == Varint) {
      const auto v = varint(in);
      if (!v) return std::nullopt;
      value = static_cast<std::int64_t>(*v);
    } else if (t->field == kDimValue) {
      return std::nullopt;
    } else if (!skip_memory(in, t->wire)) {
      return std::nullopt;
    }
  }
  return value;
}

// Calls `each` with the bytes of every length-delimited field numbered
// `field`; false when the message does not read.
template <class F>
bool for_each_field(std::string_view bytes, std::uint32_t field, F&& each) {
  Memory in(bytes);
  while (!in.done()) {
    const auto t = tag(in);
    if (!t) return false;
    // A field with the right number but another wire type is skipped like a foreign one, not
    // treated as damage.
    if (t->field == field && t->wire == Bytes) {
      const auto n = varint(in);
      const auto inner = n ? in.take(*n) : std::nullopt;
      if (!inner || !each(*inner)) return false;
    } else if (!skip_memory(in, t->wire)) {
      return false;
    }
  }
  return true;
}

// A callback of for_each_field that keeps the last field's bytes in `text`.
auto keep_in(std::string& text) {
  // The callback refers to `text`, so the string must live as long as the walk. Each match
  // overwrites the one before, and a field that never occurs leaves the string as it was.
  return [&text](std::string_view field) {
    text = std::string(field);
    return true;
  };
}

// StringStringEntryProto: its key and value.
std::optional<std::pair<std::string, std::string>> metadata_entry(std::string_view bytes) {
  std::pair<std::string, std::string> out;
  // The entry is walked twice, once per field, so key and value may come in either order. A
  // missing one stays empty and is not a failure.
  const bool read = for_each_field(bytes, kEntryKey, keep_in(out.first)) &&
                    for_each_field(bytes, kEntryValue, keep_in(out.second));
  if (!read) return std::nullopt;
  return out;
}

// ValueInfoProto: its name and the shape of a tensor type.
std::optional<OnnxValue> value_info(std::string_view bytes) {
  OnnxValue out;
  if (!for_each_field(bytes, kValueName, keep_in(out.name))) return std::nullopt;
  // One nested walk per level: type, tensor, shape, dimension. A false from the innermost callback
  // passes up through each level and ends the whole parse. A value whose type is not a tensor
  // matches nothing on the way and keeps empty dims.
  const bool typed = for_each_field(bytes, kValueType, [&](std::string_view type) {
    return for_each_field(type, kTypeTensor, [&](std::string_view tensor) {
      return for_each_field(tensor, kTensorTypeShape, [&](std::string_view shape) {
        // A repeated shape replaces the earlier one; without the clear, both lists of dimensions
        // would be joined.
        out.dims.clear();
        return for_each_field(shape, kShapeDim, [&](std::string_view dim) {
          const auto d = dimension(dim);
          if (d) out.dims.push_back(*d);
          return d.has_value();
        });
      });
    });
  });
  if (!typed) return std::nullopt;
  return out;
}

// The bytes of a length-delimited field whose tag was read, when they are few
// enough to be a declaration.
std::optional<std::string> record(File& in, std::uint64_t end) {
  const auto n = length(in, end);
  if (!n || *n > kMaxRecord) return std::nullopt;
  return in.take(*n);
}

// TensorProto in the file: its name, the weights skipped.
bool tensor_name(File& in, std::uint64_t end, std::set<std::string>& names) {
  // Fields may come in any order, so the walk goes on to the end of the tensor even after the name
  // is found. Raw weights go through skip_file, which only moves the position.
  while (in.at() < end) {
    const auto t = tag(in);
    if (!t) return false;
    if (t->field == kTensorName && t->wire == Bytes) {
      auto name = record(in, end);
      if (!name) return false;
      names.insert(std::move(*name));
    } else if (!skip_file(in, t->wire, end)) {
      return false;
    }
  }
  // Reading a tag is not itself bounded by `end`, so a tag that overran the message is caught by
  // this test for an exact finish.
  return in.at() == end;
}

bool sparse_tensor_name(File& in, std::uint64_t end, std::set<std::string>& names) {
  while (in.at() < end) {
    const auto t = tag(in);
    if (!t) return false;
    // A sparse tensor carries its name on the nested values tensor, so tensor_name does the work
    // there.
    if (t->field == kSparseValues && t->wire == Bytes) {
      const auto n = length(in, end);
      // length has already consumed the varint, so at() is now the first byte of the nested
      // message and at() + n its end.
      if (!n || !tensor_name(in, in.at() + *n, names)) return false;
    } else if (!skip_file(in, t->wire, end)) {
      return false;
    }
  }
  return in.at() == end;
}

// Nodes and other fields of no interest are passed by skip_file; inputs, outputs and initializers
// are picked out in whatever order they come.
bool graph(File& in, std::uint64_t end, OnnxGraphInfo& out, std::set<std::string>& initializers) {
  while (in.at() < end) {
    const auto t = tag(in);
    if (!t) return false;
    const bool delimited = t->wire == Bytes;
    if (delimited && (t->field == kGraphInput || t->field == kGraphOutput)) {
      const auto declared = record(in, end);
      const auto value = declared ? value_info(*declared) : std::nullopt;
      if (!value) return false;
      (t->field == kGraphInput ? out.inputs : out.outputs).push_back(*value);
    } else if (delimited && (t->field == kGraphInitializer || t->field == kGraphSparseInitializer)) {
      const auto n = length(in, end);
      const auto names = t->field == kGraphInitializer ? tensor_name : sparse_tensor_name;
      if (!n || !names(in, in.at() + *n, initializers)) return false;
    } else if (!skip_file(in, t->wire, end)) {
      return false;
    }
  }
  return in.at() == end;
}

}  // namespace

std::expected<OnnxGraphInfo, std::string> read_onnx_graph_info(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::generic_category().message(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(error ? std::generic_category().message(error) : std::string(kNotOnnx));
  }
  // From here on `in` owns the descriptor, so the returns below need no close.
  File in(fd, static_cast<std::uint64_t>(st.st_size));

  OnnxGraphInfo out;
  std::set<std::string> initializers;
  bool has_graph = false;
  // The parsing helpers only say that they failed. A recorded read error is the better
  // explanation, so it goes before the general reason.
  const auto fail = [&]() -> std::expected<OnnxGraphInfo, std::string> {
    if (in.error()) return std::unexpected(std::generic_category().message(in.error()));
    return std::unexpected(std::string(kNotOnnx));
  };
  while (in.at() < in.size()) {
    const auto t = tag(in);
    if (!t) return fail();
    if (t->field == kModelGraph && t->wire == Bytes) {
      const auto n = length(in, in.size());
      if (!n || !graph(in, in.at() + *n, out, initializers)) return fail();
      has_graph = true;
    } else if (t->field == kModelMetadata && t->wire == Bytes) {
      const auto bytes = record(in, in.size());
      const auto entry = bytes ? metadata_entry(*bytes) : std::nullopt;
      if (!entry) return fail();
      out.metadata[entry->first] = entry->second;
    } else if (!skip_file(in, t->wire, in.size())) {
      return fail();
    }
  }
  // Catches an empty file, which never enters the loop, and a file whose fields could all be
  // skipped but held no graph.
  if (!has_graph) return fail();
  // Done after the whole walk, because an input can be read before the initializer that has its
  // name.
  std::erase_if(out.inputs, [&](const OnnxValue& v) { return initializers.contains(v.name); });
  return out;
}

}  // namespace mu::asr::detail
