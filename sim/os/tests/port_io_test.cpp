// The port-I/O path of the simulated machine through the platform interfaces, as the engine
// reaches it: deploying and opening the driver, the service manager, the device setup library,
// DOS devices, the file system with planted links, and the driver's control codes on the IDE
// places, flash chips and PCI configuration space.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "data/driver_images.h"
#include "data/mtk_tables.h"
#include "data/sha256.h"
#include "platform/mtk.h"
#include "platform/scsi.h"
#include "platform/services.h"
#include "platform/setupapi.h"
#include "sim/os/sim_machine.h"
#include "sim/tests/cdb.h"

namespace sim::os {

// The binding implements the platform's interfaces; their names are used unqualified here.
using namespace ::platform;
namespace {

using Json = nlohmann::json;
using ::sim::PortOp;
// One second in nanoseconds, the unit in which the machine clock counts and advances.
constexpr std::int64_t kSecond = 1'000'000'000LL;
constexpr const char* kNtDriverPath = "C:\\WINDOWS\\system32\\DRIVERS\\MTK.SYS";
constexpr const char* kVxdPath = "C:\\WINDOWS\\SYSTEM\\MTKVXD.VXD";

// Only EXPECT is possible in a function that returns a value, so a refused description records the
// reason and hands back null.
std::unique_ptr<SimMachine> Make(const Json& json) {
  std::string error;
  auto machine = SimMachine::FromJson(json.dump(), &error);
  EXPECT_NE(machine, nullptr) << error;
  return machine;
}

// An NT machine whose driver is deployed and running, with drive E at slot 3 (identified after
// 5 polls, a 1 MiB byte-program chip) and drive F only at slot 4 (a page-write chip that
// answers only in alternate identification), on a SiS chipset.
Json PortIoMachine(const char* family = "NT") {
  // At speed 1e4 a second of machine time takes 0.1 ms of real time. Vendor and product are padded
  // to 8 and 16 characters, the widths of INQUIRY's fields, which the identification checks rely
  // on.
  Json m = {
      {"speed", 1e4},
      {"os", {{"family", family}}},
      {"drives",
       {{{"letter", "E"},
         {"vendor", "VELMORA "},
         {"product", "DVDRW ZQX-7410BX"},
         {"revision", "KM01"},
         {"ide",
          {{"slot", 3},
           {"identifyCalls", 5},
           {"dma",
            {{"mwdmaSupported", 7},
             {"mwdmaSelected", 0},
             {"udmaSupported", 31},
             {"udmaSelected", 4}}},
           {"chip", {{"maker", "0xBF"}, {"device", "0xD8"}}}}}},
        {{"vendor", "NORVANTA"},
         {"product", "DVD-ROM NV-1652 "},
         {"revision", "2.10"},
         {"ide",
          {{"slot", 4},
           {"chip", {{"maker", "0xDA"}, {"device", "0x46"}, {"identification", "alternate"}}}}}}}},
      {"pci",
       {{"hostBridge", {{"vendor", "0x1039"}, {"device", "0x0630"}}},
        {"sis5513", {{"device", 2}, {"register40", "0x11223344"}, {"register44", "0x12345678"}}}}},
  };
  // Each family finds its driver in its own way: NT needs the file and a running service, 9x just
  // the file at its own path.
  if (std::string(family) == "NT") {
    m["files"][kNtDriverPath] = {{"driverImage", "NT"}};
    m["services"] = {{{"name", "MTK"}, {"state", "running"}}};
  } else {
    m["files"][kVxdPath] = {{"driverImage", "9x"}};
  }
  return m;
}

// Built with an explicit length, as a zero byte in an image would otherwise end the text.
std::string Content(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The driver as the engine calls it: by operation, with the family's codes.
class Driver {
 public:
  // The family is read once and picks the device name, the codes and the PCI method from then on.
  // The machine is held by reference and must outlive the Driver, whose destructor closes the
  // handle through it.
  Driver(SimMachine& machine)
      : m_(machine), nt_(machine.config().os.family == ::sim::OsFamily::kNt) {}
  ~Driver() {
    if (handle_ != kInvalidHandle) m_.devices().CloseHandle(handle_);
  }
  // Keeps the handle for the later calls, even when it is invalid, and returns it so that a test
  // can check the result. NT and 9x use different names and open arguments.
  Handle Open() {
    handle_ = nt_ ? m_.devices().CreateFile(mtk::kNtDeviceName, kGenericRead | kGenericWrite, 0,
                                            kCreateNew, kFileAttributeNormal)
                  : m_.devices().CreateFile(mtk::kVxdDeviceName, 0, 0, 0, 0);
    return handle_;
  }
  // Both tables are indexed by the numeric value of PortOp, so their rows must stay in its order.
  // A 0 marks an operation the family has no code for: NT reaches PCI through ports, and 9x has no
  // port read or write.
  std::uint32_t Code(PortOp op) const {
    static const std::uint32_t kNt[] = {mtk::kNtReadPort,
                                        mtk::kNtWritePort,
                                        0,
                                        0,
                                        0,
                                        0,
                                        mtk::kNtSelectDevice,
                                        mtk::kNtReadChipByte,
                                        mtk::kNtProgramPageWrite,
                                        mtk::kNtReadChipId,
                                        mtk::kNtEraseChip,
                                        mtk::kNtResetDevice,
                                        mtk::kNtStartFlashAccess,
                                        mtk::kNtGetDmaMode,
                                        mtk::kNtSetDmaMode,
                                        mtk::kNtProgramByteProgram,
                                        mtk::kNtIdentifyStatus,
                                        mtk::kNtReadChipBlock};
    static const std::uint32_t k9x[] = {0,
                                        0,
                                        mtk::kVxdReadPciConfig,
                                        mtk::kVxdWritePciConfig,
                                        mtk::kVxdStopCdrom,
                                        mtk::kVxdRestartCdrom,
                                        mtk::kVxdSelectDevice,
                                        mtk::kVxdReadChipByte,
                                        mtk::kVxdProgramPageWrite,
                                        mtk::kVxdReadChipId,
                                        mtk::kVxdEraseChip,
                                        mtk::kVxdResetDevice,
                                        mtk::kVxdStartFlashAccess,
                                        mtk::kVxdGetDmaMode,
                                        mtk::kVxdSetDmaMode,
                                        mtk::kVxdProgramByteProgram,
                                        mtk::kVxdIdentifyStatus,
                                        mtk::kVxdReadChipBlock};
    return (nt_ ? kNt : k9x)[static_cast<int>(op)];
  }
  bool Call(PortOp op, void* in, std::uint32_t inSize, void* out, std::uint32_t outSize) {
    // Cleared so that an error read afterwards comes from this call.
    SetLastError(0);
    return m_.devices().DeviceIoControl(handle_, Code(op), in, inSize, out, outSize, nullptr);
  }
  // Out byte 0 of a code that answers with it; 0xEE when the call itself failed.
  std::uint8_t Success(PortOp op, void* in = nullptr, std::uint32_t inSize = 0) {
    // The filler makes three results distinct: 1 for success, 0 for a driver that answered but
    // failed, 0xEE for a call that failed or wrote nothing.
    std::uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    return Call(op, in, inSize, out, sizeof out) ? out[0] : 0xEE;
  }
  std::uint8_t Select(int slot, std::uint32_t partner = 0) {
    // Port and device-select value come from the slot's entry in the port table, so tests name a
    // place by its number alone.
    mtk::SelectBlock block{data::kPortTable[slot].basePort, data::kPortTable[slot].deviceSelect, 1,
                           partner};
    return Success(PortOp::kSelectDevice, &block, sizeof block);
  }
  // Status polls after a select until done, at most 101 as the engine makes; 0 when never.
  int Identify(int slot, mtk::IdentifyBlock* block) {
    // The result of the select is not checked, so that empty places can be polled too. Each select
    // starts the identification over: a device set to 5 polls returns 5 each time.
    Select(slot);
    for (int i = 1; i <= 101; ++i) {
      // The same block goes in and comes back, so what the driver left in it at one poll is what
      // it gets at the next.
      Call(PortOp::kIdentifyStatus, block, sizeof *block, block, sizeof *block);
      if (block->done != 0) return i;
    }
    return 0;
  }
  std::uint32_t ReadPci(std::uint32_t address) {
    if (!nt_) {
      // The 9x driver has a PCI code of its own and puts the value in the input block; no output
      // buffer is passed.
      mtk::PciBlock block{address, 0};
      EXPECT_TRUE(Call(PortOp::kReadPciConfig, &block, sizeof block, nullptr, 0));
      return block.value;
    }
    // On NT a configuration read takes two port accesses in this order: the address goes to the
    // address port, then the data port gives the register it selects.
    mtk::PortBlock select{mtk::kPciAddressPort, address, mtk::kPortWidthDword, 0};
    std::uint32_t ignored = 0;
    EXPECT_TRUE(Call(PortOp::kWritePort, &select, sizeof select, &ignored, 4));
    mtk::PortBlock read{mtk::kPciDataPort, 0, mtk::kPortWidthDword, 0};
    std::uint32_t value = 0;
    EXPECT_TRUE(Call(PortOp::kReadPort, &read, sizeof read, &value, 4));
    return value;
  }
  void WritePci(std::uint32_t address, std::uint32_t value) {
    if (!nt_) {
      mtk::PciBlock block{address, value};
      EXPECT_TRUE(Call(PortOp::kWritePciConfig, &block, sizeof block, nullptr, 0));
      return;
    }
    std::uint32_t ignored = 0;
    // As for reading, the address must be written first; the data port acts on the register
    // selected last.
    mtk::PortBlock select{mtk::kPciAddressPort, address, mtk::kPortWidthDword, 0};
    EXPECT_TRUE(Call(PortOp::kWritePort, &select, sizeof select, &ignored, 4));
    mtk::PortBlock write{mtk::kPciDataPort, value, mtk::kPortWidthDword, 0};
    EXPECT_TRUE(Call(PortOp::kWritePort, &write, sizeof write, &ignored, 4));
  }
  // Maker and device, or nullopt when the success byte is 0.
  std::optional<std::pair<std::uint8_t, std::uint8_t>> ReadChipId(std::uint32_t mode) {
    mtk::ChipIdBlock block{0, 0, mode, 0};
    Call(PortOp::kReadChipId, &block, sizeof block, &block, sizeof block);
    // Only the low byte of the status counts. The block starts at zero apart from the mode, so a
    // call that fails without writing also ends as nullopt.
    if ((block.status & 0xFF) == 0) return std::nullopt;
    return std::make_pair(static_cast<std::uint8_t>(block.maker),
                          static_cast<std::uint8_t>(block.device));
  }
  // Copies a full page from the pointer, so the caller must have kPageSize bytes there. The op
  // picks the byte-program or page-write code; the block is the same for both.
  std::uint8_t Program(PortOp op, std::uint32_t address, const std::uint8_t* page) {
    mtk::PageBlock block{};
    block.address = address;
    std::memcpy(block.data, page, mtk::kPageSize);
    return Success(op, &block, sizeof block);
  }
  std::optional<std::uint8_t> ReadChipByte(std::uint32_t address) {
    mtk::ChipByteBlock block{address, 0, 1, 0};
    Call(PortOp::kReadChipByte, &block, sizeof block, &block, sizeof block);
    // Having no value is kept apart from a chip byte that is 0.
    if ((block.status & 0xFF) == 0) return std::nullopt;
    return static_cast<std::uint8_t>(block.value);
  }
  bool nt() const { return nt_; }

 private:
  SimMachine& m_;
  const bool nt_;
  Handle handle_ = kInvalidHandle;
};

// ---- Opening the driver ----

TEST(PortDriverTest, OpensOnlyAWholeDeployedImage) {
  const auto image = [](data::DriverFamily family) { return Content(data::DriverImage(family)); };
  const std::string nt = image(data::DriverFamily::kNt);
  const std::string vxd = image(data::DriverFamily::k9x);
  std::string foreign = nt;
  // One flipped bit leaves the length as it was, so this case can be refused only by a look at the
  // content.
  foreign[5000] ^= 1;
  // On NT, the rows after the first each spoil one condition of the first: the service, the image
  // or the administrator's right. The 9x rows have no service, as that driver needs only its file.
  struct Case {
    const char* name;
    const char* family;
    const char* service;  // MTK state, or "" for no service
    std::string file;     // at the family's deployed path; "" for none
    bool administrator;
    std::uint32_t error;  // 0: opens
  } cases[] = {
      {"NT, running from the whole image", "NT", "running", nt, true, 0},
      {"NT, no service", "NT", "", nt, true, kErrorFileNotFound},
      {"NT, service stopped", "NT", "stopped", nt, true, kErrorFileNotFound},
      {"NT, file truncated", "NT", "running", nt.substr(0, 17000), true, kErrorFileNotFound},
      {"NT, file changed", "NT", "running", foreign, true, kErrorFileNotFound},
      {"NT, the 9x image", "NT", "running", vxd, true, kErrorFileNotFound},
      {"NT, no file", "NT", "running", "", true, kErrorFileNotFound},
      {"NT, standard user", "NT", "running", nt, false, kErrorAccessDenied},
      {"9x, deployed", "9x", "", vxd, true, 0},
      {"9x, not deployed", "9x", "", "", true, kErrorFileNotFound},
      {"9x, truncated", "9x", "", vxd.substr(0, 23000), true, kErrorFileNotFound},
      {"9x, the NT image", "9x", "", nt, true, kErrorFileNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool isNt = std::string(c.family) == "NT";
    Json json = {{"os", {{"family", c.family}, {"administrator", c.administrator}}}};
    if (c.service[0] != '\0') json["services"] = {{{"name", "MTK"}, {"state", c.service}}};
    auto m = Make(json);
    if (!c.file.empty()) {
      // Written after the machine was made, so the opening must judge the file as it is at that
      // time.
      ASSERT_TRUE(m->files().WriteFile(isNt ? kNtDriverPath : kVxdPath, c.file.data(),
                                       static_cast<std::uint32_t>(c.file.size())));
    }
    Driver driver(*m);
    const Handle h = driver.Open();
    EXPECT_EQ(h != kInvalidHandle, c.error == 0);
    if (c.error != 0) {
      // Must come before the second CreateFile, which may set the error anew.
      EXPECT_EQ(LastError(), c.error);
    }
    // The other family's device name never opens.
    EXPECT_EQ(m->devices().CreateFile(isNt ? mtk::kVxdDeviceName : mtk::kNtDeviceName, 0, 0, 0, 0),
              kInvalidHandle);
  }
}

TEST(PortDriverTest, AnswersOnlyItsFamilysCodes) {
  for (const char* family : {"NT", "9x"}) {
    SCOPED_TRACE(family);
    auto m = Make(PortIoMachine(family));
    Driver driver(*m);
    const Handle h = driver.Open();
    ASSERT_NE(h, kInvalidHandle);
    // A code of the other family for an operation that this one does support, so the refusal is
    // about the code and not the operation.
    const std::uint32_t foreign = driver.nt() ? mtk::kVxdSelectDevice : mtk::kNtSelectDevice;
    mtk::SelectBlock block{0x170, 0xB0, 1, 0};
    std::uint32_t out = 0;
    SetLastError(0);
    EXPECT_FALSE(m->devices().DeviceIoControl(h, foreign, &block, sizeof block, &out, 4, nullptr));
    EXPECT_EQ(LastError(), kErrorInvalidFunction);
    EXPECT_EQ(driver.Select(3), 1);
    // Counted by name, and only once: the refused call is counted under its code in hexadecimal,
    // which the text below has to match character for character.
    EXPECT_EQ(m->DriverCallCounts()["SelectDevice"], 1u);
    char name[16];
    std::snprintf(name, sizeof name, "0x%08X", foreign);
    EXPECT_EQ(m->DriverCallCounts()[name], 1u);
  }
}

// ---- Service manager ----

TEST(ServiceManagerTest, AStaleServiceIsStoppedDeletedAndCreatedAnew) {
  // The machine comes with MTK already registered and running, which plays the stale service. The
  // steps must run in this order: stop, delete, close, create.
  auto m = Make(PortIoMachine());
  ServiceManager& sm = m->services();
  Handle manager = sm.OpenSCManager(nullptr, nullptr, kScManagerAllAccess);
  ASSERT_NE(manager, kNullHandle);
  const auto create = [&] {
    return sm.CreateService(manager, mtk::kServiceName, mtk::kServiceDisplayName, kServiceAllAccess,
                            kServiceFileSystemDriver, kServiceDemandStart, kServiceErrorIgnore,
                            mtk::kServiceBinaryPath);
  };
  SetLastError(0);
  EXPECT_EQ(create(), kNullHandle);
  EXPECT_EQ(LastError(), kErrorServiceExists);
  // The service is registered as MTK, so this shows that names are compared without regard to
  // case.
  Handle stale = sm.OpenService(manager, "mtk", kServiceAllAccess);
  ASSERT_NE(stale, kNullHandle);
  EXPECT_TRUE(sm.ControlService(stale, kServiceControlStop));
  EXPECT_FALSE(sm.ControlService(stale, kServiceControlStop)) << "already stopped";
  EXPECT_TRUE(sm.DeleteService(stale));
  // DeleteService only marks the entry while handles are open, so the name stays taken until stale
  // is closed below.
  EXPECT_EQ(create(), kNullHandle) << "marked for deletion while a handle is open";
  EXPECT_EQ(LastError(), 1072u);
  EXPECT_TRUE(sm.CloseServiceHandle(stale));
  EXPECT_TRUE(sm.CloseServiceHandle(manager));
  EXPECT_TRUE(m->ServiceStates().empty()) << "gone with its last handle";

  manager = sm.OpenSCManager(nullptr, nullptr, kScManagerAllAccess);
  Handle fresh = create();
  ASSERT_NE(fresh, kNullHandle);
  EXPECT_TRUE(sm.StartService(fresh));
  EXPECT_FALSE(sm.StartService(fresh));
  EXPECT_EQ(LastError(), 1056u) << "already running";
  // Closing the handle does not stop the service: the state below is still running and the driver
  // opens.
  sm.CloseServiceHandle(fresh);
  sm.CloseServiceHandle(manager);

  const std::vector<ServiceState> states = m->ServiceStates();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].displayName, mtk::kServiceDisplayName);
  EXPECT_EQ(states[0].binaryPath, mtk::kServiceBinaryPath);
  EXPECT_TRUE(states[0].running);
  std::string calls;
  // Each logged call adds its name and + or -, so one comparison covers order and outcome, failed
  // calls included. Opening the manager and closing handles leave no entry.
  for (const ServiceEvent& e : m->ServiceLog()) calls += e.call + (e.ok ? "+ " : "- ");
  EXPECT_EQ(calls,
            "CreateService- OpenService+ Stop+ Stop- DeleteService+ CreateService- CreateService+ "
            "StartService+ StartService- ");
  Driver driver(*m);
  EXPECT_NE(driver.Open(), kInvalidHandle);
}

TEST(ServiceManagerTest, StartLoadsOnlyAWholeDriverImage) {
  const std::string nt = Content(data::DriverImage(data::DriverFamily::kNt));
  // The file stays at one path and the service's path varies. "System32\Drivers\mtk.sys" is taken
  // from the Windows directory and so means C:\WINDOWS\System32\Drivers\mtk.sys, and case makes no
  // difference.
  struct Case {
    const char* name;
    const char* binaryPath;
    std::string file;  // at C:\WINDOWS\System32\Drivers\mtk.sys; "" none
    std::uint32_t error;
  } cases[] = {
      {"relative to the Windows directory", "System32\\Drivers\\mtk.sys", nt, 0},
      {"\\SystemRoot form", "\\SystemRoot\\System32\\Drivers\\MTK.SYS", nt, 0},
      {"absolute", "C:\\WINDOWS\\system32\\drivers\\mtk.sys", nt, 0},
      {"elsewhere", "System32\\mtk.sys", nt, kErrorFileNotFound},
      {"missing", "System32\\Drivers\\mtk.sys", "", kErrorFileNotFound},
      {"truncated", "System32\\Drivers\\mtk.sys", nt.substr(0, 100), 193},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Make({{"os", {{"family", "NT"}}}});
    if (!c.file.empty()) {
      ASSERT_TRUE(m->files().WriteFile("C:\\WINDOWS\\System32\\Drivers\\mtk.sys", c.file.data(),
                                       static_cast<std::uint32_t>(c.file.size())));
    }
    ServiceManager& sm = m->services();
    Handle manager = sm.OpenSCManager(nullptr, nullptr, kScManagerAllAccess);
    Handle service =
        sm.CreateService(manager, "MTK", "x", kServiceAllAccess, kServiceFileSystemDriver,
                         kServiceDemandStart, kServiceErrorIgnore, c.binaryPath);
    // The service is created even when its file is missing or cut short; the image is looked at
    // only when it starts.
    ASSERT_NE(service, kNullHandle);
    SetLastError(0);
    EXPECT_EQ(sm.StartService(service), c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(LastError(), c.error);
    }
  }
  // For a user who is not an administrator NT refuses access, while 9x answers with error 120 in
  // its place.
  for (const char* family : {"9x", "NT"}) {
    auto m = Make({{"os", {{"family", family}, {"administrator", false}}}});
    SetLastError(0);
    EXPECT_EQ(m->services().OpenSCManager(nullptr, nullptr, kScManagerAllAccess), kNullHandle);
    EXPECT_EQ(LastError(), std::string(family) == "NT" ? kErrorAccessDenied : 120u);
  }
}

// ---- Device setup library and CD-ROM devices ----

template <typename Fn>
Fn Entry(Machine& m, Handle library, const char* name) {
  // The lookup returns an untyped address, so the caller must name the function type that belongs
  // to the entry. A missing entry stays null, which the caller can test.
  return reinterpret_cast<Fn>(m.modules().GetProcAddress(library, name));
}

TEST(SetupLibraryTest, EntryPointsMayBeMissing) {
  const char* kNames[] = {"SetupDiGetClassDevsA", "SetupDiEnumDeviceInfo",
                          "SetupDiGetDeviceInstallParamsA", "SetupDiSetClassInstallParamsA",
                          "SetupDiCallClassInstaller"};
  // Each round leaves out one of the five names and asks for all of them, 25 lookups altogether,
  // so a missing entry is shown not to take others with it.
  for (const char* missing : kNames) {
    SCOPED_TRACE(missing);
    auto m = Make({{"setupApi", {{"missing", {missing}}}}});
    Handle library = m->modules().LoadLibrary("setupapi.dll");
    ASSERT_NE(library, kNullHandle);
    for (const char* name : kNames) {
      SetLastError(0);
      void* entry = m->modules().GetProcAddress(library, name);
      EXPECT_EQ(entry == nullptr, std::string(name) == missing) << name;
      if (entry == nullptr) {
        EXPECT_EQ(LastError(), kErrorProcNotFound);
      }
    }
    m->modules().FreeLibrary(library);
  }
  auto none = Make({{"setupApi", {{"present", false}}}});
  EXPECT_EQ(none->modules().LoadLibrary("SETUPAPI"), kNullHandle);
  EXPECT_EQ(LastError(), kErrorModNotFound);
}

TEST(SetupLibraryTest, StopsAndStartsEachCdromDeviceOfTheInterfaceSet) {
  Json devices = Json::array();
  for (int i = 0; i < 9; ++i) devices.push_back({{"name", "CdRom" + std::to_string(i)}});
  // Only this device asks for a restart of the machine; the loop over the stops checks that the
  // flag shows at index 2 alone.
  devices[2]["needReboot"] = true;
  auto m = Make({{"setupApi", {{"cdromDevices", devices}}}});
  Handle library = m->modules().LoadLibrary("setupapi.dll");
  auto getClassDevs = Entry<SetupDiGetClassDevsFn>(*m, library, "SetupDiGetClassDevsA");
  auto enumDevice = Entry<SetupDiEnumDeviceInfoFn>(*m, library, "SetupDiEnumDeviceInfo");
  auto getParams =
      Entry<SetupDiGetDeviceInstallParamsFn>(*m, library, "SetupDiGetDeviceInstallParamsA");
  auto setParams =
      Entry<SetupDiSetClassInstallParamsFn>(*m, library, "SetupDiSetClassInstallParamsA");
  auto callInstaller = Entry<SetupDiCallClassInstallerFn>(*m, library, "SetupDiCallClassInstaller");
  ASSERT_TRUE(getClassDevs && enumDevice && getParams && setParams && callInstaller);

  // Another class, or the class without the interface flag, holds no devices.
  const Guid other = {0x4D36E967, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
  SpDevinfoData probe{};
  // The caller must fill in cbSize before the call; a wrong one is refused, as the wrongSize case
  // below shows.
  probe.cbSize = sizeof probe;
  EXPECT_EQ(enumDevice(getClassDevs(&other, nullptr, 0, 0x1A), 0, &probe), 0);
  EXPECT_EQ(enumDevice(getClassDevs(&kGuidDevinterfaceCdrom, nullptr, 0, kDigcfPresent), 0, &probe),
            0);

  const Handle set = getClassDevs(&kGuidDevinterfaceCdrom, nullptr, 0,
                                  kDigcfPresent | kDigcfProfile | kDigcfDeviceInterface);
  ASSERT_NE(set, kInvalidHandle);
  // The engine takes at most 8 devices; the ninth is there but stays on line.
  SpDevinfoData info[9];
  // Indexes 0 to 8 are the nine devices; a caller learns the end of the set from the failure at
  // index 9.
  for (std::uint32_t i = 0; i < 9; ++i) {
    info[i] = {};
    info[i].cbSize = sizeof(SpDevinfoData);
    ASSERT_EQ(enumDevice(set, i, &info[i]), 1) << i;
  }
  SpDevinfoData past{};
  past.cbSize = sizeof past;
  EXPECT_EQ(enumDevice(set, 9, &past), 0);
  EXPECT_EQ(LastError(), 259u);
  SpDevinfoData wrongSize{};
  // 36 is not the structure's size, so the call fails even though device 0 exists.
  wrongSize.cbSize = 28 + 8;
  EXPECT_EQ(enumDevice(set, 0, &wrongSize), 0);

  // A change takes two steps in this order: the parameters are stored for the device, then the
  // installer carries them out. The flags are read only afterwards, as the need for a reboot shows
  // up there once the change is made.
  const auto change = [&](SpDevinfoData& device, std::uint32_t state, std::uint32_t scope) {
    SpPropChangeParams p{{sizeof(SpClassInstallHeader), kDifPropertyChange}, state, scope, 0};
    EXPECT_EQ(setParams(set, &device, &p.ClassInstallHeader, sizeof p), 1);
    const int called = callInstaller(kDifPropertyChange, set, &device);
    SpDevinstallParams params{};
    params.cbSize = sizeof params;
    EXPECT_EQ(getParams(set, &device, &params), 1);
    return std::make_pair(called, params.Flags);
  };
  for (int i = 0; i < 8; ++i) {
    const auto [called, flags] = change(info[i], kDicsStop, kDicsFlagConfigSpecific);
    EXPECT_EQ(called, 1);
    EXPECT_EQ(flags, i == 2 ? kDiNeedReboot : 0u) << i;
  }
  std::vector<CdromDevice> state = m->CdromDevices();
  ASSERT_EQ(state.size(), 9u);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(state[i].stopped) << i;
  EXPECT_FALSE(state[8].stopped);
  // A stop for every profile at once is refused, as a device is stopped in one profile.
  EXPECT_EQ(change(info[0], kDicsStart, kDicsFlagGlobal).first, 0);
  EXPECT_EQ(change(info[0], kDicsStart, kDicsFlagConfigSpecific).first, 1);
  EXPECT_FALSE(m->CdromDevices()[0].stopped);

  const std::vector<CdromChange> changes = m->CdromChanges();
  // Eight stops, one refused start and one accepted start make ten records; the refused one, at
  // index 8, is logged with ok false.
  ASSERT_EQ(changes.size(), 10u);
  EXPECT_EQ(changes[3].device, 3);
  EXPECT_EQ(changes[3].stateChange, kDicsStop);
  EXPECT_EQ(changes[3].scope, kDicsFlagConfigSpecific);
  EXPECT_FALSE(changes[8].ok);
  EXPECT_TRUE(changes[9].ok);
  EXPECT_EQ(changes[9].stateChange, kDicsStart);
}

TEST(SetupLibraryTest, The9xDriverStopsAndRestartsEveryCdromDevice) {
  auto m = Make(PortIoMachine("9x"));
  Driver driver(*m);
  ASSERT_NE(driver.Open(), kInvalidHandle);
  ASSERT_TRUE(driver.Call(PortOp::kStopCdrom, nullptr, 0, nullptr, 0));
  ASSERT_EQ(m->CdromDevices().size(), 2u) << "one device per optical drive";
  for (const CdromDevice& d : m->CdromDevices()) EXPECT_TRUE(d.stopped) << d.name;
  ASSERT_TRUE(driver.Call(PortOp::kRestartCdrom, nullptr, 0, nullptr, 0));
  for (const CdromDevice& d : m->CdromDevices()) EXPECT_FALSE(d.stopped) << d.name;
  // The driver acts on all devices at once, so each call leaves a single record with device -1,
  // where the setup library leaves one per device.
  const std::vector<CdromChange> changes = m->CdromChanges();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].device, -1);
  EXPECT_EQ(changes[0].stateChange, kDicsStop);
  EXPECT_EQ(changes[1].stateChange, kDicsStart);
  // The description pads the product to 16 characters; the device name drops the trailing space.
  // The drive without a letter has a CD-ROM device as well.
  EXPECT_EQ(m->CdromDevices()[1].name, "NORVANTA DVD-ROM NV-1652");
}

// ---- DOS devices ----

TEST(DosDevicesTest, TargetsAreQueriedAndTheirDevicesOpen) {
  auto m = Make({{"dosDevices",
                  {{"scsi0:", "\\Device\\Ide\\IdePort0"}, {"Scsi1:", "\\Device\\Ide\\IdePort1"}}}});
  char buffer[64];
  std::uint32_t n = m->dosDevices().QueryDosDevice("SCSI1:", buffer, sizeof buffer);
  // The 20 characters of the target are followed by their terminator and by the empty string that
  // ends the list, 22 in all, so buffer[21] is zero too.
  ASSERT_EQ(n, std::strlen("\\Device\\Ide\\IdePort1") + 2);
  EXPECT_STREQ(buffer, "\\Device\\Ide\\IdePort1");
  EXPECT_EQ(buffer[n - 1], '\0');
  EXPECT_EQ(m->dosDevices().QueryDosDevice("scsi2:", buffer, sizeof buffer), 0u);
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  // Ten bytes cannot hold the 22 needed; the result is 0 and not a cut-off target.
  EXPECT_EQ(m->dosDevices().QueryDosDevice("scsi0:", buffer, 10), 0u);
  EXPECT_EQ(LastError(), kErrorInsufficientBuffer);

  Handle port = m->devices().CreateFile("\\\\.\\scsi0:", kGenericRead | kGenericWrite,
                                        kFileShareRead | kFileShareWrite, kOpenExisting, 0);
  EXPECT_NE(port, kInvalidHandle);
  EXPECT_EQ(m->devices().CreateFile("\\\\.\\scsi2:", kGenericRead, 0, kOpenExisting, 0),
            kInvalidHandle);
  EXPECT_FALSE(m->devices().DeviceIoControl(port, kIoctlScsiPassThroughDirect, nullptr, 0, nullptr,
                                            0, nullptr))
      << "held open only";
  EXPECT_TRUE(m->devices().CloseHandle(port));
  // One handle was opened and closed; a count of zero also shows that the refused open left none
  // behind.
  EXPECT_EQ(m->OpenDeviceHandles(), 0u);
}

// ---- Files: planted links ----

TEST(SimFilesTest, PlantedLinksAreFollowedByWritesButNeverByWriteNewFile) {
  auto m = Make({{"files",
                  {{"C:\\WINDOWS\\win.ini", "[windows]"},
                   {"C:\\WINDOWS\\TEMP\\MTK.SYS", {{"linkTo", "C:\\WINDOWS\\win.ini"}}},
                   {"C:\\WINDOWS\\TEMP\\DANGLING", {{"linkTo", "C:\\WINDOWS\\new.dll"}}},
                   {"C:\\WINDOWS\\TEMP\\OLD.SYS", "old"},
                   {"C:\\LOOP1", {{"linkTo", "C:\\LOOP2"}}},
                   {"C:\\LOOP2", {{"linkTo", "C:\\LOOP1"}}}}}});
  Files& files = m->files();
  // The placeholder text keeps a missing file apart from an empty one.
  const auto content = [&](const char* path) {
    const std::optional<FileEntry> entry = m->FileAt(path);
    return entry ? entry->content : std::string("<none>");
  };
  // WriteNewFile refuses whatever is at the path, a link (dangling or not) included.
  for (const char* path : {"C:\\WINDOWS\\TEMP\\MTK.SYS", "c:\\windows\\temp\\dangling",
                           "C:\\WINDOWS\\TEMP\\OLD.SYS"}) {
    SCOPED_TRACE(path);
    SetLastError(0);
    EXPECT_FALSE(files.WriteNewFile(path, "new", 3));
    EXPECT_EQ(LastError(), kErrorFileExists);
  }
  // The refused writes neither changed the link's target nor created the one that the dangling
  // link names.
  EXPECT_EQ(content("C:\\WINDOWS\\win.ini"), "[windows]");
  EXPECT_EQ(content("C:\\WINDOWS\\new.dll"), "<none>");
  // The attributes are those of the link itself, marked by bit 0x400, and not those of win.ini.
  EXPECT_EQ(files.GetFileAttributes("C:\\WINDOWS\\TEMP\\MTK.SYS") & 0x400, 0x400u);

  // DeleteFile removes the link itself; then the name is free.
  ASSERT_TRUE(files.DeleteFile("C:\\WINDOWS\\TEMP\\MTK.SYS"));
  EXPECT_EQ(content("C:\\WINDOWS\\win.ini"), "[windows]");
  ASSERT_TRUE(files.WriteNewFile("C:\\WINDOWS\\TEMP\\MTK.SYS", "driver", 6));
  EXPECT_EQ(content("C:\\WINDOWS\\TEMP\\MTK.SYS"), "driver");

  // WriteFile and CopyFile follow a link: the fault a deployment must avoid.
  ASSERT_TRUE(files.WriteFile("C:\\WINDOWS\\TEMP\\DANGLING", "evil", 4));
  EXPECT_EQ(content("C:\\WINDOWS\\new.dll"), "evil") << "a dangling link creates its target";
  // Writing through the link leaves it a link; only its target was made.
  EXPECT_TRUE(m->FileAt("C:\\WINDOWS\\TEMP\\DANGLING")->linkTo.size() > 0);
  ASSERT_TRUE(files.CopyFile("C:\\WINDOWS\\TEMP\\MTK.SYS", "C:\\WINDOWS\\TEMP\\DANGLING", false));
  EXPECT_EQ(content("C:\\WINDOWS\\new.dll"), "driver");
  // The last argument makes the copy refuse an existing destination, and the link counts as one.
  EXPECT_FALSE(files.CopyFile("C:\\WINDOWS\\TEMP\\MTK.SYS", "C:\\WINDOWS\\TEMP\\DANGLING", true));
  EXPECT_EQ(LastError(), kErrorFileExists);

  // Links that go round resolve to nothing.
  EXPECT_FALSE(files.WriteFile("C:\\LOOP1", "x", 1));
  EXPECT_EQ(LastError(), 1921u);
}

TEST(SimFilesTest, ReadOnlyTargetsAndFailingCalls) {
  auto m = Make({{"files",
                  {{kNtDriverPath, {{"driverImage", "NT"}, {"readOnly", true}}},
                   {"C:\\WINDOWS\\TEMP\\MTK.SYS", "new"}}}});
  Files& files = m->files();
  // Permission to overwrite does not get past the read-only attribute. Deletion fails for the same
  // reason until the attribute is cleared below.
  EXPECT_FALSE(files.CopyFile("C:\\WINDOWS\\TEMP\\MTK.SYS", kNtDriverPath, false));
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  EXPECT_FALSE(files.DeleteFile(kNtDriverPath));
  EXPECT_EQ(files.GetFileAttributes(kNtDriverPath), kFileAttributeReadOnly);
  ASSERT_TRUE(files.SetFileAttributes(kNtDriverPath, kFileAttributeNormal));
  ASSERT_TRUE(files.DeleteFile(kNtDriverPath));
  ASSERT_TRUE(files.CopyFile("C:\\WINDOWS\\TEMP\\MTK.SYS", kNtDriverPath, false));
  EXPECT_EQ(m->FileAt(kNtDriverPath)->content, "new");

  // Pairs the name used in the machine file's list of failing calls with a lambda that makes the
  // call and tells whether it worked. GetTempPath takes the size first, the two directory calls
  // the buffer first.
  struct Case {
    const char* call;
    std::function<bool(Files&)> succeeds;
  } cases[] = {
      {"GetTempPath",
       [](Files& f) {
         char b[260];
         return f.GetTempPath(sizeof b, b) != 0;
       }},
      {"GetWindowsDirectory",
       [](Files& f) {
         char b[260];
         return f.GetWindowsDirectory(b, sizeof b) != 0;
       }},
      {"GetSystemDirectory",
       [](Files& f) {
         char b[260];
         return f.GetSystemDirectory(b, sizeof b) != 0;
       }},
      {"WriteFile", [](Files& f) { return f.WriteFile("C:\\A", "a", 1); }},
      {"WriteNewFile", [](Files& f) { return f.WriteNewFile("C:\\B", "b", 1); }},
      {"CopyFile",
       [](Files& f) { return f.CopyFile("C:\\WINDOWS\\TEMP\\MTK.SYS", "C:\\C", false); }},
      {"DeleteFile", [](Files& f) { return f.DeleteFile("C:\\WINDOWS\\TEMP\\MTK.SYS"); }},
      {"SetFileAttributes",
       [](Files& f) { return f.SetFileAttributes("C:\\WINDOWS\\TEMP\\MTK.SYS", 1); }},
  };
  // Each call runs on two machines that differ only in the list of failing calls. The first must
  // succeed, so that the failure on the second can come only from that list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const Json files = {{"C:\\WINDOWS\\TEMP\\MTK.SYS", "new"}};
    auto fine = Make({{"files", files}});
    EXPECT_TRUE(c.succeeds(fine->files()));
    auto failing = Make({{"files", files}, {"fileSystem", {{"failing", {c.call}}}}});
    SetLastError(0);
    EXPECT_FALSE(c.succeeds(failing->files()));
    EXPECT_NE(LastError(), 0u);
  }
  char path[260];
  auto nine = Make({{"os", {{"family", "9x"}}}});
  ASSERT_GT(nine->files().GetSystemDirectory(path, sizeof path), 0u);
  // The temporary path ends in a backslash and the system directory does not, so callers must join
  // file names differently.
  EXPECT_STREQ(path, "C:\\WINDOWS\\SYSTEM");
  ASSERT_GT(nine->files().GetTempPath(sizeof path, path), 0u);
  EXPECT_STREQ(path, "C:\\WINDOWS\\TEMP\\");
}

