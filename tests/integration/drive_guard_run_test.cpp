// Update runs on simulated drives with the Linux machine's drive guard over a scratch sysfs,
// /proc and state folder: a mounted disc stops the run before the drive is touched, a drive
// another program holds is refused, and every flash command reaches the drive while the
// kernel's media polling of it is paused, which the completion puts back on success and on
// failure alike.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "app/frmZephyr.h"
#include "app/tests/app_fixture.h"
#include "platform/host/drive_guard.h"
#include "platform/host/optical_drives.h"
#include "platform/host/tests/fixtures.h"
#include "platform/scsi.h"
#include "platform/testing/fake_machine.h"
#include "sim/drive.h"
#include "tests/integration/run_fixture.h"

namespace {

using platform::host::testing::AddBlockDevice;
using platform::host::testing::ScratchDir;
using runtest::Drive;

// The run's transcript is searched for these texts as pieces, so kMounted stops just before the
// mount point and a case lists the path as a piece of its own.
const char* const kSuccess = "Firmware has been updated successfully !";
const char* const kFailure = "Unable to flash firmware. Please contact with your vendor !";
const char* const kMounted = "The disc in this drive is in use: its file system is mounted at";
const char* const kUnmount = "Please unmount it, then press Update again.";
const char* const kBusy = "The drive is in use by another program.";
// Opcode 0x3B is WRITE BUFFER, the same command PollingWatch looks for. The watch notes a command
// before passing it on, so a write that this fault makes fail is still recorded.
const std::string kWriteFails =
    R"("faults": [{"kind": "sense", "opcode": "0x3B", "count": 0, "sense": "03/0C/00"}])";

// The device files of the simulated machine, noting the kernel's media polling of the drive
// (sr1, letter E here and on the simulated machine) at every WRITE BUFFER it is sent.
class PollingWatch : public platform::Devices {
 public:
  // Only a reference to inner is kept, so the wrapped devices must outlive the watch.
  PollingWatch(platform::Devices& inner, std::string attribute)
      : inner_(inner), attribute_(std::move(attribute)) {}
  platform::Handle CreateFile(const char* path, std::uint32_t access, std::uint32_t share,
                              std::uint32_t disposition, std::uint32_t flags) override {
    return inner_.CreateFile(path, access, share, disposition, flags);
  }
  bool DeviceIoControl(platform::Handle device, std::uint32_t code, void* in, std::uint32_t inSize,
                       void* out, std::uint32_t outSize, std::uint32_t* returned) override {
    // The null and size checks come before the cast because Cdb[0] may be read only from a buffer
    // that holds the whole structure. Any other request is forwarded without a note.
    if (code == platform::kIoctlScsiPassThroughDirect && in != nullptr &&
        inSize >= sizeof(platform::ScsiPassThroughDirect) &&
        static_cast<const platform::ScsiPassThroughDirect*>(in)->Cdb[0] == 0x3B) {
      // Read before the command is forwarded, so the value is the polling in force as the write
      // goes out, not what the completion later puts back.
      std::string value;
      platform::host::ReadAttribute(attribute_, &value);
      // The lock covers only the list and ends with this block, so it is not held while the inner
      // device carries out the command.
      std::lock_guard<std::mutex> lock(mutex_);
      pollingAtWrites_.push_back(value);
    }
    return inner_.DeviceIoControl(device, code, in, inSize, out, outSize, returned);
  }
  bool CloseHandle(platform::Handle device) override { return inner_.CloseHandle(device); }
  std::vector<std::string> PollingAtWrites() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pollingAtWrites_;
  }

 private:
  platform::Devices& inner_;
  std::string attribute_;
  std::mutex mutex_;
  std::vector<std::string> pollingAtWrites_;
};

struct GuardCase {
  const char* name;
  std::string driveExtra;  // the simulated drive's faults
  // Appended as they stand after the root line of mountinfo, so each line needs its own newline.
  std::string mounts;      // lines of mountinfo besides the root file system
  bool otherProgramHolds;  // another instance holds the drive for its own flash
  std::string answers;
  std::vector<std::string> shown;
  std::vector<std::string> notShown;
  // True for a failed flash as well: in AFailedFlashPutsThePollingBackToo the writes are sent and
  // then end in the fault.
  bool flashed;  // WRITE BUFFER commands reached the drive
};

// GoogleTest finds this overload by argument type and prints the case's name instead of the
// struct's bytes.
void PrintTo(const GuardCase& c, std::ostream* out) {
  *out << c.name;
}

