// The drive kept to a flash alone on Linux, against a scratch sysfs, /proc and state folder:
// which mounts stop a run, the hold and its polling pause, and the polling put back after a
// flash, after a failed put-back and after a program that died holding the drive.
#include "platform/host/drive_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/host/tests/fixtures.h"

namespace platform::host {
namespace {

using testing::AddBlockDevice;
using testing::ScratchDir;

// Exercises the guard that tells where a drive's disc is mounted and that holds a drive with its
// events_poll_msecs set to 0. A hold saves the old value in a record under media-polling; a
// release writes it back and removes the record, and RestoreAbandonedPolling deals with records
// whose holder has died. Guards here meet through the scratch folders, so a second guard on the
// same paths plays another instance or the next start. The boot id and the device number decide
// whether a recorded value still applies.
constexpr const char* kBoot = "6f1c2a7e-0d4b-4c55-9e3a-51b0c8d2e911\n";
constexpr const char* kOtherBoot = "0b7e9d10-3c2a-4f8e-b1d6-77a2e5c4f300\n";

// A computer with two optical drives: sr0 (11:0, letter D) and sr1 (11:1, letter E).
class DriveGuardTest : public ::testing::Test {
 protected:
  // The two drives start with different polling values, 2000 and -1, so a value put back to the
  // wrong drive would show.
  DriveGuardTest() {
    AddBlockDevice(sys_, "sr0", 5, "1:0:0:0");
    AddBlockDevice(sys_, "sr1", 5, "2:0:0:0");
    sys_.Write("class/block/sr0/dev", "11:0\n");
    sys_.Write("class/block/sr1/dev", "11:1\n");
    sys_.Write("block/sr0/events_poll_msecs", "2000\n");
    sys_.Write("block/sr1/events_poll_msecs", "-1\n");
    dev_.Write("sr0", "");
    dev_.Write("sr1", "");
    proc_.Write("sys/kernel/random/boot_id", kBoot);
    proc_.Write("self/mountinfo", kRootOnly);
  }
  // Each call makes a separate guard on the same four folders, which lets a test play several runs
  // of the program.
  HostDriveGuard Guard() const { return {sys_.path(), dev_.path(), proc_.path(), state_.path()}; }
  std::string Polling(const std::string& name) const {
    return sys_.Read("block/" + name + "/events_poll_msecs");
  }
  bool Recorded(const std::string& name) const { return state_.Exists("media-polling/" + name); }

  // The third field is the major:minor device number. Neither line carries 11:0 or 11:1, so on its
  // own this text means that no disc is mounted.
  static constexpr const char* kRootOnly =
      "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "22 21 0:20 / /proc rw,nosuid shared:2 - proc proc rw\n";

