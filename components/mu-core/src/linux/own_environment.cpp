/*
 * Keeps one process-wide list, guarded by a mutex, of the environment variables the program set
 * itself. Each name is held once.
 */
#include "mu/core/own_environment.h"

#include <stdlib.h>

#include <algorithm>
#include <mutex>

#include "own_environment_internal.h"

namespace mu::core {
namespace {

struct OwnVariables {
  std::mutex mutex;
  std::vector<std::string> names;
};

OwnVariables& own() {
  static OwnVariables variables;
  return variables;
}

}  // namespace

void count_own_variable(const char* name) {
  OwnVariables& variables = own();
  const std::lock_guard lock(variables.mutex);
  if (std::ranges::find(variables.names, name) == variables.names.end()) variables.names.emplace_back(name);
}

void set_own_variable(const char* name, const char* value) {
  // A variable already present, even with an empty value, keeps its value and is not counted here.
  if (getenv(name) || setenv(name, value, 0) != 0) return;
  count_own_variable(name);
}

std::vector<std::string> own_variables() {
  OwnVariables& variables = own();
  const std::lock_guard lock(variables.mutex);
  return variables.names;
}

}  // namespace mu::core
