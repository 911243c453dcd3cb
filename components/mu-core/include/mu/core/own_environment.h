#pragma once
// The environment variables the program sets for itself: settings for its
// engines and its web view. The programs it starts for the user (the browser,
// the file manager) get the environment without them; a variable the user
// had set already stays the user's and is passed on as it was.

#include <string>
#include <vector>

namespace mu::core {

// Sets `name` to `value` unless it is set already, and then counts it among
// the program's own. Before any other thread exists: setenv beside another
// thread's getenv is unsafe.
void set_own_variable(const char* name, const char* value);

// The names of the variables the program set for itself: by set_own_variable
// and, before it started again, by settle_engine_waits. Safe from any thread.
std::vector<std::string> own_variables();

}  // namespace mu::core
