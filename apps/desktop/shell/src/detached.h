#pragma once
// A named thread nothing joins, for the shell's services that live as long as
// the process.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "mu/core/thread.h"
#include "murmel/logging.h"

namespace murmel {

// Starts `body` on a detached thread named `name`; an exception ends only the
// thread, with a "panic" record. The system's error text when the thread
// cannot be created.
template <class F>
std::expected<void, std::string> start_detached(std::string_view name, F&& body) {
  try {
    mu::core::spawn_named(std::string(name), [body = std::forward<F>(body)]() mutable { guarded(body); }).detach();
    return {};
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace murmel
