// The ATA/ATAPI PIO handshakes of the port-I/O driver against a port double: what each command
// returns from a device that answers, one that is absent, one whose BSY never clears, one that
// drops DRQ and one that ends every command with ERR.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/host/ata_pio.h"
#include "platform/host/tests/ide_double.h"

namespace platform::host {
namespace {

using testing::IdeDevice;
using testing::IdeDouble;

// Runs the ATA channel code against a double of the IDE ports and compares its result, status
// byte, error byte and reply text with a table. RunOn shapes the device from a Place value, then
// hands the channel to one of four small adapters, whose shared signature lets the table hold them
// as function pointers. Time is read from the double's own clock, so limits on waiting can be
// checked as numbers. A second test uses the other channel with two devices present and checks
// that just the addressed one changes.
enum class Place { kAtapi, kAtaDisk, kEmptyPlace, kFloatingBus, kBusyForever, kNoDrq, kError };

struct Outcome {
  AtaOutcome outcome;
  // Nanoseconds on the double's clock, taken just around the operation so that setup is not
  // counted.
  std::int64_t elapsed;
  std::string reply;  // the INQUIRY identity, or the IDENTIFY word 0
};

// Builds a new double per call, so no row sees state left by another. The device starts as a
// packet device and the switch changes what the setup needs.
Outcome RunOn(Place setup, const std::function<AtaOutcome(AtaChannel&, std::string*)>& op) {
  IdeDouble ports;
  IdeDevice& device = ports.device(0, 0);
  device.kind = IdeDevice::kAtapi;
  switch (setup) {
    case Place::kAtapi:
      break;
    case Place::kAtaDisk:
      device.kind = IdeDevice::kAtaDisk;
      break;
    case Place::kEmptyPlace:
      device.kind = IdeDevice::kNone;
      ports.device(0, 1).kind = IdeDevice::kAtapi;  // the other device answers for it
      break;
    case Place::kFloatingBus:
      ports.Float(0);
      break;
    case Place::kBusyForever:
      device.busyForever = true;
      break;
    case Place::kNoDrq:
      device.dropDrq = true;
      break;
    case Place::kError:
      device.failWith = 0x24;
      break;
  }
  // Low byte first: Identify prints data[1] before data[0], so these two bytes read back as
  // "8580".
  device.identify[0] = 0x80;
  device.identify[1] = 0x85;
  // The channel may touch the eight ports from 0x1F0 to 0x1F7 and the single port 0x3F6; the count
  // checked after the operation must stay 0.
  ports.Permit(0x1F0, 8, true);
  ports.Permit(0x3F6, 1, true);
  AtaChannel channel(ports, 0x1F0);
  Outcome run;
  const std::int64_t start = ports.Nanos();
  run.outcome = op(channel, &run.reply);
  run.elapsed = ports.Nanos() - start;
  EXPECT_EQ(ports.unpermittedAccesses, 0);
  return run;
}

AtaOutcome Inquiry(AtaChannel& channel, std::string* reply) {
  std::uint8_t data[96] = {};
  std::size_t received = 0;
  AtaOutcome outcome = channel.PacketInquiry(0xA0, data, sizeof data, &received);
  // The text is bytes 8 to 35, so 36 bytes must have arrived. A shorter reply leaves the string
  // empty, as the failing INQUIRY rows expect.
  if (received >= 36) *reply = std::string(reinterpret_cast<char*>(data) + 8, 28);
  return outcome;
}

AtaOutcome Identify(AtaChannel& channel, std::string* reply) {
  std::uint8_t data[512] = {};
  AtaOutcome outcome = channel.IdentifyPacketDevice(0xA0, data);
  char word[8];
  // Written whatever the outcome: when no data came, the zeroed buffer yields "0000", which the
  // failing IDENTIFY rows expect.
  std::snprintf(word, sizeof word, "%02X%02X", data[1], data[0]);
  *reply = word;
  return outcome;
}

AtaOutcome TransferMode(AtaChannel& channel, std::string*) {
  return channel.SetTransferMode(0xA0, 0x45);
}

AtaOutcome Reset(AtaChannel& channel, std::string*) {
  return channel.DeviceReset(0xA0);
}

TEST(AtaPioTest, HandshakesEndAsTheDeviceAnswers) {
  using R = AtaOutcome::Result;
  struct Case {
    const char* name;
    Place setup;
    AtaOutcome (*op)(AtaChannel&, std::string*);
    R result;
    std::uint8_t status;
    std::uint8_t error;
    std::string reply;
  };
  const Case cases[] = {
      {"inquiry of a packet device", Place::kAtapi, Inquiry, R::kOk, 0x50, 0,
       "VELMORA DVDRW ZQX-7410BXKM01"},
      {"identify packet device", Place::kAtapi, Identify, R::kOk, 0x50, 0, "8580"},
      {"set transfer mode", Place::kAtapi, TransferMode, R::kOk, 0x50, 0, ""},
      {"device reset", Place::kAtapi, Reset, R::kOk, 0x00, 0, ""},
      {"a disk aborts PACKET", Place::kAtaDisk, Inquiry, R::kDeviceError, 0x51, 0x04, ""},
      {"an empty place", Place::kEmptyPlace, Inquiry, R::kAbsent, 0x00, 0, ""},
      {"a bus nobody drives reads FFh", Place::kFloatingBus, Inquiry, R::kAbsent, 0xFF, 0, ""},
      {"FFh on reset too", Place::kFloatingBus, Reset, R::kAbsent, 0xFF, 0, ""},
      {"BSY never clears", Place::kBusyForever, Inquiry, R::kBusy, 0x80, 0, ""},
      {"BSY never clears on reset", Place::kBusyForever, Reset, R::kBusy, 0x80, 0, ""},
      {"DRQ missing after PACKET", Place::kNoDrq, Inquiry, R::kNoDrq, 0x50, 0, ""},
      {"DRQ missing after IDENTIFY", Place::kNoDrq, Identify, R::kNoDrq, 0x50, 0, "0000"},
      {"ERR with the error register", Place::kError, Inquiry, R::kDeviceError, 0x51, 0x24, ""},
      {"ERR on SET FEATURES", Place::kError, TransferMode, R::kDeviceError, 0x51, 0x24, ""},
      {"ERR on IDENTIFY", Place::kError, Identify, R::kDeviceError, 0x51, 0x24, "0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = RunOn(c.setup, c.op);
    EXPECT_EQ(run.outcome.result, c.result) << run.outcome.Describe();
    EXPECT_EQ(run.outcome.status, c.status) << run.outcome.Describe();
    EXPECT_EQ(run.outcome.error, c.error) << run.outcome.Describe();
    EXPECT_EQ(run.reply, c.reply);
    // Only a device that stays busy costs the wait; nobody waits on an empty place.
    if (c.result == R::kBusy) {
      // The wait must last the full kBusyNs yet end within 10 ms after it; the other outcomes must
      // come within 1 ms.
      EXPECT_GE(run.elapsed, AtaChannel::kBusyNs);
      EXPECT_LT(run.elapsed, AtaChannel::kBusyNs + 10'000'000);
    } else {
      EXPECT_LT(run.elapsed, 1'000'000);
    }
  }
}

TEST(AtaPioTest, CommandsReachOnlyTheSelectedDevice) {
  IdeDouble ports;
  ports.device(1, 0).kind = IdeDevice::kAtapi;
  ports.device(1, 1).kind = IdeDevice::kAtapi;
  // Eight, sixteen and four characters make the 28 compared below; a text unlike the default shows
  // which device answered.
  ports.device(1, 1).inquiry = "QEMU    QEMU DVD-ROM    KM01";
  ports.Permit(0x170, 8, true);
  ports.Permit(0x376, 1, true);
  AtaChannel channel(ports, 0x170);
  std::uint8_t reply[96] = {};
  std::size_t received = 0;
  // 0xB0 is 0xA0 with bit 0x10 set, the ATA select bit for the second device.
  ASSERT_TRUE(channel.PacketInquiry(0xB0, reply, sizeof reply, &received).ok());
  EXPECT_EQ(received, 36u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply) + 8, 28), "QEMU    QEMU DVD-ROM    KM01");
  ASSERT_TRUE(channel.SetTransferMode(0xB0, 0x22).ok());
  ASSERT_TRUE(channel.DeviceReset(0xB0).ok());
  // Comparing the whole list also catches a command sent twice.
  EXPECT_EQ(ports.device(1, 1).transferModes, std::vector<std::uint8_t>{0x22});
  EXPECT_EQ(ports.device(1, 1).resets, 1);
  EXPECT_TRUE(ports.device(1, 0).transferModes.empty());
  EXPECT_EQ(ports.device(1, 0).resets, 0);
  EXPECT_EQ(ports.unpermittedAccesses, 0);
}

}  // namespace
}  // namespace platform::host
