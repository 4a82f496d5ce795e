// Machine files: JSON in, MachineConfig out. Every key is checked, so that a misspelt key in a
// test's machine file is an error instead of a silently ignored setting.
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "sim/machine_config.h"

namespace sim {
namespace {

using Json = nlohmann::json;

// Thrown inside this file only; ParseMachine turns it into its error text.
struct BadMachine : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  throw BadMachine(where + ": " + what);
}

void CheckKeys(const Json& object, const std::string& where,
               std::initializer_list<const char*> allowed) {
  if (!object.is_object()) Fail(where, "must be an object");
  std::set<std::string> names(allowed.begin(), allowed.end());
  for (auto it = object.begin(); it != object.end(); ++it)
    if (names.count(it.key()) == 0) Fail(where + "." + it.key(), "unknown key");
}

bool Bool(const Json& value, const std::string& where) {
  if (!value.is_boolean()) Fail(where, "must be true or false");
  return value.get<bool>();
}

double Number(const Json& value, const std::string& where) {
  if (!value.is_number()) Fail(where, "must be a number");
  return value.get<double>();
}

double Seconds(const Json& value, const std::string& where) {
  double seconds = Number(value, where);
  if (seconds < 0) Fail(where, "must not be negative");
  return seconds;
}

// An integer written as a JSON number or as text ("0x3B", "59").
std::int64_t Integer(const Json& value, const std::string& where, std::int64_t low,
                     std::int64_t high) {
  std::int64_t result = 0;
  if (value.is_number_integer()) {
    result = value.get<std::int64_t>();
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    std::size_t used = 0;
    try {
      result = std::stoll(text, &used, 0);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != text.size()) Fail(where, "is not an integer: \"" + text + "\"");
  } else {
    Fail(where, "must be an integer");
  }
  if (result < low || result > high)
    Fail(where, "must be between " + std::to_string(low) + " and " + std::to_string(high));
  return result;
}

std::string Text(const Json& value, const std::string& where) {
  if (!value.is_string()) Fail(where, "must be a string");
  return value.get<std::string>();
}

// A final state read back as a machine file carries the record of the run that wrote it
// (machine name, restart requests; per drive its firmware, boot profile, unlock answer,
// commands, vanishing). The record says what happened; it sets nothing up.
void CheckRecord(const Json& j, const std::string& where, const char* key, bool object) {
  if (!j.contains(key)) return;
  const Json& value = j[key];
  if (object ? !value.is_object() : !value.is_array())
    Fail(where + "." + key, object ? "must be an object" : "must be a list");
}

// An INQUIRY text field: up to `width` bytes, padded with spaces; null gives zero bytes.
std::string Field(const Json& value, const std::string& where, std::size_t width, char pad) {
  if (value.is_null()) return std::string(width, '\0');
  std::string text = Text(value, where);
  if (text.size() > width) Fail(where, "longer than " + std::to_string(width) + " characters");
  text.resize(width, pad);
  return text;
}

// Bytes written as a list of integers or as hex text ("BF D6 00 01").
std::vector<std::uint8_t> Bytes(const Json& value, const std::string& where) {
  std::vector<std::uint8_t> bytes;
  if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i)
      bytes.push_back(static_cast<std::uint8_t>(
          Integer(value[i], where + "[" + std::to_string(i) + "]", 0, 255)));
    return bytes;
  }
  std::istringstream in(Text(value, where));
  std::string item;
  while (in >> item) {
    std::size_t used = 0;
    unsigned long byte = 0;
    try {
      byte = std::stoul(item, &used, 16);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != item.size() || byte > 255) Fail(where, "bad byte \"" + item + "\"");
    bytes.push_back(static_cast<std::uint8_t>(byte));
  }
  return bytes;
}

// A sense as [key, asc, ascq] or "KK/AA/QQ" in hex.
Sense SenseOf(const Json& value, const std::string& where) {
  std::vector<std::uint8_t> bytes;
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    for (char& c : text)
      if (c == '/') c = ' ';
    bytes = Bytes(Json(text), where);
  } else {
    bytes = Bytes(value, where);
  }
  if (bytes.size() != 3) Fail(where, "must be a key, an ASC and an ASCQ");
  if (bytes[0] > 15) Fail(where, "sense key must be 0..15");
  return Sense{bytes[0], bytes[1], bytes[2]};
}

