// Controls: the visible objects a form is made of. Each one holds its own state (bounds, text,
// font, colour, visible, enabled ...) and tells the running front-end about every change;
// the program never sees the front-end. All of them are used on the user-interface thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ui/component.h"
#include "ui/font.h"
#include "ui/picture.h"
#include "ui/strings.h"
#include "ui/types.h"

namespace ui {

class Form;

// What kind of control an object is (front-ends draw by kind).
enum class ControlKind {
  kForm,
  kLabel,
  kButton,
  kBitBtn,
  kComboBox,
  kProgressBar,
  kMemo,
  kPanel,
  kImage,
  kBevel,
  kGroupBox,
};

// What changed on a control, as reported to the front-end.
enum class Change {
  kBounds,
  kCaption,
  kFont,
  kColor,
  kVisible,
  kEnabled,
  kItems,      // combo box items, memo lines
  kItemIndex,  // combo box selection
  kPosition,   // progress bar position or range
  kPicture,
  kAppearance,  // any other look: alignment, word wrap, bevel, border, style ...
  kCursor,
  kHint,
  kParent,
  kDefault,  // a button's Default or Cancel
};

// Front-end data attached to a control (the window front-end keeps its widget here).
class Peer {
 public:
  virtual ~Peer() = default;
};

class Control : public Component {
 public:
  explicit Control(Component* owner, std::string name = {});
  ~Control() override;

  virtual ControlKind Kind() const = 0;

  // The control this one is placed in; its bounds are relative to the parent's client area.
  // A new control's parent is its owner when the owner is a form, panel or group box.
  Control* Parent() const { return parent_; }
  void SetParent(Control* parent);
  const std::vector<Control*>& Controls() const { return children_; }
  // The form this control is placed on (itself for a form), or null.
  Form* ParentForm();
  bool IsContainer() const;

  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  void SetLeft(int left) { SetBounds(left, top_, width_, height_); }
  void SetTop(int top) { SetBounds(left_, top, width_, height_); }
  void SetWidth(int width) { SetBounds(left_, top_, width, height_); }
  void SetHeight(int height) { SetBounds(left_, top_, width_, height); }
  virtual void SetBounds(int left, int top, int width, int height);
  virtual int ClientWidth() const { return width_; }
  virtual int ClientHeight() const { return height_; }

  bool Visible() const { return visible_; }
  virtual void SetVisible(bool visible);
  void Show() { SetVisible(true); }
  void Hide() { SetVisible(false); }
  // Visible, and so is every parent up to a shown form.
  bool Showing() const;

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);

  // The caption (labels, buttons, forms, panels, group boxes) or text (combo box, memo).
  const std::string& Caption() const { return caption_; }
  virtual void SetCaption(const std::string& caption);
  const std::string& Text() const { return caption_; }
  void SetText(const std::string& text) { SetCaption(text); }

  ui::Font& Font() { return font_; }
  const ui::Font& Font() const { return font_; }
  // True while the control uses its parent's font; any change of its own font clears it.
  bool ParentFont() const { return parentFont_; }
  void SetParentFont(bool parentFont);

  ui::Color Color() const { return color_; }
  void SetColor(ui::Color color);

  const std::string& Hint() const { return hint_; }
  void SetHint(std::string hint);
  bool ShowHint() const { return showHint_; }
  void SetShowHint(bool showHint);

  ui::Cursor Cursor() const { return cursor_; }
  void SetCursor(ui::Cursor cursor);

  // Runs the control's click (buttons also set their form's modal result first).
  virtual void Click();
  NotifyEvent OnClick;

  // Asks the front-end to draw the control again.
  void Invalidate();
  void Repaint() { Invalidate(); }
  void Refresh() { Invalidate(); }
  void Update() {}

  // Front-end data; only front-ends use it.
  std::unique_ptr<Peer> peer;

