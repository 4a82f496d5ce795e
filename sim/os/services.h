// The services of the simulated machine, as SimMachine holds them (internal to sim/os).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/power.h"
#include "platform/scsi.h"
#include "platform/types.h"
#include "sim/os/port_io.h"
#include "sim/os/sim_machine.h"

namespace sim::os {

// The binding implements the platform's interfaces; their names are used unqualified here.
using namespace ::platform;

// Provides the simulated machine's Windows-like services in memory and assembles them into one
// aggregate built from a machine configuration. A single simulated clock drives the sleeps,
// events, disc drives, calendar and power records, so they all share one time line. Parts that
// depend on others receive references to them, or to the whole aggregate, which makes the order of
// construction matter. Failures follow the Windows pattern: a false, zero or failed-wait result,
// usually with the reason left in SetLastError. Records and handle tables that change while the
// machine runs sit behind a mutex in their own class, and snapshot methods return copies taken
// under it.
inline constexpr std::uint32_t kErrorNoSuchPrivilege = 1313;

// Adapts the simulated clock to the platform interface: it converts units and turns the clock's
// plain failure results into a last-error code. The inner clock is a public member because the
// other services are given it directly.
class SimClock : public platform::Clock {
 public:
  SimClock(double speed, bool counterPresent) : clock(speed), counterPresent_(counterPresent) {}
  bool QueryPerformanceFrequency(std::int64_t* frequency) override {
    if (!counterPresent_) return false;
    *frequency = 10'000'000;
    return true;
  }
  // One tick is 100 ns, which matches the 10 MHz reported by QueryPerformanceFrequency; the two
  // must change together. At 1,000,000 ns the count is 10,001. The added 1 cancels out when two
  // counts are subtracted.
  bool QueryPerformanceCounter(std::int64_t* count) override {
    if (!counterPresent_) return false;
    *count = clock.Nanos() / 100 + 1;  // never 0: a stopwatch reads 0 as "not running"
    return true;
  }
  void Sleep(std::uint32_t milliseconds) override {
    // The cast comes before the multiplication because the product outgrows 32 bits quickly: 5000
    // ms is already 5,000,000,000 ns.
    clock.Sleep(static_cast<std::int64_t>(milliseconds) * 1'000'000LL);
  }
  Handle CreateEvent(bool manualReset, bool initialState) override {
    return clock.CreateEvent(manualReset, initialState);
  }
  bool SetEvent(Handle event) override { return Check(clock.SetEvent(event)); }
  bool ResetEvent(Handle event) override { return Check(clock.ResetEvent(event)); }
  std::uint32_t WaitForSingleObject(Handle event, std::uint32_t milliseconds) override {
    std::uint32_t result = clock.WaitForEvent(event, milliseconds);
    // Only a failed wait touches the last error; any other result, such as a timeout, leaves it as
    // it was.
    if (result == kWaitFailed) SetLastError(kErrorInvalidHandle);
    return result;
  }
  bool CloseEvent(Handle event) override { return Check(clock.CloseEvent(event)); }
  std::int64_t MachineNanos() override { return clock.Nanos(); }
  void BeginIdle(std::int64_t until) override { clock.BeginIdle(until); }
  void EndIdle(std::int64_t until) override { clock.EndIdle(until); }
  std::int64_t RealNanos(std::int64_t machineNanos) override {
    return clock.RealNanos(machineNanos);
  }

  ::sim::Clock clock;