// ---- The driver's codes on the IDE places ----

TEST(PortDriverTest, IdentifiesTheDevicesAtTheirPlaces) {
  for (const char* family : {"NT", "9x"}) {
    SCOPED_TRACE(family);
    auto m = Make(PortIoMachine(family));
    Driver driver(*m);
    ASSERT_NE(driver.Open(), kInvalidHandle);
    mtk::IdentifyBlock block{};
    EXPECT_EQ(driver.Identify(3, &block), 5) << "E answers after its 5 polls";
    EXPECT_EQ(block.kind, mtk::kDeviceKindAtapi);
    // From byte 8 the INQUIRY data hold vendor, product and revision with 8 + 16 + 4 = 28
    // characters and nothing between them.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.reply) + 8, 28),
              "VELMORA DVDRW ZQX-7410BXKM01");
    // The block is passed on in its state: an empty place must not read as done.
    for (int slot : {0, 1, 2, 5, 6, 7}) {
      EXPECT_EQ(driver.Select(slot), 0) << slot;
      EXPECT_EQ(driver.Identify(slot, &block), 0) << slot;
      EXPECT_EQ(block.done, 0u);
      EXPECT_EQ(block.kind, 0u);
    }
    EXPECT_EQ(driver.Identify(4, &block), 1) << "F, which has no drive letter";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block.reply) + 8, 8), "NORVANTA");
    // Slot 3 took 5 polls, six empty places 101 each and slot 4 one: 612 calls.
    EXPECT_EQ(m->DriverCallCounts()["IdentifyStatus"], 5u + 6 * 101 + 1);
  }
  // F is unseen by the pass-through and the logical drives.
  auto m = Make(PortIoMachine());
  EXPECT_EQ(m->DriveByLetter('F'), nullptr);
  char roots[64];
  const std::uint32_t n = m->logicalDrives().GetLogicalDriveStrings(sizeof roots, roots);
  // The returned length counts a terminator for each root, 4 + 4 = 8, but not the final one of the
  // list. The 8 is passed because the text contains zero bytes.
  EXPECT_EQ(std::string(roots, n), std::string("C:\\\0E:\\\0", 8));
  EXPECT_EQ(m->IdeDeviceAt(4)->drive().config().vendor, "NORVANTA");
  EXPECT_EQ(m->IdeDeviceAt(0), nullptr);
}

