// The application object: the message loop, posts, paints, timers, modal bookkeeping and the
// end of the application.
#include "ui/application.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/machine.h"
#include "platform/process_end.h"
#include "ui/controls.h"
#include "ui/dialogs.h"
#include "ui/frontend.h"
#include "ui/message_form.h"
#include "ui/termination.h"
#include "ui/text/text_frontend.h"
#include "ui/window/window_frontend.h"

namespace ui {
namespace {

std::int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The real duration of `machineNanos` of machine time.
std::int64_t RealFor(std::int64_t machineNanos) {
  if (machineNanos <= 0) return 0;
  if (!platform::Installed()) return machineNanos;
  return platform::Current().clock().RealNanos(machineNanos);
}

// The termination requests: every signal whose default action ends or stops the process, but
// those that cannot be caught (SIGKILL, SIGSTOP) and those that mean the program itself is
// broken (SIGSEGV, SIGABRT, ...). SIGPIPE is not among them: it is ignored
// (ui/standard_streams.h).
constexpr int kTerminationSignals[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1,
                                       SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU,
                                       SIGXFSZ, SIGIO,   SIGTSTP,   SIGTTIN, SIGTTOU};

// The requests whose default action stops the process rather than ending it.
bool Stops(int signal) {
  return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

// What the loop knows of the requests and the flash; user-interface thread only.
struct Termination {
  int signalFd = -1;      // the requests, when they are blocked
  bool flashing = false;  // between BeginFlash and EndFlash
  int waiting = 0;        // the request that waits for the flash's end
  bool endAfter = false;  // the display went away: end once the flash has
  std::string oomScore;   // the process's oom_score_adj before the flash, when it was changed
};
Termination gTermination;

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kTerminationSignals) sigaddset(&set, signal);
  return set;
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGTERM:
      return "SIGTERM";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGALRM:
      return "SIGALRM";
    case SIGVTALRM:
      return "SIGVTALRM";
    case SIGPROF:
      return "SIGPROF";
    case SIGXCPU:
      return "SIGXCPU";
    case SIGXFSZ:
      return "SIGXFSZ";
    case SIGIO:
      return "SIGIO";
    case SIGTSTP:
      return "SIGTSTP";
    case SIGTTIN:
      return "SIGTTIN";
    case SIGTTOU:
      return "SIGTTOU";
    default:
      return "a signal";
  }
}

// The out-of-memory killer's choice of this process while a flash runs: as root the last
// (-1000), the value before put back after. Without the right the write fails and nothing
// changes.
void SetOomScore(const std::string& value, std::string* before) {
  const char* path = "/proc/self/oom_score_adj";
  if (before != nullptr) {
    before->clear();
    const int in = ::open(path, O_RDONLY | O_CLOEXEC);
    if (in < 0) return;
    char text[32];
    const ssize_t n = ::read(in, text, sizeof(text) - 1);
    ::close(in);
    if (n <= 0) return;
    std::string old(text, static_cast<std::size_t>(n));
    while (!old.empty() && (old.back() == '\n' || old.back() == ' ')) old.pop_back();
    if (old == value) return;
    *before = old;
  }
  const int out = ::open(path, O_WRONLY | O_CLOEXEC);
  if (out < 0) {
    if (before != nullptr) before->clear();
    return;
  }
  const bool written =
      ::write(out, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  ::close(out);
  if (!written && before != nullptr) before->clear();
}

// Lets `signal` act as the system would have it act: unblocked in this thread and raised for it
// alone (the other threads keep it blocked). A stop returns once the process is continued, with
// the request blocked again.
void ActAsTheSystemWould(int signal) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  if (!Stops(signal)) {
    // The process ends: what is due at its end is done first.
    platform::RunProcessEnd();
    std::fflush(nullptr);
  }
  // The default action, whatever a library may have set (an ignored request never arrives).
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  struct sigaction before {};
  ::sigaction(signal, &byDefault, &before);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
  ::sigaction(signal, &before, nullptr);
  // Still here after an ending request: it could not act. End as it asked.
  if (!Stops(signal)) ::_exit(128 + signal);
}

void OnSignal(int signal) {
  Termination& t = gTermination;
  if (!t.flashing) {
    ActAsTheSystemWould(signal);
    return;
  }
  // The first request decides; a second one changes nothing.
  if (t.waiting != 0) return;
  t.waiting = signal;
  std::fprintf(stderr,
               "zephyr: %s received during a firmware flash: the program %s when the flash is "
               "done\n",
               SignalName(signal), Stops(signal) ? "stops" : "ends");
  std::fflush(stderr);
}

