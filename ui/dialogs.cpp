// Message boxes and message dialogs, built as forms with an icon, the text and buttons.
#include "ui/dialogs.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "ui/application.h"
#include "ui/frontend.h"
#include "ui/message_form.h"
#include "ui/system_menu.h"

namespace ui {
namespace {

// Builds modal message windows from a text and a set of buttons and returns the answer as a modal
// result. MessageDlg and ShowMessageBox each turn their input, a typed bit set or packed flags,
// into a button list, an icon and the indexes of the default and cancel buttons. MessageForm's
// constructor then computes the whole layout from these, using the pixel constants below. Both run
// their work through OnUiThread, so the form is created, shown and freed on the user-interface
// thread whichever thread asked.
constexpr int kHorzMargin = 12;
constexpr int kVertMargin = 13;
constexpr int kHorzSpacing = 15;
constexpr int kVertSpacing = 16;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 23;
constexpr int kButtonSpacing = 6;
constexpr int kIconSize = 32;

// Runs `show` on the user-interface thread and returns its result; from another thread the
// call waits for it. While the application shuts down nothing is shown (kMrCancel).
int OnUiThread(const std::function<int()>& show) {
  Application& app = App();
  if (!app.Initialized()) app.EnsureInitialized();
  // The direct call is required here: if this thread posted the work and then waited, it would
  // block the loop that has to run it.
  if (app.IsUiThread()) return show();
  if (app.ShuttingDown()) return kMrCancel;
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int result = kMrCancel;
  };
  // Shared ownership keeps the condition variable alive for notify_all, which runs after the mutex
  // is released, when the waiting caller may already have returned.
  auto state = std::make_shared<State>();
  app.PostInternal(
      [state, show] {
        // Shutdown is tested again because it can begin between posting and running. The dialog
        // runs before the mutex is taken, so the lock covers only publishing the answer.
        const int result = App().ShuttingDown() ? kMrCancel : show();
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          state->result = result;
          state->finished = true;
        }
        state->done.notify_all();
      },
      true);
  std::unique_lock<std::mutex> lock(state->mutex);
  // The predicate covers spurious wake-ups and the case where the work finished before this wait
  // began.
  state->done.wait(lock, [&] { return state->finished; });
  return state->result;
}

}  // namespace

// defaultIndex and cancelIndex are positions in `buttons`; -1 matches no button, so no button gets
// that role. The font is set before the text is measured, because the measured extent drives every
// size that follows.
MessageForm::MessageForm(Component* owner, std::string name, const std::string& caption,
                         const std::string& text, const std::string& kind, bool hasIcon,
                         StockIcon icon, bool box, const std::vector<ButtonInfo>& buttons,
                         int defaultIndex, int cancelIndex)
    : Form(owner, std::move(name)), message_(text), kind_(kind), box_(box) {
  SetBorderStyle(ui::BorderStyle::kDialog);
  SetBorderIcons(kBiSystemMenu);
  SetPosition(FormPosition::kScreenCenter);
  Font().SetName("Tahoma");
  Font().SetHeight(-11);
  SetCaption(caption);

  TextExtent screen{1024, 768};
  if (FrontEnd* fe = App().frontEnd()) screen = fe->ScreenSize();
  // Half the screen is passed as the width for measuring, 512 with the fallback size. An empty
  // text is measured as one space.
  const TextExtent extent = MeasureText(Font(), text.empty() ? " " : text, screen.width / 2);

  int textLeft = kHorzMargin;
  int iconTextWidth = extent.width;
  int iconTextHeight = extent.height;
  // With an icon the text starts at 12 + 32 + 15 = 59, and the row is at least as high as the
  // icon.
  if (hasIcon) {
    auto* image = new Image(this, "Image");
    image->SetPicture(MakeStockIcon(icon, kIconSize));
    image->SetBounds(kHorzMargin, kVertMargin, kIconSize, kIconSize);
    textLeft += kIconSize + kHorzSpacing;
    iconTextWidth += kIconSize + kHorzSpacing;
    iconTextHeight = std::max(iconTextHeight, kIconSize);
  }
  auto* label = new Label(this, "Message");
  // An ampersand in the message is shown as text, not taken as an accelerator mark; the button
  // captions do use such marks.
  label->SetShowAccelChar(false);
  label->SetAutoSize(false);
  label->SetWordWrap(true);
  label->SetCaption(text);
  label->SetBounds(textLeft, kVertMargin, extent.width, extent.height);

  const int count = static_cast<int>(buttons.size());
  // Two buttons take 2 * 75 + 6 = 156 pixels. The max keeps an empty list from giving a negative
  // gap.
  const int groupWidth = count * kButtonWidth + std::max(0, count - 1) * kButtonSpacing;
  // For a 200 by 13 text with an icon and two buttons: the row is 247 wide and 32 high, the client
  // width 247 + 24 = 271, the buttons start at y = 13 + 32 + 16 = 61 and x = (271 - 156) / 2 = 57,
  // and the client height is 61 + 23 + 13 = 97.
  const int clientWidth = std::max(iconTextWidth, groupWidth) + 2 * kHorzMargin;
  const int buttonTop = kVertMargin + iconTextHeight + kVertSpacing;
  SetClientSize(clientWidth, buttonTop + kButtonHeight + kVertMargin);
  int x = (clientWidth - groupWidth) / 2;
  for (int i = 0; i < count; ++i) {
    const ButtonInfo& info = buttons[static_cast<std::size_t>(i)];
    auto* button = new Button(this, info.name);
    button->SetCaption(info.caption);
    button->SetModalResult(info.result);
    button->SetDefault(i == defaultIndex);
    button->SetCancel(i == cancelIndex);
    button->SetBounds(x, buttonTop, kButtonWidth, kButtonHeight);
    x += kButtonWidth + kButtonSpacing;
    buttons_.push_back(button);
  }
}

