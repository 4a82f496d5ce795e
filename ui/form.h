// A form: a top-level window with its controls. Program forms derive from it and create and
// place their controls in their constructor:
//
//   class TZephyrMain : public ui::Form {
//    public:
//     explicit TZephyrMain(ui::Component* owner) : ui::Form(owner, "ZephyrMain") {
//       SetClientSize(466, 140);
//       cboDrives = new ui::ComboBox(this, "cboDrives");
//       cboDrives->SetBounds(8, 24, 353, 24);
//       cboDrives->OnChange = [this](ui::Object* s) { cboDrivesChange(s); };
//     }
//     ui::ComboBox* cboDrives;
//   };
//
// Width and Height are the outer size (frame and title bar included); ClientWidth and
// ClientHeight the inside. The frame follows the border style: kSingle, kDialog and kSizeable
// add 3 (4 for kSizeable) pixels on each side and a 19-pixel title bar; kNone adds nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ui/controls.h"
#include "ui/types.h"

namespace ui {

class SystemMenu;

class Form : public Control {
 public:
  explicit Form(Component* owner, std::string name = {});
  ~Form() override;
  ControlKind Kind() const override { return ControlKind::kForm; }

  int ClientWidth() const override;
  int ClientHeight() const override;
  void SetClientWidth(int width);
  void SetClientHeight(int height);
  void SetClientSize(int width, int height);
  // Setting the outer size (SetBounds, SetWidth ...) makes a later border-style change keep
  // the outer size; setting the client size makes it keep the client size.
  void SetBounds(int left, int top, int width, int height) override;
  // Pixels the frame adds left + right and top + bottom for the current border style.
  int FrameWidth() const;
  int FrameHeight() const;

  ui::BorderStyle BorderStyle() const { return borderStyle_; }
  void SetBorderStyle(ui::BorderStyle style);  // keeps the client size
  std::uint32_t BorderIcons() const { return borderIcons_; }
  void SetBorderIcons(std::uint32_t icons);
  // The window icon shown in the title bar and the task list; empty for the system's default.
  const Picture& Icon() const { return icon_; }
  void SetIcon(Picture icon);
  FormPosition Position() const { return position_; }
  void SetPosition(FormPosition position) { position_ = position; }
  bool Scaled() const { return scaled_; }
  void SetScaled(bool scaled) { scaled_ = scaled; }

  // Showing. Show and SetVisible(true) show the form modelessly (OnShow first); Hide hides it.
  void SetVisible(bool visible) override;
  // Shows the form modally and runs a nested message loop until ModalResult is not kMrNone or
  // the application ends (then kMrCancel); hides it and returns the result.
  int ShowModal();
  bool Modal() const { return modal_; }
  int ModalResult() const { return modalResult_; }
  void SetModalResult(int result) { modalResult_ = result; }
  // A modal form: sets ModalResult to kMrCancel. Otherwise asks OnCloseQuery, runs OnClose
  // (action kHide, or kNone when the form may not be closed) and acts on the action; closing
  // the main form ends the application.
  void Close();
  // Frees the form when control returns to the message loop.
  void Release();
  // OnCloseQuery's answer (true without a handler).
  bool CloseQuery();

  // What the front-ends do for keys and the frame: Enter presses the enabled, showing default
  // button and Esc the cancel button (false when there is none); the close box and Alt+F4
  // close the form unless the system menu lost its Close entry (false then).
  bool PressEnter();
  bool PressEscape();
  bool CloseFromFrame();
  // Whether the close box and Alt+F4 may close the form.
  bool CanCloseFromFrame() const;
  Button* DefaultButton();
  Button* CancelButton();

  // The form's system menu (see ui/system_menu.h).
  SystemMenu& Menu();

  // Runs OnCreate once. Application::CreateForm calls it after construction; otherwise it
  // runs before the form is first shown.
  void AfterConstruction();
  // True from the first showing on.
  bool EverShown() const { return everShown_; }

  NotifyEvent OnCreate;
  NotifyEvent OnShow;  // each time the form is shown (its first showing included)
  NotifyEvent OnHide;
  NotifyEvent OnPaint;  // each time the form is painted
  CloseEvent OnClose;
  CloseQueryEvent OnCloseQuery;
  NotifyEvent OnDestroy;  // before destruction (through Free, Release or the owner)

  // Runs OnPaint (the loop calls it for a paint that the front-end or Invalidate asked for).
  void Paint();

 protected:
  void BeforeDestruction() override;

 private:
  void DoClose(CloseAction& action);
  void PlaceForShow();

  ui::BorderStyle borderStyle_ = ui::BorderStyle::kSizeable;
  std::uint32_t borderIcons_ = kBiSystemMenu | kBiMinimize | kBiMaximize;
  Picture icon_;
  FormPosition position_ = FormPosition::kDesigned;
  bool scaled_ = true;
  bool modal_ = false;
  int modalResult_ = kMrNone;
  bool created_ = false;
  bool everShown_ = false;
  bool destroyed_ = false;
  bool clientSized_ = false;
  std::unique_ptr<SystemMenu> menu_;
};

}  // namespace ui
