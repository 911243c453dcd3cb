#pragma once
// The focus probe's thread: one long-lived "mu-uia" thread owns the
// accessibility library (which is not thread-safe) and answers one question at
// a time, so a late probe never overlaps the next. Answers carry the number
// of their question; one that comes after its caller gave up is dropped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

#include "mu/core/channel.h"
#include "mu/insert/platform.h"

namespace mu::insert {

class FocusProbeThread final : public FocusProbe {
 public:
  // Fresh: the focused element is looked for. Ahead: the same, for the Again
  // read after it. Again: the element the look-ahead found is read again if
  // it still has the focus, else the element is looked for.
  enum class Look : std::uint8_t { Fresh, Ahead, Again };
  using Reader = std::function<FocusInfo(Look)>;
  // make_reader runs first on the new thread, so that whatever the reader
  // needs is set up on the thread that uses it.
  explicit FocusProbeThread(std::function<Reader()> make_reader);
  ~FocusProbeThread() override;
  FocusProbeThread(const FocusProbeThread&) = delete;
  FocusProbeThread& operator=(const FocusProbeThread&) = delete;

  void look_ahead() override;
  // Again after a look-ahead, Fresh otherwise. When the Again answer does not
  // come within `wait`, the look-ahead's answer (none if that did not come
  // either): a read held up past its own time limit (a starved thread, a call
  // into an application that does not answer) still refuses the password
  // field the look-ahead found.
  std::optional<FocusInfo> probe(std::chrono::milliseconds wait) override;

 private:
  struct Question {
    std::uint64_t number;
    Look look;
  };
  struct Answer {
    std::uint64_t number;
    FocusInfo info;
  };
  std::optional<core::Sender<Question>> questions_;
  core::Receiver<Answer> answers_;
  std::uint64_t asked_ = 0;
  std::optional<std::uint64_t> ahead_;  // the look-ahead's question, until a probe builds on it
  std::jthread thread_;
};

// What an accessible element's role name and states say: a "password text" is
// a password field; READ_ONLY, or a "text" or "entry" without EDITABLE, is
// read-only; EDITABLE is not; a "terminal" gets typed text.
FocusInfo focus_from_accessible(std::string_view role, bool editable, bool read_only);

}  // namespace mu::insert
