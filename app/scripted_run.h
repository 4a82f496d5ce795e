// Scripted and fleet use of the program: the listing of the drives (--list, --list --json) and
// the unattended update (--update --yes). Both run the program's own start-up on the unattended
// front-end (no window, no input): what a person would read becomes lines of text, the
// listing and the reports on standard output, progress and the questions answered on
// standard error.
#pragma once

#include <string>
#include <vector>

#include "drive/drive_record.h"

class TZephyrMain;

// For --list and --update: makes the unattended front-end the application's, with the command
// line `args`, and for --update sets the window's gUnattendedStart to StartUnattendedRun.
// Does nothing for the window program.
void StartScriptedFrontEnd(const std::vector<std::string>& args);

// Reads the command line into the process's (ProgramCommandLine); prints the usage for --help
// (standard output) and for a wrong command line (standard error). Returns the exit status when
// the program must end here, or -1 to go on.
int ReadCommandLine(int argc, char** argv);

// --list: prints the drive list built by the window's start-up, one line per drive or one JSON
// document, sets the exit status (0 when a drive qualifies, else 2) and ends the application.
// A start-up that stopped (status 3) prints nothing.
void ListDrives(TZephyrMain& window, bool json);

// --update --yes: at the window's first showing, starts the run on the drives it takes and ends
// the application when there is nothing to take.
void StartUnattendedRun(TZephyrMain& window);

// After the application's loop: with --json, an unattended update prints its outcome as one JSON
// document on standard output (every drive before and after, and what the run did with it:
// "updated", "failed", "up to date", "not taken", "does not qualify"); without it, one that
// ended updated without a report there (the editions without a success box) prints the
// success text.
void FinishScriptedRun();

// --version: "zephyr VERSION", the package's model and its images' firmware revisions, one per
// line, or one JSON document.
std::string VersionText(bool json);
