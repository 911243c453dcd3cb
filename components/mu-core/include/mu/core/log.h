#pragma once
// The program's one logging facade: a record has a level, a target naming the
// module ("mu_core::runtime"), a fixed message and named fields.
//
//   log::info("mu_core::runtime", "dictation finished",
//             {{"chars", chars}, {"latency_ms", ms}, {"outcome", outcome.debug()}});
//
// Records go to the one installed sink, filtered by the installed Filter.
// Without a sink nothing is written.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace mu::core::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);  // "TRACE" ... "ERROR"

using Value = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

// One named field. Integers keep their signedness, floats widen to double and
// texts are copied.
struct Field {
  std::string_view name;
  Value value;

  Field(std::string_view n, bool v) : name(n), value(v) {}
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Field(std::string_view n, I v)
      : name(n),
        value(std::is_signed_v<I> ? Value(static_cast<std::int64_t>(v)) : Value(static_cast<std::uint64_t>(v))) {}
  template <class F>
    requires std::is_floating_point_v<F>
  Field(std::string_view n, F v) : name(n), value(static_cast<double>(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const char* v) : name(n), value(std::string(v)) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, Value>> fields;
  std::string thread;  // the full name of the writing thread, empty if unnamed

  // The field's value, or none.
  const Value* field(std::string_view name) const;
  // The field as text (numbers and bools in decimal form), or none.
  std::optional<std::string> field_text(std::string_view name) const;
};

// A value in a log line: texts quoted when they hold blanks, quotes or '='.
std::string format_value(const Value& value);
// One line without a line break: time (UTC), level, target, message, fields as name=value.
std::string format_line(const Record& record);

// Filter directives: comma-separated items, each a level ("info") or a target,
// '=' and a level ("mu_core::runtime=debug"). A target directive applies to
// that target and to its sub-targets; the longest matching target wins, then the
// bare level; with no bare level, records of other targets are off.
class Filter {
 public:
  // Every target at `level`.
  explicit Filter(Level level = Level::Info);
  // Strict: any directive that does not parse makes the whole text invalid.
  static std::optional<Filter> parse(std::string_view directives);
  // The filter in the environment variable `name`, or "info" when it is absent
  // or does not parse.
  static Filter from_env(const char* name);

  bool enabled(Level level, std::string_view target) const;

 private:
  std::optional<Level> default_level_;
  std::vector<std::pair<std::string, Level>> targets_;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // May be called from any thread at once.
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink and filter; returns the previous sink.
std::shared_ptr<Sink> install(std::shared_ptr<Sink> sink, Filter filter);
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}

// A file per UTC day in `dir`, named "<prefix>.YYYY-MM-DD", appended to and
// never deleted. Returns none when the first file cannot be opened.
std::shared_ptr<Sink> daily_file_sink(const std::string& dir, const std::string& prefix);

// Keeps records in memory; for tests.
class CaptureSink : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<Record> records() const;
  // Records with this message (and target, when given).
  std::vector<Record> find(std::string_view message, std::string_view target = {}) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

}  // namespace mu::core::log
