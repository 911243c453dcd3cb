#include "mu/core/processors.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace mu::core {
namespace {

std::string_view next_field(std::string_view& line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const std::size_t end = std::min(line.find(' '), line.size());
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::optional<std::pair<int, ProcessorTicks>> parse_line(std::string_view line) {
  const std::string_view name = next_field(line);
  if (name.size() <= 3 || name.substr(0, 3) != "cpu") return std::nullopt;
  int processor = 0;
  if (!parse_number(name.substr(3), processor)) return std::nullopt;
  // user nice system idle iowait irq softirq steal; guest time is inside user.
  std::uint64_t v[8];
  for (std::uint64_t& field : v) {
    if (!parse_number(next_field(line), field)) return std::nullopt;
  }
  ProcessorTicks ticks;
  ticks.busy = v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
  ticks.total = ticks.busy + v[3] + v[4];
  return std::pair{processor, ticks};
}

}  // namespace

std::map<int, ProcessorTicks> parse_processor_ticks(std::string_view proc_stat, std::span<const int> allowed) {
  std::map<int, ProcessorTicks> out;
  while (!proc_stat.empty()) {
    const std::size_t end = std::min(proc_stat.find('\n'), proc_stat.size());
    const auto parsed = parse_line(proc_stat.substr(0, end));
    proc_stat.remove_prefix(std::min(end + 1, proc_stat.size()));
    if (parsed && std::ranges::find(allowed, parsed->first) != allowed.end()) out.insert(*parsed);
  }
  return out;
}

std::int32_t free_threads(const ProcessorSample& before, const ProcessorSample& after, std::int32_t cap) {
  cap = std::max(cap, 1);
  std::uint64_t busy = 0, total = 0;
  for (const auto& [processor, now] : after.processors) {
    const auto then = before.processors.find(processor);
    // A processor that came online in between, or counters that went back, say nothing.
    if (then == before.processors.end() || now.total < then->second.total || now.busy < then->second.busy) continue;
    busy += now.busy - then->second.busy;
    total += now.total - then->second.total;
  }
  const auto processors = static_cast<double>(after.processors.size());
  if (total == 0) return std::clamp(static_cast<std::int32_t>(processors), 1, cap);
  const std::uint64_t own = after.own_ticks >= before.own_ticks ? after.own_ticks - before.own_ticks : 0;
  const std::uint64_t others = busy > own ? busy - own : 0;
  // A processor counts as taken once others kept three quarters of one busy.
  // A program that needs processors (a build, a call) takes them whole; the
  // desktop's short bursts (the X server, the sound server, a window
  // drawing) spread fractions over all of them, and costing the engine a
  // thread for those makes its pass slower than the bursts ever would.
  const double taken = processors * static_cast<double>(std::min(others, total)) / static_cast<double>(total);
  const auto free = static_cast<std::int32_t>(processors) - static_cast<std::int32_t>(std::floor(taken + 0.25));
  return std::clamp(free, 1, cap);
}

std::int32_t pool_threads(std::int32_t free, std::int32_t allowed, std::int32_t cap) {
  allowed = std::max(allowed, 1);
  free = std::clamp(free, 1, allowed);
  return std::clamp(2 * free >= allowed ? free : allowed, 1, std::max(cap, 1));
}

}  // namespace mu::core
