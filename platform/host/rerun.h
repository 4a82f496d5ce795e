// Asking for the right to flash the desktop's way: a program started on this computer without
// CAP_SYS_RAWIO, from a desktop session rather than a terminal, runs itself again through
// pkexec and the installed helper zephyr-elevate, whose polkit action (org.zephyr.elevate)
// shows the desktop's authentication dialog. docs/linux-machine.md describes the whole path.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform::host {

// What the start-up decides by.
struct RerunFacts {
  bool holdsRights = false;   // CAP_SYS_RAWIO, the right the start-up checks
  bool display = false;       // DISPLAY names a display: a graphical session
  bool terminal = false;      // standard input, output or error is a terminal
  bool alreadyRerun = false;  // PKEXEC_UID is set: this process is the re-run
};

enum class RerunStep {
  kGoOn,       // start as usual
  kAskPkexec,  // run again through pkexec and the helper; the re-run's status is the program's
  kTellSudo,   // start as usual (the access check stops it), saying on standard error how to
               // give the right
};

RerunStep DecideRerun(const RerunFacts& facts);

// Whether an environment entry ("NAME=value") goes on to the re-run: the display (DISPLAY,
// XAUTHORITY) and the language (LANG, LANGUAGE, LC_*), nothing else.
bool KeptForRerun(const std::string& entry);
// The entries of `environment` (a null-terminated list such as environ) that KeptForRerun keeps,
// in their order.
std::vector<std::string> RerunEnvironment(char* const* environment);

// What the helper passes on to the program it runs as root: what KeptForRerun keeps, pkexec's
// PKEXEC_UID (the calling user, which also marks the re-run) and root's own PATH, HOME, USER,
// LOGNAME and SHELL as pkexec set them.
bool KeptByHelper(const std::string& entry);
std::vector<std::string> HelperEnvironment(char* const* environment);

// The user pkexec acts for: PKEXEC_UID, or the real user when it is unset (sudo). False when
// PKEXEC_UID is set but is no user id.
bool PkexecCallingUser(uid_t* user);

// The display cookie file a process acting as root for `caller` may read: `path` opened without
// following a link at its last name and without blocking, kept only when it is a plain file that
// belongs to `caller` and that no one else may write. The open descriptor (not closed on exec,
// so that the program run next reads this very file through /proc/self/fd), or -1 with the
// reason in `why`.
int OpenCallersXauthority(const std::string& path, uid_t caller, std::string* why);

// Applies OpenCallersXauthority to the XAUTHORITY entry of `environment` (entries
// "NAME=value"): it then names the descriptor opened, or it is removed, with the reason in
// `why` (empty when it was kept or there was none).
void CheckXauthority(std::vector<std::string>* environment, uid_t caller, std::string* why);

// The installed helper (fixed when the program is built).
std::string InstalledElevateHelper();

// pkexec's arguments: pkexec HELPER PROGRAM ARGS...
std::vector<std::string> PkexecArguments(const std::string& pkexec, const std::string& helper,
                                         const std::string& program,
                                         const std::vector<std::string>& args);

// pkexec's exit statuses when it ran nothing: 126 the user dismissed the dialog, 127 not
// authorised, no agent, or another failure (the helper's refusals end with 127 as well).
inline constexpr int kPkexecDismissed = 126;
inline constexpr int kPkexecNotAuthorized = 127;

// Runs `argv` with exactly `environment` and waits for it. Its exit status; 128 + the signal
// when a signal ended it; -1 when it could not be started.
int RunAndWait(const std::vector<std::string>& argv, const std::vector<std::string>& environment);

// The start-up's call, before anything else of the program runs on this computer: decides,
// asks when it should, and says why on standard error when it does not or when the asking
// fails. True when the program ran again with the right: `status` is then its exit status and
// this process only has to end with it. False: start as usual. The pkexec program is
// $ZEPHYR_PKEXEC when set (tests), else /usr/bin/pkexec.
bool RerunWithRights(int argc, char** argv, int* status);

}  // namespace platform::host
