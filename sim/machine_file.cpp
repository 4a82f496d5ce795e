// Machine files: JSON in, MachineConfig out. Every key is checked, so that a misspelt key in a
// test's machine file is an error instead of a silently ignored setting.
#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "data/driver_images.h"
#include "data/mtk_tables.h"
#include "sim/machine_config.h"

namespace sim {
namespace {

using Json = nlohmann::json;

// The fastest machine clock a file may ask for: machine seconds per real second.
constexpr double kMaxSpeed = 1e6;

// Thrown inside this file only; ParseMachine turns it into its error text.
struct BadMachine : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Ends the whole parse by throwing "where: what", for example "speed: must be above 0". Being
// noreturn, it lets callers use a value right after the check, or end without a return statement.
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  throw BadMachine(where + ": " + what);
}

void CheckKeys(const Json& object, const std::string& where,
               std::initializer_list<const char*> allowed) {
  // Doing this first matters to the callers: once CheckKeys has returned, they can use contains()
  // and operator[] on the value as an object. Reading a missing key through a const Json is
  // undefined, so each optional key is tested with contains() before it is read.
  if (!object.is_object()) Fail(where, "must be an object");
  // Holds std::string rather than const char*, so that names are compared by content and not by
  // pointer.
  std::set<std::string> names(allowed.begin(), allowed.end());
  for (auto it = object.begin(); it != object.end(); ++it)
    if (names.count(it.key()) == 0) Fail(where + "." + it.key(), "unknown key");
}

bool Bool(const Json& value, const std::string& where) {
  // Strict on purpose of the format: 0, 1 and "true" are refused.
  if (!value.is_boolean()) Fail(where, "must be true or false");
  return value.get<bool>();
}

double Number(const Json& value, const std::string& where) {
  // Takes integers and fractions alike, so a speed of 2 and one of 2.5 both pass.
  if (!value.is_number()) Fail(where, "must be a number");
  return value.get<double>();
}

// A time in machine seconds. At most about 32 years, so that machine nanoseconds (the time
// plus the clock's reading) stay far inside 64 bits.
double Seconds(const Json& value, const std::string& where) {
  double seconds = Number(value, where);
  if (seconds < 0) Fail(where, "must not be negative");
  // Written as a negated comparison so that a NaN, for which each comparison is false, would be
  // refused as well.
  if (!(seconds <= 1e9)) Fail(where, "must be at most 1000000000");
  return seconds;
}

// An integer written as a JSON number or as text ("0x3B", "59").
std::int64_t Integer(const Json& value, const std::string& where, std::int64_t low,
                     std::int64_t high) {
  std::int64_t result = 0;
  // A number with a fraction part or exponent, such as 3.0, is not an integer to the JSON library
  // and ends in the last branch.
  if (value.is_number_integer()) {
    result = value.get<std::int64_t>();
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    std::size_t used = 0;
    try {
      // Base 0 takes the base from the prefix: "0x3B" and "59" both give 59, but "010" is octal
      // and gives 8.
      result = std::stoll(text, &used, 0);
    } catch (const std::exception&) {
      // Text without digits and values beyond 64 bits make stoll throw; setting used to 0 sends
      // them to the same error as trailing characters. For "59x" used is 2 while the size is 3,
      // which is refused too.
      used = 0;
    }
    if (used == 0 || used != text.size()) Fail(where, "is not an integer: \"" + text + "\"");
  } else {
    Fail(where, "must be an integer");
  }
  // Both limits are inclusive. The callers narrow the result with a static_cast and rely on this
  // check: a value held to 0..255 fits a uint8_t without loss.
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
  // A missing record is fine, since hand-written machine files have none. Only the outer JSON type
  // is looked at, and nothing is stored.
  if (!j.contains(key)) return;
  const Json& value = j[key];
  if (object ? !value.is_object() : !value.is_array())
    Fail(where + "." + key, object ? "must be an object" : "must be a list");
}

// An INQUIRY text field: up to `width` bytes, padded with spaces; null gives zero bytes.
std::string Field(const Json& value, const std::string& where, std::size_t width, char pad) {
  // Null is kept apart from an empty string: with width 4, null gives four zero bytes, while ""
  // gives four pad characters.
  if (value.is_null()) return std::string(width, '\0');
  std::string text = Text(value, where);
  // The width counts bytes, so a character that takes two bytes in UTF-8 uses two places. Text
  // that is too long is an error rather than being cut.
  if (text.size() > width) Fail(where, "longer than " + std::to_string(width) + " characters");
  text.resize(width, pad);
  return text;
}

// Bytes written as a list of integers or as hex text ("BF D6 00 01").
std::vector<std::uint8_t> Bytes(const Json& value, const std::string& where) {
  std::vector<std::uint8_t> bytes;
  if (value.is_array()) {
    // The index goes into the error position, so a bad third entry is reported as, for example,
    // "drives[0].flashId[2]".
    for (std::size_t i = 0; i < value.size(); ++i)
      bytes.push_back(static_cast<std::uint8_t>(
          Integer(value[i], where + "[" + std::to_string(i) + "]", 0, 255)));
    return bytes;
  }
  // Splits at white space. An empty text gives an empty vector and no error, which is why callers
  // that need a certain length check it themselves.
  std::istringstream in(Text(value, where));
  std::string item;
  while (in >> item) {
    std::size_t used = 0;
    unsigned long byte = 0;
    try {
      // Reads each item as hex with or without 0x, so "BF" is 191. "BFD6" written without a space
      // is 49110 and fails the 255 limit instead of being split into two bytes.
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
    // Turns "05/24/00" into "05 24 00", which Bytes then reads as the hex bytes 05h, 24h and 00h.
    for (char& c : text)
      if (c == '/') c = ' ';
    // Wrapped in a Json string so that Bytes takes its hex branch. In the list form below, by
    // contrast, a plain 24 is decimal.
    bytes = Bytes(Json(text), where);
  } else {
    bytes = Bytes(value, where);
  }
  if (bytes.size() != 3) Fail(where, "must be a key, an ASC and an ASCQ");
  // The sense key is a 4-bit field in SCSI sense data.
  if (bytes[0] > 15) Fail(where, "sense key must be 0..15");
  return Sense{bytes[0], bytes[1], bytes[2]};
}

char Letter(const Json& value, const std::string& where) {
  std::string text = Text(value, where);
  // Peels the text in two steps, "E:\" to "E:" to "E", so the longer form must be handled first.
  if (text.size() == 3 && text[1] == ':' && text[2] == '\\') text.resize(2);
  if (text.size() == 2 && text[1] == ':') text.resize(1);
  // The cast to unsigned char is needed because isalpha and toupper are undefined for negative
  // char values, which bytes above 7Fh can be.
  if (text.size() != 1 || !std::isalpha(static_cast<unsigned char>(text[0])))
    Fail(where, "must be a drive letter such as \"E\" or \"E:\"");
  return static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
}

std::vector<std::string> Names(const Json& value, const std::string& where) {
  // An empty list is accepted and gives an empty vector; a single name must still be written as a
  // list.
  if (!value.is_array()) Fail(where, "must be a list of names");
  std::vector<std::string> names;
  for (std::size_t i = 0; i < value.size(); ++i)
    names.push_back(Text(value[i], where + "[" + std::to_string(i) + "]"));
  return names;
}

FaultKind KindOf(const Json& value, const std::string& where) {
  // Built on the first call and shared afterwards. The names are matched exactly, including upper
  // and lower case.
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

// Reads one entry of a drive's "faults" list. Keys that are left out keep the defaults of Fault;
// the two checks at the end look at the finished value, so they must stay behind the optional
// keys.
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
  // Key 0 means NO SENSE, which reports no error, so such a fault would have nothing to report.
  if (f.kind == FaultKind::kSense && f.sense.key == 0)
    Fail(where + ".sense", "a sense fault needs a sense with a non-zero key");
  // Seconds never returns a negative number, so a negative value here can only be the default of a
  // fault without "seconds".
  if (f.kind == FaultKind::kDelay && f.seconds < 0)
    Fail(where + ".seconds", "a delay needs seconds");
  return f;
}

// A SHA-256 written as 64 hexadecimal digits.
std::array<std::uint8_t, 32> Digest(const Json& value, const std::string& where) {
  const std::string text = Text(value, where);
  // Must start as zeros, because the loop shifts each digit into the byte already there.
  std::array<std::uint8_t, 32> digest{};
  if (text.size() != 64) Fail(where, "must be a SHA-256 of 64 hexadecimal digits");
  for (std::size_t i = 0; i < 64; ++i) {
    const char c = text[i];
    // Stays -1 for a character outside the three digit ranges, which the check after them turns
    // into an error.
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) Fail(where, "must be a SHA-256 of 64 hexadecimal digits");
    // The first digit of a pair is the high half: for "a3" the byte goes from 00h to 0Ah and then
    // to A3h.
    digest[i / 2] = static_cast<std::uint8_t>(digest[i / 2] << 4 | v);
  }
  return digest;
}

// Limits of the recorded answers: a trace's drive never sends more commands than this, and no
// command block or returned data is longer.
constexpr std::size_t kMaxRecordedAnswers = 1000000;
constexpr std::size_t kMaxRecordedData = 65536;

// Reads one recorded command with its answer. The order of the steps counts: "dir", "length" and
// "transferred" are stored first because the checks of "data" and the digests compare against
// them.
RecordedAnswer RecordedAnswerOf(const Json& j, const std::string& where) {
  CheckKeys(j, where,
            {"cdb", "dir", "length", "answer", "sense", "error", "transferred", "seconds",
             "giveUpSeconds", "data", "sha256", "sentSha256", "at", "line"});
  RecordedAnswer a;
  if (!j.contains("cdb")) Fail(where + ".cdb", "missing");
  a.cdb = Bytes(j["cdb"], where + ".cdb");
  // An empty command block would have no opcode, and 16 bytes is the longest one accepted here.
  if (a.cdb.empty() || a.cdb.size() > 16) Fail(where + ".cdb", "must be 1 to 16 bytes");
  if (j.contains("dir")) {
    const std::string dir = Text(j["dir"], where + ".dir");
    if (dir == "in") {
      a.direction = Direction::kIn;
    } else if (dir == "out") {
      a.direction = Direction::kOut;
    } else if (dir == "none") {
      a.direction = Direction::kNone;
    } else {
      Fail(where + ".dir", "must be \"in\", \"out\" or \"none\"");
    }
  }
  if (j.contains("length"))
    a.length = static_cast<std::uint32_t>(Integer(j["length"], where + ".length", 0, 0xFFFFFFFFLL));
  if (!j.contains("answer")) Fail(where + ".answer", "missing");
  // The outcome decides which further keys are allowed: "sense" goes with "check", where it is
  // required, and "error" goes with "transport", where it is optional.
  const std::string answer = Text(j["answer"], where + ".answer");
  if (answer == "good") {
    a.outcome = Outcome::kGood;
  } else if (answer == "check") {
    a.outcome = Outcome::kCheckCondition;
    if (!j.contains("sense")) Fail(where + ".sense", "a check condition needs its sense");
    a.sense = SenseOf(j["sense"], where + ".sense");
  } else if (answer == "transport") {
    a.outcome = Outcome::kTransportError;
  } else if (answer == "none") {
    a.outcome = Outcome::kNoAnswer;
  } else {
    Fail(where + ".answer", "must be \"good\", \"check\", \"transport\" or \"none\"");
  }
  // Catches a sense next to another answer, which would otherwise be dropped without a word.
  if (j.contains("sense") && a.outcome != Outcome::kCheckCondition)
    Fail(where + ".sense", "only with the answer \"check\"");
  if (j.contains("error")) {
    if (a.outcome != Outcome::kTransportError)
      Fail(where + ".error", "only with the answer \"transport\"");
    a.error = static_cast<std::uint32_t>(Integer(j["error"], where + ".error", 1, 0xFFFFFFFFLL));
  }
  // The upper limit is the length read above, so a command with length 36 may report 0 to 36
  // transferred bytes. A "transferred" above 0 thus needs a length that covers it.
  if (j.contains("transferred"))
    a.transferred =
        static_cast<std::uint32_t>(Integer(j["transferred"], where + ".transferred", 0, a.length));
  if (j.contains("seconds")) a.seconds = Seconds(j["seconds"], where + ".seconds");
  if (j.contains("giveUpSeconds"))
    a.giveUpSeconds = Seconds(j["giveUpSeconds"], where + ".giveUpSeconds");
  if (j.contains("data")) {
    a.data = Bytes(j["data"], where + ".data");
    if (a.data->size() > kMaxRecordedData)
      Fail(where + ".data", "longer than " + std::to_string(kMaxRecordedData) + " bytes");
    // Recorded bytes must match the count exactly: 36 data bytes need "transferred" 36. Leaving
    // "transferred" out does not make it follow from the data.
    if (a.direction != Direction::kIn || a.data->size() != a.transferred)
      Fail(where + ".data", "must be the transferred bytes of a command with dir \"in\"");
  }
  if (j.contains("sha256")) {
    if (a.direction != Direction::kIn) Fail(where + ".sha256", "only with dir \"in\"");
    a.sha256 = Digest(j["sha256"], where + ".sha256");
  }
  // The counterpart of "sha256" for the other direction: this digest belongs to bytes sent to the
  // drive, so it needs dir "out".
  if (j.contains("sentSha256")) {
    if (a.direction != Direction::kOut) Fail(where + ".sentSha256", "only with dir \"out\"");
    a.sentSha256 = Digest(j["sentSha256"], where + ".sentSha256");
  }
  if (j.contains("at")) a.at = Seconds(j["at"], where + ".at");
  if (j.contains("line"))
    a.line = static_cast<std::size_t>(Integer(j["line"], where + ".line", 1, 1LL << 40));
  return a;
}

// Works in three layers: the codes (given or default), then type and size looked up from those
// codes, then an explicit "type" or "size" on top. The codes must be read before the lookup, and
// the explicit keys after it.
FlashChipConfig ChipOf(const Json& j, const std::string& where) {
  CheckKeys(j, where, {"maker", "device", "type", "size", "identification", "fill", "revision"});
  FlashChipConfig c;
  if (j.contains("maker"))
    c.maker = static_cast<std::uint8_t>(Integer(j["maker"], where + ".maker", 0, 255));
  if (j.contains("device"))
    c.device = static_cast<std::uint8_t>(Integer(j["device"], where + ".device", 0, 255));
  // Type and size follow the catalogue entry of the codes unless given.
  const int entry = data::FindFlashChip(c.maker, c.device);
  // Codes that the catalogue does not know give a byte-program chip of 524288 bytes.
  c.type = entry != data::kUnknownChip ? data::kFlashChips[entry].type : data::kChipByteProgram;
  c.size = entry != data::kUnknownChip ? data::kFlashChips[entry].size : 524288;
  if (j.contains("type")) {
    const std::string type = Text(j["type"], where + ".type");
    if (type == "pageWrite") {
      c.type = data::kChipPageWrite;
    } else if (type == "byteProgram") {
      c.type = data::kChipByteProgram;
    } else {
      Fail(where + ".type", "must be \"pageWrite\" or \"byteProgram\"");
    }
  }
  // The lower limit of 256 bytes leaves room for the revision, whose last byte is at offset 247.
  if (j.contains("size"))
    c.size = static_cast<std::uint32_t>(Integer(j["size"], where + ".size", 256, 16 * 1024 * 1024));
  if (j.contains("identification")) {
    const std::string mode = Text(j["identification"], where + ".identification");
    if (mode == "normal") {
      c.identification = ChipIdentification::kNormal;
    } else if (mode == "alternate") {
      c.identification = ChipIdentification::kAlternateOnly;
    } else {
      Fail(where + ".identification", "must be \"normal\" or \"alternate\"");
    }
  }
  if (j.contains("fill"))
    c.fill = static_cast<std::uint8_t>(Integer(j["fill"], where + ".fill", 0, 255));
  if (j.contains("revision")) {
    // There are three cases: a missing key leaves the optional unset, so that the drive's revision
    // is used; null or "" sets it to empty text, so that the chip carries no image; other text is
    // the chip's own revision.
    c.revision = j["revision"].is_null() ? "" : Text(j["revision"], where + ".revision");
    if (c.revision->size() > 4) Fail(where + ".revision", "longer than 4 characters");
  }
  return c;
}

// Describes the IDE place of one drive. The index of that drive is stored with it, so it must be
// the position the drive gets in the machine's drive list.
IdeDeviceConfig IdeOf(const Json& j, const std::string& where, std::size_t drive) {
  CheckKeys(j, where, {"slot", "identifyCalls", "dma", "chip"});
  IdeDeviceConfig ide;
  ide.drive = drive;
  if (!j.contains("slot")) Fail(where + ".slot", "missing");
  // Slot 3, for example, is channel 1, device 1. Whether two drives claim the same slot is checked
  // in Parse, which sees them all.
  ide.slot = static_cast<int>(Integer(j["slot"], where + ".slot", 0, kIdeSlots - 1));
  if (j.contains("identifyCalls"))
    ide.identifyCalls = static_cast<std::uint32_t>(
        Integer(j["identifyCalls"], where + ".identifyCalls", 1, 100000));
  if (j.contains("dma")) {
    const Json& d = j["dma"];
    const std::string w = where + ".dma";
    CheckKeys(d, w, {"mwdmaSupported", "mwdmaSelected", "udmaSupported", "udmaSelected"});
    // Leaves the default of DmaConfig in place when the key is missing, so a file can change a
    // single mask.
    auto byte = [&](const char* key, std::uint8_t* value) {
      if (d.contains(key))
        *value = static_cast<std::uint8_t>(Integer(d[key], w + "." + key, 0, 255));
    };
    byte("mwdmaSupported", &ide.dma.mwdmaSupported);
    byte("mwdmaSelected", &ide.dma.mwdmaSelected);
    byte("udmaSupported", &ide.dma.udmaSupported);
    byte("udmaSelected", &ide.dma.udmaSelected);
  }
  // Without "chip" the defaults of FlashChipConfig stand as they are and the catalogue is not
  // consulted; an empty object here does go through the lookup.
  if (j.contains("chip")) ide.chip = ChipOf(j["chip"], where + ".chip");
  return ide;
}

// Reads one entry of "drives". The IDE place is handed back through ide, which the caller passes
// in empty and which stays empty when the drive has none.
DriveConfig DriveOf(const Json& j, const std::string& where, std::size_t index,
                    std::optional<IdeDeviceConfig>* ide) {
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
             "trayDoesNotLatch",
             "powerOnUnitAttention",
             "timings",
             "unlock",
             "faults",
             "ide",
             "recordedAnswers",
             "storageDescriptor",
             "openError",
             "firmware",
             "bootProfile",
             "commands",
             "vanished",
             "replay"});
  // These come from the final state of an earlier run and are checked for their JSON type alone.
  for (const char* record : {"firmware", "bootProfile", "commands", "replay"})
    CheckRecord(j, where, record, true);
  // The call is made for its type check; the result is not used.
  if (j.contains("vanished")) Bool(j["vanished"], where + ".vanished");
  DriveConfig d;
  // Must come before the letter, because a missing letter is accepted only once ide holds a value.
  if (j.contains("ide")) *ide = IdeOf(j["ide"], where + ".ide", index);
  if (j.contains("letter")) {
    d.letter = Letter(j["letter"], where + ".letter");
  } else if (ide->has_value()) {
    d.letter = '\0';  // only at its IDE place
  } else {
    Fail(where + ".letter", "missing (only a drive at an IDE place may have none)");
  }
  // Without an address the drives are spread two per host adapter: index 0 is adapter 0 target 0,
  // index 1 is adapter 0 target 1, and index 3 is adapter 1 target 1.
  d.address.hostAdapter = static_cast<int>(index / 2);
  d.address.target = static_cast<int>(index % 2);
  if (j.contains("address")) {
    const Json& a = j["address"];
    const std::string w = where + ".address";
    // Each part overrides its default separately, so {"lun": 1} keeps the adapter and target
    // worked out from the index.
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
  // A missing key takes the default text, which goes through Field as well and so gets the full
  // width. An explicit null is passed on and becomes zero bytes.
  d.vendor = Field(j.value("vendor", Json(d.vendor)), where + ".vendor", 8, ' ');
  d.product = Field(j.value("product", Json(d.product)), where + ".product", 16, ' ');
  d.revision = Field(j.value("revision", Json(d.revision)), where + ".revision", 4, ' ');
  // Padded with zero bytes, unlike the three text fields above, which are padded with spaces.
  if (j.contains("vendorSpecific"))
    d.vendorSpecific = Field(j["vendorSpecific"], where + ".vendorSpecific", 16, '\0');
  // 36 bytes is the length of standard INQUIRY data up to the end of the revision field.
  if (j.contains("inquiryLength"))
    d.inquiryLength =
        static_cast<std::uint32_t>(Integer(j["inquiryLength"], where + ".inquiryLength", 36, 96));
  // Null counts as not given, so flashId keeps its default.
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
    // Accepts the short form "disc": true or false, and an object for the details. Within an
    // object the disc counts as present unless "present" says otherwise, so {"closesToStop": 3}
    // puts a disc in.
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
  if (j.contains("trayDoesNotLatch"))
    d.trayDoesNotLatch = Bool(j["trayDoesNotLatch"], where + ".trayDoesNotLatch");
  if (j.contains("powerOnUnitAttention"))
    d.powerOnUnitAttention = Bool(j["powerOnUnitAttention"], where + ".powerOnUnitAttention");
  if (j.contains("timings")) {
    const Json& t = j["timings"];
    const std::string w = where + ".timings";
    // Each timing is optional and in machine seconds; the ones left out keep their defaults.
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
    // "tableRead", "answered" and "right" are let through as part of a run's record and are not
    // read here.
    CheckKeys(u, w, {"words", "challenge", "seed", "tableRead", "answered", "right"});
    if (u.contains("words")) {
      // The list has to be complete: a file cannot replace just some of the five words.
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
  if (j.contains("recordedAnswers")) {
    // Set by the presence of the key, so an empty list also makes this a replayed drive, one with
    // no answers.
    d.replayed = true;
    const Json& list = j["recordedAnswers"];
    if (!list.is_array()) Fail(where + ".recordedAnswers", "must be a list");
    // Checked before the loop, so an oversized list is refused without first converting its
    // entries.
    if (list.size() > kMaxRecordedAnswers)
      Fail(where + ".recordedAnswers",
           "more than " + std::to_string(kMaxRecordedAnswers) + " answers");
    for (std::size_t i = 0; i < list.size(); ++i)
      d.recordedAnswers.push_back(
          RecordedAnswerOf(list[i], where + ".recordedAnswers[" + std::to_string(i) + "]"));
  }
  if (j.contains("storageDescriptor")) {
    // The 8-byte minimum covers the two 32-bit header fields, version and size, that a Windows
    // storage descriptor begins with.
    d.storageDescriptor = Bytes(j["storageDescriptor"], where + ".storageDescriptor");
    if (d.storageDescriptor->size() < 8 || d.storageDescriptor->size() > 1024)
      Fail(where + ".storageDescriptor", "must be 8 to 1024 bytes");
  }
  if (j.contains("openError"))
    d.openError =
        static_cast<std::uint32_t>(Integer(j["openError"], where + ".openError", 0, 0xFFFFFFFFLL));
  return d;
}

std::uint32_t DriveTypeOf(const Json& value, const std::string& where) {
  // The numbers are the return values of GetDriveType. Its value 1, for a root path that does not
  // exist, has no name here.
  static const std::map<std::string, std::uint32_t> types = {
      {"unknown", 0}, {"removable", 2}, {"fixed", 3}, {"remote", 4}, {"cdrom", 5}, {"ramdisk", 6}};
  auto it = types.find(Text(value, where));
  if (it == types.end())
    Fail(where, "must be one of unknown, removable, fixed, remote, cdrom, ramdisk");
  return it->second;
}

// "HKLM\\..." / "HKEY_LOCAL_MACHINE\\..." (and the current user's) to the short form.
std::string RegistryKeyOf(const std::string& key, const std::string& where) {
  // Pairs each accepted spelling with the short form that is stored, so later lookups have to deal
  // with one spelling per hive.
  static const std::pair<const char*, const char*> hives[] = {{"HKLM\\", "HKLM\\"},
                                                              {"HKEY_LOCAL_MACHINE\\", "HKLM\\"},
                                                              {"HKCU\\", "HKCU\\"},
                                                              {"HKEY_CURRENT_USER\\", "HKCU\\"}};
  for (const auto& [prefix, shortForm] : hives) {
    const std::string p = prefix;
    // The size must exceed the prefix, so "HKLM\" alone is refused. The comparison is
    // case-sensitive. "HKEY_LOCAL_MACHINE\Software\X" comes out as "HKLM\Software\X".
    if (key.size() > p.size() && key.compare(0, p.size(), p) == 0)
      return shortForm + key.substr(p.size());
  }
  Fail(where, "a registry key starts with HKLM\\ or HKCU\\");
}

// Reads one fault of the port-I/O driver. The operation and kind are required and are read first;
// the checks at the end then refuse combinations that could not take effect.
PortFault PortFaultOf(const Json& j, const std::string& where) {
  CheckKeys(j, where, {"kind", "code", "nth", "count", "seconds", "byte", "xor"});
  PortFault f;
  if (!j.contains("code")) Fail(where + ".code", "missing");
  const std::string code = Text(j["code"], where + ".code");
  // The names are those of kPortOpNames and must match in case: "GetDMAMode" is known,
  // "GetDmaMode" is not.
  const std::optional<PortOp> op = PortOpByName(code);
  if (!op) Fail(where + ".code", "unknown operation \"" + code + "\"");
  f.op = *op;
  if (!j.contains("kind")) Fail(where + ".kind", "missing");
  static const std::map<std::string, PortFaultKind> kinds = {
      {"fail", PortFaultKind::kFail},       {"error", PortFaultKind::kError},
      {"notDone", PortFaultKind::kNotDone}, {"flip", PortFaultKind::kFlip},
      {"delay", PortFaultKind::kDelay},
  };
  const std::string kind = Text(j["kind"], where + ".kind");
  auto it = kinds.find(kind);
  if (it == kinds.end()) Fail(where + ".kind", "unknown fault kind \"" + kind + "\"");
  f.kind = it->second;
  if (j.contains("nth"))
    f.nth = static_cast<std::uint32_t>(Integer(j["nth"], where + ".nth", 1, 0xFFFFFFFFLL));
  if (j.contains("count"))
    f.count = static_cast<std::uint32_t>(Integer(j["count"], where + ".count", 0, 0xFFFFFFFFLL));
  if (j.contains("seconds")) f.seconds = Seconds(j["seconds"], where + ".seconds");
  if (j.contains("byte"))
    f.byteOffset = static_cast<std::uint32_t>(Integer(j["byte"], where + ".byte", 0, 255));
  // Starts at 1 because XOR with 0 would leave the byte unchanged.
  if (j.contains("xor"))
    f.xorMask = static_cast<std::uint8_t>(Integer(j["xor"], where + ".xor", 1, 255));
  if (f.kind == PortFaultKind::kNotDone && f.op != PortOp::kIdentifyStatus)
    Fail(where + ".kind", "notDone is a fault of IdentifyStatus");
  if (f.kind == PortFaultKind::kFlip && f.op != PortOp::kReadChipByte &&
      f.op != PortOp::kReadChipBlock)
    Fail(where + ".kind", "flip is a fault of ReadChipByte or ReadChipBlock");
  // PortFault starts with seconds at -1, and a value from the file cannot be negative, so this
  // finds a delay without "seconds". An explicit 0 passes.
  if (f.kind == PortFaultKind::kDelay && f.seconds < 0)
    Fail(where + ".seconds", "a delay needs seconds");
  return f;
}

// Leaves the bus at the default of PciFunctionConfig and the registers for the caller to fill in.
PciFunctionConfig FunctionAt(std::uint8_t device, std::uint8_t function) {
  PciFunctionConfig f;
  f.device = device;
  f.function = function;
  return f;
}

void ParsePci(const Json& j, PciConfig* pci) {
  CheckKeys(j, "pci", {"hostBridge", "sis5513", "functions"});
  // Drops whatever functions the configuration started with, so the list ends up holding just the
  // ones pushed below: the bridge, the "sis5513" function, then "functions" in file order.
  pci->functions.clear();
  PciFunctionConfig bridge = FunctionAt(0, 0);
  std::uint32_t vendor = 0x8086;
  std::uint32_t device = 0x7190;
  bool hasBridge = true;
  if (j.contains("hostBridge")) {
    const Json& b = j["hostBridge"];
    // Null removes the host bridge, whereas a missing key gives the default one. An object may
    // replace the vendor, the device or both.
    if (b.is_null()) {
      hasBridge = false;
    } else {
      CheckKeys(b, "pci.hostBridge", {"vendor", "device"});
      if (b.contains("vendor"))
        vendor =
            static_cast<std::uint32_t>(Integer(b["vendor"], "pci.hostBridge.vendor", 0, 0xFFFF));
      if (b.contains("device"))
        device =
            static_cast<std::uint32_t>(Integer(b["device"], "pci.hostBridge.device", 0, 0xFFFF));
    }
  }
  if (hasBridge) {
    // Register 0 of PCI configuration space has the vendor in its low half and the device in its
    // high half, so the defaults give 71908086h.
    bridge.registers[0] = device << 16 | vendor;
    pci->functions.push_back(bridge);
  }
  if (j.contains("sis5513")) {
    const Json& s = j["sis5513"];
    CheckKeys(s, "pci.sis5513", {"device", "register40", "register44"});
    if (!s.contains("device")) Fail("pci.sis5513.device", "missing");
    // The file chooses the device number, which PCI limits to 0..31; the function number is fixed
    // at 1.
    PciFunctionConfig ide =
        FunctionAt(static_cast<std::uint8_t>(Integer(s["device"], "pci.sis5513.device", 0, 31)), 1);
    ide.registers[0] = kSis5513Id;
    // Both registers get an entry in any case, with 0 for one the file does not give.
    ide.registers[0x40] = s.contains("register40")
                              ? static_cast<std::uint32_t>(Integer(
                                    s["register40"], "pci.sis5513.register40", 0, 0xFFFFFFFFLL))
                              : 0;
    ide.registers[0x44] = s.contains("register44")
                              ? static_cast<std::uint32_t>(Integer(
                                    s["register44"], "pci.sis5513.register44", 0, 0xFFFFFFFFLL))
                              : 0;
    pci->functions.push_back(ide);
  }
  if (j.contains("functions")) {
    const Json& list = j["functions"];
    if (!list.is_array()) Fail("pci.functions", "must be a list");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string w = "pci.functions[" + std::to_string(i) + "]";
      const Json& f = list[i];
      CheckKeys(f, w, {"bus", "device", "function", "registers"});
      PciFunctionConfig function;
      if (f.contains("bus"))
        function.bus = static_cast<std::uint8_t>(Integer(f["bus"], w + ".bus", 0, 255));
      if (f.contains("device"))
        function.device = static_cast<std::uint8_t>(Integer(f["device"], w + ".device", 0, 31));
      if (f.contains("function"))
        function.function =
            static_cast<std::uint8_t>(Integer(f["function"], w + ".function", 0, 7));
      if (f.contains("registers")) {
        const Json& r = f["registers"];
        if (!r.is_object()) Fail(w + ".registers", "must be an object of registers");
        for (auto reg = r.begin(); reg != r.end(); ++reg) {
          const std::string rw = w + ".registers." + reg.key();
          // JSON keys are text, so the key is wrapped as a Json string and read by Integer: "0x40"
          // and "64" name the same register. FCh is the last 32-bit register of the 256-byte
          // space.
          const std::int64_t number = Integer(Json(reg.key()), rw, 0, 0xFC);
          // Registers are stored as whole 32-bit values, so a key such as "0x41" (65, remainder 1)
          // does not name one.
          if (number % 4 != 0) Fail(rw, "a register is a multiple of 4");
          function.registers[static_cast<std::uint8_t>(number)] =
              static_cast<std::uint32_t>(Integer(reg.value(), rw, 0, 0xFFFFFFFFLL));
        }
      }
      pci->functions.push_back(function);
    }
  }
}

FileConfig FileOf(const Json& value, const std::string& where) {
  FileConfig file;
  // The short form: a plain string is the content of a writable file.
  if (value.is_string()) {
    file.content = value.get<std::string>();
    return file;
  }
  CheckKeys(value, where, {"content", "linkTo", "driverImage", "size", "readOnly"});
  const int kinds = (value.contains("content") ? 1 : 0) + (value.contains("linkTo") ? 1 : 0) +
                    (value.contains("driverImage") ? 1 : 0);
  // At most one source is allowed, since they would overwrite each other. Giving none is accepted
  // and makes an empty file.
  if (kinds > 1) Fail(where, "give one of content, linkTo and driverImage");
  if (value.contains("content")) file.content = Text(value["content"], where + ".content");
  if (value.contains("linkTo")) {
    file.linkTo = Text(value["linkTo"], where + ".linkTo");
    // An empty linkTo is what a file without a link has in FileConfig, so an empty path could not
    // be told apart from no link.
    if (file.linkTo.empty()) Fail(where + ".linkTo", "must name a path");
  }
  if (value.contains("driverImage")) {
    const std::string family = Text(value["driverImage"], where + ".driverImage");
    if (family != "NT" && family != "9x") Fail(where + ".driverImage", "must be \"NT\" or \"9x\"");
    const auto image =
        data::DriverImage(family == "NT" ? data::DriverFamily::kNt : data::DriverFamily::k9x);
    file.content.assign(image.begin(), image.end());
  }
  if (value.contains("size")) {
    if (!value.contains("driverImage")) Fail(where + ".size", "only with driverImage");
    // Runs after the image has been copied in: a smaller size cuts its end off, and a larger one
    // appends zero bytes.
    file.content.resize(
        static_cast<std::size_t>(Integer(value["size"], where + ".size", 0, 1024 * 1024)), '\0');
  }
  if (value.contains("readOnly")) file.readOnly = Bool(value["readOnly"], where + ".readOnly");
  return file;
}

// Fills m section by section and expects it freshly constructed, since the lists are appended to
// and missing keys keep the struct defaults. The first problem found throws, which leaves m half
// filled; ParseMachine therefore passes a local object.
void Parse(const Json& j, MachineConfig* m) {
  CheckKeys(j, "machine",
            {"name",
             "speed",
             "os",
             "aspi",
             "logicalDrives",
             "drives",
             "registry",
             "files",
             "fileSystem",
             "pci",
             "portDriver",
             "services",
             "dosDevices",
             "setupApi",
             "machine",
             "restartRequests",
             "portIo",
             "machineSeconds",
             "power",
             "systemKeptUp"});
  // This key and the next four checks cover what a final state adds to a machine file. Their types
  // are checked and the values dropped; the machine's own name comes from "name".
  if (j.contains("machine")) Text(j["machine"], "machine");
  CheckRecord(j, "machine", "restartRequests", false);
  CheckRecord(j, "machine", "portIo", true);
  CheckRecord(j, "machine", "systemKeptUp", false);
  if (j.contains("machineSeconds")) Number(j["machineSeconds"], "machineSeconds");
  if (j.contains("name")) m->name = Text(j["name"], "name");
  if (j.contains("speed")) {
    m->speed = Number(j["speed"], "speed");
    // Zero is refused along with negative numbers, as machine time would stand still.
    if (!(m->speed > 0)) Fail("speed", "must be above 0");
    // Machine nanoseconds must stay far inside 64 bits for a long run at this speed.
    if (m->speed > kMaxSpeed) Fail("speed", "must be at most 1000000");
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
    // The file cannot write the "real time" marker -1; leaving the key out is how it is chosen.
    if (os.contains("epoch")) m->os.epoch = Integer(os["epoch"], "os.epoch", 0, 0xFFFFFFFFLL);
    if (os.contains("missingEntryPoints"))
      m->os.missingEntryPoints = Names(os["missingEntryPoints"], "os.missingEntryPoints");
  }
  if (j.contains("power")) {
    // Read by the simulated machine's power service from the description; checked here.
    const Json& power = j["power"];
    CheckKeys(power, "power", {"adapterOnline", "batteryPercent"});
    // Null is accepted for both keys and skips the type check.
    if (power.contains("adapterOnline") && !power["adapterOnline"].is_null())
      Bool(power["adapterOnline"], "power.adapterOnline");
    if (power.contains("batteryPercent") && !power["batteryPercent"].is_null())
      Integer(power["batteryPercent"], "power.batteryPercent", 0, 100);
  }
  if (j.contains("aspi")) {
    const Json& aspi = j["aspi"];
    CheckKeys(aspi, "aspi", {"present", "missing", "supportStatus", "hostAdapters"});
    // Naming the section is enough to have an ASPI manager: "aspi": {} makes it present, while a
    // file without the key keeps the struct's default of not present.
    m->aspi.present = aspi.contains("present") ? Bool(aspi["present"], "aspi.present") : true;
    if (aspi.contains("missing")) m->aspi.missing = Names(aspi["missing"], "aspi.missing");
    if (aspi.contains("supportStatus"))
      m->aspi.supportStatus =
          static_cast<std::uint8_t>(Integer(aspi["supportStatus"], "aspi.supportStatus", 0, 255));
    if (aspi.contains("hostAdapters"))
      m->aspi.hostAdapters =
          static_cast<int>(Integer(aspi["hostAdapters"], "aspi.hostAdapters", 0, 255));
  }
  // Shared by logical and optical drives, because both take their letters from the same set.
  std::set<char> letters;
  auto takeLetter = [&letters](char letter, const std::string& where) {
    // insert() reports false in second when the letter is already there.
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
      // Type 3, a fixed disk, is the default.
      drive.type = list[i].contains("type") ? DriveTypeOf(list[i]["type"], w + ".type") : 3;
      takeLetter(drive.letter, w + ".letter");
      m->logicalDrives.push_back(drive);
    }
  } else {
    // Without the key the machine has a fixed drive C. The letter is reserved as well, so an
    // optical drive cannot claim it. An empty list, in contrast, gives no logical drives and
    // leaves C free.
    m->logicalDrives.push_back({'C', 3});
    letters.insert('C');
  }
  if (j.contains("drives")) {
    const Json& list = j["drives"];
    if (!list.is_array()) Fail("drives", "must be a list");
    // Holds the index of the drive at each slot, with -1 for a free one. The eight values match
    // kIdeSlots; further elements would start at 0 and look taken by drives[0].
    int slots[kIdeSlots] = {-1, -1, -1, -1, -1, -1, -1, -1};
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string w = "drives[" + std::to_string(i) + "]";
      std::optional<IdeDeviceConfig> ide;
      DriveConfig drive = DriveOf(list[i], w, i, &ide);
      // A drive without a letter is not entered, as a second one would otherwise count as a
      // duplicate of '\0'.
      if (drive.letter != '\0') takeLetter(drive.letter, w + ".letter");
      if (ide) {
        if (slots[ide->slot] >= 0)
          Fail(w + ".ide.slot", "slot " + std::to_string(ide->slot) + " already holds drives[" +
                                    std::to_string(slots[ide->slot]) + "]");
        slots[ide->slot] = static_cast<int>(i);
        m->ideDevices.push_back(*ide);
      }
      // One drive is added per round, so its position in m->drives equals i, the index that IdeOf
      // stored in the IDE entry.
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
      // Both spellings of a hive lead to the same map, so their values are merged. For a value
      // given under both, the HKLM or HKCU spelling wins, because the JSON library's default
      // object iterates in sorted order and "HKEY" comes before it.
      auto& values = m->registry[name];
      for (auto v = key.value().begin(); v != key.value().end(); ++v)
        values[v.key()] = Text(v.value(), w + "." + v.key());
    }
  }
  if (j.contains("files")) {
    const Json& files = j["files"];
    if (!files.is_object()) Fail("files", "must be an object of paths");
    for (auto f = files.begin(); f != files.end(); ++f)
      m->files[f.key()] = FileOf(f.value(), "files." + f.key());
  }
  if (j.contains("fileSystem")) {
    const Json& fs = j["fileSystem"];
    CheckKeys(fs, "fileSystem", {"failing"});
    if (fs.contains("failing")) {
      // The calls that can be made to fail. A misspelt name would otherwise leave a test running
      // without its failure.
      static const std::set<std::string> calls = {
          "GetTempPath", "GetWindowsDirectory", "GetSystemDirectory", "WriteFile", "WriteNewFile",
          "CopyFile",    "DeleteFile",          "SetFileAttributes"};
      m->failingFileCalls = Names(fs["failing"], "fileSystem.failing");
      for (std::size_t i = 0; i < m->failingFileCalls.size(); ++i)
        if (calls.count(m->failingFileCalls[i]) == 0)
          Fail("fileSystem.failing[" + std::to_string(i) + "]",
               "unknown file call \"" + m->failingFileCalls[i] + "\"");
    }
  }
  {
    // Without a description the machine has a chipset that is not a SiS one.
    const Json none = Json::object();
    // Called even without a "pci" key: the empty object makes ParsePci build its default host
    // bridge.
    ParsePci(j.contains("pci") ? j["pci"] : none, &m->pci);
  }
  if (j.contains("portDriver")) {
    const Json& driver = j["portDriver"];
    CheckKeys(driver, "portDriver", {"faults"});
    if (driver.contains("faults")) {
      const Json& faults = driver["faults"];
      if (!faults.is_array()) Fail("portDriver.faults", "must be a list");
      for (std::size_t i = 0; i < faults.size(); ++i)
        m->portFaults.push_back(
            PortFaultOf(faults[i], "portDriver.faults[" + std::to_string(i) + "]"));
    }
  }
  if (j.contains("services")) {
    const Json& list = j["services"];
    if (!list.is_array()) Fail("services", "must be a list");
    std::set<std::string> names;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string w = "services[" + std::to_string(i) + "]";
      const Json& s = list[i];
      CheckKeys(s, w, {"name", "displayName", "binaryPath", "state"});
      if (!s.contains("name")) Fail(w + ".name", "missing");
      ServiceConfig service;
      service.name = Text(s["name"], w + ".name");
      std::string lower = service.name;
      // Service names are compared without regard to case, so "Drv" and "drv" count as the same
      // service. The lowered name also goes into the default binary path.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!names.insert(lower).second)
        Fail(w + ".name", "service " + service.name + " given twice");
      // A service given as just "MyDrv" is displayed as "MyDrv", has the path
      // System32\Drivers\mydrv.sys and is stopped.
      service.displayName =
          s.contains("displayName") ? Text(s["displayName"], w + ".displayName") : service.name;
      service.binaryPath = s.contains("binaryPath") ? Text(s["binaryPath"], w + ".binaryPath")
                                                    : "System32\\Drivers\\" + lower + ".sys";
      if (s.contains("state")) {
        const std::string state = Text(s["state"], w + ".state");
        if (state != "running" && state != "stopped")
          Fail(w + ".state", "must be \"running\" or \"stopped\"");
        service.running = state == "running";
      }
      m->services.push_back(service);
    }
  }
  if (j.contains("dosDevices")) {
    const Json& devices = j["dosDevices"];
    if (!devices.is_object()) Fail("dosDevices", "must be an object of device names");
    for (auto d = devices.begin(); d != devices.end(); ++d)
      m->dosDevices[d.key()] = Text(d.value(), "dosDevices." + d.key());
  }
  if (j.contains("setupApi")) {
    const Json& s = j["setupApi"];
    CheckKeys(s, "setupApi", {"present", "missing", "cdromDevices"});
    if (s.contains("present")) m->setupApi.present = Bool(s["present"], "setupApi.present");
    if (s.contains("missing")) m->setupApi.missing = Names(s["missing"], "setupApi.missing");
    if (s.contains("cdromDevices")) {
      const Json& list = s["cdromDevices"];
      if (!list.is_array()) Fail("setupApi.cdromDevices", "must be a list");
      if (list.size() > 32) Fail("setupApi.cdromDevices", "at most 32 devices");
      std::vector<CdromDeviceConfig> devices;
      for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string w = "setupApi.cdromDevices[" + std::to_string(i) + "]";
        CheckKeys(list[i], w, {"name", "needReboot"});
        CdromDeviceConfig device;
        // The default name contains the list index, so unnamed devices can be told apart: "CD-ROM
        // device 0", "CD-ROM device 1".
        device.name = list[i].contains("name") ? Text(list[i]["name"], w + ".name")
                                               : "CD-ROM device " + std::to_string(i);
        if (list[i].contains("needReboot"))
          device.needReboot = Bool(list[i]["needReboot"], w + ".needReboot");
        devices.push_back(device);
      }
      // Assigned even when the list is empty: [] means no CD-ROM devices, while a missing key
      // leaves the optional unset and gives one per optical drive.
      m->setupApi.cdromDevices = devices;
    }
  }
}

