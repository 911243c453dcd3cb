#pragma once
// Rows of the user's dictionary and snippets, as the store keeps them and the
// text rules compile them.

#include <string>

namespace mu::core {

struct DictionaryEntry {
  std::string heard;    // the phrase as the recogniser writes it
  std::string written;  // how the user wants it written
  bool operator==(const DictionaryEntry&) const = default;
};

struct Snippet {
  std::string trigger;  // the spoken trigger phrase
  std::string body;     // what the trigger expands to
  bool operator==(const Snippet&) const = default;
};

}  // namespace mu::core
