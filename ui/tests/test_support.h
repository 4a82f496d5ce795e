// Small forms and helpers shared by the class-library tests.
#pragma once

#include <string>
#include <vector>

#include "ui/ui.h"

namespace ui::test {

// A question form: Yes (default, result 6) and No (cancel, result 7), each recording its
// click in `clicks`.
class QuestionForm : public Form {
 public:
  explicit QuestionForm(Component* owner, std::string name = "Question")
      : Form(owner, std::move(name)) {
    SetCaption("Question");
    SetBorderStyle(BorderStyle::kDialog);
    SetClientSize(200, 80);
    text = new Label(this, "lblText");
    text->SetCaption("Continue ?");
    yes = new BitBtn(this, "cmdYes");
    yes->SetKind(BitBtnKind::kYes);
    yes->OnClick = [this](Object*) { clicks.push_back("Yes"); };
    no = new BitBtn(this, "cmdNo");
    no->SetKind(BitBtnKind::kNo);
    no->OnClick = [this](Object*) { clicks.push_back("No"); };
  }
  Label* text;
  BitBtn* yes;
  BitBtn* no;
  std::vector<std::string> clicks;
};

// Counts how many lines of `text` contain `part`.
inline int CountOf(const std::string& text, const std::string& part) {
  int count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace ui::test
