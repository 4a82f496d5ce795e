// The side-by-side measurement inside the QEMU guest: the program's command path
// (AtapiDevice::ExecuteCommand on the Linux machine, as the program installs it) beside two
// references on the same drive in the same boot: sg_turs of sg3-utils, and a bare loop of SG_IO
// ioctls with the same command blocks and buffers and nothing of ours around it.
//
// On every optical drive, each round runs TEST UNIT READY (ours, sg_turs, bare), INQUIRY of
// 96 bytes (ours, bare) and READ BUFFER of 64 KiB (ours, bare); the order of the paths is
// reversed every other round, so that a drift of the machine's load weighs on each path alike.
// It prints every round, then the table of per-command medians over the rounds and the ratios
// ours/sg_turs and ours/bare as Markdown rows ("zq: |"), which perf.sh collects, and last the
// executor's own cost per command on a device node that refuses SG_IO at once, broken into its
// pieces, as it comes and after a context switch ("zq: own cost").
//
// Counts come from the environment: ZQ_PERF_ROUNDS (5), ZQ_PERF_TUR (2000), ZQ_PERF_INQUIRY
// (2000), ZQ_PERF_READ_BUFFER (200); ZQ_PERF_SG_TURS names sg_turs (/zq/extra/sg_turs).
// ZQ_PERF_LAYERS=1 adds, for finding where a difference comes from, the layers under the
// executor to each round (the machine's device control; the SG_IO translation alone) and after
// each round's commands an interleaved run of the executor, the device control (with and
// without the command timer) and the bare ioctl; the table stays that of the three paths.
// Exit status 0 when every path ran on every drive, reported its time, and ours and the bare
// loop got the same answer from the drive; the times themselves are never judged here.
#include <fcntl.h>
#include <scsi/sg.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "drive/atapi_device.h"
#include "platform/host/host_machine.h"
#include "platform/host/sg_io.h"
#include "platform/machine.h"
#include "platform/scsi.h"
#include "sim/os/select.h"
#include "tests/qemu/guest_common.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zq::ReadText;
using zq::Say;

int gFailures = 0;

void Fail(const std::string& what) {
  ++gFailures;
  Say("FAILED: %s", what.c_str());
}

int EnvInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  const int value = std::atoi(text);
  return value > 0 ? value : fallback;
}

double Now() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// User and system processor seconds of this process, or of its waited-for children.
double CpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// One optical drive: its entry in the program's table and its node in the kernel.
struct Drive {
  int index = 0;     // entry of AtapiDevice's table
  std::string node;  // "sr0"
  std::string kind;  // "IDE", "AHCI", "virtio-scsi"
};

std::string KindOf(const std::string& driver) {
  if (driver == "ata_piix") return "IDE";
  if (driver == "ahci") return "AHCI";
  if (driver == "virtio_scsi") return "virtio-scsi";
  return driver;
}

// The kernel's optical drives matched to the program's table by address; the program numbers
// the SCSI hosts that carry optical drives densely from 0, in the kernel's order.
std::vector<Drive> MatchDrives(AtapiDevice& device) {
  const std::vector<zq::KernelDrive> kernel = zq::ReadKernelDrives();
  std::vector<Drive> drives;
  for (int i = 0; i < device.DriveCount(); ++i) {
    const DriveRecord* r = device.Drive(static_cast<unsigned>(i));
    for (const zq::KernelDrive& k : kernel) {
      if (k.port == r->hostAdapter && k.channel == r->pathId && k.target == r->target &&
          k.lun == r->lun) {
        drives.push_back(Drive{i, k.name, KindOf(k.driver)});
      }
    }
  }
  if (drives.size() != kernel.size()) {
    Fail("the program's table and the kernel's " + std::to_string(kernel.size()) +
         " optical drives do not match (" + std::to_string(drives.size()) + " matched)");
  }
  return drives;
}