// Indexed by the value of PortOp, so the order must be that of the enum. A new operation needs an
// entry at the same position and a higher kPortOpCount; a missing entry would be a null pointer,
// which PortOpByName must not compare with.
const char* const kPortOpNames[kPortOpCount] = {
    "ReadPort",           "WritePort",      "ReadPciConfig",    "WritePciConfig",   "StopCdrom",
    "RestartCdrom",       "SelectDevice",   "ReadChipByte",     "ProgramPageWrite", "ReadChipId",
    "EraseChip",          "ResetDevice",    "StartFlashAccess", "GetDMAMode",       "SetDMAMode",
    "ProgramByteProgram", "IdentifyStatus", "ReadChipBlock",
};

}  // namespace

const char* PortOpName(PortOp op) {
  const int index = static_cast<int>(op);
  // A value past the end of the enum gives "?" instead of reading beyond the table.
  return index < kPortOpCount ? kPortOpNames[index] : "?";
}

std::optional<PortOp> PortOpByName(const std::string& name) {
  // Searches the table PortOpName reads, so a name from one function leads back to the same
  // operation in the other. An unknown name gives no value, which PortFaultOf reports as an error.
  for (int i = 0; i < kPortOpCount; ++i)
    if (name == kPortOpNames[i]) return static_cast<PortOp>(i);
  return std::nullopt;
}

