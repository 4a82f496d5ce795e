// The command trace with an ASPI manager that completes requests on its own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/host/tests/fixtures.h"
#include "platform/scsi.h"
#include "platform/testing/fake_machine.h"
#include "platform/trace.h"

namespace platform {
namespace {

using host::testing::ScratchDir;

// The lines after the run's version line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(" TRACE version=") == std::string::npos) lines.push_back(line);
  return lines;
}

// Leaves every execute request pending and completes it `delay` later on a thread of its own,
// publishing the status last and then signalling the request's event.
struct LateManager {
  static inline Clock* clock = nullptr;
  static inline std::chrono::milliseconds delay{20};
  static inline std::thread worker;
  static std::uint32_t Send(void* request) {
    auto* srb = static_cast<SrbExecScsiCmd*>(request);
    std::atomic_ref<std::uint8_t>(srb->SRB_Status).store(kSsPending, std::memory_order_release);
    worker = std::thread([srb] {
      std::this_thread::sleep_for(delay);
      srb->SenseArea[2] = 0x02;
      srb->SenseArea[12] = 0x04;
      srb->SenseArea[13] = 0x01;
      srb->SRB_TargStat = 0x02;
      Handle event = reinterpret_cast<Handle>(srb->SRB_PostProc);
      std::atomic_ref<std::uint8_t>(srb->SRB_Status).store(kSsErr, std::memory_order_release);
      clock->SetEvent(event);
    });
    return kSsPending;
  }
};

class AspiTraceThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.moduleTable.libraries["WNASPI32"] = {
        {"SendASPI32Command", reinterpret_cast<void*>(&LateManager::Send)}};
    traced_ = WrapWithTrace(&fake_, (dir_.path() + "/trace.log").c_str());
    ASSERT_NE(traced_, nullptr);
    LateManager::clock = &traced_->clock();
    module_ = traced_->modules().LoadLibrary("WNASPI32");
    send_ = reinterpret_cast<SendAspi32CommandFn>(
        traced_->modules().GetProcAddress(module_, "SendASPI32Command"));
    ASSERT_NE(send_, nullptr);
  }
  void TearDown() override { traced_->modules().FreeLibrary(module_); }

  // Sends TEST UNIT READY as the drive access object does and waits `wait` milliseconds; with
  // kNoWait, as it does for a request that has completed by the time it looks, only closes the
  // event once the manager is done.
  static constexpr std::uint32_t kNoWait = 0xFFFFFFFEu;
  std::uint32_t SendAndWait(std::uint32_t wait) {
    SrbExecScsiCmd srb{};
    srb.SRB_Cmd = kScExecScsiCmd;
    srb.SRB_Target = 1;
    srb.SRB_Flags = kSrbEventNotify;
    srb.SRB_SenseLen = kAspiSenseLen;
    srb.SRB_CDBLen = 12;
    Handle event = traced_->clock().CreateEvent(true, false);
    srb.SRB_PostProc = reinterpret_cast<void*>(event);
    send_(&srb);
    std::uint32_t result = kWaitObject0;
    if (wait == kNoWait) {
      LateManager::worker.join();
    } else {
      result = traced_->clock().WaitForSingleObject(event, wait);
      LateManager::worker.join();
    }
    traced_->clock().CloseEvent(event);
    return result;
  }

  ScratchDir dir_;
  testing::FakeMachine fake_;
  std::unique_ptr<Machine> traced_;
  Handle module_ = kNullHandle;
  SendAspi32CommandFn send_ = nullptr;
};

TEST_F(AspiTraceThreadTest, ARequestCompletedLaterIsTracedOnceTheWaitEnds) {
  LateManager::delay = std::chrono::milliseconds(20);
  EXPECT_EQ(SendAndWait(5000), kWaitObject0);
  std::vector<std::string> lines = Lines(dir_.Read("trace.log"));
  ASSERT_EQ(lines.size(), 1u) << dir_.Read("trace.log");
  EXPECT_NE(lines[0].find("ASPI EXEC ha=0 target=1 lun=0 cdb=00 00 00 00 00 00 00 00 00 00 00 00 "
                          "dir=none length=0 -> status=0x04 hastat=0x00 targstat=0x02 "
                          "sense=2/04/01 elapsed=0.0"),
            std::string::npos)
      << lines[0];
}

