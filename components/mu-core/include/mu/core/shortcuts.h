#pragma once
// Validation of the application shortcuts (meeting, note, snippet) against
// each other, the dictation shortcut and combinations the desktop reserves.

#include <expected>
#include <string>
#include <string_view>

#include "mu/core/keys.h"
#include "mu/core/settings.h"

namespace mu::core {

// Checks meeting, note and snippet in turn and stops at the first problem,
// returned as one sentence for the user. On success every text is canonical:
// blank ones (white space only) become "", the others format_hotkey of their
// combination. On failure `shortcuts` may be partly rewritten; callers drop it.
std::expected<void, std::string> validate_shortcuts(Shortcuts& shortcuts, const KeyCombo& dictation);

// The rules for one parsed shortcut named `name`: exactly one non-modifier
// key, not Esc, enough modifiers, not reserved, not holding the dictation
// shortcut.
std::expected<void, std::string> check_shortcut(std::string_view name, const KeyCombo& combo,
                                                const KeyCombo& dictation);

}  // namespace mu::core