// What a run of commands got from the drive: each command's answer kind, as one text.
struct Outcome {
  int good = 0, refused = 0, failed = 0;
  std::uint8_t key = 0, asc = 0, ascq = 0;  // sense of the last refusal

  std::string Text() const {
    char text[96];
    int n = 0;
    if (good > 0) n += std::snprintf(text + n, sizeof text - n, "good %d ", good);
    if (refused > 0) {
      n += std::snprintf(text + n, sizeof text - n, "refused %d (sense %X/%02X/%02X) ", refused,
                         key, asc, ascq);
    }
    if (failed > 0) n += std::snprintf(text + n, sizeof text - n, "failed %d ", failed);
    if (n > 0) text[n - 1] = '\0';
    return n > 0 ? text : "none";
  }
};

// One timed run of one path.
struct Run {
  double seconds = 0;  // wall time of the whole run
  double cpu = 0;      // processor time (user + system) of the path's process over the run
  int count = 0;
  Outcome outcome;
  bool ran = false;
};

// The commands, as the updater sends them: 12-byte blocks.
struct Command {
  const char* name;
  std::uint8_t cdb[12];
  std::uint8_t direction;  // platform::kScsiData...
  std::uint32_t length;
};

const Command kTestUnitReady{"TEST UNIT READY", {}, platform::kScsiDataUnspecified, 0};
const Command kInquiry{"INQUIRY 96 B", {0x12, 0, 0, 0, 96}, platform::kScsiDataIn, 96};
// READ BUFFER, vendor mode, buffer 1, offset 0, 65536 bytes: the updater's read-back.
const Command kReadBuffer{"READ BUFFER 64 KiB",
                          {0x3C, 0x01, 0x01, 0, 0, 0, 0x01, 0x00, 0x00},
                          platform::kScsiDataIn,
                          65536};

// Times `count` commands of one path: `send(outcome)` sends one and counts its answer.
template <typename Send>
Run Timed(int count, Send&& send) {
  Run run;
  run.count = count;
  const double cpu = CpuSeconds(RUSAGE_SELF);
  const double start = Now();
  for (int i = 0; i < count; ++i) send(run.outcome);
  run.seconds = Now() - start;
  run.cpu = CpuSeconds(RUSAGE_SELF) - cpu;
  run.ran = true;
  return run;
}

// The SG_IO header of `command` on `buffer`, with `sense` for the drive's sense data.
sg_io_hdr HeaderFor(const Command& command, std::uint8_t* buffer, std::uint8_t (&sense)[32]) {
  sg_io_hdr header{};
  header.interface_id = 'S';
  header.dxfer_direction = command.length == 0                          ? SG_DXFER_NONE
                           : command.direction == platform::kScsiDataIn ? SG_DXFER_FROM_DEV
                                                                        : SG_DXFER_TO_DEV;
  header.cmd_len = 12;
  header.cmdp = const_cast<std::uint8_t*>(command.cdb);
  header.dxfer_len = command.length;
  header.dxferp = command.length == 0 ? nullptr : buffer;
  header.mx_sb_len = sizeof sense;
  header.sbp = sense;
  header.timeout = 60000;
  return header;
}

// `count` commands through the program's executor on the selected drive.
Run Ours(AtapiDevice& device, const Command& command, int count) {
  return Timed(count, [&](Outcome& outcome) {
    device.ExecuteCommand(command.cdb, command.direction,
                          static_cast<std::int32_t>(command.length));
    const CommandStatus& s = device.status;
    if (s.completion == kCompletionGood) {
      ++outcome.good;
    } else if (s.completion == kCompletionCheckCondition) {
      ++outcome.refused;
      outcome.key = s.senseKey;
      outcome.asc = s.asc;
      outcome.ascq = s.ascq;
    } else {
      ++outcome.failed;
    }
  });
}

