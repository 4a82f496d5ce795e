// Logical drives and device files of the Linux machine, over a sysfs tree of the test's own and
// over this computer as it is.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/host/errors.h"
#include "platform/host/host_services.h"
#include "platform/host/optical_drives.h"
#include "platform/host/tests/fixtures.h"
#include "platform/scsi.h"

namespace platform::host {
namespace {

using testing::AddBlockDevice;
using testing::ScratchDir;

// Checks how optical drives found in sysfs become drive letters, how \\.\X: paths open them, what
// the control codes answer and which error code a failure leaves behind. AddBlockDevice fills a
// scratch sysfs whose path, in many tests with a scratch device folder, goes to the classes under
// test; the last test reads the real /sys instead. Letters follow SCSI address order from D:, and
// C: stands for the root file system. Roots asks twice, first for the size and then for the
// strings, and splits the reply into a list.
std::vector<std::string> Roots(LogicalDrives& drives) {
  std::uint32_t needed = drives.GetLogicalDriveStrings(0, nullptr);
  // Filled with 'x' so that the NUL checked below must have been written by the call; the four
  // spare bytes keep the buffer larger than the size passed.
  std::vector<char> buffer(needed + 4, 'x');
  std::uint32_t written = drives.GetLogicalDriveStrings(needed, buffer.data());
  // The size query counts the final NUL and the successful call does not: five roots give 21, then
  // 20.
  EXPECT_EQ(written + 1, needed);
  EXPECT_EQ(buffer[written], '\0');
  std::vector<std::string> roots;
  for (const char* p = buffer.data(); *p != '\0'; p += std::strlen(p) + 1) roots.push_back(p);
  return roots;
}

// Four optical drives out of address order (two with the same address), a hard disk, a
// non-optical SCSI device named like a drive, and an entry without a device.
class HostDrivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddBlockDevice(sys_, "sr0", 5, "1:0:0:0");
    AddBlockDevice(sys_, "sr1", 5, "0:0:1:0", "pci0000:00/usb1/1-1");
    AddBlockDevice(sys_, "sr10", 5, "0:0:1:0");
    // Type 0 at the lowest address: picked by its name alone, it would take D: and move the other
    // letters along.
    AddBlockDevice(sys_, "sr2", 0, "0:0:0:0");
    AddBlockDevice(sys_, "sr3", 5, "0:1:0:0", "pci0000:00/virtio1");
    AddBlockDevice(sys_, "sda", 0, "2:0:0:0");
    sys_.Write("class/block/srx/removable", "1\n");
    // Device nodes: D: and F: are regular files, E: is /dev/null, G: has none.
    dev_.Write("sr1", "");
    dev_.Link("sr10", "/dev/null");
    dev_.Write("sr3", "");
    options_.sysRoot = sys_.path();
    options_.devRoot = dev_.path();
  }
  ScratchDir sys_;
  ScratchDir dev_;
  HostOptions options_;
};

TEST_F(HostDrivesTest, ListsTheRootThenOpticalDrivesInAddressOrder) {
  std::vector<OpticalDrive> drives = ListOpticalDrives(sys_.path());
  ASSERT_EQ(drives.size(), 4u);
  // Ordered by address: 0:0:1:0 twice, 0:1:0:0, then 1:0:0:0. The tie goes to sr1 ahead of sr10,
  // and the position gives the letter, D: to G:.
  const char* names[] = {"sr1", "sr10", "sr3", "sr0"};
  for (std::size_t i = 0; i < drives.size(); ++i) {
    EXPECT_EQ(drives[i].name, names[i]);
    EXPECT_EQ(drives[i].letter, 'D' + static_cast<char>(i));
  }
  EXPECT_EQ(drives[2].channel, 1);
  EXPECT_EQ(drives[3].host, 1);

  HostLogicalDrives logical(sys_.path());
  EXPECT_EQ(Roots(logical), (std::vector<std::string>{"C:\\", "D:\\", "E:\\", "F:\\", "G:\\"}));
  struct Case {
    const char* root;
    std::uint32_t type;
  };
  // Letter case and a missing backslash do not matter, but text after the root does. H: is one
  // letter past the last drive, and an empty string names no root.
  const Case cases[] = {{"C:\\", kDriveFixed},     {"D:\\", kDriveCdrom},
                        {"g:\\", kDriveCdrom},     {"E:", kDriveCdrom},
                        {"H:\\", kDriveNoRootDir}, {"D:\\x", kDriveNoRootDir},
                        {"", kDriveNoRootDir}};
  for (const Case& c : cases) EXPECT_EQ(logical.GetDriveType(c.root), c.type) << c.root;
}

