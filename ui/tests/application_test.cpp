// The message loop: when Terminate takes effect, what ProcessMessages runs, the main form,
// timers on the machine clock, waiting without polling, and the command line.
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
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
using ::testing::Not;

// Both messages are queued before the loop starts. Terminated() is already true inside the first
// handler, although the loop ends only after that handler returns.
TEST(Terminate, TakesEffectWhenControlReturnsToTheLoop) {
  testing::TextSession session("");
  std::vector<std::string> log;
  App().Post([&] {
    App().Terminate();
    log.push_back(App().Terminated() ? "terminated, going on" : "not yet");
  });
  App().Post([&] { log.push_back("next message"); });
  session.Run();
  // The requesting code runs to its return; the loop then dispatches nothing more.
  EXPECT_THAT(log, ElementsAre("terminated, going on"));
}

TEST(Terminate, EndsAModalLoopWithCancelAndTheCallerGoesOn) {
  testing::TextSession session("");
  int result = -1;
  bool after = false;
  App().Post([&] {
    auto* question = new test::QuestionForm(&App());
    // OnShow posts the request instead of calling Terminate itself, so that it arrives as a
    // message while the modal loop is running.
    question->OnShow = [](Object*) { App().Post([] { App().Terminate(); }); };
    result = question->ShowModal();
    after = true;
    // The form is freed by the code that created it, after ShowModal has returned and its result
    // has been stored.
    question->Free();
  });
  session.Run();
  EXPECT_EQ(result, kMrCancel);
  EXPECT_TRUE(after);
}

// A main form whose constructor ends the application, as a failed start-up does.
class EndingForm : public Form {
 public:
  // The handlers are set before Terminate and ProcessMessages, so a form shown by either call
  // would leave "show" in the log. The log belongs to the test and must outlive the form.
  EndingForm(Component* owner, std::vector<std::string>* log) : Form(owner, "Ending"), log_(log) {
    OnShow = [this](Object*) { log_->push_back("show"); };
    OnDestroy = [this](Object*) { log_->push_back("destroy " + Name()); };
    App().Terminate();
    App().ProcessMessages();
  }

 private:
  std::vector<std::string>* log_;
};

TEST(Terminate, RequestedByTheMainFormsConstructorKeepsTheFormHidden) {
  testing::TextSession session("");
  std::vector<std::string> log;
  App().CreateForm<EndingForm>(nullptr, &log);
  // Run frees the forms before it returns, so "destroy Ending" is logged while the log still
  // exists. The missing "show" entry and the transcript check prove separately that the form
  // stayed hidden.
  session.Run();
  EXPECT_THAT(log, ElementsAre("destroy Ending"));
  EXPECT_THAT(session.Transcript(), Not(HasSubstr("== form Ending")));
}

class SelfCheckingForm : public Form {
 public:
  // The second argument is the address of the caller's pointer, compared with this during
  // construction. A CreateForm that assigned the pointer only after the constructor returned would
  // leave referenceWasSet false.
  SelfCheckingForm(Component* owner, SelfCheckingForm** reference)
      : Form(owner, "Checked"), referenceWasSet(*reference == this) {}
  bool referenceWasSet;
};

TEST(CreateForm, SetsTheReferenceBeforeTheConstructorAndTheFirstFormIsMain) {
  testing::TextSession session("");
  SelfCheckingForm* first = nullptr;
  SelfCheckingForm* second = nullptr;
  // The variable's address is passed twice: once for CreateForm to fill in, once handed on to the
  // form's constructor.
  App().CreateForm<SelfCheckingForm>(&first, &first);
  App().CreateForm<SelfCheckingForm>(&second, &second);
  EXPECT_TRUE(first->referenceWasSet);
  EXPECT_TRUE(second->referenceWasSet);
  EXPECT_EQ(App().MainForm, first);
}

// The handler is installed by the constructor itself, so a count of 1 shows that OnCreate fires
// after construction. Hiding and showing the form again must not fire it a second time.
TEST(CreateForm, RunsOnCreateOnceAfterTheConstructor) {
  testing::TextSession session("");
  struct Created : Form {
    explicit Created(Component* owner) : Form(owner, "Created") {
      OnCreate = [this](Object*) { ++creates; };
    }
    int creates = 0;
  };
  Created* form = App().CreateForm<Created>();
  EXPECT_EQ(form->creates, 1);
  form->Show();
  form->Hide();
  form->Show();
  EXPECT_EQ(form->creates, 1);
}

TEST(ProcessMessages, RunsPendingPostsInOrderAndReturns) {
  testing::TextSession session("");
  std::vector<int> order;
  // The number is captured by value, because the handlers run after the loop variable has changed
  // and gone out of scope. The vector is captured by reference to collect the results.
  for (int i = 0; i < 5; ++i) App().Post([&order, i] { order.push_back(i); });
  App().ProcessMessages();
  EXPECT_THAT(order, ElementsAre(0, 1, 2, 3, 4));
  App().ProcessMessages();  // nothing pending: returns at once
  EXPECT_EQ(order.size(), 5u);
}