// The limit of the path: one SG_IO per command on the same device node, header filled once.
Run Bare(int fd, const Command& command, std::uint8_t* buffer, int count) {
  std::uint8_t sense[32] = {};
  sg_io_hdr header = HeaderFor(command, buffer, sense);
  return Timed(count, [&](Outcome& outcome) {
    if (::ioctl(fd, SG_IO, &header) != 0 || header.host_status != 0) {
      ++outcome.failed;
    } else if (header.status == 0) {
      ++outcome.good;
    } else if (header.status == 2 && header.sb_len_wr >= 14) {
      ++outcome.refused;
      const bool descriptor = (sense[0] & 0x7F) >= 0x72;
      outcome.key = (descriptor ? sense[1] : sense[2]) & 0x0F;
      outcome.asc = descriptor ? sense[2] : sense[12];
      outcome.ascq = descriptor ? sense[3] : sense[13];
    } else {
      ++outcome.failed;
    }
  });
}

// The pass-through block the executor builds for `command`.
platform::PassThroughBlock BlockFor(const Command& command, std::uint8_t* buffer) {
  platform::PassThroughBlock block{};
  block.sptd.Length = sizeof(platform::ScsiPassThroughDirect);
  block.sptd.CdbLength = 12;
  block.sptd.SenseInfoLength = 24;
  block.sptd.DataIn = command.direction;
  block.sptd.DataTransferLength = command.length;
  block.sptd.TimeOutValue = kDefaultTimeoutSeconds;
  block.sptd.DataBuffer = command.length == 0 ? nullptr : buffer;
  block.sptd.SenseInfoOffset = offsetof(platform::PassThroughBlock, sense);
  std::memcpy(block.sptd.Cdb, command.cdb, 12);
  return block;
}

void Count(Outcome& outcome, bool called, const platform::PassThroughBlock& block) {
  const std::uint8_t key = block.sense[2] & 0x0F;
  if (!called) {
    ++outcome.failed;
  } else if (key == 0) {
    ++outcome.good;
  } else {
    ++outcome.refused;
    outcome.key = key;
    outcome.asc = block.sense[12];
    outcome.ascq = block.sense[13];
  }
}

// The layers under the executor, for finding where a difference comes from: the machine's
// device control (`handle`), or only the SG_IO translation on `fd` (handle 0).
Run Layer(platform::Handle handle, int fd, const Command& command, std::uint8_t* buffer,
          int count) {
  platform::Devices& devices = platform::Current().devices();
  return Timed(count, [&](Outcome& outcome) {
    platform::PassThroughBlock block = BlockFor(command, buffer);
    std::uint32_t returned = 0;
    const bool called =
        handle != 0 ? devices.DeviceIoControl(handle, platform::kIoctlScsiPassThroughDirect, &block,
                                              sizeof block, &block, sizeof block, &returned)
                    : platform::host::PassThrough(fd, &block, sizeof block, &block, sizeof block,
                                                  &returned) == 0;
    Count(outcome, called, block);
  });
}

// The program's executor, its device control (with and without the executor's two readings of
// the command timer around it) and the bare ioctl, one command each in turn, each timed on its
// own, so that a drift of the machine's load weighs on all alike. Prints the mean microseconds.
void Interleaved(AtapiDevice& device, int fd, const Command& command, const std::string& node,
                 int count) {
  enum { kExecutor, kControl, kTimedControl, kIoctl, kWays };
  double total[kWays] = {};
  platform::Devices& devices = platform::Current().devices();
  HiTimer timer;
  std::uint8_t sense[32] = {};
  sg_io_hdr header = HeaderFor(command, device.inBuffer, sense);
  for (int i = 0; i < count; ++i) {
    for (int k = 0; k < kWays; ++k) {
      const int way = (i + k) % kWays;
      const double start = Now();
      if (way == kExecutor) {
        device.ExecuteCommand(command.cdb, command.direction,
                              static_cast<std::int32_t>(command.length));
      } else if (way == kIoctl) {
        ::ioctl(fd, SG_IO, &header);
      } else {
        platform::PassThroughBlock block = BlockFor(command, device.inBuffer);
        std::uint32_t returned = 0;
        if (way == kTimedControl) timer.Start(true);
        devices.DeviceIoControl(device.deviceHandle, platform::kIoctlScsiPassThroughDirect, &block,
                                sizeof block, &block, sizeof block, &returned);
        if (way == kTimedControl) timer.Stop();
      }
      total[way] += Now() - start;
    }
  }
  Say("interleaved %s %s: ours %.2f us, device control %.2f us, device control timed %.2f us, "
      "bare %.2f us",
      node.c_str(), command.name, total[kExecutor] * 1e6 / count, total[kControl] * 1e6 / count,
      total[kTimedControl] * 1e6 / count, total[kIoctl] * 1e6 / count);
}