// Reads the requests that arrived, and acts on each or remembers it.
void PollSignals() {
  if (gTermination.signalFd < 0) return;
  signalfd_siginfo info;
  while (::read(gTermination.signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    // A write of this process past the file-size limit: the write failed with EFBIG, which its
    // writer handles (the trace stops); it is no request to end.
    if (info.ssi_signo == SIGXFSZ && info.ssi_pid == static_cast<std::uint32_t>(::getpid()))
      continue;
    OnSignal(static_cast<int>(info.ssi_signo));
  }
}

// After the flash: the request that waited, or the end a lost display asks for.
void HonourWaitingRequest() {
  Termination& t = gTermination;
  const int signal = t.waiting;
  t.waiting = 0;
  if (Stops(signal) && !t.endAfter) {
    ActAsTheSystemWould(signal);
    return;
  }
  App().Terminate();
}

std::string ProgramPath(const char* argv0) {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  const std::string deleted = " (deleted)";
  if (n > 0) {
    const std::string path(buffer, static_cast<std::size_t>(n));
    // A file with no name left (the sealed copy the root helper runs of a user's updater):
    // the name it was started by, which is the file the user has.
    const bool named = path.size() <= deleted.size() ||
                       path.compare(path.size() - deleted.size(), deleted.size(), deleted) != 0;
    if (named || argv0 == nullptr || argv0[0] != '/') return path;
  }
  return argv0 != nullptr ? argv0 : "";
}

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Created with the front-end, whichever it is (windows, terminal, unattended), when main
// blocked the requests for every thread.
void OpenTerminationSignalFd() {
  if (gTermination.signalFd >= 0) return;
  sigset_t blocked;
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  for (int signal : kTerminationSignals)
    if (sigismember(&blocked, signal) != 1) return;
  const sigset_t wanted = TerminationSet();
  gTermination.signalFd = ::signalfd(-1, &wanted, SFD_NONBLOCK | SFD_CLOEXEC);
}

void TerminalRequest(int signal) {
  OnSignal(signal);
}

int TerminationSignalFd() {
  return gTermination.signalFd;
}

void BeginFlash() {
  if (gTermination.flashing) return;
  // A request that came before the flash, not read yet, acts as it would have then.
  PollSignals();
  gTermination.flashing = true;
  SetOomScore("-1000", &gTermination.oomScore);
}

void EndFlash() {
  Termination& t = gTermination;
  if (!t.flashing) return;
  // A request that came during the flash while the loop was busy (a drive wait of the
  // completion) waits like the others.
  PollSignals();
  t.flashing = false;
  if (!t.oomScore.empty()) SetOomScore(t.oomScore, nullptr);
  t.oomScore.clear();
  if (t.waiting == 0 && !t.endAfter) return;
  if (t.waiting != 0 && !Stops(t.waiting)) App().SetTerminatingSignal(t.waiting);
  // Honoured where control next reaches a loop: the report's message box is shown first. Also
  // while the application shuts down.
  App().PostInternal(HonourWaitingRequest);
}

bool Flashing() {
  return gTermination.flashing;
}

void EndAfterFlash() {
  gTermination.endAfter = true;
}

Application::Application() = default;

Application::~Application() = default;

Application& App() {
  // Never destroyed: forms, threads and front-ends are finished by Run or Reset, and nothing
  // at process exit may depend on the order of static destructors.
  static Application* app = new Application;
  return *app;
}

int ParamCount() {
  return App().ParamCount();
}

std::string ParamStr(int index) {
  return App().ParamStr(index);
}

void Application::Initialize(int argc, char** argv) {
  if (frontEnd_) return;
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  if (args.empty()) args.emplace_back();
  args[0] = ProgramPath(argc > 0 ? argv[0] : nullptr);

  const char* env = std::getenv("ZEPHYR_UI");
  const std::string choice = env != nullptr ? env : "";
  const char* display = std::getenv("DISPLAY");
  std::unique_ptr<FrontEnd> fe;
  if (choice == "window" || (choice.empty() && display != nullptr && *display != '\0')) {
    std::string error;
    fe = MakeWindowFrontEnd(&error);
    if (!fe) {
      // Said also when the window was only expected (a start from the desktop): a root re-run
      // whose display cookie was not passed on cannot open the display.
      const char* cookie = std::getenv("XAUTHORITY");
      if (cookie == nullptr || cookie[0] == '\0') error += " (no display cookie: XAUTHORITY unset)";
      std::fprintf(stderr, "zephyr: no window front-end (%s); using the terminal\n", error.c_str());
    }
  } else if (!choice.empty() && choice != "text") {
    std::fprintf(stderr, "zephyr: ZEPHYR_UI=%s is neither text nor window; using the terminal\n",
                 choice.c_str());
  }
  if (!fe) fe = MakeTextFrontEnd(TextOptions::Console());
  InitializeWith(std::move(fe), std::move(args));
}

void Application::InitializeWith(std::unique_ptr<FrontEnd> frontEnd,
                                 std::vector<std::string> args) {
  if (frontEnd_ || !frontEnd) return;
  OpenTerminationSignalFd();
  uiThread_ = std::this_thread::get_id();
  args_ = std::move(args);
  if (args_.empty()) args_.emplace_back("zephyr");
  frontEnd_ = std::move(frontEnd);
}

void Application::EnsureInitialized() {
  if (frontEnd_) return;
  InitializeWith(MakeTextFrontEnd(TextOptions::Quiet()), {"zephyr"});
}

bool Application::IsUiThread() const {
  return frontEnd_ != nullptr && std::this_thread::get_id() == uiThread_;
}

int Application::ParamCount() const {
  return args_.empty() ? 0 : static_cast<int>(args_.size()) - 1;
}

std::string Application::ParamStr(int index) const {
  if (index < 0 || index >= static_cast<int>(args_.size())) return {};
  return args_[static_cast<std::size_t>(index)];
}

std::int64_t Application::Now() const {
  return platform::Installed() ? platform::Current().clock().MachineNanos() : SteadyNanos();
}

// ---- posting ----

void Application::WakeLocked(std::unique_lock<std::mutex>& lock) {
  if (!sleeping_ || woken_) return;
  woken_ = true;
  FrontEnd* fe = frontEnd_.get();
  lock.unlock();
  if (fe != nullptr) fe->Wake();
}

void Application::Post(std::function<void()> closure) {
  if (!closure) return;
  std::unique_lock<std::mutex> lock(mutex_);
  posts_.push_back({std::move(closure), false});
  WakeLocked(lock);
}

void Application::PostInternal(std::function<void()> closure, bool sync) {
  if (!closure) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (sync) {
    syncs_.push_back(std::move(closure));
  } else {
    posts_.push_back({std::move(closure), true});
  }
  WakeLocked(lock);
}

void Application::ThreadStarted() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++liveThreads_;
}

