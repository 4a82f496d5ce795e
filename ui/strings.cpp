// The line list of combo boxes and memos.
#include "ui/strings.h"

namespace ui {

// The fallback is a static object because the result is a reference and must outlive the call. A
// reference to a real line stays good only until the list next changes.
const std::string& Strings::operator[](int index) const {
  static const std::string kEmpty;
  if (index < 0 || index >= Count()) return kEmpty;
  return items_[static_cast<std::size_t>(index)];
}

void Strings::Set(int index, std::string text) {
  if (index < 0 || index >= Count()) return;
  items_[static_cast<std::size_t>(index)] = std::move(text);
  Changed();
}

int Strings::Add(std::string text) {
  items_.push_back(std::move(text));
  Changed();
  return Count() - 1;
}

// Out-of-range positions are clamped, unlike in Set and Delete: with three lines, index 9 appends
// and index -2 puts the text first.
void Strings::Insert(int index, std::string text) {
  if (index < 0) index = 0;
  if (index > Count()) index = Count();
  items_.insert(items_.begin() + index, std::move(text));
  Changed();
}

void Strings::Delete(int index) {
  if (index < 0 || index >= Count()) return;
  items_.erase(items_.begin() + index);
  Changed();
}

void Strings::Clear() {
  items_.clear();
  Changed();
}

void Strings::Assign(const Strings& other) {
  // Assigning the list to itself returns before Changed, so no notification goes out.
  if (this == &other) return;
  items_ = other.items_;
  Changed();
}

void Strings::Assign(std::vector<std::string> lines) {
  items_ = std::move(lines);
  Changed();
}

int Strings::IndexOf(const std::string& text) const {
  for (int i = 0; i < Count(); ++i) {
    if (items_[static_cast<std::size_t>(i)] == text) return i;
  }
  return -1;
}

std::string Strings::Text() const {
  std::string text;
  for (const std::string& line : items_) {
    text += line;
    text += '\n';
  }
  return text;
}

// "a\r\n\nb" gives "a", "" and "b". A final "\n" adds no empty line, so the output of Text() comes
// back as the same number of lines. Changed runs once for the whole text.
void Strings::SetText(const std::string& text) {
  items_.clear();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::size_t stop = end;
    // The stop > start test keeps an empty line from looking at the character before its own
    // start.
    if (stop > start && text[stop - 1] == '\r') --stop;
    items_.push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  Changed();
}

void Strings::Changed() {
  if (onChange) onChange();
}

}  // namespace ui
