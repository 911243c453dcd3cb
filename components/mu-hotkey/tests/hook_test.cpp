// The hook's rules, driven by key scripts on a fake keyboard.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mu/core/testing/log_capture.h"
#include "mu/hotkey/hook.h"
#include "mu/hotkey/testing/fake_keyboard.h"

namespace mu::hotkey {
namespace {

using core::HotkeyEvent;
using core::Key;
using core::KeyCombo;
using testing::FakeKeyboard;

constexpr auto Pressed = HotkeyEvent::Pressed;
constexpr auto Released = HotkeyEvent::Released;
constexpr auto Cancel = HotkeyEvent::Cancel;
// The expected result of a press or release: true when the hook keeps the key from the focused
// window.
constexpr bool kSwallow = true;
constexpr bool kPass = false;

const Key Ctrl = Key::ctrl(), Shift = Key::shift(), Alt = Key::alt(), Win = Key::win(), Space = Key::space(),
          Esc = Key::esc(), A = Key::character('A'), Digit1 = Key::character('1'), F9 = Key::function(9);

// One scripted action and what it must cause. Down and Up use key and swallow, Lose uses key,
// Replace uses combo and Adopt needs none of these, but events and win_steps are checked after
// every action.
struct Step {
  enum class Op { Down, Up, Lose, Replace, Adopt } op;
  Key key{};
  bool swallow = false;
  std::vector<HotkeyEvent> events;  // sent during this step, in order
  int win_steps = 0;                // Win steps injected during this step
  KeyCombo combo;                   // Replace
};

// Leaving out events asserts that nothing is sent, as for a repeat of a key that is already down.
// In these scripts win is 1 just where Ctrl+Win fires.
Step down(Key k, bool swallow, std::vector<HotkeyEvent> events = {}, int win = 0) {
  return {Step::Op::Down, k, swallow, std::move(events), win, {}};
}
// The count of Win steps is fixed at 0, so an injection during a release fails the step.
Step up(Key k, bool swallow, std::vector<HotkeyEvent> events = {}) {
  return {Step::Op::Up, k, swallow, std::move(events), 0, {}};
}
// The key goes up while the hook does not see it.
Step lose(Key k) { return {Step::Op::Lose, k, false, {}, 0, {}}; }
// set_hotkey_combo; the hook takes it over at its next event.
Step replace(KeyCombo combo) { return {Step::Op::Replace, {}, false, {}, 0, std::move(combo)}; }
// The hook thread takes the replaced combination over when woken.
Step adopt(std::vector<HotkeyEvent> events) { return {Step::Op::Adopt, {}, false, std::move(events), 0, {}}; }

// The steps share one keyboard, so each starts from the keys and the hook state that the earlier
// ones left.
struct Script {
  // Becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  KeyCombo combo;
  std::vector<Step> steps;
};

class KeyScripts : public ::testing::TestWithParam<Script> {};

// Plays a script on a fresh keyboard. In LetterCancelsAndPasses, Win completes Ctrl+Win and gives
// Pressed, then A passes and gives Cancel. Pressing Win again while Ctrl is still down gives
// nothing; only after both have gone up does the pair fire again.
TEST_P(KeyScripts, SwallowAndEvents) {
  const Script& script = GetParam();
  FakeKeyboard kb(script.combo);
  for (std::size_t i = 0; i < script.steps.size(); ++i) {
    const Step& s = script.steps[i];
    // Counts from 0, so "step 2" is the script's third entry. A failed expectation does not end
    // the loop, so later failures may merely follow from the first.
    SCOPED_TRACE("step " + std::to_string(i));
    // win_steps() is a running total. The second Pressed in CtrlWinPassesEverything takes it from
    // 1 to 2, which counts as 1 for that step.
    const int win_before = kb.win_steps();
    switch (s.op) {
      case Step::Op::Down: EXPECT_EQ(kb.press(s.key), s.swallow); break;
      case Step::Op::Up: EXPECT_EQ(kb.release(s.key), s.swallow); break;
      // The hook gets no event here, so there is no swallow result to compare.
      case Step::Op::Lose: kb.release_unseen(s.key); break;
      // The checks below show that replacing sends nothing by itself: in
      // ReplacedWhileHeldReleasesFirst, Released comes with the next key event, when Win goes up.
      case Step::Op::Replace: kb.replace_combo(s.combo); break;
      // Takes the new combination over without a key event. The same keys in another order count
      // as no change, so {Win, Ctrl} in place of {Ctrl, Win} sends nothing.
      case Step::Op::Adopt: adopt_shared_combo(kb.state()); break;
    }
    // Compares order and number too, and takes the events out, so that a stray one fails at the
    // step that sent it.
    EXPECT_EQ(kb.take_events(), s.events);
    EXPECT_EQ(kb.win_steps() - win_before, s.win_steps);
  }
}

// Each entry becomes a test named after its script, such as
// Hook/KeyScripts.SwallowAndEvents/SingleModifierPassesAll. In SweepReleasesAHeldCombinationFirst,
// Win goes up unseen, so the press of A first finds the combination broken and gives Released, not
// Cancel. Ctrl is still counted as held, so once A is up, a new press of Win fires again.
INSTANTIATE_TEST_SUITE_P(
    Hook, KeyScripts,
    ::testing::Values(
        Script{"CtrlWinPassesEverything", {Ctrl, Win},
               {down(Ctrl, kPass), down(Win, kPass, {Pressed}, 1), up(Win, kPass, {Released}), up(Ctrl, kPass),
                // in the other order, released by Ctrl
                down(Win, kPass), down(Ctrl, kPass, {Pressed}, 1), up(Ctrl, kPass, {Released}), up(Win, kPass)}},
        Script{"CtrlShiftSpaceSwallowsSpaceAndItsRepeats", {Ctrl, Shift, Space},
               {down(Ctrl, kPass), down(Shift, kPass), down(Space, kSwallow, {Pressed}), down(Space, kSwallow),
                down(Space, kSwallow), up(Space, kSwallow, {Released}), up(Shift, kPass), up(Ctrl, kPass)}},
        Script{"ModifierGoingUpFirstPassesAndReleases", {Ctrl, Shift, Space},
               {down(Ctrl, kPass), down(Shift, kPass), down(Space, kSwallow, {Pressed}), up(Ctrl, kPass, {Released}),
                // Space was held by the combination, but it no longer is
                down(Space, kPass), up(Space, kPass), up(Shift, kPass)}},
        Script{"SingleNonModifierSwallowsAll", {F9},
               {down(F9, kSwallow, {Pressed}), down(F9, kSwallow), up(F9, kSwallow, {Released}),
                down(F9, kSwallow, {Pressed}), up(F9, kSwallow, {Released})}},
        Script{"SingleModifierPassesAll", {Shift},
               {down(Shift, kPass, {Pressed}), down(Shift, kPass), up(Shift, kPass, {Released})}},
        Script{"LetterCancelsAndPasses", {Ctrl, Win},
               {down(Ctrl, kPass), down(Win, kPass, {Pressed}, 1), down(A, kPass, {Cancel}), up(A, kPass),
                // waiting: nothing fires while a key of the combination is held
                up(Win, kPass), down(Win, kPass), up(Win, kPass), up(Ctrl, kPass),
                down(Ctrl, kPass), down(Win, kPass, {Pressed}, 1), up(Ctrl, kPass, {Released}), up(Win, kPass)}},
        Script{"OtherModifierCancels", {Ctrl, Win},
               {down(Ctrl, kPass), down(Win, kPass, {Pressed}, 1), down(Shift, kPass, {Cancel}), up(Shift, kPass),
                up(Win, kPass), up(Ctrl, kPass)}},
        Script{"EscCancelsAndIsSwallowed", {Ctrl, Shift, Space},
               {down(Ctrl, kPass), down(Shift, kPass), down(Space, kSwallow, {Pressed}), down(Esc, kSwallow, {Cancel}),
                up(Esc, kPass), up(Space, kPass), up(Shift, kPass), up(Ctrl, kPass)}},
        Script{"EscWhenNotHeldPasses", {Ctrl, Win}, {down(Ctrl, kPass), down(Esc, kPass), up(Esc, kPass)}},
        Script{"ExtraKeyHeldPreventsPressed", {Ctrl, Win},
               {down(Shift, kPass), down(Ctrl, kPass), down(Win, kPass), up(Shift, kPass),
                // all of the combination is held now, but only a new press fires
                down(Ctrl, kPass), up(Win, kPass), down(Win, kPass, {Pressed}, 1)}},
        Script{"ExtraNonModifierHeldPreventsPressed", {F9}, {down(A, kPass), down(F9, kPass), up(F9, kPass)}},
        Script{"HeldLetterPreventsAltDigit", {Alt, Digit1},
               {down(Alt, kPass), down(A, kPass), down(Digit1, kPass), up(Digit1, kPass), up(A, kPass),
                down(Digit1, kSwallow, {Pressed}), up(Digit1, kSwallow, {Released})}},
        Script{"LeftAndRightAreOneKey", {Ctrl, Win},
               {down(Ctrl, kPass), down(Ctrl, kPass), down(Win, kPass, {Pressed}, 1),
                up(Ctrl, kPass, {Released}),
                // the other Ctrl is still down, but the hook no longer counts Ctrl
                up(Win, kPass), down(Win, kPass)}},
        Script{"SweepReleasesAHeldCombinationFirst", {Ctrl, Win},
               {down(Ctrl, kPass), down(Win, kPass, {Pressed}, 1), lose(Win), down(A, kPass, {Released}), up(A, kPass),
                down(Win, kPass, {Pressed}, 1)}},
        Script{"SweepForgetsAnExtraKey", {Ctrl, Win},
               {down(Shift, kPass), lose(Shift), down(Ctrl, kPass), down(Win, kPass, {Pressed}, 1)}},
        Script{"EmptyCombinationNeverFires", {},
               {down(Ctrl, kPass), down(Win, kPass), down(Space, kPass), up(Space, kPass), up(Win, kPass),
                up(Ctrl, kPass)}},
        Script{"ReplacedWhileIdle", {Ctrl, Win}, {replace({F9}), down(F9, kSwallow, {Pressed}), up(F9, kSwallow, {Released})}},
        Script{"ReplacedWhileKeysHeldWaits", {Ctrl, Win},
               {down(Ctrl, kPass), replace({Ctrl, F9}), down(F9, kPass), up(F9, kPass), up(Ctrl, kPass),
                down(Ctrl, kPass), down(F9, kSwallow, {Pressed}), up(F9, kSwallow, {Released})}},
        Script{"ReplacedWhileHeldReleasesFirst", {Ctrl, Win},
               {down(Ctrl, kPass), down(Win, kPass, {Pressed}, 1), replace({Ctrl, Shift, Space}),
                up(Win, kPass, {Released}), up(Ctrl, kPass),
                down(Ctrl, kPass), down(Shift, kPass), down(Space, kSwallow, {Pressed})}},
        Script{"ReplacedWhileHeldReleasesWhenWoken", {Ctrl, Win},
               {down(Ctrl, kPass), down(Win, kPass, {Pressed}, 1), replace({F9}), adopt({Released}),
                // waiting until none of the held keys is down
                down(F9, kPass), up(F9, kPass), up(Win, kPass), up(Ctrl, kPass), down(F9, kSwallow, {Pressed})}},
        Script{"ReplacedBySameCombinationChangesNothing", {Ctrl, Win},
               {down(Ctrl, kPass), down(Win, kPass, {Pressed}, 1), replace({Win, Ctrl}), adopt({}),
                up(Win, kPass, {Released})}}),
    [](const ::testing::TestParamInfo<Script>& info) { return info.param.name; });

// The first Ctrl finds nothing held and the second finds only Ctrl itself, so neither needs a look
// at the real keyboard. Win finds Ctrl held and causes the single read.
TEST(Hook, SweepReadsTheKeyboardOnlyWhenOtherKeysAreHeld) {
  FakeKeyboard kb({Ctrl, Win});
  kb.press(Ctrl);
  kb.press(Ctrl);  // the other Ctrl: only the key at hand is held
  EXPECT_EQ(kb.state_reads(), 0);
  kb.press(Win);
  EXPECT_EQ(kb.state_reads(), 1);
}

// Guards what the log may reveal: an event record names the event but not the keys, and no
// captured record has more than one field.
TEST(Hook, LogsEventsWithoutKeysAndWarnsWhenTheReceiverIsGone) {
  core::testing::LogCapture logs;
  FakeKeyboard kb({Ctrl, Shift, Space});
  kb.press(Ctrl);
  kb.press(Shift);
  kb.press(Space);
  auto records = logs.find("hotkey event", kLogTarget);
  // Three keys went down but only Space completed the combination, hence one record. The assertion
  // also protects the indexing below.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, core::log::Level::Debug);
  EXPECT_EQ(records[0].field_text("event"), "Pressed");
  EXPECT_EQ(records[0].fields.size(), 1u);

  kb.drop_receiver();
  // Space is still down, so this is a repeat, which sends no event. The release below is what has
  // an event to send and finds the receiver gone.
  EXPECT_TRUE(kb.press(Space));
  EXPECT_TRUE(kb.release(Space));  // still swallowed
  auto dropped = logs.find("hotkey receiver dropped", kLogTarget);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].level, core::log::Level::Warn);
  // Goes through every captured record, whatever its target or message, so a new log line with two
  // fields fails here.
  for (const auto& r : logs.sink().records()) {
    EXPECT_TRUE(r.fields.size() <= 1u) << r.message;
  }
}

}  // namespace
}  // namespace mu::hotkey
