// The acceptance test that runs inside the QEMU guest: the program's own AtapiDevice on the
// Linux machine, against QEMU's emulated optical drives as the guest kernel sees them. It reads
// the drive table the runner wrote (argv[1]), compares what the program finds with what the
// kernel lists in sysfs, sends every kind of command the updater sends and prints, per drive,
// what each command returned. Exit status 0 when every check held.
//
// Lines starting with "zq: " go to the runner; "zq: insert cdN" asks it to put the disc into
// QEMU's drive cdN.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drive/atapi_device.h"
#include "platform/host/host_machine.h"
#include "platform/machine.h"
#include "platform/scsi.h"
#include "platform/trace.h"
#include "tests/qemu/guest_common.h"

namespace {

using zq::KernelDrive;
using zq::ReadText;
using zq::Say;

// One drive as the runner set it up.
struct ExpectedDrive {
  std::string qemuId;  // QEMU's drive id, "cd3"
  std::string driver;  // kernel driver of its controller: ata_piix, ahci, virtio_scsi, sym53c8xx
  int target = 0;
  int lun = 0;
  bool disc = false;
  bool polled = false;  // the kernel polls it for media events
  std::string vendor;
  std::string product;
  std::string revision;  // empty: whatever the kernel read
};

int gChecks = 0;
int gFailures = 0;

// Records one check; a failed one is printed with what was seen.
bool Check(bool ok, const std::string& what) {
  ++gChecks;
  if (!ok) {
    ++gFailures;
    Say("FAILED: %s", what.c_str());
  }
  return ok;
}

// A fixed-width INQUIRY field: the text padded with spaces to `width`.
std::string Padded(const std::string& text, std::size_t width) {
  std::string out = text.substr(0, width);
  out.resize(width, ' ');
  return out;
}

std::vector<ExpectedDrive> ReadExpected(const char* path) {
  std::vector<ExpectedDrive> drives;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    std::stringstream split(line);
    std::string field;
    while (std::getline(split, field, '|')) fields.push_back(field);
    fields.resize(8);
    ExpectedDrive drive;
    drive.qemuId = fields[0];
    drive.driver = fields[1];
    drive.target = std::atoi(fields[2].c_str());
    drive.lun = std::atoi(fields[3].c_str());
    drive.disc = fields[4] == "disc";
    drive.polled = fields[4] == "polled";
    drive.vendor = fields[5];
    drive.product = fields[6];
    drive.revision = fields[7];
    drives.push_back(drive);
  }
  return drives;
}

std::string Describe(const CommandStatus& status) {
  char text[160];
  std::snprintf(text, sizeof text, "completion %u  sense %X/%02X/%02X  transferred %d  %.3fs%s",
                status.completion, status.senseKey, status.asc, status.ascq, status.transferred,
                status.elapsedSeconds, status.timedOut ? "  TIMED OUT" : "");
  return text;
}

// Prints one command's outcome in the drive's report.
void Report(const char* command, const CommandStatus& status, const std::string& note = "") {
  Say("  %-34s %s%s%s", command, Describe(status).c_str(), note.empty() ? "" : "  ", note.c_str());
}

struct Sense {
  std::uint8_t key, asc;
};

// The command ended with a check condition carrying this sense: the drive refused it, and the
// refusal is not mistaken for a transport failure or a success.
bool CheckRefused(const AtapiDevice& device, const std::string& what, Sense expected) {
  const CommandStatus& s = device.status;
  char text[96];
  std::snprintf(text, sizeof text, " (expected completion 2 with sense %X/%02X)", expected.key,
                expected.asc);
  return Check(s.completion == kCompletionCheckCondition && s.senseKey == expected.key &&
                   s.asc == expected.asc && s.transferred == 0 && s.timedOut == 0,
               what + ": " + Describe(s) + text);
}

bool CheckGood(const AtapiDevice& device, const std::string& what) {
  const CommandStatus& s = device.status;
  return Check(s.completion == kCompletionGood && s.senseKey == 0 && s.timedOut == 0,
               what + ": " + Describe(s) + " (expected completion 1)");
}

constexpr Sense kNoMedium{2, 0x3A};
constexpr Sense kInvalidOpcode{5, 0x20};

// The checks and the report of one drive, selected in `device`.
class DriveRun {
 public:
  DriveRun(AtapiDevice& device, const DriveRecord& record, const ExpectedDrive& expected)
      : d_(device), expected_(expected), name_(record.root) {
    scsiCd_ = expected.driver == "virtio_scsi" || expected.driver == "sym53c8xx";
  }