// The count of running threads decides whether the idle loop may ask for input, so a change
// that can let it ask wakes a loop that went to sleep while a thread still ran.
void Application::ThreadEnded() {
  std::unique_lock<std::mutex> lock(mutex_);
  --liveThreads_;
  WakeLocked(lock);
}

int Application::RunningThreads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::max(0, liveThreads_ - waitingThreads_);
}

int Application::LiveThreads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return liveThreads_;
}

bool Application::HasPending() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!posts_.empty() || !syncs_.empty()) return true;
  }
  if (!paints_.empty()) return true;
  const std::int64_t now = Now();
  for (Timer* timer : timers_) {
    if (timer->Active() && timer->Due() <= now) return true;
  }
  return false;
}

// ---- the loop ----

namespace {
// Sets what the loop dispatches for the length of one dispatch.
class DispatchScope {
 public:
  DispatchScope(DispatchKind& slot, DispatchKind kind) : slot_(slot), previous_(slot) {
    slot_ = kind;
  }
  ~DispatchScope() { slot_ = previous_; }

 private:
  DispatchKind& slot_;
  DispatchKind previous_;
};
}  // namespace

void Application::RunSyncClosures() {
  std::deque<std::function<void()>> syncs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    syncs.swap(syncs_);
  }
  for (auto& closure : syncs) RunSync(closure);
}

// A sync closure's thread waits for it to return: while it runs that thread does not count as
// running, before and after it does. Counting here on the user-interface thread, and not in the
// waiting thread, leaves no moment in which the loop could take a thread that is about to post
// or about to go on for a quiet one.
void Application::RunSync(std::function<void()>& closure) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++waitingThreads_;
  }
  {
    DispatchScope d(dispatching_, DispatchKind::kPost);
    ++activity_;
    closure();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  --waitingThreads_;
}

