/*
 * Sends the program's log to a daily file and turns fatal errors into a logged exit. init_logging
 * installs the file sink before it routes the platform's messages. Panic reports pass through
 * with_thread, so they name the failing thread; log_panic then returns, while fatal ends the
 * process, also for uncaught exceptions once install_fatal_hook has run.
 */
#include "murmel/logging.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "mu/core/log.h"
#include "mu/core/thread.h"
#include "platform_log.h"

namespace murmel {

namespace log = mu::core::log;

namespace {

constexpr std::string_view kTarget = "murmel_lib::logging";

// Where and what: the failing thread's name and the message.
std::string with_thread(std::string_view report) {
  const std::string_view thread = mu::core::current_thread_name();
  return "thread '" + std::string(thread.empty() ? "<unnamed>" : thread) + "': " + std::string(report);
}

[[noreturn]] void on_terminate() {
  std::string message = "terminate called without an active exception";
  // Rethrowing is how the exception's own message is reached; with none in flight the text above
  // stands.
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "an exception of unknown type";
    }
  }
  fatal(message);
}

}  // namespace

std::expected<void, std::string> init_logging(const std::filesystem::path& logs_dir) {
  auto sink = log::daily_file_sink(logs_dir.string(), "murmel.log");
  if (!sink) return std::unexpected("cannot open the log file in " + logs_dir.string());
  if (auto previous = log::install(sink, log::Filter::from_env(kLogFilterVariable))) {
    // install handed back the sink it displaced, so that one is put back, now filtered at Info.
    log::install(previous, log::Filter(log::Level::Info));
    return std::unexpected(std::string("a log sink is installed already"));
  }
  route_platform_log();
  return {};
}

void install_fatal_hook() { std::set_terminate(on_terminate); }

void log_panic(std::string_view report) { log::error(kTarget, "panic", {{"panic", with_thread(report)}}); }

void fatal(std::string_view report) {
  const std::string full = with_thread(report);
  log::error(kTarget, "panic", {{"panic", full}});
  std::fprintf(stderr, "%s panicked at %s\n", "Murmel", full.c_str());
  std::fflush(stderr);
  // Exits without running destructors or atexit handlers, hence the explicit flush before it.
  std::_Exit(101);
}

}  // namespace murmel