std::string MsgDlgCaption(MsgDlgType type) {
  switch (type) {
    case MsgDlgType::kWarning:
      return "Warning";
    case MsgDlgType::kError:
      return "Error";
    case MsgDlgType::kInformation:
      return "Information";
    case MsgDlgType::kConfirmation:
      return "Confirm";
    case MsgDlgType::kCustom:
      break;
  }
  // Reached by kCustom and by a value outside the enumeration.
  return App().Title;
}

int MessageDlg(const std::string& text, MsgDlgType type, MsgDlgButtons buttons) {
  // Capturing `text` by reference works because OnUiThread does not return normally before the
  // work has run or been refused.
  return OnUiThread([&text, type, buttons] {
    struct Known {
      MsgDlgButtons bit;
      const char* name;
      const char* caption;
      int result;
    };
    // The table's order, not the bit values, sets the order on screen: kCancel | kYes gives Yes,
    // then Cancel.
    static constexpr Known kKnown[] = {
        {MsgDlgBtn::kYes, "Yes", "&Yes", kMrYes},
        {MsgDlgBtn::kNo, "No", "&No", kMrNo},
        {MsgDlgBtn::kOk, "OK", "OK", kMrOk},
        {MsgDlgBtn::kCancel, "Cancel", "Cancel", kMrCancel},
        {MsgDlgBtn::kAbort, "Abort", "&Abort", kMrAbort},
        {MsgDlgBtn::kRetry, "Retry", "&Retry", kMrRetry},
        {MsgDlgBtn::kIgnore, "Ignore", "&Ignore", kMrIgnore},
    };
    std::vector<MessageForm::ButtonInfo> infos;
    for (const Known& known : kKnown) {
      if ((buttons & known.bit) != 0) infos.push_back({known.name, known.caption, known.result});
    }
    // Without a known bit a single OK is added, so the list is never empty and the fallback
    // default index 0 is valid.
    if (infos.empty()) infos.push_back({"OK", "OK", kMrOk});
    auto indexOf = [&infos](const char* name) {
      for (std::size_t i = 0; i < infos.size(); ++i) {
        if (infos[i].name == name) return static_cast<int>(i);
      }
      return -1;
    };
    // Example: Yes, No and Cancel have no OK, so the default is Yes at index 0 and the cancel
    // button is index 2. Abort, Retry and Ignore give default 0 and cancel -1, so no button
    // answers Esc.
    int defaultIndex = indexOf("OK");
    if (defaultIndex < 0) defaultIndex = indexOf("Yes");
    if (defaultIndex < 0) defaultIndex = 0;
    int cancelIndex = indexOf("Cancel");
    if (cancelIndex < 0) cancelIndex = indexOf("No");
    if (cancelIndex < 0) cancelIndex = indexOf("OK");

    // kCustom keeps this icon value, but the form is then built with hasIcon false and does not
    // draw it.
    StockIcon icon = StockIcon::kWarning;
    const char* kind = "warning";
    switch (type) {
      case MsgDlgType::kWarning:
        break;
      case MsgDlgType::kError:
        icon = StockIcon::kError;
        kind = "error";
        break;
      case MsgDlgType::kInformation:
        icon = StockIcon::kInformation;
        kind = "information";
        break;
      case MsgDlgType::kConfirmation:
        icon = StockIcon::kQuestion;
        kind = "confirmation";
        break;
      case MsgDlgType::kCustom:
        kind = "message";
        break;
    }
    auto* form =
        new MessageForm(&App(), "MessageDlg", MsgDlgCaption(type), text, kind,
                        type != MsgDlgType::kCustom, icon, false, infos, defaultIndex, cancelIndex);
    // The result is held in a local so that the form can be freed before returning. Each call
    // makes a new form owned by the application, which would otherwise remain with that owner.
    const int result = form->ShowModal();
    form->Free();
    return result;
  });
}

