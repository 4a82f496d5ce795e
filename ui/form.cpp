// Forms: frame arithmetic, showing and hiding, the modal loop, closing, keys and the frame.
#include "ui/form.h"

#include "ui/application.h"
#include "ui/frontend.h"
#include "ui/system_menu.h"

namespace ui {
namespace {
// Implements a top-level window's size arithmetic, showing, modal loop and closing rules. The
// outer size is what is stored; the client size is derived by subtracting the frame for the
// current border style. Showing goes through SetVisible, which runs OnCreate if still due, places
// the form and tells the application. Closing a modal form only sets modalResult_, which the loop
// in ShowModal picks up, while a modeless close is decided at once in Close. Once destroyed_ is
// set, the form can no longer be shown or closed.
constexpr int kCaptionHeight = 19;
constexpr int kToolCaptionHeight = 16;

// Searches depth first in child order and returns the first match. A hidden or disabled container
// is skipped with all it holds.
Button* FindButton(Control* root, bool wantDefault) {
  for (Control* child : root->Controls()) {
    const ControlKind kind = child->Kind();
    if (kind == ControlKind::kButton || kind == ControlKind::kBitBtn) {
      auto* button = static_cast<Button*>(child);
      const bool flag = wantDefault ? button->Default() : button->Cancel();
      if (flag && button->Showing() && button->Enabled()) return button;
    }
    if (child->IsContainer() && child->Visible() && child->Enabled()) {
      if (Button* found = FindButton(child, wantDefault)) return found;
    }
  }
  return nullptr;
}
}  // namespace

Form::Form(Component* owner, std::string name) : Control(owner, std::move(name), true) {
  // The fields are set directly, and the form starts hidden so that its controls can be placed
  // before it is shown.
  visible_ = false;
  width_ = 320;
  height_ = 240;
  App().RegisterForm(this);
}

Form::~Form() {
  // Owned components go first, while the form's own members still exist; the application is told
  // afterwards.
  DestroyComponents();
  App().FormDestroyed(this);
}

int Form::FrameWidth() const {
  switch (borderStyle_) {
    case ui::BorderStyle::kNone:
      return 0;
    case ui::BorderStyle::kSizeable:
    case ui::BorderStyle::kSizeToolWin:
      return 8;
    default:
      return 6;
  }
}

int Form::FrameHeight() const {
  switch (borderStyle_) {
    case ui::BorderStyle::kNone:
      return 0;
    case ui::BorderStyle::kSizeable:
      return 8 + kCaptionHeight;
    case ui::BorderStyle::kSizeToolWin:
      return 8 + kToolCaptionHeight;
    case ui::BorderStyle::kToolWindow:
      return 6 + kToolCaptionHeight;
    default:
      return 6 + kCaptionHeight;
  }
}

int Form::ClientWidth() const {
  return width_ - FrameWidth();
}

int Form::ClientHeight() const {
  return height_ - FrameHeight();
}

void Form::SetClientWidth(int width) {
  SetClientSize(width, ClientHeight());
}

void Form::SetClientHeight(int height) {
  SetClientSize(ClientWidth(), height);
}

void Form::SetClientSize(int width, int height) {
  clientSized_ = true;
  // Calls the base method because Form::SetBounds would clear clientSized_ when the size changes.
  Control::SetBounds(left_, top_, width + FrameWidth(), height + FrameHeight());
}

void Form::SetBounds(int left, int top, int width, int height) {
  // A pure move leaves the flag as it was.
  if (width != width_ || height != height_) clientSized_ = false;
  Control::SetBounds(left, top, width, height);
}

void Form::SetBorderStyle(ui::BorderStyle style) {
  if (style == borderStyle_) return;
  // Both sizes must be read before the style changes, since they depend on the frame. A
  // client-sized 300 by 100 form goes from 308 by 127 as kSizeable to 306 by 125 as kDialog;
  // otherwise the outer size stays.
  const int clientWidth = ClientWidth();
  const int clientHeight = ClientHeight();
  borderStyle_ = style;
  if (clientSized_) {
    Control::SetBounds(left_, top_, clientWidth + FrameWidth(), clientHeight + FrameHeight());
  }
  Changed(Change::kAppearance);
}

void Form::SetIcon(Picture icon) {
  icon_ = std::move(icon);
  Changed(Change::kAppearance);
}

void Form::SetBorderIcons(std::uint32_t icons) {
  borderIcons_ = icons;
  Changed(Change::kAppearance);
}

SystemMenu& Form::Menu() {
  // Created on first use; CanCloseFromFrame reads a missing menu as one that still allows closing.
  if (!menu_) menu_ = std::make_unique<SystemMenu>();
  return *menu_;
}

void Form::AfterConstruction() {
  if (created_) return;
  // Set before the handler runs, so an OnCreate that shows the form does not start it again.
  created_ = true;
  if (OnCreate) OnCreate(this);
}

void Form::PlaceForShow() {
  TextExtent screen{1024, 768};
  if (FrontEnd* fe = App().frontEnd()) screen = fe->ScreenSize();
  Form* around = nullptr;
  switch (position_) {
    case FormPosition::kMainFormCenter:
      around = App().MainForm;
      break;
    case FormPosition::kOwnerFormCenter:
      around = dynamic_cast<Form*>(Owner());
      break;
    case FormPosition::kScreenCenter:
    case FormPosition::kDesktopCenter:
      break;
    default:
      return;
  }
  // Without a visible other form to centre on, the form is centred on the screen; a width of 306
  // on 1024 gives left 359. Positions outside the four cases above leave the bounds alone.
  if (around != nullptr && around != this && around->Visible()) {
    Control::SetBounds(around->Left() + (around->Width() - width_) / 2,
                       around->Top() + (around->Height() - height_) / 2, width_, height_);
  } else {
    Control::SetBounds((screen.width - width_) / 2, (screen.height - height_) / 2, width_, height_);
  }
}

void Form::SetVisible(bool visible) {
  if (visible == visible_ || destroyed_) return;
  if (visible) {
    AfterConstruction();
    PlaceForShow();
    visible_ = true;
    App().FormShown(this);
    everShown_ = true;
    if (OnShow) OnShow(this);
    // OnShow may have hidden the form again, so visibility is tested once more.
    if (visible_) App().RequestPaint(this);
  } else {
    visible_ = false;
    if (OnHide) OnHide(this);
    App().FormHidden(this);
  }
}

int Form::ShowModal() {
  if (modal_ || visible_ || destroyed_) return kMrNone;
  Application& app = App();
  app.EnsureInitialized();
  // Cleared before showing, so a result left from an earlier run cannot end this one, while a
  // result set in OnShow still counts.
  modalResult_ = kMrNone;
  modal_ = true;
  app.PushModal(this);
  SetVisible(true);
  bool release = false;
  while (true) {
    if (app.Terminated()) {
      modalResult_ = kMrCancel;
      break;
    }
    if (modalResult_ != kMrNone) {
      // A result is only a request to close: OnCloseQuery can refuse it and OnClose can change the
      // action to kNone. Either way the result is reset and the loop goes on.
      CloseAction action = CloseQuery() ? CloseAction::kHide : CloseAction::kNone;
      if (action != CloseAction::kNone) DoClose(action);
      if (action == CloseAction::kNone) {
        modalResult_ = kMrNone;
      } else {
        release = action == CloseAction::kFree;
        break;
      }
    }
    if (!visible_) {  // hidden by the program while modal: nothing could answer it
      if (modalResult_ == kMrNone) modalResult_ = kMrCancel;
      break;
    }
    app.HandleMessage();
  }
  // Copied before hiding, because OnHide runs in SetVisible(false) and could change modalResult_.
  const int result = modalResult_;
  app.PopModal(this);
  modal_ = false;
  SetVisible(false);
  if (release) Release();
  return result;
}

void Form::Close() {
  if (destroyed_) return;
  // The query and OnClose are left to the loop in ShowModal; running them here as well would ask
  // twice.
  if (modal_) {
    modalResult_ = kMrCancel;
    return;
  }
  if (!CloseQuery()) return;
  CloseAction action = CloseAction::kHide;
  DoClose(action);
  if (action == CloseAction::kNone) return;
  // For the main form any action other than kNone ends the application, so this test comes before
  // those for hiding and freeing.
  if (App().MainForm == this) {
    App().Terminate();
  } else if (action == CloseAction::kHide) {
    Hide();
  } else if (action == CloseAction::kFree) {
    Release();
  }
}

void Form::Release() {
  App().RequestRelease(this);
}

bool Form::CloseQuery() {
  bool canClose = true;
  if (OnCloseQuery) OnCloseQuery(this, canClose);
  return canClose;
}

void Form::DoClose(CloseAction& action) {
  if (OnClose) OnClose(this, action);
}

Button* Form::DefaultButton() {
  return FindButton(this, true);
}

Button* Form::CancelButton() {
  return FindButton(this, false);
}

bool Form::PressEnter() {
  Button* button = DefaultButton();
  if (button == nullptr) return false;
  button->Click();
  return true;
}

bool Form::PressEscape() {
  Button* button = CancelButton();
  if (button == nullptr) return false;
  button->Click();
  return true;
}

bool Form::CanCloseFromFrame() const {
  return !menu_ || menu_->HasCommand(kScClose);
}

bool Form::CloseFromFrame() {
  if (!CanCloseFromFrame() || !visible_) return false;
  Close();
  return true;
}

void Form::Paint() {
  if (OnPaint) OnPaint(this);
}

void Form::BeforeDestruction() {
  if (destroyed_) return;
  if (visible_) {
    // Cleared directly instead of through SetVisible, so OnHide does not run during destruction.
    visible_ = false;
    App().FormHidden(this);
  }
  // Set before OnDestroy, so the handler cannot show the form again.
  destroyed_ = true;
  if (OnDestroy) OnDestroy(this);
}

}  // namespace ui
