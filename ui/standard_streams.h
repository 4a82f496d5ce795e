// Standard input, output and error as the program finds and leaves them. A closed or full
// output costs that output only: SIGPIPE is ignored, a descriptor 0, 1 or 2 closed at start is
// opened on /dev/null before anything else can take it (a trace file on descriptor 1 would
// receive the report), and a failed write of standard output is remembered and reported when
// the program ends, which then never reports success.
#pragma once

#include <string>

namespace ui {

// First thing in main: descriptors 0, 1 and 2 that are closed are opened on /dev/null, and
// SIGPIPE is ignored for the whole process (a child started later gets it back at its default).
void PrepareStandardStreams();

// A write to descriptor `fd` failed with `error` (errno). Only standard output's are kept.
void NoteOutputFailure(int fd, int error);

// At the end: flushes standard output; false when a write or the flush of it failed, with the
// reason in `why` ("Broken pipe", "No space left on device").
bool StandardOutputWritten(std::string* why);

// For tests: forgets a failure noted.
void ResetOutputFailure();

}  // namespace ui