 private:
  // Passes the result through and sets the error on failure only, so a successful call keeps the
  // last error of an earlier one.
  static bool Check(bool ok) {
    if (!ok) SetLastError(kErrorInvalidHandle);
    return ok;
  }
  const bool counterPresent_;
};

// What an open handle stands for. The drive and config pointers are borrowed, so what they point
// at has to outlive the handle.
struct OpenDevice {
  enum class Kind : std::uint8_t { kDrive, kPortDriver, kScsiPort };
  Kind kind = Kind::kDrive;
  ::sim::Drive* drive = nullptr;  // kDrive
  const ::sim::DriveConfig* config = nullptr;
  bool write = false;
};

class SimDevices : public Devices {
 public:
  SimDevices(SimMachine::Services& machine) : machine_(machine) {}
  Handle CreateFile(const char* path, std::uint32_t access, std::uint32_t share,
                    std::uint32_t disposition, std::uint32_t flags) override;
  bool DeviceIoControl(Handle device, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                       std::uint32_t outSize, std::uint32_t* returned) override;
  bool CloseHandle(Handle device) override;
  std::size_t Open() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_.size();
  }

 private:
  bool PassThrough(const OpenDevice& device, void* in, std::uint32_t inSize, void* out,
                   std::uint32_t outSize, std::uint32_t* returned);
  Handle Add(const OpenDevice& device);
  // The port-I/O driver's device: NT "\\.\MtkSys" while the service runs from a whole image,
  // 9x "\\.\mtkvxd.vxd" once the whole image is deployed in the system directory.
  bool PortDriverOpens();
  SimMachine::Services& machine_;
  mutable std::mutex mutex_;
  std::map<Handle, OpenDevice> open_;
  Handle next_ = 0x100;
};

// The letter table is filled in the constructor and not changed afterwards, so the queries read it
// without a lock.
class SimLogicalDrives : public LogicalDrives {
 public:
  explicit SimLogicalDrives(const ::sim::MachineConfig& config) {
    for (const auto& d : config.logicalDrives) types_[d.letter] = d.type;
    // Runs after the plain logical drives so that a letter named in both lists ends up as a
    // CD-ROM. A drive without a letter gets no entry.
    for (const auto& d : config.drives)
      if (d.letter != '\0') types_[d.letter] = kDriveCdrom;
  }
  // Builds a list of roots, each ended by a NUL, with one more NUL after the last. Two drives make
  // 8 bytes, so the buffer must hold 9: success returns 8, a shorter buffer is left untouched and
  // 9 is returned. A first call with length 0 therefore gives the size to allocate. Without drives
  // the result is a lone NUL and 0.
  std::uint32_t GetLogicalDriveStrings(std::uint32_t length, char* buffer) override {
    std::string list;
    for (const auto& [letter, type] : types_) list += std::string(1, letter) + ":\\" + '\0';
    if (length < list.size() + 1) return static_cast<std::uint32_t>(list.size() + 1);
    std::memcpy(buffer, list.data(), list.size());
    buffer[list.size()] = '\0';
    return static_cast<std::uint32_t>(list.size());
  }
  std::uint32_t GetDriveType(const char* root) override {
    if (root == nullptr || root[0] == '\0') return kDriveNoRootDir;
    const std::string text = root;
    // Accepts just "C:" and "C:\"; a longer path such as "C:\DIR" is not a root and is refused.
    if (text.size() < 2 || text[1] != ':' || (text.size() > 2 && text != text.substr(0, 2) + "\\"))
      return kDriveNoRootDir;
    // The letter is upper-cased here but stored as configured, so the configuration has to use
    // upper-case letters for this lookup to match.
    auto it = types_.find(static_cast<char>(std::toupper(static_cast<unsigned char>(text[0]))));
    return it == types_.end() ? kDriveNoRootDir : it->second;
  }

 private:
  std::map<char, std::uint32_t> types_;
};

class SimModules : public Modules {
 public:
  SimModules(SimMachine::Services& machine) : machine_(machine) {}
  Handle LoadLibrary(const char* name) override;
  void* GetProcAddress(Handle module, const char* name) override;
  bool FreeLibrary(Handle module) override;

 private:
  SimMachine::Services& machine_;
  std::mutex mutex_;
  std::map<Handle, std::string> loaded_;  // handle -> library ("wnaspi32", "advapi32")
  Handle next_ = 0x7000;
};

