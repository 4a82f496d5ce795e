// The application object: the message loop of the user-interface thread, the main form, the
// title, the application's message box, a thread-safe post, and the command line.
//
//   int main(int argc, char** argv) {
//     ui::App().Initialize(argc, argv);
//     ui::App().Title = "Zephyr";
//     ui::App().CreateForm<TZephyrMain>(&ZephyrMain);
//     ui::App().Run();
//     return 0;
//   }
//
// The front-end (terminal or window) is chosen in Initialize: ZEPHYR_UI=text or window;
// without it, window when DISPLAY is set and the display can be opened, else text.
// The loop never polls: idle, it blocks until a post, a timer or a front-end event.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "ui/component.h"
#include "ui/form.h"

namespace ui {

class FrontEnd;
class Thread;
class Timer;

// What the loop is running at the moment (the terminal front-end uses it to tell changes made
// by timers, whose number depends on timing, from the others).
enum class DispatchKind { kNone, kPost, kTimer, kInput, kPaint };

class Application : public Component {
 public:
  Application();
  ~Application() override;

  // Remembers the command line, makes the calling thread the user-interface thread and starts
  // the front-end. Calling it again does nothing.
  void Initialize(int argc, char** argv);
  // The same with a front-end of the caller's (tests and the terminal harness use it).
  void InitializeWith(std::unique_ptr<FrontEnd> frontEnd, std::vector<std::string> args);
  bool Initialized() const { return frontEnd_ != nullptr; }

  // Creates a form owned by the application; `*reference` is set before the form's
  // constructor runs. The first form created becomes the main form. OnCreate runs after the
  // constructor.
  template <class T, class... Args>
  T* CreateForm(T** reference = nullptr, Args&&... args) {
    void* memory = ::operator new(sizeof(T));
    if (reference != nullptr) *reference = static_cast<T*>(memory);
    T* form = new (memory) T(this, std::forward<Args>(args)...);
    FormCreated(form);
    return form;
  }

  // Shows the main form (unless the application already ends) and runs the loop until
  // Terminate; then waits for the program's threads to finish and frees the forms.
  void Run();
  // Requests the end: the loop ends when control returns to it; the caller goes on to its
  // return. Modal loops end too (their forms return kMrCancel).
  void Terminate();
  bool Terminated() const { return terminated_; }
  // On the user-interface thread: runs everything pending (posts, paints, due timers,
  // front-end events), then returns. On any other thread: does nothing.
  void ProcessMessages();
  // One turn of the loop: runs what is pending, or waits for something to run.
  void HandleMessage();
  // Thread-safe: runs `closure` on the user-interface thread, in posting order.
  void Post(std::function<void()> closure);
  // On the user-interface thread: blocks until something is pending or `machineNanos` of
  // machine time passed. On other threads: sleeps that machine time.
  void WaitMessage(std::int64_t machineNanos);
  // The application's message box (flags as for ui::MessageBoxA: buttons, icon); returns the
  // pressed button's result (kMrOk ...). A null caption shows "Error".
  int MessageBox(const char* text, const char* caption, std::uint32_t flags);

  std::string Title;
  Form* MainForm = nullptr;
  bool ShowMainForm = true;
  // The process's exit status, which the entry returns once Run has ended; the program sets it
  // as it learns the outcome of its work.
  int ExitCode = 0;
  // The one place where a termination by a signal overrides the outcome: once the loop has
  // honoured signal `signal` (held off until it was safe), the exit status is 128 + signal,
  // whatever ExitCode says. The caller requests the end itself.
  void SetTerminatingSignal(int signal) { terminatingSignal_ = signal; }
  // What the entry returns: 128 + the honoured signal, else ExitCode.
  int ExitStatus() const { return terminatingSignal_ > 0 ? 128 + terminatingSignal_ : ExitCode; }

  // The command line given to Initialize (0 is the program path).
  int ParamCount() const;
  std::string ParamStr(int index) const;

  bool IsUiThread() const;
  FrontEnd* frontEnd() const { return frontEnd_.get(); }
  DispatchKind Dispatching() const { return dispatching_; }
  // Counts every run post, paint and input action (not timer ticks).
  std::uint64_t Activity() const { return activity_; }
  // Program threads started whose OnTerminate has not been delivered yet.
  int LiveThreads() const;
  // Of those, the ones running now: not waiting for the user-interface thread (a dialog or a
  // synchronized call carried there).
  int RunningThreads() const;
  const std::vector<Form*>& ShownForms() const { return shown_; }
  // The form that takes input: the innermost modal form, else the last shown form.
  Form* ActiveForm() const;
  const std::vector<Timer*>& Timers() const { return timers_; }
  bool HasPending();

  // Tests: frees every form and component, drops pending posts, waits for threads, closes the
  // front-end and forgets the command line, so that the next test starts afresh.
  void Reset();

  // Bookkeeping used by forms, timers, threads and front-ends.
  void EnsureInitialized();  // a quiet terminal front-end when Initialize was not called
  void RegisterForm(Form* form);
  bool IsForm(const Form* form) const;
  void FormCreated(Form* form);
  void FormShown(Form* form);
  void FormHidden(Form* form);
  void FormDestroyed(Form* form);
  void PushModal(Form* form);
  void PopModal(Form* form);
  void RequestPaint(Form* form);
  void RequestRelease(Form* form);
  void AddTimer(Timer* timer);
  void RemoveTimer(Timer* timer);
  // Threads: the loop counts started threads until their end has been delivered.
  void ThreadStarted();
  void ThreadEnded();
  // Runs `closure` on the user-interface thread even while the application shuts down (the
  // closure checks ShuttingDown itself); `sync` closures also run while the user-interface
  // thread waits in Thread::WaitFor.
  void PostInternal(std::function<void()> closure, bool sync = false);
  // Runs the pending sync closures (Thread::WaitFor on the user-interface thread).
  void RunSyncClosures();
  bool ShuttingDown() const { return shuttingDown_; }
  std::int64_t Now() const;  // machine nanoseconds

 private:
  struct Message {
    std::function<void()> closure;
    bool internal = false;
    bool sync = false;
  };
  bool RunPending();  // true when something ran
  void RunSync(std::function<void()>& closure);
  bool RunOnePost();
  bool RunPaints();
  bool RunTimers();
  void WaitIdle(std::int64_t machineNanosLimit);
  void Shutdown();
  void DrainForShutdown();
  void WakeLocked(std::unique_lock<std::mutex>& lock);

  std::unique_ptr<FrontEnd> frontEnd_;
  std::vector<std::string> args_;
  int terminatingSignal_ = 0;
  std::thread::id uiThread_;
  std::atomic<bool> terminated_{false};
  bool running_ = false;
  std::atomic<bool> shuttingDown_{false};
  DispatchKind dispatching_ = DispatchKind::kNone;
  std::uint64_t activity_ = 0;

  mutable std::mutex mutex_;
  std::deque<Message> posts_;
  std::deque<std::function<void()>> syncs_;
  bool sleeping_ = false;
  bool woken_ = false;
  int liveThreads_ = 0;
  int waitingThreads_ = 0;

  std::vector<Form*> forms_;
  std::vector<Form*> shown_;
  std::vector<Form*> modal_;
  std::vector<Form*> paints_;
  std::vector<Timer*> timers_;
};

// The one application object.
Application& App();

// The command line (0 is the program path).
int ParamCount();
std::string ParamStr(int index);

}  // namespace ui
