// Reading a command trace back, line by line, each line checked against the format the trace
// writer (platform/trace.cpp) uses.
#include "tools/replay/trace_reader.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>

namespace replay {
namespace {

// Thrown inside this file only; ReadTrace turns it into its error text.
struct BadLine {
  std::string what;
};

// Ends the reading of the whole trace, since the exception passes through Reader and is caught in
// ReadTrace, which puts the line number in front of the text. The noreturn mark lets a function
// such as DirectionOf finish on this call without a return value.
[[noreturn]] void Bad(const std::string& what) {
  throw BadLine{what};
}

// substr cuts at the end of the text, so a text shorter than the prefix compares unequal instead
// of throwing. Callers may then skip the prefix by its fixed length.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Makes a piece of the trace fit for an error text: at most 40 characters, with everything outside
// printable ASCII replaced by '?'. A byte of 0x80 or more becomes '?' whether char is signed or
// not, as it is then either negative or above 0x7F.
std::string Shown(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, 40)) out += c >= 0x20 && c < 0x7F ? c : '?';
  return "\"" + out + (text.size() > 40 ? "...\"" : "\"");
}

// The limit of 19 digits keeps the arithmetic from wrapping: the largest such number, 10^19 - 1,
// still fits in 64 bits. The comparison with max at the end can therefore trust the value. Signs,
// blanks and empty text are refused, and leading zeros are accepted.
std::uint64_t Decimal(std::string_view text, std::uint64_t max, const char* what) {
  if (text.empty() || text.size() > 19) Bad(std::string("bad ") + what + " " + Shown(text));
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') Bad(std::string("bad ") + what + " " + Shown(text));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > max) Bad(std::string(what) + " out of range: " + Shown(text));
  return value;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "0x1F" (1 to 16 digits).
std::uint64_t HexNumber(std::string_view text, std::uint64_t max, const char* what) {
  // 18 characters are "0x" and 16 digits, which fill 64 bits exactly, so the shift below never
  // pushes a digit out. "0x1F" goes 0, 1, then 1 * 16 + 15 = 31.
  if (!StartsWith(text, "0x") || text.size() < 3 || text.size() > 18)
    Bad(std::string("bad ") + what + " " + Shown(text));
  std::uint64_t value = 0;
  for (char c : text.substr(2)) {
    const int d = HexDigit(c);
    if (d < 0) Bad(std::string("bad ") + what + " " + Shown(text));
    value = value << 4 | static_cast<std::uint64_t>(d);
  }
  if (value > max) Bad(std::string(what) + " out of range: " + Shown(text));
  return value;
}

// Hex digits without separators: "0580ff".
std::vector<std::uint8_t> HexRun(std::string_view text, std::size_t maxBytes, const char* what) {
  // maxBytes counts bytes, not digits, so the text may be twice as long. An empty text passes and
  // gives an empty vector. The even length checked here is what makes text[i + 1] valid in the
  // loop. The error gives the digit count, as the text itself may be very long.
  if (text.size() % 2 != 0 || text.size() / 2 > maxBytes)
    Bad(std::string("bad ") + what + " (" + std::to_string(text.size()) + " digits)");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) Bad(std::string("bad ") + what + " " + Shown(text));
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

// Capital digits are refused although HexDigit takes them. The hash is later compared as text,
// through CommandText, and two spellings of one hash would count as a difference.
std::string Sha256(std::string_view text, const char* what) {
  if (text.size() != 64) Bad(std::string("bad ") + what + " " + Shown(text));
  for (char c : text)
    if (HexDigit(c) < 0 || (c >= 'A' && c <= 'F'))
      Bad(std::string("bad ") + what + " " + Shown(text));
  return std::string(text);
}

// "12 00 00 00 60 00": 1 to 16 bytes of two digits each.
std::vector<std::uint8_t> Cdb(std::string_view text) {
  // Each byte takes two digits and a blank, except the last, which has no blank; adding 1 to the
  // length makes up for it. "12 00 00 00 60 00" has 17 characters, and 18 / 3 gives 6 bytes. The
  // check also ensures that text[i + 1] exists for each byte in the loop.
  if (text.empty() || (text.size() + 1) % 3 != 0 || (text.size() + 1) / 3 > 16)
    Bad("bad cdb " + Shown(text));
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    // The last byte has no separator after it, so the blank is checked only while i + 2 is still
    // inside the text.
    if (i + 2 < text.size() && text[i + 2] != ' ') Bad("bad cdb " + Shown(text));
    const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) Bad("bad cdb " + Shown(text));
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

// "12.345678s": machine seconds.
double Seconds(std::string_view text) {
  if (text.size() < 2 || text.back() != 's' || text.size() > 24) Bad("bad time " + Shown(text));
  text.remove_suffix(1);
  const std::size_t dot = text.find('.');
  // Without a dot, find gives npos and substr takes the whole text, so "12s" is read as 12
  // seconds.
  const std::string_view whole = text.substr(0, dot);
  const std::string_view part = dot == std::string_view::npos ? "" : text.substr(dot + 1);
  double seconds = static_cast<double>(Decimal(whole, 1'000'000'000, "time"));
  if (dot != std::string_view::npos) {
    if (part.empty() || part.size() > 9) Bad("bad time " + Shown(text));
    // The digits after the dot are read as a whole number and scaled by how many there are, which
    // keeps leading zeros meaningful: "0.05s" gives 5 / 10^2 = 0.05, and "12.345678s" gives 12 +
    // 345678 / 10^6.
    seconds += static_cast<double>(Decimal(part, 999'999'999, "time")) /
               std::pow(10.0, static_cast<double>(part.size()));
  }
  return seconds;
}

// The words are views into the text and hold no copy, so the trace text must outlive them. An
// empty text gives no words, which is why callers check for empty() before they use words[0]. A
// leading blank is refused like a double one, while a single blank at the end adds no word.
std::vector<std::string_view> Split(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    if (end == at) Bad("two blanks in " + Shown(text));
    words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// key=value words, each key once; `allowed` names the keys.
std::map<std::string, std::string_view> Fields(const std::vector<std::string_view>& words,
                                               std::size_t from,
                                               std::initializer_list<const char*> allowed) {
  std::map<std::string, std::string_view> fields;
  for (std::size_t i = from; i < words.size(); ++i) {
    // The first '=' parts key and value, so a value may itself contain '=' or be empty. Whether a
    // value makes sense is left to the function that reads it, such as Decimal or HexNumber.
    const std::size_t eq = words[i].find('=');
    if (eq == std::string_view::npos || eq == 0) Bad("not a field: " + Shown(words[i]));
    const std::string key(words[i].substr(0, eq));
    if (std::find_if(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; }) ==
        allowed.end())
      Bad("unknown field " + Shown(key));
    // emplace leaves an existing key alone and reports false, which is how a repeated field is
    // noticed. Keys are copied into the map, but the values still point into the line.
    if (!fields.emplace(key, words[i].substr(eq + 1)).second) Bad("field " + key + " twice");
  }
  return fields;
}

// The value of the one field `key=` that must lead `word`.
std::string_view Field(std::string_view word, std::string_view key) {
  // The length is tested before word[key.size()] is read. The '=' must follow the key at once, so
  // a longer key that merely begins with the same letters does not match. "handle=0x100" with the
  // key "handle" gives "0x100".
  if (!StartsWith(word, key) || word.size() <= key.size() || word[key.size()] != '=')
    Bad("expected " + std::string(key) + "=, found " + Shown(word));
  return word.substr(key.size() + 1);
}

Direction DirectionOf(std::string_view text) {
  if (text == "in") return Direction::kIn;
  if (text == "out") return Direction::kOut;
  if (text == "none") return Direction::kNone;
  Bad("bad direction " + Shown(text));
}

// "5/20/00" or "none".
void SenseOf(std::string_view text, Command* c) {
  if (text == "none") return;
  if (text.size() != 7 || text[1] != '/' || text[4] != '/') Bad("bad sense " + Shown(text));
  const int key = HexDigit(text[0]);
  const int a1 = HexDigit(text[2]), a2 = HexDigit(text[3]);
  const int q1 = HexDigit(text[5]), q2 = HexDigit(text[6]);
  if (key < 0 || a1 < 0 || a2 < 0 || q1 < 0 || q2 < 0) Bad("bad sense " + Shown(text));
  c->senseKey = static_cast<std::uint8_t>(key);
  c->asc = static_cast<std::uint8_t>(a1 << 4 | a2);
  c->ascq = static_cast<std::uint8_t>(q1 << 4 | q2);
}

// One line split into its request, its result, the note and the elapsed time.
struct Parts {
  std::string_view request;  // after the kind's first word
  std::string_view result;   // after " -> ", without note and elapsed time
  std::optional<double> elapsed;
};

// The first arrow at or after resultFrom parts request from result. Open passes the position of
// its access field, so that an arrow inside a file path is not mistaken for the separator; the
// other callers start at 0.
Parts Divide(std::string_view text, std::size_t resultFrom, bool timed) {
  Parts p;
  const std::size_t arrow = text.find(" -> ", resultFrom);
  if (arrow == std::string_view::npos) Bad("no \" -> \" in the line");
  p.request = text.substr(0, arrow);
  std::string_view result = text.substr(arrow + 4);
  if (timed) {
    // The elapsed time ends the line and comes after any note, so it is searched from the back and
    // cut off first. Only then can the check for a closing "]" look at the last character. "ok
    // returned=8 [x] elapsed=0.5s" becomes "ok returned=8 [x]", then "ok returned=8".
    const std::size_t at = result.rfind(" elapsed=");
    if (at == std::string_view::npos) Bad("no elapsed time");
    p.elapsed = Seconds(result.substr(at + 9));
    result = result.substr(0, at);
  }
  const std::size_t note = result.find(" [");
  if (note != std::string_view::npos) {
    if (result.back() != ']') Bad("a note not closed by \"]\"");
    result = result.substr(0, note);
  }
  p.result = result;
  return p;
}

// Takes the trace one line at a time, in order, and carries what later lines depend on: the
// current run and its open handles. The Trace is filled in place through a pointer, so it must
// stay where it is while the Reader is in use.
class Reader {
 public:
  explicit Reader(Trace* trace) : trace_(trace) {}

  void Line(std::size_t number, std::string_view line) {
    // The number and the time are stored before the line is handed on, because AddCommand reads
    // both when it files a command.
    number_ = number;
    const std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) Bad("no time and kind");
    lineTime_ = Seconds(line.substr(0, blank));
    const std::string_view body = line.substr(blank + 1);

    // A version line is recognised before the checks on the current run, since it is what starts a
    // run, also after one that could not be read. Lines before the first version line are only
    // counted; ChooseRun uses that count to tell an old trace from an empty one.
    if (StartsWith(body, "TRACE ")) return Version(body.substr(6));
    if (run_ == nullptr) {
      ++trace_->unversionedLines;
      return;
    }
    // Set before the version check, so that a run of an unreadable version still records how far
    // it extends.
    run_->lastLine = number;
    if (!Readable(run_->version)) return;  // a version this reader does not know

    if (StartsWith(body, "PASS-THROUGH ")) return PassThrough(body.substr(13));
    // This test must stay ahead of the one for "ASPI ", which is a prefix of it; otherwise
    // executed commands would land in Aspi and be refused there as an unknown request.
    if (StartsWith(body, "ASPI EXEC ")) return AspiExec(body.substr(10));
    if (StartsWith(body, "OPEN ")) return Open(body.substr(5));
    if (StartsWith(body, "CLOSE ")) return Close(body.substr(6));
    if (StartsWith(body, "IOCTL ")) return Ioctl(body.substr(6));
    if (StartsWith(body, "OS ")) return Os(body.substr(3));
    if (StartsWith(body, "LOGICAL-DRIVES ")) return LogicalDrives(body.substr(15));
    if (StartsWith(body, "DRIVE-TYPE ")) return DriveType(body.substr(11));
    if (StartsWith(body, "ASPI ")) return Aspi(body.substr(5));
    // Registry writes (the check after the restart) tell a replay nothing about the drives.
    if (StartsWith(body, "REGISTRY ")) return;
    if (StartsWith(body, "SERVICE ") || StartsWith(body, "SETUPAPI ")) {
      ++run_->portIoLines;
      return;
    }
    // The drive guard's mounts, holds and polling: facts of the machine, not of a drive.
    if (StartsWith(body, "GUARD ")) return;
    Bad("unknown line " + Shown(body));
  }

 private:
  void Version(std::string_view text) {
    const std::vector<std::string_view> words = Split(text);
    if (words.empty()) Bad("a version line without its version");
    if (trace_->runs.size() >= kMaxRuns) Bad("more than " + std::to_string(kMaxRuns) + " runs");
    TraceRun run;
    run.version = static_cast<int>(Decimal(Field(words[0], "version"), 1000000, "version"));
    run.firstLine = run.lastLine = number_;
    // For a version this reader does not know, the rest of the line is not looked at. The run is
    // still stored, so that run numbers match the trace and ChooseRun can name the version it
    // refuses.
    if (Readable(run.version)) {
      const auto fields = Fields(words, 1, {"data-limit"});
      auto limit = fields.find("data-limit");
      if (limit == fields.end()) Bad("a version line without data-limit");
      // This limit rules the rest of the run: it bounds in-data and reply, and it decides in Ioctl
      // whether a reply may be absent.
      run.dataLimit = Decimal(limit->second, 65536, "data-limit");
    }
    trace_->runs.push_back(std::move(run));
    // run_ must point at the stored element, not at the local run, which has just been moved from.
    // Handles and the command count start afresh, so a handle opened in an earlier run cannot be
    // used in this one.
    run_ = &trace_->runs.back();
    handles_.clear();
    commands_ = 0;
  }

  // Finds the run's entry for this letter or adds it on first use, so drives stand in the order in
  // which the trace first names them. Letters are compared as they are; Open has already turned
  // them into capitals. Entries made by address are passed over, so the two ways of naming a drive
  // never share an entry.
  Drive& DriveByLetter(char letter) {
    for (Drive& d : run_->drives)
      if (!d.aspi && d.letter == letter) return d;
    return NewDrive([&](Drive& d) { d.letter = letter; });
  }

  Drive& DriveByAddress(int ha, int target, int lun) {
    for (Drive& d : run_->drives)
      if (d.aspi && d.hostAdapter == ha && d.target == target && d.lun == lun) return d;
    return NewDrive([&](Drive& d) {
      d.aspi = true;
      d.hostAdapter = ha;
      d.target = target;
      d.lun = lun;
    });
  }

  template <typename Setup>
  Drive& NewDrive(Setup setup) {
    // The limit is checked before the entry is added, and setup then fills in the letter or the
    // address by which later lookups find it.
    if (run_->drives.size() >= kMaxDrivesPerRun)
      Bad("more than " + std::to_string(kMaxDrivesPerRun) + " drives");
    run_->drives.emplace_back();
    setup(run_->drives.back());
    return run_->drives.back();
  }

  // The caller must have set command.seconds before, as the sending time is worked out from it.
  // commands_ counts over all drives of the run together.
  void AddCommand(Drive& drive, Command command) {
    if (++commands_ > kMaxCommandsPerRun)
      Bad("more than " + std::to_string(kMaxCommandsPerRun) + " commands in one run");
    command.line = number_;
    // A command's line is written when its answer came: it was sent its elapsed time before.
    command.at = std::max(0.0, lineTime_ - command.seconds);
    drive.commands.push_back(std::move(command));
  }

  // The data fields of a completed command.
  void DataFields(const std::map<std::string, std::string_view>& f, Command* c,
                  std::size_t returned) {
    if (auto it = f.find("in-sha256"); it != f.end()) {
      if (c->direction != Direction::kIn) Bad("in-sha256 on a command without data in");
      c->inSha256 = Sha256(it->second, "in-sha256");
    }
    // Comes after in-sha256 because it relies on the hash just stored. The bytes are optional, but
    // when they are given they must be complete: a part of the returned data is refused.
    if (auto it = f.find("in-data"); it != f.end()) {
      if (c->inSha256.empty()) Bad("in-data without in-sha256");
      c->inData = HexRun(it->second, run_->dataLimit, "in-data");
      if (c->inData->size() != returned)
        Bad("in-data holds " + std::to_string(c->inData->size()) + " bytes, the command returned " +
            std::to_string(returned));
    }
    if (auto it = f.find("out-sha256"); it != f.end()) {
      if (c->direction != Direction::kOut) Bad("out-sha256 on a command without data out");
      c->outSha256 = Sha256(it->second, "out-sha256");
    }
  }

  // "handle=0x100 cdb=12 00 ... dir=in length=96"
  void PassThrough(std::string_view text) {
    const Parts p = Divide(text, 0, true);
    // The cdb contains blanks itself, so the request cannot be split into words as a whole. It is
    // cut at " cdb=" and " dir=" instead; the 5 skips " cdb=", and dirAt + 1 keeps "dir=" as the
    // start of the words that follow.
    const std::size_t cdbAt = p.request.find(" cdb=");
    const std::size_t dirAt = p.request.find(" dir=");
    if (cdbAt == std::string_view::npos || dirAt == std::string_view::npos || dirAt < cdbAt)
      Bad("a pass-through without cdb and dir");
    const std::string handle(Field(p.request.substr(0, cdbAt), "handle"));
    HexNumber(handle, UINT64_MAX, "handle");
    Command c;
    c.cdb = Cdb(p.request.substr(cdbAt + 5, dirAt - cdbAt - 5));
    const std::vector<std::string_view> request = Split(p.request.substr(dirAt + 1));
    if (request.size() != 2) Bad("a pass-through request is dir= and length=");
    c.direction = DirectionOf(Field(request[0], "dir"));
    c.length =
        static_cast<std::uint32_t>(Decimal(Field(request[1], "length"), 0xFFFFFFFF, "length"));
    c.seconds = *p.elapsed;

    const std::vector<std::string_view> words = Split(p.result);
    if (words.empty()) Bad("a pass-through without its outcome");
    if (words[0] == "failed") {
      if (words.size() < 2) Bad("a failed pass-through without its error");
      c.error = static_cast<std::uint32_t>(Decimal(Field(words[1], "error"), 0xFFFFFFFF, "error"));
      // Error 121 is filed as a command that got no answer, and its number is cleared, so that
      // CommandText shows it as "none" like an ASPI request that never finished. Other errors stay
      // as transport errors with their number.
      c.answer = c.error == 121 ? Answer::kNone : Answer::kTransport;
      if (c.answer == Answer::kNone) c.error = 0;
      DataFields(Fields(words, 2, {"out-sha256"}), &c, 0);
    } else if (words[0] == "ok") {
      const auto f = Fields(
          words, 1, {"status", "transferred", "sense", "in-sha256", "in-data", "out-sha256"});
      if (!f.count("status") || !f.count("transferred") || !f.count("sense"))
        Bad("a completed pass-through without status, transferred and sense");
      const std::uint64_t status = HexNumber(f.at("status"), 0xFF, "status");
      c.transferred =
          static_cast<std::uint32_t>(Decimal(f.at("transferred"), 0xFFFFFFFF, "transferred"));
      SenseOf(f.at("sense"), &c);
      // The program takes a command without a sense key for good, whatever the status.
      c.answer = status == 0 ? Answer::kGood : Answer::kCheck;
      if (c.transferred > c.length) Bad("more bytes transferred than the command's length");
      DataFields(f, &c, c.transferred);
      // Has to follow DataFields, which is what fills in inSha256.
      if (c.answer == Answer::kCheck && c.direction == Direction::kIn && !c.inSha256.empty())
        Bad("data returned with a check condition");
    } else {
      Bad("bad outcome " + Shown(words[0]));
    }
    // The handle is looked up only once the line has been read in full. It must have been opened
    // in this run with a drive's own path; '\0' in handles_ marks a handle of some other file.
    Drive& drive = DriveOfHandle(handle);
    AddCommand(drive, std::move(c));
  }

  Drive& DriveOfHandle(const std::string& handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) Bad("handle " + handle + " was not opened in this run");
    if (it->second == '\0') Bad("handle " + handle + " is not an optical drive's");
    return DriveByLetter(it->second);
  }

  // "ha=1 target=0 lun=0 cdb=... dir=in length=96"
  void AspiExec(std::string_view text) {
    // Divide is not used here because a polled request has no elapsed time, which Divide would
    // insist on. The time is therefore taken off separately in each case below.
    const std::size_t arrow = text.find(" -> ");
    if (arrow == std::string_view::npos) Bad("no \" -> \" in the line");
    const std::string_view request = text.substr(0, arrow);
    std::string_view result = text.substr(arrow + 4);
    const std::size_t cdbAt = request.find(" cdb=");
    const std::size_t dirAt = request.find(" dir=");
    if (cdbAt == std::string_view::npos || dirAt == std::string_view::npos || dirAt < cdbAt)
      Bad("an ASPI request without cdb and dir");
    const std::vector<std::string_view> address = Split(request.substr(0, cdbAt));
    if (address.size() != 3) Bad("an ASPI request names ha=, target= and lun=");
    const int ha = static_cast<int>(Decimal(Field(address[0], "ha"), 255, "ha"));
    const int target = static_cast<int>(Decimal(Field(address[1], "target"), 255, "target"));
    const int lun = static_cast<int>(Decimal(Field(address[2], "lun"), 255, "lun"));
    Command c;
    c.cdb = Cdb(request.substr(cdbAt + 5, dirAt - cdbAt - 5));
    const std::vector<std::string_view> rest = Split(request.substr(dirAt + 1));
    if (rest.size() != 2) Bad("an ASPI request is dir= and length=");
    c.direction = DirectionOf(Field(rest[0], "dir"));
    c.length = static_cast<std::uint32_t>(Decimal(Field(rest[1], "length"), 0xFFFFFFFF, "length"));

    // Requests that never completed: polled, or the program stopped waiting.
    for (const char* prefix :
         {"pending, polled", "wait timed out, ", "wait failed, ", "closed unwaited, "}) {
      // What follows the prefix is read as fields. For "wait timed out, status=0x00 elapsed=2.5s"
      // that leaves status=0x00 and 2.5 seconds. A polled request has no time, and its status may
      // be missing.
      if (!StartsWith(result, prefix)) continue;
      const bool polled = prefix[0] == 'p';
      std::string_view fields = result.substr(std::string_view(prefix).size());
      if (!polled) {
        const std::size_t at = fields.rfind(" elapsed=");
        if (at == std::string_view::npos) Bad("no elapsed time");
        c.seconds = Seconds(fields.substr(at + 9));
        fields = fields.substr(0, at);
      } else if (StartsWith(fields, " ")) {
        // Split refuses a leading blank, so the one after "pending, polled" is taken off first.
        fields.remove_prefix(1);
      }
      const auto f = Fields(Split(fields), 0, {"status", "out-sha256"});
      if (!polled && !f.count("status")) Bad("an unfinished request without its status");
      if (f.count("status")) HexNumber(f.at("status"), 0xFF, "status");
      DataFields(f, &c, 0);
      // The request is kept although it never completed, so that it holds its place in the drive's
      // list of commands. Its status is checked for form and then dropped.
      c.answer = Answer::kNone;
      AddCommand(DriveByAddress(ha, target, lun), std::move(c));
      return;
    }

    const std::size_t at = result.rfind(" elapsed=");
    if (at == std::string_view::npos) Bad("no elapsed time");
    c.seconds = Seconds(result.substr(at + 9));
    result = result.substr(0, at);
    const auto f =
        Fields(Split(result), 0,
               {"status", "hastat", "targstat", "sense", "in-sha256", "in-data", "out-sha256"});
    if (!f.count("status") || !f.count("hastat") || !f.count("targstat") || !f.count("sense"))
      Bad("a completed ASPI request without status, hastat, targstat and sense");
    const std::uint64_t status = HexNumber(f.at("status"), 0xFF, "status");
    const std::uint64_t hastat = HexNumber(f.at("hastat"), 0xFF, "hastat");
    const std::uint64_t targstat = HexNumber(f.at("targstat"), 0xFF, "targstat");
    SenseOf(f.at("sense"), &c);
    // Returns before DriveByAddress is called, so an address where nothing answered does not
    // become a drive of the run.
    if (status == 0x81 || status == 0x82) return;  // no adapter or no device at the address
    if (status == 0x01) {
      c.answer = Answer::kGood;
      // The line has no transferred count of its own, so a good request counts as having moved its
      // whole length, or 0 without a data direction. The data check further down uses the same
      // length.
      c.transferred = c.direction == Direction::kNone ? 0 : c.length;
      c.senseKey = c.asc = c.ascq = 0;
    } else if (status == 0x02) {
      c.answer = Answer::kNone;  // aborted by the manager after the elapsed time
      c.giveUpSeconds = c.seconds;
    } else if (status == 0x04 && hastat == 0 && targstat == 0x02) {
      // The sense bytes read above are kept here, as they are the answer itself. The good and
      // transport cases clear them.
      c.answer = Answer::kCheck;
    } else {
      c.answer = Answer::kTransport;
      c.senseKey = c.asc = c.ascq = 0;
    }
    DataFields(f, &c, c.answer == Answer::kGood ? c.length : 0);
    AddCommand(DriveByAddress(ha, target, lun), std::move(c));
  }

  // "\\.\D: access=0xC0000000 -> handle=0x100 device=sr0 ..." or "... -> failed error=5"
  void Open(std::string_view text) {
    const std::size_t accessAt = text.find(" access=0x");
    if (accessAt == std::string_view::npos) Bad("an open without access=");
    const std::string_view path = text.substr(0, accessAt);
    const Parts p = Divide(text, accessAt, false);
    const std::vector<std::string_view> words = Split(p.result);
    if (words.empty()) Bad("an open without its outcome");
    // Only the drives' own device files count; any other path only names the handle.
    char letter = '\0';
    // A drive's path is exactly six characters, as in \\.\D: with the letter at index 4 and the
    // colon at index 5. The letter is made a capital, so that \\.\d: and \\.\D: lead to the same
    // drive.
    if (path.size() == 6 && StartsWith(path, "\\\\.\\") && path[5] == ':' &&
        std::isalpha(static_cast<unsigned char>(path[4])))
      letter = static_cast<char>(std::toupper(static_cast<unsigned char>(path[4])));
    if (words[0] == "failed") {
      if (words.size() != 2) Bad("a failed open names its error");
      const auto error = Decimal(Field(words[1], "error"), 0xFFFFFFFF, "error");
      if (letter != '\0') {
        Drive& d = DriveByLetter(letter);
        // The first failed open of a drive decides its openError; later ones do not replace it. A
        // failed open also adds the drive to the run, even if nothing else is ever sent to it.
        if (d.openError == 0) d.openError = static_cast<std::uint32_t>(error);
      }
      return;
    }
    const std::string handle(Field(words[0], "handle"));
    HexNumber(handle, UINT64_MAX, "handle");
    // The key is the handle as written, so later lines must spell it the same way. Opening a
    // number that was used before replaces its letter. Other files are stored too, with '\0', so
    // that their lines can be told from those with a handle that was never opened.
    handles_[handle] = letter;
    if (letter != '\0') DriveByLetter(letter).opened = true;
  }

  void Close(std::string_view text) {
    const Parts p = Divide(text, 0, false);
    const std::string handle(Field(p.request, "handle"));
    HexNumber(handle, UINT64_MAX, "handle");
    const std::vector<std::string_view> words = Split(p.result);
    if (words.empty()) Bad("a close without its outcome");
    // A close that failed leaves the handle open, so later lines may still use it. Closing a
    // handle that is not in the map changes nothing.
    if (words[0] == "ok") handles_.erase(handle);
  }

  // "handle=0x100 code=0x41018 in=8 out=8 -> ok returned=8 reply=..." or the port-I/O driver's
  // "handle=0x100 code=0x95002414 SELECT-DEVICE ..."
  void Ioctl(std::string_view text) {
    const std::size_t arrow = text.find(" -> ");
    if (arrow == std::string_view::npos) Bad("no \" -> \" in the line");
    const std::vector<std::string_view> request = Split(text.substr(0, arrow));
    if (request.size() < 3) Bad("an IOCTL names handle=, code= and its fields");
    const std::string handle(Field(request[0], "handle"));
    HexNumber(handle, UINT64_MAX, "handle");
    const std::uint64_t code = HexNumber(Field(request[1], "code"), 0xFFFFFFFF, "code");
    // The third word tells the two forms apart. The port-I/O form is counted and left before
    // Divide and the handle lookup, so it needs neither an elapsed time nor a handle opened in
    // this run.
    if (!StartsWith(request[2], "in=")) {
      ++run_->portIoLines;  // a code of the port-I/O driver, by its name
      return;
    }
    const Parts p = Divide(text, 0, true);
    const std::vector<std::string_view> words = Split(p.result);
    if (words.empty()) Bad("an IOCTL without its outcome");
    const bool ok = words[0] == "ok";
    std::vector<std::uint8_t> reply;
    if (ok) {
      const auto f = Fields(words, 1, {"returned", "reply"});
      if (!f.count("returned")) Bad("a completed IOCTL without returned=");
      const auto returned = Decimal(f.at("returned"), 0xFFFFFFFF, "returned");
      if (f.count("reply")) reply = HexRun(f.at("reply"), run_->dataLimit, "reply");
      // A missing reply is accepted in two cases: nothing was returned, or more was returned than
      // the data limit. With a limit of 256, returned=300 may stand without a reply, while
      // returned=8 needs 16 hex digits.
      if (reply.size() != returned && !(reply.empty() && returned > run_->dataLimit))
        Bad("reply= does not hold the bytes returned");
    } else if (words[0] != "failed") {
      Bad("bad outcome " + Shown(words[0]));
    }
    auto it = handles_.find(handle);
    if (it == handles_.end()) Bad("handle " + handle + " was not opened in this run");
    if (it->second == '\0') return;
    Drive& drive = DriveByLetter(it->second);
    // The first query decides, even when it failed: addressQueried is set either way, and later
    // answers are ignored. A successful answer must hold at least 8 bytes.
    if (code == 0x41018 && !drive.addressQueried) {  // the SCSI address
      drive.addressQueried = true;
      drive.addressRefused = !ok;
      if (ok && reply.size() < 8)
        Bad("an address answer of " + std::to_string(reply.size()) + " bytes");
      drive.addressReply = reply;
    } else if (code == 0x2D1400 && ok && !drive.descriptor) {  // the storage descriptor
      if (reply.size() < 8 || reply.size() > 1024)
        Bad("a descriptor of " + std::to_string(reply.size()) + " bytes");
      drive.descriptor = reply;
    }
  }

  void Os(std::string_view text) {
    const Parts p = Divide(text, 0, false);
    const std::vector<std::string_view> words = Split(p.result);
    if (words.empty()) Bad("an OS line without its answer");
    const std::string_view what = p.request.substr(0, p.request.find(' '));
    // Handled before the outcome is checked, because its answer is a bare number with neither "ok"
    // nor "failed" in front.
    if (what == "CODE-PAGE") {
      if (words.size() != 1) Bad("a code page is one number");
      run_->codePage = static_cast<std::uint32_t>(Decimal(words[0], 65535, "code page"));
      return;
    }
    if (words[0] == "failed") return;  // the program saw a failure; the machine's default stands
    if (words[0] != "ok") Bad("bad outcome " + Shown(words[0]));
    if (what == "VERSION") {
      const auto f = Fields(words, 1, {"family", "platform", "major", "minor", "build"});
      if (!f.count("family")) Bad("a version without family=");
      const std::string_view family = f.at("family");
      if (family != "NT" && family != "9x" && family != "other") Bad("bad family " + Shown(family));
      // "other" is a valid answer but leaves the run's family as it was, so it does not replace
      // one set earlier.
      if (family != "other") run_->family = std::string(family);
    } else if (what == "CHECK-MEMBERSHIP") {
      const auto f = Fields(words, 1, {"member"});
      if (!f.count("member") || (f.at("member") != "yes" && f.at("member") != "no"))
        Bad("a membership answer is member=yes or member=no");
      run_->administrator = f.at("member") == "yes";
    } else if (what == "ADJUST-PRIVILEGES") {
      const auto f = Fields(words, 1, {"error"});
      if (!f.count("error")) Bad("a privilege answer without error=");
      const auto error = Decimal(f.at("error"), 0xFFFFFFFF, "error");
      // Lines without disable-all=0 are checked for form but leave the privilege alone. When
      // several lines carry it, the last one counts, and error=0 means the privilege was granted.
      if (p.request.find("disable-all=0") != std::string_view::npos)
        run_->shutdownPrivilege = error == 0;
    } else if (what == "POWER-STATUS") {
      const auto f = Fields(words, 1, {"ac", "battery-flag", "percent"});
      if (!f.count("ac") || !f.count("battery-flag") || !f.count("percent"))
        Bad("a power status without ac=, battery-flag= or percent=");
      run_->acLine = static_cast<std::uint32_t>(Decimal(f.at("ac"), 255, "ac"));
      run_->batteryFlag = static_cast<std::uint32_t>(Decimal(f.at("battery-flag"), 255, "flag"));
      run_->batteryPercent = static_cast<std::uint32_t>(Decimal(f.at("percent"), 255, "percent"));
    } else if (what != "EXIT-WINDOWS" && what != "KEEP-UP") {
      Bad("unknown OS line " + Shown(what));
    }
  }

  static char RootLetter(std::string_view root) {
    if (root.size() == 3 && root[1] == ':' && root[2] == '\\' &&
        std::isalpha(static_cast<unsigned char>(root[0])))
      return static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
    return '\0';
  }

  void LogicalDrives(std::string_view text) {
    if (!StartsWith(text, "->")) Bad("a drive list without \"->\"");
    // Divide cannot be used: with no request in front, Line has already taken the blank before the
    // arrow, and " -> " would not be found.
    text.remove_prefix(2);
    if (text == " (none)") return;
    if (text.empty()) Bad("an empty drive list");
    if (text[0] != ' ') Bad("bad drive list " + Shown(text));
    for (std::string_view root : Split(text.substr(1))) {
      const char letter = RootLetter(root);
      if (letter == '\0') continue;  // not a drive letter: the machine file cannot hold it
      bool known = false;
      for (const LogicalDrive& d : run_->logicalDrives) known |= d.letter == letter;
      // Drives listed again are not added twice and keep the type they have. A new one starts
      // without a type, which DriveType fills in later.
      if (!known && run_->logicalDrives.size() < 26) run_->logicalDrives.push_back({letter, {}});
    }
  }

  void DriveType(std::string_view text) {
    const Parts p = Divide(text, 0, false);
    const auto type = static_cast<std::uint32_t>(Decimal(p.result, 0xFFFFFFFF, "drive type"));
    const char letter = RootLetter(p.request);
    if (letter == '\0') return;
    for (LogicalDrive& d : run_->logicalDrives) {
      if (d.letter == letter) {
        // The first answer for a letter is kept. A letter that was never listed is added below
        // together with its type, so the two kinds of line may come in either order.
        if (!d.type) d.type = type;
        return;
      }
    }
    if (run_->logicalDrives.size() < 26) run_->logicalDrives.push_back({letter, type});
  }

  void Aspi(std::string_view text) {
    const Parts p = Divide(text, 0, false);
    const std::vector<std::string_view> request = Split(p.request);
    const std::vector<std::string_view> words = Split(p.result);
    if (request.empty() || words.empty()) Bad("an ASPI line without request or answer");
    if (request[0] == "SUPPORT-INFO") {
      if (words.size() != 1) Bad("the support information is one number");
      run_->aspiSupportInfo = static_cast<std::uint32_t>(HexNumber(words[0], 0xFFFFFFFF, "value"));
    } else if (request[0] == "HA-INQUIRY") {
      if (request.size() != 2) Bad("an adapter inquiry names ha=");
      const auto ha = Decimal(Field(request[1], "ha"), 255, "ha");
      const auto f = Fields(words, 0, {"status", "adapters"});
      if (!f.count("status") || !f.count("adapters")) Bad("an adapter inquiry without its answer");
      const auto status = HexNumber(f.at("status"), 0xFF, "status");
      const auto adapters = Decimal(f.at("adapters"), 255, "adapters");
      // Only a successful inquiry of adapter 0 sets the number of adapters, and only once;
      // inquiries of other adapters are checked for form and otherwise ignored.
      if (ha == 0 && status == 0x01 && !run_->aspiAdapters)
        run_->aspiAdapters = static_cast<int>(adapters);
    } else if (request[0] == "GET-DEV-TYPE") {
      if (request.size() != 4) Bad("a device type request names ha=, target= and lun=");
      const int ha = static_cast<int>(Decimal(Field(request[1], "ha"), 255, "ha"));
      const int target = static_cast<int>(Decimal(Field(request[2], "target"), 255, "target"));
      const int lun = static_cast<int>(Decimal(Field(request[3], "lun"), 255, "lun"));
      const auto f = Fields(words, 0, {"status", "type"});
      if (!f.count("status") || !f.count("type")) Bad("a device type request without its answer");
      const auto status = HexNumber(f.at("status"), 0xFF, "status");
      const auto type = Decimal(f.at("type"), 255, "type");
      // The call is made for its side effect: it adds the drive to the run if it is not there yet,
      // so a drive that was found but never sent a command is still known. The reference it
      // returns is not needed.
      if (status == 0x01 && type == 5) DriveByAddress(ha, target, lun);
    } else if (request[0] != "COMMAND") {
      Bad("unknown ASPI line " + Shown(request[0]));
    }
  }

  Trace* trace_;
  // Null until the first version line. The functions that read the other kinds of line use it
  // without a check, because Line does not reach them before a run exists.
  TraceRun* run_ = nullptr;
  std::size_t number_ = 0;
  double lineTime_ = 0;  // the current line's time
  std::size_t commands_ = 0;
  std::map<std::string, char> handles_;  // open handles: the drive letter, '\0' for others
};

}  // namespace

