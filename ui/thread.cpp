// Program threads: Execute on a std::thread, the end delivered to the user-interface thread.
#include "ui/thread.h"

#include <chrono>
#include <map>
#include <memory>

#include "platform/machine.h"
#include "ui/application.h"

namespace ui {
namespace {

// Live thread objects by serial number, so that a delivery for an object destroyed meanwhile
// finds nothing (an address may be reused, a serial is not).
std::mutex gMutex;
std::map<std::uint64_t, Thread*> gThreads;
std::uint64_t gNextSerial = 1;

Thread* Lookup(std::uint64_t serial) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = gThreads.find(serial);
  return it == gThreads.end() ? nullptr : it->second;
}

}  // namespace

Thread::Thread(bool createSuspended) {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    serial_ = gNextSerial++;
    gThreads[serial_] = this;
  }
  if (!createSuspended) {
    const std::uint64_t serial = serial_;
    App().PostInternal([serial] {
      Thread* thread = Lookup(serial);
      if (thread != nullptr && !App().ShuttingDown()) thread->Start();
    });
  }
}

Thread::~Thread() {
  {
    std::lock_guard<std::mutex> lock(gMutex);
    gThreads.erase(serial_);
  }
  if (thread_.joinable()) {
    terminated_ = true;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  if (counted_.exchange(false)) App().ThreadEnded();
}

void Thread::Start() {
  if (started_.exchange(true)) return;
  counted_ = true;
  App().ThreadStarted();
  thread_ = std::thread([this] { Body(); });
}

void Thread::Body() {
  Execute();
  if (platform::Installed()) platform::Current().clock().BeginIdle(-1);  // its work is done
  // The end is posted before WaitFor can return, so that messages processed after WaitFor
  // include it. The object stays alive until this function returns: both the delivery and the
  // destructor join the thread before anything else touches it.
  const std::uint64_t serial = serial_;
  App().PostInternal([serial] { Delivered(serial); });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  done_.notify_all();
}

void Thread::Delivered(std::uint64_t serial) {
  Thread* thread = Lookup(serial);
  if (thread == nullptr) return;
  if (thread->thread_.joinable()) thread->thread_.join();
  if (thread->counted_.exchange(false)) App().ThreadEnded();
  if (!App().ShuttingDown() && thread->OnTerminate) thread->OnTerminate(thread);
  // OnTerminate may have freed a thread that does not free itself.
  thread = Lookup(serial);
  if (thread != nullptr && thread->FreeOnTerminate) thread->Free();
}

int Thread::WaitFor() {
  if (!started_) return ReturnValue;
  if (App().IsUiThread()) {
    // Synchronize calls of the thread still run meanwhile.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!finished_) {
      lock.unlock();
      App().RunSyncClosures();
      lock.lock();
      done_.wait_for(lock, std::chrono::milliseconds(1), [this] { return finished_.load(); });
    }
  } else {
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return finished_.load(); });
  }
  return ReturnValue;
}

void Thread::Synchronize(const std::function<void()>& method) {
  if (App().IsUiThread()) {
    method();
    return;
  }
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
  };
  auto state = std::make_shared<State>();
  App().PostInternal(
      [state, &method] {
        if (!App().ShuttingDown()) method();
        {
          std::lock_guard<std::mutex> lock(state->mutex);
          state->finished = true;
        }
        state->done.notify_all();
      },
      true);
  std::unique_lock<std::mutex> lock(state->mutex);
  state->done.wait(lock, [&] { return state->finished; });
}

}  // namespace ui
