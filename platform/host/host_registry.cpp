// The registry as one text file per hive:
//   key "SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce"
//   value "CVFWUpdate" "C:\zephyr.exe /CVCHECK 0 KM0M"
// Strings are quoted; a backslash, a quote and every byte outside printable ASCII are escaped
// (\\, \", \xHH), so any byte string survives. Every change rereads the file under an
// exclusive lock and replaces it atomically.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/file_safety.h"
#include "platform/host/errors.h"
#include "platform/host/host_services.h"
#include "platform/trace.h"

namespace platform::host {
namespace {

// Keeps registry hives as text and serves them through numeric handles. A handle stands only for a
// hive and a key path, so no file stays open or locked between calls. Each read or write of values
// resolves the handle with FindOpen, holds the hive's lock file through a LockedHive, and loads
// and parses the whole hive; a change edits that copy and stores it back while the lock is still
// held. The mutex covers only the handle table, and the lock file is what orders concurrent
// callers, in this process or another.
struct Value {
  std::string name;
  std::string data;
};
// The path is full, from the hive's root, and parent keys need no record of their own. Values stay
// in file order.
struct Key {
  std::string path;
  std::vector<Value> values;
};
using HiveContent = std::vector<Key>;

// Compares byte by byte without regard to case, so RunOnce equals RUNONCE.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y && std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// "a\\b\\" -> "a\\b"; false for an empty component or a leading backslash.
bool NormalKeyPath(const std::string& path, std::string* normal) {
  std::string p = path;
  while (!p.empty() && p.back() == '\\') p.pop_back();
  // An empty result is allowed and names the hive's root, which KeyExists accepts.
  if (!p.empty() && (p.front() == '\\' || p.find("\\\\") != std::string::npos)) return false;
  *normal = p;
  return true;
}

void Quote(const std::string& text, std::string* out) {
  static const char kHex[] = "0123456789ABCDEF";
  *out += '"';
  // A line feed is written as \x0A, so an entry never spans lines, which Parse relies on when it
  // splits at line ends. Unsigned bytes keep c >> 4 within 0 to 15.
  for (unsigned char c : text) {
    if (c == '\\' || c == '"') {
      *out += '\\';
      *out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7F) {
      *out += static_cast<char>(c);
    } else {
      *out += "\\x";
      *out += kHex[c >> 4];
      *out += kHex[c & 0xF];
    }
  }
  *out += '"';
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads one quoted string at `*pos`, skipping blanks before it.
bool Unquote(const std::string& line, std::size_t* pos, std::string* text) {
  // The caller's position moves only on success, to just past the closing quote, so a second call
  // reads the next string of the line.
  std::size_t i = *pos;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i >= line.size() || line[i] != '"') return false;
  text->clear();
  for (++i; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      *pos = i + 1;
      return true;
    }
    if (c != '\\') {
      *text += c;
      continue;
    }
    if (++i >= line.size()) return false;
    if (line[i] == '\\' || line[i] == '"') {
      *text += line[i];
    } else if (line[i] == 'x' && i + 2 < line.size() && HexDigit(line[i + 1]) >= 0 &&
               HexDigit(line[i + 2]) >= 0) {
      *text += static_cast<char>(HexDigit(line[i + 1]) * 16 + HexDigit(line[i + 2]));
      // For \x4B, i stands on the x: the digits give 4 * 16 + 11 = 75, the letter K, and the
      // loop's own step then passes the B.
      i += 2;
    } else {
      return false;
    }
  }
  return false;
}

bool OnlyBlanks(const std::string& line, std::size_t pos) {
  return line.find_first_not_of(' ', pos) == std::string::npos;
}

// Each key line opens a record, and the value lines after it go to that record. Empty lines and
// those starting with # are skipped. Any other line fails the whole parse, so a damaged file is
// not half read and then stored back with entries missing.
bool Parse(const std::string& content, HiveContent* hive) {
  hive->clear();
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    std::size_t pos;
    if (line.compare(0, 4, "key ") == 0) {
      pos = 4;
      Key key;
      if (!Unquote(line, &pos, &key.path) || !OnlyBlanks(line, pos)) return false;
      hive->push_back(std::move(key));
    } else if (line.compare(0, 6, "value ") == 0 && !hive->empty()) {
      pos = 6;
      Value value;
      if (!Unquote(line, &pos, &value.name) || !Unquote(line, &pos, &value.data) ||
          !OnlyBlanks(line, pos)) {
        return false;
      }
      hive->back().values.push_back(std::move(value));
    } else {
      return false;
    }
  }
  return true;
}

std::string Format(const HiveContent& hive) {
  std::string out = "# zephyr registry\n";
  for (const Key& key : hive) {
    out += "key ";
    Quote(key.path, &out);
    out += '\n';
    for (const Value& value : key.values) {
      out += "value ";
      Quote(value.name, &out);
      out += ' ';
      Quote(value.data, &out);
      out += '\n';
    }
  }
  return out;
}