// Gives back the words that DirectionOf reads, with "none" for anything that is neither in nor
// out.
std::string DirectionName(Direction direction) {
  switch (direction) {
    case Direction::kIn:
      return "in";
    case Direction::kOut:
      return "out";
    default:
      return "none";
  }
}

// Returns false with the error text at the first line that does not fit the format. The trace then
// still holds what was read before that line, so callers should use it only after true. A run of
// an unreadable version is no error here; ChooseRun refuses it when it is picked.
bool ReadTrace(std::string_view text, Trace* trace, std::string* error) {
  *trace = Trace();
  if (text.size() > kMaxTraceBytes) {
    *error = "the trace is larger than " + std::to_string(kMaxTraceBytes / (1024 * 1024)) + " MiB";
    return false;
  }
  Reader reader(trace);
  std::size_t number = 0;
  std::size_t at = 0;
  try {
    while (at < text.size()) {
      ++number;
      std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(at, end - at);
      // After a last line without a newline this is one past the end of the text, which ends the
      // loop.
      at = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() > kMaxLineBytes)
        Bad("longer than " + std::to_string(kMaxLineBytes) + " bytes");
      // Skipped only after the count has gone up, so the numbers in errors and commands match
      // those an editor shows.
      if (line.empty()) continue;
      reader.Line(number, line);
    }
  } catch (const BadLine& bad) {
    *error = "line " + std::to_string(number) + ": " + bad.what;
    return false;
  }
  return true;
}