bool ParseMachine(const std::string& json, MachineConfig* machine, std::string* error) {
  // Everything is read into a local object and moved out at the end, so a failed parse leaves
  // *machine as it was. The error pointer may be null; machine may not.
  MachineConfig parsed;
  try {
    // Json::parse throws its own exception type for malformed text, hence the second handler; rule
    // violations found by Parse arrive as BadMachine.
    Parse(Json::parse(json), &parsed);
  } catch (const BadMachine& e) {
    if (error != nullptr) *error = e.what();
    return false;
  } catch (const Json::exception& e) {
    if (error != nullptr) *error = std::string("not valid JSON: ") + e.what();
    return false;
  }
  // Stored after Parse has succeeded, and as the original text rather than a reprint of the parsed
  // values.
  parsed.description = json;
  *machine = std::move(parsed);
  return true;
}

bool LoadMachineFile(const std::string& path, MachineConfig* machine, std::string* error) {
  // Opened in binary mode so that line ends are not translated and the description keeps the
  // file's exact bytes.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error != nullptr) *error = "cannot read machine file " + path;
    return false;
  }
  std::ostringstream text;
  // For an empty file this inserts nothing, and the empty text then fails in ParseMachine as
  // invalid JSON.
  text << in.rdbuf();
  if (!ParseMachine(text.str(), machine, error)) {
    // Puts the path in front of the text ParseMachine has just stored, so the message names the
    // file, then the key, then the problem.
    if (error != nullptr) *error = path + ": " + *error;
    return false;
  }
  return true;
}

}  // namespace sim
