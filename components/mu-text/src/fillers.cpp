/*
 * Swaps a filler, its comma and one white space character behind it for a space.
 */
#include "detail.h"
#include "mu/text/clean.h"

namespace mu::text {

std::string remove_fillers(std::string_view text) {
  static const mu::core::Regex re =
      detail::compile_fixed(R"((?i)\b(?:um+|uh+|uhm+|erm|er|hmm+|mmm+)\b,?(\s|$))", "valid filler regex");
  return re.replace_all_literal(text, " ");
}

}  // namespace mu::text