// The handler sleeps longer than the timer's interval, so the timer is due again by the time it
// returns. A ProcessMessages that went on until nothing was due would never come back.
TEST(ProcessMessages, FiresADueTimerOnlyOncePerCall) {
  platform::testing::FakeMachine machine(1000.0);
  // The machine is installed before the session is made, so the session uses this one instead of
  // creating its own.
  platform::testing::ScopedMachine scoped(&machine);
  testing::TextSession session("");
  Timer timer(nullptr);
  timer.SetInterval(1);
  int ticks = 0;
  timer.OnTimer = [&](Object*) {
    ++ticks;
    machine.clockFake().Sleep(5);  // longer than the interval
  };
  machine.clockFake().Sleep(2);
  App().ProcessMessages();
  EXPECT_EQ(ticks, 1);
}

// ParamCount leaves out the program path, so four arguments give 3. The indexes just outside the
// list, 4 and -1, must give an empty text.
TEST(Params, CountAndStringsComeFromTheCommandLine) {
  testing::TextSession session("", {"C:\\Tools\\upd.exe", "/CVCHECK", "1", "ABCD"});
  struct Case {
    int index;
    const char* expected;
  };
  const Case cases[] = {{0, "C:\\Tools\\upd.exe"}, {1, "/CVCHECK"}, {3, "ABCD"}, {4, ""}, {-1, ""}};
  EXPECT_EQ(ParamCount(), 3);
  for (const Case& c : cases) EXPECT_EQ(ParamStr(c.index), c.expected) << c.index;
}

// Twenty ticks of 100 ms are 2 s of machine time but only about 2 ms of real time. A timer that
// followed the real clock would need 2 s and miss the 1500 ms limit, which leaves ample room for a
// slow computer.
TEST(Timers, FollowTheMachineClock) {
  // 100 ms timer ticks on a machine running 1000 times faster than real time.
  platform::testing::FakeMachine machine(1000.0);
  platform::testing::ScopedMachine scoped(&machine);
  testing::TextSession session("");
  // No form: nobody answers, so only the timer acts.
  auto* timer = new Timer(&App(), "tmr");
  timer->SetInterval(100);
  std::vector<std::int64_t> at;
  timer->OnTimer = [&](Object*) {
    at.push_back(machine.clockFake().MachineNanos());
    if (at.size() == 20) App().Terminate();
  };
  const auto start = std::chrono::steady_clock::now();
  session.Run();
  const auto real = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(at.size(), 20u);
  // Ticks may come late but never early, so only the lower bound of each gap is checked.
  for (std::size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], 100'000'000);
  EXPECT_LT(real, std::chrono::milliseconds(1500));  // 2 s of machine time
}

// The first check comes 250 ms after the timer was first set but 150 ms after the restart, so a
// period that had not restarted would already have fired. Another 100 ms makes 250 ms since the
// restart, and the timer fires once. The disabled timer stays silent through all 350 ms, far
// beyond its interval of 10 ms.
TEST(Timers, DisabledDoNotFireAndChangingIntervalRestartsThePeriod) {
  testing::TextSession session("");
  Timer off(nullptr);
  off.SetInterval(10);
  off.SetEnabled(false);
  int offTicks = 0;
  off.OnTimer = [&](Object*) { ++offTicks; };
  Timer on(nullptr);
  on.SetInterval(200);
  int onTicks = 0;
  on.OnTimer = [&](Object*) { ++onTicks; };
  auto& clock = platform::Current().clock();
  clock.Sleep(100);
  on.SetInterval(200);  // the period starts again: not due before another 200 ms
  clock.Sleep(150);
  App().ProcessMessages();
  EXPECT_EQ(onTicks, 0);
  clock.Sleep(100);
  App().ProcessMessages();
  EXPECT_EQ(onTicks, 1);
  EXPECT_EQ(offTicks, 0);
}

// At 100 times real speed, the 30 s limit on the second wait equals 300 ms of real time. That
// tolerates a slow computer, yet is clearly less than the full 60 s wait.
TEST(WaitMessage, ReturnsWhenAPostArrivesOrTheMachineTimePassed) {
  platform::testing::FakeMachine machine(100.0);
  platform::testing::ScopedMachine scoped(&machine);
  testing::TextSession session("");
  auto& clock = machine.clockFake();
  // Nothing pending: waits the whole 500 ms of machine time (5 ms real).
  std::int64_t before = clock.MachineNanos();
  App().WaitMessage(500'000'000);
  EXPECT_GE(clock.MachineNanos() - before, 500'000'000);
  // A post pending: returns at once.
  App().Post([] {});
  before = clock.MachineNanos();
  App().WaitMessage(60'000'000'000);
  EXPECT_LT(clock.MachineNanos() - before, 30'000'000'000);
  // Runs the empty post, which WaitMessage only noticed and did not dispatch.
  App().ProcessMessages();
}

// User plus system time of the whole process, all threads included, so work done by a helper
// thread counts as well.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The session's own machine runs at speed 1, so the 300 ms pass in real time. A loop that spun
// while waiting would use about that much processor time, three times the limit of 0.1 s.
TEST(Loop, BlocksWhileIdleInsteadOfPolling) {
  testing::TextSession session("");
  Timer timer(nullptr);
  timer.SetInterval(300);
  timer.OnTimer = [](Object*) { App().Terminate(); };
  const double cpuBefore = CpuSeconds();
  session.Run();
  EXPECT_LT(CpuSeconds() - cpuBefore, 0.1);  // 300 ms idle
}

}  // namespace
}  // namespace ui