TEST(PortDriverTest, DmaModesAreReadSetAndRestoredByAReset) {
  auto m = Make(PortIoMachine());
  Driver driver(*m);
  ASSERT_NE(driver.Open(), kInvalidHandle);
  mtk::DmaBlock dma{};
  driver.Select(0);  // an empty place answers nothing
  // The call itself succeeds at an empty place; only the status byte tells that no device
  // answered.
  ASSERT_TRUE(driver.Call(PortOp::kGetDmaMode, &dma, sizeof dma, &dma, sizeof dma));
  EXPECT_EQ(dma.status, 0);

  ASSERT_EQ(driver.Select(3), 1);
  ASSERT_TRUE(driver.Call(PortOp::kGetDmaMode, &dma, sizeof dma, &dma, sizeof dma));
  EXPECT_EQ(dma.status, 1);
  EXPECT_EQ(dma.data[mtk::kIdentifyMwdmaSelected], 0x00);
  EXPECT_EQ(dma.data[mtk::kIdentifyUdmaSelected], 0x04);

  mtk::DmaBlock set{};
  set.data[0] = mtk::kSetTransferMode;
  // By the ATA numbering 0x20 + n is multiword DMA mode n, so 0x22 chooses mode 2, which shows as
  // bit 2, 0x04. The Ultra DMA choice is cleared, as one mode is in force at a time.
  set.data[1] = 0x22;
  EXPECT_EQ(driver.Success(PortOp::kSetDmaMode, &set, sizeof set), 1);
  EXPECT_EQ(m->IdeDeviceAt(3)->MwdmaSelected(), 0x04);
  EXPECT_EQ(m->IdeDeviceAt(3)->UdmaSelected(), 0x00);
  // The description's udmaSupported of 31 sets bits 0 to 4, so Ultra DMA goes up to mode 4.
  set.data[1] = 0x47;  // Ultra DMA 7 is not supported
  EXPECT_EQ(driver.Success(PortOp::kSetDmaMode, &set, sizeof set), 0);
  set.data[0] = 2;  // not "set transfer mode"
  // 0x42, Ultra DMA 2, is a supported mode, so the refusal comes from the subcommand in data[0].
  set.data[1] = 0x42;
  EXPECT_EQ(driver.Success(PortOp::kSetDmaMode, &set, sizeof set), 0);

  // A reset brings the power-on mode back: only a program that restores the mode keeps it.
  EXPECT_EQ(driver.Success(PortOp::kResetDevice), 1);
  ASSERT_TRUE(driver.Call(PortOp::kGetDmaMode, &dma, sizeof dma, &dma, sizeof dma));
  EXPECT_EQ(dma.data[mtk::kIdentifyMwdmaSelected], 0x00);
  EXPECT_EQ(dma.data[mtk::kIdentifyUdmaSelected], 0x04);
}

