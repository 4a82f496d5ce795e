// The program's own cost per command on the Linux machine: TEST UNIT READY through
// AtapiDevice::ExecuteCommand on the Linux pass-through beside a bare SG_IO ioctl, both on a
// device node that refuses SG_IO at once (/dev/null, ENOTTY), so that what remains of each is
// one system call and the work around it. The difference is what the executor, the device
// table and the SG_IO translation add to every command a real drive answers.
#include <fcntl.h>
#include <scsi/sg.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "drive/atapi_device.h"
#include "platform/host/host_machine.h"
#include "platform/machine.h"

namespace {

namespace fs = std::filesystem;

// A sysfs tree with one optical drive, sr0, whose device node is /dev/null.
class NullDriveTree {
 public:
  NullDriveTree() {
    char pattern[] = "/tmp/zephyr-bench-XXXXXX";
    root_ = ::mkdtemp(pattern) != nullptr ? pattern : "";
    const fs::path device = root_ / "sys/devices/pci0000:00/ata1/host0/target0/0:0:0:0";
    fs::create_directories(device);
    std::ofstream(device / "type") << "5\n";
    std::ofstream(device / "vendor") << "VELMORA \n";
    std::ofstream(device / "model") << "DVDRW ZQX-7410BX\n";
    std::ofstream(device / "rev") << "KM01\n";
    fs::create_directories(root_ / "sys/class/block/sr0");
    std::ofstream(root_ / "sys/class/block/sr0/removable") << "1\n";
    fs::create_symlink(device, root_ / "sys/class/block/sr0/device");
    fs::create_directories(root_ / "dev");
    fs::create_symlink("/dev/null", root_ / "dev/sr0");
    fs::create_directories(root_ / "state");
  }
  ~NullDriveTree() {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  platform::host::HostOptions Options() const {
    platform::host::HostOptions options;
    options.sysRoot = (root_ / "sys").string();
    options.devRoot = (root_ / "dev").string();
    options.stateDir = (root_ / "state").string();
    options.registryDir = (root_ / "state").string();
    options.moduleSearchPath = {};
    return options;
  }

 private:
  fs::path root_;
};

void BM_HostExecuteCommand(benchmark::State& state) {
  NullDriveTree tree;
  platform::host::HostMachine machine(tree.Options());
  platform::Machine* previous = platform::Install(&machine);
  {
    AtapiDevice device;
    // /dev/null answers no INQUIRY, so discovery leaves the table empty: open the drive's
    // device file as SelectDrive does and give the object its address.
    const platform::Handle handle = machine.devices().CreateFile(
        "\\\\.\\D:", platform::kGenericRead | platform::kGenericWrite,
        platform::kFileShareRead | platform::kFileShareWrite, platform::kOpenExisting, 0);
    if (handle == platform::kInvalidHandle) {
      state.SkipWithError("the device file could not be opened");
    } else {
      device.SetAddress(handle, 0, 0, 0, 0);
      const std::uint8_t cdb[12] = {};
      for (auto _ : state) {
        benchmark::DoNotOptimize(device.ExecuteCommand(cdb, platform::kScsiDataUnspecified, 0));
      }
      if (device.status.completion != kCompletionFailed) state.SkipWithError("not refused");
    }
  }
  platform::Install(previous);
}
BENCHMARK(BM_HostExecuteCommand);

void BM_HostBareSgIo(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  std::uint8_t cdb[12] = {};
  std::uint8_t sense[32];
  sg_io_hdr header{};
  header.interface_id = 'S';
  header.dxfer_direction = SG_DXFER_NONE;
  header.cmd_len = sizeof cdb;
  header.cmdp = cdb;
  header.mx_sb_len = sizeof sense;
  header.sbp = sense;
  header.timeout = 60000;
  for (auto _ : state) benchmark::DoNotOptimize(::ioctl(fd, SG_IO, &header));
  ::close(fd);
}
BENCHMARK(BM_HostBareSgIo);

}  // namespace
