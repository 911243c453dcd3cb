// Coverage feedback for libFuzzer from code compiled by GCC. GCC offers only
// -fsanitize-coverage=trace-pc (a call per basic block) and trace-cmp, while
// libFuzzer's runtime has dropped its own trace-pc handler. This one hashes
// the caller's address into a table of 8-bit counters registered with the
// runtime; it is linked before the runtime, whose handler it replaces.
#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(std::uint8_t* begin, std::uint8_t* end);
void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);
}

namespace {

constexpr std::size_t kSlots = std::size_t{1} << 16;
std::uint8_t counters[kSlots];
// One (address, flags) entry per counter; the addresses are the slot numbers.
std::uintptr_t pc_table[2 * kSlots];

struct Registration {
  Registration() {
    for (std::size_t i = 0; i < kSlots; ++i) pc_table[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters, counters + kSlots);
    __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * kSlots);
  }
} registration;

}  // namespace

extern "C" {

__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  pc ^= pc >> 17;
  ++counters[pc % kSlots];
}

// trace-cmp also reports floating-point comparisons, which the runtime does not take.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
}