// A hive file held under its lock file for the length of one operation.
class LockedHive {
 public:
  LockedHive(const std::string& dir, const std::string& file, bool exclusive) : file_(file) {
    if (!MakeDirectories(dir)) {
      error_ = ErrorFromErrno(errno);
      return;
    }
    // The lock sits on a file of its own because Store replaces the hive file: a lock on the
    // replaced file would not stop someone who opens the new one.
    lock_ = ::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_ < 0 || ::flock(lock_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      error_ = ErrorFromErrno(errno);
    }
  }
  ~LockedHive() {
    // Closing the descriptor releases the lock; the lock file itself stays for the next user.
    if (lock_ >= 0) ::close(lock_);
  }
  std::uint32_t error() const { return error_; }

  // A missing file is an empty hive; a file that does not parse is left alone and fails.
  bool Load(HiveContent* hive) {
    if (error_ != kErrorSuccess) return Fail(error_);
    int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      hive->clear();
      return errno == ENOENT ? true : FailWithErrno(errno);
    }
    std::string content;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) content.append(buffer, n);
    // Saved before close, which may change errno.
    int readError = n < 0 ? errno : 0;
    ::close(fd);
    if (readError != 0) return FailWithErrno(readError);
    if (!Parse(content, hive)) return Fail(kErrorGenFailure);
    return true;
  }

  // Replaces the hive through a temporary file beside it (platform::ReplaceFile).
  bool Store(const HiveContent& hive) {
    if (!platform::ReplaceFile(file_, Format(hive), 0600)) return FailWithErrno(errno);
    return true;
  }

 private:
  std::string file_;
  int lock_ = -1;
  std::uint32_t error_ = kErrorSuccess;
};

// Finds only a key with a record of its own, so it can give null for a path KeyExists accepts. The
// pointer may go stale when a key is added to the hive.
Key* FindKey(HiveContent& hive, const std::string& path) {
  for (Key& key : hive) {
    if (SameName(key.path, path)) return &key;
  }
  return nullptr;
}

// A key exists when it was created or when one of its subkeys was.
bool KeyExists(const HiveContent& hive, const std::string& path) {
  if (path.empty()) return true;
  for (const Key& key : hive) {
    if (SameName(key.path, path)) return true;
    // The backslash test keeps SOFTWARE\Micro from counting as a parent of SOFTWARE\Microsoft: the
    // character at index 14 there is an s.
    if (key.path.size() > path.size() && key.path[path.size()] == '\\' &&
        SameName(key.path.substr(0, path.size()), path)) {
      return true;
    }
  }
  return false;
}

}  // namespace

HostRegistry::HostRegistry(std::string localMachineDir, std::string currentUserDir,
                           std::optional<RunOnceAutostart> runOnce)
    : localMachineDir_(std::move(localMachineDir)),
      currentUserDir_(std::move(currentUserDir)),
      runOnce_(std::move(runOnce)) {}

std::string HostRegistry::HiveFile(Hive hive) const {
  return hive == Hive::kLocalMachine ? localMachineDir_ + "/HKEY_LOCAL_MACHINE.reg"
                                     : currentUserDir_ + "/HKEY_CURRENT_USER.reg";
}

