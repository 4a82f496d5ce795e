// Threads and the loop: posting order across threads, ProcessMessages on a worker, the end of a
// thread delivered on the user-interface thread, freeing, and a transcript that does not depend
// on timing.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/fake_machine.h"
#include "ui/testing/text_session.h"
#include "ui/tests/test_support.h"
#include "ui/ui.h"

namespace ui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A worker that posts `count` numbered closures.
class Poster : public Thread {
 public:
  // Passes true to create the thread suspended, so that a test can build all its workers before
  // the first one runs.
  Poster(int count, std::function<void(int)> step) : Thread(true), count_(count), step_(step) {}

 protected:
  void Execute() override {
    // The closure calls step_ through `this` on the loop's thread, possibly after Execute has
    // returned. The Poster must therefore live until its last closure has run. `i` is copied
    // because the loop goes on changing it.
    for (int i = 0; i < count_; ++i) App().Post([this, i] { step_(i); });
  }

 private:
  int count_;
  std::function<void(int)> step_;
};

// Four workers post 5000 closures each, and the 20000th ends the loop. How the workers interleave
// is left open; what is checked is that each list holds 0 to 4999 in order, with nothing lost or
// repeated.
TEST(Post, KeepsEachThreadsOrderAcrossThreads) {
  testing::TextSession session("");
  constexpr int kWorkers = 4;
  constexpr int kEach = 5000;
  std::vector<std::vector<int>> seen(kWorkers);
  // Needs no lock or atomic, like `seen`: both are changed by the posted closures, which run one
  // after another on the loop's thread.
  int total = 0;
  // Declared after `seen` and `total`, so the workers are destroyed before the data their steps
  // refer to.
  std::vector<std::unique_ptr<Poster>> workers;
  for (int w = 0; w < kWorkers; ++w) {
    // `w` is captured by value, since each worker has to keep its own index after the loop has
    // moved on.
    workers.push_back(std::make_unique<Poster>(kEach, [&, w](int i) {
      seen[static_cast<std::size_t>(w)].push_back(i);
      if (++total == kWorkers * kEach) App().Terminate();
    }));
  }
  for (auto& worker : workers) worker->Start();
  session.Run();
  for (int w = 0; w < kWorkers; ++w) {
    const auto& s = seen[static_cast<std::size_t>(w)];
    ASSERT_EQ(s.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(s[static_cast<std::size_t>(i)], i) << "worker " << w;
  }
}

// The worker posts a closure and then asks for messages to be processed. The closure must stay
// queued until the user-interface thread makes the same call.
TEST(ProcessMessages, OnAWorkerProcessesNothing) {
  testing::TextSession session("");
  std::atomic<bool> ran{false};
  std::atomic<bool> ranOnWorker{false};
  std::thread worker([&] {
    App().Post([&] { ran = true; });
    App().ProcessMessages();
    // Records what the worker saw right after its own call, separately from the state the test
    // finds after the join.
    ranOnWorker = ran.load();
  });
  worker.join();
  EXPECT_FALSE(ranOnWorker);
  EXPECT_FALSE(ran);
  App().ProcessMessages();
  EXPECT_TRUE(ran);
}

// A worker that records where and when things happen.
class Recorder : public Thread {
 public:
  Recorder(std::vector<std::string>* log, std::thread::id ui, bool* destroyed)
      : Thread(true), log_(log), ui_(ui), destroyed_(destroyed) {}
  // Reports the destruction through a flag outside the object, because the test cannot look at the
  // object once it is freed. A null pointer means that nobody wants the report.
  ~Recorder() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }

 protected:
  void Execute() override {
    // Keeps the worker running for a moment after Start, so that its end does not come at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    executedOnWorker = std::this_thread::get_id() != ui_;
    // This is the value that WaitFor returns to the caller.
    ReturnValue = 42;
  }

 public:
  std::vector<std::string>* log_;
  std::thread::id ui_;
  bool* destroyed_;
  bool executedOnWorker = false;
};

// The handler puts all it sees into one string, so a single comparison checks the thread, the
// finished state and the object's lifetime. "alive" in the log and `destroyed` after Run together
// show that the object is freed after its handler, even though that handler ends the loop.
TEST(ThreadEnd, OnTerminateRunsOnTheUiThreadAfterExecuteThenTheObjectIsFreed) {
  testing::TextSession session("");
  std::vector<std::string> log;
  bool destroyed = false;
  const auto ui = std::this_thread::get_id();
  auto* thread = new Recorder(&log, ui, &destroyed);
  thread->FreeOnTerminate = true;
  thread->OnTerminate = [&](Object* sender) {
    auto* self = static_cast<Recorder*>(sender);
    log.push_back(std::string("terminate on ") +
                  (std::this_thread::get_id() == ui ? "ui" : "worker") +
                  (self->Finished() ? ", finished" : "") +
                  (self->executedOnWorker ? ", executed on worker" : "") +
                  (destroyed ? ", freed" : ", alive"));
    App().Terminate();
  };
  thread->Start();
  session.Run();
  EXPECT_THAT(log, ElementsAre("terminate on ui, finished, executed on worker, alive"));
  EXPECT_TRUE(destroyed);
}