// Models the steps a program takes before a restart: open the token, look up the shutdown
// privilege, adjust it, then ask for the exit. Exit requests are kept as records that Requests
// returns.
class SimSecurity : public Security {
 public:
  SimSecurity(SimMachine::Services& machine) : machine_(machine) {}
  bool GetVersionEx(OsVersionInfo* info) override;
  // The same pseudo handle that Windows uses for the current process; it needs no closing.
  Handle GetCurrentProcess() override { return -1; }
  // The token is a fixed number with no state behind it, which is why CloseToken has nothing to
  // release.
  bool OpenProcessToken(Handle, std::uint32_t, Handle* token) override {
    *token = 0x5100;
    return true;
  }
  bool LookupPrivilegeValue(const char*, const char* name, Luid* luid) override {
    // The comparison is exact, including case; a null or different name fails and leaves luid
    // unwritten.
    if (name == nullptr || std::strcmp(name, "SeShutdownPrivilege") != 0) {
      SetLastError(kErrorNoSuchPrivilege);
      return false;
    }
    luid->LowPart = 19;
    luid->HighPart = 0;
    return true;
  }
  bool AdjustTokenPrivileges(Handle, bool disableAll, TokenPrivileges* newState, std::uint32_t,
                             TokenPrivileges*, std::uint32_t*) override;
  bool CloseToken(Handle) override { return true; }
  bool ExitWindowsEx(std::uint32_t flags, std::uint32_t reason) override;
  std::vector<RestartRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  SimMachine::Services& machine_;
  mutable std::mutex mutex_;
  bool shutdownEnabled_ = false;
  std::vector<RestartRequest> requests_;
};

class SimLocale : public Locale {
 public:
  explicit SimLocale(std::uint32_t codePage) : codePage_(codePage) {}
  // Byte order, as the "C" collation gives: the same on every test machine.
  int CompareString(const char* a, int lengthA, const char* b, int lengthB) override {
    // Returns 0 for a null string, a value kept apart from the three comparison results, so
    // callers must test for it before reading an order from the result.
    if (a == nullptr || b == nullptr) {
      SetLastError(kErrorInvalidParameter);
      return 0;
    }
    // A negative length means the text ends at its NUL. Otherwise exactly that many bytes are
    // taken, so "abc" with length 2 equals "ab", and the caller must own at least that many
    // readable bytes.
    std::string x =
        lengthA < 0 ? std::string(a) : std::string(a, static_cast<std::size_t>(lengthA));
    std::string y =
        lengthB < 0 ? std::string(b) : std::string(b, static_cast<std::size_t>(lengthB));
    // Bytes compare as unsigned values, so "B" (0x42) sorts before "a" (0x61), and a string that
    // is a prefix of another sorts first.
    int c = x.compare(y);
    return c < 0 ? kCstrLessThan : (c == 0 ? kCstrEqual : kCstrGreaterThan);
  }
  std::uint32_t AnsiCodePage() override { return codePage_; }

 private:
  std::uint32_t codePage_;
};

