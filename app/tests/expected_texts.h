// What the user reads in the main window and its start-up messages, in UTF-8, by language:
// [0] English, [1] Traditional Chinese, [2] Japanese. Written out here independently of the
// program's byte tables so that a wrong byte there shows as a difference.
#pragma once

#include <string>

namespace apptest {

// ---- Main window ----

inline const char* const kLabel1[3] = {"Please select target drive", "請選擇您要更新的光碟機",
                                       "対象ドライブを選択して下さい。"};
// The Japanese window shows an arrow here, in plain ASCII, so these bytes are the same in every
// code page used.
inline const char* const kTo[3] = {"To", "到", "->"};
inline const char* const kMsg[3] = {"Message", "狀態訊息", "メッセージ"};
inline const char* const kUpdate[3] = {"Update", "更新", "アップデート"};
inline const char* const kClose[3] = {"Close", "關閉", "クローズ"};

// The version line.
inline const char* const kWillBeUpdated[3] = {"It will be updated from", "光碟機韌體將被更新 , 從",
                                              "ファームウェアをアップデートします。"};
inline const char* const kNotAllowed[3] = {"This drive is not allowed to be updated.",
                                           "您所選擇這台光碟機並不允許被更新韌體 !",
                                           "このドライブをアップデートすることができません。"};

// ---- Start-up messages ----

inline const char* const kNoFirmware[3] = {"No F/W in executable !", "執行檔並無韌體檔案存在 !",
                                           "EXE FILEにファムウェアが見つかりません。"};
// The spaces before the dots in the first two captions belong to the text; the Japanese one has no
// dots.
inline const char* const kErrorCaption[3] = {"Error ...", "錯誤 ...", "エラー"};
inline const char* const kEngineFailed[3] = {
    "Device object initialize failed !", "初始化裝置物件失敗 !", "装置物件初期化が失敗しました。"};
inline const char* const kAccessDenied[3] = {
    "Access denied ! You must have administrator privilege to flash drives.",
    "存取遭拒 ! 您必須具有管理者權限才能更新光碟機韌體",
    "アクセスが拒否されました。ファームウェアをアップデートするために、管理者の権限が必要です。"};

// The start-up notice for `model`; the third item only with the adapter line.
inline std::string Notice(int slot, const std::string& model, bool thirdItem) {
  // Slots 1 and 2 have their own text and any other slot gets English. Without the third item its
  // whole line goes, newline included, and the empty line before the question stays.
  switch (slot) {
    case 1:
      // The spaces before some of the line ends are part of the text. An editor that strips them
      // would change what is expected.
      return "這個韌體更新程式只能適用於 " + model + " 這個型號的光碟機.\n\n" + "注意 : \n\n" +
             "1> 在執行這個韌體更新程式之前請先移除光碟片並關閉所有的應用程式 !\n" +
             "2> 在韌體更新過程當中請勿關閉電源 ! \n" +
             (thirdItem ? "3> 在韌體更新過程當中請勿拔除電源插頭以及電池 ! \n" : "") +
             "\n您確定要繼續嗎 ?";
    case 2:
      // The space is made a std::string so that the chain of + has a string operand from the
      // start; two bare literals cannot be added.
      return "本アップデートプログラムは" + std::string(" ") + model + " " +
             "ドライブにしか適用しません。" + "\n\n" + "注意" + " :\n\n" + "1> " +
             "このアップデートプログラムをご使用する前に、ディスクを取り出し、アプリケーションを終"
             "了して下さい。" +
             "\n" + "2> " + "アップデート中に、シャットダウンしないでください。" + "\n" +
             (thirdItem
                  ? std::string("3> ") +
                        "アップデート中に、アダプターとバッテリーを取り外さないで下さい。" + "\n"
                  : std::string()) +
             "\n" + "継続しますか？";
    // Item 1 ends right at the "!", while items 2 and 3 have a space before the newline. The
    // difference is intended in the expected text and must survive reformatting.
    default:
      return "This flash utility only supports " + model + " drive.\n\n" + "NOTICE : \n\n" +
             "1> Please REMOVE disc and close all applications before running this utility !\n" +
             "2> Don't turn off the system while flash is in progress. \n" +
             (thirdItem
                  ? "3> Don't remove the adapter and battery during F/W reflash processing. \n"
                  : "") +
             "\nDo you wish to continue ?";
  }
}

// The checklist notice of the checklist edition.
inline std::string Checklist(int slot) {
  // The text takes no model, so the slot alone chooses it. Each branch ends without a newline.
  switch (slot) {
    case 1:
      // The first literal is wrapped in std::string so that the following + operators join
      // strings. The line after item 8 is indented with two full-width spaces, which count as
      // characters of their own and are not interchangeable with ASCII blanks.
      return std::string("請確定在更新韌體之前您已經完成下列步驟：\n\n") + "注意事項 \n" +
             "1. 請關閉目前視窗作業系統裡面所有正在執行的應用程式。\n" +
             "   (關閉任何可能正在執行的防毒程式)\n" + "2. 請關閉螢幕保護程式。\n" +
             "3. 請移除所有連接在電腦的外接裝置。\n" + "4. 請移除所有網路線。\n" +
             "5. 請移除 PC Card 裝置。\n" + "6. 在更新韌體過程當中請關閉待命以及休眠模式。\n" +
             "7. 在更新韌體過程當中請勿關閉電源。\n" +
             "8. 請以 \"系統管理者\" 權限登入作業系統。\n" +
             "　　並且必須用半形字元或英文數字等字元註冊使用者名稱，如果\n" +
             "您的使用者名稱是全形字元，請用半形字元或英文數字等字元重新\n" + "新增一個帳戶。";
    // The braces are needed because this case declares initialized variables, which the jump to
    // the default label may not pass over.
    case 2: {
      std::string text = "下記の注意事項をご確認のうえ、アップデートを行ってください。";
      text += "\n\n";
      // One entry is one displayed line, not one sentence: the last entry breaks off in the middle
      // of a sentence that the text after the loop completes.
      const char* const pieces[] = {
          "「注意事項」",
          "・Windows 上で起動しているアプリケーションはすべて終了してください。",
          "（ウィルスチェックプログラムも終了させてください。）",
          "・スクリーンセーバーを無効にしてください。",
          "・アップデートの際には、周辺機器をすべて取りはずしACアダプタのみ接続してください。",
          "・アップデートの際には、ネットワークケーブルをはずしてください。",
          "PCカードをご使用の場合には、PCカードを取りはずしてください。",
          "・アップデート中に、スタンバイや休止状態に入れないでください。",
          "・アップデート中に、シャットダウンしないでください。",
          "・アップデートは、必ず「コンピュータの管理者」に所属する",
          "ユーザー名でログオンした後に行ってください。",
          "また、ユーザー名は、半角英数字で登録されている必要があります。ユーザー名に"};
      // Each of the twelve pieces gets its newline here, so the closing line is added apart from
      // them to end the text without one.
      for (const char* piece : pieces) text += std::string(piece) + "\n";
      text +=
          "全角文字をご使用の場合は、半角英数字のユーザー名で新規のアカウントを作成してください。";
      return text;
    }
    default:
      return std::string("Please update FW after making sure you've done the following:\n\n") +
             "Notice \n" + "1. Please close the all starting-up applications in Windows.\n" +
             "   (Close any anti-virus programs that may be running)\n" +
             "2. Please disable the screen saver function.\n" +
             "3. Please remove all peripherals connected to the computer.\n" +
             "4. Please remove all network cables.\n" + "5. Please remove the PC card.\n" +
             "6. Please turn off stand-by and hibernation mode during updating.\n" +
             "7. Please don't shutdown during update.\n" +
             "8. Please log-on to windows with \"Administrator\".\n" +
             "   And the user name need be registered with half size and alphanumeric\n" +
             "characters. If the user name uses double-byte characters, please make a\n" +
             "new account with half size and alphanumeric characters.";
  }
}

// The message when no drive qualifies: with the list of drives found (`driveList`, each line
// followed by "\n") for the standard and wizard editions, one sentence for the checklist
// edition, nothing for other editions.
inline std::string NoMatch(int slot, int visualStyle, const std::string& model,
                           const std::string& driveList) {
  // Styles 0 and 2 share one text. An empty driveList leaves the heading "Detected drives :" with
  // nothing below it, which is what the user reads when the drives that do not qualify are hidden.
  if (visualStyle == 0 || visualStyle == 2) {
    switch (slot) {
      case 1:
        return "找不到符合條件的光碟機 !\n這個更新程式只適用於 " + model +
               " 這個型號的光碟機.\n\n" + "Detected drives :\n" + driveList;
      // The model stands between two single spaces, and the list follows its heading after one
      // newline, as in the other languages.
      case 2:
        return "正しいドライブが見つかりません。このアップデートプログラムは " + model + " " +
               "ドライブにしか使用できません。" + "\n\n" + "下記のドライブが見付かりました。" +
               "\n" + driveList;
      default:
        return "No matched drive detected !\nThis utility is only for " + model + " drive.\n\n" +
               "Detected drives :\n" + driveList;
    }
  }
  // This style names neither the model nor the drives, so both arguments go unused.
  if (visualStyle == 1) {
    const char* const sentences[3] = {
        "The DVD/CD Drive you use need not apply to this updating program.",
        "您所使用的光碟機並不適用於這個韌體更新程式 !",
        "お客様がご使用されているDVD/CDドライブは、本アップデートプログラムを適用しません。"};
    // Unlike the switches above, this has no fallback to English: slot must be 0, 1 or 2.
    return sentences[slot];
  }
  // An empty result means that no message is expected for the style, not a message with an empty
  // text.
  return "";
}

}  // namespace apptest
