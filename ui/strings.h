// A list of text lines (combo box items, memo lines) that tells its control about changes.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ui {

class Strings {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  // The line at `index`; an empty text when out of range.
  const std::string& operator[](int index) const;
  const std::string& Get(int index) const { return (*this)[index]; }
  void Set(int index, std::string text);  // ignored when out of range
  int Add(std::string text);              // returns the new line's index
  void Insert(int index, std::string text);
  void Delete(int index);  // ignored when out of range
  void Clear();
  void Assign(const Strings& other);
  void Assign(std::vector<std::string> lines);
  int IndexOf(const std::string& text) const;  // -1 when absent
  // All lines, each followed by "\n"; SetText splits at "\n" (a "\r" before it is dropped).
  std::string Text() const;
  void SetText(const std::string& text);
  const std::vector<std::string>& Lines() const { return items_; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

  // Called after every change; set by the control that owns the list.
  std::function<void()> onChange;

 private:
  void Changed();
  std::vector<std::string> items_;
};

}  // namespace ui
