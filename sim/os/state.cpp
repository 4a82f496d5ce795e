// The machine's final state as JSON: what a run did to each drive, the restart requests and
// the registry, over the machine's own description, so that the state reads back as a machine
// file of the machine as the run left it; and, under "portIo", what the port-I/O path did:
// files, services, CD-ROM devices, PCI configuration, IDE devices and their chips, the driver's
// calls.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "data/driver_images.h"
#include "data/sha256.h"
#include "platform/file_safety.h"
#include "platform/setupapi.h"
#include "sim/os/services.h"
#include "sim/os/sim_machine.h"

namespace sim::os {

// The binding implements the platform's interfaces; their names are used unqualified here.
using namespace ::platform;
namespace {

// Two upper-case digits per byte, high nibble first, with one space between bytes and none at the
// ends: the bytes 4B 4D give "4B 4D", and a count of zero gives an empty string without reading
// the pointer.
std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

// Pads to eight digits, so 0x1039 becomes "0x00001039" and register addresses used as JSON keys
// have one width. The ten characters and the terminator fit the 16-byte buffer.
std::string Hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::string Hex8(std::uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value);
  return text;
}

// A view of the string's own bytes, not a copy, so the string must outlive the span and stay
// unchanged while it is read. It lets file contents go to the digest and driver-image checks,
// which take bytes.
std::span<const std::uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string OpcodeKey(std::uint8_t opcode) {
  char key[8];
  std::snprintf(key, sizeof key, "0x%02X", opcode);
  return key;
}

// Reuses Hex for the spacing and lowers only the letters A to F. The cast to unsigned char matters
// because tolower is undefined for a negative char.
std::string LowerHex(const std::uint8_t* bytes, std::size_t n) {
  std::string out = Hex(bytes, n);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const char* DirectionName(::sim::Direction direction) {
  switch (direction) {
    case ::sim::Direction::kIn:
      return "in";
    case ::sim::Direction::kOut:
      return "out";
    default:
      return "none";
  }
}

// A check condition carries its sense as key/ASC/ASCQ in hexadecimal: key 2, ASC 0x3A and ASCQ 0
// give "check 2/3A/00". An outcome without a case here reads "none".
std::string AnswerName(const ::sim::CommandRecord& c) {
  switch (c.outcome) {
    case ::sim::Outcome::kGood:
      return "good";
    case ::sim::Outcome::kCheckCondition: {
      char sense[24];
      std::snprintf(sense, sizeof sense, "check %X/%02X/%02X", c.sense.key, c.sense.asc,
                    c.sense.ascq);
      return sense;
    }
    case ::sim::Outcome::kTransportError:
      return "transport";
    default:
      return "none";
  }
}

// "cdb=12 00 ... dir=in length=96", as the command trace writes a command.
std::string CommandText(const ::sim::CommandRecord& c) {
  // Only the first cdbLength bytes are written, so bytes left in the record beyond the command's
  // length do not show. The trace's commands go through here too, by way of RecordedText, which
  // lets the two sides of a departure be compared by eye.
  return "cdb=" + LowerHex(c.cdb.data(), c.cdbLength) + " dir=" + DirectionName(c.direction) +
         " length=" + std::to_string(c.dataLength);
}

std::string Numbers(const std::vector<std::size_t>& numbers) {
  std::string out;
  for (std::size_t n : numbers) out += (out.empty() ? "" : ", ") + std::to_string(n);
  return out;
}

// "trace line 245", or "recorded command 37" for a machine file without trace lines.
std::string Place(const std::vector<::sim::RecordedAnswer>& recorded, std::size_t number) {
  // Command numbers count from 1 and 0 stands for no command, so callers must sort out 0 first:
  // here it would wrap round and index far past the list. A line of 0 marks an answer that came
  // without a trace line.
  const std::size_t line = recorded[number - 1].line;
  return line != 0 ? "trace line " + std::to_string(line)
                   : "recorded command " + std::to_string(number);
}

std::string RecordedText(const ::sim::RecordedAnswer& a) {
  ::sim::CommandRecord c;
  // A recorded CDB longer than 16 bytes is cut here, which bounds the copy below and also the
  // length that CommandText prints.
  c.cdbLength = static_cast<std::uint8_t>(std::min<std::size_t>(a.cdb.size(), 16));
  std::copy(a.cdb.begin(), a.cdb.begin() + c.cdbLength, c.cdb.begin());
  c.direction = a.direction;
  c.dataLength = a.length;
  return CommandText(c);
}

// Where the trace was when the replay left its order.
std::string ExpectedText(const std::vector<::sim::RecordedAnswer>& recorded, std::size_t expected) {
  // Zero means the replay had used up the trace; any other value is a 1-based number, hence the
  // minus one when the entry is looked up.
  if (expected == 0) return "the trace holds no more commands";
  return "the trace's next command is " + Place(recorded, expected) + " (" +
         RecordedText(recorded[expected - 1]) + ")";
}

// Where an answer from outside the recorded order came from.
std::string SourceText(const std::vector<::sim::RecordedAnswer>& recorded, std::size_t answer) {
  if (answer == 0) return "the trace never shows this operation";
  return "as " + Place(recorded, answer) + " answered the same operation";
}

std::string GivenText(const std::vector<::sim::RecordedAnswer>& recorded,
                      const ::sim::ReplayDeparture& d) {
  return (d.answer == 0
              ? std::string("the trace never shows this operation: answered ")
              : "answered as " + Place(recorded, d.answer) + " answered the same operation: ") +
         AnswerName(d.command);
}

std::string MachineSeconds(std::int64_t nanos) {
  char text[32];
  // Works in integers, so a long run loses no precision, and drops the part below a microsecond
  // instead of rounding: 1,234,567,890 ns gives 1 and 234567, written "1.234567s". The six-digit
  // padding turns 5,000 ns into "0.000005s".
  std::snprintf(text, sizeof text, "%lld.%06llds", static_cast<long long>(nanos / 1000000000),
                static_cast<long long>((nanos % 1000000000) / 1000));
  return text;
}

}  // namespace

PowerFacts PowerFactsOf(const std::string& description) {
  PowerFacts facts;
  // Parsing with exceptions switched off turns malformed or empty text into a discarded value,
  // which is not an object, so the defaults of PowerFacts are returned just as when there is no
  // "power" section.
  const auto j = nlohmann::json::parse(description, nullptr, false);
  if (!j.is_object() || !j.contains("power") || !j["power"].is_object()) return facts;
  const auto& power = j["power"];
  // Three cases: a missing key keeps the default, a boolean sets it, and any other value, such as
  // null, empties the optional.
  if (power.contains("adapterOnline")) {
    if (power["adapterOnline"].is_boolean()) {
      facts.adapterOnline = power["adapterOnline"].get<bool>();
    } else {
      facts.adapterOnline.reset();
    }
  }
  // The key alone makes the machine one with a battery. A value that is neither an integer nor a
  // readable number text leaves the percentage at its default.
  if (power.contains("batteryPercent")) {
    facts.battery = true;
    if (power["batteryPercent"].is_number_integer())
      facts.batteryPercent = power["batteryPercent"].get<int>();
    if (power["batteryPercent"].is_string()) {
      try {
        // Base 0 lets the text choose its notation: "50" is 50 and "0x32" is 50 too. Text without
        // a number, or with one too large for an int, throws and is passed over.
        facts.batteryPercent = std::stoi(power["batteryPercent"].get<std::string>(), nullptr, 0);
      } catch (const std::exception&) {
      }
    }
  }
  return facts;
}

// Goes through the drives that replay a recorded trace and adds lines that start with "replay:";
// without such a drive the text is empty. The count of answered commands is written for each of
// them, the other lines only when there is something to tell.
std::string SimMachine::ReplayReportText() const {
  std::string out;
  for (const auto& owned : services_->drives) {
    const ::sim::Drive& drive = *owned;
    if (!drive.config().replayed) continue;
    const ::sim::ReplayReport r = drive.Replay();
    const std::vector<::sim::RecordedAnswer>& recorded = drive.config().recordedAnswers;
    std::string name = "drive ";
    if (drive.config().letter != '\0') {
      name += drive.config().letter;
      name += ':';
    } else {
      name += "at IDE slot";
    }
    const ::sim::Address& a = drive.config().address;
    name += " (" + std::to_string(a.hostAdapter) + "-" + std::to_string(a.pathId) + "-" +
            std::to_string(a.target) + "-" + std::to_string(a.lun) + ")";
    out += "replay: " + name + ": " + std::to_string(r.answered) + " of " +
           std::to_string(r.recorded) + " recorded commands answered in the recorded order\n";
    if (r.byTime > 0 || r.passed > 0)
      out += "replay: " + name + ": " + std::to_string(r.byTime) +
             " repeated polls answered by the trace's timeline, " + std::to_string(r.passed) +
             " recorded polls passed by time (the program polled more or fewer times than the "
             "user's)\n";
    if (!r.outsideOrder.empty()) {
      const ::sim::ReplayDeparture& first = r.outsideOrder.front();
      out += "replay: " + name + ": left the recorded order at machine time " +
             MachineSeconds(first.command.machineNanos) + ": " + CommandText(first.command) +
             ", where " + ExpectedText(recorded, first.expected) + "; " +
             GivenText(recorded, first) + "\n";
      out += "replay: " + name + ": " + std::to_string(r.outsideOrder.size()) +
             " commands answered from outside the recorded order:\n";
      constexpr std::size_t kListed = 100;  // the first ones show where the run went
      // With 130 departures, 100 get a line of their own and the line after the loop counts the
      // other 30.
      for (std::size_t i = 0; i < r.outsideOrder.size() && i < kListed; ++i)
        out += "replay:   outside the recorded order: " + CommandText(r.outsideOrder[i].command) +
               " -> " + AnswerName(r.outsideOrder[i].command) + ", " +
               SourceText(recorded, r.outsideOrder[i].answer) + "\n";
      if (r.outsideOrder.size() > kListed)
        out += "replay:   ... and " + std::to_string(r.outsideOrder.size() - kListed) +
               " more outside the recorded order\n";
    }
    // The position next counts from zero, so next + 1 is the number of the first command never
    // asked: with 40 recorded and next at 37, 3 commands are reported, from number 38 on. The
    // condition also keeps that number within the recorded count.
    if (r.next < r.recorded)
      out += "replay: " + name + ": " + std::to_string(r.recorded - r.next) +
             " recorded commands never asked, from " + Place(recorded, r.next + 1) + "\n";
    if (!r.dataNotReproduced.empty())
      out += "replay: " + name +
             ": returned data known only by its SHA-256 differed from the model's in recorded "
             "commands " +
             Numbers(r.dataNotReproduced) + " (answered with the model's bytes, byte 0 changed)\n";
    if (!r.sentDiffers.empty())
      out += "replay: " + name + ": data sent differs from the trace in recorded commands " +
             Numbers(r.sentDiffers) + "\n";
  }
  return out;
}

// Starts from the parsed description and overwrites or adds what the run determined, so settings
// not touched here survive unchanged. New keys appear in the order they are assigned, because
// ordered_json keeps insertion order.
std::string SimMachine::StateJson() const {
  using Json = nlohmann::ordered_json;
  // The description the machine was read from; every setting it makes stays as it was.
  Json state = Json::object();
  if (!config().description.empty()) {
    // Text that does not parse, or whose top level is not an object, is replaced by an empty
    // object; assigning by key to an array or a number would throw.
    state = Json::parse(config().description, nullptr, false);
    if (!state.is_object()) state = Json::object();
  }
  // A copy, taken before "drives" is replaced below: the loop needs the described entries as the
  // base for each drive.
  const Json described =
      state.contains("drives") && state["drives"].is_array() ? state["drives"] : Json::array();
  state["machine"] = config().name;
  // Machine time from the machine's start: what a bounded wait is measured against.
  state["machineSeconds"] = static_cast<double>(services_->clock.clock.Nanos()) / 1'000'000'000.0;
  Json drives = Json::array();
  for (const auto& owned : services_->drives) {
    const ::sim::Drive& drive = *owned;
    const ::sim::DriveConfig& c = drive.config();
    // The drive as the description gave it (drives are made in description order).
    const std::size_t index = drives.size();
    // Each pass adds one entry, so the size before it is the position of the drive at hand. Drives
    // beyond the described list, and entries that are not objects, start from an empty object.
    Json d = index < described.size() && described[index].is_object() ? described[index]
                                                                      : Json::object();
    if (c.letter != '\0') {
      d["letter"] = std::string(1, c.letter);
    } else {
      d.erase("letter");  // a drive only on the IDE channels
    }
    d["vendor"] = c.vendor;
    d["product"] = c.product;
    d["revision"] = drive.Revision();
    Json firmware;
    firmware["commits"] = drive.Commits();
    // Without committed firmware both keys are present as null, so a reader can tell "nothing was
    // flashed" from a key it failed to find.
    if (drive.HasCommittedFirmware()) {
      const std::vector<std::uint8_t> image = drive.CommittedFirmware();
      firmware["size"] = image.size();
      firmware["sha256"] = digest::Sha256Hex(image);
    } else {
      firmware["size"] = nullptr;
      firmware["sha256"] = nullptr;
    }
    const auto activation = drive.ActivationControl();
    firmware["activationControl"] = activation ? Json(*activation) : Json(nullptr);
    d["firmware"] = firmware;
    const ::sim::BootProfileRecord boot = drive.BootProfile();
    Json profile;
    profile["received"] = boot.received;
    if (boot.received) {
      profile["offset"] = boot.offset;
      profile["control"] = boot.control;
      profile["length"] = boot.data.size();
      profile["identity"] = Hex(boot.data.data(), std::min<std::size_t>(boot.data.size(), 4));
      profile["sha256"] = digest::Sha256Hex(boot.data);
    }
    d["bootProfile"] = profile;
    const ::sim::UnlockRecord unlock = drive.Unlock();
    // The described unlock settings stay in the object and the run's results are added beside
    // them; a value of another type gives way to a new object, as keys cannot be assigned to it.
    if (!d.contains("unlock") || !d["unlock"].is_object()) d["unlock"] = Json::object();
    d["unlock"]["tableRead"] = unlock.tableRead;
    d["unlock"]["answered"] = unlock.answered;
    d["unlock"]["right"] = unlock.right;
    Json commands = Json::object();
    for (const auto& [opcode, count] : drive.CommandCounts()) commands[OpcodeKey(opcode)] = count;
    d["commands"] = commands;
    d["trayOpen"] = drive.TrayOpen();
    // A disc described as an object keeps its form, with what the run left of it.
    if (d.contains("disc") && d["disc"].is_object()) {
      d["disc"]["present"] = drive.DiscPresent();
      d["disc"]["backgroundFormat"] = drive.BackgroundFormat();
    } else {
      d["disc"] = drive.DiscPresent();
    }
    d["vanished"] = drive.Vanished();
    if (c.replayed) {
      const ::sim::ReplayReport r = drive.Replay();
      // The whole list goes in here, while ReplayReportText stops after 100 lines.
      Json outsideOrder = Json::array();
      for (const ::sim::ReplayDeparture& departure : r.outsideOrder)
        outsideOrder.push_back(CommandText(departure.command) + " -> " +
                               AnswerName(departure.command) + ", " +
                               SourceText(c.recordedAnswers, departure.answer));
      d["replay"] = {{"recorded", r.recorded},       {"answered", r.answered},
                     {"byTime", r.byTime},           {"passed", r.passed},
                     {"outsideOrder", outsideOrder}, {"dataNotReproduced", r.dataNotReproduced},
                     {"sentDiffers", r.sentDiffers}};
    }
    drives.push_back(d);
  }
  state["drives"] = drives;
  Json restarts = Json::array();
  for (const RestartRequest& r : RestartRequests())
    restarts.push_back({{"flags", r.flags}, {"reason", r.reason}, {"accepted", r.accepted}});
  state["restartRequests"] = restarts;
  // When the system was held up for a flash and when it was let go again.
  Json holds = Json::array();
  for (const SystemHold& h : services_->power.Holds())
    holds.push_back({{"machineSeconds", h.machineSeconds},
                     {"flags", Hex32(h.flags)},
                     {"held", h.held},
                     {"holder", h.holder}});
  state["systemKeptUp"] = holds;
  Json registry = Json::object();
  for (const auto& [key, values] : RegistryContents()) {
    // Made an object from the start, so a registry key without values reads back as {} and not as
    // null.
    Json v = Json::object();
    for (const auto& [name, value] : values) v[name] = value;
    registry[key] = v;
  }
  state["registry"] = registry;

  // The port-I/O path, in a section of its own: the machine file's own keys of the same names
  // describe the machine, not what a run did to it.
  Json portIo = Json::object();
  Json files = Json::array();
  for (const FileEntry& f : FileEntries()) {
    Json file;
    file["path"] = f.path;
    // For a link only the target is written: size, digest and driver image would belong to the
    // file it leads to.
    if (!f.linkTo.empty()) {
      file["linkTo"] = f.linkTo;
    } else {
      file["size"] = f.content.size();
      file["sha256"] = digest::Sha256Hex(Bytes(f.content));
      // Stays null unless the content passes the whole-image check of one family, so a truncated
      // or altered driver file is shown as no driver image.
      const char* image = nullptr;
      if (data::IsWholeDriverImage(Bytes(f.content), data::DriverFamily::kNt)) image = "NT";
      if (data::IsWholeDriverImage(Bytes(f.content), data::DriverFamily::k9x)) image = "9x";
      file["driverImage"] = image != nullptr ? Json(image) : Json(nullptr);
    }
    file["readOnly"] = (f.attributes & kFileAttributeReadOnly) != 0;
    files.push_back(file);
  }
  portIo["files"] = files;
  Json services = Json::array();
  for (const ServiceState& s : ServiceStates())
    services.push_back({{"name", s.name},
                        {"displayName", s.displayName},
                        {"binaryPath", s.binaryPath},
                        {"state", s.running ? "running" : "stopped"},
                        {"markedForDelete", s.markedForDelete}});
  portIo["services"] = services;
  Json serviceLog = Json::array();
  for (const ServiceEvent& e : ServiceLog())
    serviceLog.push_back({{"call", e.call}, {"name", e.name}, {"ok", e.ok}, {"error", e.error}});
  portIo["serviceLog"] = serviceLog;
  Json cdroms = Json::array();
  for (const CdromDevice& d : CdromDevices())
    cdroms.push_back({{"name", d.name},
                      {"state", d.stopped ? "stopped" : "started"},
                      {"needReboot", d.needReboot}});
  Json changes = Json::array();
  for (const CdromChange& c : CdromChanges())
    changes.push_back({{"device", c.device},
                       {"change", c.stateChange == kDicsStop    ? "stop"
                                  : c.stateChange == kDicsStart ? "start"
                                                                : std::to_string(c.stateChange)},
                       {"scope", c.scope},
                       {"ok", c.ok}});
  portIo["cdromDevices"] = {{"devices", cdroms}, {"changes", changes}};
  const ::sim::PciSpace& pci = services_->portDriver->pci();
  Json writes = Json::array();
  for (const ::sim::PciWrite& w : pci.Writes())
    writes.push_back({{"address", Hex32(w.address)}, {"value", Hex32(w.value)}});
  Json registers = Json::object();
  for (const auto& [address, value] : pci.Registers()) registers[Hex32(address)] = Hex32(value);
  portIo["pci"] = {{"writes", writes}, {"registers", registers}};
  Json ide = Json::array();
  // Empty places are left out, so the position in the array is not the slot: devices at slots 3
  // and 4 alone become entries 0 and 1. The "slot" key carries the number.
  for (int slot = 0; slot < ::sim::kIdeSlots; ++slot) {
    ::sim::IdeDevice* device = services_->portDriver->DeviceAt(slot);
    if (device == nullptr) continue;
    const ::sim::FlashChip& chip = device->chip();
    const auto [size, sha256] = chip.ContentsDigest();
    const char letter = device->drive().config().letter;
    ide.push_back({{"slot", slot},
                   {"letter", letter != '\0' ? Json(std::string(1, letter)) : Json(nullptr)},
                   {"revision", device->drive().Revision()},
                   {"mwdmaSelected", Hex8(device->MwdmaSelected())},
                   {"udmaSelected", Hex8(device->UdmaSelected())},
                   {"resets", device->Resets()},
                   {"chip",
                    {{"maker", Hex8(chip.config().maker)},
                     {"device", Hex8(chip.config().device)},
                     {"size", size},
                     {"sha256", sha256},
                     {"revision", chip.FirmwareRevision()},
                     {"erases", chip.Erases()},
                     {"programs", chip.Programs()}}}});
  }
  portIo["ide"] = ide;
  Json calls = Json::object();
  for (const auto& [name, count] : DriverCallCounts()) calls[name] = count;
  portIo["driverCalls"] = calls;
  state["portIo"] = portIo;
  // Texts are the drives' and the program's bytes; any that are not UTF-8 are replaced.
  return state.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool SimMachine::WriteState(const std::string& path) const {
  // The text is complete before the file is touched, and the result is ReplaceFile's own. Mode
  // 0644 lets the owner write and others read.
  return platform::ReplaceFile(path, StateJson(), 0644);
}

}  // namespace sim::os
