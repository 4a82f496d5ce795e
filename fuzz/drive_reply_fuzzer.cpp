// Drive replies: every command a drive receives is answered from the fuzzer's bytes (transport
// failure, SCSI status, sense key / ASC / ASCQ, the transferred count the transport reports, the
// data, a busy time), on the pass-through or the ASPI transport. The run goes through
// discovery and identification of up to three drives, then a sequence of drive operations
// chosen by the bytes: readiness, tray and disc sequences, flash identity, the unlock
// handshake, boot profile, WRITE/READ BUFFER with verification and the vendor download.
// When the bytes run out every drive answers as a good drive does.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "drive/atapi_device.h"
#include "drive/tests/drive_double.h"
#include "fuzz/fuzz_input.h"

namespace {

using drivetest::Received;
using drivetest::Reply;

// One reply from the bytes; false (the drive's own default answer) when none are left or
// the flags byte asks for it.
bool ReplyFrom(fuzz::Input& in, Reply* reply) {
  if (in.Empty()) return false;
  const std::uint8_t flags = in.Byte();
  if ((flags & 0x80) != 0) return false;
  reply->transportOk = (flags & 0x01) == 0;
  if ((flags & 0x02) != 0) reply->scsiStatus = in.Byte();
  if ((flags & 0x04) != 0) {
    reply->senseKey = in.Byte() & 0x0F;
    reply->asc = in.Byte();
    reply->ascq = in.Byte();
  }
  if ((flags & 0x08) != 0) reply->transferred = static_cast<std::int32_t>(in.Dword() & 0x1FFFF);
  if ((flags & 0x10) != 0) reply->data = in.Bytes((flags & 0x40) != 0 ? in.Word() : in.Byte());
  if ((flags & 0x20) != 0)
    reply->busyMachineNanos = static_cast<std::int64_t>(in.Byte()) * 100'000'000;
  return true;
}

// A recognisable image: byte i is i mod 251.
std::vector<std::uint8_t> Image(std::size_t size) {
  std::vector<std::uint8_t> image(size);
  for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<std::uint8_t>(i % 251);
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t setup = in.Byte();
  const bool passThrough = (setup & 0x01) == 0;
  const int drives = 1 + (setup >> 1) % 3;

  // Sleeps and busy drives move machine time on at once: a two-minute wait of 300 ms polls
  // costs the polls only. Waits for events (none without a late completion) run a million
  // times faster than real time.
  drivetest::Rig rig(passThrough, 1e6);
  rig.machine.rigClock.instantSleeps = true;
  if ((setup & 0x08) != 0) rig.machine.clockFake().counterPresent = false;
  // Nothing reads the doubles' logs of commands here; keeping them cost a tenth of the run.
  rig.devices.keepLog = false;
  rig.aspi.keepLog = false;
  for (int d = 0; d < drives; ++d) {
    drivetest::FakeDrive& drive = rig.AddDrive(static_cast<char>('E' + d), 1, d, 0);
    drive.keepLog = false;
    drive.hook = [&in](const Received&, Reply* reply) { return ReplyFrom(in, reply); };
  }

  AtapiDevice device;  // discovery and identification
  static const std::vector<std::uint8_t> image = Image(3 * 4096 + 100);
  for (int step = 0; step < 48 && !in.Empty(); ++step) {
    const std::uint8_t op = in.Byte();
    switch (op % 20) {
      case 0:
        device.SelectDrive(static_cast<std::int16_t>(static_cast<std::int8_t>(in.Byte())));
        break;
      case 1:
        device.Identify();
        break;
      case 2:
        device.RefreshIdentity();
        break;
      case 3:
        device.ClearUnitAttention();
        break;
      case 4:
        device.WaitReady(in.Byte() % 3 == 0 ? 0 : 120);
        break;
      case 5:
        device.IsMediumAbsent();
        break;
      case 6:
        device.IsTrayOpen();
        break;
      case 7:
        device.BackgroundFormatStatus();
        break;
      case 8:
        device.LoadTray();
        break;
      case 9:
        device.EjectTray();
        break;
      case 10:
        device.StopUnit();
        break;
      case 11:
        device.ReadFlashId();
        break;
      case 12:
        device.UnlockDrive();
        break;
      case 13:
        device.SendBootProfile();
        break;
      case 14:
        device.WriteAndVerify(image.data(), 2 * 2048 + 7);
        break;
      case 15:
        device.FlashByVendorWrite(image.data(), static_cast<std::int32_t>(image.size()));
        break;
      case 16:
        device.ReadDiscInformation(in.Word(), in.Byte());
        break;
      case 17:
        device.ReadBuffer(in.Dword(), in.Word());
        break;
      case 18:
        device.SetTimeout(in.Byte());
        break;
      case 19:
        device.CloseDrive();
        break;
    }
  }
  for (unsigned i = 0; i < 4; ++i) device.Drive(i);
  return 0;
}
