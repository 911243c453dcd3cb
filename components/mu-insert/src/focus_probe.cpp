#include "mu/insert/focus_probe.h"

#include <utility>

#include "mu/core/thread.h"

namespace mu::insert {

FocusProbeThread::FocusProbeThread(std::function<Reader()> make_reader) {
  auto [question_tx, question_rx] = core::make_channel<Question>(std::nullopt);
  auto [answer_tx, answer_rx] = core::make_channel<Answer>(std::nullopt);
  questions_ = std::move(question_tx);
  answers_ = std::move(answer_rx);
  thread_ = core::spawn_named("mu-uia", [make_reader = std::move(make_reader), questions = std::move(question_rx),
                                         answers = std::move(answer_tx)]() mutable {
    Reader read = make_reader();
    while (auto question = questions.recv()) {
      // Questions queued behind a slow answer were given up: answer the newest.
      Question newest = *question;
      while (auto later = questions.try_recv()) newest = *later;
      const FocusInfo info = read ? read(newest.look) : FocusInfo{};
      if (!answers.send(Answer{newest.number, info})) return;
    }
  });
}

FocusProbeThread::~FocusProbeThread() {
  questions_.reset();  // the thread ends once it has seen the channel close
  if (thread_.joinable()) thread_.join();
}

void FocusProbeThread::look_ahead() {
  const std::uint64_t number = ++asked_;
  if (questions_ && questions_->send(Question{number, Look::Ahead})) ahead_ = number;
}

std::optional<FocusInfo> FocusProbeThread::probe(std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  const std::uint64_t number = ++asked_;
  const std::optional<std::uint64_t> ahead = std::exchange(ahead_, std::nullopt);
  if (!questions_ || !questions_->send(Question{number, ahead ? Look::Again : Look::Fresh})) return std::nullopt;
  std::optional<FocusInfo> found_ahead;
  for (;;) {
    auto answer = answers_.recv_deadline(deadline);
    if (!answer) return found_ahead;
    if (answer->number == number) return answer->info;
    if (answer->number == ahead) {
      found_ahead = answer->info;
      // The look-ahead held the thread until now: this question's time starts here.
      deadline = std::chrono::steady_clock::now() + wait;
    }
  }
}

FocusInfo focus_from_accessible(std::string_view role, bool editable, bool read_only) {
  FocusInfo info;
  info.password = role == "password text" ? Tristate::Yes : Tristate::No;
  const bool text_role = role == "text" || role == "entry" || role == "password text";
  if (read_only || (text_role && !editable)) {
    info.read_only = Tristate::Yes;
  } else if (editable) {
    info.read_only = Tristate::No;
  }
  info.terminal = role == "terminal";
  return info;
}

}  // namespace mu::insert
