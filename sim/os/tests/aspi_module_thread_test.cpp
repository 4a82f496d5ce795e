// The ASPI manager as the program reaches it on a 9x machine: loaded by name, entry points by
// name, requests completed on the manager's thread and signalled through the machine's events.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/scsi.h"
#include "sim/os/sim_machine.h"
#include "sim/tests/cdb.h"
#include "sim/tests/machine_fixture.h"

namespace sim::os {

// The binding implements the platform's interfaces; their names are used unqualified here.
using namespace ::platform;
namespace {

// 100 hours of machine time: 3.6 s of real time at the fixture's speed, so that a loaded
// computer never makes a wait time out.
constexpr std::uint32_t kLongWait = 360'000'000;

using ::sim::testing::MachineFixture;

// Each test gets its own machine from the 9x description, with the ASPI module loaded and its
// command entry point resolved. Tests send requests through send directly, or through Execute when
// they need to wait for completion.
class AspiModuleTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and keeps the test body from running, but TearDown still runs;
  // hence its check of machine.
  void SetUp() override {
    std::string error;
    machine = SimMachine::FromFile(MachineFixture("9x_aspi.json"), &error);
    ASSERT_NE(machine, nullptr) << error;
    module = machine->modules().LoadLibrary("WNASPI32");
    ASSERT_NE(module, kNullHandle);
    send = reinterpret_cast<SendAspi32CommandFn>(
        machine->modules().GetProcAddress(module, "SendASPI32Command"));
    ASSERT_NE(send, nullptr);
  }
  void TearDown() override {
    if (machine != nullptr) machine->modules().FreeLibrary(module);
  }
  // One execute request as the program sends it: event notification, wait, close.
  bool Execute(int ha, int target, const ::sim::testing::Cdb& cdb, std::uint8_t direction,
               std::uint8_t* buffer, std::uint32_t length, SrbExecScsiCmd* srb) {
    *srb = SrbExecScsiCmd{};
    srb->SRB_Cmd = kScExecScsiCmd;
    srb->SRB_HaId = static_cast<std::uint8_t>(ha);
    srb->SRB_Target = static_cast<std::uint8_t>(target);
    // With event notification SRB_PostProc holds an event handle instead of a callback, so this
    // flag and the assignment below belong together.
    srb->SRB_Flags = direction | kSrbEventNotify;
    srb->SRB_BufLen = length;
    srb->SRB_BufPointer = buffer;
    srb->SRB_SenseLen = kAspiSenseLen;
    srb->SRB_CDBLen = 12;
    std::memcpy(srb->CDBByte, cdb.data(), 12);
    // Made before the request is sent, because the manager's thread may complete it at once.
    Handle event = machine->clock().CreateEvent(true, false);
    srb->SRB_PostProc = reinterpret_cast<void*>(event);
    send(srb);
    bool signalled = true;
    // The status is written on the manager's thread, so it is read atomically. The wait is skipped
    // when the request is no longer pending; a wait that runs out makes Execute return false.
    if (std::atomic_ref<std::uint8_t>(srb->SRB_Status).load(std::memory_order_acquire) ==
        kSsPending)
      signalled = machine->clock().WaitForSingleObject(event, kLongWait) == kWaitObject0;
    machine->clock().CloseEvent(event);
    return signalled &&
           std::atomic_ref<std::uint8_t>(srb->SRB_Status).load(std::memory_order_acquire) ==
               kSsComp;
  }