// Keys and value names compare without case, as the registry's do; each keeps the spelling it
// was created with.
class SimRegistry : public Registry {
 public:
  // Initial keys must carry the same "HKLM\" or "HKCU\" prefix that FullName adds, or no open call
  // can reach them. When two names differ only in case they merge, and the later one supplies both
  // spelling and value.
  explicit SimRegistry(const std::map<std::string, std::map<std::string, std::string>>& initial) {
    for (const auto& [key, values] : initial) {
      Key& k = keys_[Lower(key)];
      k.name = key;
      for (const auto& [name, value] : values) k.values[Lower(name)] = {name, value};
    }
  }
  // Opens the key if it exists and creates it otherwise. Parent keys get no entries of their own;
  // OpenKey infers them from their children.
  bool CreateKey(Hive hive, const std::string& path, Handle* key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string name = FullName(hive, path);
    Key& k = keys_[Lower(name)];
    if (k.name.empty()) k.name = name;
    *key = next_++;
    open_[*key] = Lower(name);
    return true;
  }
  bool OpenKey(Hive hive, const std::string& path, Handle* key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string lower = Lower(FullName(hive, path));
    bool exists = keys_.count(lower) != 0;
    // A key also exists when something lies below it. Sorted order puts the first descendant at
    // the lower bound, so one entry decides. With "hklm\a\b" stored, opening "HKLM\A" succeeds;
    // the trailing backslash keeps "hklm\ab" from counting as a child.
    for (auto it = keys_.lower_bound(lower + "\\"); !exists && it != keys_.end(); ++it) {
      if (it->first.compare(0, lower.size() + 1, lower + "\\") != 0) break;
      exists = true;
    }
    if (!exists) {
      SetLastError(kErrorFileNotFound);
      return false;
    }
    // An inferred parent becomes a real entry here, because Find later looks it up by name. It
    // then also shows up in Contents, even with no values.
    Key& k = keys_[lower];
    if (k.name.empty()) k.name = FullName(hive, path);
    *key = next_++;
    open_[*key] = lower;
    return true;
  }
  bool SetString(Handle key, const std::string& name, const std::string& value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Key* k = Find(key);
    if (k == nullptr) return false;
    auto& entry = k->values[Lower(name)];
    // An existing value keeps its first spelling and only its data changes. Deleting the value
    // drops the spelling too, so the next SetString sets a new one.
    if (entry.first.empty()) entry.first = name;
    entry.second = value;
    return true;
  }
  bool GetString(Handle key, const std::string& name, std::string* value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Key* k = Find(key);
    if (k == nullptr) return false;
    auto it = k->values.find(Lower(name));
    if (it == k->values.end()) {
      SetLastError(kErrorFileNotFound);
      return false;
    }
    *value = it->second.second;
    return true;
  }
  bool DeleteValue(Handle key, const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    Key* k = Find(key);
    if (k == nullptr) return false;
    if (k->values.erase(Lower(name)) == 1) return true;
    SetLastError(kErrorFileNotFound);
    return false;
  }
  // Forgets the handle only; the key and its values stay for later opens.
  bool CloseKey(Handle key) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_.erase(key) == 1) return true;
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  // Rebuilds the constructor's input form, with original spellings in place of the lower-case
  // lookup names.
  std::map<std::string, std::map<std::string, std::string>> Contents() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::map<std::string, std::map<std::string, std::string>> out;
    for (const auto& [lower, k] : keys_) {
      auto& values = out[k.name];
      for (const auto& [lowerName, entry] : k.values) values[entry.first] = entry.second;
    }
    return out;
  }

 private:
  struct Key {
    std::string name;
    std::map<std::string, std::pair<std::string, std::string>> values;  // lower -> name, value
  };
  static std::string FullName(Hive hive, const std::string& path) {
    return (hive == Hive::kLocalMachine ? "HKLM\\" : "HKCU\\") + path;
  }
  // The caller must hold mutex_ and use the returned pointer only while holding it. The index
  // lookup finds an existing key, since both open paths insert the entry before handing out a
  // handle and keys are not removed.
  Key* Find(Handle key) {
    auto it = open_.find(key);
    if (it == open_.end()) {
      SetLastError(kErrorInvalidHandle);
      return nullptr;
    }
    return &keys_[it->second];
  }
  mutable std::mutex mutex_;
  std::map<std::string, Key> keys_;
  std::map<Handle, std::string> open_;
  // Counts upward without reuse, so a closed handle stays invalid instead of naming a newer key.
  Handle next_ = 0x200;
};