// Runs count from 1, and 0 stands for the last one: of three runs, 0 picks index 2 and 2 picks
// index 1. The empty trace is refused first, as size() - 1 would wrap around there. *chosen is set
// only on success and points into the trace, which must outlive it and stay unchanged.
bool ChooseRun(const Trace& trace, std::size_t run, const TraceRun** chosen, std::string* error) {
  if (trace.runs.empty()) {
    *error = trace.unversionedLines > 0
                 ? "the trace has no version line: it was written before trace version " +
                       std::to_string(kOldestReadableVersion) +
                       " and holds no drive data to replay; ask for a trace written by a newer "
                       "program"
                 : "the trace is empty";
    return false;
  }
  if (run > trace.runs.size()) {
    *error = "the trace holds " + std::to_string(trace.runs.size()) + " runs, not " +
             std::to_string(run);
    return false;
  }
  const TraceRun& r = trace.runs[run == 0 ? trace.runs.size() - 1 : run - 1];
  if (!Readable(r.version)) {
    *error = "run " + std::to_string(run == 0 ? trace.runs.size() : run) + " is trace version " +
             std::to_string(r.version) + "; this tool reads trace versions " +
             std::to_string(kOldestReadableVersion) + " to " +
             std::to_string(kNewestReadableVersion);
    return false;
  }
  *chosen = &r;
  return true;
}

