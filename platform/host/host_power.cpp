// Power on Linux: the system is kept up with a logind inhibitor lock taken over the system bus,
// and the power supply is read from sysfs (class power_supply).
#include "platform/host/host_power.h"

#include <dirent.h>
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/trace.h"
#include "platform/types.h"

namespace platform::host {
namespace {

// Everything a flash must not be interrupted by: sleep, shutdown, going idle, and the keys and
// lid that would start one of them.
constexpr const char* kInhibitWhat =
    "sleep:shutdown:idle:handle-lid-switch:handle-suspend-key:handle-hibernate-key:"
    "handle-power-key";
constexpr const char* kInhibitWhy = "Firmware update in progress";
// How long logind may take to answer before the flash goes on without the lock.
constexpr std::uint64_t kBusTimeoutMicros = 5'000'000;

// The first line of a sysfs attribute, without its line end; empty when it cannot be read.
std::string Attribute(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return {};
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
    line.pop_back();
  return line;
}

// A whole decimal number, or -1.
long Decimal(const std::string& text) {
  if (text.empty()) return -1;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return -1;
  return value;
}

// A D-Bus string must be UTF-8: a title in another encoding (a package's Big5 or Shift-JIS
// bytes) keeps its ASCII characters, each other byte becomes "?".
std::string BusText(const std::string& text) {
  bool utf8 = true;
  for (std::size_t i = 0; i < text.size() && utf8;) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
    if (n == 0 || i + n > text.size()) utf8 = false;
    for (std::size_t k = 1; utf8 && k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) utf8 = false;
    i += n == 0 ? 1 : n;
  }
  std::string out;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0) break;
    out += utf8 || (b >= 0x20 && b < 0x7F) ? c : '?';
  }
  return out.empty() ? std::string("zephyr") : out;
}

}  // namespace

HostPower::HostPower(std::string sysRoot) : sysRoot_(std::move(sysRoot)) {}

HostPower::~HostPower() {
  Release();
}

void HostPower::SetHolderName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  holder_ = name;
}

void HostPower::Release() {
  if (lockFd_ >= 0) ::close(lockFd_);
  lockFd_ = -1;
}

// Inhibit(what, who, why, mode) on logind's manager; the lock lasts while the returned
// descriptor is open, so it also ends with the process however that ends.
bool HostPower::TakeLock(std::string* why) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    *why = std::string("no system bus: ") + std::strerror(-r);
    return false;
  }
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  const std::string who = BusText(holder_);
  r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1",
                                     "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     "Inhibit");
  if (r >= 0)
    r = sd_bus_message_append(call, "ssss", kInhibitWhat, who.c_str(), kInhibitWhy, "block");
  if (r >= 0) r = sd_bus_call(bus, call, kBusTimeoutMicros, &error, &reply);
  int fd = -1;
  if (r >= 0) r = sd_bus_message_read(reply, "h", &fd);
  // The reply owns its descriptor: keep a copy of our own.
  if (r >= 0) {
    lockFd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (lockFd_ < 0) r = -errno;
  }
  if (r < 0) {
    *why = std::string("logind refused the inhibitor lock: ") +
           (sd_bus_error_is_set(&error) ? std::string(error.name) + ": " + error.message
                                        : std::string(std::strerror(-r)));
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}

std::uint32_t HostPower::SetThreadExecutionState(std::uint32_t flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint32_t previous = state_;
  if ((flags & kEsContinuous) == 0) {
    // A one-off reset of the idle timer: logind has none; the system stays as it is.
    return previous;
  }
  if ((flags & kEsSystemRequired) == 0) {
    Release();
    state_ = kEsContinuous;
    return previous;
  }
  if (lockFd_ < 0) {
    std::string why;
    if (!TakeLock(&why)) {
      AddTraceNote(why + "; the system is not held up");
      SetLastError(kErrorNotSupported);
      return 0;
    }
    AddTraceNote("logind inhibitor lock taken: " + std::string(kInhibitWhat) + " block");
  }
  state_ = flags;
  return previous;
}

bool HostPower::GetSystemPowerStatus(SystemPowerStatus* status) {
  if (status == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return false;
  }
  *status = {kAcLineUnknown, kBatteryFlagNoBattery, kBatteryPercentUnknown, 0, 0xFFFFFFFFu,
             0xFFFFFFFFu};
  const std::string root = sysRoot_ + "/class/power_supply";
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return true;  // no supplies known: adapter unknown, no battery
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  ::closedir(dir);

  bool mainsOnline = false, mainsOffline = false, charging = false, discharging = false;
  int batteries = 0, known = 0;
  long percentSum = 0;
  for (const std::string& name : names) {
    const std::string base = root + "/" + name + "/";
    const std::string type = Attribute(base + "type");
    if (type == "Mains" || type == "USB") {
      const long online = Decimal(Attribute(base + "online"));
      if (online > 0) mainsOnline = true;
      if (online == 0) mainsOffline = true;
      continue;
    }
    if (type != "Battery") continue;
    // A battery of a device (a mouse, a headset) does not power the computer.
    if (Attribute(base + "scope") == "Device") continue;
    if (Decimal(Attribute(base + "present")) == 0) continue;
    ++batteries;
    const std::string state = Attribute(base + "status");
    if (state == "Charging") charging = true;
    if (state == "Discharging") discharging = true;
    const long capacity = Decimal(Attribute(base + "capacity"));
    if (capacity >= 0 && capacity <= 100) {
      percentSum += capacity;
      ++known;
    }
  }
  if (mainsOnline || charging) {
    status->ACLineStatus = kAcLineOnline;
  } else if (mainsOffline || discharging) {
    status->ACLineStatus = kAcLineOffline;
  }
  if (batteries > 0) {
    // The charge is known only when every battery tells its own.
    if (known == batteries) {
      const long percent = percentSum / known;
      status->BatteryLifePercent = static_cast<std::uint8_t>(percent);
      status->BatteryFlag = static_cast<std::uint8_t>((percent > 66   ? 1
                                                       : percent < 5  ? 4
                                                       : percent < 33 ? 2
                                                                      : 0) |
                                                      (charging ? kBatteryFlagCharging : 0));
    } else {
      status->BatteryFlag = kBatteryFlagUnknown;
    }
  }
  return true;
}

}  // namespace platform::host
