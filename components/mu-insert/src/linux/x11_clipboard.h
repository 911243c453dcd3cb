#pragma once
// The X11 CLIPBOARD: an owner thread with its own connection and window
// serves what the program offers; saving reads the current owner's targets
// through a second connection on the caller's thread.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mu/core/channel.h"
#include "mu/insert/platform.h"

using Display = struct _XDisplay;

namespace mu::insert::x11 {

struct ClipboardLimits {
  std::chrono::milliseconds per_request{200};
  std::chrono::milliseconds in_all{1000};
  std::size_t max_bytes = 64u << 20;
};

class X11Clipboard final : public Clipboard {
 public:
  static std::expected<std::unique_ptr<X11Clipboard>, std::string> open(ClipboardLimits limits = {});
  ~X11Clipboard() override;

  std::expected<SavedClipboard, std::string> save() override;
  std::expected<void, std::string> set_text(std::string_view text) override;
  std::expected<bool, std::string> restore(const SavedClipboard& saved) override;

  struct Command;

 private:
  X11Clipboard() = default;
  std::expected<bool, std::string> ask_owner(bool take, std::vector<SavedFormat> formats);

  ClipboardLimits limits_;
  Display* requestor_ = nullptr;  // the caller's thread only
  unsigned long requestor_window_ = 0;  // X window ids
  unsigned long owner_window_ = 0;
  int wake_fd_ = -1;
  core::Sender<std::shared_ptr<Command>> commands_;
  // What the owner thread offers while it owns the clipboard.
  std::shared_ptr<std::mutex> offered_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<SavedFormat>> offered_ = std::make_shared<std::vector<SavedFormat>>();
  std::jthread owner_;
};

// The formats that offer dictated text: UTF8_STRING, TEXT,
// text/plain;charset=utf-8, STRING (Latin-1, "?" for what it cannot hold)
// and x-kde-passwordManagerHint "secret".
std::vector<SavedFormat> text_formats(std::string_view text);

// Keeps X protocol errors from ending the process (Xlib's default); once per process.
void ignore_x_errors();

}  // namespace mu::insert::x11