bool HostRegistry::Open(Hive hive, const std::string& path, bool create, Handle* key) {
  std::string normal;
  if (key == nullptr || !NormalKeyPath(path, &normal)) return Fail(kErrorInvalidParameter);
  const std::string& dir = hive == Hive::kLocalMachine ? localMachineDir_ : currentUserDir_;
  // Only creating may write, so plain opening takes the shared lock and does not hold up other
  // readers.
  LockedHive file(dir, HiveFile(hive), create);
  HiveContent content;
  if (!file.Load(&content)) return false;
  if (!KeyExists(content, normal)) {
    if (!create) return Fail(kErrorFileNotFound);
    content.push_back(Key{normal, {}});
    if (!file.Store(content)) return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  *key = next_++;
  open_[*key] = OpenKeyEntry{hive, normal};
  SetLastError(kErrorSuccess);
  return true;
}

bool HostRegistry::CreateKey(Hive hive, const std::string& path, Handle* key) {
  return Open(hive, path, true, key);
}

bool HostRegistry::OpenKey(Hive hive, const std::string& path, Handle* key) {
  return Open(hive, path, false, key);
}

// Copies the entry out, so the mutex is not held during file work and a concurrent CloseKey does
// not disturb the copy.
bool HostRegistry::FindOpen(Handle key, OpenKeyEntry* entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = open_.find(key);
  if (it == open_.end()) return Fail(kErrorInvalidHandle);
  *entry = it->second;
  return true;
}

bool HostRegistry::SetString(Handle key, const std::string& name, const std::string& value) {
  OpenKeyEntry entry;
  if (!FindOpen(key, &entry)) return false;
  // Only run-once keys of the local machine hive are checked, and only when a RunOnceAutostart was
  // given. Both steps come before the hive is touched, so a refusal leaves the stored value as it
  // was.
  if (runOnce_ && entry.hive == Hive::kLocalMachine && IsRunOnceKey(entry.path)) {
    // What the runner will start, perhaps as root, must be a program that only root (or, in a
    // user's own registry, that user) can change.
    const uid_t owner = runOnce_->registryDir == kMachineRegistryDir ? 0 : ::geteuid();
    std::string why;
    if (!TrustedRunOnceProgram(value, owner, &why)) {
      AddTraceNote("run-once refused: " + why);
      return Fail(kErrorAccessDenied);
    }
    // A run-once value is stored only when something will run it at the next session start.
    if (!InstallRunOnceEntry(*runOnce_)) {
      // Kept before strings are built and the trace is written, as either may change errno.
      const int error = errno;
      AddTraceNote(runOnce_->runner.empty()
                       ? "run-once: no runner that only root (or this user) may change"
                       : "run-once: cannot write the autostart entry in " + runOnce_->autostartDir +
                             ": " + std::strerror(error));
      return FailWithErrno(error);
    }
  }
  const std::string& dir = entry.hive == Hive::kLocalMachine ? localMachineDir_ : currentUserDir_;
  LockedHive file(dir, HiveFile(entry.hive), true);
  HiveContent content;
  if (!file.Load(&content)) return false;
  Key* stored = FindKey(content, entry.path);
  // The key may exist only through its subkeys, or be gone from the file since it was opened;
  // either way it gets a record now.
  if (stored == nullptr) {
    content.push_back(Key{entry.path, {}});
    stored = &content.back();
  }
  bool replaced = false;
  bool changed = false;
  // Goes through all values, so duplicates in the file that differ only in case all get the new
  // data. The stored name keeps its old spelling.
  for (Value& v : stored->values) {
    if (SameName(v.name, name)) {
      changed = changed || v.data != value;
      v.data = value;
      replaced = true;
    }
  }
  if (!replaced) stored->values.push_back(Value{name, value});
  // An unchanged value is not written again.
  if ((changed || !replaced) && !file.Store(content)) return false;
  SetLastError(kErrorSuccess);
  return true;
}

bool HostRegistry::GetString(Handle key, const std::string& name, std::string* value) {
  OpenKeyEntry entry;
  if (!FindOpen(key, &entry)) return false;
  if (value == nullptr) return Fail(kErrorInvalidParameter);
  const std::string& dir = entry.hive == Hive::kLocalMachine ? localMachineDir_ : currentUserDir_;
  LockedHive file(dir, HiveFile(entry.hive), false);
  HiveContent content;
  if (!file.Load(&content)) return false;
  if (Key* stored = FindKey(content, entry.path)) {
    for (const Value& v : stored->values) {
      if (SameName(v.name, name)) {
        *value = v.data;
        SetLastError(kErrorSuccess);
        return true;
      }
    }
  }
  // Reached for a missing value and for a missing key alike; the caller's string is left
  // untouched.
  return Fail(kErrorFileNotFound);
}

bool HostRegistry::DeleteValue(Handle key, const std::string& name) {
  OpenKeyEntry entry;
  if (!FindOpen(key, &entry)) return false;
  const std::string& dir = entry.hive == Hive::kLocalMachine ? localMachineDir_ : currentUserDir_;
  LockedHive file(dir, HiveFile(entry.hive), true);
  HiveContent content;
  if (!file.Load(&content)) return false;
  Key* stored = FindKey(content, entry.path);
  if (stored == nullptr) return Fail(kErrorFileNotFound);
  auto& values = stored->values;
  auto before = values.size();
  std::erase_if(values, [&name](const Value& v) { return SameName(v.name, name); });
  // Nothing removed means no such value, and the file is not rewritten. Removing the last value
  // keeps the key's record, so the key still exists.
  if (values.size() == before) return Fail(kErrorFileNotFound);
  if (!file.Store(content)) return false;
  SetLastError(kErrorSuccess);
  return true;
}

bool HostRegistry::ValueNames(Handle key, std::vector<std::string>* names) {
  OpenKeyEntry entry;
  if (!FindOpen(key, &entry)) return false;
  if (names == nullptr) return Fail(kErrorInvalidParameter);
  const std::string& dir = entry.hive == Hive::kLocalMachine ? localMachineDir_ : currentUserDir_;
  LockedHive file(dir, HiveFile(entry.hive), false);
  HiveContent content;
  if (!file.Load(&content)) return false;
  names->clear();
  // A key without a record of its own has no values, which gives an empty list and success.
  if (Key* stored = FindKey(content, entry.path)) {
    for (const Value& v : stored->values) names->push_back(v.name);
  }
  SetLastError(kErrorSuccess);
  return true;
}

// Forgets the handle only; changes were already stored by the calls that made them.
bool HostRegistry::CloseKey(Handle key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_.erase(key) == 0) return Fail(kErrorInvalidHandle);
  return true;
}

}  // namespace platform::host
