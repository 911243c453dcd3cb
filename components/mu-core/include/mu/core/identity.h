#pragma once
// The program's names, shared by the shell, the credential store and the
// single-instance bus name.

#include <string_view>

namespace mu::core {

inline constexpr std::string_view kProductName = "Murmel";
inline constexpr std::string_view kProgramName = "murmel";
inline constexpr std::string_view kVersion = "0.4.0";
// Reverse-domain identifier: the D-Bus name, the credential store's service
// and the autostart entry's file name.
inline constexpr std::string_view kAppIdentifier = "org.murmel.Murmel";

}  // namespace mu::core