char Letter(const Json& value, const std::string& where) {
  std::string text = Text(value, where);
  if (text.size() == 3 && text[1] == ':' && text[2] == '\\') text.resize(2);
  if (text.size() == 2 && text[1] == ':') text.resize(1);
  if (text.size() != 1 || !std::isalpha(static_cast<unsigned char>(text[0])))
    Fail(where, "must be a drive letter such as \"E\" or \"E:\"");
  return static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
}

std::vector<std::string> Names(const Json& value, const std::string& where) {
  if (!value.is_array()) Fail(where, "must be a list of names");
  std::vector<std::string> names;
  for (std::size_t i = 0; i < value.size(); ++i)
    names.push_back(Text(value[i], where + "[" + std::to_string(i) + "]"));
  return names;
}

FaultKind KindOf(const Json& value, const std::string& where) {
  static const std::map<std::string, FaultKind> kinds = {
      {"sense", FaultKind::kSense},
      {"transport", FaultKind::kTransport},
      {"timeout", FaultKind::kTimeout},
      {"delay", FaultKind::kDelay},
      {"corruptReadBuffer", FaultKind::kCorruptReadBuffer},
      {"notReady", FaultKind::kNotReady},
      {"unitAttention", FaultKind::kUnitAttention},
      {"vanish", FaultKind::kVanish},
  };
  auto it = kinds.find(Text(value, where));
  if (it == kinds.end()) Fail(where, "unknown fault kind \"" + value.get<std::string>() + "\"");
  return it->second;
}

Fault FaultOf(const Json& j, const std::string& where) {
  CheckKeys(j, where,
            {"kind", "opcode", "byte1", "nth", "count", "sense", "seconds", "byte", "xor"});
  if (!j.contains("kind")) Fail(where + ".kind", "missing");
  Fault f;
  f.kind = KindOf(j["kind"], where + ".kind");
  if (j.contains("opcode"))
    f.opcode = static_cast<int>(Integer(j["opcode"], where + ".opcode", 0, 255));
  if (j.contains("byte1"))
    f.byte1 = static_cast<int>(Integer(j["byte1"], where + ".byte1", 0, 255));
  if (j.contains("nth"))
    f.nth = static_cast<std::uint32_t>(Integer(j["nth"], where + ".nth", 1, 0xFFFFFFFFLL));
  if (j.contains("count"))
    f.count = static_cast<std::uint32_t>(Integer(j["count"], where + ".count", 0, 0xFFFFFFFFLL));
  if (j.contains("sense")) f.sense = SenseOf(j["sense"], where + ".sense");
  if (j.contains("seconds")) f.seconds = Seconds(j["seconds"], where + ".seconds");
  if (j.contains("byte"))
    f.byteOffset = static_cast<std::uint32_t>(Integer(j["byte"], where + ".byte", 0, 0xFFFFFF));
  if (j.contains("xor"))
    f.xorMask = static_cast<std::uint8_t>(Integer(j["xor"], where + ".xor", 1, 255));
  if (f.kind == FaultKind::kSense && f.sense.key == 0)
    Fail(where + ".sense", "a sense fault needs a sense with a non-zero key");
  if (f.kind == FaultKind::kDelay && f.seconds < 0)
    Fail(where + ".seconds", "a delay needs seconds");
  return f;
}