namespace {

// The label is what matches a drive of one trace with the same drive of another, so it is built
// from the letter or the address alone.
std::string DriveLabel(const Drive& d) {
  return d.aspi ? "ha=" + std::to_string(d.hostAdapter) + " target=" + std::to_string(d.target) +
                      " lun=" + std::to_string(d.lun)
                : std::string(1, d.letter) + ":";
}

// Sorted by label, so the order in which a trace first named its drives does not matter. The order
// is that of text: "ha=10" comes before "ha=2". The pointers lead into the run, which must outlive
// the result.
std::vector<std::pair<std::string, const Drive*>> DrivesByLabel(const TraceRun& run) {
  std::vector<std::pair<std::string, const Drive*>> drives;
  for (const Drive& d : run.drives) drives.emplace_back(DriveLabel(d), &d);
  std::sort(drives.begin(), drives.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return drives;
}

// "cdb=12 00 ... dir=in length=96 -> good transferred=96 in-sha256=...".
std::string CommandText(const Command& c) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "cdb=";
  for (std::size_t i = 0; i < c.cdb.size(); ++i) {
    if (i > 0) out += ' ';
    // The high half of the byte is written first: 0x4A gives '4' from the shift and 'a' from the
    // mask.
    out += kDigits[c.cdb[i] >> 4];
    out += kDigits[c.cdb[i] & 15];
  }
  out += " dir=" + DirectionName(c.direction) + " length=" + std::to_string(c.length) + " -> ";
  switch (c.answer) {
    case Answer::kGood:
      out += "good transferred=" + std::to_string(c.transferred);
      break;
    case Answer::kCheck: {
      char sense[16];
      std::snprintf(sense, sizeof sense, "%X/%02X/%02X", c.senseKey, c.asc, c.ascq);
      out += std::string("check ") + sense;
      break;
    }
    case Answer::kTransport:
      out += "transport error=" + std::to_string(c.error);
      break;
    case Answer::kNone:
      out += "none";
      break;
  }
  if (!c.inSha256.empty()) out += " in-sha256=" + c.inSha256;
  if (!c.outSha256.empty()) out += " out-sha256=" + c.outSha256;
  return out;
}

// A command as text, with the trace line it came from kept apart, so that the line can be reported
// without taking part in the comparison.
struct Listed {
  std::string text;
  std::size_t line = 0;
};

// A drive's commands, a poll repeated with the same answer listed once.
std::vector<Listed> Folded(const Drive& d) {
  std::vector<Listed> out;
  for (const Command& c : d.commands) {
    std::string text = CommandText(c);
    const bool poll = !c.cdb.empty() && (c.cdb[0] == 0x00 || c.cdb[0] == 0x4A);
    // Only the entry listed last is compared, so repeats fold only when they follow each other
    // directly: polls A A B A become A B A. The first line number is kept. This lets two runs
    // match even if one polled more often while waiting.
    if (poll && !out.empty() && out.back().text == text) continue;
    out.push_back({std::move(text), c.line});
  }
  return out;
}

}  // namespace

