/*
 * Answers a sample format's debug name, lower-case name and width in bytes from one table indexed
 * by the enum's numeric value.
 */
#include "mu/audio/capture_facility.h"

namespace mu::audio {
namespace {

struct FormatNames {
  std::string_view debug;
  std::string_view lower;
  std::size_t bytes;
};

// Rows must stand in the order of the SampleFormat enumerators. The static_assert catches a
// missing or extra row while DsdU32 is the last enumerator, but not two swapped rows.
constexpr FormatNames kFormats[] = {
    {"I8", "i8", 1},       {"I16", "i16", 2},       {"I24", "i24", 3},       {"I32", "i32", 4},
    {"I64", "i64", 8},     {"U8", "u8", 1},         {"U16", "u16", 2},       {"U24", "u24", 3},
    {"U32", "u32", 4},     {"U64", "u64", 8},       {"F32", "f32", 4},       {"F64", "f64", 8},
    {"DsdU8", "dsdu8", 1}, {"DsdU16", "dsdu16", 2}, {"DsdU32", "dsdu32", 4},
};
static_assert(std::size(kFormats) == static_cast<std::size_t>(SampleFormat::DsdU32) + 1);

}  // namespace

std::string_view debug_name(SampleFormat format) { return kFormats[static_cast<std::size_t>(format)].debug; }
std::string_view lower_name(SampleFormat format) { return kFormats[static_cast<std::size_t>(format)].lower; }
std::size_t sample_bytes(SampleFormat format) { return kFormats[static_cast<std::size_t>(format)].bytes; }

}  // namespace mu::audio
