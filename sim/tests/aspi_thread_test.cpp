// The ASPI manager completes execute requests on its own thread, after the command's machine
// time, and signals the request's event; drives take commands from several threads at once.
#include "sim/aspi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/scsi.h"
#include "sim/tests/cdb.h"

namespace sim {
namespace {

// Runs request blocks through an AspiManager and commands straight through a Drive, under a clock
// that runs faster than real time where waits would be long. An execute request comes back
// pending; its block and data buffer then belong to the manager until the status changes, so a
// test reads results only after the event or a status poll. Inquiries and refused requests are
// answered within the call. The last tests cover threads competing for one drive and a manager
// destroyed in the middle of a command.
constexpr std::int64_t kSecond = 1'000'000'000LL;
constexpr std::uint32_t kHour = 3'600'000;  // milliseconds

// The manager's thread changes the status while the test polls it, so a plain read would be a data
// race. The acquire order lets the other fields be read plainly once a final status stored with
// release order is seen.
std::uint8_t Status(platform::SrbExecScsiCmd& srb) {
  return std::atomic_ref<std::uint8_t>(srb.SRB_Status).load(std::memory_order_acquire);
}

// Two drives on two adapters: the slow one answers at adapter 0, target 1, the other at adapter 1,
// target 0. Power-on unit attention is off, so that the first command of a test gets its own
// answer.
class AspiTest : public ::testing::Test {
 protected:
  AspiTest() : clock(1000) {
    DriveConfig first;
    first.powerOnUnitAttention = false;
    first.timings.command = 5;  // every command takes 5 machine seconds (5 ms real)
    first.address = {0, 0, 1, 0};
    DriveConfig second;
    second.powerOnUnitAttention = false;
    second.address = {1, 0, 0, 0};
    drives.push_back(std::make_unique<Drive>(first, clock));
    drives.push_back(std::make_unique<Drive>(second, clock));
    // The targets carry plain pointers; `drives` keeps ownership. The 2 is the adapter count that
    // SupportInfo and the adapter inquiry report.
    manager = std::make_unique<AspiManager>(
        clock,
        std::vector<AspiManager::Target>{{first.address, drives[0].get()},
                                         {second.address, drives[1].get()}},
        2, platform::kSsComp);
  }
  platform::SrbExecScsiCmd Request(int ha, int target, const testing::Cdb& cdb,
                                   std::uint8_t direction, std::uint8_t* buffer,
                                   std::uint32_t length) {
    // Zeroing the block selects LUN 0 and clears the sense area, which later checks rely on to
    // tell that no sense bytes were written.
    platform::SrbExecScsiCmd srb{};
    srb.SRB_Cmd = platform::kScExecScsiCmd;
    srb.SRB_HaId = static_cast<std::uint8_t>(ha);
    srb.SRB_Target = static_cast<std::uint8_t>(target);
    srb.SRB_Flags = direction;
    srb.SRB_BufLen = length;
    srb.SRB_BufPointer = buffer;
    srb.SRB_SenseLen = platform::kAspiSenseLen;
    // Twelve bytes are sent for every command, also for those whose command block is shorter, so
    // `cdb` must hold at least twelve.
    srb.SRB_CDBLen = 12;
    std::memcpy(srb.CDBByte, cdb.data(), 12);
    return srb;
  }
  // Sends with an event and waits for it; returns the wait's result.
  std::uint32_t SendAndWait(platform::SrbExecScsiCmd& srb, std::uint32_t milliseconds) {
    Clock::Handle event = clock.CreateEvent(true, false);
    srb.SRB_Flags |= platform::kSrbEventNotify;
    // With the notify flag set, the post-procedure field carries an event handle instead of a
    // callback.
    srb.SRB_PostProc = reinterpret_cast<void*>(event);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which this function cannot
    // do.
    EXPECT_EQ(manager->SendCommand(&srb), platform::kSsPending);
    // Returns 0 when signalled and 258 on timeout. The limit is machine time: 600'000 ms at speed
    // 1000 is 0.6 s of real time.
    std::uint32_t result = clock.WaitForEvent(event, milliseconds);
    clock.CloseEvent(event);
    return result;
  }

