/*
 * Filters log records and hands them to one process-wide sink. install swaps in a sink and filter
 * as one immutable pair; write and enabled take an atomic snapshot of it, so they need no install
 * lock and the sink lives until the calls using it end. Two sinks are defined here: one keeps
 * records in memory for searching, the other appends the text of format_line to one file per UTC
 * day.
 */
#include "mu/core/log.h"

#include <spdlog/details/file_helper.h>
#include <spdlog/details/os.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "mu/core/debug_escape.h"
#include "mu/core/thread.h"

namespace mu::core::log {
namespace {

struct Installed {
  std::shared_ptr<Sink> sink;
  Filter filter;
};

// Makes reading the old pair and storing the new one a single step, so two installs at once cannot
// both return the same previous sink.
std::mutex install_mutex;
std::shared_ptr<const Installed> installed;  // read with atomic_load

std::shared_ptr<const Installed> current() { return std::atomic_load(&installed); }

std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':' || c == '-'; });
}

// target matches prefix when equal, or when it continues with "::".
bool target_matches(std::string_view target, std::string_view prefix) {
  // A shared beginning is not enough: for the prefix "mu", "mu::core" matches but "music" does
  // not.
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// The first field of that name wins. The pointer leads into the record and holds only while its
// fields stay unchanged.
const Value* Record::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

std::optional<std::string> Record::field_text(std::string_view name) const {
  const Value* v = field(name);
  if (!v) return std::nullopt;
  // A string comes back raw, without the quotes format_value may add.
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return format_value(*v);
}

std::string format_value(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          // Quotes whatever would blur the name=value layout of a line: empty text, blanks,
          // control characters, quotes, '=' and backslashes. Bytes from 0x80 up count as plain, so
          // UTF-8 letters alone cause no quoting.
          const bool plain = !v.empty() && std::none_of(v.begin(), v.end(), [](unsigned char c) {
            return c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f;
          });
          return plain ? v : debug_quote(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

std::string format_line(const Record& record) {
  // Rounding down, not toward zero, keeps the microseconds from going negative for times before
  // 1970. They are padded to six digits: 5 microseconds print as ".000005".
  const auto seconds = std::chrono::floor<std::chrono::seconds>(record.time);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(record.time - seconds).count();
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z {:>5} ", seconds, micros, level_name(record.level));
  if (!record.thread.empty()) line += fmt::format("[{}] ", record.thread);
  line += record.target;
  line += ": ";
  line += record.message;
  for (const auto& [name, value] : record.fields) {
    line += ' ';
    line += name;
    line += '=';
    line += format_value(value);
  }
  return line;
}

Filter::Filter(Level level) : default_level_(level) {}

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  // Without a bare level among the directives the default stays empty, and enabled then refuses
  // every target that no directive names: "mu=debug" alone silences all but mu and what lies below
  // it.
  filter.default_level_.reset();
  bool any = false;
  while (true) {
    const auto comma = directives.find(',');
    std::string_view item = directives.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) {
      const auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(item);
        // One bad item rejects the whole text, not just itself; from_env then falls back to Info.
        if (!level) return std::nullopt;
        filter.default_level_ = *level;
      } else {
        const std::string_view target = item.substr(0, eq);
        auto level = parse_level(item.substr(eq + 1));
        if (!level || !valid_target(target)) return std::nullopt;
        filter.targets_.emplace_back(std::string(target), *level);
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  // Text of only commas and spaces counts as no filter at all.
  if (!any) return std::nullopt;
  // Longest target first, so the most specific directive decides.
  std::stable_sort(filter.targets_.begin(), filter.targets_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  // The sort is stable, so for a target named twice the earlier directive decides. Among bare
  // levels the last one does.
  return filter;
}

Filter Filter::from_env(const char* name) {
  const char* text = std::getenv(name);
  if (!text) return Filter(Level::Info);
  return parse(text).value_or(Filter(Level::Info));
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& [prefix, min] : targets_) {
    // The first match settles it even when it refuses; the default level is not asked then.
    if (target_matches(target, prefix)) return level >= min;
  }
  return default_level_ && level >= *default_level_;
}

// Returns the sink that was in place, or null if there was none, so a caller can put it back; the
// old filter is not returned. Installing a null sink turns logging off.
std::shared_ptr<Sink> install(std::shared_ptr<Sink> sink, Filter filter) {
  std::lock_guard lock(install_mutex);
  auto previous = current();
  std::atomic_store(&installed, std::shared_ptr<const Installed>(
                                    std::make_shared<const Installed>(Installed{std::move(sink), filter})));
  return previous ? previous->sink : nullptr;
}

bool enabled(Level level, std::string_view target) {
  auto now = current();
  return now && now->sink && now->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  auto now = current();
  // Leaves before anything is copied, so a refused record costs only the snapshot and the filter
  // check.
  if (!now || !now->sink || !now->filter.enabled(level, target)) return;
  Record record;
  record.time = std::chrono::system_clock::now();
  record.level = level;
  record.target = target;
  record.message = message;
  record.fields.reserve(fields.size());
  for (const Field& f : fields) record.fields.emplace_back(std::string(f.name), f.value);
  // Read here because this still runs on the thread that logs.
  record.thread = std::string(current_thread_name());
  now->sink->write(record);
}

void CaptureSink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<Record> CaptureSink::records() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock, so later writes do not disturb the caller.
  return records_;
}

std::vector<Record> CaptureSink::find(std::string_view message, std::string_view target) const {
  std::lock_guard lock(mutex_);
  std::vector<Record> out;
  for (const auto& r : records_) {
    // The message must match exactly; an empty target accepts any.
    if (r.message == message && (target.empty() || r.target == target)) out.push_back(r);
  }
  return out;
}

void CaptureSink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

namespace {

// Rotates at midnight UTC; spdlog's own daily sink names files by local time.
class DailyFileSink : public Sink {
 public:
  DailyFileSink(std::string dir, std::string prefix) : dir_(std::move(dir)), prefix_(std::move(prefix)) {}

  // Makes the file for the day of `now` the open one and does nothing if it already is. write
  // calls it with the mutex held. After a failure file_open_ is false, so the next record tries
  // again.
  bool open_for(std::chrono::system_clock::time_point now) {
    const auto day = std::chrono::floor<std::chrono::days>(now);
    if (file_open_ && day == day_) return true;
    const std::chrono::year_month_day ymd{day};
    const std::string name = fmt::format("{}.{:04}-{:02}-{:02}", prefix_, static_cast<int>(ymd.year()),
                                         static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    try {
      file_.close();
      // False means no truncation: a restart on the same day appends to the existing file.
      file_.open((std::filesystem::path(dir_) / name).string(), false);
      file_open_ = true;
      day_ = day;
      return true;
    } catch (const std::exception&) {
      file_open_ = false;
      return false;
    }
  }

  void write(const Record& record) override {
    std::string line = format_line(record);
    line += '\n';
    std::lock_guard lock(mutex_);
    // The record's own time picks the file, not the clock: one stamped before midnight but written
    // after a newer one reopens the earlier day's file. If opening fails, the record is dropped.
    if (!open_for(record.time)) return;
    try {
      spdlog::memory_buf_t buf;
      buf.append(line.data(), line.data() + line.size());
      file_.write(buf);
      // Hands each line to the system at once, so it is not lost in a buffer if the program
      // crashes.
      file_.flush();
    } catch (const std::exception&) {
      // A full disk must not take the program down with it.
    }
  }

 private:
  std::mutex mutex_;
  std::string dir_;
  std::string prefix_;
  spdlog::details::file_helper file_;
  bool file_open_ = false;
  std::chrono::sys_days day_{};
};

}  // namespace

std::shared_ptr<Sink> daily_file_sink(const std::string& dir, const std::string& prefix) {
  auto sink = std::make_shared<DailyFileSink>(dir, prefix);
  // Opening the file now reports an unusable directory as null instead of losing records silently
  // later. No lock is needed, since nobody else holds the sink yet.
  if (!sink->open_for(std::chrono::system_clock::now())) return nullptr;
  return sink;
}

}  // namespace mu::core::log
