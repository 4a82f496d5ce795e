// The machine file of a trace's run.
#include "tools/replay/machine_from_trace.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

namespace replay {
namespace {

using Json = nlohmann::ordered_json;

// Turns one run of a command trace into the JSON text of a simulated machine. MachineFromRun
// writes the operating-system facts, settles the drive letters, and then has DriveOf write a drive
// at a time; DriveOf finds the identifying replies through FirstData and passes its commands to
// AnswerOf. A letter has to be settled before DriveOf runs, because it goes into both the JSON and
// the notes. The run is only read, and keys keep the order in which they are set, since Json is
// the ordered variant.
std::string SpacedHex(const std::uint8_t* bytes, std::size_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string SpacedHex(const std::vector<std::uint8_t>& bytes) {
  return SpacedHex(bytes.data(), bytes.size());
}

// An INQUIRY text field for the model's own answers: printable ASCII kept, anything else a
// blank (the recorded answers carry the drive's exact bytes).
std::string Field(const std::vector<std::uint8_t>& data, std::size_t from, std::size_t width) {
  std::string text;
  for (std::size_t i = from; i < from + width; ++i) {
    const char c = i < data.size() ? static_cast<char>(data[i]) : ' ';
    // A byte of 0x80 or more fails one of the two bounds whether char is signed or not, so it
    // becomes a blank. The result is exactly `width` characters, with short replies padded: "QEMU"
    // in an 8-byte field stays "QEMU    ".
    text += c >= 0x20 && c < 0x7F ? c : ' ';
  }
  return text;
}

// The numbers are those of the Windows GetDriveType call. MachineFromRun passes 0 for a letter
// whose type the trace does not give, which comes out as "unknown".
const char* TypeName(std::uint32_t type) {
  switch (type) {
    case 2:
      return "removable";
    case 3:
      return "fixed";
    case 4:
      return "remote";
    case 5:
      return "cdrom";
    case 6:
      return "ramdisk";
    default:
      return "unknown";
  }
}

// Writes the keys that belong to the command's outcome and leaves the others out, so a key's
// absence carries meaning for the reader of the machine file.
Json AnswerOf(const Command& c) {
  Json a;
  a["cdb"] = SpacedHex(c.cdb);
  a["dir"] = DirectionName(c.direction);
  a["length"] = c.length;
  switch (c.answer) {
    case Answer::kGood:
      a["answer"] = "good";
      a["transferred"] = c.transferred;
      break;
    case Answer::kCheck: {
      char sense[16];
      // Two hex digits for each part: a trace's sense=2/3A/01 is written as 02/3A/01.
      std::snprintf(sense, sizeof sense, "%02X/%02X/%02X", c.senseKey, c.asc, c.ascq);
      a["answer"] = "check";
      a["sense"] = sense;
      break;
    }
    case Answer::kTransport:
      a["answer"] = "transport";
      if (c.error != 0) a["error"] = c.error;
      break;
    case Answer::kNone:
      a["answer"] = "none";
      // A negative value marks a command that was not given up after a known time, so the key is
      // left out. A command aborted after 4 seconds gets giveUpSeconds 4.
      if (c.giveUpSeconds >= 0) a["giveUpSeconds"] = c.giveUpSeconds;
      break;
  }
  a["seconds"] = c.seconds;
  a["at"] = c.at;
  a["line"] = c.line;
  // The bytes themselves are preferred; the digest stands in where the trace has no data for the
  // reply, as for a 2048-byte read under a 512-byte data limit.
  if (c.answer == Answer::kGood && c.direction == Direction::kIn) {
    if (c.inData) {
      a["data"] = SpacedHex(*c.inData);
    } else if (!c.inSha256.empty()) {
      a["sha256"] = c.inSha256;
    }
  }
  // Independent of the outcome: a data-out command that the drive refused still records the digest
  // of what was sent.
  if (!c.outSha256.empty()) a["sentSha256"] = c.outSha256;
  return a;
}

// The first command the drive completed good with data, whose block starts with `opcode`
// (and `byte1`, when not negative).
const Command* FirstData(const Drive& d, std::uint8_t opcode, int byte1) {
  for (const Command& c : d.commands) {
    // The empty check has to come first, because cdb[0] is read right after it.
    if (c.cdb.empty() || c.cdb[0] != opcode || c.answer != Answer::kGood || !c.inData) continue;
    if (byte1 >= 0 && (c.cdb.size() < 2 || c.cdb[1] != byte1)) continue;
    // Points into d.commands, so it holds as long as the drive's command list is not changed.
    return &c;
  }
  return nullptr;
}

// `letter` comes from the caller and can differ from d.letter: a drive known by its ASPI address
// gets its letter in MachineFromRun. One summary note is appended to `notes`.
Json DriveOf(const Drive& d, char letter, std::vector<std::string>* notes) {
  Json j;
  j["letter"] = std::string(1, letter);
  if (d.aspi) {
    j["address"] = {{"hostAdapter", d.hostAdapter}, {"target", d.target}, {"lun", d.lun}};
  } else if (d.addressQueried) {
    if (d.addressRefused) {
      j["addressQuery"] = "refused";
    } else if (d.addressReply[0] == 0 && d.addressReply[1] == 0 && d.addressReply[2] == 0 &&
               d.addressReply[3] == 0) {
      j["addressQuery"] = "empty";  // answered with Length 0
    } else {
      // The reply is a SCSI_ADDRESS: a four-byte length, then port, path, target and unit. The
      // reply 08 00 00 00 02 00 01 00 gives host adapter 2, path 0, target 1, lun 0.
      j["address"] = {{"hostAdapter", d.addressReply[4]},
                      {"pathId", d.addressReply[5]},
                      {"target", d.addressReply[6]},
                      {"lun", d.addressReply[7]}};
    }
  }
  if (d.descriptor) j["storageDescriptor"] = SpacedHex(*d.descriptor);
  if (!d.opened && d.openError != 0) j["openError"] = d.openError;

  // The model's own identity, for commands the trace does not hold: the first INQUIRY.
  if (const Command* inquiry = FirstData(d, 0x12, 0); inquiry != nullptr) {
    const std::vector<std::uint8_t>& data = *inquiry->inData;
    // 36 bytes is the length of standard INQUIRY data up to the end of the revision. A shorter
    // reply sets no identity at all instead of a half-blank one.
    if (data.size() >= 36) {
      j["vendor"] = Field(data, 8, 8);
      j["product"] = Field(data, 16, 16);
      j["revision"] = Field(data, 32, 4);
      // Byte 4 counts the bytes that follow it, hence the 5: 0x1F gives 31 + 5 = 36. The clamp
      // keeps the length between 36 and 96 whatever the drive claims.
      std::size_t available = data.size() >= 5 ? data[4] + 5u : 36;
      j["inquiryLength"] = std::clamp<std::size_t>(available, 36, 96);
      if (data.size() >= 52) {
        std::string specific;
        // Stops at the first unprintable byte instead of blanking it as Field does, so the text
        // can be shorter than 16 characters; when it is empty the key is left out.
        for (std::size_t i = 36; i < 52 && data[i] >= 0x20 && data[i] < 0x7F; ++i)
          specific += static_cast<char>(data[i]);
        if (!specific.empty()) j["vendorSpecific"] = specific;
      }
    }
  }
  if (const Command* flash = FirstData(d, 0xDF, 0x11); flash != nullptr) {
    if (flash->inData->size() >= 4) j["flashId"] = SpacedHex(flash->inData->data(), 4);
  }
  bool vendorRefused = false;
  std::uint64_t bufferEnd = 0;
  for (const Command& c : d.commands) {
    if (c.cdb.empty()) continue;
    // Sense 5/20 is SCSI's invalid operation code: the drive does not know the command. One such
    // refusal is enough; other check conditions do not count, since the drive may know the command
    // and dislike its fields.
    if ((c.cdb[0] == 0xDF || c.cdb[0] == 0xF2) && c.answer == Answer::kCheck && c.senseKey == 5 &&
        c.asc == 0x20)
      vendorRefused = true;
    if (c.cdb[0] == 0x3B && c.cdb.size() >= 9) {
      // WRITE BUFFER holds a 24-bit offset in bytes 3 to 5 and a 24-bit length in bytes 6 to 8,
      // high byte first. Length bytes 00 08 00 give 2048.
      const std::uint64_t offset = std::uint64_t{c.cdb[3]} << 16 | c.cdb[4] << 8 | c.cdb[5];
      const std::uint64_t length = std::uint64_t{c.cdb[6]} << 16 | c.cdb[7] << 8 | c.cdb[8];
      // Keeps the highest end reached, whatever the drive answered. Above 2 MiB it is rounded up
      // to a multiple of 4096 and capped at 16 MiB: 2097153 becomes 2101248.
      bufferEnd = std::max(bufferEnd, offset + length);
    }
  }
  if (vendorRefused) j["vendorCommands"] = false;
  // The model keeps what the traced drive was sent; its buffer must be as large.
  if (bufferEnd > 2u * 1024 * 1024)
    j["flashSize"] = std::min<std::uint64_t>(16u * 1024 * 1024, (bufferEnd + 4095) / 4096 * 4096);
  // The trace shows every unit attention the drive reported: the model adds none.
  j["powerOnUnitAttention"] = false;
  Json answers = Json::array();
  for (const Command& c : d.commands) answers.push_back(AnswerOf(c));
  j["recordedAnswers"] = answers;
  std::string label = std::string(1, letter) + ":";
  if (d.aspi)
    label += " (ASPI " + std::to_string(d.hostAdapter) + "-" + std::to_string(d.target) + "-" +
             std::to_string(d.lun) + ")";
  notes->push_back("drive " + label + " " + std::to_string(d.commands.size()) +
                   " recorded commands");
  return j;
}

}  // namespace

// On a false return result->json is left as it was, but notes may already hold entries for drives
// written before the failure.
bool MachineFromRun(const TraceRun& run, const MachineOptions& options, MachineResult* result,
                    std::string* error) {
  // Written as a negation so that NaN, which compares false with everything, is refused too.
  if (!(options.speed > 0)) {
    *error = "the speed must be above 0";
    return false;
  }
  Json m;
  m["name"] = options.name.empty() ? std::string("replayed command trace") : options.name;
  m["speed"] = options.speed;
  Json os = Json::object();
  // Facts the trace does not hold are left out, not written with a guess. The notes at the end
  // name what holds for a missing family or administrator answer.
  if (run.family) os["family"] = *run.family;
  if (run.administrator) os["administrator"] = *run.administrator;
  if (run.shutdownPrivilege) os["shutdownPrivilege"] = *run.shutdownPrivilege;
  if (run.codePage && *run.codePage != 0) os["ansiCodePage"] = *run.codePage;
  // A fixed calendar: the runtime's time-seeded generator gives the same values every replay.
  os["epoch"] = 1100000000;
  m["os"] = os;
  if (run.acLine) {
    // The power supply as the program found it, so that the replay decides the same way.
    Json power = Json::object();
    // In the Windows power status 255 means unknown, written as null; 1 is online and other values
    // count as offline. Below, battery flag 128 means no battery, and a percentage over 100 is
    // unknown.
    power["adapterOnline"] = *run.acLine == 255 ? Json(nullptr) : Json(*run.acLine == 1);
    if (run.batteryFlag && *run.batteryFlag != 128)
      power["batteryPercent"] =
          *run.batteryPercent <= 100 ? Json(*run.batteryPercent) : Json(nullptr);
    m["power"] = power;
  }
  const bool nineX = run.family && *run.family == "9x";
  // A 9x machine gets this section even when the run saw no manager, with present false; another
  // family gets it only if the manager answered.
  if (nineX || run.aspiSupportInfo) {
    Json aspi = {{"present", run.aspiSupportInfo.has_value()}};
    if (run.aspiSupportInfo) {
      // The status is the second-lowest byte: 0x00000102 gives 1.
      aspi["supportStatus"] = (*run.aspiSupportInfo >> 8) & 0xFF;
      if (run.aspiAdapters) aspi["hostAdapters"] = *run.aspiAdapters;
    }
    m["aspi"] = aspi;
  }

  // Letters: the optical drives keep theirs; drives known only by their ASPI address take
  // the CD-ROM letters nobody opened, then free ones from D: on.
  std::set<char> used;
  // Listed CD-ROM letters that the run did not open, in listing order. Drives on the ASPI manager
  // take from the front; what is left is handled after the main loop.
  std::vector<char> cdromLetters;
  Json logical = Json::array();
  for (const LogicalDrive& l : run.logicalDrives) {
    const bool cdrom = l.type && *l.type == 5;
    bool openedAsDrive = false;
    for (const Drive& d : run.drives) openedAsDrive |= !d.aspi && d.letter == l.letter;
    // An optical or opened letter belongs in "drives", so it is kept out of "logicalDrives" to
    // avoid describing it twice.
    if (cdrom || openedAsDrive) {
      if (!openedAsDrive) cdromLetters.push_back(l.letter);
      continue;
    }
    logical.push_back(
        {{"letter", std::string(1, l.letter)}, {"type", TypeName(l.type ? *l.type : 0)}});
    used.insert(l.letter);
  }
  for (const Drive& d : run.drives)
    if (!d.aspi) used.insert(d.letter);
  if (!run.logicalDrives.empty()) m["logicalDrives"] = logical;

  std::vector<const Drive*> drives;
  for (const Drive& d : run.drives) drives.push_back(&d);
  // Drives on the ASPI manager in address order, the others by letter.
  std::stable_sort(drives.begin(), drives.end(), [](const Drive* a, const Drive* b) {
    if (a->aspi != b->aspi) return !a->aspi;
    if (a->aspi)
      return std::tie(a->hostAdapter, a->target, a->lun) <
             std::tie(b->hostAdapter, b->target, b->lun);
    return a->letter < b->letter;
  });
  std::size_t nextCdrom = 0;
  char nextFree = 'D';
  Json list = Json::array();
  for (const Drive* d : drives) {
    char letter = d->letter;
    if (d->aspi) {
      // The free-letter search starts when the CD-ROM letters have run out. By then those are in
      // `used`, so it cannot hand one out again.
      if (nextCdrom < cdromLetters.size()) {
        letter = cdromLetters[nextCdrom++];
      } else {
        while (nextFree <= 'Z' && used.count(nextFree) != 0) ++nextFree;
        if (nextFree > 'Z') {
          *error = "more drives than drive letters";
          return false;
        }
        letter = nextFree;
      }
      used.insert(letter);
    }
    list.push_back(DriveOf(*d, letter, &result->notes));
  }
  // CD-ROM drives listed but never opened nor named on the ASPI manager.
  for (std::size_t i = nextCdrom; i < cdromLetters.size(); ++i) {
    bool named = false;
    for (const Drive* d : drives) named |= !d->aspi && d->letter == cdromLetters[i];
    // On 9x a listed CD-ROM letter without a drive behind it is left out of the machine.
    if (named || nineX) continue;
    // The user's program never asked it anything: neither does the replay's get an answer.
    list.push_back({{"letter", std::string(1, cdromLetters[i])},
                    {"powerOnUnitAttention", false},
                    {"recordedAnswers", Json::array()}});
    result->notes.push_back(std::string("drive ") + cdromLetters[i] +
                            ": listed as a CD-ROM drive, no command recorded");
  }
  m["drives"] = list;

  if (run.portIoLines > 0)
    result->notes.push_back(std::to_string(run.portIoLines) +
                            " lines of the port-I/O path (driver service, driver codes, CD-ROM "
                            "devices) are not replayed: the machine has no IDE places");
  if (!run.family) result->notes.push_back("the trace does not say the platform family: NT");
  if (!run.administrator)
    result->notes.push_back("the trace does not say whether the user is an administrator: yes");
  // nlohmann's dump throws on text that is not valid UTF-8. Field and the vendor-specific loop let
  // only printable ASCII through, so a drive's raw bytes cannot cause that.
  result->json = m.dump(2) + "\n";
  return true;
}

}  // namespace replay