// The runtime library's generator: the same sequence as the C runtime's rand(), one state per
// thread as a multithreaded runtime keeps it. The calendar follows the machine clock.
class SimRandom : public Random {
 public:
  SimRandom(const ::sim::MachineConfig& config, ::sim::Clock& clock)
      : clock_(clock),
        epoch_(config.os.epoch >= 0 ? config.os.epoch
                                    : static_cast<std::int64_t>(std::time(nullptr))) {}
  // The starting time is fixed once: the configured epoch, or the host's time when that is
  // negative. From there only the machine clock advances it, in whole seconds: epoch 1000 after
  // 2.5 s gives 1002.
  std::uint32_t TimeSeconds() override {
    return static_cast<std::uint32_t>(epoch_ + clock_.Nanos() / 1'000'000'000LL);
  }
  void Seed(std::uint32_t seed) override { state_ = seed; }
  int Next() override {
    // Relies on unsigned wrap-around. From the initial state 1 the new state is 2745024, and its
    // upper bits give 41 as the first number. Results lie in 0 to 32767.
    state_ = state_ * 214013u + 2531011u;
    return static_cast<int>((state_ >> 16) & 0x7FFF);
  }

 private:
  ::sim::Clock& clock_;
  const std::int64_t epoch_;
  // Static as well as per thread: every SimRandom object used on a thread shares this state, and
  // seeding one thread leaves the others at their own sequence.
  static inline thread_local std::uint32_t state_ = 1;
};

class SimConsole : public Console {
 public:
  void Write(const char* text) override {
    std::fputs(text, stdout);
    // Flushed at once so the text also appears promptly when standard output is a pipe or a file.
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(mutex_);
    written_ += text;
  }
  std::string Written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }

 private:
  mutable std::mutex mutex_;
  std::string written_;
};

// The machine file's "power": the adapter, and a battery with its charge.
struct PowerFacts {
  std::optional<bool> adapterOnline = true;  // unset: the system cannot tell
  bool battery = false;                      // the machine has a battery
  std::optional<int> batteryPercent;         // 0 .. 100; unset: the charge cannot be read
};
// The facts of a machine description (checked when the file was read); the defaults without.
PowerFacts PowerFactsOf(const std::string& description);

// One call that held the system up or let it go (SetThreadExecutionState).
struct SystemHold {
  double machineSeconds = 0;
  std::uint32_t flags = 0;
  bool held = false;   // the system is kept up from here on; false: let go
  std::string holder;  // the name given for the hold
};

// The power supply of the machine file, and every change of the system's keep-up state.
class SimPower : public Power {
 public:
  SimPower(PowerFacts config, ::sim::Clock& clock) : config_(std::move(config)), clock_(clock) {}
  // Replaces the state only when the continuous flag is given, and returns the state before the
  // call. Every call is recorded, so one without that flag appears with held false although the
  // standing state is unchanged. The record takes the holder name current at that moment, so
  // SetHolderName has to come first.
  std::uint32_t SetThreadExecutionState(std::uint32_t flags) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint32_t previous = state_;
    if ((flags & kEsContinuous) != 0) state_ = flags;
    holds_.push_back({static_cast<double>(clock_.Nanos()) / 1e9, flags,
                      (flags & kEsContinuous) != 0 && (flags & kEsSystemRequired) != 0, holder_});
    return previous;
  }
  bool GetSystemPowerStatus(SystemPowerStatus* status) override {
    if (status == nullptr) {
      SetLastError(kErrorInvalidParameter);
      return false;
    }
    *status = {};
    status->ACLineStatus = !config_.adapterOnline   ? kAcLineUnknown
                           : *config_.adapterOnline ? kAcLineOnline
                                                    : kAcLineOffline;
    // All bits set is the Windows value for an unknown lifetime; the power facts hold no times to
    // report.
    status->BatteryLifeTime = 0xFFFFFFFFu;
    status->BatteryFullLifeTime = 0xFFFFFFFFu;
    // Tested before the charge, so a percentage configured for a machine without a battery is
    // ignored.
    if (!config_.battery) {
      status->BatteryFlag = kBatteryFlagNoBattery;
      status->BatteryLifePercent = kBatteryPercentUnknown;
    } else if (!config_.batteryPercent) {
      status->BatteryFlag = kBatteryFlagUnknown;
      status->BatteryLifePercent = kBatteryPercentUnknown;
    } else {
      const int percent = *config_.batteryPercent;
      // The narrowing keeps the value because the percentage is 0 to 100, as the machine file's
      // check ensures.
      status->BatteryLifePercent = static_cast<std::uint8_t>(percent);
      status->BatteryFlag = BatteryFlagFor(percent, false);
    }
    return true;
  }
  void SetHolderName(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    holder_ = name;
  }
  std::vector<SystemHold> Holds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return holds_;
  }

 private:
  // Constant after construction, so GetSystemPowerStatus reads it without taking the lock.
  const PowerFacts config_;
  ::sim::Clock& clock_;
  mutable std::mutex mutex_;
  std::uint32_t state_ = kEsContinuous;
  std::string holder_;
  std::vector<SystemHold> holds_;
};