bool Application::RunOnePost() {
  Message message;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!syncs_.empty()) {
      message.closure = std::move(syncs_.front());
      message.internal = true;
      message.sync = true;
      syncs_.pop_front();
    } else if (!posts_.empty()) {
      message = std::move(posts_.front());
      posts_.pop_front();
    } else {
      return false;
    }
  }
  if (shuttingDown_ && !message.internal) return true;
  if (message.sync) {
    RunSync(message.closure);
  } else {
    DispatchScope d(dispatching_, DispatchKind::kPost);
    ++activity_;
    message.closure();
  }
  if (frontEnd_) frontEnd_->Flush(false);
  return true;
}

bool Application::RunPaints() {
  if (paints_.empty()) return false;
  std::vector<Form*> paints;
  paints.swap(paints_);
  for (Form* form : paints) {
    if (!IsForm(form) || !form->Visible()) continue;
    DispatchScope d(dispatching_, DispatchKind::kPaint);
    ++activity_;
    form->Paint();
  }
  if (frontEnd_) frontEnd_->Flush(false);
  return true;
}

bool Application::RunTimers() {
  if (timers_.empty()) return false;
  const std::int64_t now = Now();
  bool fired = false;
  const std::vector<Timer*> timers = timers_;
  for (Timer* timer : timers) {
    if (std::find(timers_.begin(), timers_.end(), timer) == timers_.end()) continue;
    if (!timer->Active() || timer->Due() > now) continue;
    DispatchScope d(dispatching_, DispatchKind::kTimer);
    timer->Fire();
    fired = true;
  }
  return fired;
}

bool Application::RunPending() {
  PollSignals();
  if (RunOnePost()) return true;
  if (RunPaints()) return true;
  if (RunTimers()) return true;
  return frontEnd_ && frontEnd_->Dispatch();
}

void Application::HandleMessage() {
  EnsureInitialized();
  if (!IsUiThread()) return;
  if (RunPending()) return;
  if (terminated_) return;
  bool acted = false;
  {
    DispatchScope d(dispatching_, DispatchKind::kInput);
    acted = frontEnd_->Idle();
  }
  if (acted) {
    ++activity_;
    frontEnd_->Flush(false);
    return;
  }
  WaitIdle(-1);
}

void Application::WaitIdle(std::int64_t machineNanosLimit) {
  if (terminated_ && !shuttingDown_) return;
  const std::int64_t now = Now();
  std::int64_t wakeAt = machineNanosLimit >= 0 ? now + machineNanosLimit : LLONG_MAX;
  for (Timer* timer : timers_) {
    if (timer->Active()) wakeAt = std::min(wakeAt, timer->Due());
  }
  std::int64_t real = -1;
  if (wakeAt != LLONG_MAX) real = RealFor(std::max<std::int64_t>(0, wakeAt - now));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!posts_.empty() || !syncs_.empty() || !paints_.empty()) return;
    sleeping_ = true;
    woken_ = false;
  }
  if (real != 0) {
    const std::int64_t until = wakeAt == LLONG_MAX ? -1 : wakeAt;
    if (platform::Installed()) platform::Current().clock().BeginIdle(until);
    frontEnd_->Wait(real);
    if (platform::Installed()) platform::Current().clock().EndIdle(until);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  sleeping_ = false;
}

void Application::WaitMessage(std::int64_t machineNanos) {
  if (IsUiThread()) {
    if (HasPending()) return;
    WaitIdle(std::max<std::int64_t>(0, machineNanos));
    return;
  }
  if (machineNanos <= 0) return;
  if (platform::Installed()) {
    const std::int64_t ms = (machineNanos + 999999) / 1000000;
    platform::Current().clock().Sleep(
        static_cast<std::uint32_t>(std::min<std::int64_t>(ms, 0x7FFFFFFF)));
  } else {
    std::this_thread::sleep_for(std::chrono::nanoseconds(machineNanos));
  }
}

void Application::ProcessMessages() {
  if (!IsUiThread()) return;
  PollSignals();
  // Each timer fires at most once per call, as a timer message is made only once per pass.
  const std::int64_t start = Now();
  while (true) {
    if (RunOnePost() || RunPaints()) continue;
    bool fired = false;
    const std::vector<Timer*> timers = timers_;
    for (Timer* timer : timers) {
      if (std::find(timers_.begin(), timers_.end(), timer) == timers_.end()) continue;
      if (!timer->Active() || timer->Due() > start) continue;
      DispatchScope d(dispatching_, DispatchKind::kTimer);
      timer->Fire();
      fired = true;
    }
    if (fired) continue;
    if (frontEnd_->Dispatch()) continue;
    break;
  }
  frontEnd_->Flush(false);
}