  void Run() {
    Readiness(expected_.disc, "");
    DiscInformation(expected_.disc, "");
    RefusedCommands();
    Tray();
  }

  // Asks the runner to insert the disc while the drive is open, then waits for the program to
  // see it. The kernel must pass the drive's unit attention through to the program, and the
  // program's own sequences must get past it. When the kernel polls the drive, its own TEST
  // UNIT READY may take the unit attention first; the program must then simply find the disc.
  void Insertion(const std::string& kernelName) {
    if (expected_.polled) {
      std::string poll = "/sys/block/" + kernelName + "/events_poll_msecs";
      std::ofstream(poll) << "100\n";
      Check(ReadText(poll) == "100", "the kernel does not poll " + kernelName);
      Say("  (the kernel polls %s every 100 ms)", kernelName.c_str());
    }
    Say("insert %s", expected_.qemuId.c_str());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool unitAttention = false;
    while (std::chrono::steady_clock::now() < until) {
      d_.TestUnitReady();
      const CommandStatus& s = d_.status;
      bool noMedium = s.completion == kCompletionCheckCondition && s.senseKey == kNoMedium.key &&
                      s.asc == kNoMedium.asc;
      if (!noMedium) {
        if (s.senseKey == 6) unitAttention = true;
        Report("TEST UNIT READY after insertion", s);
        if (s.completion == kCompletionGood) break;
        if (s.senseKey != 6) break;  // anything else is reported below
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!expected_.polled) {
      Check(unitAttention, name_ + " the program saw no unit attention after the disc change");
    }
    d_.ClearUnitAttention();
    Report("ClearUnitAttention (last TUR)", d_.status);
    CheckGood(d_, name_ + " TEST UNIT READY after ClearUnitAttention");
    Readiness(true, " after insertion");
    DiscInformation(true, " after insertion");
  }

 private:
  void Readiness(bool disc, const std::string& when) {
    d_.TestUnitReady();
    Report(("TEST UNIT READY" + when).c_str(), d_.status);
    if (disc) {
      CheckGood(d_, name_ + " TEST UNIT READY with a disc" + when);
    } else {
      CheckRefused(d_, name_ + " TEST UNIT READY without a disc" + when, kNoMedium);
    }
    bool absent = d_.IsMediumAbsent();
    Report(("IsMediumAbsent" + when).c_str(), d_.status, absent ? "-> absent" : "-> present");
    Check(absent == !disc,
          name_ + " IsMediumAbsent" + when + " says " + (absent ? "absent" : "present"));
  }

  void DiscInformation(bool disc, const std::string& when) {
    std::memset(d_.inBuffer, 0xA5, 256);
    bool ok = d_.ReadDiscInformation(256, 0);
    char note[64] = "";
    if (ok) {
      std::snprintf(note, sizeof note, "length field %u, status byte %02X", d_.InWordBE(0),
                    d_.inBuffer[2]);
    }
    Report(("READ DISC INFORMATION" + when).c_str(), d_.status, note);
    if (disc) {
      // The disc information block of a finished data disc: 32 bytes after the length field,
      // a complete disc (status bits 1..0 = 2) with a complete last session (bits 3..2 = 3).
      CheckGood(d_, name_ + " READ DISC INFORMATION" + when) &&
          Check(d_.InWordBE(0) == 32 && (d_.inBuffer[2] & 0x0F) == 0x0E,
                name_ + " disc information block" + when + ": " + note);
      Check(d_.status.transferred >= 34 && d_.status.transferred <= 256,
            name_ + " READ DISC INFORMATION transferred " + std::to_string(d_.status.transferred));
      std::uint8_t format = d_.BackgroundFormatStatus();
      Check(format == 0, name_ + " background format status " + std::to_string(format));
    } else {
      CheckRefused(d_, name_ + " READ DISC INFORMATION without a disc", kNoMedium);
      std::uint8_t format = d_.BackgroundFormatStatus();
      Check(format == 4, name_ + " background format status without a disc " +
                             std::to_string(format) + " (expected 4: failed)");
    }
  }

  // QEMU's drives know none of the firmware commands: each must come back as the drive's own
  // refusal with its sense, never as a transport failure.
  void RefusedCommands() {
    for (std::uint32_t i = 0; i < 4096; ++i) d_.outBuffer[i] = static_cast<std::uint8_t>(i);
    d_.WriteBuffer(0, 4096, 0x00);
    Report("WRITE BUFFER 4096 bytes", d_.status);
    // The SCSI drive checks for a medium before it looks at an opcode it does not know.
    CheckRefused(d_, name_ + " WRITE BUFFER",
                 scsiCd_ && !expected_.disc ? kNoMedium : kInvalidOpcode);

    d_.WriteBuffer(0, 4096, 0x80);
    Report("WRITE BUFFER control 80h (no data)", d_.status);
    Check(d_.status.completion != kCompletionGood,
          name_ + " WRITE BUFFER control 80h completed good on a drive that has no such command");

    bool flashId = d_.ReadFlashId();
    Report("vendor DFh 11h (flash identity)", d_.status);
    Check(!flashId, name_ + " ReadFlashId succeeded");
    CheckRefused(d_, name_ + " vendor command DFh 11h", kInvalidOpcode);

    d_.DownloadBegin();
    Report("vendor F2h 01h (download begin)", d_.status);
    CheckRefused(d_, name_ + " vendor command F2h 01h", kInvalidOpcode);
  }

  void Tray() {
    bool open = d_.IsTrayOpen();
    Report("IsTrayOpen", d_.status, open ? "-> open" : "-> closed");
    CheckGood(d_, name_ + " GET EVENT STATUS NOTIFICATION");
    Check(!open, name_ + " tray reads open before any eject");

    d_.EjectTray();
    Report("EjectTray", d_.status);
    CheckGood(d_, name_ + " EjectTray");
    open = d_.IsTrayOpen();
    Report("IsTrayOpen after eject", d_.status, open ? "-> open" : "-> closed");
    Check(open, name_ + " tray reads closed after eject");
    bool absent = d_.IsMediumAbsent();
    Report("IsMediumAbsent after eject", d_.status, absent ? "-> absent" : "-> present");
    Check(absent, name_ + " a disc reads present with the tray open");

    d_.LoadTray();
    Report("LoadTray", d_.status);
    CheckGood(d_, name_ + " LoadTray");
    open = d_.IsTrayOpen();
    Report("IsTrayOpen after load", d_.status, open ? "-> open" : "-> closed");
    Check(!open, name_ + " tray reads open after load");
    absent = d_.IsMediumAbsent();
    Report("IsMediumAbsent after load", d_.status, absent ? "-> absent" : "-> present");
    Check(absent == !expected_.disc,
          name_ + " IsMediumAbsent after load says " + (absent ? "absent" : "present"));
  }

  AtapiDevice& d_;
  const ExpectedDrive& expected_;
  std::string name_;
  bool scsiCd_ = false;
};

std::string Quoted(const char* text) {
  return std::string("\"") + text + "\"";
}

int AddressKey(const DriveRecord& r) {
  return r.hostAdapter * 4096 + r.pathId * 256 + r.target * 16 + r.lun;
}

// The command trace of the whole run: every device opened was closed again, and the refusals
// the program saw are in it with the drive's sense.
void CheckTrace(const char* path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  Say("command trace: %zu lines; the first ones:", lines.size());
  for (std::size_t i = 0; i < lines.size() && i < 12; ++i) Say("  %s", lines[i].c_str());

  std::map<std::string, int> open;  // handle -> opens not yet closed
  int passThrough = 0;
  bool writeBufferRefused = false, vendorRefused = false, noMedium = false;
  bool highHostOpened = false;
  for (const std::string& l : lines) {
    std::size_t at = l.find("-> handle=");
    if (l.find(" OPEN ") != std::string::npos && at != std::string::npos) {
      const std::size_t end = l.find(' ', at + 10);
      ++open[l.substr(at + 10, end == std::string::npos ? std::string::npos : end - (at + 10))];
      // The kernel's own address beside the port the program sees: " scsi=H:C:T:L port=N".
      int host = -1;
      const std::size_t scsi = l.find(" scsi=");
      if (scsi != std::string::npos && std::sscanf(l.c_str() + scsi, " scsi=%d:", &host) == 1 &&
          host >= 16) {
        highHostOpened = true;
      }
    }
    at = l.find(" CLOSE handle=");
    if (at != std::string::npos && l.find("-> ok") != std::string::npos) {
      std::string handle = l.substr(at + 14, l.find(' ', at + 14) - (at + 14));
      --open[handle];
    }
    if (l.find(" PASS-THROUGH ") == std::string::npos) continue;
    ++passThrough;
    if (l.find("cdb=3b ") != std::string::npos || l.find("cdb=df 11 ") != std::string::npos) {
      Say("  %s", l.c_str());  // the firmware commands, as the trace recorded them
    }
    bool refused = l.find(" -> ok status=0x02 transferred=0 sense=5/20/00") != std::string::npos;
    // A refused command moved no data, whatever residual the adapter reported.
    if (l.find(" status=0x02 transferred=") != std::string::npos &&
        l.find(" status=0x02 transferred=0 ") == std::string::npos) {
      Check(false, "trace: a refused command reads as having moved data: " + l);
    }
    if (l.find("cdb=3b 05 01 00 00 00 00 10 00 00 00 00 dir=out length=4096") !=
            std::string::npos &&
        refused) {
      writeBufferRefused = true;
    }
    if (l.find("cdb=df 11 ") != std::string::npos && refused) vendorRefused = true;
    if (l.find("cdb=00 00 00 00 00 00 00 00 00 00 00 00 dir=none length=0 -> ok status=0x02 "
               "transferred=0 sense=2/3A/00") != std::string::npos) {
      noMedium = true;
    }
  }
  for (const auto& [handle, count] : open) {
    Check(count == 0, "trace: handle " + handle + " opened " + std::to_string(count) +
                          " more times than closed");
  }
  Check(passThrough > 0, "trace: no pass-through request traced");
  Check(highHostOpened, "trace: no OPEN line names a drive on SCSI host 16 or above");
  Check(writeBufferRefused, "trace: no refused WRITE BUFFER with sense 5/20/00");
  Check(vendorRefused, "trace: no refused vendor command DFh 11h with sense 5/20/00");
  Check(noMedium, "trace: no TEST UNIT READY answered 2/3A/00");
}

// Discovery checks and the commands, drive by drive, on one AtapiDevice.
void RunDrives(const std::vector<KernelDrive>& kernel,
               const std::map<std::string, const ExpectedDrive*>& expectedOf) {
  AtapiDevice device;
  Say("AtapiDevice found %d drives (lastError %u)", device.DriveCount(), device.lastError);
  Check(device.DriveCount() == static_cast<int>(kernel.size()),
        "the program found " + std::to_string(device.DriveCount()) + " drives, the kernel lists " +
            std::to_string(kernel.size()));
  Check(device.lastError == 0, "lastError after discovery is " + std::to_string(device.lastError));
  Check(device.CurrentDriveIndex() == kNoDriveSelected, "a drive is selected after discovery");

  // Discovery: each entry is one kernel drive, found by its address, with the identity the
  // kernel read; entries in address order; distinct drive letters.
  std::set<std::string> kernelSeen;
  std::set<char> letters;
  std::vector<const ExpectedDrive*> expectedAt(device.DriveCount(), nullptr);
  std::vector<std::string> kernelNameAt(device.DriveCount());
  int previousKey = -1;
  for (int i = 0; i < device.DriveCount(); ++i) {
    DriveRecord* r = device.Drive(i);
    if (!Check(r != nullptr && r->present == 1, "entry " + std::to_string(i) + " is empty")) {
      continue;
    }
    const KernelDrive* k = nullptr;
    for (const KernelDrive& candidate : kernel) {
      if (candidate.port == r->hostAdapter && candidate.channel == r->pathId &&
          candidate.target == r->target && candidate.lun == r->lun) {
        k = &candidate;
      }
    }
    char address[32];
    std::snprintf(address, sizeof address, "%d:%d:%d:%d", r->hostAdapter, r->pathId, r->target,
                  r->lun);
    Say("drive %d: %s %s %s (kernel %d:%d:%d:%d) %s %s %s flash id %02X%02X%02X%02X", i, r->root,
        address, k ? k->name.c_str() : "(no kernel drive)", k ? k->host : -1, k ? k->channel : -1,
        k ? k->target : -1, k ? k->lun : -1, Quoted(r->vendor).c_str(), Quoted(r->product).c_str(),
        Quoted(r->revision).c_str(), r->flashId[0], r->flashId[1], r->flashId[2], r->flashId[3]);
    if (!Check(k != nullptr, std::string(r->root) + " has address " + address +
                                 ", which the kernel does not list")) {
      continue;
    }
    Check(kernelSeen.insert(k->name).second, k->name + " appears twice in the table");
    Check(std::strlen(r->root) == 3 && r->root[0] >= 'A' && r->root[0] <= 'Z' &&
              r->root[1] == ':' && r->root[2] == '\\',
          std::string("root ") + Quoted(r->root) + " is not a drive letter");
    Check(letters.insert(r->root[0]).second, std::string("letter ") + r->root + " twice");
    // Letters run from D upward in address order, so the sorted table reads D, E, F, ...
    Check(r->root[0] == 'D' + i, std::string(r->root) + " at entry " + std::to_string(i));
    platform::StorageDeviceDescriptor descriptor;
    std::memcpy(&descriptor, r->storageDescriptor, sizeof descriptor);
    std::uint32_t bus = k->driver == "ata_piix" || k->driver == "ahci" ? 2 : 1;  // ATAPI, SCSI
    Check(descriptor.DeviceType == 5 && descriptor.RemovableMedia == 1 && descriptor.BusType == bus,
          std::string(r->root) + " storage descriptor: type " +
              std::to_string(descriptor.DeviceType) + ", removable " +
              std::to_string(descriptor.RemovableMedia) + ", bus " +
              std::to_string(descriptor.BusType) + " (expected 5, 1, " + std::to_string(bus) + ")");
    Check(AddressKey(*r) > previousKey, std::string(r->root) + " is out of address order");
    previousKey = AddressKey(*r);
    Check(r->viaAspi == 0, std::string(r->root) + " found through the ASPI manager");

    // Identity: what the program read with its own INQUIRY against what the kernel read.
    Check(r->vendor == k->vendor && r->product == k->model && r->revision == k->rev,
          std::string(r->root) + " identity " + Quoted(r->vendor) + " " + Quoted(r->product) + " " +
              Quoted(r->revision) + " differs from the kernel's \"" + k->vendor + "\" \"" +
              k->model + "\" \"" + k->rev + "\"");
    Check(std::string(r->vendorProduct, 24) == std::string(r->vendor) + r->product,
          std::string(r->root) + " vendorProduct is not vendor then product");
    auto runner = expectedOf.find(k->name);
    if (runner == expectedOf.end()) continue;
    const ExpectedDrive& e = *runner->second;
    expectedAt[i] = &e;
    kernelNameAt[i] = k->name;
    Check(std::string(r->vendor) == Padded(e.vendor, 8) &&
              std::string(r->product) == Padded(e.product, 16) &&
              (e.revision.empty() || std::string(r->revision) == Padded(e.revision, 4)),
          std::string(r->root) + " is not the drive QEMU was told to be: " + Quoted(r->vendor) +
              " " + Quoted(r->product) + " " + Quoted(r->revision));
    // QEMU's drives have no flash identity command, so the identity stays zero.
    Check(r->flashId[0] == 0 && r->flashId[1] == 0 && r->flashId[2] == 0 && r->flashId[3] == 0,
          std::string(r->root) + " has a flash identity");
  }
  Check(device.Drive(device.DriveCount()) == nullptr, "Drive(count) is not null");

  // Commands, drive by drive.
  std::vector<int> toInsert;
  for (int i = 0; i < device.DriveCount(); ++i) {
    if (expectedAt[i] == nullptr) continue;
    const DriveRecord& r = *device.Drive(i);
    Say("drive %d: %s %s on %s, %s", i, r.root, expectedAt[i]->qemuId.c_str(),
        expectedAt[i]->driver.c_str(),
        expectedAt[i]->disc     ? "disc"
        : expectedAt[i]->polled ? "empty, polled by the kernel"
                                : "empty");
    if (!Check(device.SelectDrive(static_cast<std::int16_t>(i)),
               std::string("SelectDrive ") + r.root + " failed, lastError " +
                   std::to_string(device.lastError))) {
      continue;
    }
    DriveRun run(device, r, *expectedAt[i]);
    run.Run();
    if (!expectedAt[i]->disc) toInsert.push_back(i);
  }

  // A disc arrives while the program holds the drive open.
  for (int i : toInsert) {
    const DriveRecord& r = *device.Drive(i);
    Say("drive %d: %s %s: disc inserted from outside", i, r.root, expectedAt[i]->qemuId.c_str());
    if (!Check(device.SelectDrive(static_cast<std::int16_t>(i)),
               std::string("SelectDrive ") + r.root + " failed")) {
      continue;
    }
    DriveRun(device, r, *expectedAt[i]).Insertion(kernelNameAt[i]);
  }
  device.CloseDrive();

  // A new object, as the update run builds one, finds the same table, and the discs that
  // arrived are there for it.
  AtapiDevice again;
  Say("a second AtapiDevice found %d drives", again.DriveCount());
  Check(again.DriveCount() == device.DriveCount(),
        "the second discovery found " + std::to_string(again.DriveCount()) + " drives");
  for (int i = 0; i < again.DriveCount() && i < device.DriveCount(); ++i) {
    const DriveRecord& a = *again.Drive(i);
    const DriveRecord& b = *device.Drive(i);
    Check(std::strcmp(a.root, b.root) == 0 && AddressKey(a) == AddressKey(b) &&
              std::memcmp(a.vendorProduct, b.vendorProduct, sizeof a.vendorProduct) == 0,
          std::string("the second discovery differs at ") + b.root);
  }
  for (int i : toInsert) {
    if (i >= again.DriveCount() || !again.SelectDrive(static_cast<std::int16_t>(i))) continue;
    bool absent = again.IsMediumAbsent();
    Report("second object: IsMediumAbsent", again.status, absent ? "-> absent" : "-> present");
    Check(!absent, std::string(again.Drive(i)->root) + " lost the inserted disc");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DRIVE_TABLE\n", argv[0]);
    return 2;
  }
  std::vector<ExpectedDrive> expected = ReadExpected(argv[1]);
  std::vector<std::pair<std::string, std::string>> unreadable;  // name, address
  std::vector<KernelDrive> kernel = zq::ReadKernelDrives(&unreadable);
  for (const auto& [name, address] : unreadable) {
    Check(false, "kernel address of " + name + " reads \"" + address + "\"");
  }
  Check(!expected.empty(), "the runner's drive table is empty");

  // Which kernel drive is which of the runner's: by controller driver, target and LUN.
  std::map<std::string, const ExpectedDrive*> expectedOf;  // kernel name -> runner's drive
  for (const ExpectedDrive& e : expected) {
    const KernelDrive* found = nullptr;
    for (const KernelDrive& k : kernel) {
      // Drives on controllers of one kind at the same target and LUN differ by the revision
      // the runner gave them; a drive without one takes the kernel drive no other one names.
      // The kernel pads the revision with blanks to its four characters.
      const std::string rev = k.rev.substr(0, k.rev.find_last_not_of(' ') + 1);
      bool named = false;
      for (const ExpectedDrive& other : expected) named |= other.revision == rev;
      const bool revisionFits = e.revision.empty() ? !named : rev == e.revision;
      if (k.driver == e.driver && k.target == e.target && k.lun == e.lun && revisionFits) {
        found = &k;
      }
    }
    if (Check(found != nullptr, "the kernel lists no drive " + e.qemuId + " on " + e.driver +
                                    " target " + std::to_string(e.target) + " LUN " +
                                    std::to_string(e.lun))) {
      expectedOf[found->name] = &e;
    }
  }
  Check(kernel.size() == expected.size(), "the kernel lists " + std::to_string(kernel.size()) +
                                              " optical drives, the runner set up " +
                                              std::to_string(expected.size()));

  // Every command goes through the support trace, as with ZEPHYR_TRACE on a user's machine.
  const char* tracePath = "/tmp/zephyr-trace.log";
  ::setenv("ZEPHYR_TRACE", tracePath, 1);
  static platform::host::HostMachine host;
  static std::unique_ptr<platform::Machine> traced = platform::WrapWithTraceFromEnvironment(&host);
  Check(traced != nullptr, "the trace file could not be opened");
  platform::Install(traced ? traced.get() : &host);

  // libata makes one host per ATA port: the runner puts a drive on a host numbered 16 or
  // above, which the program must list under a small port number like any other.
  int highest = -1;
  for (const KernelDrive& k : kernel) highest = std::max(highest, k.host);
  Check(highest >= 16, "no optical drive sits on a SCSI host numbered 16 or above (highest " +
                           std::to_string(highest) + ")");
  RunDrives(kernel, expectedOf);
  if (traced) CheckTrace(tracePath);

  Say("result: %d checks, %d failures", gChecks, gFailures);
  return gFailures == 0 ? 0 : 1;
}
