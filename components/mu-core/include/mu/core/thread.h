#pragma once
// Named threads. The operating system may keep only a prefix of the name
// (15 bytes on Linux); log records carry the full name.

#include <concepts>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace mu::core {

// Names the calling thread, for the operating system and for log records.
void set_current_thread_name(std::string name);
// The full name given to the calling thread, or empty.
std::string_view current_thread_name();

// Starts a std::jthread named `name` running fn (given the thread's stop token
// when it takes one).
template <class F>
std::jthread spawn_named(std::string name, F&& fn) {
  return std::jthread([name = std::move(name), fn = std::forward<F>(fn)](std::stop_token stop) mutable {
    set_current_thread_name(std::move(name));
    if constexpr (std::invocable<F&, std::stop_token>) {
      fn(std::move(stop));
    } else {
      fn();
    }
  });
}

}  // namespace mu::core