TEST(PortDriverTest, TheChipAnswersOnlyOnceFlashAccessHasStarted) {
  for (const char* family : {"NT", "9x"}) {
    SCOPED_TRACE(family);
    auto m = Make(PortIoMachine(family));
    Driver driver(*m);
    ASSERT_NE(driver.Open(), kInvalidHandle);
    ASSERT_EQ(driver.Select(3), 1);
    const std::vector<std::uint8_t> page(128, 0x00);
    // Before flash access has started each of these calls gets a failing answer, and the program
    // count below shows that the chip was not reached.
    EXPECT_FALSE(driver.ReadChipId(0).has_value());
    EXPECT_EQ(driver.Success(PortOp::kEraseChip), 0);
    EXPECT_EQ(driver.Program(PortOp::kProgramByteProgram, 0, page.data()), 0);
    EXPECT_FALSE(driver.ReadChipByte(0).has_value());
    std::uint8_t buffer[256];
    mtk::ChipBlockRequest block{};
    block.buffer = buffer;
    EXPECT_EQ(driver.Success(PortOp::kReadChipBlock, &block, sizeof block), 0);
    EXPECT_EQ(m->IdeDeviceAt(3)->chip().Programs(), 0);

    EXPECT_EQ(driver.Success(PortOp::kStartFlashAccess), 1);
    EXPECT_EQ(driver.ReadChipId(0), std::make_pair(std::uint8_t{0xBF}, std::uint8_t{0xD8}));
    // A reset ends flash access.
    EXPECT_EQ(driver.Success(PortOp::kResetDevice), 1);
    EXPECT_FALSE(driver.ReadChipId(0).has_value());

    // F's chip answers only in alternate identification.
    ASSERT_EQ(driver.Select(4), 1);
    EXPECT_EQ(driver.Success(PortOp::kStartFlashAccess), 1);
    // The success byte is set although the chip did not identify itself: mode 0 gives the pair
    // FF/FF, and mode 1 the real identifiers. A caller must look at the bytes as well as at the
    // status.
    EXPECT_EQ(driver.ReadChipId(0), std::make_pair(std::uint8_t{0xFF}, std::uint8_t{0xFF}));
    EXPECT_EQ(driver.ReadChipId(1), std::make_pair(std::uint8_t{0xDA}, std::uint8_t{0x46}));
  }
}