DriveConfig DriveOf(const Json& j, const std::string& where, std::size_t index) {
  CheckKeys(j, where,
            {"letter",
             "address",
             "addressQuery",
             "busType",
             "vendor",
             "product",
             "revision",
             "vendorSpecific",
             "inquiryLength",
             "flashId",
             "flashSize",
             "vendorCommands",
             "disc",
             "trayOpen",
             "ejectLocked",
             "removeDiscOnEject",
             "powerOnUnitAttention",
             "timings",
             "unlock",
             "faults",
             "firmware",
             "bootProfile",
             "commands",
             "vanished"});
  for (const char* record : {"firmware", "bootProfile", "commands"})
    CheckRecord(j, where, record, true);
  if (j.contains("vanished")) Bool(j["vanished"], where + ".vanished");
  DriveConfig d;
  if (!j.contains("letter")) Fail(where + ".letter", "missing");
  d.letter = Letter(j["letter"], where + ".letter");
  d.address.hostAdapter = static_cast<int>(index / 2);
  d.address.target = static_cast<int>(index % 2);
  if (j.contains("address")) {
    const Json& a = j["address"];
    const std::string w = where + ".address";
    CheckKeys(a, w, {"hostAdapter", "pathId", "target", "lun"});
    if (a.contains("hostAdapter"))
      d.address.hostAdapter =
          static_cast<int>(Integer(a["hostAdapter"], w + ".hostAdapter", 0, 255));
    if (a.contains("pathId"))
      d.address.pathId = static_cast<int>(Integer(a["pathId"], w + ".pathId", 0, 255));
    if (a.contains("target"))
      d.address.target = static_cast<int>(Integer(a["target"], w + ".target", 0, 255));
    if (a.contains("lun")) d.address.lun = static_cast<int>(Integer(a["lun"], w + ".lun", 0, 255));
  }
  if (j.contains("addressQuery")) {
    const std::string query = Text(j["addressQuery"], where + ".addressQuery");
    if (query == "answered") {
      d.addressQuery = AddressQuery::kAnswered;
    } else if (query == "refused") {
      d.addressQuery = AddressQuery::kRefused;
    } else if (query == "empty") {
      d.addressQuery = AddressQuery::kEmpty;
    } else {
      Fail(where + ".addressQuery", "must be \"answered\", \"refused\" or \"empty\"");
    }
  }
  if (j.contains("busType"))
    d.busType = static_cast<std::uint8_t>(Integer(j["busType"], where + ".busType", 0, 255));
  d.vendor = Field(j.value("vendor", Json(d.vendor)), where + ".vendor", 8, ' ');
  d.product = Field(j.value("product", Json(d.product)), where + ".product", 16, ' ');
  d.revision = Field(j.value("revision", Json(d.revision)), where + ".revision", 4, ' ');
  if (j.contains("vendorSpecific"))
    d.vendorSpecific = Field(j["vendorSpecific"], where + ".vendorSpecific", 16, '\0');
  if (j.contains("inquiryLength"))
    d.inquiryLength =
        static_cast<std::uint32_t>(Integer(j["inquiryLength"], where + ".inquiryLength", 36, 96));
  if (j.contains("flashId") && !j["flashId"].is_null()) {
    std::vector<std::uint8_t> id = Bytes(j["flashId"], where + ".flashId");
    if (id.size() != 4) Fail(where + ".flashId", "must be 4 bytes");
    d.flashId = std::array<std::uint8_t, 4>{id[0], id[1], id[2], id[3]};
  }
  if (j.contains("flashSize"))
    d.flashSize = static_cast<std::uint32_t>(
        Integer(j["flashSize"], where + ".flashSize", 4096, 16 * 1024 * 1024));
  if (j.contains("vendorCommands"))
    d.vendorCommands = Bool(j["vendorCommands"], where + ".vendorCommands");
  if (j.contains("disc")) {
    const Json& disc = j["disc"];
    const std::string w = where + ".disc";
    if (disc.is_boolean()) {
      d.disc.present = disc.get<bool>();
    } else {
      CheckKeys(disc, w, {"present", "backgroundFormat", "closesToStop"});
      d.disc.present = disc.contains("present") ? Bool(disc["present"], w + ".present") : true;
      if (disc.contains("backgroundFormat"))
        d.disc.backgroundFormat = static_cast<std::uint8_t>(
            Integer(disc["backgroundFormat"], w + ".backgroundFormat", 0, 3));
      if (disc.contains("closesToStop"))
        d.disc.closesToStop = static_cast<std::uint32_t>(
            Integer(disc["closesToStop"], w + ".closesToStop", 1, 1000000));
    }
  }
  if (j.contains("trayOpen")) d.trayOpen = Bool(j["trayOpen"], where + ".trayOpen");
  if (j.contains("ejectLocked")) d.ejectLocked = Bool(j["ejectLocked"], where + ".ejectLocked");
  if (j.contains("removeDiscOnEject"))
    d.removeDiscOnEject = Bool(j["removeDiscOnEject"], where + ".removeDiscOnEject");
  if (j.contains("powerOnUnitAttention"))
    d.powerOnUnitAttention = Bool(j["powerOnUnitAttention"], where + ".powerOnUnitAttention");
  if (j.contains("timings")) {
    const Json& t = j["timings"];
    const std::string w = where + ".timings";
    CheckKeys(t, w, {"command", "tray", "load", "commitBusy"});
    if (t.contains("command")) d.timings.command = Seconds(t["command"], w + ".command");
    if (t.contains("tray")) d.timings.tray = Seconds(t["tray"], w + ".tray");
    if (t.contains("load")) d.timings.load = Seconds(t["load"], w + ".load");
    if (t.contains("commitBusy"))
      d.timings.commitBusy = Seconds(t["commitBusy"], w + ".commitBusy");
  }
  if (j.contains("unlock")) {
    const Json& u = j["unlock"];
    const std::string w = where + ".unlock";
    CheckKeys(u, w, {"words", "challenge", "seed", "tableRead", "answered", "right"});
    if (u.contains("words")) {
      if (!u["words"].is_array() || u["words"].size() != 5) Fail(w + ".words", "must be 5 words");
      for (std::size_t i = 0; i < 5; ++i)
        d.unlock.words[i] = static_cast<std::uint16_t>(
            Integer(u["words"][i], w + ".words[" + std::to_string(i) + "]", 0, 0xFFFF));
    }
    if (u.contains("challenge")) {
      std::vector<std::uint8_t> c = Bytes(u["challenge"], w + ".challenge");
      if (c.size() != 2) Fail(w + ".challenge", "must be 2 bytes");
      d.unlock.challenge = std::array<std::uint8_t, 2>{c[0], c[1]};
    }
    if (u.contains("seed"))
      d.unlock.seed = static_cast<std::uint32_t>(Integer(u["seed"], w + ".seed", 0, 0xFFFFFFFFLL));
  }
  if (j.contains("faults")) {
    const Json& faults = j["faults"];
    if (!faults.is_array()) Fail(where + ".faults", "must be a list");
    for (std::size_t i = 0; i < faults.size(); ++i)
      d.faults.push_back(FaultOf(faults[i], where + ".faults[" + std::to_string(i) + "]"));
  }
  return d;
}