// The program closes the event of a request that had completed when it looked, without a wait:
// the line holds the drive's answer, so that a replay answers it as the drive did.
TEST_F(AspiTraceThreadTest, ARequestCompletedBeforeAnyWaitIsTracedWithItsAnswer) {
  LateManager::delay = std::chrono::milliseconds(0);
  SendAndWait(kNoWait);
  std::vector<std::string> lines = Lines(dir_.Read("trace.log"));
  ASSERT_EQ(lines.size(), 1u) << dir_.Read("trace.log");
  EXPECT_NE(lines[0].find("dir=none length=0 -> status=0x04 hastat=0x00 targstat=0x02 "
                          "sense=2/04/01 elapsed="),
            std::string::npos)
      << lines[0];
}

TEST_F(AspiTraceThreadTest, ARequestWhoseWaitTimesOutIsTracedAsSuch) {
  LateManager::delay = std::chrono::milliseconds(60);
  EXPECT_EQ(SendAndWait(1), kWaitTimeout);
  std::vector<std::string> lines = Lines(dir_.Read("trace.log"));
  ASSERT_EQ(lines.size(), 1u) << dir_.Read("trace.log");
  EXPECT_NE(lines[0].find("dir=none length=0 -> wait timed out, status=0x00 elapsed="),
            std::string::npos)
      << lines[0];
}

// Answers every pass-through at once.
class QuietDrive : public Devices {
 public:
  Handle CreateFile(const char*, std::uint32_t, std::uint32_t, std::uint32_t,
                    std::uint32_t) override {
    return 1;
  }
  bool DeviceIoControl(Handle, std::uint32_t, void*, std::uint32_t, void*, std::uint32_t,
                       std::uint32_t*) override {
    return true;
  }
  bool CloseHandle(Handle) override { return true; }
};

TEST(TraceThreadTest, LinesFromSeveralWorkersStayWhole) {
  ScratchDir dir;
  testing::FakeMachine fake;
  QuietDrive drive;
  fake.devicesPtr = &drive;
  std::string file = dir.path() + "/trace.log";
  std::unique_ptr<Machine> traced = WrapWithTrace(&fake, file.c_str());
  ASSERT_NE(traced, nullptr);
  constexpr int kWorkers = 4;
  constexpr int kCommands = 50;
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&traced, w] {
      for (int i = 0; i < kCommands; ++i) {
        PassThroughBlock block{};
        block.sptd.CdbLength = 12;
        block.sptd.Cdb[0] = static_cast<std::uint8_t>(0xC0 + w);
        block.sptd.DataIn = kScsiDataUnspecified;
        block.sptd.SenseInfoOffset = offsetof(PassThroughBlock, sense);
        traced->devices().DeviceIoControl(w, kIoctlScsiPassThroughDirect, &block, sizeof(block),
                                          &block, sizeof(block), nullptr);
      }
    });
  }
  for (std::thread& t : workers) t.join();
  int lines[kWorkers] = {};
  for (const std::string& line : Lines(dir.Read("trace.log"))) {
    ASSERT_NE(line.find("PASS-THROUGH"), std::string::npos) << line;
    ASSERT_NE(line.find(" elapsed="), std::string::npos) << line;
    std::size_t cdb = line.find("cdb=c");
    ASSERT_NE(cdb, std::string::npos) << line;
    int worker = line[cdb + 5] - '0';
    ASSERT_GE(worker, 0);
    ASSERT_LT(worker, kWorkers);
    EXPECT_NE(line.find("handle=0x" + std::to_string(worker)), std::string::npos) << line;
    ++lines[worker];
  }
  for (int count : lines) EXPECT_EQ(count, kCommands);
}

}  // namespace
}  // namespace platform