TEST(PortDriverTest, AFlashThroughTheDriverShowsTheNewRevisionOnBothPaths) {
  auto m = Make(PortIoMachine());
  Driver driver(*m);
  ASSERT_NE(driver.Open(), kInvalidHandle);
  ASSERT_EQ(driver.Select(3), 1);
  ASSERT_EQ(driver.Success(PortOp::kStartFlashAccess), 1);
  ASSERT_EQ(driver.Success(PortOp::kEraseChip), 1);
  const std::vector<std::uint8_t> image = ::sim::testing::ImageWithRevision(64 * 1024, "KM0M");
  // A 64 KiB image in pages of 128 bytes takes 512 calls, the number checked in the state at the
  // end.
  for (std::uint32_t a = 0; a < image.size(); a += 128)
    ASSERT_EQ(driver.Program(PortOp::kProgramByteProgram, a, image.data() + a), 1) << a;
  // The page-write code is ignored by this byte-program chip: it still answers success.
  const std::vector<std::uint8_t> zeros(128, 0);
  // Zeros would show at once in the reads below if the chip took this page.
  EXPECT_EQ(driver.Program(PortOp::kProgramPageWrite, 0, zeros.data()), 1);
  for (std::uint32_t a : {0u, 240u, 65535u}) EXPECT_EQ(driver.ReadChipByte(a), image[a]) << a;
  std::uint8_t buffer[256];
  mtk::ChipBlockRequest block{};
  // The 256 bytes read back start at the second page, so they span two programmed pages.
  block.address = 128;
  block.buffer = buffer;
  ASSERT_EQ(driver.Success(PortOp::kReadChipBlock, &block, sizeof block), 1);
  EXPECT_EQ(std::memcmp(buffer, image.data() + 128, 256), 0);

  ::sim::Drive* e = m->DriveByLetter('E');
  // The drive goes on under its old revision until the reset, although the chip already holds the
  // new image; the reset makes the new firmware take effect for both paths.
  EXPECT_EQ(e->Revision(), "KM01");
  ASSERT_EQ(driver.Success(PortOp::kResetDevice), 1);
  mtk::IdentifyBlock identify{};
  ASSERT_GT(driver.Identify(3, &identify), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(identify.reply) + 32, 4), "KM0M");
  EXPECT_EQ(e->Revision(), "KM0M") << "what INQUIRY through the pass-through reports";

  const nlohmann::json state = nlohmann::json::parse(m->StateJson());
  // Slots 0 to 2 are empty and get no entry, so entry 0 is slot 3.
  const auto& ide = state["portIo"]["ide"][0];
  EXPECT_EQ(ide["slot"], 3);
  EXPECT_EQ(ide["letter"], "E");
  EXPECT_EQ(ide["revision"], "KM0M");
  EXPECT_EQ(ide["chip"]["size"], 1048576);
  EXPECT_EQ(ide["chip"]["sha256"], digest::Sha256Hex(m->IdeDeviceAt(3)->chip().Contents()));
  EXPECT_EQ(ide["chip"]["erases"], 1);
  // The page-write call reached the driver, whose count for it is 1, but is not among the chip's
  // 512 programs.
  EXPECT_EQ(ide["chip"]["programs"], 512);
  EXPECT_EQ(ide["resets"], 1);
  EXPECT_EQ(state["portIo"]["ide"][1]["letter"], nullptr);
  EXPECT_EQ(state["portIo"]["driverCalls"]["ProgramByteProgram"], 512);
  EXPECT_EQ(state["portIo"]["driverCalls"]["ProgramPageWrite"], 1);
}

