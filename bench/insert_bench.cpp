// Text insertion into the GTK test window under a private X server: 1,000
// characters pasted (the pause before the clipboard is put back included)
// and typed, each timed until the call returns and until the window holds
// the text.

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "mu/core/testing/temp_dir.h"
#include "mu/core/unicode.h"
#include "mu/hotkey/testing/xvfb_server.h"
#include "mu/insert/inserter.h"
#include "mu/insert/testing/desktop_session.h"
#include "mu/insert/testing/fake_platform.h"
#include "x11_clipboard.h"
#include "x11_keyboard.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace it = mu::insert::testing;

namespace {

std::string dictation_text() {
  const std::string words[] = {"the", "Meeting", "moved", "to", "Tuesday,", "café", "naïve", "über", "(maybe)",
                               "notes:", "100%", "done!", "résumé", "中文", "ok?"};
  std::string text;
  std::size_t chars = 0;
  for (std::size_t i = 0; chars < 1000; ++i) {
    std::string w = words[i % std::size(words)] + " ";
    for (std::size_t pos = 0; pos < w.size() && chars < 1000;) {
      const std::size_t start = pos;
      mu::core::decode_utf8(w, pos);
      text += w.substr(start, pos - start);
      ++chars;
    }
  }
  return text;
}

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main() {
  mu::core::testing::TempDir dir("mu-insert-bench");
  it::use_private_home(dir.path());
  auto x = mu::hotkey::testing::XvfbServer::start();
  if (!x) {
    std::fprintf(stderr, "%s\n", x.error().c_str());
    return 1;
  }
  auto window = it::TestWindow::start(MU_TEST_WINDOW);
  if (!window || !(*window)->focus("plain")) {
    std::fprintf(stderr, "the test window did not start\n");
    return 1;
  }
  const std::string text = dictation_text();

  auto pasting = mu::insert::make_system_inserter();
  if (!pasting) return 1;
  auto start = Clock::now();
  const auto pasted = (*pasting)->insert(text);
  const double paste_call = ms_since(start);
  const bool paste_landed = (*window)->wait_text("plain", text) == text;
  const double paste_seen = ms_since(start);

  // Typing, appended: the probe says "terminal", so the text goes key by key.
  it::FakeDesktop answers;
  answers.focus = mu::insert::FocusInfo{mu::insert::Tristate::No, mu::insert::Tristate::No, true};
  mu::insert::InserterPlatform p = answers.platform();
  p.keyboard = std::move(*mu::insert::x11::X11Keyboard::open());
  p.clipboard = std::move(*mu::insert::x11::X11Clipboard::open());
  p.clock = mu::core::system_clock();
  struct Real final : mu::insert::Sleeper {
    void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  };
  p.sleeper = std::make_unique<Real>();
  mu::insert::WindowsInserter typing(std::move(p));
  // The window reports every change as it comes, so it is read meanwhile:
  // a window left writing to a full pipe would take no keys, and typing waits
  // for the window to catch up before the keyboard map changes.
  start = Clock::now();
  std::optional<mu::core::Result<mu::core::InsertOutcome>> typed;
  double type_call = 0;
  std::thread typist([&] {
    typed = typing.insert(text);
    type_call = ms_since(start);
  });
  const std::string got = (*window)->wait_text("plain", text + text, 10s);
  const double type_seen = ms_since(start);  // before the join: the call may end after the window has the text
  typist.join();
  const bool type_landed = got == text + text;
  if (!type_landed) std::fprintf(stderr, "typed text landed as: %s\n", got.substr(std::min(got.size(), text.size())).c_str());

  std::printf("1000 characters pasted: %s, call %.0f ms (pause %lld ms of it), in the window after %.0f ms%s\n",
              pasted ? pasted->debug().c_str() : pasted.error().display().c_str(), paste_call,
              static_cast<long long>(mu::insert::restore_pause(250ms, 1000).count()), paste_seen,
              paste_landed ? "" : " (NOT LANDED)");
  std::printf("1000 characters typed:  %s, call %.0f ms, in the window after %.0f ms%s\n",
              *typed ? (*typed)->debug().c_str() : typed->error().display().c_str(), type_call, type_seen,
              type_landed ? "" : " (NOT LANDED)");
  std::printf("typed / pasted call: %.2f\n", type_call / paste_call);
  return paste_landed && type_landed ? 0 : 1;
}
