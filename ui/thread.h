// A program thread. Derive from it and override Execute:
//
//   class Parser : public ui::Thread {
//    public:
//     explicit Parser(Record r) : ui::Thread(true), record_(r) { FreeOnTerminate = true; Start(); }
//    protected:
//     void Execute() override { ... }
//   };
//
// When Execute returns, OnTerminate runs on the user-interface thread (through the message
// loop); then, with FreeOnTerminate, the object is deleted. Nobody may use the pointer of a
// FreeOnTerminate thread after that.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "ui/component.h"
#include "ui/types.h"

namespace ui {

class Thread : public Object {
 public:
  // Suspended: nothing runs until Start. Not suspended: the thread starts when control next
  // returns to the message loop (a constructor cannot run a derived class's Execute safely),
  // or at an earlier Start.
  explicit Thread(bool createSuspended);
  // Waits for a running Execute to return (after asking it to stop through Terminated()).
  ~Thread() override;

  // Starts Execute on a new thread; does nothing when already started.
  void Start();
  // Asks Execute to stop: Terminated() becomes true. Execute decides when to return.
  void Terminate() { terminated_ = true; }
  // Waits until Execute has returned (not for OnTerminate); returns ReturnValue. Must not be
  // called on a FreeOnTerminate thread.
  int WaitFor();
  bool Started() const { return started_; }
  bool Finished() const { return finished_; }

  bool FreeOnTerminate = false;
  NotifyEvent OnTerminate;
  int ReturnValue = 0;

 protected:
  virtual void Execute() = 0;
  bool Terminated() const { return terminated_; }
  // Runs `method` on the user-interface thread and waits for it.
  void Synchronize(const std::function<void()>& method);

 private:
  void Body();
  static void Delivered(std::uint64_t serial);

  std::thread thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::mutex mutex_;
  std::condition_variable done_;
  std::uint64_t serial_ = 0;
  std::atomic<bool> counted_{false};
};

}  // namespace ui