// ---- PCI configuration ----

TEST(PortDriverTest, PciConfigurationThroughThePortsOrThe9xCodes) {
  for (const char* family : {"NT", "9x"}) {
    SCOPED_TRACE(family);
    auto m = Make(PortIoMachine(family));
    Driver driver(*m);
    ASSERT_NE(driver.Open(), kInvalidHandle);
    // Register 0 holds the vendor in its low 16 bits and the device in the high ones.
    EXPECT_EQ(driver.ReadPci(mtk::PciAddress(0, 0, 0, 0)) & 0xFFFF, 0x1039u);
    // The search for the SiS IDE function: only device 2, function 1 answers with it.
    int found = -1;
    for (std::uint32_t device = 0; device < 32; ++device) {
      const std::uint32_t value = driver.ReadPci(mtk::PciAddress(0, device, 1, 0));
      // 0x55131039 reads as device 0x5513, vendor 0x1039. A place where no function answers reads
      // as all ones.
      if (value == 0x55131039 && found < 0) found = static_cast<int>(device);
      if (device != 2) {
        EXPECT_EQ(value, 0xFFFFFFFFu) << device;
      }
    }
    EXPECT_EQ(found, 2);
    const std::uint32_t sis = mtk::PciAddress(0, 2, 1, 0);
    EXPECT_EQ(driver.ReadPci(sis + 0x44), 0x12345678u);
    // The second write puts the old value back, yet both stay in the log: it records writes in
    // order, not differences. Choosing a register through the address port does not count as one.
    driver.WritePci(sis + 0x44, 0x05035678);
    driver.WritePci(sis + 0x44, 0x12345678);
    driver.WritePci(sis + 0x40, 0x11220503);
    EXPECT_EQ(driver.ReadPci(sis + 0x40), 0x11220503u);
    const std::vector<::sim::PciWrite> writes = m->pciSpace().Writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0].address, sis + 0x44);
    EXPECT_EQ(writes[0].value, 0x05035678u);
    EXPECT_EQ(writes[1].value, 0x12345678u);
    const nlohmann::json state = nlohmann::json::parse(m->StateJson());
    EXPECT_EQ(state["portIo"]["pci"]["writes"].size(), 3u);
    // The key is the full configuration address: 0x80000000 + device 2 x 0x800 + function 1 x
    // 0x100 + register 0x40 = 0x80001140.
    EXPECT_EQ(state["portIo"]["pci"]["registers"]["0x80001140"], "0x11220503");
  }
}