std::uint32_t DriveTypeOf(const Json& value, const std::string& where) {
  static const std::map<std::string, std::uint32_t> types = {
      {"unknown", 0}, {"removable", 2}, {"fixed", 3}, {"remote", 4}, {"cdrom", 5}, {"ramdisk", 6}};
  auto it = types.find(Text(value, where));
  if (it == types.end())
    Fail(where, "must be one of unknown, removable, fixed, remote, cdrom, ramdisk");
  return it->second;
}

// "HKLM\\..." / "HKEY_LOCAL_MACHINE\\..." (and the current user's) to the short form.
std::string RegistryKeyOf(const std::string& key, const std::string& where) {
  static const std::pair<const char*, const char*> hives[] = {{"HKLM\\", "HKLM\\"},
                                                              {"HKEY_LOCAL_MACHINE\\", "HKLM\\"},
                                                              {"HKCU\\", "HKCU\\"},
                                                              {"HKEY_CURRENT_USER\\", "HKCU\\"}};
  for (const auto& [prefix, shortForm] : hives) {
    const std::string p = prefix;
    if (key.size() > p.size() && key.compare(0, p.size(), p) == 0)
      return shortForm + key.substr(p.size());
  }
  Fail(where, "a registry key starts with HKLM\\ or HKCU\\");
}