// libata makes one host per ATA port and every USB bridge adds one: the kernel's host numbers
// run past 15 (where the program's ordering key ends) and past 255 (where a port byte wraps).
TEST(HostDrivePortsTest, HostsCarryingDrivesGetDensePortNumbersInHostOrder) {
  ScratchDir sys;
  ScratchDir dev;
  // Hosts 3, 17 and 300 carry optical drives and become ports 0, 1 and 2; the two drives on host
  // 17 share port 1. Host 0 holds just a hard disk and so takes no number. Cut to a byte, 300
  // would read as 44.
  AddBlockDevice(sys, "sr0", 5, "300:0:0:0");
  AddBlockDevice(sys, "sr1", 5, "17:0:0:0");
  AddBlockDevice(sys, "sr2", 5, "17:0:1:0");
  AddBlockDevice(sys, "sr3", 5, "3:0:0:0");
  AddBlockDevice(sys, "sda", 0, "0:0:0:0");
  // Opening a letter needs a device node as well as the sysfs entry.
  for (const char* name : {"sr0", "sr1", "sr2", "sr3"}) dev.Write(name, "");

  struct Case {
    const char* root;
    const char* kernelName;
    int host;
    std::uint8_t port;
    std::uint8_t target;
  };
  const Case cases[] = {{"D:", "sr3", 3, 0, 0},
                        {"E:", "sr1", 17, 1, 0},
                        {"F:", "sr2", 17, 1, 1},
                        {"G:", "sr0", 300, 2, 0}};
  std::vector<OpticalDrive> drives = ListOpticalDrives(sys.path());
  // Stops the test here on a wrong count, since the loop indexes the four-row table by drive.
  ASSERT_EQ(drives.size(), 4u);
  HostOptions options;
  options.sysRoot = sys.path();
  options.devRoot = dev.path();
  HostDevices devices(options);
  for (std::size_t i = 0; i < drives.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.root);
    EXPECT_EQ(drives[i].name, c.kernelName);
    EXPECT_EQ(drives[i].host, c.host);
    EXPECT_EQ(drives[i].port, c.port);
    Handle h = devices.CreateFile((std::string("\\\\.\\") + c.root).c_str(),
                                  kGenericRead | kGenericWrite, 0, kOpenExisting, 0);
    ASSERT_NE(h, kInvalidHandle);
    ScsiAddress address{};
    ASSERT_TRUE(devices.DeviceIoControl(h, kIoctlScsiGetAddress, &address, sizeof(address),
                                        &address, sizeof(address), nullptr));
    EXPECT_EQ(address.PortNumber, c.port);
    EXPECT_EQ(address.TargetId, c.target);
    // The trace names the kernel's own address beside the port the program sees.
    EXPECT_EQ(devices.Describe(h), std::string(c.kernelName) + " scsi=" + std::to_string(c.host) +
                                       ":0:" + std::to_string(c.target) +
                                       ":0 port=" + std::to_string(c.port));
    devices.CloseHandle(h);
  }
}