// ---- Faults ----

TEST(PortDriverTest, FaultsChangeTheChosenCalls) {
  auto m = Make(PortIoMachine());
  m->SetSpeed(1);  // the "not done for 2 seconds" below must outlast 101 polls in real time
  Driver driver(*m);
  ASSERT_NE(driver.Open(), kInvalidHandle);

  // Fail the 2nd SelectDevice: success byte 0; the 3rd answers again.
  m->InjectPortFault({.kind = ::sim::PortFaultKind::kFail, .op = PortOp::kSelectDevice, .nth = 2});
  // The nth call is counted from the injection on, and the fault is spent after one hit. A failed
  // select still returns from the call, so the answer is 0 and not 0xEE.
  EXPECT_EQ(driver.Select(3), 1);
  EXPECT_EQ(driver.Select(3), 0);
  EXPECT_EQ(driver.Select(3), 1);

  // Every StartFlashAccess from now on fails the call itself.
  m->InjectPortFault(
      {.kind = ::sim::PortFaultKind::kError, .op = PortOp::kStartFlashAccess, .count = 0});
  // A count of 0 sets no limit, so each repeat fails. kError fails the call itself, which leaves
  // Success with its filler and sets an error code.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(driver.Success(PortOp::kStartFlashAccess), 0xEE);
    EXPECT_EQ(LastError(), kErrorGenFailure);
  }
  EXPECT_FALSE(m->IdeDeviceAt(3)->FlashAccess());

  // A code without a success byte fails the call.
  m->InjectPortFault({.kind = ::sim::PortFaultKind::kFail, .op = PortOp::kReadPort});
  mtk::PortBlock read{mtk::kPciDataPort, 0, mtk::kPortWidthDword, 0};
  std::uint32_t value = 0;
  EXPECT_FALSE(driver.Call(PortOp::kReadPort, &read, sizeof read, &value, 4));

  // IdentifyStatus not done for 10 more polls: 5 + 10 polls in all.
  mtk::IdentifyBlock block{};
  m->InjectPortFault(
      {.kind = ::sim::PortFaultKind::kNotDone, .op = PortOp::kIdentifyStatus, .count = 10});
  EXPECT_EQ(driver.Identify(3, &block), 15);
  // ... or for 2 seconds of machine time: past the engine's 101 polls.
  m->InjectPortFault(
      {.kind = ::sim::PortFaultKind::kNotDone, .op = PortOp::kIdentifyStatus, .seconds = 2});
  EXPECT_EQ(driver.Identify(3, &block), 0);
  // Once the two seconds are past the fault ends, and the select in Identify starts the 5 polls
  // afresh.
  m->machineClock().Advance(2 * kSecond);
  EXPECT_EQ(driver.Identify(3, &block), 5);
}