  std::unique_ptr<SimMachine> machine;
  Handle module = kNullHandle;
  SendAspi32CommandFn send = nullptr;
};

TEST_F(AspiModuleTest, ScanFindsTheDrivesAndExecuteCompletesThroughTheEvent) {
  SrbHaInquiry inquiry{};
  inquiry.SRB_Cmd = kScHaInquiry;
  ASSERT_EQ(send(&inquiry), kSsComp);
  ASSERT_EQ(inquiry.HA_Count, 2);
  int found = 0;
  for (int ha = 0; ha < inquiry.HA_Count; ++ha)
    for (int target = 0; target < 16; ++target)
      for (int lun = 0; lun < 8; ++lun) {
        // The loops ask 2 x 16 x 8 = 256 addresses; one counts only if a device answers there and
        // is of the CD-ROM type.
        SrbGetDevType device{};
        device.SRB_Cmd = kScGetDevType;
        device.SRB_HaId = static_cast<std::uint8_t>(ha);
        device.SRB_Target = static_cast<std::uint8_t>(target);
        device.SRB_Lun = static_cast<std::uint8_t>(lun);
        if (send(&device) == kSsComp && device.SRB_DeviceType == kDtypeCdrom) ++found;
      }
  EXPECT_EQ(found, 3);

  SrbExecScsiCmd srb;
  std::uint8_t data[96];
  ASSERT_TRUE(Execute(1, 0, ::sim::testing::InquiryCdb(96), kSrbDirIn, data, 96, &srb));
  // Bytes 32 to 35 of INQUIRY data are the revision.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data) + 32, 4), "0M99");
  // Execute also returns false on a timeout; the status check on the next line shows that the
  // request did finish, with an error.
  EXPECT_FALSE(Execute(1, 0, ::sim::testing::TestUnitReadyCdb(), 0, nullptr, 0, &srb));
  EXPECT_EQ(srb.SRB_Status, kSsErr);
  EXPECT_EQ(srb.SenseArea[2], 6);  // power-on reset first
  EXPECT_FALSE(Execute(1, 0, ::sim::testing::TestUnitReadyCdb(), 0, nullptr, 0, &srb));
  EXPECT_EQ(srb.SenseArea[12], 0x3A);  // then no disc
}

TEST_F(AspiModuleTest, TwoWorkersFlashTwoDrivesAtOnce) {
  // Runs on a thread of its own, so the buffers and the request are local and the outcome goes
  // back through ok. Each block is read back and compared before the next, and the pattern differs
  // by seed, block and position: seed 0x11, block 1, byte 2 gives 0x12.
  auto worker = [this](int ha, int target, std::uint8_t seed, bool* ok) {
    std::vector<std::uint8_t> out(2048), in(2048);
    SrbExecScsiCmd srb;
    *ok = true;
    for (std::uint32_t i = 0; i < 64 && *ok; ++i) {
      for (std::size_t j = 0; j < out.size(); ++j) out[j] = static_cast<std::uint8_t>(seed ^ i ^ j);
      *ok = Execute(ha, target, ::sim::testing::WriteBufferCdb(i * 2048, 2048, 0), kSrbDirOut,
                    out.data(), 2048, &srb) &&
            Execute(ha, target, ::sim::testing::ReadBufferCdb(i * 2048, 2048), kSrbDirIn, in.data(),
                    2048, &srb) &&
            in == out;
    }
    *ok =
        *ok && Execute(ha, target, ::sim::testing::WriteBufferCdb(0, 0, 0x80), 0, nullptr, 0, &srb);
  };
  // Each drive first answers its power-on reset.
  SrbExecScsiCmd srb;
  Execute(0, 1, ::sim::testing::InquiryCdb(0), 0, nullptr, 0, &srb);
  // These requests use up the power-on condition, which would otherwise fail a worker's first
  // write.
  EXPECT_FALSE(Execute(0, 1, ::sim::testing::TestUnitReadyCdb(), 0, nullptr, 0, &srb));
  EXPECT_FALSE(Execute(1, 0, ::sim::testing::TestUnitReadyCdb(), 0, nullptr, 0, &srb));
  bool ok0 = false, ok1 = false;
  std::thread a(worker, 0, 1, 0x11, &ok0);
  std::thread b(worker, 1, 0, 0x77, &ok1);
  a.join();
  b.join();
  EXPECT_TRUE(ok0);
  EXPECT_TRUE(ok1);
  // Each image is 64 x 2048 = 131,072 bytes. The seeds differ, so equal images would mean that the
  // two flashes had mixed.
  EXPECT_EQ(machine->DriveByLetter('D')->CommittedFirmware().size(), 64u * 2048u);
  EXPECT_EQ(machine->DriveByLetter('E')->CommittedFirmware().size(), 64u * 2048u);
  EXPECT_NE(machine->DriveByLetter('D')->CommittedFirmware(),
            machine->DriveByLetter('E')->CommittedFirmware());
}

}  // namespace
}  // namespace sim::os