// WaitFor returns as soon as the worker has ended, with its 42, but OnTerminate is delivered by
// the following ProcessMessages. The unique_ptr remains the sole owner, so the object must still
// exist after that delivery.
TEST(ThreadEnd, WithoutFreeOnTerminateTheOwnerKeepsTheObject) {
  testing::TextSession session("");
  std::vector<std::string> log;
  bool destroyed = false;
  auto thread = std::make_unique<Recorder>(&log, std::this_thread::get_id(), &destroyed);
  int terminates = 0;
  thread->OnTerminate = [&](Object*) { ++terminates; };
  thread->Start();
  EXPECT_EQ(thread->WaitFor(), 42);
  App().ProcessMessages();
  EXPECT_EQ(terminates, 1);
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(App().LiveThreads(), 0);
}

// The worker has ended but its end is still waiting in the queue when the object is deleted.
// ProcessMessages must then leave out the handler and not touch the object, yet still take the
// thread off the live count.
TEST(ThreadEnd, AnObjectDestroyedBeforeItsEndIsDeliveredGetsNoOnTerminate) {
  testing::TextSession session("");
  std::vector<std::string> log;
  bool destroyed = false;
  auto* thread = new Recorder(&log, std::this_thread::get_id(), &destroyed);
  int terminates = 0;
  thread->OnTerminate = [&](Object*) { ++terminates; };
  thread->Start();
  thread->WaitFor();
  delete thread;
  App().ProcessMessages();
  EXPECT_EQ(terminates, 0);
  EXPECT_EQ(App().LiveThreads(), 0);
}

class Counter : public Thread {
 public:
  explicit Counter(bool suspended, std::atomic<int>* runs) : Thread(suspended), runs_(runs) {}

 protected:
  // Runs on the worker's own thread, which is why the counter is atomic.
  void Execute() override { ++*runs_; }

 private:
  std::atomic<int>* runs_;
};

// A thread created with false does not run from its constructor but once the loop runs. That
// leaves time to set OnTerminate on the next line. The count of 1 comes from `running`;
// `suspended` is destroyed without having been started.
TEST(ThreadStart, SuspendedWaitsForStartRunningStartsFromTheLoop) {
  testing::TextSession session("");
  std::atomic<int> runs{0};
  auto suspended = std::make_unique<Counter>(true, &runs);
  auto running = std::make_unique<Counter>(false, &runs);
  running->OnTerminate = [](Object*) { App().Terminate(); };
  session.Run();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(suspended->Started());
  EXPECT_TRUE(running->Finished());
}

class Syncing : public Thread {
 public:
  Syncing() : Thread(true) {}
  std::thread::id ranOn;

 protected:
  void Execute() override {
    // The worker waits here until the closure has run on the user-interface thread, so ranOn is
    // set before Execute returns.
    Synchronize([this] { ranOn = std::this_thread::get_id(); });
  }
};

// Both threads wait here: the worker for its synchronized call, the user-interface thread for the
// worker. This would be a deadlock if WaitFor did not run synchronized calls while it waits.
TEST(ThreadSynchronize, RunsOnTheUiThreadEvenWhileItWaitsForTheThread) {
  testing::TextSession session("");
  Syncing thread;
  thread.Start();
  thread.WaitFor();  // on the user-interface thread: the synchronized call still runs
  EXPECT_EQ(thread.ranOn, std::this_thread::get_id());
  // Lets the loop deliver the thread's end while the object on the stack still exists.
  App().ProcessMessages();
}

class Asking : public Thread {
 public:
  Asking() : Thread(true) {}
  std::atomic<int> answer{-1};

 protected:
  void Execute() override {
    // Blocks the worker until the box, shown on the user-interface thread, has been answered, so
    // `answer` is set before OnTerminate runs.
    answer = MessageBoxA("Could not find the ASPI manager.",
                         "GetASPISupportInfo:", kMbOk | kMbIconError);
  }
};

// OnTerminate ends the loop, which therefore keeps running until the worker has its answer. The
// expected text includes "> OK", which shows that the typed line went to the box.
TEST(MessageBoxFromAWorker, IsShownByTheUiThreadAndAnswered) {
  testing::TextSession session("OK\n");
  Asking thread;
  thread.OnTerminate = [](Object*) { App().Terminate(); };
  thread.Start();
  session.Run();
  EXPECT_EQ(thread.answer, kMrOk);
  EXPECT_THAT(session.Transcript(),
              HasSubstr("== box error: GetASPISupportInfo:\n   Could not find the ASPI manager.\n"
                        "   buttons: [OK] (Enter) (Esc)\n> OK\n"));
}

