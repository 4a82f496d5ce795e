// The port-I/O driver of the Linux machine over a sysfs and /proc of the test's own and a port
// double: mechanism-1 configuration cycles through sysfs, channels a kernel driver holds left
// untouched, the service's checks before "\\.\MtkSys" opens, the flash-access codes answering
// failure, the CD-ROM class, and what the command trace shows of it all.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "data/driver_images.h"
#include "platform/host/cdrom_setup.h"
#include "platform/host/host_machine.h"
#include "platform/host/ide_claims.h"
#include "platform/host/pci_config.h"
#include "platform/host/tests/fixtures.h"
#include "platform/host/tests/ide_double.h"
#include "platform/mtk.h"
#include "platform/setupapi.h"
#include "platform/trace.h"

namespace platform::host {
namespace {

namespace mtk = platform::mtk;
using testing::IdeDevice;
using testing::IdeDouble;
using testing::ScratchDir;

// /proc/ioports of a PIIX machine whose IDE driver is not loaded: the function's own
// reservations only.
const char kFreeIoports[] =
    "0000-0cf7 : PCI Bus 0000:00\n"
    "  0000-001f : dma1\n"
    "  0170-0177 : 0000:00:01.1\n"
    "  01f0-01f7 : 0000:00:01.1\n"
    "  0376-0376 : 0000:00:01.1\n"
    "  03f6-03f6 : 0000:00:01.1\n"
    "  03f8-03ff : serial\n"
    "0cf8-0cff : PCI conf1\n";

// The same with ata_piix holding the primary channel.
const char kPrimaryClaimed[] =
    "0000-0cf7 : PCI Bus 0000:00\n"
    "  0170-0177 : 0000:00:01.1\n"
    "  01f0-01f7 : 0000:00:01.1\n"
    "    01f0-01f7 : ata_piix\n"
    "  0376-0376 : 0000:00:01.1\n"
    "  03f6-03f6 : 0000:00:01.1\n"
    "0cf8-0cff : PCI conf1\n";

// The rest of the string up to size stays zero. The list must not be longer than size, since the
// index is not checked. Taking int allows values such as 0x86, which a signed char cannot hold.
std::string Bytes(std::initializer_list<int> values, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t i = 0;
  for (int v : values) bytes[i++] = static_cast<char>(v);
  return bytes;
}

// The bytes are copied with an explicit length because a binary image contains zeros that would
// end a C string.
std::string WholeImage() {
  auto image = data::DriverImage(data::DriverFamily::kNt);
  return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

// A Linux machine over scratch directories and the port double, with a drive at the
// primary channel's device 0 and one at the secondary channel's device 1.
class LinuxDriverTest : public ::testing::Test {
 protected:
  // Some tests call this again for each row of a table. It rewrites these files and builds a new
  // machine, but the scratch directories and the port double stay the same: added links, service
  // records and recorded accesses carry over from one row to the next.
  void SetUp() override {
    proc_.Write("ioports", kFreeIoports);
    // The host bridge (8086:1237) with the 64 bytes an unprivileged reader sees, the IDE
    // function (8086:7010) with all 256.
    sys_.Write("bus/pci/devices/0000:00:00.0/config", Bytes({0x86, 0x80, 0x37, 0x12}, 64));
    // Bytes 9 to 11 hold the class code in little-endian order, 0x80 0x01 0x01, which agrees with
    // 0x010180 in the class file. The full 256 bytes are needed because a test writes register
    // 0x44, beyond the first 64.
    sys_.Write("bus/pci/devices/0000:00:01.1/config",
               Bytes({0x86, 0x80, 0x10, 0x70, 0, 0, 0, 0, 0, 0x80, 0x01, 0x01}, 256));
    sys_.Write("bus/pci/devices/0000:00:01.1/class", "0x010180\n");
    ports_.device(0, 0).kind = IdeDevice::kAtapi;
    ports_.device(1, 1).kind = IdeDevice::kAtapi;
    ports_.device(1, 1).inquiry = "QEMU    QEMU DVD-ROM    ZQ02";
    options_.sysRoot = sys_.path();
    options_.procRoot = proc_.path();
    options_.stateDir = state_.path();
    options_.devRoot = state_.path();
    options_.ports = &ports_;
    machine_ = std::make_unique<HostMachine>(options_);
  }

  // The file name is in capitals while the service's binary path says "mtk.sys" with backslashes,
  // so a successful start also shows that the path is translated and matched without regard to
  // case.
  void Deploy(const std::string& bytes) { state_.Write("windows/system32/drivers/MTK.SYS", bytes); }

  // Creates the service as the engine does and starts it; the start's result.
  bool StartService() {
    ServiceManager& services = machine_->services();
    const Handle manager = services.OpenSCManager(nullptr, nullptr, kScManagerAllAccess);
    EXPECT_NE(manager, kNullHandle);
    Handle service =
        services.CreateService(manager, "MTK", "Media Technology Kernel Driver", kServiceAllAccess,
                               kServiceFileSystemDriver, kServiceDemandStart, kServiceErrorIgnore,
                               "System32\\Drivers\\mtk.sys");
    // CreateService returns a null handle when a record is left from an earlier row, and the
    // existing service is opened instead.
    if (service == kNullHandle) service = services.OpenService(manager, "MTK", kServiceAllAccess);
    const bool ok = services.StartService(service);
    // Callers compare the error of the start, so it is saved before the two closes, which may
    // change it, and put back afterwards.
    const std::uint32_t error = LastError();
    services.CloseServiceHandle(service);
    services.CloseServiceHandle(manager);
    SetLastError(error);
    return ok;
  }

  // A share mode of 0 asks for exclusive use, so a second open fails while the first handle lives.
  Handle OpenDriver() {
    return machine_->devices().CreateFile(mtk::kNtDeviceName, kGenericRead | kGenericWrite, 0,
                                          kCreateNew, kFileAttributeNormal);
  }

  // A started driver, opened.
  Handle Opened() {
    Deploy(WholeImage());
    EXPECT_TRUE(StartService()) << LastError();
    const Handle handle = OpenDriver();
    EXPECT_NE(handle, kInvalidHandle) << LastError();
    return handle;
  }

  // The number of bytes returned is dropped here; the tests judge the contents of the output
  // block.
  bool Control(Handle h, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
               std::uint32_t outSize) {
    std::uint32_t returned = 0;
    return machine_->devices().DeviceIoControl(h, code, in, inSize, out, outSize, &returned);
  }
  // The success byte of a code with a 4-byte status block; -1 when the call failed.
  int Status(Handle h, std::uint32_t code, void* in = nullptr, std::uint32_t inSize = 0) {
    // The fill value 0xEE would come back as 238 if the driver left the block alone, which is
    // neither the 0 nor the 1 that the tests expect.
    std::uint8_t status[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    if (!Control(h, code, in, inSize, status, sizeof status)) return -1;
    return status[0];
  }
  int Select(Handle h, std::uint32_t port, std::uint32_t select) {
    mtk::SelectBlock block{port, select, 1, 0};
    return Status(h, mtk::kNtSelectDevice, &block, sizeof block);
  }
  // The same block serves as input and output, as in the engine's polling, so whatever the driver
  // does not overwrite would still show 0x5A.
  mtk::IdentifyBlock Identify(Handle h) {
    mtk::IdentifyBlock block;
    std::memset(&block, 0x5A, sizeof block);  // stale bytes of an earlier probe
    EXPECT_TRUE(Control(h, mtk::kNtIdentifyStatus, &block, sizeof block, &block, sizeof block));
    return block;
  }
  // The width is a code and not a size: 1 is a byte, 2 a word and 3 a doubleword. The result
  // starts as 0xDEADBEEF so that a read that stored nothing cannot pass for a real value.
  bool Port(Handle h, bool write, std::uint32_t port, std::uint32_t value, std::uint32_t width,
            std::uint32_t* read) {
    mtk::PortBlock block{port, value, width, 0};
    std::uint32_t out = 0xDEADBEEF;
    const bool ok = Control(h, write ? mtk::kNtWritePort : mtk::kNtReadPort, &block, sizeof block,
                            &out, sizeof out);
    if (read != nullptr) *read = out;
    return ok;
  }

  ScratchDir sys_, proc_, state_;
  IdeDouble ports_;
  HostOptions options_;
  // Declared last and therefore destroyed first, while the port double and the directories that
  // its options refer to still exist.
  std::unique_ptr<HostMachine> machine_;
};

TEST(PciConfigTest, AddressesDecodeAsMechanismOne) {
  struct Case {
    std::uint32_t address;
    bool enabled, reserved;
    int bus, device, function, reg;
    const char* file;
  };
  // The bus is in bits 23..16, the device in 15..11, the function in 10..8 and the register in
  // 7..2. For 0x8000F940 the low half 0xF940 gives device 31, function 1 and register 0x40. Bit 31
  // enables the cycle, and 0x81000000 sets bit 24, one of the reserved bits.
  const Case cases[] = {
      {0x80000000, true, false, 0, 0, 0, 0x00, "0000:00:00.0"},
      {0x8000F940, true, false, 0, 31, 1, 0x40, "0000:00:1f.1"},
      {0x80000944, true, false, 0, 1, 1, 0x44, "0000:00:01.1"},
      {0x80FFFFFF, true, false, 255, 31, 7, 0xFC, "0000:ff:1f.7"},
      {0x80000043, true, false, 0, 0, 0, 0x40, "0000:00:00.0"},  // bits 1..0 read as 0
      {0x00000100, false, false, 0, 0, 1, 0x00, "0000:00:00.1"},
      {0x81000000, true, true, 0, 0, 0, 0x00, "0000:00:00.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const ConfigAddress a = DecodeConfigAddress(c.address);
    EXPECT_EQ(a.enabled, c.enabled);
    EXPECT_EQ(a.reserved, c.reserved);
    EXPECT_EQ(a.bus, c.bus);
    EXPECT_EQ(a.device, c.device);
    EXPECT_EQ(a.function, c.function);
    EXPECT_EQ(a.reg, c.reg);
    // sysfs names are in hexadecimal, so device 31 becomes "1f" and bus 255 becomes "ff".
    EXPECT_EQ(ConfigFile("/sys", a), std::string("/sys/bus/pci/devices/") + c.file + "/config");
  }
}

TEST_F(LinuxDriverTest, ConfigurationCyclesGoThroughSysfs) {
  sys_.Link("bus/pci/devices/0000:00:02.0/config", "/dev/full");  // reads, refuses writes
  // The host bridge is a kernel driver's; the IDE function (00:01.1) has none.
  sys_.Link("bus/pci/devices/0000:00:00.0/driver", "../../../bus/pci/drivers/agpgart-intel");
  // A function without a driver whose file shows only the 64 bytes an unprivileged reader
  // sees, though the file itself could be written.
  const std::string hidden = Bytes({0x86, 0x80, 0x13, 0x71}, 64);
  // Register 0x40 of this function lies just past the 64 visible bytes. The row with address
  // 0x80001840 aims at it: 0x1840 is device 3, function 0, register 0x40.
  sys_.Write("bus/pci/devices/0000:00:03.0/config", hidden);
  const Handle h = Opened();
  struct Case {
    const char* name;
    std::uint32_t address;  // latched at 0xCF8
    bool write;
    std::uint32_t port, value, width;
    bool ok;
    std::uint32_t read;  // the value read, for reads that succeed
    std::uint32_t error;
  };
  // The data port's low two bits select the byte within the register: 0xCFE starts at byte 2 of
  // 0x12378086, so a word gives 0x1237, while a doubleword there would end past the register and
  // is refused. The errors are Win32 codes: 2 file not found, 5 access denied, 31 general failure
  // and 87 invalid parameter.
  const Case cases[] = {
      {"host bridge identity", 0x80000000, false, 0xCFC, 0, 3, true, 0x12378086, 0},
      {"its device id as a word", 0x80000000, false, 0xCFE, 0, 2, true, 0x1237, 0},
      {"a byte", 0x80000000, false, 0xCFD, 0, 1, true, 0x80, 0},
      {"no such function reads all ones", 0x80000800, false, 0xCFC, 0, 3, true, 0xFFFFFFFF, 0},
      {"no enable bit: no cycle", 0x00000000, false, 0xCFC, 0, 3, true, 0xFFFFFFFF, 0},
      {"a reserved bit: no cycle", 0x81000000, false, 0xCFC, 0, 3, true, 0xFFFFFFFF, 0},
      {"beyond what the kernel shows", 0x80000040, false, 0xCFC, 0, 3, false, 0, 5},
      {"the address register", 0x80000944, false, 0xCF8, 0, 3, true, 0x80000944, 0},
      {"a byte of 0xCF9 is another register", 0x80000000, false, 0xCF9, 0, 1, false, 0, 5},
      {"crossing the data port's end", 0x80000000, false, 0xCFE, 0, 3, false, 0, 87},
      {"an unknown width code", 0x80000000, false, 0xCFC, 0, 4, false, 0, 87},
      {"a register written", 0x80000944, true, 0xCFC, 0x05035678, 3, true, 0, 0},
      {"no such function to write", 0x80000844, true, 0xCFC, 1, 3, false, 0, 2},
      {"no enable bit: nothing written", 0x00000944, true, 0xCFC, 1, 3, false, 0, 87},
      {"a write the kernel refuses", 0x80001044, true, 0xCFC, 1, 3, false, 0, 31},
      {"a function a kernel driver uses", 0x80000004, true, 0xCFC, 0x0147, 3, false, 0, 5},
      {"its register still reads", 0x80000004, false, 0xCFC, 0, 3, true, 0, 0},
      // Nothing is written on top of a value that could not be read first.
      {"a register that does not read back", 0x80001840, true, 0xCFC, 0x05030000, 3, false, 0, 5},
      {"the reset register is no port of the driver", 0, true, 0xCF9, 6, 1, false, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Latching the address has to succeed even for addresses without the enable bit or with
    // reserved bits; these only matter when the data port is used.
    ASSERT_TRUE(Port(h, true, 0xCF8, c.address, 3, nullptr));
    std::uint32_t value = 0;
    // Clears the error of the previous row, so that a failure which sets none is noticed.
    SetLastError(0);
    EXPECT_EQ(Port(h, c.write, c.port, c.value, c.width, &value), c.ok);
    if (c.ok && !c.write) {
      EXPECT_EQ(value, c.read);
    }
    if (!c.ok) {
      EXPECT_EQ(LastError(), c.error);
    }
  }
  // The one write that went through is in the function's configuration file, nothing else.
  const std::string config = sys_.Read("bus/pci/devices/0000:00:01.1/config");
  // Address 0x80000944 is function 00:01.1, register 0x44, and 0x05035678 is stored there with its
  // low byte first.
  EXPECT_EQ(config.substr(0x44, 4), std::string("\x78\x56\x03\x05", 4));
  EXPECT_EQ(config.substr(0, 12),
            Bytes({0x86, 0x80, 0x10, 0x70, 0, 0, 0, 0, 0, 0x80, 0x01, 0x01}, 12));
  EXPECT_EQ(sys_.Read("bus/pci/devices/0000:00:00.0/config"), Bytes({0x86, 0x80, 0x37, 0x12}, 64))
      << "the bound function is left as it was";
  EXPECT_EQ(sys_.Read("bus/pci/devices/0000:00:03.0/config"), hidden);
  // This covers starting and opening the driver as well, not only the cycles of the table.
  EXPECT_EQ(ports_.accesses.size(), 0u) << "configuration space is never reached by port";
}

TEST(IdeClaimsTest, DriversHoldChannelsThroughTheirPortsOrTheirController) {
  struct Case {
    const char* name;
    std::string ioports;
    std::uint16_t base;
    std::string holder;
  };
  // An empty holder means a free channel. Lines that name just the PCI bus or function do not
  // count, but another name does when its range overlaps the command block or the control port:
  // 0160-016f covers 0x168 to 0x16F, while 01e0-01e7 ends before 0x1F0. When the addresses are
  // hidden or the list is empty, the channel is reported as held by an unknown owner, so missing
  // information never frees it.
  const Case cases[] = {
      {"reservations of the function only", kFreeIoports, 0x1F0, ""},
      {"the IDE driver holds the primary", kPrimaryClaimed, 0x1F0, "ata_piix"},
      {"but not the secondary", kPrimaryClaimed, 0x170, ""},
      {"the control port alone", "0000-ffff : PCI Bus\n  0376-0376 : pata_legacy\n", 0x170,
       "pata_legacy"},
      {"a legacy driver on the third channel", "01e8-01ef : ide2\n", 0x1E8, "ide2"},
      {"a neighbour that does not overlap", "01e0-01e7 : other\n03f8-03ff : serial\n", 0x1F0, ""},
      {"a motherboard reservation counts", "  0160-016f : pnp 00:05\n", 0x168, "pnp 00:05"},
      {"addresses hidden from this user",
       "0000-0000 : PCI Bus 0000:00\n  0000-0000 : dma1\n  0000-0000 : ata_piix\n", 0x1E8,
       "unknown (/proc/ioports shows no addresses without CAP_SYS_ADMIN)"},
      {"nothing readable", "", 0x168, "unknown (/proc/ioports lists nothing)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ClaimInIoports(c.ioports, c.base), c.holder);
  }

  // A PCI IDE controller bound to a driver holds the channels it decodes in compatibility mode.
  struct Controller {
    const char* name;
    const char* pciClass;
    bool bound;
    std::string primary, secondary;
  };
  // In the last byte of the class, bit 0 puts the primary and bit 2 the secondary channel in
  // native mode, away from the legacy ports. 0x80 has neither bit, so a bound driver holds both
  // channels; 0x8F and 0x85 have both, so it holds neither legacy range.
  const Controller controllers[] = {
      {"both channels legacy, bound", "0x010180", true, "ata_piix (0000:00:01.1)",
       "ata_piix (0000:00:01.1)"},
      {"primary native, bound", "0x01018f", true, "", ""},
      {"secondary native", "0x010185", true, "", ""},
      {"legacy, unbound", "0x010180", false, "", ""},
      {"not an IDE controller", "0x010601", true, "", ""},
  };
  for (const Controller& c : controllers) {
    SCOPED_TRACE(c.name);
    // A new directory for each row, so that the driver link of one controller does not remain for
    // the next.
    ScratchDir sys;
    sys.Write("bus/pci/devices/0000:00:01.1/class", std::string(c.pciClass) + "\n");
    // The holder's name comes from the link itself: its target does not exist in this tree, yet
    // "ata_piix" is expected.
    if (c.bound)
      sys.Link("bus/pci/devices/0000:00:01.1/driver", "../../../bus/pci/drivers/ata_piix");
    EXPECT_EQ(ClaimInSysfs(sys.path(), 0x1F0), c.primary);
    EXPECT_EQ(ClaimInSysfs(sys.path(), 0x170), c.secondary);
    // Compatibility mode covers only 0x1F0 and 0x170, so a bound controller says nothing about the
    // third channel.
    EXPECT_EQ(ClaimInSysfs(sys.path(), 0x1E8), "");
  }
}

TEST_F(LinuxDriverTest, AClaimedChannelIsNeverTouched) {
  struct Case {
    const char* name;
    const char* ioports;
    bool bindController;
  };
  // The row with the driver link has to come last: SetUp does not remove the link, and it would
  // make the controller look bound in a later row too.
  const Case cases[] = {
      {"held according to /proc/ioports", kPrimaryClaimed, false},
      {"its controller bound to a driver", kFreeIoports, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    proc_.Write("ioports", c.ioports);
    if (c.bindController) {
      sys_.Link("bus/pci/devices/0000:00:01.1/driver", "../../../bus/pci/drivers/ata_piix");
      // The secondary channel, which the controller also decodes, is held as well.
      ports_.device(1, 1).kind = IdeDevice::kNone;
    }
    const Handle h = Opened();
    // Only the requests made from here on are examined; those of starting and opening the driver
    // are not part of the check.
    ports_.permits.clear();
    // A refused channel is answered with status 0 and not with a failed call, so the engine sees
    // it as a place without a drive.
    EXPECT_EQ(Select(h, 0x1F0, 0xA0), 0);
    const mtk::IdentifyBlock identify = Identify(h);
    EXPECT_EQ(identify.done, 1u) << "refused is finished: no stale answer stays in the block";
    EXPECT_EQ(identify.kind, 0u);
    // Offset 8 is where the vendor name of an INQUIRY reply begins; zero shows that the 0x5A fill
    // was wiped.
    EXPECT_EQ(identify.reply[8], 0);
    mtk::DmaBlock dma{};
    ASSERT_TRUE(Control(h, mtk::kNtGetDmaMode, &dma, sizeof dma, &dma, sizeof dma));
    EXPECT_EQ(dma.status, 0);
    mtk::DmaBlock mode{};
    // Feature 3 with mode 0x45 is a request the driver accepts on a free channel, so the 0 comes
    // from the claim and not from the arguments.
    mode.data[0] = 3;
    mode.data[1] = 0x45;
    EXPECT_EQ(Status(h, mtk::kNtSetDmaMode, &mode, sizeof mode), 0);
    EXPECT_EQ(Status(h, mtk::kNtResetDevice), 0);
    std::uint32_t value = 0;
    // Raw port access must obey the same claim as the drive commands, otherwise it would be a way
    // around it. Here the call itself fails, with an error code.
    EXPECT_FALSE(Port(h, false, 0x1F7, 0, 1, &value));
    EXPECT_EQ(LastError(), kErrorAccessDenied);
    // Bit 2 of the device control register is the software reset, which would hit both devices of
    // the channel.
    EXPECT_FALSE(Port(h, true, 0x3F6, 0x04, 1, nullptr)) << "no reset of the channel either";

    // The double's counts are not cleared between rows, so the zero holds for the rows so far
    // taken together.
    EXPECT_EQ(ports_.AccessesBetween(0x1F0, 0x1F7) + ports_.AccessesBetween(0x3F6, 0x3F6), 0);
    for (const auto& [port, enable] : ports_.permits) {
      EXPECT_FALSE(enable && (port == 0x1F0 || port == 0x3F6)) << "asked for port " << port;
    }
    EXPECT_TRUE(ports_.device(0, 0).transferModes.empty());
    EXPECT_EQ(ports_.device(0, 0).resets, 0);
    machine_->devices().CloseHandle(h);
  }
}

TEST_F(LinuxDriverTest, FreeChannelsAnswerTheProbeAndTheDriveCommands) {
  // Byte 127 is the high byte of IDENTIFY word 63, where bit 2 marks multiword DMA 2 as selected.
  ports_.device(1, 1).identify[127] = 0x04;  // multiword DMA 2 selected
  const Handle h = Opened();
  struct Probe {
    std::uint32_t port, select;
    int selected;
    std::uint32_t kind;
    std::string identity;
  };
  // Bit 4 of the select value picks the device: 0xA0 is device 0 and 0xB0 device 1. Drives sit at
  // device 0 of the primary and device 1 of the secondary channel, so the other place on each has
  // to come out empty even though its neighbour answers.
  const Probe probes[] = {
      {0x1F0, 0xA0, 1, 2, "VELMORA DVDRW ZQX-7410BXKM01"},
      {0x1F0, 0xB0, 0, 0, ""},
      {0x170, 0xA0, 0, 0, ""},
      {0x170, 0xB0, 1, 2, "QEMU    QEMU DVD-ROM    ZQ02"},
      {0x1E8, 0xA0, 0, 0, ""},  // nothing on the third channel: absent, not busy
      {0x1E7, 0xA0, 0, 0, ""},  // not a place of the port table
  };
  ports_.Float(2);
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.port + p.select);
    // The double's clock moves only when the driver pauses, so the difference is the waiting time
    // it asked for, and it must stay below 1 ms.
    const std::int64_t start = ports_.Nanos();
    EXPECT_EQ(Select(h, p.port, p.select), p.selected);
    const mtk::IdentifyBlock block = Identify(h);
    EXPECT_EQ(block.done, 1u);
    EXPECT_EQ(block.kind, p.kind);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(block.reply) + 8, p.identity.size()),
              p.identity);
    // The INQUIRY reply is 36 bytes long, so byte 40 lies behind it and would still hold the 0x5A
    // fill if the rest were not cleared.
    EXPECT_EQ(block.reply[40], 0) << "the reply is the INQUIRY data and zeros after it";
    EXPECT_LT(ports_.Nanos() - start, 1'000'000) << "no wait on an empty place";
  }
  // The drive commands go to the place selected last.
  ASSERT_EQ(Select(h, 0x170, 0xB0), 1);
  mtk::DmaBlock dma{};
  ASSERT_TRUE(Control(h, mtk::kNtGetDmaMode, &dma, sizeof dma, &dma, sizeof dma));
  EXPECT_EQ(dma.status, 1);
  EXPECT_EQ(dma.data[127], 0x04);
  mtk::DmaBlock mode{};
  mode.data[0] = 3;
  mode.data[1] = 0x22;
  EXPECT_EQ(Status(h, mtk::kNtSetDmaMode, &mode, sizeof mode), 1);
  // The refused request leaves no mark in the double, and so the list of received modes below
  // holds 0x22 alone.
  mode.data[0] = 2;  // not the transfer mode: refused without a command
  EXPECT_EQ(Status(h, mtk::kNtSetDmaMode, &mode, sizeof mode), 0);
  EXPECT_EQ(Status(h, mtk::kNtResetDevice), 1);
  EXPECT_EQ(ports_.device(1, 1).transferModes, std::vector<std::uint8_t>{0x22});
  EXPECT_EQ(ports_.device(1, 1).resets, 1);
  EXPECT_EQ(ports_.device(0, 0).resets, 0);
  // A device whose BSY never clears: not finished, so the engine asks again.
  ports_.device(0, 0).busyForever = true;
  // Selecting also reports 0 for a busy device; what sets it apart from an empty place is that the
  // probe after it is not done.
  EXPECT_EQ(Select(h, 0x1F0, 0xA0), 0);
  EXPECT_EQ(Identify(h).done, 0u);
  // Every access was made with the port granted, and nothing stays granted.
  EXPECT_EQ(ports_.unpermittedAccesses, 0);
  // Permissions are given back after use, so the set of granted ports is empty even though the
  // handle is still open.
  EXPECT_TRUE(ports_.permitted.empty());
}

TEST_F(LinuxDriverTest, FlashAccessCodesAnswerFailure) {
  const Handle h = Opened();
  ASSERT_EQ(Select(h, 0x1F0, 0xA0), 1);
  const std::size_t accesses = ports_.accesses.size();
  // The drive was selected successfully, so these zeros are the driver's answer to the codes
  // themselves. The calls succeed and the status byte reports the failure.
  EXPECT_EQ(Status(h, mtk::kNtStartFlashAccess), 0);
  EXPECT_EQ(Status(h, mtk::kNtEraseChip), 0);
  mtk::PageBlock page{};
  EXPECT_EQ(Status(h, mtk::kNtProgramPageWrite, &page, sizeof page), 0);
  EXPECT_EQ(Status(h, mtk::kNtProgramByteProgram, &page, sizeof page), 0);
  // The status starts as 0x01010101, whose low byte 1 would read as success; a zero there has to
  // be written by the driver.
  mtk::ChipIdBlock id{0, 0, 1, 0x01010101};
  ASSERT_TRUE(Control(h, mtk::kNtReadChipId, &id, sizeof id, &id, sizeof id));
  EXPECT_EQ(id.status & 0xFF, 0u);
  mtk::ChipByteBlock byte{0x100, 0, 1, 0x01010101};
  ASSERT_TRUE(Control(h, mtk::kNtReadChipByte, &byte, sizeof byte, &byte, sizeof byte));
  EXPECT_EQ(byte.status & 0xFF, 0u);
  std::uint8_t buffer[mtk::kChipBlockSize];
  std::memset(buffer, 0xAB, sizeof buffer);
  mtk::ChipBlockRequest request{};
  request.buffer = buffer;
  EXPECT_EQ(Status(h, mtk::kNtReadChipBlock, &request, sizeof request), 0);
  // A failed block read leaves the caller's buffer alone, checked at the first byte and at byte
  // 255.
  EXPECT_EQ(buffer[0], 0xAB);
  EXPECT_EQ(buffer[255], 0xAB);
  EXPECT_EQ(ports_.accesses.size(), accesses) << "no port is touched for flash access";
  // An unknown code differs from a known one that fails: the call itself is refused, which Status
  // reports as -1.
  EXPECT_EQ(Status(h, 0x95002500), -1);
  EXPECT_EQ(LastError(), kErrorInvalidFunction);
}

TEST_F(LinuxDriverTest, TheServiceStartsOnlyWithTheWholeImageAndThePorts) {
  std::string whole = WholeImage();
  std::string flipped = whole;
  // One flipped bit keeps the length the same, so this image can be told apart only by its
  // contents.
  flipped[100] = static_cast<char>(flipped[100] ^ 1);
  auto nine = data::DriverImage(data::DriverFamily::k9x);
  struct Case {
    const char* name;
    bool deploy;
    std::string bytes;
    bool refusePorts;
    bool started;
    std::uint32_t startError;
    std::uint32_t openError;  // 0: opens
  };
  // Error 577 is the Win32 code for an image whose hash is invalid. After most failed starts the
  // device does not exist and opening gives 2, but refused ports give 5 for the open as well, so
  // the user learns about the missing right and not about a missing file.
  const Case cases[] = {
      {"whole image, ports granted", true, whole, false, true, 0, 0},
      {"no file", false, "", false, false, 2, 2},
      {"truncated", true, whole.substr(0, 17000), false, false, 577, 2},
      {"one byte changed", true, flipped, false, false, 577, 2},
      {"the other family's image", true,
       std::string(reinterpret_cast<const char*>(nine.data()), nine.size()), false, false, 577, 2},
      {"no right to the ports", true, whole, true, false, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The new machine starts without a running driver, but the state directory remains. The image
    // of the previous row is therefore deleted next, or the row without a file would find one.
    SetUp();
    ::unlink((state_.path() + "/windows/system32/drivers/MTK.SYS").c_str());
    if (c.deploy) Deploy(c.bytes);
    // Assigned in every row, because SetUp does not reset this setting of the double.
    ports_.refusePermit = c.refusePorts;
    EXPECT_EQ(StartService(), c.started);
    if (!c.started) {
      EXPECT_EQ(LastError(), c.startError);
    }
    const Handle h = OpenDriver();
    if (c.openError == 0) {
      EXPECT_NE(h, kInvalidHandle);
      // Closed through the machine that opened it, before the next row replaces that machine.
      machine_->devices().CloseHandle(h);
    } else {
      EXPECT_EQ(h, kInvalidHandle);
      EXPECT_EQ(LastError(), c.openError);
    }
    EXPECT_TRUE(ports_.accesses.empty()) << "the checks read and write no port";
  }
}

TEST_F(LinuxDriverTest, ServiceRecordsFollowTheManagersRules) {
  Deploy(WholeImage());
  ServiceManager& services = machine_->services();
  const Handle manager = services.OpenSCManager(nullptr, nullptr, kScManagerAllAccess);
  ASSERT_NE(manager, kNullHandle);
  // Opening comes before creating, so the null handle shows that OpenService never makes a record
  // itself.
  EXPECT_EQ(services.OpenService(manager, "MTK", kServiceAllAccess), kNullHandle);
  EXPECT_EQ(LastError(), kErrorServiceDoesNotExist);
  auto create = [&](const char* name) {
    return services.CreateService(manager, name, "Media Technology Kernel Driver",
                                  kServiceAllAccess, kServiceFileSystemDriver, kServiceDemandStart,
                                  kServiceErrorIgnore, "System32\\Drivers\\mtk.sys");
  };
  const Handle service = create("MTK");
  ASSERT_NE(service, kNullHandle);
  // The record is a text file under the service's name, which is why a name with "../" must be
  // refused: it would lead out of the services directory.
  EXPECT_NE(state_.Read("services/MTK").find("binary=System32\\Drivers\\mtk.sys\n"),
            std::string::npos);
  EXPECT_EQ(create("MTK"), kNullHandle);
  EXPECT_EQ(LastError(), kErrorServiceExists);
  EXPECT_EQ(create("../MTK"), kNullHandle) << "a name is never a path";
  EXPECT_EQ(LastError(), kErrorInvalidName);
  // The record exists but nothing runs yet, which is a different error from a service that does
  // not exist.
  EXPECT_FALSE(services.ControlService(service, kServiceControlStop));
  EXPECT_EQ(LastError(), kErrorServiceNotActive);
  ASSERT_TRUE(services.StartService(service));
  EXPECT_FALSE(services.StartService(service));
  EXPECT_EQ(LastError(), kErrorServiceAlreadyRunning);

  const Handle h = OpenDriver();
  ASSERT_NE(h, kInvalidHandle);
  EXPECT_EQ(OpenDriver(), kInvalidHandle) << "opened without sharing";
  EXPECT_EQ(LastError(), kErrorSharingViolation);
  // An open device handle keeps the driver from stopping, so it has to be closed before the stop
  // below can succeed.
  EXPECT_FALSE(services.ControlService(service, kServiceControlStop));
  EXPECT_EQ(LastError(), kErrorServiceCannotAcceptControl);
  machine_->devices().CloseHandle(h);
  EXPECT_TRUE(services.ControlService(service, kServiceControlStop));
  EXPECT_EQ(OpenDriver(), kInvalidHandle) << "no device without its driver";
  EXPECT_EQ(LastError(), kErrorFileNotFound);

  // The record outlives the process, as the next start of the program expects.
  EXPECT_TRUE(services.DeleteService(service));
  EXPECT_FALSE(state_.Exists("services/MTK"));
  EXPECT_TRUE(services.CloseServiceHandle(service));
  EXPECT_TRUE(services.CloseServiceHandle(manager));
  // A closed handle is no longer known, so closing it twice is reported and not ignored.
  EXPECT_FALSE(services.CloseServiceHandle(manager));
}

TEST(CdromClassTest, OpticalDevicesTheKernelSeesAreNeverTakenOffLine) {
  ScratchDir sys;
  testing::AddBlockDevice(sys, "sr0", 5, "1:0:0:0");
  testing::AddBlockDevice(sys, "sr1", 5, "0:0:1:0", "pci0000:00/usb1/1-1");
  testing::AddBlockDevice(sys, "sda", 0, "2:0:0:0");
  const std::string sr0 = "devices/pci0000:00/ata1/host/target/1:0:0:0/state";
  const std::string sr1 = "devices/pci0000:00/usb1/1-1/host/target/0:0:1:0/state";
  sys.Write(sr0, "running\n");
  // With one device running and one off line, the test can tell "left as found" from "set to
  // running": a start that wrote the state would change sr1.
  sys.Write(sr1, "offline\n");  // taken off line by an administrator
  HostModules modules({}, sys.path());
  const Handle library = modules.LoadLibrary("setupapi.dll");
  ASSERT_NE(library, kNullHandle);
  // The functions are looked up by name, as a Windows program would do it. The two names without
  // the final A have no separate ANSI form.
  auto classDevs = reinterpret_cast<SetupDiGetClassDevsFn>(
      modules.GetProcAddress(library, "SetupDiGetClassDevsA"));
  auto enumDevice = reinterpret_cast<SetupDiEnumDeviceInfoFn>(
      modules.GetProcAddress(library, "SetupDiEnumDeviceInfo"));
  auto installParams = reinterpret_cast<SetupDiGetDeviceInstallParamsFn>(
      modules.GetProcAddress(library, "SetupDiGetDeviceInstallParamsA"));
  auto setParams = reinterpret_cast<SetupDiSetClassInstallParamsFn>(
      modules.GetProcAddress(library, "SetupDiSetClassInstallParamsA"));
  auto call = reinterpret_cast<SetupDiCallClassInstallerFn>(
      modules.GetProcAddress(library, "SetupDiCallClassInstaller"));

  const Handle set = classDevs(&kGuidDevinterfaceCdrom, nullptr, kNullHandle, 0x1A);
  ASSERT_NE(set, kInvalidHandle);
  // There is room for one more than the two optical devices, so the enumeration has to end by
  // itself; if the disk were listed as well, the count would be 3.
  SpDevinfoData devices[3] = {};
  int count = 0;
  for (auto& d : devices) {
    // The caller has to state the structure's size before the call, as the wrong size further down
    // shows.
    d.cbSize = sizeof d;
    if (enumDevice(set, static_cast<std::uint32_t>(count), &d) == 0) break;
    ++count;
  }
  EXPECT_EQ(count, 2) << "the disk is not in the class";
  EXPECT_EQ(LastError(), kErrorNoMoreItems);
  SpDevinfoData wrongSize{};
  wrongSize.cbSize = 28 + 100;
  EXPECT_EQ(enumDevice(set, 0, &wrongSize), 0);
  EXPECT_EQ(LastError(), kErrorInvalidUserBuffer);

  // Follows the class installer's order: store the parameters for the device, run the installer,
  // then read the install flags. The change counts as done only if no reboot is asked for, and the
  // result is false as soon as one step fails.
  auto change = [&](SpDevinfoData& d, std::uint32_t state) {
    SpPropChangeParams params{};
    params.ClassInstallHeader.cbSize = sizeof(SpClassInstallHeader);
    params.ClassInstallHeader.InstallFunction = kDifPropertyChange;
    params.StateChange = state;
    params.Scope = kDicsFlagConfigSpecific;
    if (setParams(set, &d, &params.ClassInstallHeader, sizeof params) == 0) return false;
    if (call(kDifPropertyChange, set, &d) == 0) return false;
    SpDevinstallParams install{};
    install.cbSize = sizeof install;
    return installParams(set, &d, &install) != 0 && (install.Flags & kDiNeedReboot) == 0;
  };
  // The drive of the port-I/O path is on a channel the kernel does not drive, so none of these
  // is it: the stop and the start both leave each device as they found it.
  for (int i = 0; i < count; ++i) EXPECT_TRUE(change(devices[i], kDicsStop));
  EXPECT_EQ(sys.Read(sr0), "running\n");
  EXPECT_EQ(sys.Read(sr1), "offline\n");
  for (int i = 0; i < count; ++i) EXPECT_TRUE(change(devices[i], kDicsStart));
  EXPECT_EQ(sys.Read(sr0), "running\n");
  EXPECT_EQ(sys.Read(sr1), "offline\n") << "a device found off line stays off line";
  EXPECT_FALSE(change(devices[0], 1)) << "enabling and disabling are not offered";
  EXPECT_EQ(LastError(), kErrorNotSupported);

  const Guid other = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // An unknown class gives an empty set rather than an error, which shows up only when it is
  // enumerated.
  const Handle none = classDevs(&other, nullptr, kNullHandle, 0x1A);
  SpDevinfoData d{};
  d.cbSize = sizeof d;
  EXPECT_EQ(enumDevice(none, 0, &d), 0);
  EXPECT_EQ(LastError(), kErrorNoMoreItems);
  modules.FreeLibrary(library);
}

TEST_F(LinuxDriverTest, TheTraceShowsEachCodeWithItsBlockAndWhyItWasRefused) {
  proc_.Write("ioports", kPrimaryClaimed);
  Deploy(WholeImage());
  const std::string file = state_.path() + "/trace.log";
  // The wrapper works on machine_ and logs what passes through it, so the calls below go through
  // traced and not through the fixture's helpers.
  std::unique_ptr<Machine> traced = WrapWithTrace(machine_.get(), file.c_str());
  ASSERT_NE(traced, nullptr);
  ServiceManager& services = traced->services();
  const Handle manager = services.OpenSCManager(nullptr, nullptr, kScManagerAllAccess);
  const Handle service = services.CreateService(
      manager, "MTK", "Media Technology Kernel Driver", kServiceAllAccess, kServiceFileSystemDriver,
      kServiceDemandStart, kServiceErrorIgnore, "System32\\Drivers\\mtk.sys");
  EXPECT_TRUE(services.StartService(service));
  const Handle h = traced->devices().CreateFile(mtk::kNtDeviceName, kGenericRead | kGenericWrite, 0,
                                                kCreateNew, kFileAttributeNormal);
  ASSERT_NE(h, kInvalidHandle);
  auto control = [&](std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                     std::uint32_t outSize) {
    return traced->devices().DeviceIoControl(h, code, in, inSize, out, outSize, nullptr);
  };
  std::uint8_t status[4];
  // The first selection goes to the primary channel, which ata_piix holds, and the next to the
  // secondary, which is free; the log has to give the reason for the first and the drive's status
  // for the second.
  mtk::SelectBlock claimed{0x1F0, 0xA0, 1, 0};
  control(mtk::kNtSelectDevice, &claimed, sizeof claimed, status, 4);
  mtk::SelectBlock free{0x170, 0xB0, 1, 1};
  control(mtk::kNtSelectDevice, &free, sizeof free, status, 4);
  mtk::IdentifyBlock identify{};
  control(mtk::kNtIdentifyStatus, &identify, sizeof identify, &identify, sizeof identify);
  mtk::PortBlock address{0xCF8, 0x80000000, 3, 0};
  std::uint32_t value = 0;
  // The address goes to 0xCF8 first, since the read from 0xCFC means nothing without it; the log
  // can then name the function and register.
  control(mtk::kNtWritePort, &address, sizeof address, &value, 4);
  mtk::PortBlock data{0xCFC, 0, 3, 0};
  control(mtk::kNtReadPort, &data, sizeof data, &value, 4);
  control(mtk::kNtStartFlashAccess, nullptr, 0, status, 4);
  traced->devices().CloseHandle(h);
  // Destroying the wrapper ends the log before it is read back.
  traced.reset();

  const std::string trace = state_.Read("trace.log");
  // Each part is searched for from the beginning of the log, so presence is checked here and not
  // order. The text in brackets is the host's own explanation, and "io=0" in it shows that a
  // refused code used no port.
  for (const char* part : {
           "SERVICE CREATE MTK binary=System32\\Drivers\\mtk.sys -> ok",
           "SERVICE START MTK -> ok [driver started: ",
           "OPEN \\\\.\\MtkSys access=0xC0000000 -> handle=",
           "device=MtkSys port-I/O driver",
           "SELECT-DEVICE port=0x1F0 select=0xA0 mode=1 partner=0 -> ok status=0 [ata 0x1F0/A0: "
           "refused, channel claimed by ata_piix (/proc/ioports); io=0]",
           "SELECT-DEVICE port=0x170 select=0xB0 mode=1 partner=1 -> ok status=1 [ata 0x170/B0: ok "
           "status=0x50; io=",
           "IDENTIFY-STATUS -> ok done=1 kind=2 inquiry=\"QEMU    QEMU DVD-ROM    ZQ02\" [ata "
           "0x170/B0: ok status=0x50; io=",
           "WRITE-PORT port=0xCF8 value=0x80000000 width=3 -> ok [pci address 0x80000000]",
           "READ-PORT port=0xCFC width=3 -> ok value=0x12378086 [pci 0000:00:00.0 reg 0x00]",
           "START-FLASH-ACCESS -> ok status=0 [flash access is the drive maker's protocol, not "
           "available on Linux; io=0]",
       }) {
    EXPECT_NE(trace.find(part), std::string::npos) << part << "\nin:\n" << trace;
  }
}

}  // namespace
}  // namespace platform::host