TEST(PortDriverTest, FaultsFromTheMachineFileFlipReadsAndDelayCalls) {
  Json json = PortIoMachine();
  // The machine file names faults by text where InjectPortFault takes them as values; "nth" picks
  // the call, "byte" the position in a block and "xor" the bits to flip.
  json["portDriver"]["faults"] = {
      {{"code", "ReadChipByte"}, {"kind", "flip"}, {"nth", 2}, {"xor", "0x81"}},
      {{"code", "ReadChipBlock"}, {"kind", "flip"}, {"byte", 7}},
      {{"code", "EraseChip"}, {"kind", "delay"}, {"seconds", 30}}};
  auto m = Make(json);
  m->SetSpeed(1e6);
  Driver driver(*m);
  ASSERT_NE(driver.Open(), kInvalidHandle);
  ASSERT_EQ(driver.Select(3), 1);
  ASSERT_EQ(driver.Success(PortOp::kStartFlashAccess), 1);
  const std::uint8_t first = *driver.ReadChipByte(0);
  EXPECT_EQ(driver.ReadChipByte(0), first ^ 0x81) << "the second read is flipped";
  EXPECT_EQ(driver.ReadChipByte(0), first) << "the chip itself is unchanged";
  std::uint8_t buffer[256];
  mtk::ChipBlockRequest request{};
  request.buffer = buffer;
  ASSERT_EQ(driver.Success(PortOp::kReadChipBlock, &request, sizeof request), 1);
  // Without an "xor" in the description the flip inverts the whole byte. The chip is read directly
  // for comparison, and byte 6 shows that the neighbour is untouched.
  EXPECT_EQ(buffer[7], m->IdeDeviceAt(3)->chip().Read(7) ^ 0xFF);
  EXPECT_EQ(buffer[6], m->IdeDeviceAt(3)->chip().Read(6));
  const std::int64_t before = m->machineClock().Nanos();
  EXPECT_EQ(driver.Success(PortOp::kEraseChip), 1);
  // Only a lower limit can be checked, as machine time also runs on by itself, here a million
  // times as fast as real time.
  EXPECT_GE(m->machineClock().Nanos() - before, 30 * kSecond);
}

// ---- The demo machine ----

TEST(PortDriverTest, TheDemoMachineHasTwoDrivesOnTheIdeChannels) {
  auto m = SimMachine::Demo();
  m->SetSpeed(1e6);
  ASSERT_NE(m->IdeDeviceAt(0), nullptr);
  ASSERT_NE(m->IdeDeviceAt(3), nullptr);
  for (int slot : {1, 2, 4, 5, 6, 7}) EXPECT_EQ(m->IdeDeviceAt(slot), nullptr) << slot;
  // Compares addresses: the letter and the IDE place lead to the same drive object, so a flash on
  // one path is seen on the other.
  EXPECT_EQ(&m->IdeDeviceAt(0)->drive(), m->DriveByLetter('D'));
  EXPECT_EQ(&m->IdeDeviceAt(3)->drive(), m->DriveByLetter('E'));
  for (int slot : {0, 3}) {
    const ::sim::FlashChipConfig& chip = m->IdeDeviceAt(slot)->chip().config();
    EXPECT_NE(data::FindFlashChip(chip.maker, chip.device), data::kUnknownChip) << slot;
  }
  EXPECT_EQ(m->IdeDeviceAt(0)->chip().FirmwareRevision(), "KM01");
  // The demo machine's host bridge is of another vendor than the SiS machine above.
  EXPECT_NE(m->pciSpace().Read(mtk::PciAddress(0, 0, 0, 0)) & 0xFFFF, 0x1039u);

  // Deployed as the engine does it, the driver opens and finds both drives.
  Files& files = m->files();
  const auto image = data::DriverImage(data::DriverFamily::kNt);
  // The file must be there before StartService, which loads only a whole image.
  ASSERT_TRUE(
      files.WriteFile(kNtDriverPath, image.data(), static_cast<std::uint32_t>(image.size())));
  ServiceManager& sm = m->services();
  Handle manager = sm.OpenSCManager(nullptr, nullptr, kScManagerAllAccess);
  Handle service = sm.CreateService(
      manager, mtk::kServiceName, mtk::kServiceDisplayName, kServiceAllAccess,
      kServiceFileSystemDriver, kServiceDemandStart, kServiceErrorIgnore, mtk::kServiceBinaryPath);
  ASSERT_TRUE(sm.StartService(service));
  Driver driver(*m);
  ASSERT_NE(driver.Open(), kInvalidHandle);
  mtk::IdentifyBlock block{};
  // The number of polls depends on the demo description, so just success is asked for; 0 would
  // mean that 101 polls brought no answer.
  EXPECT_GT(driver.Identify(0, &block), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block.reply) + 8, 8), "VELMORA ");
  EXPECT_GT(driver.Identify(3, &block), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(block.reply) + 8, 8), "NORVANTA");
  char target[64];
  EXPECT_GT(m->dosDevices().QueryDosDevice("scsi0:", target, sizeof target), 0u);
}

}  // namespace
}  // namespace sim::os
