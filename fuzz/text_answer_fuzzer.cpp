// The terminal front-end's answers: the fuzzer's bytes are the user's input, one answer a line,
// read against a window with two drop-down lists (one of Big5 items), enabled and disabled
// buttons with accelerators, and buttons that open a Yes/No and an OK/Cancel dialog, until the
// input ends.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ui/testing/text_session.h"
#include "ui/ui.h"

namespace {

using namespace ui;

class Window : public Form {
 public:
  explicit Window(Component* owner) : Form(owner, "ZephyrMain") {
    SetCaption("Zephyr");
    SetClientSize(466, 140);
    drives = new ComboBox(this, "cboDrives");
    drives->SetStyle(ComboStyle::kDropDownList);
    drives->Items().Add(" 1-0-0-0 E:VELMORA DVDRW ZQX-7410BX KM01");
    drives->Items().Add(" 1-0-1-0 F:OTHER   DVD-ROM      XY12 1.00");
    drives->Items().Add("");
    drives->SetItemIndex(0);
    drives->OnChange = [this](Object*) { update->SetEnabled(drives->ItemIndex() == 0); };
    auto* chinese = new ComboBox(this, "cboBig5");
    chinese->Font().SetCharset(136);
    chinese->Items().Add("\xA7\xF3\xB7\x73");  // Big5 bytes
    chinese->Items().Add("\xFF\xFE\x81");      // not Big5
    update = new BitBtn(this, "cmdUpdate");
    update->SetCaption("&Update");
    update->OnClick = [](Object*) {
      MessageDlg("Update now?", MsgDlgType::kConfirmation, MsgDlgBtn::kYes | MsgDlgBtn::kNo);
    };
    auto* more = new Button(this, "btnMore");
    more->SetCaption("&More ...");
    more->OnClick = [](Object*) {
      MessageDlg("More", MsgDlgType::kWarning, MsgDlgBtn::kOk | MsgDlgBtn::kCancel);
    };
    auto* off = new Button(this, "btnOff");
    off->SetCaption("&Off");
    off->SetEnabled(false);
    auto* close = new BitBtn(this, "cmdClose");
    close->SetKind(BitBtnKind::kClose);
  }
  ComboBox* drives;
  BitBtn* update;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ui::testing::TextSession session(std::string(reinterpret_cast<const char*>(data), size));
  App().CreateForm<Window>();
  session.Run();
  return 0;
}
