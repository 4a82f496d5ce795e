// The main window's and the update run's texts, by language: [0] English (ASCII), [1] Traditional
// Chinese (Big5), [2] Japanese (Shift-JIS). The bytes are what the program shows; the readable
// text is beside each entry. Generated once from a UTF-8 table with iconv (CP950, CP932).
#pragma once

#include <cstdint>

// The entry of a text table for a LANGUAGE setting: 1 Chinese, 2 Japanese, any other English.
inline int TextSlot(std::int32_t language) {
  return language == 1 ? 1 : (language == 2 ? 2 : 0);
}

extern const char* const kLabel1Text[3];  // Heading of the drive list.
extern const char* const
    kUpdateMsgText[3];                // Design text of the version line, applied with the language.
extern const char* const kToText[3];  // Word between the two versions.
extern const char* const kMsgText[3];           // Status line.
extern const char* const kUpdateText[3];        // Update button.
extern const char* const kCloseText[3];         // Close button.
extern const char* const kErrorCaption[3];      // Caption of the start-up message boxes.
extern const char* const kEngineFailedText[3];  // The drive access object could not be created.
extern const char* const
    kAccessDeniedText[3];  // Access denied (error 5, or no administrator rights).
extern const char* const kUpdateSentence[3];   // Version line of a qualifying drive.
extern const char* const kRefusalSentence[3];  // Version line of a drive that does not qualify.
extern const char* const kNoticeHead[3];       // Start-up notice, before the model name.
extern const char* const
    kNoticeBody[3];  // Start-up notice, after the model name: the first two items.
extern const char* const kNoticeItem3[3];  // Start-up notice, third item (WARNING 2).
extern const char* const kNoticeTail[3];   // Start-up notice, the question.
extern const char* const kChecklist[3];    // Checklist notice of VISUAL_STYLE 1, its pieces joined.
extern const char* const
    kNoMatchHead[3];  // No-match message (VISUAL_STYLE 0, 2), before the model name.
extern const char* const
    kNoMatchBody[3];  // No-match message, after the model name and before the drive list.
extern const char* const kNoMatchShort[3];         // No-match message of VISUAL_STYLE 1.
extern const char* const kCheckText[3];            // Disc and tray check (label).
extern const char* const kTrayOutText[3];          // Ejecting (label).
extern const char* const kRemoveDiscText[3];       // Warning box: the tray came out with a disc.
extern const char* const kEjectFailedText[3];      // Warning box: a disc that could not be ejected.
extern const char* const kTrayInText[3];           // Loading (label).
extern const char* const kWaitingReadyText[3];     // Waiting for the drive (label).
extern const char* const kPushTrayText[3];         // Warning box: the tray stayed open.
extern const char* const kProgrammingFullText[3];  // Programming, bar full (label).
extern const char* const
    kProgrammingPrefix[3];                    // Programming, followed by 0..9 full stops (label).
extern const char* const kInquiryText[3];     // Reading the drives' identities (label).
extern const char* const kFailureText[3];     // Error box: the run failed.
extern const char* const kDoneText[3];        // Success (label).
extern const char* const kSuccessText[3];     // Information box: the run succeeded.
extern const char* const kLowBatteryText[3];  // Warning box: on a low battery, no run.
extern const char* const
    kMountedHead[3];  // Warning box: the drive's disc is mounted; before the mount point.
extern const char* const
    kMountedTail[3];  // Warning box: the drive's disc is mounted; after the mount point.
extern const char* const
    kDriveBusyText[3];  // Warning box: another program holds or uses the drive.
extern const char* const
    kPortFlashUnavailableText[3];  // Error box: the port-I/O path cannot flash on this computer.
extern const char* const
    kCheckNotArrangedText[3];  // Wizard's complete page: the check after the restart is not set.