void Parse(const Json& j, MachineConfig* m) {
  CheckKeys(j, "machine",
            {"name", "speed", "os", "aspi", "logicalDrives", "drives", "registry", "files",
             "machine", "restartRequests"});
  if (j.contains("machine")) Text(j["machine"], "machine");
  CheckRecord(j, "machine", "restartRequests", false);
  if (j.contains("name")) m->name = Text(j["name"], "name");
  if (j.contains("speed")) {
    m->speed = Number(j["speed"], "speed");
    if (!(m->speed > 0)) Fail("speed", "must be above 0");
  }
  if (j.contains("os")) {
    const Json& os = j["os"];
    CheckKeys(os, "os",
              {"family", "administrator", "shutdownPrivilege", "performanceCounter", "ansiCodePage",
               "epoch", "missingEntryPoints"});
    if (os.contains("family")) {
      const std::string family = Text(os["family"], "os.family");
      if (family == "NT") {
        m->os.family = OsFamily::kNt;
      } else if (family == "9x") {
        m->os.family = OsFamily::k9x;
      } else {
        Fail("os.family", "must be \"NT\" or \"9x\"");
      }
    }
    if (os.contains("administrator"))
      m->os.administrator = Bool(os["administrator"], "os.administrator");
    if (os.contains("shutdownPrivilege"))
      m->os.shutdownPrivilege = Bool(os["shutdownPrivilege"], "os.shutdownPrivilege");
    if (os.contains("performanceCounter"))
      m->os.performanceCounter = Bool(os["performanceCounter"], "os.performanceCounter");
    if (os.contains("ansiCodePage"))
      m->os.ansiCodePage =
          static_cast<std::uint32_t>(Integer(os["ansiCodePage"], "os.ansiCodePage", 1, 65535));
    if (os.contains("epoch")) m->os.epoch = Integer(os["epoch"], "os.epoch", 0, 0xFFFFFFFFLL);
    if (os.contains("missingEntryPoints"))
      m->os.missingEntryPoints = Names(os["missingEntryPoints"], "os.missingEntryPoints");
  }
  if (j.contains("aspi")) {
    const Json& aspi = j["aspi"];
    CheckKeys(aspi, "aspi", {"present", "missing", "supportStatus", "hostAdapters"});
    m->aspi.present = aspi.contains("present") ? Bool(aspi["present"], "aspi.present") : true;
    if (aspi.contains("missing")) m->aspi.missing = Names(aspi["missing"], "aspi.missing");
    if (aspi.contains("supportStatus"))
      m->aspi.supportStatus =
          static_cast<std::uint8_t>(Integer(aspi["supportStatus"], "aspi.supportStatus", 0, 255));
    if (aspi.contains("hostAdapters"))
      m->aspi.hostAdapters =
          static_cast<int>(Integer(aspi["hostAdapters"], "aspi.hostAdapters", 0, 255));
  }
  std::set<char> letters;
  auto takeLetter = [&letters](char letter, const std::string& where) {
    if (!letters.insert(letter).second)
      Fail(where, std::string("drive letter ") + letter + " used twice");
  };
  if (j.contains("logicalDrives")) {
    const Json& list = j["logicalDrives"];
    if (!list.is_array()) Fail("logicalDrives", "must be a list");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string w = "logicalDrives[" + std::to_string(i) + "]";
      CheckKeys(list[i], w, {"letter", "type"});
      if (!list[i].contains("letter")) Fail(w + ".letter", "missing");
      LogicalDriveConfig drive;
      drive.letter = Letter(list[i]["letter"], w + ".letter");
      drive.type = list[i].contains("type") ? DriveTypeOf(list[i]["type"], w + ".type") : 3;
      takeLetter(drive.letter, w + ".letter");
      m->logicalDrives.push_back(drive);
    }
  } else {
    m->logicalDrives.push_back({'C', 3});
    letters.insert('C');
  }
  if (j.contains("drives")) {
    const Json& list = j["drives"];
    if (!list.is_array()) Fail("drives", "must be a list");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string w = "drives[" + std::to_string(i) + "]";
      DriveConfig drive = DriveOf(list[i], w, i);
      takeLetter(drive.letter, w + ".letter");
      m->drives.push_back(std::move(drive));
    }
  }
  if (j.contains("registry")) {
    const Json& registry = j["registry"];
    if (!registry.is_object()) Fail("registry", "must be an object of keys");
    for (auto key = registry.begin(); key != registry.end(); ++key) {
      const std::string w = "registry." + key.key();
      const std::string name = RegistryKeyOf(key.key(), w);
      if (!key.value().is_object()) Fail(w, "must be an object of string values");
      auto& values = m->registry[name];
      for (auto v = key.value().begin(); v != key.value().end(); ++v)
        values[v.key()] = Text(v.value(), w + "." + v.key());
    }
  }
  if (j.contains("files")) {
    const Json& files = j["files"];
    if (!files.is_object()) Fail("files", "must be an object of paths");
    for (auto f = files.begin(); f != files.end(); ++f)
      m->files[f.key()] = Text(f.value(), "files." + f.key());
  }
}

}  // namespace

bool ParseMachine(const std::string& json, MachineConfig* machine, std::string* error) {
  MachineConfig parsed;
  try {
    Parse(Json::parse(json), &parsed);
  } catch (const BadMachine& e) {
    if (error != nullptr) *error = e.what();
    return false;
  } catch (const Json::exception& e) {
    if (error != nullptr) *error = std::string("not valid JSON: ") + e.what();
    return false;
  }
  parsed.description = json;
  *machine = std::move(parsed);
  return true;
}

bool LoadMachineFile(const std::string& path, MachineConfig* machine, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = "cannot read machine file " + path;
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (!ParseMachine(text.str(), machine, error)) {
    if (error != nullptr) *error = path + ": " + *error;
    return false;
  }
  return true;
}

}  // namespace sim
