// Termination requests and the flash. SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGTSTP are blocked
// in every thread (BlockTerminationSignals, first thing in main) and read by the application's
// message loop. Outside a flash each acts as the system would have it act (the process ends, or
// stops for SIGTSTP), after the work due at the process's end (platform::RunProcessEnd).
// Between BeginFlash and EndFlash they wait: the first one is remembered, with one line on
// standard error, and honoured once the flash has ended: the program ends with exit status
// 128 + the signal's number (Application::ExitStatus), or stops. A second request changes nothing.
#pragma once

namespace ui {

// Blocks the termination requests in the calling thread. Called before any thread starts, so
// that every thread inherits the mask; Application::Initialize then reads them.
void BlockTerminationSignals();
// The descriptor the requests are read from, -1 when they are not blocked. A front-end's Wait
// returns once it is readable; the application reads it.
int TerminationSignalFd();

// A flash is in progress from BeginFlash to EndFlash (user-interface thread). EndFlash honours a
// request that waited as soon as control reaches a loop (the report's message box, or the main
// loop), without waiting for an answer. A second BeginFlash, or an EndFlash without one, does
// nothing.
void BeginFlash();
void EndFlash();
bool Flashing();
// The display went away during the flash: once it has ended the program ends with the run's
// outcome as its status, unless a termination request that waited asks otherwise.
void EndAfterFlash();

}  // namespace ui
