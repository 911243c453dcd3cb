#pragma once

namespace mu::core {

// Counts `name`, set already, among own_variables().
void count_own_variable(const char* name);

}  // namespace mu::core