// Everything the machine holds; drives are built once and never move.
struct SimMachine::Services {
  // Members are built in declaration order: the configuration and clock first, since later members
  // use them, and the files before the service manager. The members given *this receive a partly
  // built object, so their constructors may store the reference but not use it.
  explicit Services(::sim::MachineConfig c)
      : config(std::move(c)),
        clock(config.speed, config.os.performanceCounter),
        devices(*this),
        logicalDrives(config),
        modules(*this),
        security(*this),
        power(PowerFactsOf(config.description), clock.clock),
        locale(config.os.ansiCodePage),
        registry(config.registry),
        files(config),
        dosDevices(config),
        serviceManager(config, files),
        cdroms(config),
        random(config, clock.clock) {
    // Keeps the configuration's order, so drives[i] belongs to config.drives[i]; the ASPI loop
    // below depends on that pairing.
    for (const auto& d : config.drives)
      drives.push_back(std::make_unique<::sim::Drive>(d, clock.clock));
    // Built in the body because it needs the finished drive list, which is still empty while the
    // members are initialized.
    portDriver = std::make_unique<SimPortDriver>(config, clock.clock, drives, cdroms);
    if (config.aspi.present) {
      int adapters = config.aspi.hostAdapters;
      std::vector<::sim::AspiManager::Target> targets;
      int highest = -1;
      for (std::size_t i = 0; i < drives.size(); ++i) {
        if (config.drives[i].letter == '\0') continue;  // only at an IDE place
        targets.push_back({config.drives[i].address, drives[i].get()});
        highest = std::max(highest, config.drives[i].address.hostAdapter);
      }
      // A negative configured count means it is derived from the lettered drives: a highest
      // adapter number of 1 gives 2 adapters. With no such drive the highest stays -1, and the
      // minimum of 1 applies.
      if (adapters < 0) adapters = std::max(highest + 1, 1);
      aspi = std::make_unique<::sim::AspiManager>(clock.clock, std::move(targets), adapters,
                                                  config.aspi.supportStatus);
    }
  }

  // Declaration order also sets the reverse order of destruction: the port driver and ASPI manager
  // go before the drives they point at, and the drives before the clock. Keep that order when
  // adding or moving members.
  const ::sim::MachineConfig config;
  SimClock clock;
  std::vector<std::unique_ptr<::sim::Drive>> drives;
  // Stays null when the configuration has no ASPI, so users must test it first.
  std::unique_ptr<::sim::AspiManager> aspi;
  SimDevices devices;
  SimLogicalDrives logicalDrives;
  SimModules modules;
  SimSecurity security;
  SimPower power;
  SimLocale locale;
  SimRegistry registry;
  SimFiles files;
  SimDosDevices dosDevices;
  SimServiceManager serviceManager;
  SimCdroms cdroms;
  std::unique_ptr<SimPortDriver> portDriver;
  SimRandom random;
  SimConsole console;
};

}  // namespace sim::os
