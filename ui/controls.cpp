// Controls: state, change reports to the front-end, auto-size labels, button clicks, combo
// selection, progress arithmetic and timers.
#include "ui/controls.h"

#include <algorithm>

#include "ui/application.h"
#include "ui/form.h"
#include "ui/frontend.h"

namespace ui {
namespace {

// Removes accelerator marks: "&&" shows "&", a single "&" marks the next character.
std::string StripAccelerators(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      }
      // Reached in both cases: a pair has added one "&" and skipped its second, a single mark adds
      // nothing, even at the end of the text. "R&&D &Go" gives "R&D Go".
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace

// ---- Control ----

Control::Control(Component* owner, std::string name) : Control(owner, std::move(name), false) {}

// Places the new control in its owner when that is a container; otherwise it has no parent until
// SetParent. A top-level control skips this even when it has an owner.
Control::Control(Component* owner, std::string name, bool topLevel)
    : Component(owner, std::move(name)) {
  if (!topLevel) {
    if (auto* container = dynamic_cast<Control*>(owner);
        container != nullptr && container->IsContainer()) {
      parent_ = container;
      container->children_.push_back(this);
      // Copied before onChange is set, so taking over the first font does not clear parentFont_,
      // reach the front-end or call FontChanged.
      font_.Assign(container->font_);
    }
  }
  font_.onChange = [this] {
    // A change that ApplyParentFont makes keeps the link to the parent's font; any other change
    // cuts it.
    if (!inParentFontUpdate_) parentFont_ = false;
    FontChanged();
    Changed(Change::kFont);
    // Each child that still follows this font copies it and passes it on through its own onChange.
    // A child with a font of its own stops the change there.
    for (Control* child : children_) child->ApplyParentFont();
  };
}

Control::~Control() {
  // Owned components go first, while children_ and parent_ are still intact; each owned control
  // takes itself out of its parent's children_ as it goes.
  DestroyComponents();
  // The derived part is already gone here, so the front-end must not call Kind() or rely on
  // overrides. The peer still exists.
  if (FrontEnd* fe = App().frontEnd()) fe->ControlDestroyed(*this);
  // What is left was placed here but belongs to another owner. It lives on without a parent.
  for (Control* child : children_) child->parent_ = nullptr;
  children_.clear();
  if (parent_ != nullptr) {
    auto& siblings = parent_->children_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    parent_ = nullptr;
  }
}

void Control::BeforeDestruction() {}

// Moves the control in the tree of parents only; the owner stays the same and still frees it. Null
// takes the control off its parent.
void Control::SetParent(Control* parent) {
  if (parent == parent_ || parent == this) return;
  if (parent_ != nullptr) {
    auto& siblings = parent_->children_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
  }
  parent_ = parent;
  if (parent_ != nullptr) parent_->children_.push_back(this);
  // The font comes before ParentChanged, so an override of that hook already sees the new parent's
  // font.
  ApplyParentFont();
  ParentChanged();
  Changed(Change::kParent);
}

Form* Control::ParentForm() {
  Control* c = this;
  while (c != nullptr && c->Kind() != ControlKind::kForm) c = c->parent_;
  // The cast rests on kForm being returned by Form objects only. A chain that ends without a form
  // gives null.
  return static_cast<Form*>(c);
}

bool Control::IsContainer() const {
  const ControlKind kind = Kind();
  return kind == ControlKind::kForm || kind == ControlKind::kPanel ||
         kind == ControlKind::kGroupBox;
}

void Control::SetBounds(int left, int top, int width, int height) {
  // Negative sizes become 0 before the comparison, so asking for width -5 on a control of width 0
  // reports nothing.
  if (width < 0) width = 0;
  if (height < 0) height = 0;
  if (left == left_ && top == top_ && width == width_ && height == height_) return;
  left_ = left;
  top_ = top;
  width_ = width;
  height_ = height;
  Changed(Change::kBounds);
}

void Control::SetVisible(bool visible) {
  if (visible == visible_) return;
  visible_ = visible;
  Changed(Change::kVisible);
}

bool Control::Showing() const {
  if (!visible_) return false;
  // A form ends the walk, whatever it is placed in. A control whose chain of parents reaches no
  // form is not showing, even when it is visible itself.
  if (Kind() == ControlKind::kForm) return true;
  return parent_ != nullptr && parent_->Showing();
}

void Control::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  Changed(Change::kEnabled);
}

void Control::SetCaption(const std::string& caption) {
  if (caption == caption_) return;
  caption_ = caption;
  Changed(Change::kCaption);
}

void Control::SetParentFont(bool parentFont) {
  parentFont_ = parentFont;
  if (parentFont_) ApplyParentFont();
}

void Control::ApplyParentFont() {
  if (!parentFont_ || parent_ == nullptr) return;
  // Equal fonts end the update here, so the subtree below is not told again.
  if (font_ == parent_->font_) return;
  // Tells this control's onChange that the change comes from the parent, so parentFont_ stays
  // true.
  inParentFontUpdate_ = true;
  font_.Assign(parent_->font_);
  inParentFontUpdate_ = false;
}

void Control::SetColor(ui::Color color) {
  if (color == color_) return;
  color_ = color;
  Changed(Change::kColor);
}

void Control::SetHint(std::string hint) {
  hint_ = std::move(hint);
  Changed(Change::kHint);
}

void Control::SetShowHint(bool showHint) {
  showHint_ = showHint;
  Changed(Change::kHint);
}

void Control::SetCursor(ui::Cursor cursor) {
  if (cursor == cursor_) return;
  cursor_ = cursor;
  Changed(Change::kCursor);
}

void Control::Click() {
  if (OnClick) OnClick(this);
}

void Control::Invalidate() {
  Changed(Change::kAppearance);
  // The change report goes out in any case; the paint request is made only for a form that is
  // showing.
  if (Form* form = ParentForm(); form != nullptr && form->Showing()) App().RequestPaint(form);
}

void Control::Changed(Change what) {
  // Free sets this mark before BeforeDestruction, so changes made by destruction handlers are
  // stored but not reported.
  if (Destroying()) return;
  if (FrontEnd* fe = App().frontEnd()) fe->ControlChanged(*this, what);
}

// ---- Label ----

Label::Label(Component* owner, std::string name) : Control(owner, std::move(name)) {
  SetColor(kClBtnFace);
  AdjustBounds();
}

void Label::SetCaption(const std::string& caption) {
  if (caption == caption_) return;
  // The caption is stored first because AdjustBounds measures it. The front-end thus hears of the
  // caption before the new bounds.
  Control::SetCaption(caption);
  AdjustBounds();
}

void Label::SetAutoSize(bool autoSize) {
  autoSize_ = autoSize;
  AdjustBounds();
}

void Label::SetWordWrap(bool wordWrap) {
  wordWrap_ = wordWrap;
  Changed(Change::kAppearance);
  AdjustBounds();
}

void Label::SetAlignment(ui::Alignment alignment) {
  alignment_ = alignment;
  Changed(Change::kAppearance);
}

void Label::SetLayout(TextLayout layout) {
  layout_ = layout;
  Changed(Change::kAppearance);
}

void Label::SetTransparent(bool transparent) {
  transparent_ = transparent;
  Changed(Change::kAppearance);
}

void Label::SetShowAccelChar(bool show) {
  showAccelChar_ = show;
  Changed(Change::kCaption);
  AdjustBounds();
}

std::string Label::DisplayText() const {
  return showAccelChar_ ? StripAccelerators(caption_) : caption_;
}

void Label::AdjustBounds() {
  if (!autoSize_) return;
  // An empty caption measures as one blank, so the label keeps a line's height.
  const std::string shown = DisplayText();
  const std::string text = shown.empty() ? std::string(1, ' ') : shown;
  int width = width_;
  int left = left_;
  TextExtent extent;
  if (wordWrap_) {
    // The width is the limit for wrapping and stays as it is. A width of 0 is passed as 1, because
    // 0 is what the unwrapped case passes.
    extent = MeasureText(Font(), text, width_ > 0 ? width_ : 1);
  } else {
    extent = MeasureText(Font(), text, 0);
    width = extent.width;
    // Keeps the right edge: with left 10 and width 50, a new width of 30 gives left 10 + 50 - 30 =
    // 30, and the edge stays at 60.
    if (alignment_ == ui::Alignment::kRightJustify) left = left_ + width_ - width;
  }
  Control::SetBounds(left, top_, width, extent.height);
}

// ---- Button ----

Button::Button(Component* owner, std::string name) : Control(owner, std::move(name)) {
  // Written straight to the fields, as in the other control constructors, so the default size is
  // not reported as a change.
  width_ = 75;
  height_ = 25;
}

void Button::SetDefault(bool isDefault) {
  if (default_ == isDefault) return;
  default_ = isDefault;
  Changed(Change::kDefault);
}

void Button::SetCancel(bool isCancel) {
  if (cancel_ == isCancel) return;
  cancel_ = isCancel;
  Changed(Change::kDefault);
}

void Button::Click() {
  // Set before the handler runs, so OnClick can still replace the result. A button with kMrNone
  // passes that value on too.
  if (Form* form = ParentForm()) form->SetModalResult(modalResult_);
  Control::Click();
}

std::string Button::PlainCaption() const {
  return StripAccelerators(caption_);
}

char Button::Accelerator() const {
  // Stops one short of the end, so a trailing "&" marks nothing. In "A&&B &c" the pair is skipped
  // and the later mark gives 'C'. The first mark wins, and only a to z are turned into capitals.
  for (std::size_t i = 0; i + 1 < caption_.size(); ++i) {
    if (caption_[i] != '&') continue;
    if (caption_[i + 1] == '&') {
      ++i;
      continue;
    }
    const char c = caption_[i + 1];
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return 0;
}

// ---- BitBtn ----

BitBtn::BitBtn(Component* owner, std::string name) : Button(owner, std::move(name)) {}

void BitBtn::SetKind(BitBtnKind kind) {
  kind_ = kind;
  // Custom leaves caption, flags, result and glyph as they were.
  if (kind == BitBtnKind::kCustom) return;
  SetDefault(kind == BitBtnKind::kOk || kind == BitBtnKind::kYes);
  SetCancel(kind == BitBtnKind::kCancel || kind == BitBtnKind::kNo);
  struct KindInfo {
    const char* caption;
    int result;
  };
  // Indexed by the value of BitBtnKind, so the rows must stay in the order of that enum; a new
  // kind needs its row at the same place.
  static constexpr KindInfo kInfo[] = {
      {"", kMrNone},        {"OK", kMrOk},          {"Cancel", kMrCancel}, {"&Help", kMrNone},
      {"&Yes", kMrYes},     {"&No", kMrNo},         {"&Close", kMrNone},   {"Abort", kMrAbort},
      {"&Retry", kMrRetry}, {"&Ignore", kMrIgnore}, {"&All", 8 /* all */},
  };
  const KindInfo& info = kInfo[static_cast<int>(kind)];
  SetCaption(info.caption);
  SetModalResult(info.result);
  switch (kind) {
    case BitBtnKind::kOk:
    case BitBtnKind::kYes:
      SetGlyph(MakeStockIcon(StockIcon::kCheck, 16));
      break;
    case BitBtnKind::kCancel:
    case BitBtnKind::kNo:
    case BitBtnKind::kAbort:
      SetGlyph(MakeStockIcon(StockIcon::kCross, 16));
      break;
    case BitBtnKind::kHelp:
      SetGlyph(MakeStockIcon(StockIcon::kQuestion, 16));
      break;
    default:
      // Kinds without a stock icon lose the glyph of the kind before.
      SetGlyph({});
      break;
  }
}

void BitBtn::SetGlyph(ui::Picture glyph) {
  glyph_ = std::move(glyph);
  Changed(Change::kPicture);
}

void BitBtn::SetNumGlyphs(int count) {
  numGlyphs_ = std::clamp(count, 1, 4);
  Changed(Change::kPicture);
}

void BitBtn::SetLayout(ButtonLayout layout) {
  layout_ = layout;
  Changed(Change::kAppearance);
}

void BitBtn::SetSpacing(int spacing) {
  spacing_ = spacing;
  Changed(Change::kAppearance);
}

void BitBtn::Click() {
  if (kind_ != BitBtnKind::kClose) {
    Button::Click();
    return;
  }
  // A Close button runs its handler and then closes its form.
  Form* form = ParentForm();
  // Goes past Button::Click, so the form's modal result is not set. The form was looked up
  // beforehand, so a handler that moves the button to another parent does not change which form
  // closes.
  Control::Click();
  if (form != nullptr) form->Close();
}

// ---- ComboBox ----

ComboBox::ComboBox(Component* owner, std::string name) : Control(owner, std::move(name)) {
  width_ = 145;
  height_ = 21;
  SetColor(kClWindow);
  items_.onChange = [this] { ItemsChanged(); };
}

void ComboBox::ItemsChanged() {
  // The selection is kept by position, not by text. With index 2, a list cut to 2 items ends with
  // no selection, while an item inserted above leaves index 2 pointing at another text.
  if (itemIndex_ >= items_.Count() || items_.Count() == 0) itemIndex_ = -1;
  // Read again even when the index is unchanged, since the item at that index may have a new text.
  caption_ = SelectedText();
  Changed(Change::kItems);
}

void ComboBox::SetItemIndex(int index) {
  // Turned into -1 before the comparison, so a bad index on a box without a selection reports
  // nothing.
  if (index < -1 || index >= items_.Count()) index = -1;
  if (index == itemIndex_) return;
  itemIndex_ = index;
  caption_ = SelectedText();
  Changed(Change::kItemIndex);
}

void ComboBox::SetStyle(ComboStyle style) {
  style_ = style;
  Changed(Change::kAppearance);
}

void ComboBox::SetItemHeight(int height) {
  itemHeight_ = height;
  Changed(Change::kAppearance);
}

const std::string& ComboBox::SelectedText() const {
  // The index is -1 when nothing is selected, so Strings has to accept it and give an empty text.
  // The reference points into the list and should not be kept across changes to the items.
  return items_[itemIndex_];
}

bool ComboBox::SelectByUser(int index) {
  if (index < 0 || index >= items_.Count() || !enabled_) return false;
  SetItemIndex(index);
  // Runs even when the user picks the item already selected, although SetItemIndex then reports no
  // change.
  if (OnChange) OnChange(this);
  return true;
}

// ---- ProgressBar ----

ProgressBar::ProgressBar(Component* owner, std::string name) : Control(owner, std::move(name)) {
  width_ = 150;
  height_ = 16;
}

void ProgressBar::SetMin(int min) {
  if (min == min_) return;
  min_ = min;
  // The limit being set wins and pushes the other one. With 0 to 100, SetMin(120) makes the range
  // 120 to 120 and the position 120. std::clamp also needs min_ <= max_.
  if (max_ < min_) max_ = min_;
  position_ = std::clamp(position_, min_, max_);
  Changed(Change::kPosition);
}

void ProgressBar::SetMax(int max) {
  if (max == max_) return;
  max_ = max;
  // The mirror of SetMin: with 0 to 100, SetMax(-5) moves min_ and the position to -5.
  if (min_ > max_) min_ = max_;
  position_ = std::clamp(position_, min_, max_);
  Changed(Change::kPosition);
}

void ProgressBar::SetPosition(int position) {
  position = std::clamp(position, min_, max_);
  if (position == position_) return;
  position_ = position;
  Changed(Change::kPosition);
}

void ProgressBar::StepIt() {
  // Added in 64 bits, so a large step cannot overflow.
  long long next = static_cast<long long>(position_) + step_;
  // The overshoot carries on from the minimum: with 0 to 100, position 95 and step 10, 105 becomes
  // 5. Landing exactly on 100 stays there, and the step after it gives 10. An empty range is left
  // out because the remainder would divide by 0.
  if (next > max_ && max_ > min_) next = min_ + (next - min_) % (max_ - min_);
  // A negative step stops at the minimum and does not wrap round to the top.
  if (next < min_) next = min_;
  if (next > max_) next = max_;
  const int value = static_cast<int>(next);
  if (value == position_) return;
  position_ = value;
  Changed(Change::kPosition);
}

void ProgressBar::StepBy(int delta) {
  // Clamped while still 64 bits wide, so the cast back to int cannot lose anything. Unlike StepIt,
  // this stops at either end.
  SetPosition(static_cast<int>(
      std::clamp<long long>(static_cast<long long>(position_) + delta, min_, max_)));
}

void ProgressBar::SetSmooth(bool smooth) {
  smooth_ = smooth;
  Changed(Change::kAppearance);
}

int ProgressBar::Percent() const {
  if (max_ <= min_) return 0;
  // The product is formed in 64 bits before dividing. Position 2 in 0 to 3 gives 200 / 3 = 66.
  return static_cast<int>((static_cast<long long>(position_) - min_) * 100 /
                          (static_cast<long long>(max_) - min_));
}

// ---- Memo ----

Memo::Memo(Component* owner, std::string name) : Control(owner, std::move(name)) {
  width_ = 185;
  height_ = 89;
  SetColor(kClWindow);
  // Every change of the lines comes through here, also one made by code, so OnChange runs for
  // Clear and SetCaption as well. caption_ is refreshed first, so the handler and the front-end
  // read the new text.
  lines_.onChange = [this] {
    caption_ = lines_.Text();
    Changed(Change::kItems);
    if (OnChange) OnChange(this);
  };
}

void Memo::SetReadOnly(bool readOnly) {
  readOnly_ = readOnly;
  Changed(Change::kAppearance);
}

void Memo::SetScrollBars(ui::ScrollBars bars) {
  scrollBars_ = bars;
  Changed(Change::kAppearance);
}

void Memo::SetWordWrap(bool wordWrap) {
  wordWrap_ = wordWrap;
  Changed(Change::kAppearance);
}

void Memo::SetCaption(const std::string& text) {
  // caption_ is not set here; the onChange of lines_ fills it from the joined lines, so Caption()
  // returns the text as Strings gives it back.
  lines_.SetText(text);
}

// ---- Panel, Image, Bevel, GroupBox ----

Panel::Panel(Component* owner, std::string name) : Control(owner, std::move(name)) {
  width_ = 185;
  height_ = 41;
}

void Panel::SetBevelOuter(BevelCut cut) {
  bevelOuter_ = cut;
  Changed(Change::kAppearance);
}

void Panel::SetBevelInner(BevelCut cut) {
  bevelInner_ = cut;
  Changed(Change::kAppearance);
}

void Panel::SetBevelWidth(int width) {
  // At least 1; a bevel is taken away with BevelCut::kNone, not with a width of 0.
  bevelWidth_ = std::max(1, width);
  Changed(Change::kAppearance);
}

void Panel::SetBorderStyle(ui::BorderStyle style) {
  borderStyle_ = style;
  Changed(Change::kAppearance);
}

void Panel::SetAlignment(ui::Alignment alignment) {
  alignment_ = alignment;
  Changed(Change::kAppearance);
}

Image::Image(Component* owner, std::string name) : Control(owner, std::move(name)) {
  width_ = 105;
  height_ = 105;
}

void Image::SetPicture(ui::Picture picture) {
  picture_ = std::move(picture);
  Changed(Change::kPicture);
  // An empty picture keeps the old size. The picture is reported first, and the bounds only if the
  // size differs.
  if (autoSize_ && !picture_.Empty()) SetBounds(left_, top_, picture_.Width(), picture_.Height());
}

void Image::SetAutoSize(bool autoSize) {
  autoSize_ = autoSize;
  // Switching AutoSize off leaves the control at its last size.
  if (autoSize_ && !picture_.Empty()) SetBounds(left_, top_, picture_.Width(), picture_.Height());
}

void Image::SetStretch(bool stretch) {
  stretch_ = stretch;
  Changed(Change::kAppearance);
}

void Image::SetCenter(bool center) {
  center_ = center;
  Changed(Change::kAppearance);
}

void Image::SetTransparent(bool transparent) {
  transparent_ = transparent;
  Changed(Change::kAppearance);
}

Bevel::Bevel(Component* owner, std::string name) : Control(owner, std::move(name)) {
  width_ = 50;
  height_ = 50;
}

void Bevel::SetShape(BevelShape shape) {
  shape_ = shape;
  Changed(Change::kAppearance);
}

void Bevel::SetStyle(BevelStyle style) {
  style_ = style;
  Changed(Change::kAppearance);
}

GroupBox::GroupBox(Component* owner, std::string name) : Control(owner, std::move(name)) {
  width_ = 185;
  height_ = 105;
}

// ---- Timer ----

Timer::Timer(Component* owner, std::string name) : Component(owner, std::move(name)) {
  // The application is given this pointer, so the destructor has to take it back before the timer
  // is gone.
  App().AddTimer(this);
  Restart();
}

Timer::~Timer() {
  App().RemoveTimer(this);
}

void Timer::SetEnabled(bool enabled) {
  enabled_ = enabled;
  Restart();
}

void Timer::SetInterval(std::uint32_t milliseconds) {
  interval_ = milliseconds;
  Restart();
}

void Timer::Restart() {
  // Milliseconds to nanoseconds: 1000 gives 1,000,000,000. The interval is widened before the
  // multiplication, as the product would not fit in 32 bits.
  due_ = App().Now() + static_cast<std::int64_t>(interval_) * 1000000;
}

void Timer::Fire() {
  ++fired_;
  // Counted from now and not from the old due time, so a late tick moves the later ones and missed
  // periods are not made up. It is set before OnTimer, so a handler that changes Interval or
  // Enabled has the last word on the next tick.
  due_ = App().Now() + static_cast<std::int64_t>(interval_) * 1000000;
  if (OnTimer) OnTimer(this);
}

}  // namespace ui