 protected:
  // A form: top level, never placed in its owner.
  Control(Component* owner, std::string name, bool topLevel);
  // Reports a change to the front-end.
  void Changed(Change what);
  void BeforeDestruction() override;
  // Called when the font changed (labels size themselves).
  virtual void FontChanged() {}
  virtual void ParentChanged() {}

  int left_ = 0;
  int top_ = 0;
  int width_ = 0;
  int height_ = 0;
  bool visible_ = true;
  bool enabled_ = true;
  std::string caption_;

 private:
  friend class Form;
  void ApplyParentFont();

  Control* parent_ = nullptr;
  std::vector<Control*> children_;
  ui::Font font_;
  bool parentFont_ = true;
  bool inParentFontUpdate_ = false;
  ui::Color color_ = kClBtnFace;
  std::string hint_;
  bool showHint_ = false;
  ui::Cursor cursor_ = ui::Cursor::kDefault;
};

// A text. With AutoSize (the default) its size follows the text in its font, measured by the
// front-end; a right-aligned label keeps its right edge. With WordWrap the width stays and the
// height follows. "\n" starts a new line; "&" marks an accelerator ("&&" shows one "&").
class Label : public Control {
 public:
  explicit Label(Component* owner, std::string name = {});
  ControlKind Kind() const override { return ControlKind::kLabel; }
  void SetCaption(const std::string& caption) override;
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool autoSize);
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool wordWrap);
  ui::Alignment Alignment() const { return alignment_; }
  void SetAlignment(ui::Alignment alignment);
  TextLayout Layout() const { return layout_; }
  void SetLayout(TextLayout layout);
  bool Transparent() const { return transparent_; }
  void SetTransparent(bool transparent);
  bool ShowAccelChar() const { return showAccelChar_; }
  void SetShowAccelChar(bool show);
  // The caption as shown: accelerator marks removed when ShowAccelChar.
  std::string DisplayText() const;

 protected:
  void FontChanged() override { AdjustBounds(); }
  void AdjustBounds();

 private:
  bool autoSize_ = true;
  bool wordWrap_ = false;
  ui::Alignment alignment_ = ui::Alignment::kLeftJustify;
  TextLayout layout_ = TextLayout::kTop;
  bool transparent_ = false;
  bool showAccelChar_ = true;
};

// A push button. Default: Enter presses it; Cancel: Esc presses it. A click first sets the
// form's modal result to the button's ModalResult, then runs OnClick.
class Button : public Control {
 public:
  explicit Button(Component* owner, std::string name = {});
  ControlKind Kind() const override { return ControlKind::kButton; }
  bool Default() const { return default_; }
  void SetDefault(bool isDefault);
  bool Cancel() const { return cancel_; }
  void SetCancel(bool isCancel);
  int ModalResult() const { return modalResult_; }
  void SetModalResult(int result) { modalResult_ = result; }
  void Click() override;
  // The caption without accelerator marks, and the accelerator letter (0 when none).
  std::string PlainCaption() const;
  char Accelerator() const;

 private:
  bool default_ = false;
  bool cancel_ = false;
  int modalResult_ = kMrNone;
};

enum class BitBtnKind {
  kCustom,
  kOk,
  kCancel,
  kHelp,
  kYes,
  kNo,
  kClose,
  kAbort,
  kRetry,
  kIgnore,
  kAll
};
enum class ButtonLayout { kGlyphLeft, kGlyphRight, kGlyphTop, kGlyphBottom };

// A button with a glyph. Setting Kind sets the caption, Default (OK, Yes), Cancel (Cancel,
// No), the modal result and a stock glyph; a Close button closes its form after OnClick.
class BitBtn : public Button {
 public:
  explicit BitBtn(Component* owner, std::string name = {});
  ControlKind Kind() const override { return ControlKind::kBitBtn; }
  BitBtnKind ButtonKind() const { return kind_; }
  void SetKind(BitBtnKind kind);
  // The glyph; with NumGlyphs 2 its left half is the normal and its right half the disabled
  // look.
  const ui::Picture& Glyph() const { return glyph_; }
  void SetGlyph(ui::Picture glyph);
  int NumGlyphs() const { return numGlyphs_; }
  void SetNumGlyphs(int count);
  ButtonLayout Layout() const { return layout_; }
  void SetLayout(ButtonLayout layout);
  int Spacing() const { return spacing_; }
  void SetSpacing(int spacing);
  void Click() override;

