// Message boxes and typed message dialogs. Both run modally on the user-interface thread; a
// call from another thread is carried to it and waits for the answer. Texts are byte strings
// in the machine's ANSI code page (the front-end converts them for display).
#pragma once

#include <cstdint>
#include <string>

#include "ui/types.h"

namespace ui {

// Buttons of a message box (low 4 bits of the flags).
inline constexpr std::uint32_t kMbOk = 0;
inline constexpr std::uint32_t kMbOkCancel = 1;
inline constexpr std::uint32_t kMbAbortRetryIgnore = 2;
inline constexpr std::uint32_t kMbYesNoCancel = 3;
inline constexpr std::uint32_t kMbYesNo = 4;
inline constexpr std::uint32_t kMbRetryCancel = 5;
// Icon (bits 4 to 7).
inline constexpr std::uint32_t kMbIconError = 0x10;
inline constexpr std::uint32_t kMbIconQuestion = 0x20;
inline constexpr std::uint32_t kMbIconWarning = 0x30;
inline constexpr std::uint32_t kMbIconInformation = 0x40;
// Default button (bits 8 to 11): the first unless one of these names another.
inline constexpr std::uint32_t kMbDefButton2 = 0x100;
inline constexpr std::uint32_t kMbDefButton3 = 0x200;

// The system message box with no owner window. A null caption shows "Error". Returns the
// pressed button's result: kMrOk, kMrCancel, kMrYes, kMrNo, kMrAbort, kMrRetry, kMrIgnore.
// Esc and the close box answer Cancel where there is a Cancel button and OK for a box with
// only OK; boxes with Yes and No but no Cancel cannot be closed without an answer.
int MessageBoxA(const char* text, const char* caption, std::uint32_t flags);

enum class MsgDlgType { kWarning, kError, kInformation, kConfirmation, kCustom };

// The buttons of a message dialog, a bit set: MsgDlgBtn::kYes | MsgDlgBtn::kNo ...
using MsgDlgButtons = std::uint32_t;
struct MsgDlgBtn {
  static constexpr MsgDlgButtons kYes = 1;
  static constexpr MsgDlgButtons kNo = 2;
  static constexpr MsgDlgButtons kOk = 4;
  static constexpr MsgDlgButtons kCancel = 8;
  static constexpr MsgDlgButtons kAbort = 16;
  static constexpr MsgDlgButtons kRetry = 32;
  static constexpr MsgDlgButtons kIgnore = 64;
};

// The library's typed message dialog: caption "Warning", "Error", "Information" or "Confirm"
// (kCustom: the application's title), the type's icon, the text and the buttons in the order
// Yes, No, OK, Cancel, Abort, Retry, Ignore with captions "&Yes", "&No", "OK", "Cancel",
// "&Abort", "&Retry", "&Ignore". The default button (Enter) is OK, else Yes, else the first;
// the cancel button (Esc) is Cancel, else No, else OK. The close box answers kMrCancel.
// Returns the pressed button's result.
int MessageDlg(const std::string& text, MsgDlgType type, MsgDlgButtons buttons);

// The caption of a dialog type ("Warning" ...; kCustom gives the application's title).
std::string MsgDlgCaption(MsgDlgType type);

}  // namespace ui
