// The flash worker: one thread per drive being flashed. It unmasks its image copy, runs the
// flash engine the record names and leaves the outcome in the engine's flashResult.
//
//   new Parser(record, [this](ui::Object* sender) { FlashThreadDone(sender); });
//
// The thread starts before the constructor returns; the termination handler runs on the
// user-interface thread after Execute has returned, and the worker then deletes itself.
// Nobody may use the pointer after the handler has run.
#pragma once

#include <cstdint>

#include "flash/flash_records.h"
#include "ui/thread.h"

class Parser : public ui::Thread {
 public:
  // Copies `parameter`, takes its engine pointer, sets FreeOnTerminate and OnTerminate, and
  // then starts the thread, so the handler is in place before the thread can end.
  Parser(const STRUCT_THREAD_PARAMETER& parameter, ui::NotifyEvent onTerminate);

  // The outcome as the engine's flashResult holds it (0 success, 42 a failed ATAPI write, the
  // port-I/O engine's own codes), for the termination handler. Written by Execute, read after
  // it has returned.
  std::uint8_t flashResult = kFlashSucceeded;

 protected:
  void Execute() override;

 private:
  STRUCT_THREAD_PARAMETER parameter_;
  MtkDriver* mtkDriver_ = nullptr;      // set when the record selects the port-I/O engine
  AtapiDevice* atapiDevice_ = nullptr;  // set otherwise
};