// sg_turs -n COUNT -t /dev/NODE, its own time of the commands read from what it prints.
Run SgTurs(const std::string& program, const std::string& node, int count) {
  Run run;
  run.count = count;
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    Fail("pipe for sg_turs");
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  const std::string number = std::to_string(count);
  const std::string path = "/dev/" + node;
  const char* argv[] = {program.c_str(), "-n", number.c_str(), "-t", path.c_str(), nullptr};
  const double cpu = CpuSeconds(RUSAGE_CHILDREN);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr,
                                    const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string output;
  char chunk[512];
  ssize_t got = 0;
  while ((got = ::read(pipeFds[0], chunk, sizeof chunk)) > 0) output.append(chunk, got);
  ::close(pipeFds[0]);
  if (spawned != 0) {
    Fail("sg_turs could not be started: " + std::string(std::strerror(spawned)));
    return run;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.cpu = CpuSeconds(RUSAGE_CHILDREN) - cpu;

  // "time to perform commands was 0.123456 secs; ..." and "Completed N Test Unit Ready
  // commands" (with " with E errors" when the drive did not answer good).
  const std::size_t at = output.find("time to perform commands was ");
  double seconds = -1;
  if (at == std::string::npos ||
      std::sscanf(output.c_str() + at, "time to perform commands was %lf", &seconds) != 1 ||
      seconds < 0) {
    Fail("sg_turs on " + node + " reported no time: " + output);
    return run;
  }
  int completed = 0, errors = 0;
  const std::size_t done = output.find("Completed ");
  if (done == std::string::npos ||
      std::sscanf(output.c_str() + done, "Completed %d", &completed) != 1 || completed != count) {
    Fail("sg_turs on " + node + " did not complete " + number + " commands: " + output);
    return run;
  }
  const std::size_t with = output.find(" with ", done);
  if (with != std::string::npos) std::sscanf(output.c_str() + with, " with %d errors", &errors);
  run.outcome.good = count - errors;
  run.outcome.refused = errors;
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && errors == 0) {
    Fail("sg_turs on " + node + " ended with status " + std::to_string(WEXITSTATUS(status)) + ": " +
         output);
  }
  run.seconds = seconds;
  run.ran = true;
  return run;
}

