// The terminal front-end. Forms and dialogs are printed when shown; changes of their controls
// are printed when the loop finishes a turn (changes made by timers wait until the program has
// settled, so that the transcript does not depend on timing); answers are read when the
// program is idle and its timers have run once.
#include "ui/text/text_frontend.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "ui/application.h"
#include "ui/codepage.h"
#include "ui/controls.h"
#include "ui/form.h"
#include "ui/message_form.h"
#include "ui/standard_streams.h"
#include "ui/termination.h"

namespace ui {

// ---- in-memory input ----

void TextInput::Append(const std::string& text) {
  // Append, NextLine and Empty share this mutex, so answers can be added while another thread
  // takes them. The text is joined as it comes: "O" followed by "K\n" is read as the one line
  // "OK".
  std::lock_guard<std::mutex> lock(mutex_);
  buffer_ += text;
}

// Takes the oldest line without its "\n". An empty line is an answer too, and only false means
// that nothing is left: "Yes\n\nNo" gives "Yes", "" and "No", then false.
bool TextInput::NextLine(std::string* line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (buffer_.empty()) return false;
  const std::size_t end = buffer_.find('\n');
  // The last piece counts as a line even without "\n". Text appended after it has been taken
  // starts a new line.
  if (end == std::string::npos) {
    *line = buffer_;
    buffer_.clear();
  } else {
    *line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
  }
  return true;
}

bool TextInput::Empty() {
  std::lock_guard<std::mutex> lock(mutex_);
  return buffer_.empty();
}

TextOptions TextOptions::Console() {
  TextOptions options;
  options.inputFd = STDIN_FILENO;
  options.outputFd = STDOUT_FILENO;
  // Only the output decides this: with answers piped in and the transcript on a terminal, progress
  // bars are still drawn in place.
  options.terminal = ::isatty(STDOUT_FILENO) != 0;
  return options;
}

TextOptions TextOptions::Quiet() {
  return {};
}

namespace {

// One bit for each kind of change, so that a set of them fits in 32 bits. The enumerators have to
// stay below 32, because a wider shift is undefined.
constexpr std::uint32_t Bit(Change what) {
  return 1u << static_cast<unsigned>(what);
}

// The changes the transcript shows.
constexpr std::uint32_t kShownChanges =
    Bit(Change::kCaption) | Bit(Change::kVisible) | Bit(Change::kEnabled) | Bit(Change::kItems) |
    Bit(Change::kItemIndex) | Bit(Change::kPosition) | Bit(Change::kParent);

// Stripping "\r" as well lets answers from a file with "\r\n" line ends match. A text of blanks
// only gives an empty one.
std::string Trim(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t' || text[begin] == '\r')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) {
    --end;
  }
  return text.substr(begin, end - begin);
}

// Changes the bytes A to Z only. The bytes of a multi-byte UTF-8 character are all above 0x7F, so
// they pass through whole.
std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The result has at least one element, even for an empty text; callers use front() without a
// check. "a\r\nb\n" gives "a", "b" and "".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    std::string line =
        text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Has to hold before a control is cast to Button; it covers both kinds of button.
bool IsButton(const Control& c) {
  return c.Kind() == ControlKind::kButton || c.Kind() == ControlKind::kBitBtn;
}

// Digits only, and at most six of them, so the value cannot overflow an int. On failure `value`
// keeps what it had: "-1" and "1234567" both leave it alone.
bool ParseNumber(const std::string& text, int* value) {
  if (text.empty() || text.size() > 6) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

// What the transcript last showed of a control.
struct Printed {
  // False at first, so a control that the transcript has never mentioned is reported as newly
  // shown when it appears.
  bool showing = false;
  std::string text;
  bool enabled = true;
  std::vector<std::string> items;
  int itemIndex = -1;
  int position = 0, min = 0, max = 0;
};

// Notifications only mark controls in dirty_; Flush later compares each marked control with its
// entry in printed_ and prints the differences. A value changed and changed back between two
// flushes therefore leaves no trace. Idle drives the dialogue: it waits for the program to settle,
// flushes, and gives the active form one answer.
class TextFrontEnd : public FrontEnd {
 public:
  explicit TextFrontEnd(TextOptions options) : options_(std::move(options)) {
    // Both ends are non-blocking: Wait reads until the pipe is empty, and Wake must not hang on a
    // full one. Without a pipe both ends are -1, which poll ignores.
    if (::pipe2(wakePipe_, O_NONBLOCK | O_CLOEXEC) != 0) {
      wakePipe_[0] = wakePipe_[1] = -1;
    }
  }

  ~TextFrontEnd() override {
    for (int fd : wakePipe_) {
      if (fd >= 0) ::close(fd);
    }
  }

  const char* Name() const override { return "text"; }

  void Wake() override {
    if (wakePipe_[1] < 0) return;
    const char byte = 1;
    // The result does not matter: when the pipe is full the write fails, but the bytes already in
    // it make Wait return.
    [[maybe_unused]] ssize_t n = ::write(wakePipe_[1], &byte, 1);
  }

  void Wait(std::int64_t realNanos) override {
    // The signal descriptor last: the application reads it.
    pollfd fds[3] = {{wakePipe_[0], POLLIN, 0}, {options_.inputFd, POLLIN, 0}, {-1, POLLIN, 0}};
    // The input is watched only once Idle has found no line to take. A file is always ready and an
    // ended input stays ready, so watching either without need would make every poll return at
    // once.
    const nfds_t count = (wantInput_ && options_.inputFd >= 0 && !inputEof_) ? 2 : 1;
    nfds_t watched = count;
    // With the input unwatched this takes slot 1 instead of slot 2, which is why `count` is tested
    // below before slot 1 is treated as input.
    if (const int signals = TerminationSignalFd(); signals >= 0)
      fds[watched++] = {signals, POLLIN, 0};
    // A negative `realNanos` waits without limit.
    int timeout = -1;
    if (realNanos >= 0) {
      // Rounded up to whole milliseconds: 1,500,000 ns waits 2 ms. Rounding down would turn the
      // last part of a millisecond into 0 and keep the loop spinning until the time is reached.
      const std::int64_t ms = (realNanos + 999999) / 1000000;
      timeout = static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
    }
    const int ready = ::poll(fds, watched, timeout);
    if (ready <= 0) return;
    if ((fds[0].revents & POLLIN) != 0) {
      char drain[64];
      // Empties the pipe, so that several calls of Wake cost one return from poll.
      while (::read(wakePipe_[0], drain, sizeof(drain)) > 0) {
      }
    }
    // An input whose writer has gone may report POLLHUP without POLLIN; the read is still needed,
    // since its result of 0 is what sets inputEof_.
    if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) ReadInput();
  }

  // The end of the descriptor is not the end of the answers: lines read earlier and still in the
  // buffer come first.
  bool InputEnded() const override { return inputEof_ && !HasBufferedLine(); }

  // Returns true when it did something, an answer given or the program ended, and false when there
  // is something to wait for: a thread, a timer or more input.
  bool Idle() override {
    Application& app = App();
    Form* form = app.ActiveForm();
    if (app.RunningThreads() > 0) {
      // The thread may still change what is shown, so the wait for the timers starts afresh once
      // it has finished.
      mark_.valid = false;
      return false;
    }
    // Without a form there is nobody to answer. An active timer could still open one, so the
    // program ends only when none is active.
    if (form == nullptr) {
      bool timers = false;
      for (Timer* t : app.Timers()) timers = timers || t->Active();
      if (timers) return false;
      Flush(true);
      Emit("(no window is open; the program ends)");
      app.Terminate();
      return true;
    }
    if (!Settled(form)) return false;
    // Printed before the answer is read, so that the transcript shows the state the answer was
    // given to.
    Flush(true);
    std::string line;
    if (!NextLine(&line)) {
      if (!InputEnded()) {
        // From now on Wait also watches the input descriptor.
        wantInput_ = true;
        return false;
      }
      EndOfInput(*form);
      mark_.valid = false;
      return true;
    }
    Answer(*form, line);
    // The program must settle again after each answer, so the next line meets the result of this
    // one.
    mark_.valid = false;
    return true;
  }

  void FormShown(Form& form) override {
    ForgetForm(form);  // the whole form is printed now
    // The form has no entry in printed_ at this point, so the flush skips it and prints only what
    // changed on other forms, ahead of the new heading.
    Flush(false);
    PrintForm(form);
    mark_.valid = false;
  }

  void FormHidden(Form& form) override {
    Flush(false);
    // Modal forms and messages leave no line when they go, and neither does a form hidden while
    // the application shuts down.
    if (!form.Modal() && !dynamic_cast<MessageForm*>(&form) && !App().ShuttingDown()) {
      Emit("== hidden " + FormName(form));
    }
    // Without its entries the form counts as not printed, and showing it again prints it whole.
    ForgetForm(form);
  }

  void ControlChanged(Control& control, Change what) override {
    const std::uint32_t bit = Bit(what);
    if ((bit & kShownChanges) == 0) return;
    Mark(control, bit);
    if (what == Change::kVisible || what == Change::kParent) {
      // Children of a container come and go with it.
      std::vector<Control*> stack(control.Controls().begin(), control.Controls().end());
      while (!stack.empty()) {
        Control* c = stack.back();
        stack.pop_back();
        Mark(*c, Bit(Change::kVisible));
        stack.insert(stack.end(), c->Controls().begin(), c->Controls().end());
      }
    }
    // On a terminal the bar is redrawn at each change, without waiting for a flush; FlushControl
    // then prints no line for it.
    if (options_.terminal && what == Change::kPosition &&
        control.Kind() == ControlKind::kProgressBar && control.Showing()) {
      DrawInPlace(static_cast<ProgressBar&>(control));
    }
  }

  // The collections are keyed by address. A leftover entry in dirty_ would be dereferenced by the
  // next Flush, and one in printed_ could be taken for a new control at the same address.
  void ControlDestroyed(Control& control) override {
    dirty_.erase(&control);
    volatile_.erase(&control);
    printed_.erase(&control);
    eofTries_.erase(&control);
  }

  // With `settled` false, changes made by timers are held back and stay marked; with true
  // everything is printed.
  void Flush(bool settled) override {
    if (dirty_.empty()) return;
    std::set<const Control*> done;
    for (Form* form : App().ShownForms()) {
      if (!form->Visible() || printed_.count(form) == 0) continue;
      FlushTree(*form, *form, settled, done);
    }
    // Changes of controls on hidden forms are shown with the whole form when it appears.
    for (auto it = dirty_.begin(); it != dirty_.end();) {
      // Printed in part: some timer changes were held back, so the control stays marked for a
      // later flush.
      if (done.count(*it) != 0 && volatile_[*it] != 0 && !settled) {
        ++it;
      } else if (done.count(*it) != 0 || !OnShownForm(**it)) {
        // Erased first, because the iterator, and with it the control's address, is gone after the
        // next line.
        volatile_.erase(*it);
        it = dirty_.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Finish() override {
    Flush(true);
    // A run that printed nothing keeps an empty transcript, and a second call adds no second end
    // line.
    if (printedAnything_ && !ended_) Emit("== end");
    ended_ = true;
  }

 private:
  // ---- settling ----

  struct SettleMark {
    bool valid = false;
    std::uint64_t activity = 0;
    const Form* form = nullptr;
    // For each active timer, its count of firings when it was first seen under this mark.
    std::map<const Timer*, std::uint64_t> fired;
  };

  // True once the program is idle for `form` and every running timer has fired since.
  bool Settled(Form* form) {
    Application& app = App();
    // Any activity, or another active form, starts the wait again with no timers recorded.
    if (!mark_.valid || mark_.activity != app.Activity() || mark_.form != form) {
      mark_ = {};
      mark_.valid = true;
      mark_.activity = app.Activity();
      mark_.form = form;
    }
    bool settled = true;
    for (Timer* timer : app.Timers()) {
      if (!timer->Active()) continue;
      auto it = mark_.fired.find(timer);
      if (it == mark_.fired.end()) {
        // Two timers with counts 3 and 7 are recorded at the first call, which returns false. The
        // form is settled at the first call that finds both counts changed, say 4 and 8. With no
        // active timer the first call already returns true.
        mark_.fired[timer] = timer->Fired();
        settled = false;
      } else if (timer->Fired() == it->second) {
        settled = false;
      }
    }
    return settled;
  }

  // ---- input ----

  bool HasBufferedLine() const {
    if (options_.input) return !options_.input->Empty();
    return !inputBuffer_.empty();
  }

  // Makes one read and appends what it gives. EAGAIN and EINTR change nothing, so a later call
  // tries again; other errors count as the end of the input, or the loop would retry them for
  // ever.
  void ReadInput() {
    char chunk[4096];
    const ssize_t n = ::read(options_.inputFd, chunk, sizeof(chunk));
    if (n > 0) {
      inputBuffer_.append(chunk, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EIO && ::isatty(options_.inputFd) == 1 &&
               ::tcgetpgrp(options_.inputFd) != ::getpgrp()) {
      // A read of the terminal from the background, which would have stopped the process had
      // SIGTTIN not been blocked: it stops now (or once the flash is done), and reads again.
      TerminalRequest(SIGTTIN);
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      inputEof_ = true;
    }
  }

  bool NextLine(std::string* line) {
    if (options_.input) {
      if (options_.input->NextLine(line)) return true;
      // Set whenever the in-memory input runs dry. It is not final: InputEnded also looks at the
      // buffer, so answers appended later are still taken.
      inputEof_ = true;
      return false;
    }
    if (options_.inputFd < 0) {
      inputEof_ = true;
      return false;
    }
    std::size_t end = inputBuffer_.find('\n');
    if (end == std::string::npos && !inputEof_) {
      // Take what is there without blocking (a file is always ready).
      pollfd fd{options_.inputFd, POLLIN, 0};
      // The zero timeout keeps this from blocking: when a terminal has no full line yet, the loop
      // stops and Idle returns to waiting.
      while (end == std::string::npos && !inputEof_ && ::poll(&fd, 1, 0) > 0) {
        ReadInput();
        end = inputBuffer_.find('\n');
      }
    }
    if (end != std::string::npos) {
      *line = inputBuffer_.substr(0, end);
      inputBuffer_.erase(0, end + 1);
      return true;
    }
    // A last line without "\n" is handed out only after the end; before that it may be the first
    // half of an answer still arriving.
    if (inputEof_ && !inputBuffer_.empty()) {
      *line = inputBuffer_;
      inputBuffer_.clear();
      return true;
    }
    return false;
  }

  void EndOfInput(Form& form) {
    // Counted per form. A modal form with a cancel button gets that button first, then the close
    // box, and at the third try the program ends. Other forms get the close box twice. A form that
    // cannot be closed ends the program as soon as its turn for the close box comes.
    const int tries = ++eofTries_[&form];
    // Nobody answers any more: a program that keeps asking (a new form each time) is ended
    // after a few automatic answers instead of being answered for ever.
    if (++eofAnswers_ > kMaxEndOfInputAnswers) {
      Emit("> (end of input: nobody answers; the program ends)");
      App().Terminate();
      return;
    }
    Button* cancel = form.Modal() ? form.CancelButton() : nullptr;
    if (tries == 1 && cancel != nullptr) {
      // Printed before the click, whose handler may print lines of its own. The form is not
      // touched after the click.
      Emit("> (end of input: " + ButtonText(*cancel) + ")");
      cancel->Click();
      return;
    }
    if (tries <= 2 && form.CanCloseFromFrame()) {
      Emit("> (end of input: close box)");
      form.CloseFromFrame();
      return;
    }
    Emit("> (end of input: the window cannot be closed; the program ends)");
    App().Terminate();
  }

  // Tries the line in a fixed order: Enter and the commands with a colon, then a button, then an
  // item of a list. What fits none of them is refused with a line that starts with "?" and changes
  // nothing.
  void Answer(Form& form, const std::string& raw) {
    const std::string line = Trim(raw);
    Emit(line.empty() ? "> (Enter)" : "> " + line);
    eofTries_.erase(&form);
    if (line.empty() || line == ":enter") {
      if (!form.PressEnter()) Emit("? there is no default button");
      return;
    }
    if (line == ":esc") {
      if (!form.PressEscape()) Emit("? there is no cancel button");
      return;
    }
    if (line == ":close") {
      if (!form.CloseFromFrame()) Emit("? this window cannot be closed");
      return;
    }
    std::vector<Control*> controls;
    // Hidden controls cannot be answered. Disabled ones are collected, so that the refusal can say
    // why.
    Collect(form, &controls);

    // A button by caption, by name, or by its accelerator letter.
    const std::string wanted = LowerAscii(line);
    Button* match = nullptr;
    // Each pass goes through all buttons before the next begins, so a caption beats a name and a
    // name beats a letter wherever the buttons stand. Case is ignored for captions and letters but
    // counts for names. "y" presses the button with accelerator Y unless another is captioned or
    // named "y".
    for (int pass = 0; pass < 3 && match == nullptr; ++pass) {
      for (Control* c : controls) {
        if (!IsButton(*c)) continue;
        auto* button = static_cast<Button*>(c);
        const bool hit = pass == 0 ? LowerAscii(Trim(ButtonText(*button))) == wanted
                         : pass == 1
                             ? button->Name() == line
                             : (line.size() == 1 && button->Accelerator() != 0 &&
                                LowerAscii(std::string(1, button->Accelerator())) == wanted);
        if (hit) {
          match = button;
          break;
        }
      }
    }
    if (match != nullptr) {
      if (!match->Enabled()) {
        Emit("? \"" + line + "\" is disabled");
      } else {
        // The handler may destroy controls, so the pointers collected above are not used after it.
        match->Click();
      }
      return;
    }

    // An item of a drop-down list: "N", the item's text, or "list=N" / "list=text".
    std::vector<ComboBox*> lists;
    for (Control* c : controls) {
      if (c->Kind() == ControlKind::kComboBox) lists.push_back(static_cast<ComboBox*>(c));
    }
    std::string choice = line;
    // The first list is meant unless the line names another. When no list has the name before "=",
    // the whole line stays the choice, so an item whose text contains "=" can still be picked.
    ComboBox* list = lists.empty() ? nullptr : lists.front();
    if (const std::size_t eq = line.find('='); eq != std::string::npos) {
      const std::string name = Trim(line.substr(0, eq));
      for (ComboBox* l : lists) {
        if (l->Name() == name) {
          list = l;
          choice = Trim(line.substr(eq + 1));
        }
      }
    }
    if (list != nullptr) {
      int index = -1;
      int number = 0;
      // A number is a position counted from 1: "2" selects index 1, and an item whose text is
      // itself a number cannot be picked by that text. With three items "9" gets "there is no item
      // 9"; "0" falls through to the general refusal.
      if (ParseNumber(choice, &number)) {
        index = number - 1;
      } else {
        for (int i = 0; i < list->Items().Count(); ++i) {
          // Items are stored in the program's code page and answers come as UTF-8, so the item is
          // converted before the comparison, which respects case.
          if (Trim(ToUtf8(list->Items()[i], list->Font())) == choice) {
            index = i;
            break;
          }
        }
      }
      if (index >= 0 && index < list->Items().Count()) {
        if (!list->Enabled()) {
          Emit("? the list " + list->Name() + " is disabled");
        } else {
          list->SelectByUser(index);
        }
        return;
      }
      if (number > 0) {
        Emit("? there is no item " + std::to_string(number));
        return;
      }
    }
    // Lists what would be accepted, such as "Yes, No, 1-3".
    std::string answers;
    for (Control* c : controls) {
      if (!IsButton(*c)) continue;
      if (!answers.empty()) answers += ", ";
      answers += ButtonText(*static_cast<Button*>(c));
    }
    if (list != nullptr && list->Items().Count() > 0) {
      if (!answers.empty()) answers += ", ";
      answers += "1-" + std::to_string(list->Items().Count());
    }
    Emit("? \"" + line + "\" is not an answer here (" + answers + ")");
  }

  // Showing controls of a form in tree order.
  static void Collect(Control& root, std::vector<Control*>* out) {
    // A hidden container hides its whole subtree. The tree order also decides which of two equal
    // captions is matched.
    for (Control* c : root.Controls()) {
      if (!c->Visible()) continue;
      out->push_back(c);
      if (c->IsContainer()) Collect(*c, out);
    }
  }

  // ---- printing ----

  void Emit(const std::string& line) {
    std::string out;
    // A progress bar was left on the current line without a line end. "\r" returns to its start
    // and the escape sequence clears it; otherwise the new text would run on behind the bar.
    if (inPlace_) {
      out += "\r\x1b[K";
      inPlace_ = false;
    }
    out += line;
    out += '\n';
    Write(out);
    printedAnything_ = true;
  }

  void Write(const std::string& text) {
    if (options_.output) {
      options_.output(text);
    } else if (options_.outputFd >= 0) {
      std::size_t done = 0;
      while (done < text.size()) {
        // A write may take only part of the text: if 5 of 12 bytes go out, the next round sends
        // the other 7. An interrupted write is tried again.
        const ssize_t n = ::write(options_.outputFd, text.data() + done, text.size() - done);
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          // A closed or full output costs the output only; the end reports it.
          NoteOutputFailure(options_.outputFd, n < 0 ? errno : 0);
          break;
        }
        done += static_cast<std::size_t>(n);
      }
    }
  }

  void DrawInPlace(ProgressBar& bar) {
    const int width = 30;
    // Rounds down, so the bar is full only at 100 %: 50 % gives 15 marks and 99 % gives 29. The
    // percentage has to lie between 0 and 100, as both string lengths below must not be negative.
    const int filled = bar.Percent() * width / 100;
    std::string line = "\r\x1b[K  " + Path(bar) + " [" + std::string(filled, '#') +
                       std::string(width - filled, '.') + "] " + std::to_string(bar.Percent()) +
                       " %";
    // Goes through Write, because Emit would clear the bar and end the line.
    Write(line);
    inPlace_ = true;
  }

  static std::string FormName(const Form& form) {
    return form.Name().empty() ? std::string("form") : form.Name();
  }

  // Controls without a name share a word for their kind, so two unnamed labels both appear as
  // "label".
  static std::string ControlName(const Control& c) {
    if (!c.Name().empty()) return c.Name();
    switch (c.Kind()) {
      case ControlKind::kLabel:
        return "label";
      case ControlKind::kButton:
      case ControlKind::kBitBtn:
        return "button";
      case ControlKind::kComboBox:
        return "list";
      case ControlKind::kProgressBar:
        return "progress";
      case ControlKind::kMemo:
        return "memo";
      case ControlKind::kImage:
        return "picture";
      case ControlKind::kPanel:
        return "panel";
      case ControlKind::kGroupBox:
        return "group";
      default:
        return "control";
    }
  }

  // "Question" for the form itself and "Question.cmdYes" for a control on it, however deeply it is
  // nested in panels.
  std::string Path(Control& c) {
    Form* form = c.ParentForm();
    if (form == nullptr || form == &c) return FormName(static_cast<Form&>(c));
    return FormName(*form) + "." + ControlName(c);
  }

  static std::string Utf8(const Control& c, const std::string& bytes) {
    return ToUtf8(bytes, c.Font());
  }

  static std::string ButtonText(const Button& b) { return Utf8(b, b.PlainCaption()); }

  static std::string ProgressText(const ProgressBar& bar) {
    // The lower end appears only when it is not 0: "(40/100)", but "(35/10..60)".
    std::string range = bar.Min() == 0
                            ? std::to_string(bar.Max())
                            : std::to_string(bar.Min()) + ".." + std::to_string(bar.Max());
    return std::to_string(bar.Percent()) + " % (" + std::to_string(bar.Position()) + "/" + range +
           ")";
  }

  // The text part of a control's description (what follows "name: ").
  static std::string Text(Control& c) {
    switch (c.Kind()) {
      case ControlKind::kLabel:
        return Utf8(c, static_cast<Label&>(c).DisplayText());
      case ControlKind::kButton:
      case ControlKind::kBitBtn: {
        std::string text(1, '[');
        text += ButtonText(static_cast<Button&>(c));
        text += ']';
        return text;
      }
      case ControlKind::kPanel:
        return c.Caption().empty() ? "panel" : "panel " + Utf8(c, c.Caption());
      case ControlKind::kGroupBox:
        return c.Caption().empty() ? "group" : "group " + Utf8(c, c.Caption());
      case ControlKind::kImage:
        return "picture";
      case ControlKind::kForm:
        return ToUtf8(c.Caption(), AnsiCodePage());
      // Lists, memos and progress bars have no text here; Snapshot keeps their contents in fields
      // of their own.
      default:
        return {};
    }
  }

  // Each flag brings its own leading space, so the result can be appended directly: "[Yes]
  // (Enter)".
  static std::string Flags(Control& c) {
    std::string flags;
    if (IsButton(c)) {
      auto& b = static_cast<Button&>(c);
      if (b.Default()) flags += " (Enter)";
      if (b.Cancel()) flags += " (Esc)";
    }
    if (!c.Enabled() && c.Kind() != ControlKind::kLabel && c.Kind() != ControlKind::kImage) {
      flags += " (disabled)";
    }
    return flags;
  }

  // Bevels are left out of the transcript, though their state is recorded like that of other
  // controls.
  static bool Listed(const Control& c) { return c.Kind() != ControlKind::kBevel; }

  // Lines describing a control: "<head>: <text>" and what follows it.
  std::vector<std::string> Describe(Control& c, const std::string& head,
                                    const std::string& indent) {
    std::vector<std::string> out;
    const std::string lead = indent + head + ": ";
    switch (c.Kind()) {
      case ControlKind::kComboBox: {
        auto& list = static_cast<ComboBox&>(c);
        out.push_back(lead + (list.Items().Count() == 0 ? "list (empty)" : "list") + Flags(c));
        AppendItems(list, indent, &out);
        break;
      }
      case ControlKind::kMemo: {
        auto& memo = static_cast<Memo&>(c);
        out.push_back(lead + (memo.Lines().Count() == 0 ? "memo (empty)" : "memo"));
        for (const std::string& line : memo.Lines()) out.push_back(indent + "  | " + Utf8(c, line));
        break;
      }
      case ControlKind::kProgressBar:
        out.push_back(lead + ProgressText(static_cast<ProgressBar&>(c)));
        break;
      default: {
        const std::vector<std::string> lines = SplitLines(Text(c));
        const std::string first = lines.front() + Flags(c);
        // An empty text leaves "lblText:" without a trailing space.
        out.push_back(first.empty() ? indent + head + ":" : lead + first);
        for (std::size_t i = 1; i < lines.size(); ++i) {
          // Further lines are set under the first one's text: with an indent of 3, "lblText: "
          // puts them behind 12 spaces.
          out.push_back(std::string(lead.size(), ' ') + lines[i]);
        }
        break;
      }
    }
    return out;
  }

  void AppendItems(ComboBox& list, const std::string& indent, std::vector<std::string>* out) {
    for (int i = 0; i < list.Items().Count(); ++i) {
      // These are the numbers that Answer accepts; ">" marks the selected item.
      out->push_back(indent + (i == list.ItemIndex() ? "  > " : "    ") + std::to_string(i + 1) +
                     ": " + Utf8(list, list.Items()[i]));
    }
  }

  void PrintForm(Form& form) {
    if (auto* message = dynamic_cast<MessageForm*>(&form)) {
      Emit(std::string("== ") + (message->IsBox() ? "box " : "dialog ") + message->KindName() +
           ": " + ToUtf8(form.Caption(), AnsiCodePage()));
      for (const std::string& line : SplitLines(ToUtf8(message->Message(), AnsiCodePage()))) {
        Emit(line.empty() ? std::string() : "   " + line);
      }
      std::string buttons = "   buttons:";
      for (Button* b : message->Buttons()) {
        buttons += ' ';
        buttons += Text(*b);
        buttons += Flags(*b);
      }
      Emit(buttons);
      Remember(form);
      return;
    }
    Emit(std::string("== ") + (form.Modal() ? "modal " : "form ") + FormName(form) + ": " +
         ToUtf8(form.Caption(), AnsiCodePage()));
    PrintChildren(form, "   ");
    // The form's own entry in printed_ is what makes Flush consider it from now on, and the
    // entries of its controls limit later lines to real differences.
    Remember(form);
  }

  void PrintChildren(Control& parent, const std::string& indent) {
    for (Control* c : parent.Controls()) {
      if (!c->Visible() || !Listed(*c)) continue;
      for (const std::string& line : Describe(*c, ControlName(*c), indent)) Emit(line);
      if (c->IsContainer()) PrintChildren(*c, indent + "  ");
    }
  }

  // Fields that do not apply to the kind of control keep their defaults and so never count as
  // changed. Items are kept as the program's own bytes and converted only for printing.
  Printed Snapshot(Control& c) {
    Printed p;
    p.showing = c.Showing();
    p.enabled = c.Enabled();
    p.text = Text(c);
    if (c.Kind() == ControlKind::kComboBox) {
      auto& list = static_cast<ComboBox&>(c);
      p.items = list.Items().Lines();
      p.itemIndex = list.ItemIndex();
    } else if (c.Kind() == ControlKind::kMemo) {
      p.items = static_cast<Memo&>(c).Lines().Lines();
    } else if (c.Kind() == ControlKind::kProgressBar) {
      auto& bar = static_cast<ProgressBar&>(c);
      p.position = bar.Position();
      p.min = bar.Min();
      p.max = bar.Max();
    }
    return p;
  }

  // Records what the transcript now shows of a form and its controls.
  void Remember(Control& root) {
    printed_[&root] = Snapshot(root);
    dirty_.erase(&root);
    volatile_.erase(&root);
    // Hidden controls are recorded as well, as not showing, so a later appearance is noticed.
    for (Control* c : root.Controls()) Remember(*c);
  }

  void ForgetForm(Control& root) {
    printed_.erase(&root);
    dirty_.erase(&root);
    volatile_.erase(&root);
    for (Control* c : root.Controls()) ForgetForm(*c);
  }

  // A change made in a timer's handler sets its bit and may be held back. The same kind of change
  // made outside a timer clears the bit, so the next flush prints it.
  void Mark(Control& control, std::uint32_t bit) {
    dirty_.insert(&control);
    if (App().Dispatching() == DispatchKind::kTimer) {
      volatile_[&control] |= bit;
    } else {
      volatile_[&control] &= ~bit;
    }
  }

  bool OnShownForm(const Control& c) {
    for (Form* form : App().ShownForms()) {
      if (printed_.count(form) != 0 && const_cast<Control&>(c).ParentForm() == form) return true;
    }
    return false;
  }

  // Walks the tree instead of dirty_, whose order is that of addresses: the lines then come in the
  // same order in every run.
  void FlushTree(Form& form, Control& c, bool settled, std::set<const Control*>& done) {
    if (dirty_.count(&c) != 0) {
      FlushControl(form, c, settled);
      done.insert(&c);
    }
    for (Control* child : c.Controls()) FlushTree(form, *child, settled, done);
  }

  // Prints what changed on one control since the transcript last showed it.
  void FlushControl(Form& form, Control& c, bool settled) {
    auto found = printed_.find(&c);
    // The control has been added since its form was printed; the empty entry makes it count as not
    // showing so far.
    if (found == printed_.end()) {
      printed_[&c] = Printed{};
      found = printed_.find(&c);
    }
    Printed& was = found->second;
    const Printed now = Snapshot(c);
    std::uint32_t& pending = volatile_[&c];
    // A change held back leaves `was` as it is, so the next comparison is still with what the
    // transcript shows. Ten steps made by a timer become one line with the last value.
    auto may = [&](std::uint32_t bits) { return settled || (pending & bits) == 0; };
    auto done = [&](std::uint32_t bits) { pending &= ~bits; };
    const std::string head = Path(c);

    if (&c == &form) {
      if (now.text != was.text && may(Bit(Change::kCaption))) {
        Emit(head + ": caption " + now.text);
        was.text = now.text;
        done(Bit(Change::kCaption));
      }
      return;
    }
    const std::uint32_t visibleBits = Bit(Change::kVisible) | Bit(Change::kParent);
    if (now.showing != was.showing && may(visibleBits)) {
      done(visibleBits);
      if (!now.showing) {
        if (Listed(c)) Emit(head + ": hidden");
        was.showing = false;
        return;
      }
      if (Listed(c)) {
        std::vector<std::string> lines = Describe(c, head, "");
        lines.front().insert(head.size() + 2, "shown: ");
        for (const std::string& line : lines) Emit(line);
      }
      was = now;
      done(kShownChanges);
      return;
    }
    // Changes of a hidden or unlisted control are taken over without a line; a hidden one is
    // described whole when it appears.
    if (!was.showing || !Listed(c)) {
      if (may(kShownChanges)) {
        was = now;
        done(kShownChanges);
      }
      return;
    }
    // Does not return: a control can be enabled and get new contents in the same flush, with a
    // line for each.
    if (now.enabled != was.enabled && may(Bit(Change::kEnabled))) {
      Emit(head + (now.enabled ? ": enabled" : ": disabled"));
      was.enabled = now.enabled;
      done(Bit(Change::kEnabled));
    }
    switch (c.Kind()) {
      case ControlKind::kComboBox: {
        auto& list = static_cast<ComboBox&>(c);
        // New items print the whole list with its selection, so neither of the two changes may be
        // held back. A change of the selection alone takes the shorter line below.
        if (now.items != was.items && may(Bit(Change::kItems) | Bit(Change::kItemIndex))) {
          for (const std::string& line : Describe(c, head, "")) Emit(line);
          was.items = now.items;
          was.itemIndex = now.itemIndex;
          done(Bit(Change::kItems) | Bit(Change::kItemIndex));
        } else if (now.itemIndex != was.itemIndex && may(Bit(Change::kItemIndex))) {
          Emit(head + (now.itemIndex < 0 ? std::string(": nothing selected")
                                         : ": selected " + std::to_string(now.itemIndex + 1) +
                                               ": " + Utf8(c, list.SelectedText())));
          was.itemIndex = now.itemIndex;
          done(Bit(Change::kItemIndex));
        }
        break;
      }
      case ControlKind::kMemo:
        if (now.items != was.items && may(Bit(Change::kItems))) {
          for (const std::string& line : Describe(c, head, "")) Emit(line);
          was.items = now.items;
          done(Bit(Change::kItems));
        }
        break;
      case ControlKind::kProgressBar:
        if ((now.position != was.position || now.min != was.min || now.max != was.max) &&
            may(Bit(Change::kPosition))) {
          // On a terminal DrawInPlace has already shown the bar. The values are recorded all the
          // same, or the difference would be found again at every flush.
          if (!options_.terminal) Emit(head + ": " + ProgressText(static_cast<ProgressBar&>(c)));
          was.position = now.position;
          was.min = now.min;
          was.max = now.max;
          done(Bit(Change::kPosition));
        }
        break;
      default:
        if (now.text != was.text && may(Bit(Change::kCaption))) {
          const std::vector<std::string> lines = SplitLines(now.text);
          Emit(lines.front().empty() ? head + ":" : head + ": " + lines.front());
          for (std::size_t i = 1; i < lines.size(); ++i) {
            Emit(std::string(head.size() + 2, ' ') + lines[i]);
          }
          was.text = now.text;
          done(Bit(Change::kCaption));
        }
        break;
    }
  }

  TextOptions options_;
  int wakePipe_[2] = {-1, -1};
  std::string inputBuffer_;
  // Set at the end of the input and not cleared again.
  bool inputEof_ = false;
  bool wantInput_ = false;
  // The cursor stands behind a progress bar on an unfinished line.
  bool inPlace_ = false;
  bool printedAnything_ = false;
  bool ended_ = false;
  SettleMark mark_;
  // What the transcript last showed, by address. A form without an entry has not been printed.
  std::unordered_map<const Control*, Printed> printed_;
  std::set<const Control*> dirty_;
  // The bits of changes that timers made and that wait for the program to settle; 0 or no entry
  // means nothing is held back.
  std::unordered_map<const Control*, std::uint32_t> volatile_;
  std::unordered_map<const Control*, int> eofTries_;
  static constexpr int kMaxEndOfInputAnswers = 16;
  int eofAnswers_ = 0;  // forms answered automatically since the input ended
};

}  // namespace

std::unique_ptr<FrontEnd> MakeTextFrontEnd(TextOptions options) {
  return std::make_unique<TextFrontEnd>(std::move(options));
}

}  // namespace ui
