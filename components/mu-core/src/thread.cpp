#include "mu/core/thread.h"

#include <pthread.h>

namespace mu::core {
namespace {
thread_local std::string thread_name;
}

void set_current_thread_name(std::string name) {
  thread_name = std::move(name);
  // Linux keeps at most 15 bytes plus the terminator; cut on a byte boundary
  // that does not split a UTF-8 sequence.
  std::string os_name = thread_name.substr(0, 15);
  while (!os_name.empty() && (static_cast<unsigned char>(os_name.back()) & 0xC0) == 0x80) os_name.pop_back();
  if (!os_name.empty() && static_cast<unsigned char>(os_name.back()) >= 0xC0) os_name.pop_back();
  pthread_setname_np(pthread_self(), os_name.c_str());
}

std::string_view current_thread_name() { return thread_name; }

}  // namespace mu::core