double PerCommandMicros(const Run& run) {
  return run.count > 0 ? run.seconds * 1e6 / run.count : 0;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Untimed commands before each timed run.
constexpr int kWarmUp = 20;

// The paths compared per command.
enum Path { kOurs, kSgTurs, kBare, kDevices, kTranslation, kPaths };
const char* const kPathNames[kPaths] = {"ours", "sg_turs", "bare", "device-control", "translation"};

// Runs of one drive and command, per path, one per round.
struct Series {
  std::vector<Run> runs[kPaths];
};

void PrintRound(int round, const Drive& drive, const Command& command, const Run* runs[kPaths]) {
  std::string line;
  char part[160];
  for (int p = 0; p < kPaths; ++p) {
    if (runs[p] == nullptr || !runs[p]->ran) continue;
    std::snprintf(part, sizeof part, "  %s %.1f us (cpu %.1f us) %s", kPathNames[p],
                  PerCommandMicros(*runs[p]), runs[p]->cpu * 1e6 / runs[p]->count,
                  runs[p]->outcome.Text().c_str());
    line += part;
  }
  Say("round %d %s %s %s:%s", round, drive.node.c_str(), drive.kind.c_str(), command.name,
      line.c_str());
}

// The program's answer and the bare loop's must be the drive's same answer.
void CheckSameAnswer(const Drive& drive, const Command& command, const Run& ours, const Run& bare) {
  if (ours.outcome.failed > 0 || bare.outcome.failed > 0) {
    Fail(drive.node + " " + command.name + ": a command failed in transport (ours " +
         ours.outcome.Text() + ", bare " + bare.outcome.Text() + ")");
  }
  if (ours.outcome.Text() != bare.outcome.Text()) {
    Fail(drive.node + " " + command.name + ": ours got " + ours.outcome.Text() +
         ", the bare loop " + bare.outcome.Text());
  }
}

std::string Ratio(double ours, double reference) {
  if (reference <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ours / reference);
  return text;
}

// The pieces of the executor's own work, each around the same bare ioctl, for the breakdown of
// what it adds per command.
enum Piece {
  kPieceExecutor,  // AtapiDevice::ExecuteCommand
  kPieceControl,   // the machine's device control (device table, SG_IO translation)
  kPieceTimer,     // the command timer: Start, Stop and the elapsed seconds
  kPieceClock,     // two readings of CLOCK_MONOTONIC, nothing around them
  kPieceIoctl,     // the bare ioctl
  kPieceNothing,   // no command: what the timing and the switch leave
  kPieces
};
const char* const kPieceNames[kPieces] = {"executor",           "device control", "command timer",
                                          "two clock readings", "bare ioctl",     "no command"};

// Runs every piece `count` times, one command of each in turn, each timed on its own so that a
// drift of the machine's load weighs on all alike; with `switching`, a pipe round trip with a
// child process comes before every command (outside its timing), as when the kernel hands a
// command to a worker thread and back. Returns the mean microseconds of each piece, or an empty
// vector when the child could not be run.
std::vector<double> Pieces(AtapiDevice& device, int fd, int count, bool switching) {
  int toChild[2] = {-1, -1}, toParent[2] = {-1, -1};
  pid_t child = -1;
  if (switching) {
    if (::pipe(toChild) != 0) return {};
    if (::pipe(toParent) != 0) {
      ::close(toChild[0]);
      ::close(toChild[1]);
      return {};
    }
    child = ::fork();
    if (child == 0) {
      ::close(toChild[1]);
      ::close(toParent[0]);
      char byte = 0;
      while (::read(toChild[0], &byte, 1) == 1 && ::write(toParent[1], &byte, 1) == 1) {
      }
      ::_exit(0);
    }
    ::close(toChild[0]);
    ::close(toParent[1]);
    if (child < 0) {
      ::close(toChild[1]);
      ::close(toParent[0]);
      return {};
    }
  }
  std::uint8_t sense[32];
  sg_io_hdr header = HeaderFor(kTestUnitReady, nullptr, sense);
  platform::Devices& devices = platform::Current().devices();
  HiTimer timer;
  double elapsed = 0;  // kept, so that the timer's arithmetic is not left out
  std::vector<double> total(kPieces, 0.0);
  bool broken = false;
  for (int i = -kWarmUp; i < count && !broken; ++i) {
    for (int k = 0; k < kPieces && !broken; ++k) {
      const int piece = (i + kPieces + k) % kPieces;
      if (switching) {
        char byte = 1;
        broken = ::write(toChild[1], &byte, 1) != 1 || ::read(toParent[0], &byte, 1) != 1;
      }
      const double start = Now();
      switch (piece) {
        case kPieceExecutor:
          device.ExecuteCommand(kTestUnitReady.cdb, kTestUnitReady.direction, 0);
          break;
        case kPieceControl: {
          platform::PassThroughBlock block = BlockFor(kTestUnitReady, device.inBuffer);
          std::uint32_t returned = 0;
          devices.DeviceIoControl(device.deviceHandle, platform::kIoctlScsiPassThroughDirect,
                                  &block, sizeof block, &block, sizeof block, &returned);
          break;
        }
        case kPieceTimer:
          timer.Start(true);
          ::ioctl(fd, SG_IO, &header);
          timer.Stop();
          elapsed += timer.TotalSeconds();
          break;
        case kPieceClock: {
          timespec t{};
          ::clock_gettime(CLOCK_MONOTONIC, &t);
          ::ioctl(fd, SG_IO, &header);
          ::clock_gettime(CLOCK_MONOTONIC, &t);
          break;
        }
        case kPieceIoctl:
          ::ioctl(fd, SG_IO, &header);
          break;
        default:
          break;
      }
      if (i >= 0) total[piece] += Now() - start;
    }
  }
  if (switching) {
    ::close(toChild[1]);
    ::close(toParent[0]);
    ::waitpid(child, nullptr, 0);
  }
  if (broken || std::isnan(elapsed)) return {};
  for (double& t : total) t = t * 1e6 / count;
  return total;
}

// The program's own work per command under this emulation: TEST UNIT READY through the
// executor on the Linux machine and through a bare ioctl, both on a device node that refuses
// SG_IO at once (/dev/null, listed as optical drive sr0 by a sysfs tree of our own in /tmp), so
// that no drive and no controller time is in either; as they come, and after a switch to
// another process before every command. Under software emulation a switch of address space
// empties the emulator's caches of translated code and addresses, so that each block of code
// and each page a command passes through is looked up again. Prints, per case, the medians
// over `rounds` of every piece and what the executor adds to the bare ioctl.
void OwnCost(int rounds, int count) {
  const fs::path root = "/tmp/zq-null-drive";
  const fs::path node = root / "sys/devices/pci0000:00/ata1/host0/target0:0:0/0:0:0:0";
  std::error_code error;
  fs::create_directories(node, error);
  std::ofstream(node / "type") << "5\n";
  std::ofstream(node / "vendor") << "QEMU    \n";
  std::ofstream(node / "model") << "QEMU DVD-ROM    \n";
  std::ofstream(node / "rev") << "2.5+\n";
  fs::create_directories(root / "sys/class/block/sr0", error);
  std::ofstream(root / "sys/class/block/sr0/removable") << "1\n";
  fs::create_symlink(node, root / "sys/class/block/sr0/device", error);
  fs::create_directories(root / "dev", error);
  fs::create_symlink("/dev/null", root / "dev/sr0", error);
  fs::create_directories(root / "state", error);

  platform::host::HostOptions options;
  options.sysRoot = (root / "sys").string();
  options.devRoot = (root / "dev").string();
  options.stateDir = (root / "state").string();
  options.registryDir = (root / "state").string();
  options.moduleSearchPath = {};
  platform::host::HostMachine machine(options);
  platform::Machine* previous = platform::Install(&machine);
  {
    AtapiDevice device;
    const platform::Handle handle = machine.devices().CreateFile(
        "\\\\.\\D:", platform::kGenericRead | platform::kGenericWrite,
        platform::kFileShareRead | platform::kFileShareWrite, platform::kOpenExisting, 0);
    const int fd = ::open("/dev/null", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (handle == platform::kInvalidHandle || fd < 0) {
      Fail("the stand-in drive on /dev/null could not be opened");
    } else {
      device.SetAddress(handle, 0, 0, 0, 0);
      for (const bool switching : {false, true}) {
        std::vector<double> runs[kPieces];
        for (int round = 0; round < rounds; ++round) {
          const std::vector<double> means = Pieces(device, fd, count, switching);
          if (means.empty()) {
            Fail("the pipe round trip with a child process failed");
            break;
          }
          for (int p = 0; p < kPieces; ++p) runs[p].push_back(means[p]);
        }
        if (device.status.completion != kCompletionFailed) {
          Fail("the stand-in drive on /dev/null answered a command");
        }
        if (runs[0].empty()) continue;
        std::string line;
        char part[96];
        for (int p = 0; p < kPieces; ++p) {
          std::snprintf(part, sizeof part, "%s%s %.2f", p == 0 ? "" : ", ", kPieceNames[p],
                        Median(runs[p]));
          line += part;
        }
        Say("own cost %s (TEST UNIT READY on /dev/null, us per command, medians of %d rounds of "
            "%d): %s; the executor adds %.2f us to the bare ioctl",
            switching ? "after a context switch" : "as it comes", rounds, count, line.c_str(),
            Median(runs[kPieceExecutor]) - Median(runs[kPieceIoctl]));
      }
    }
    if (fd >= 0) ::close(fd);
  }
  platform::Install(previous);
  fs::remove_all(root, error);
}

}  // namespace

int main() {
  const int rounds = EnvInt("ZQ_PERF_ROUNDS", 5);
  const int turs = EnvInt("ZQ_PERF_TUR", 2000);
  const int inquiries = EnvInt("ZQ_PERF_INQUIRY", 2000);
  const int readBuffers = EnvInt("ZQ_PERF_READ_BUFFER", 200);
  const char* sgTursEnv = std::getenv("ZQ_PERF_SG_TURS");
  const std::string sgTurs = sgTursEnv != nullptr ? sgTursEnv : "/zq/extra/sg_turs";
  const bool layers = EnvInt("ZQ_PERF_LAYERS", 0) != 0;
  Say("perf: %d rounds of %d TEST UNIT READY, %d INQUIRY, %d READ BUFFER per drive", rounds, turs,
      inquiries, readBuffers);
  Say("perf: clock source %s",
      ReadText("/sys/devices/system/clocksource/clocksource0/current_clocksource").c_str());

  // The machine as the program installs it: the Linux machine, the trace off unless
  // ZEPHYR_TRACE is set.
  if (!sim::os::InstallFromEnvironment()) {
    Fail("no machine could be installed");
    return 1;
  }
  AtapiDevice device;
  std::vector<Drive> drives = MatchDrives(device);
  if (drives.empty()) Fail("no optical drive to measure");

  const Command* commands[] = {&kTestUnitReady, &kInquiry, &kReadBuffer};
  const int counts[] = {turs, inquiries, readBuffers};
  std::map<std::pair<std::string, int>, Series> series;  // (node, command) -> runs

  for (const Drive& drive : drives) {
    Say("drive %s: %s, entry %d \"%.24s\"", drive.node.c_str(), drive.kind.c_str(), drive.index,
        device.Drive(static_cast<unsigned>(drive.index))->vendorProduct);
  }
  for (int round = 1; round <= rounds; ++round) {
    const bool reversed = round % 2 == 0;
    for (const Drive& drive : drives) {
      if (!device.SelectDrive(static_cast<std::int16_t>(drive.index))) {
        Fail("SelectDrive " + drive.node + " failed, lastError " +
             std::to_string(device.lastError));
        continue;
      }
      const std::string node = "/dev/" + drive.node;
      const int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        Fail("open " + node + ": " + std::strerror(errno));
        continue;
      }
      if (round == 1) {
        // A pending unit attention and cold caches stay out of the timed runs.
        device.ClearUnitAttention();
        for (int c = 0; c < 3; ++c) {
          Ours(device, *commands[c], 5);
          Bare(fd, *commands[c], device.inBuffer, 5);
        }
        SgTurs(sgTurs, drive.node, 5);
      }
      for (int c = 0; c < 3; ++c) {
        const Command& command = *commands[c];
        Series& s = series[{drive.node, c}];
        Run runs[kPaths];
        const bool withSgTurs = &command == &kTestUnitReady;
        int order[kPaths] = {kOurs, kSgTurs, kBare, kDevices, kTranslation};
        if (reversed) std::reverse(std::begin(order), std::end(order));
        for (int p : order) {
          // Each timed run follows a few untimed commands of its own path, so that it starts
          // with the emulator's translated code and the caches warm for that path.
          if (p == kOurs) {
            Ours(device, command, kWarmUp);
            runs[p] = Ours(device, command, counts[c]);
          }
          if (p == kBare) {
            Bare(fd, command, device.inBuffer, kWarmUp);
            runs[p] = Bare(fd, command, device.inBuffer, counts[c]);
          }
          if (p == kSgTurs && withSgTurs) runs[p] = SgTurs(sgTurs, drive.node, counts[c]);
          if (p == kDevices && layers) {
            Layer(device.deviceHandle, fd, command, device.inBuffer, kWarmUp);
            runs[p] = Layer(device.deviceHandle, fd, command, device.inBuffer, counts[c]);
          }
          if (p == kTranslation && layers) {
            Layer(0, fd, command, device.inBuffer, kWarmUp);
            runs[p] = Layer(0, fd, command, device.inBuffer, counts[c]);
          }
        }
        const Run* shown[kPaths] = {&runs[kOurs], withSgTurs ? &runs[kSgTurs] : nullptr,
                                    &runs[kBare], &runs[kDevices], &runs[kTranslation]};
        PrintRound(round, drive, command, shown);
        CheckSameAnswer(drive, command, runs[kOurs], runs[kBare]);
        for (int p = 0; p < kPaths; ++p) {
          if (runs[p].ran) s.runs[p].push_back(runs[p]);
        }
        if (withSgTurs && !runs[kSgTurs].ran) Fail("sg_turs did not run on " + drive.node);
        if (layers) Interleaved(device, fd, command, drive.node, counts[c]);
      }
      ::close(fd);
    }
  }
  device.CloseDrive();
  OwnCost(rounds, turs);

  // The table: per-command medians over the rounds (microseconds) and their ratios.
  Say("medians of %d rounds, microseconds per command:", rounds);
  // The last column: the lowest and highest ratio ours/bare of a single round, for how far the
  // machine's load moved the rounds.
  Say("| Drive | Command | Answer | Ours | sg_turs | Bare SG_IO | Ours/sg_turs | Ours/bare | "
      "Ours/bare by round |");
  Say("|---|---|---|---:|---:|---:|---:|---:|---:|");
  for (const Drive& drive : drives) {
    for (int c = 0; c < 3; ++c) {
      const Series& s = series[{drive.node, c}];
      double median[kPaths] = {};
      for (int p = 0; p < kPaths; ++p) {
        std::vector<double> values;
        for (const Run& r : s.runs[p]) values.push_back(PerCommandMicros(r));
        median[p] = Median(values);
      }
      std::vector<double> roundRatios;
      for (std::size_t r = 0; r < s.runs[kOurs].size() && r < s.runs[kBare].size(); ++r) {
        const double bare = PerCommandMicros(s.runs[kBare][r]);
        if (bare > 0) roundRatios.push_back(PerCommandMicros(s.runs[kOurs][r]) / bare);
      }
      char range[48] = "-";
      if (!roundRatios.empty()) {
        const auto [low, high] = std::minmax_element(roundRatios.begin(), roundRatios.end());
        std::snprintf(range, sizeof range, "%.2f-%.2f", *low, *high);
      }
      const std::string answer = s.runs[kOurs].empty() ? "-" : s.runs[kOurs][0].outcome.Text();
      char sgText[32] = "-";
      if (median[kSgTurs] > 0) std::snprintf(sgText, sizeof sgText, "%.1f", median[kSgTurs]);
      Say("| %s %s | %s | %s | %.1f | %s | %.1f | %s | %s | %s |", drive.kind.c_str(),
          drive.node.c_str(), commands[c]->name, answer.c_str(), median[kOurs], sgText,
          median[kBare], Ratio(median[kOurs], median[kSgTurs]).c_str(),
          Ratio(median[kOurs], median[kBare]).c_str(), range);
    }
  }
  Say("perf result: %d failures", gFailures);
  return gFailures == 0 ? 0 : 1;
}