TEST_F(HostDrivesTest, DriveStringsReportTheSizeNeededWhenTheBufferIsShort) {
  HostLogicalDrives logical(sys_.path());
  const std::uint32_t needed = 4 * 5 + 1;  // five roots of "X:\" plus NUL, then the final NUL
  EXPECT_EQ(logical.GetLogicalDriveStrings(0, nullptr), needed);
  char buffer[64];
  std::memset(buffer, 'x', sizeof(buffer));
  // One byte too few: 20 is passed and 21 comes back, the same answer as the size query, so a
  // caller can tell failure by a result larger than its buffer.
  EXPECT_EQ(logical.GetLogicalDriveStrings(needed - 1, buffer), needed);
  EXPECT_EQ(buffer[0], 'x') << "nothing written when it does not fit";
  EXPECT_EQ(logical.GetLogicalDriveStrings(needed, buffer), needed - 1);
}

TEST_F(HostDrivesTest, OpensDrivesByLetterAndAnswersTheirAddressAndDescriptor) {
  HostDevices devices(options_);
  Handle d = devices.CreateFile("\\\\.\\D:", kGenericRead | kGenericWrite,
                                kFileShareRead | kFileShareWrite, kOpenExisting, 0);
  ASSERT_NE(d, kInvalidHandle);

  ScsiAddress address{};
  std::uint32_t returned = 0;
  ASSERT_TRUE(devices.DeviceIoControl(d, kIoctlScsiGetAddress, &address, sizeof(address), &address,
                                      sizeof(address), &returned));
  EXPECT_EQ(returned, 8u);
  EXPECT_EQ(address.Length, 8u);
  // D: is sr1 at 0:0:1:0. The port is the dense number of its host, while channel, target and lun
  // become PathId, TargetId and Lun.
  EXPECT_EQ(address.PortNumber, 0);
  EXPECT_EQ(address.PathId, 0);
  EXPECT_EQ(address.TargetId, 1);
  EXPECT_EQ(address.Lun, 0);

  // Despite the variable's name this is drive F:, sr3 at 0:1:0:0, so PathId becomes 1. The
  // lower-case letter opens it too, and the null count pointer below is accepted.
  Handle g = devices.CreateFile("\\\\.\\f:", kGenericRead | kGenericWrite, 0, kOpenExisting, 0);
  ASSERT_NE(g, kInvalidHandle);
  ASSERT_TRUE(devices.DeviceIoControl(g, kIoctlScsiGetAddress, &address, sizeof(address), &address,
                                      sizeof(address), nullptr));
  EXPECT_EQ(address.PathId, 1);

  // As discovery asks: the zeroed 40-byte destination is the query and receives the answer.
  std::uint8_t block[40] = {};
  ASSERT_TRUE(devices.DeviceIoControl(d, kIoctlStorageQueryProperty, block, sizeof(block), block,
                                      sizeof(block), &returned));
  EXPECT_EQ(returned, 40u);
  StorageDeviceDescriptor descriptor;
  std::memcpy(&descriptor, block, sizeof(descriptor));
  EXPECT_EQ(descriptor.Version, 40u);
  EXPECT_EQ(descriptor.DeviceType, 5);
  EXPECT_EQ(descriptor.RemovableMedia, 1);
  // SetUp places sr1 under usb1; sr3, asked below, sits under virtio1 and reports 1 instead.
  EXPECT_EQ(descriptor.BusType, 7u) << "USB";
  EXPECT_EQ(descriptor.VendorIdOffset, 40u);
  // Size tells the full length even though the reply was cut to 40 bytes, so a caller can ask
  // again with enough room.
  EXPECT_GT(descriptor.Size, 40u) << "the texts follow the descriptor";

  // With room, the texts are there too.
  std::vector<std::uint8_t> whole(descriptor.Size);
  std::memset(whole.data(), 0, 8);
  // Eight bytes go in as the query while the whole buffer is offered for the answer. The size came
  // from D: but serves F: here, so the texts of F: must fit in it as well.
  ASSERT_TRUE(devices.DeviceIoControl(g, kIoctlStorageQueryProperty, whole.data(), 8, whole.data(),
                                      descriptor.Size, &returned));
  std::memcpy(&descriptor, whole.data(), sizeof(descriptor));
  EXPECT_EQ(descriptor.BusType, 1u) << "SCSI";
  // The vendor text keeps its padding to eight characters, hence the trailing space.
  EXPECT_STREQ(reinterpret_cast<const char*>(whole.data() + descriptor.VendorIdOffset), "VELMORA ");
  EXPECT_STREQ(reinterpret_cast<const char*>(whole.data() + descriptor.ProductIdOffset),
               "DVDRW ZQX-7410BX");
  EXPECT_STREQ(reinterpret_cast<const char*>(whole.data() + descriptor.ProductRevisionOffset),
               "KM01");

  // Other properties and control codes are not answered.
  std::uint32_t otherProperty[2] = {1, 0};
  EXPECT_FALSE(devices.DeviceIoControl(d, kIoctlStorageQueryProperty, otherProperty, 8, block,
                                       sizeof(block), nullptr));
  EXPECT_EQ(LastError(), kErrorNotSupported);
  EXPECT_FALSE(devices.DeviceIoControl(d, 0x2D0800, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(LastError(), kErrorInvalidFunction);
  EXPECT_FALSE(devices.DeviceIoControl(d, kIoctlScsiGetAddress, nullptr, 0, &address, 4, nullptr));
  EXPECT_EQ(LastError(), kErrorInsufficientBuffer);

  EXPECT_TRUE(devices.CloseHandle(d));
  EXPECT_TRUE(devices.CloseHandle(g));
  // A closed handle is refused by both a second close and a control call.
  EXPECT_FALSE(devices.CloseHandle(d));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
  EXPECT_FALSE(devices.DeviceIoControl(d, kIoctlScsiGetAddress, &address, sizeof(address), &address,
                                       sizeof(address), nullptr));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
}

TEST_F(HostDrivesTest, PassThroughOnADeviceThatIsNotADriveFailsCleanly) {
  HostDevices devices(options_);
  for (const char* path : {"\\\\.\\D:", "\\\\.\\E:"}) {  // a regular file, then /dev/null
    SCOPED_TRACE(path);
    Handle h = devices.CreateFile(path, kGenericRead | kGenericWrite, 3, kOpenExisting, 0);
    ASSERT_NE(h, kInvalidHandle);
    std::uint8_t data[96];
    // Zeroed, so a sense byte that is still 0 after the call agrees with a block left untouched.
    PassThroughBlock block{};
    block.sptd.Length = sizeof(ScsiPassThroughDirect);
    block.sptd.CdbLength = 12;
    block.sptd.SenseInfoLength = 24;
    block.sptd.DataIn = kScsiDataIn;
    block.sptd.DataTransferLength = sizeof(data);
    block.sptd.TimeOutValue = 5;
    block.sptd.DataBuffer = data;
    block.sptd.SenseInfoOffset = offsetof(PassThroughBlock, sense);
    block.sptd.Cdb[0] = 0x12;
    block.sptd.Cdb[4] = 96;
    // Starts at 99 so that the 0 expected afterwards must come from the failing call.
    std::uint32_t returned = 99;
    EXPECT_FALSE(devices.DeviceIoControl(h, kIoctlScsiPassThroughDirect, &block, sizeof(block),
                                         &block, sizeof(block), &returned));
    // The code that ErrnoTest expects for ENOTTY, the usual errno for a control request the file
    // does not support.
    EXPECT_EQ(LastError(), kErrorInvalidFunction);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(block.sptd.DataTransferLength, sizeof(data)) << "the block is left as it was";
    EXPECT_EQ(block.sense[2], 0);
    EXPECT_TRUE(devices.CloseHandle(h));
  }
}

TEST_F(HostDrivesTest, OpenFailuresReadAsTheCodesTheProgramTests) {
  HostDevices devices(options_);
  struct Case {
    const char* path;
    std::uint32_t error;
  };
  const Case cases[] = {
      {"\\\\.\\G:", kErrorFileNotFound},      // in sysfs, but no device node
      {"\\\\.\\H:", kErrorFileNotFound},      // no such drive
      {"\\\\.\\C:", kErrorFileNotFound},      // the root file system is no command target
      {"\\\\.\\MtkSys", kErrorFileNotFound},  // the port-I/O driver does not exist here
      {"\\\\.\\mtkvxd.vxd", kErrorFileNotFound},
      {"\\\\.\\scsi0:", kErrorFileNotFound},
      {"D:", kErrorFileNotFound},
      {"\\\\.\\D:x", kErrorFileNotFound},
  };
  for (const Case& c : cases) {
    // Cleared first, so a code left by the row before cannot pass for this one.
    SetLastError(0);
    EXPECT_EQ(devices.CreateFile(c.path, kGenericRead | kGenericWrite, 3, kOpenExisting, 0),
              kInvalidHandle)
        << c.path;
    EXPECT_EQ(LastError(), c.error) << c.path;
  }
  // A null path is a bad argument, not a drive that was not found, and gets its own code.
  EXPECT_EQ(devices.CreateFile(nullptr, 0, 0, kOpenExisting, 0), kInvalidHandle);
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
}

TEST(ErrnoTest, MapsTheErrorsTheProgramTests) {
  struct Case {
    int error;
    std::uint32_t code;
  };
  // Several errno values share a code, so the mapping cannot be turned back. EDOM has no
  // counterpart among the codes and gives the general failure.
  const Case cases[] = {
      {0, kErrorSuccess},
      {EACCES, kErrorAccessDenied},
      {EPERM, kErrorAccessDenied},
      {EROFS, kErrorAccessDenied},
      {ENOENT, kErrorFileNotFound},
      {ENXIO, kErrorFileNotFound},
      {ENODEV, kErrorFileNotFound},
      {EBUSY, kErrorBusy},
      {ENOMEDIUM, kErrorNoMediaInDrive},
      {EIO, kErrorIoDevice},
      {ENOTTY, kErrorInvalidFunction},
      {EINVAL, kErrorInvalidParameter},
      {ETIMEDOUT, kErrorSemTimeout},
      {EEXIST, kErrorFileExists},
      {EDOM, kErrorGenFailure},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorFromErrno(c.error), c.code) << std::strerror(c.error);
}

// This computer as it is: "C:\" and one root per optical drive the kernel lists.
TEST(HostMachineDrivesTest, ThisComputerListsTheRootFileSystemFirst) {
  // Found by reading the folder directly, so the check does not depend on the code under test. A
  // folder that cannot be opened leaves this false.
  bool optical = false;
  if (DIR* dir = ::opendir("/sys/class/block")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strncmp(entry->d_name, "sr", 2) == 0) optical = true;
    }
    ::closedir(dir);
  }
  HostLogicalDrives logical("/sys");
  std::vector<std::string> roots = Roots(logical);
  ASSERT_FALSE(roots.empty());
  EXPECT_EQ(roots[0], "C:\\");
  EXPECT_EQ(logical.GetDriveType("C:\\"), kDriveFixed);
  // GTEST_SKIP leaves the test, so the single root and the failed open of D: are checked just
  // where no optical drive was seen.
  if (optical) GTEST_SKIP() << "this computer has optical drives; the list has more roots";
  EXPECT_EQ(roots.size(), 1u);
  HostDevices devices(HostOptions{});
  EXPECT_EQ(devices.CreateFile("\\\\.\\D:", kGenericRead | kGenericWrite, 3, kOpenExisting, 0),
            kInvalidHandle);
  EXPECT_EQ(LastError(), kErrorFileNotFound);
}

}  // namespace
}  // namespace platform::host