int ShowMessageBox(const char* text, const char* caption, std::uint32_t flags,
                   bool applicationBox) {
  // The pointers are turned into strings before any thread change, which also gives null a defined
  // meaning: empty text, or the caption "Error".
  const std::string body = text != nullptr ? text : "";
  const std::string title = caption != nullptr ? caption : "Error";
  return OnUiThread([body, title, flags, applicationBox] {
    std::vector<MessageForm::ButtonInfo> infos;
    // Example: flags 0x124 select Yes and No (4), the question icon (0x20) and index 1, No, as the
    // default.
    switch (flags & 0xF) {
      case kMbOkCancel:
        infos = {{"OK", "OK", kMrOk}, {"Cancel", "Cancel", kMrCancel}};
        break;
      case kMbAbortRetryIgnore:
        infos = {{"Abort", "&Abort", kMrAbort},
                 {"Retry", "&Retry", kMrRetry},
                 {"Ignore", "&Ignore", kMrIgnore}};
        break;
      case kMbYesNoCancel:
        infos = {{"Yes", "&Yes", kMrYes}, {"No", "&No", kMrNo}, {"Cancel", "Cancel", kMrCancel}};
        break;
      case kMbYesNo:
        infos = {{"Yes", "&Yes", kMrYes}, {"No", "&No", kMrNo}};
        break;
      case kMbRetryCancel:
        infos = {{"Retry", "&Retry", kMrRetry}, {"Cancel", "Cancel", kMrCancel}};
        break;
      default:
        infos = {{"OK", "OK", kMrOk}};
        break;
    }
    const int count = static_cast<int>(infos.size());
    int defaultIndex = static_cast<int>((flags >> 8) & 0xF);
    // An index past the last button falls back to the first: 0x204 asks for the third of two
    // buttons and gets Yes.
    if (defaultIndex >= count) defaultIndex = 0;
    int cancelIndex = -1;
    for (int i = 0; i < count; ++i) {
      if (infos[static_cast<std::size_t>(i)].result == kMrCancel) cancelIndex = i;
    }
    const bool okOnly = count == 1;
    // OK doubles as the cancel button, so Esc presses it.
    if (okOnly) cancelIndex = 0;

    bool hasIcon = true;
    // This value also serves kMbIconError; for unlisted icon bits hasIcon turns false and it goes
    // unused.
    StockIcon icon = StockIcon::kError;
    const char* kind = "message";
    switch (flags & 0xF0) {
      case kMbIconError:
        kind = "error";
        break;
      case kMbIconQuestion:
        icon = StockIcon::kQuestion;
        kind = "question";
        break;
      case kMbIconWarning:
        icon = StockIcon::kWarning;
        kind = "warning";
        break;
      case kMbIconInformation:
        icon = StockIcon::kInformation;
        kind = "information";
        break;
      default:
        hasIcon = false;
        break;
    }
    auto* form = new MessageForm(&App(), applicationBox ? "ApplicationBox" : "MessageBox", title,
                                 body, kind, hasIcon, icon, true, infos, defaultIndex, cancelIndex);
    // Without a Cancel button (and more than OK) the box cannot be closed without an answer.
    if (cancelIndex < 0) form->Menu().Remove(kScClose, kMfByCommand);
    // Form::Close on a modal form sets kMrCancel, as does the end of the application, so a box
    // with only OK can return a result that its button does not carry.
    int result = form->ShowModal();
    form->Free();
    // Closing a box that only has OK answers OK.
    if (okOnly && result == kMrCancel) result = kMrOk;
    return result;
  });
}

int MessageBoxA(const char* text, const char* caption, std::uint32_t flags) {
  return ShowMessageBox(text, caption, flags, false);
}

}  // namespace ui