// A worker that asks one box after another: each question reaches the loop just as the worker
// starts to wait for it, so a loop that counted the worker as still running would wait for
// input forever.
class AskingOften : public Thread {
 public:
  explicit AskingOften(int count) : Thread(true), count_(count) {}
  std::atomic<int> answered{0};

 protected:
  void Execute() override {
    for (int i = 0; i < count_; ++i) {
      // Any answer other than OK lowers the total, so one question that was closed or lost shows
      // up in the comparison with kCount.
      if (MessageBoxA("Again?", "Question", kMbOkCancel) == kMrOk) ++answered;
    }
  }

 private:
  int count_;
};

// The input has exactly one "OK" for each of the 200 questions. The transcript is printed on
// failure to show where the sequence broke.
TEST(MessageBoxFromAWorker, ManyInARowAreEachAnswered) {
  constexpr int kCount = 200;
  std::string answers;
  for (int i = 0; i < kCount; ++i) answers += "OK\n";
  testing::TextSession session(answers);
  AskingOften thread(kCount);
  thread.OnTerminate = [](Object*) { App().Terminate(); };
  thread.Start();
  session.Run();
  EXPECT_EQ(thread.answered, kCount) << session.Transcript();
}

class Sleeper : public Thread {
 public:
  explicit Sleeper(bool* destroyed) : Thread(true), destroyed_(destroyed) {}
  ~Sleeper() override { *destroyed_ = true; }

