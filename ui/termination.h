// Termination requests and the flash. Every signal whose default action ends or stops the
// process and that can be caught, other than those that mean the program is broken (SIGSEGV,
// SIGABRT, ...): SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
// SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGTSTP, SIGTTIN and SIGTTOU, is blocked in every thread
// (BlockTerminationSignals, early in main) and read by whichever front-end runs (windows,
// terminal, unattended). Outside a flash each acts as the system would have it act (the process
// ends, or stops for SIGTSTP, SIGTTIN, SIGTTOU), after the work due at the process's end
// (platform::RunProcessEnd). Between BeginFlash and EndFlash they wait: the first one is
// remembered, with one line on standard error, and honoured once the flash has ended: the
// program ends with exit status 128 + the signal's number (Application::ExitStatus), or stops. A
// second request changes nothing. SIGXFSZ that this process's own write raised (past the
// file-size limit) is no request: that write fails with EFBIG instead. SIGPIPE is ignored
// (ui/standard_streams.h). As root, the process is the out-of-memory killer's last choice while
// a flash runs.
#pragma once

namespace ui {

// Blocks the termination requests in the calling thread. Called before any thread starts, so
// that every thread inherits the mask; Application::Initialize then reads them.
void BlockTerminationSignals();
// The descriptor the requests are read from, -1 when they are not blocked. A front-end's Wait
// returns once it is readable; the application reads it.
int TerminationSignalFd();
// Opens that descriptor when every request is blocked in the calling thread; the application
// does so when its front-end is set, whichever it is.
void OpenTerminationSignalFd();
// A request that a front-end met itself rather than through the descriptor: a read of the
// terminal from the background (SIGTTIN), which a blocked signal turns into a failed read.
void TerminalRequest(int signal);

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