  ScratchDir sys_, dev_, proc_, state_;
};

TEST_F(DriveGuardTest, OnlyAFileSystemOfTheDrivesOwnDeviceStopsTheRun) {
  struct Case {
    const char* what;
    const char* mounts;  // added to the root file system's lines
    const char* drive;
    bool mounted;
    const char* point;
  };
  // The match is on the whole device number, not on the mount point, so a bind mount of one folder
  // still counts and 11:10 is not taken for 11:0. The mount table writes a space as \040, which
  // the expected point shows as a real space.
  const Case cases[] = {
      {"nothing mounted", "", "\\\\.\\D:", false, ""},
      {"the disc mounted by the desktop",
       "40 21 11:0 / /media/ana/BACKUP\\0402019 ro,nosuid shared:30 - iso9660 /dev/sr0 ro\n",
       "\\\\.\\D:", true, "/media/ana/BACKUP 2019"},
      {"only a bind of a folder of the disc, the first mount gone",
       "41 21 11:0 /photos /srv/photos ro shared:31 - iso9660 /dev/sr0 ro\n", "\\\\.\\D:", true,
       "/srv/photos"},
      {"the disc and a bind of it: the first mount is named",
       "40 21 11:0 / /mnt/cd ro - iso9660 /dev/sr0 ro\n"
       "41 21 11:0 / /home/ana/cd ro - iso9660 /dev/sr0 ro\n",
       "\\\\.\\D:", true, "/mnt/cd"},
      {"another disk's folder bound at the drive's usual place",
       "42 21 8:1 /srv/cd-copy /media/cdrom rw - ext4 /dev/sda1 rw\n", "\\\\.\\D:", false, ""},
      {"the other drive's disc", "43 21 11:1 / /media/cdrom1 ro - udf /dev/sr1 ro\n",
       "\\\\.\\D:", false, ""},
      {"a minor number that only starts like the drive's",
       "44 21 11:10 / /media/cdrom10 ro - udf /dev/sr10 ro\n", "\\\\.\\D:", false, ""},
      {"the other drive asked for its own disc",
       "43 21 11:1 / /media/cdrom1 ro - udf /dev/sr1 ro\n", "\\\\.\\E:", true, "/media/cdrom1"},
      {"a drive letter this computer does not have",
       "40 21 11:0 / /mnt/cd ro - iso9660 /dev/sr0 ro\n", "\\\\.\\F:", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    proc_.Write("self/mountinfo", std::string(kRootOnly) + c.mounts);
    HostDriveGuard guard = Guard();
    // A drive found unmounted must leave the caller's string alone.
    std::string point = "untouched";
    EXPECT_EQ(guard.MountedAt(c.drive, &point), c.mounted);
    EXPECT_EQ(point, c.mounted ? c.point : "untouched");
  }
}

TEST_F(DriveGuardTest, AHoldPausesThePollingAndItsReleasePutsTheOldValueBack) {
  struct Case {
    const char* drive;
    const char* name;
    const char* old;
  };
  for (const Case& c : {Case{"\\\\.\\D:", "sr0", "2000\n"}, Case{"\\\\.\\E:", "sr1", "-1\n"}}) {
    SCOPED_TRACE(c.name);
    HostDriveGuard guard = Guard();
    const Handle hold = guard.Hold(c.drive);
    ASSERT_NE(hold, kInvalidHandle);
    EXPECT_EQ(Polling(c.name), "0\n");
    ASSERT_TRUE(Recorded(c.name)) << "the old value is kept on disk while the hold lasts";
    // The record holds a line such as events_poll_msecs=2000; the leading newline in the search
    // means that another line comes before it.
    EXPECT_NE(state_.Read(std::string("media-polling/") + c.name)
                  .find(std::string("\nevents_poll_msecs=") + c.old),
              std::string::npos);
    EXPECT_TRUE(guard.Release(hold));
    EXPECT_EQ(Polling(c.name), c.old);
    EXPECT_FALSE(Recorded(c.name));
    EXPECT_FALSE(guard.Release(hold)) << "a hold is released once";
  }
}

TEST_F(DriveGuardTest, ASecondHolderOfTheSameDriveIsRefusedUntilTheFirstLetsGo) {
  HostDriveGuard first = Guard();
  HostDriveGuard second = Guard();  // another instance of the program
  const Handle held = first.Hold("\\\\.\\D:");
  ASSERT_NE(held, kInvalidHandle);
  EXPECT_EQ(second.Hold("\\\\.\\D:"), kInvalidHandle);
  EXPECT_EQ(LastError(), kErrorSharingViolation);
  EXPECT_EQ(Polling("sr0"), "0\n") << "the refused holder leaves the first one's pause alone";
  EXPECT_EQ(second.RestoreAbandonedPolling(), 0) << "a running flash's record is not abandoned";
  EXPECT_EQ(Polling("sr0"), "0\n");
  const Handle other = second.Hold("\\\\.\\E:");
  EXPECT_NE(other, kInvalidHandle) << "the other drive is free";
  EXPECT_TRUE(second.Release(other));

  EXPECT_TRUE(first.Release(held));
  // Succeeds only if the first guard let go of the drive. The 2000 at the end also shows that this
  // hold saved the restored value, not the earlier 0.
  const Handle now = second.Hold("\\\\.\\D:");
  ASSERT_NE(now, kInvalidHandle);
  EXPECT_TRUE(second.Release(now));
  EXPECT_EQ(Polling("sr0"), "2000\n");
}

// Holds drive D in a child process that then dies without releasing it.
void HoldAndDie(const std::string& sys, const std::string& dev, const std::string& proc,
                const std::string& state) {
  const pid_t child = ::fork();
  // The ASSERT macros return from this helper alone; the caller goes on and finds out from its own
  // checks.
  ASSERT_NE(child, -1);
  if (child == 0) {
    auto* guard = new HostDriveGuard(sys, dev, proc, state);  // never destroyed: a crash
    ::_exit(guard->Hold("\\\\.\\D:") == kInvalidHandle ? 1 : 0);
  }
  int status = 0;
  // Waiting until the child is gone matters: while its holder lives, a record does not count as
  // abandoned.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(DriveGuardTest, AfterAProgramDiedHoldingTheDriveTheNextStartPutsThePollingBack) {
  struct Case {
    const char* what;
    const char* bootNow;     // the boot id at the next start
    const char* devNow;      // the device number of sr0 at the next start
    const char* pollingNow;  // sr0's polling at the next start, before the restore
    const char* expected;    // sr0's polling after it
  };
  // The old 2000 goes back just when both boot id and device number match the record; otherwise
  // the present value stays, -1 or 500. A null polling value leaves the dead holder's 0 in place.
  const Case cases[] = {
      {"same boot", kBoot, "11:0\n", nullptr, "2000\n"},
      {"restarted since: the kernel chose its own value", kOtherBoot, "11:0\n", "-1\n", "-1\n"},
      {"sr0 is another device now", kBoot, "11:7\n", "500\n", "500\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share one fixture, so what the last one changed is reset before the next hold.
    sys_.Write("block/sr0/events_poll_msecs", "2000\n");
    sys_.Write("class/block/sr0/dev", "11:0\n");
    proc_.Write("sys/kernel/random/boot_id", kBoot);
    HoldAndDie(sys_.path(), dev_.path(), proc_.path(), state_.path());
    EXPECT_EQ(Polling("sr0"), "0\n");
    ASSERT_TRUE(Recorded("sr0"));

    // Changed after the child's death and before the new guard, as a later start would find them.
    proc_.Write("sys/kernel/random/boot_id", c.bootNow);
    sys_.Write("class/block/sr0/dev", c.devNow);
    if (c.pollingNow != nullptr) sys_.Write("block/sr0/events_poll_msecs", c.pollingNow);
    HostDriveGuard next = Guard();
    next.RestoreAbandonedPolling();
    EXPECT_EQ(Polling("sr0"), c.expected);
    EXPECT_FALSE(Recorded("sr0")) << "the record goes once dealt with";
  }
}

TEST_F(DriveGuardTest, AHoldAfterACrashKeepsTheDrivesOwnValueNotTheZeroLeftBehind) {
  HoldAndDie(sys_.path(), dev_.path(), proc_.path(), state_.path());
  ASSERT_EQ(Polling("sr0"), "0\n");
  HostDriveGuard guard = Guard();  // no restore at start: the hold must cope
  const Handle hold = guard.Hold("\\\\.\\D:");
  ASSERT_NE(hold, kInvalidHandle);
  EXPECT_TRUE(guard.Release(hold));
  // Had the hold saved the value it found, the release would have written 0 here.
  EXPECT_EQ(Polling("sr0"), "2000\n");
}

TEST_F(DriveGuardTest, APollingValueThatCannotBePutBackStaysRecordedForTheNextStart) {
  HostDriveGuard guard = Guard();
  const Handle hold = guard.Hold("\\\\.\\D:");
  ASSERT_NE(hold, kInvalidHandle);
  // The attribute cannot be written any more (a directory in its place, even for root).
  const std::string attribute = sys_.path() + "/block/sr0/events_poll_msecs";
  ASSERT_EQ(::unlink(attribute.c_str()), 0);
  ASSERT_EQ(::mkdir(attribute.c_str(), 0700), 0);
  EXPECT_FALSE(guard.Release(hold));
  EXPECT_TRUE(Recorded("sr0"));

  ASSERT_EQ(::rmdir(attribute.c_str()), 0);
  // Back as a file at the paused value, so that the 2000 read below must come from the record.
  sys_.Write("block/sr0/events_poll_msecs", "0\n");
  // The 1 counts the drive put back. The first guard still exists, so this also shows that its
  // failed release gave the hold up; a drive still held would give 0.
  EXPECT_EQ(Guard().RestoreAbandonedPolling(), 1);
  EXPECT_EQ(Polling("sr0"), "2000\n");
  EXPECT_FALSE(Recorded("sr0"));
}

TEST_F(DriveGuardTest, ADriveWithoutPollingIsStillHeldAndNothingIsRecorded) {
  ASSERT_EQ(::unlink((sys_.path() + "/block/sr1/events_poll_msecs").c_str()), 0);
  HostDriveGuard guard = Guard();
  const Handle hold = guard.Hold("\\\\.\\E:");
  ASSERT_NE(hold, kInvalidHandle);
  EXPECT_FALSE(Recorded("sr1"));
  EXPECT_TRUE(guard.Release(hold));
  // No drive has the letter G here, and the code differs from the sharing violation of a drive in
  // use.
  EXPECT_EQ(guard.Hold("\\\\.\\G:"), kInvalidHandle);
  EXPECT_EQ(LastError(), kErrorFileNotFound);
}

TEST_F(DriveGuardTest, TheMachineGoingAwayReleasesItsHolds) {
  {
    // The inner block ends the guard's life without a Release call, so its destructor has to
    // restore the polling and remove the record.
    HostDriveGuard guard = Guard();
    ASSERT_NE(guard.Hold("\\\\.\\D:"), kInvalidHandle);
    ASSERT_EQ(Polling("sr0"), "0\n");
  }
  EXPECT_EQ(Polling("sr0"), "2000\n");
  EXPECT_FALSE(Recorded("sr0"));
}

}  // namespace
}  // namespace platform::host