 private:
  BitBtnKind kind_ = BitBtnKind::kCustom;
  ui::Picture glyph_;
  int numGlyphs_ = 1;
  ButtonLayout layout_ = ButtonLayout::kGlyphLeft;
  int spacing_ = 4;
};

enum class ComboStyle { kDropDown, kSimple, kDropDownList };

// A drop-down list. Setting Items or ItemIndex from code does not run OnChange; a user's
// choice (SelectByUser, used by the front-ends) does.
class ComboBox : public Control {
 public:
  explicit ComboBox(Component* owner, std::string name = {});
  ControlKind Kind() const override { return ControlKind::kComboBox; }
  Strings& Items() { return items_; }
  const Strings& Items() const { return items_; }
  // -1 when nothing is selected.
  int ItemIndex() const { return itemIndex_; }
  void SetItemIndex(int index);  // out of range selects nothing
  ComboStyle Style() const { return style_; }
  void SetStyle(ComboStyle style);
  int ItemHeight() const { return itemHeight_; }
  void SetItemHeight(int height);
  int DropDownCount() const { return dropDownCount_; }
  void SetDropDownCount(int count) { dropDownCount_ = count; }
  // The selected item's text (empty when none).
  const std::string& SelectedText() const;
  // Selects `index` as the user would and runs OnChange; false (nothing done) when out of
  // range or the control is disabled.
  bool SelectByUser(int index);
  NotifyEvent OnChange;

 private:
  void ItemsChanged();
  Strings items_;
  int itemIndex_ = -1;
  ComboStyle style_ = ComboStyle::kDropDown;
  int itemHeight_ = 13;
  int dropDownCount_ = 8;
};

// A progress bar from Min to Max. Position is kept in the range; StepIt adds Step and starts
// over from Min when it passes Max.
class ProgressBar : public Control {
 public:
  explicit ProgressBar(Component* owner, std::string name = {});
  ControlKind Kind() const override { return ControlKind::kProgressBar; }
  int Min() const { return min_; }
  void SetMin(int min);
  int Max() const { return max_; }
  void SetMax(int max);
  int Position() const { return position_; }
  void SetPosition(int position);
  int Step() const { return step_; }
  void SetStep(int step) { step_ = step; }
  void StepIt();
  void StepBy(int delta);
  bool Smooth() const { return smooth_; }
  void SetSmooth(bool smooth);
  // Position - Min as a percentage of Max - Min, rounded down (0 for an empty range).
  int Percent() const;

 private:
  int min_ = 0;
  int max_ = 100;
  int position_ = 0;
  int step_ = 10;
  bool smooth_ = false;
};

enum class ScrollBars { kNone, kHorizontal, kVertical, kBoth };

// Several lines of text.
class Memo : public Control {
 public:
  explicit Memo(Component* owner, std::string name = {});
  ControlKind Kind() const override { return ControlKind::kMemo; }
  Strings& Lines() { return lines_; }
  const Strings& Lines() const { return lines_; }
  void Clear() { lines_.Clear(); }
  bool ReadOnly() const { return readOnly_; }
  void SetReadOnly(bool readOnly);
  ui::ScrollBars ScrollBars() const { return scrollBars_; }
  void SetScrollBars(ui::ScrollBars bars);
  bool WordWrap() const { return wordWrap_; }
  void SetWordWrap(bool wordWrap);
  void SetCaption(const std::string& text) override;  // replaces the lines
  NotifyEvent OnChange;

 private:
  Strings lines_;
  bool readOnly_ = false;
  ui::ScrollBars scrollBars_ = ui::ScrollBars::kNone;
  bool wordWrap_ = true;
};