  // Members are destroyed in reverse order, so the manager goes first, while the drives and the
  // clock it uses still exist.
  Clock clock;
  std::vector<std::unique_ptr<Drive>> drives;
  std::unique_ptr<AspiManager> manager;
};

TEST_F(AspiTest, ExecuteCompletesLaterOnTheManagersThreadAndSignalsTheEvent) {
  std::uint8_t inquiry[96] = {};
  platform::SrbExecScsiCmd srb =
      Request(0, 1, testing::InquiryCdb(96), platform::kSrbDirIn, inquiry, 96);
  Clock::Handle event = clock.CreateEvent(true, false);
  srb.SRB_Flags |= platform::kSrbEventNotify;
  srb.SRB_PostProc = reinterpret_cast<void*>(event);
  // Taken before the send, so that the measured span covers the whole command.
  const std::int64_t sent = clock.Nanos();
  EXPECT_EQ(manager->SendCommand(&srb), platform::kSsPending);
  // The 5-second command cannot have completed within the call.
  EXPECT_EQ(clock.WaitForEvent(event, 0), 258u);
  ASSERT_EQ(clock.WaitForEvent(event, 600'000), 0u);
  EXPECT_GE(clock.Nanos() - sent, 5 * kSecond);
  EXPECT_EQ(Status(srb), platform::kSsComp);
  EXPECT_EQ(srb.SRB_TargStat, 0);
  EXPECT_EQ(inquiry[0], 0x05);
  // Checked right after the wait, so the request must have left the count before the event is
  // signalled.
  EXPECT_EQ(manager->Outstanding(), 0u);
  clock.CloseEvent(event);
}

// No notify flag is set, so the status byte is the only sign of completion.
TEST_F(AspiTest, RequestWithoutEventIsCompletedForPolling) {
  platform::SrbExecScsiCmd srb = Request(1, 0, testing::TestUnitReadyCdb(), 0, nullptr, 0);
  EXPECT_EQ(manager->SendCommand(&srb), platform::kSsPending);
  while (Status(srb) == platform::kSsPending) std::this_thread::yield();
  // The second drive has no disc: check condition, sense in the sense area.
  EXPECT_EQ(Status(srb), platform::kSsErr);
  EXPECT_EQ(srb.SRB_TargStat, 0x02);
  EXPECT_EQ(srb.SRB_HaStat, 0);
  EXPECT_EQ(srb.SenseArea[0], 0x70);
  // Sense key 2 is not ready; 3A/01 is medium not present, tray closed.
  EXPECT_EQ(srb.SenseArea[2] & 0x0F, 2);
  EXPECT_EQ(srb.SenseArea[12], 0x3A);
  EXPECT_EQ(srb.SenseArea[13], 0x01);
  EXPECT_EQ(srb.SenseArea[14], 0);  // only SRB_SenseLen (14) bytes are written
}

TEST_F(AspiTest, TransportErrorsAndUnansweredCommands) {
  drives[1]->InjectFault({.kind = FaultKind::kTransport, .opcode = 0x00});
  platform::SrbExecScsiCmd lost = Request(1, 0, testing::TestUnitReadyCdb(), 0, nullptr, 0);
  ASSERT_EQ(SendAndWait(lost, 600'000), 0u);
  EXPECT_EQ(Status(lost), platform::kSsErr);
  // A transport failure shows in the adapter status and leaves the sense area untouched, whereas a
  // check condition has adapter status 0 and sense data.
  EXPECT_NE(lost.SRB_HaStat, 0);
  EXPECT_EQ(lost.SenseArea[2], 0);

  // Never answered: the wait times out and the request stays with the manager.
  drives[1]->InjectFault({.kind = FaultKind::kTimeout, .opcode = 0x12});
  std::uint8_t data[96];
  platform::SrbExecScsiCmd hung =
      Request(1, 0, testing::InquiryCdb(96), platform::kSrbDirIn, data, 96);
  EXPECT_EQ(SendAndWait(hung, 30'000), 258u);
  EXPECT_EQ(Status(hung), platform::kSsPending);
  EXPECT_EQ(manager->Outstanding(), 1u);

  // Answered only by the manager giving up after 20 machine seconds.
  drives[1]->InjectFault({.kind = FaultKind::kTimeout, .opcode = 0x12, .seconds = 20});
  // Goes to the same drive while `hung` is still pending, so an unanswered command must not hold
  // up the next one.
  platform::SrbExecScsiCmd aborted =
      Request(1, 0, testing::InquiryCdb(96), platform::kSrbDirIn, data, 96);
  const std::int64_t sent = clock.Nanos();
  ASSERT_EQ(SendAndWait(aborted, 600'000), 0u);
  EXPECT_GE(clock.Nanos() - sent, 20 * kSecond);
  EXPECT_EQ(Status(aborted), platform::kSsAborted);
}

TEST_F(AspiTest, InquiryDeviceTypeAndAddressesAnswerWithinTheCall) {
  // The high byte is the status, the low byte the adapter count: 0x01 and 2.
  EXPECT_EQ(manager->SupportInfo(), 0x0102u);

  platform::SrbHaInquiry inquiry{};
  inquiry.SRB_Cmd = platform::kScHaInquiry;
  EXPECT_EQ(manager->SendCommand(&inquiry), platform::kSsComp);
  EXPECT_EQ(inquiry.SRB_Status, platform::kSsComp);
  EXPECT_EQ(inquiry.HA_Count, 2);
  // Adapters are numbered from 0, so with two of them 2 is the first invalid number.
  inquiry.SRB_HaId = 2;
  EXPECT_EQ(manager->SendCommand(&inquiry), platform::kSsInvalidHa);

  // Covers both targets, an empty target, a wrong LUN on an existing target, and an adapter out of
  // range.
  struct Case {
    int ha, target, lun;
    std::uint8_t status;
  } cases[] = {{0, 1, 0, platform::kSsComp},
               {1, 0, 0, platform::kSsComp},
               {0, 0, 0, platform::kSsNoDevice},
               {1, 0, 1, platform::kSsNoDevice},
               {2, 0, 0, platform::kSsInvalidHa}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ha) + ":" + std::to_string(c.target) + ":" +
                 std::to_string(c.lun));
    platform::SrbGetDevType device{};
    device.SRB_Cmd = platform::kScGetDevType;
    device.SRB_HaId = static_cast<std::uint8_t>(c.ha);
    device.SRB_Target = static_cast<std::uint8_t>(c.target);
    device.SRB_Lun = static_cast<std::uint8_t>(c.lun);
    EXPECT_EQ(manager->SendCommand(&device), c.status);
    EXPECT_EQ(device.SRB_Status, c.status);
    if (c.status == platform::kSsComp) {
      EXPECT_EQ(device.SRB_DeviceType, platform::kDtypeCdrom);
    }
    platform::SrbExecScsiCmd exec =
        Request(c.ha, c.target, testing::TestUnitReadyCdb(), 0, nullptr, 0);
    exec.SRB_Lun = static_cast<std::uint8_t>(c.lun);
    // An address without a device is refused at once instead of going pending. The block is local
    // to this pass, so the loop below waits until an accepted request is finished.
    const std::uint32_t sent = manager->SendCommand(&exec);
    EXPECT_EQ(sent, c.status == platform::kSsComp ? platform::kSsPending : c.status);
    while (Status(exec) == platform::kSsPending) std::this_thread::yield();
  }

  AspiManager absent(clock, {}, 0, platform::kSsNoAspi);
  EXPECT_EQ(absent.SupportInfo(), 0xE300u);
}

TEST_F(AspiTest, WorkersOnSeveralDrivesRunAtOnce) {
  // Earlier commands are dropped, so the counts at the end are those of the workers alone.
  drives[0]->ClearCommands();
  drives[1]->ClearCommands();
  constexpr int kChunks = 40;
  auto worker = [this](int ha, int target, std::uint8_t seed, bool* ok) {
    std::vector<std::uint8_t> out(2048), in(2048);
    *ok = true;
    for (int i = 0; i < kChunks && *ok; ++i) {
      // Chunks start with 0x10 to 0x37 for one worker and 0x80 to 0xA7 for the other, so data from
      // the wrong drive cannot compare equal.
      for (std::size_t j = 0; j < out.size(); ++j) out[j] = static_cast<std::uint8_t>(seed + i + j);
      platform::SrbExecScsiCmd write =
          Request(ha, target, testing::WriteBufferCdb(i * 2048, 2048, 0), platform::kSrbDirOut,
                  out.data(), 2048);
      platform::SrbExecScsiCmd read = Request(ha, target, testing::ReadBufferCdb(i * 2048, 2048),
                                              platform::kSrbDirIn, in.data(), 2048);
      *ok = SendAndWait(write, kHour) == 0 && Status(write) == platform::kSsComp &&
            SendAndWait(read, kHour) == 0 && Status(read) == platform::kSsComp && in == out;
    }
  };
  clock.SetSpeed(1e4);  // a 5 s command lasts 0.5 ms; an hour's wait 0.36 s
  // Each flag is written by one thread and read only after its join.
  bool ok0 = false, ok1 = false;
  std::thread a(worker, 0, 1, 0x10, &ok0);
  std::thread b(worker, 1, 0, 0x80, &ok1);
  a.join();
  b.join();
  EXPECT_TRUE(ok0);
  EXPECT_TRUE(ok1);
  // 0x3B is WRITE BUFFER and 0x3C READ BUFFER; each worker sends one of both per chunk.
  EXPECT_EQ(drives[0]->CommandCounts()[0x3B], static_cast<std::uint32_t>(kChunks));
  EXPECT_EQ(drives[1]->CommandCounts()[0x3C], static_cast<std::uint32_t>(kChunks));
}

TEST(DriveThreadTest, CommandsFromSeveralThreadsOnOneDriveAreAllRecorded) {
  Clock clock(1e6);
  DriveConfig config;
  config.powerOnUnitAttention = false;
  config.disc.present = true;
  Drive drive(config, clock);
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drive, &good, t] {
      // Each thread has its own 2048-byte area, filled with its number, so a read that returns
      // another number has mixed up two threads' commands.
      std::vector<std::uint8_t> data(2048, static_cast<std::uint8_t>(t));
      for (int i = 0; i < kEach; ++i) {
        testing::Cdb cdb = (i % 2 == 0) ? testing::WriteBufferCdb(t * 2048, 2048, 0)
                                        : testing::ReadBufferCdb(t * 2048, 2048);
        Direction d = (i % 2 == 0) ? Direction::kOut : Direction::kIn;
        if (drive.Execute(cdb.data(), cdb.size(), d, data.data(), 2048).outcome == Outcome::kGood &&
            data[0] == static_cast<std::uint8_t>(t))
          ++good;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  // 4 threads with 500 commands each must leave 2000 records, none lost to a race.
  EXPECT_EQ(drive.Commands().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(AspiShutdownTest, DestroyingTheManagerWithQueuedRequestsReturns) {
  Clock clock(1);
  DriveConfig config;
  config.powerOnUnitAttention = false;
  config.timings.command = 3600;  // an hour of real time: only destruction can end it
  Drive drive(config, clock);
  auto manager = std::make_unique<AspiManager>(
      clock, std::vector<AspiManager::Target>{{{}, &drive}}, 1, platform::kSsComp);
  platform::SrbExecScsiCmd srb{};
  // The command block stays all zero, which is TEST UNIT READY, addressed to adapter 0, target 0.
  srb.SRB_Cmd = platform::kScExecScsiCmd;
  srb.SRB_CDBLen = 12;
  // The loop below waits until the drive has recorded the command, so that the manager is
  // destroyed while it is running and not before it was taken up.
  EXPECT_EQ(manager->SendCommand(&srb), platform::kSsPending);
  while (drive.Commands().empty()) std::this_thread::yield();
  manager.reset();  // must not wait for the hour
  // Destruction abandons the request without completing it, so a caller that only polled the
  // status would wait forever.
  EXPECT_EQ(std::atomic_ref<std::uint8_t>(srb.SRB_Status).load(), platform::kSsPending);
}

}  // namespace
}  // namespace sim
