#pragma once
// The log file and the fatal-error hook. Log target "murmel_lib::logging".

#include <exception>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace murmel {

// The environment variable of the log filter directives.
inline constexpr const char* kLogFilterVariable = "MURMEL_LOG";

// The daily file "murmel.log.YYYY-MM-DD" in logs_dir as the one sink, the
// filter from MURMEL_LOG, and GLib's messages routed into the same log (target
// "glib::<domain>"). Fails when the file cannot be opened.
std::expected<void, std::string> init_logging(const std::filesystem::path& logs_dir);

// Installs the std::terminate handler: "panic" with the report, the report on
// standard error, exit code 101.
void install_fatal_hook();

// The fatal end: "panic" {panic = report}, the report on standard error, exit 101.
[[noreturn]] void fatal(std::string_view report);

// Writes the "panic" record alone; for a thread body or callback that caught
// an exception and ends while the process goes on.
void log_panic(std::string_view report);

// Runs fn; an exception ends only this call, with a "panic" record.
template <class F>
void guarded(F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
  } catch (const std::exception& e) {
    log_panic(e.what());
  } catch (...) {
    log_panic("an exception of unknown type");
  }
}

}  // namespace murmel