enum class BevelCut { kNone, kLowered, kRaised, kSpace };

// A container with an optional caption, bevels and border.
class Panel : public Control {
 public:
  explicit Panel(Component* owner, std::string name = {});
  ControlKind Kind() const override { return ControlKind::kPanel; }
  BevelCut BevelOuter() const { return bevelOuter_; }
  void SetBevelOuter(BevelCut cut);
  BevelCut BevelInner() const { return bevelInner_; }
  void SetBevelInner(BevelCut cut);
  int BevelWidth() const { return bevelWidth_; }
  void SetBevelWidth(int width);
  // kNone or kSingle.
  ui::BorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(ui::BorderStyle style);
  ui::Alignment Alignment() const { return alignment_; }
  void SetAlignment(ui::Alignment alignment);

 private:
  BevelCut bevelOuter_ = BevelCut::kRaised;
  BevelCut bevelInner_ = BevelCut::kNone;
  int bevelWidth_ = 1;
  ui::BorderStyle borderStyle_ = ui::BorderStyle::kNone;
  ui::Alignment alignment_ = ui::Alignment::kCenter;
};

// A picture. With AutoSize the control takes the picture's size.
class Image : public Control {
 public:
  explicit Image(Component* owner, std::string name = {});
  ControlKind Kind() const override { return ControlKind::kImage; }
  const ui::Picture& Picture() const { return picture_; }
  void SetPicture(ui::Picture picture);
  bool AutoSize() const { return autoSize_; }
  void SetAutoSize(bool autoSize);
  bool Stretch() const { return stretch_; }
  void SetStretch(bool stretch);
  bool Center() const { return center_; }
  void SetCenter(bool center);
  bool Transparent() const { return transparent_; }
  void SetTransparent(bool transparent);

 private:
  ui::Picture picture_;
  bool autoSize_ = false;
  bool stretch_ = false;
  bool center_ = false;
  bool transparent_ = false;
};

enum class BevelShape { kBox, kFrame, kTopLine, kBottomLine, kLeftLine, kRightLine, kSpacer };
enum class BevelStyle { kLowered, kRaised };

// A sunken or raised box, frame or line.
class Bevel : public Control {
 public:
  explicit Bevel(Component* owner, std::string name = {});
  ControlKind Kind() const override { return ControlKind::kBevel; }
  BevelShape Shape() const { return shape_; }
  void SetShape(BevelShape shape);
  BevelStyle Style() const { return style_; }
  void SetStyle(BevelStyle style);

 private:
  BevelShape shape_ = BevelShape::kBox;
  BevelStyle style_ = BevelStyle::kLowered;
};

// A framed container with a caption; its children are placed relative to it.
class GroupBox : public Control {
 public:
  explicit GroupBox(Component* owner, std::string name = {});
  ControlKind Kind() const override { return ControlKind::kGroupBox; }
};

// A timer on the user-interface thread. It runs OnTimer every Interval milliseconds of machine
// time while Enabled, Interval > 0 and OnTimer is set; changing Enabled or Interval starts the
// period again.
class Timer : public Component {
 public:
  explicit Timer(Component* owner, std::string name = {});
  ~Timer() override;
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  std::uint32_t Interval() const { return interval_; }
  void SetInterval(std::uint32_t milliseconds);
  NotifyEvent OnTimer;

  // Whether the timer is running, when it is due next (machine nanoseconds) and how often it
  // has fired; the loop and the front-ends use them.
  bool Active() const { return enabled_ && interval_ > 0 && static_cast<bool>(OnTimer); }
  std::int64_t Due() const { return due_; }
  std::uint64_t Fired() const { return fired_; }
  // Runs OnTimer once and schedules the next tick (the loop calls it).
  void Fire();

 private:
  void Restart();
  bool enabled_ = true;
  std::uint32_t interval_ = 1000;
  std::int64_t due_ = 0;
  std::uint64_t fired_ = 0;
};

}  // namespace ui