 protected:
  // Long enough that the thread is still busy when the test calls Terminate right after Start.
  void Execute() override { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

 private:
  bool* destroyed_;
};

// Terminate is called before Run, so Run goes straight to shutting down. It must wait out the
// worker's 50 ms and free the object because of FreeOnTerminate, but without calling the handler.
TEST(Shutdown, WaitsForRunningThreadsAndFreesThemWithoutOnTerminate) {
  testing::TextSession session("");
  bool destroyed = false;
  int terminates = 0;
  auto* thread = new Sleeper(&destroyed);
  thread->FreeOnTerminate = true;
  thread->OnTerminate = [&](Object*) { ++terminates; };
  thread->Start();
  App().Terminate();
  session.Run();
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(terminates, 0);
}

TEST(WaitMessage, OnAWorkerSleepsMachineTime) {
  // The factor makes machine time pass 100 times faster than real time. The machine is installed
  // before the session is created, so the session already runs on its clock.
  platform::testing::FakeMachine machine(100.0);
  platform::testing::ScopedMachine scoped(&machine);
  testing::TextSession session("");
  std::int64_t slept = 0;
  std::thread worker([&] {
    const std::int64_t before = machine.clockFake().MachineNanos();
    App().WaitMessage(2'000'000'000);  // 2 s of machine time, 20 ms real
    // A plain integer is enough, because the test reads it after the join. The check allows more
    // than 2 s, since a sleeping thread may wake late.
    slept = machine.clockFake().MachineNanos() - before;
  });
  worker.join();
  EXPECT_GE(slept, 2'000'000'000);
}

// A flash-like run: a worker runs for a random time while a 10 ms timer writes progress; the
// worker's end shows the result. The transcript must be the same whatever the timing.
class Flash : public Thread {
 public:
  explicit Flash(int ms) : Thread(true), ms_(ms) {}

 protected:
  void Execute() override { std::this_thread::sleep_for(std::chrono::milliseconds(ms_)); }

 private:
  int ms_;
};

class FlashWindow : public Form {
 public:
  // A click on Update starts the worker and the timer. Each tick moves the bar and rewrites the
  // label, until the worker's end stops the timer, fills the bar and shows the result. All the
  // handlers run on the user-interface thread, so they can change the controls without locking.
  FlashWindow(Component* owner, int workMs) : Form(owner, "ZephyrMain"), workMs_(workMs) {
    SetCaption("Zephyr");
    message = new Label(this, "lblMsg");
    bar = new ProgressBar(this, "pbar");
    bar->SetMax(360);
    bar->SetStep(1);
    timer = new Timer(this, "tmr");
    // The timer must not tick before Update is pressed.
    timer->SetEnabled(false);
    timer->SetInterval(10);
    timer->OnTimer = [this](Object*) {
      bar->StepIt();
      // The number of dots is the last digit of the position: 23 gives three dots and 30 gives
      // none.
      message->SetCaption("Programming " +
                          std::string(static_cast<std::size_t>(bar->Position() % 10), '.'));
    };
    update = new Button(this, "cmdUpdate");
    update->SetCaption("&Update");
    update->OnClick = [this](Object*) {
      auto* worker = new Flash(workMs_);
      worker->FreeOnTerminate = true;
      worker->OnTerminate = [this](Object*) {
        // Stopped first, because ProcessMessages and the dialog below both run the loop, and a
        // late tick would overwrite the captions with "Programming".
        timer->SetEnabled(false);
        bar->SetPosition(bar->Max());
        message->SetCaption("Inquiry ...");
        // Gives the loop a turn while the label says "Inquiry ...". Without it "Done." would
        // replace that text before it could reach the transcript.
        App().ProcessMessages();
        message->SetCaption("Done.");
        MessageDlg("Firmware has been updated successfully !", MsgDlgType::kInformation,
                   MsgDlgBtn::kOk);
        App().Terminate();
      };
      // The worker may finish before the next two lines, but its end is delivered through the loop
      // and so cannot run until this click handler has returned. Otherwise the timer could be
      // enabled after it had been stopped for good.
      worker->Start();
      update->SetEnabled(false);
      timer->SetEnabled(true);
    };
  }
  Label* message;
  ProgressBar* bar;
  Timer* timer;
  Button* update;

 private:
  int workMs_;
};

TEST(Transcript, DoesNotDependOnTimingOfThreadsAndTimers) {
  // A fixed seed gives the same work times on each run of the test, between 20 and 79 ms.
  std::mt19937 random(7);
  std::string first;
  for (int run = 0; run < 4; ++run) {
    const int workMs = 20 + static_cast<int>(random() % 60);
    // "OK" is for the box the worker's end shows: it must not be read by the main window
    // while the worker runs.
    testing::TextSession session("Update\nOK\n");
    App().CreateForm<FlashWindow>(nullptr, workMs);
    session.Run();
    const std::string transcript = session.Transcript();
    // How many ticks happen depends on the work time, so no progress text may appear in the
    // transcript.
    EXPECT_THAT(transcript, ::testing::Not(HasSubstr("Programming")));
    // The label's line stands before the bar's although the handler sets the bar first, so changes
    // within one turn are not simply listed in the order they were made.
    EXPECT_THAT(transcript, HasSubstr("ZephyrMain.cmdUpdate: disabled\n"
                                      "ZephyrMain.lblMsg: Inquiry ...\n"
                                      "ZephyrMain.pbar: 100 % (360/360)\n"
                                      "ZephyrMain.lblMsg: Done.\n"
                                      "== dialog information: Information\n"));
    EXPECT_THAT(transcript, HasSubstr("> OK\n== end\n"));
    if (run == 0) {
      // The first run serves as the reference for the other three, which have different work
      // times.
      first = transcript;
    } else {
      EXPECT_EQ(transcript, first) << "work " << workMs << " ms";
    }
  }
}

// The page can change no earlier than the first tick after `completed` is set, while "Later" is
// ready in the input from the start. The answer must wait for that tick, or the dialog would end
// with the old page still showing.
TEST(Answers, WaitUntilRunningTimersHaveTicked) {
  // The wizard polls a flag once a second and shows its last page; a dialog open at that
  // time is answered only after the page has been built.
  platform::testing::FakeMachine machine(50.0);
  platform::testing::ScopedMachine scoped(&machine);
  testing::TextSession session("Later\n");
  auto* wizard = App().CreateForm<Form>();
  wizard->SetName("MainCV");
  auto* page = new Label(wizard, "lblMessage");
  page->SetCaption("Waiting for the update operation to complete.");
  // Set by the posted closure and read by the timer, both on the loop's thread, so it needs no
  // atomic.
  bool completed = false;
  auto* poll = new Timer(wizard, "tmrT1");
  poll->SetInterval(1000);
  poll->OnTimer = [&](Object*) {
    if (completed) page->SetCaption("Firmware update complete.");
  };
  App().Post([&] {
    // Set before the dialog opens, so the next tick, which comes while the modal loop runs,
    // already finds it true.
    completed = true;
    auto* reboot = new test::QuestionForm(&App(), "Reboot");
    reboot->yes->SetCaption("Now");
    reboot->no->SetCaption("Later");
    reboot->ShowModal();
    reboot->Free();
    App().Terminate();
  });
  session.Run();
  const std::string transcript = session.Transcript();
  const auto built = transcript.find("MainCV.lblMessage: Firmware update complete.");
  const auto answered = transcript.find("> Later");
  // Both texts must be present before their positions are compared, since npos is the largest
  // value and would make a missing answer look like a late one.
  ASSERT_NE(built, std::string::npos) << transcript;
  ASSERT_NE(answered, std::string::npos) << transcript;
  EXPECT_LT(built, answered);
}

}  // namespace
}  // namespace ui