// Lists the commands unfolded, repeated polls included, one per line and grouped by drive. A drive
// without commands leaves no line.
std::string CommandList(const TraceRun& run) {
  std::string out;
  for (const auto& [label, drive] : DrivesByLabel(run))
    for (const Command& c : drive->commands) out += label + " " + CommandText(c) + "\n";
  return out;
}

// Drives are compared one after the other in label order, so the first difference is the one under
// the lowest label and not necessarily the earliest in time. An empty result means that no
// difference was found.
std::string FirstDifference(const TraceRun& user, const TraceRun& replayed) {
  const auto userDrives = DrivesByLabel(user);
  const auto replayDrives = DrivesByLabel(replayed);
  static const std::vector<Listed> kNone;
  std::vector<std::string> labels;
  for (const auto& [label, drive] : userDrives) labels.push_back(label);
  for (const auto& [label, drive] : replayDrives)
    if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
  std::sort(labels.begin(), labels.end());
  auto commandsOf = [](const auto& drives, const std::string& label) {
    for (const auto& [l, drive] : drives)
      if (l == label) return Folded(*drive);
    // A drive that one trace lacks counts as a drive without commands. It makes a difference only
    // if the other trace sent it something.
    return kNone;
  };
  for (const std::string& label : labels) {
    const std::vector<Listed> a = commandsOf(userDrives, label);
    const std::vector<Listed> b = commandsOf(replayDrives, label);
    // Runs to the end of the longer list, so a missing or surplus command at the end is found too.
    // With 3 user commands and 2 equal ones in the replay, i = 2 reports command 3, and the
    // replay's side reads "no more commands".
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
      if (i < a.size() && i < b.size() && a[i].text == b[i].text) continue;
      auto shown = [&](const std::vector<Listed>& list, const char* whose) {
        return i < list.size() ? std::string(whose) + " line " + std::to_string(list[i].line) +
                                     ": " + list[i].text + "\n"
                               : std::string(whose) + ": no more commands\n";
      };
      return "drive " + label + ", command " + std::to_string(i + 1) +
             " (a repeated poll counted once):\n" + shown(a, "  user's trace") +
             shown(b, "  replay's trace");
    }
  }
  return "";
}

}  // namespace replay