// In a mountinfo line the third field is the device number, 11:1 for sr1 and 11:0 for sr0, and the
// fourth is the folder mounted, so /photos marks a bind of part of the disc. Blanks are escaped in
// octal: KM\040DISC must appear in the transcript as KM DISC.
const GuardCase kCases[] = {
    {"NotMountedFlashesWithThePollingPausedAndPutsItBack",
     "",
     "",
     false,
     "Update\nOK\n",
     {kSuccess},
     {kMounted, kBusy},
     true},
    {"AFailedFlashPutsThePollingBackToo",
     kWriteFails,
     "",
     false,
     "Update\nOK\n",
     {kFailure},
     {kMounted, kSuccess},
     true},
    {"AMountedDiscStopsTheRunBeforeAnyCommand",
     "",
     "40 21 11:1 / /media/ana/KM\\040DISC ro,nosuid - iso9660 /dev/sr1 ro\n",
     false,
     "Update\nOK\n",
     {kMounted, "/media/ana/KM DISC", kUnmount},
     {"Programming", kSuccess, kFailure},
     false},
    {"ABindOfTheDiscsFolderCountsAsMounted",
     "",
     "41 21 11:1 /photos /srv/photos ro - iso9660 /dev/sr1 ro\n",
     false,
     "Update\nOK\n",
     {kMounted, "/srv/photos"},
     {"Programming", kSuccess},
     false},
    {"AnotherDrivesMountDoesNotStopTheRun",
     "",
     "42 21 11:0 / /media/ana/OTHER ro - iso9660 /dev/sr0 ro\n",
     false,
     "Update\nOK\n",
     {kSuccess},
     {kMounted},
     true},
    {"ADriveAnotherProgramHoldsIsRefused",
     "",
     "",
     true,
     "Update\nOK\n",
     {kBusy},
     {"Programming", kSuccess, kFailure},
     false},
};

class GuardedRun : public ::testing::TestWithParam<GuardCase> {};

TEST_P(GuardedRun, KeepsTheDriveToTheFlashAlone) {
  const GuardCase& c = GetParam();
  ScratchDir sys, dev, proc, state;
  AddBlockDevice(sys, "sr0", 5, "1:0:0:0");  // letter D, not in the run
  AddBlockDevice(sys, "sr1", 5, "1:0:1:0");  // letter E, the simulated drive
  // These numbers tie the sysfs names to the mountinfo lines, which know a drive as 11:0 or 11:1.
  sys.Write("class/block/sr0/dev", "11:0\n");
  sys.Write("class/block/sr1/dev", "11:1\n");
  // A starting value other than 0, so that a pause and its undoing can both be seen in the file.
  sys.Write("block/sr1/events_poll_msecs", "2000\n");
  dev.Write("sr0", "");
  dev.Write("sr1", "");
  proc.Write("sys/kernel/random/boot_id", "6f1c2a7e-0d4b-4c55-9e3a-51b0c8d2e911\n");
  proc.Write("self/mountinfo",
             "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n" + c.mounts);
  platform::host::HostDriveGuard guard(sys.path(), dev.path(), proc.path(), state.path());
  // A second guard over the same four folders plays the other program; what the two share is in
  // those files.
  platform::host::HostDriveGuard other(sys.path(), dev.path(), proc.path(), state.path());
  platform::Handle otherHold = platform::kInvalidHandle;
  if (c.otherProgramHolds) {
    // Taken before the run starts, so the run's own guard finds the drive already held.
    otherHold = other.Hold("\\\\.\\E:");
    ASSERT_NE(otherHold, platform::kInvalidHandle);
  }

  runtest::Run run("", {Drive('E', 0, "KM01", c.driveExtra)}, c.answers);
  ASSERT_TRUE(run.ok());
  sim::Drive& drive = run.drive('E');
  // The baseline leaves out commands the drive got while the program started, so the later
  // comparison sees only what pressing Update caused.
  const std::size_t afterStartup = drive.Commands().size();
  PollingWatch watch(run.machine().devices(), sys.path() + "/block/sr1/events_poll_msecs");
  {
    // The overrides point at watch and guard, which are declared outside this block and so outlive
    // the wrapper. The ScopedMachine comes last and is therefore destroyed first, before the
    // wrapper it was given.
    apptest::WrappedMachine wrapped(run.machine());
    wrapped.devicesOverride = &watch;
    wrapped.driveGuardOverride = &guard;
    platform::testing::ScopedMachine installed(&wrapped);
    // A condition that never holds, so it cannot cut the run short.
    run.RunUntil([] { return false; });
  }
  const std::string transcript = run.Transcript();
  EXPECT_TRUE(runtest::InOrder(transcript, c.shown)) << transcript;
  for (const std::string& text : c.notShown)
    EXPECT_EQ(transcript.find(text), std::string::npos) << text << "\n" << transcript;

  const std::vector<std::string> atWrites = watch.PollingAtWrites();
  if (c.flashed) {
    // Without this check the loop below would pass on an empty list and prove nothing.
    ASSERT_FALSE(atWrites.empty());
    for (const std::string& value : atWrites)
      EXPECT_EQ(value, "0") << "a flash command while polled";
  } else {
    EXPECT_TRUE(atWrites.empty());
    EXPECT_EQ(runtest::Count(drive, sim::kOpStartStopUnit), 0) << "no tray or stop command";
  }
  // Picks the cases stopped by a mount. The case of the drive held by another program has no
  // mounts, so its command count is not compared.
  if (!c.mounts.empty() && !c.flashed) {
    EXPECT_EQ(drive.Commands().size(), afterStartup) << "nothing sent once Update was pressed";
  }
  if (c.otherProgramHolds) {
    // The refused run must not undo a pause it did not make; the value returns only with the other
    // guard's Release.
    EXPECT_EQ(sys.Read("block/sr1/events_poll_msecs"), "0\n") << "the other flash's pause stays";
    EXPECT_TRUE(other.Release(otherHold));
  }
  // Holds for every case, whether the polling was never paused, was put back by the run, or was
  // put back by the Release above.
  EXPECT_EQ(sys.Read("block/sr1/events_poll_msecs"), "2000\n");
  EXPECT_FALSE(state.Exists("media-polling/sr1"));
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits, without blanks.
INSTANTIATE_TEST_SUITE_P(Cases, GuardedRun, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