void Application::Terminate() {
  terminated_ = true;
  std::unique_lock<std::mutex> lock(mutex_);
  WakeLocked(lock);
}

void Application::Run() {
  EnsureInitialized();
  if (!IsUiThread() || running_) return;
  running_ = true;
  if (!terminated_ && MainForm != nullptr && ShowMainForm && IsForm(MainForm)) MainForm->Show();
  while (!terminated_) HandleMessage();
  // A request that came after the loop's last look acts as it would have in the loop.
  PollSignals();
  Shutdown();
  running_ = false;
}

void Application::DrainForShutdown() {
  while (true) {
    while (RunOnePost()) {
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (liveThreads_ == 0 && posts_.empty() && syncs_.empty()) return;
      sleeping_ = true;
      woken_ = false;
    }
    if (frontEnd_) {
      frontEnd_->Wait(10000000);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    sleeping_ = false;
  }
}

void Application::Shutdown() {
  frontEnd_->Flush(true);
  shuttingDown_ = true;
  DrainForShutdown();
  DestroyComponents();
  paints_.clear();
  MainForm = nullptr;
  shuttingDown_ = false;
  frontEnd_->Finish();
}

void Application::Reset() {
  terminated_ = true;
  shuttingDown_ = true;
  DrainForShutdown();
  DestroyComponents();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posts_.clear();
    syncs_.clear();
  }
  if (frontEnd_) frontEnd_->Finish();
  frontEnd_.reset();
  args_.clear();
  uiThread_ = {};
  running_ = false;
  shuttingDown_ = false;
  dispatching_ = DispatchKind::kNone;
  activity_ = 0;
  gTermination.flashing = false;
  gTermination.waiting = 0;
  gTermination.endAfter = false;
  MainForm = nullptr;
  ShowMainForm = true;
  ExitCode = 0;
  terminatingSignal_ = 0;
  Title.clear();
  shown_.clear();
  modal_.clear();
  paints_.clear();
  terminated_ = false;
}

// ---- forms ----

void Application::RegisterForm(Form* form) {
  forms_.push_back(form);
}

bool Application::IsForm(const Form* form) const {
  return std::find(forms_.begin(), forms_.end(), form) != forms_.end();
}

void Application::FormCreated(Form* form) {
  form->AfterConstruction();
  if (MainForm == nullptr && IsForm(form)) MainForm = form;
}

void Application::FormShown(Form* form) {
  shown_.erase(std::remove(shown_.begin(), shown_.end(), form), shown_.end());
  shown_.push_back(form);
  if (frontEnd_) frontEnd_->FormShown(*form);
}

void Application::FormHidden(Form* form) {
  shown_.erase(std::remove(shown_.begin(), shown_.end(), form), shown_.end());
  if (frontEnd_) frontEnd_->FormHidden(*form);
}

void Application::FormDestroyed(Form* form) {
  forms_.erase(std::remove(forms_.begin(), forms_.end(), form), forms_.end());
  shown_.erase(std::remove(shown_.begin(), shown_.end(), form), shown_.end());
  modal_.erase(std::remove(modal_.begin(), modal_.end(), form), modal_.end());
  paints_.erase(std::remove(paints_.begin(), paints_.end(), form), paints_.end());
  if (MainForm == form) MainForm = nullptr;
}

void Application::PushModal(Form* form) {
  modal_.push_back(form);
}

void Application::PopModal(Form* form) {
  modal_.erase(std::remove(modal_.begin(), modal_.end(), form), modal_.end());
}

Form* Application::ActiveForm() const {
  if (!modal_.empty()) return modal_.back();
  return shown_.empty() ? nullptr : shown_.back();
}

void Application::RequestPaint(Form* form) {
  if (std::find(paints_.begin(), paints_.end(), form) == paints_.end()) paints_.push_back(form);
}

void Application::RequestRelease(Form* form) {
  PostInternal([this, form] {
    if (IsForm(form)) form->Free();
  });
}

void Application::AddTimer(Timer* timer) {
  timers_.push_back(timer);
}

void Application::RemoveTimer(Timer* timer) {
  timers_.erase(std::remove(timers_.begin(), timers_.end(), timer), timers_.end());
}

int Application::MessageBox(const char* text, const char* caption, std::uint32_t flags) {
  return ShowMessageBox(text, caption, flags, true);
}

}  // namespace ui
