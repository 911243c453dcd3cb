#pragma once
// Terminal emulators known by their windows. Most of them speak no AT-SPI, and
// all of them take Ctrl+V as a control character (they paste with Shift+Insert
// or Ctrl+Shift+V), so text meant for them is typed.

#include <string_view>

namespace mu::insert::x11 {

// Whether a window belongs to a known terminal: by either WM_CLASS name (in
// any case), else by the file name of its process's executable, which also
// finds one started under another class name. Empty names match nothing.
bool known_terminal(std::string_view instance, std::string_view class_name, std::string_view executable);

}  // namespace mu::insert::x11
