// The terminal front-end: prints forms, dialogs and their changes as UTF-8 lines and reads the
// user's answers, one per line. docs/terminal.md describes the transcript and the answers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "ui/frontend.h"

namespace ui {

// Answers kept in memory (the terminal test session feeds them).
class TextInput {
 public:
  void Append(const std::string& text);
  // The next line without its "\n" (a last line without one counts at the end); false when
  // none is left.
  bool NextLine(std::string* line);
  bool Empty();

 private:
  std::mutex mutex_;
  std::string buffer_;
};

struct TextOptions {
  int inputFd = -1;                                // read answers from this descriptor
  std::shared_ptr<TextInput> input;                // or from memory
  int outputFd = -1;                               // write the transcript to this descriptor
  std::function<void(const std::string&)> output;  // or hand it to this function
  bool terminal = false;                           // draw progress bars in place (a terminal)

  static TextOptions Console();  // standard input and output
  static TextOptions Quiet();    // no answers, no output
};

std::unique_ptr<FrontEnd> MakeTextFrontEnd(TextOptions options);

}  // namespace ui
