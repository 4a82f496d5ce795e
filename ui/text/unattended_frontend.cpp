// The unattended front-end: answers every modal form as a person who agrees would, hands the
// program's reports and its other messages out as UTF-8 text, and ends a program that waits
// for a person.
#include "ui/text/unattended_frontend.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "ui/application.h"
#include "ui/codepage.h"
#include "ui/controls.h"
#include "ui/form.h"
#include "ui/message_form.h"
#include "ui/termination.h"

namespace ui {
namespace {

// Both limits are compared after counting, so the third identical question is still answered and
// the fourth ends the program; likewise the 64th answer is given and the 65th question is not.
constexpr int kMaxSameQuestion = 3;
constexpr int kMaxAnswers = 64;

// Splits at each "\n" and keeps empty pieces: "a\n" gives "a" and "", and an empty text gives one
// empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return lines;
    start = end + 1;
  }
}

class UnattendedFrontEnd : public FrontEnd {
 public:
  explicit UnattendedFrontEnd(UnattendedOptions options) : options_(std::move(options)) {}

  const char* Name() const override { return "unattended"; }

  // The flag outlives the notification, so a Wake that comes before Wait makes that Wait return at
  // once. Several wakes before one Wait count as one.
  void Wake() override {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
    wake_.notify_all();
  }

  void Wait(std::int64_t realNanos) override {
    // The termination requests are looked at every few milliseconds: a stop request before the
    // flash ends the run at once, as in the other front-ends (the application reads them).
    const int signals = TerminationSignalFd();
    const auto slice = std::chrono::milliseconds(5);
    // At most a day ahead: a far deadline would overflow the clock's count.
    const std::int64_t bounded = std::min<std::int64_t>(realNanos, 86'400'000'000'000);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(bounded);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!woken_) {
      if (signals >= 0) {
        pollfd fd{signals, POLLIN, 0};
        if (::poll(&fd, 1, 0) > 0) break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (realNanos >= 0 && now >= deadline) break;
      if (signals < 0 && realNanos < 0) {
        wake_.wait(lock, [this] { return woken_; });
      } else if (signals < 0) {
        wake_.wait_until(lock, deadline, [this] { return woken_; });
      } else {
        const auto until = realNanos < 0 ? now + slice : std::min(deadline, now + slice);
        wake_.wait_until(lock, until, [this] { return woken_; });
      }
    }
    woken_ = false;
  }

  bool Idle() override {
    Application& app = App();
    // This test comes first, so a modal form stays unanswered while a thread runs. Active timers
    // do not hold an answer back; they matter only when no modal form is open.
    if (app.RunningThreads() > 0) return false;
    Form* form = app.ActiveForm();
    if (form != nullptr && form->Modal()) {
      Answer(*form);
      return true;
    }
    // No question is open: the program works (threads, timers) or waits for a person.
    if (app.LiveThreads() > 0) return false;
    for (Timer* timer : app.Timers()) {
      if (timer->Active()) return false;
    }
    Log("(nobody is there to use the window; the program ends)");
    app.Terminate();
    return true;
  }

  void ControlChanged(Control& control, Change what) override {
    if (options_.changed) options_.changed(control, what);
  }

 private:
  // Each callback is tested before use, because calling an empty std::function throws.
  void Log(const std::string& line) {
    if (options_.log) options_.log(line);
  }

  void Answer(Form& form) {
    auto* message = dynamic_cast<MessageForm*>(&form);
    const std::string caption = ToUtf8(form.Caption(), AnsiCodePage());
    const std::string text = message != nullptr ? ToUtf8(message->Message(), AnsiCodePage()) : "";
    // A form that is no message has an empty text here, so its name and caption alone identify it.
    if (++asked_[form.Name() + '\n' + caption + '\n' + text] > kMaxSameQuestion ||
        ++answers_ > kMaxAnswers) {
      Log("(the program keeps asking and nobody can do what it asks; the program ends)");
      App().Terminate();
      return;
    }
    const bool isReport = message != nullptr &&
                          (message->KindName() == "error" || message->KindName() == "information");
    if (isReport) {
      if (options_.report) options_.report(text);
    } else if (message != nullptr) {
      for (const std::string& line : Lines(text)) Log(line);
    }
    Button* button = form.DefaultButton();
    // Taken before the press, which may change the button. An empty caption counts as no button
    // and leads to the close box.
    const std::string pressed = button != nullptr && button->Enabled() && button->Showing()
                                    ? ToUtf8(button->PlainCaption(), button->Font())
                                    : std::string();
    // A message's text is already logged, so its answer reads "> OK"; another form needs its
    // caption, as in "> Setup: OK".
    const std::string what = message != nullptr ? "" : caption + ": ";
    if (!pressed.empty() && form.PressEnter()) {
      if (!isReport) Log("> " + what + pressed);
    } else if (form.CloseFromFrame()) {
      if (!isReport) Log("> " + what + "(closed)");
    } else {
      Log("> " + what + "(cannot be answered; the program ends)");
      App().Terminate();
    }
  }

  UnattendedOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
  // Never reset: repeats add up over the whole run, even with other questions in between.
  std::map<std::string, int> asked_;
  int answers_ = 0;
};

}  // namespace

std::unique_ptr<FrontEnd> MakeUnattendedFrontEnd(UnattendedOptions options) {
  return std::make_unique<UnattendedFrontEnd>(std::move(options));
}

}  // namespace ui
