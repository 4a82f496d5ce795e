// Doubles of optical drives for the drive-access tests: a scripted drive, the device files and
// control codes of the pass-through transport, and an ASPI manager registered as the library
// "WNASPI32". They record every request byte for byte so a test can pin what was sent.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drive/atapi_device.h"
#include "platform/scsi.h"
#include "platform/testing/fake_machine.h"

namespace drivetest {

// What a drive answers to one command.
struct Reply {
  bool transportOk = true;  // false: the pass-through call fails / the ASPI request ends SS_ERR
  std::uint8_t senseKey = 0;
  std::uint8_t asc = 0;
  std::uint8_t ascq = 0;
  std::uint8_t scsiStatus = 0;
  std::vector<std::uint8_t> data;     // data in, copied up to the requested length
  std::int32_t transferred = -1;      // length the pass-through driver reports; -1: as requested
  std::int64_t busyMachineNanos = 0;  // how long the command takes on the machine clock
  std::size_t copied = 0;             // set by the drive: data bytes it wrote
};

inline Reply Sense(std::uint8_t key, std::uint8_t asc, std::uint8_t ascq = 0) {
  Reply reply;
  reply.senseKey = key;
  reply.asc = asc;
  reply.ascq = ascq;
  return reply;
}

// One command as the drive received it.
struct Received {
  std::array<std::uint8_t, 12> cdb{};
  std::uint8_t direction = 0;  // 0 out, 1 in, 2 none
  std::uint32_t length = 0;
  bool hadBuffer = false;
  std::vector<std::uint8_t> dataOut;
};

// A drive with an identity and a flash identity. Commands are answered, in order of
// precedence, by the queued script, then by `hook`, then by the defaults: INQUIRY gives the
// identity, DFh 11h the flash identity, GET EVENT STATUS the tray state, READ DISC
// INFORMATION the background format status, anything else is good.
class FakeDrive {
 public:
  std::string vendor = "VELMORA ";
  std::string product = "DVDRW ZQX-7410BX";
  std::string revision = "KM01";
  std::string vendorSpecific = "0123456789ABCDEF";
  std::array<std::uint8_t, 4> flashId{0xBF, 0xD6, 0x00, 0x01};
  bool trayOpen = false;
  std::uint8_t backgroundFormat = 0;
  std::deque<Reply> script;
  std::function<bool(const Received&, Reply*)> hook;  // true: it answered
  // False: commands are answered as usual but not kept in the log (a fuzzer that sends
  // thousands of commands and never reads it).
  bool keepLog = true;

  std::vector<Received> Log() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::size_t CommandCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }
  void ClearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.clear();
  }

  // Answers one command; `data` is the caller's buffer (or null), `length` its transfer length.
  Reply Answer(const std::uint8_t* cdb, std::uint8_t direction, std::uint32_t length,
               std::uint8_t* data) {
    Received r;
    std::memcpy(r.cdb.data(), cdb, 12);
    r.direction = direction;
    r.length = length;
    r.hadBuffer = data != nullptr;
    if (direction == platform::kScsiDataOut && data != nullptr)
      r.dataOut.assign(data, data + length);
    Reply reply;
    bool answered = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (keepLog) received_.push_back(r);
      if (!script.empty()) {
        reply = script.front();
        script.pop_front();
        answered = true;
      }
    }
    if (!answered && hook) answered = hook(r, &reply);
    if (!answered) reply = Default(r);
    if (direction == platform::kScsiDataIn && data != nullptr && reply.transportOk &&
        reply.senseKey == 0) {
      std::size_t n = reply.data.size() < length ? reply.data.size() : length;
      if (reply.transferred >= 0 && static_cast<std::size_t>(reply.transferred) < n) {
        n = static_cast<std::size_t>(reply.transferred);
      }
      if (n > 0) std::memcpy(data, reply.data.data(), n);
      reply.copied = n;
    }
    return reply;
  }

  std::vector<std::uint8_t> InquiryData() const {
    std::vector<std::uint8_t> d(96, 0);
    d[0] = 0x05;
    d[4] = 91;
    auto put = [&d](std::size_t at, const std::string& text, std::size_t width) {
      for (std::size_t i = 0; i < width && i < text.size(); ++i) {
        d[at + i] = static_cast<std::uint8_t>(text[i]);
      }
    };
    put(8, vendor, 8);
    put(16, product, 16);
    put(32, revision, 4);
    put(36, vendorSpecific, 16);
    return d;
  }

 private:
  Reply Default(const Received& r) const {
    Reply reply;
    switch (r.cdb[0]) {
      case 0x12:
        reply.data = InquiryData();
        break;
      case 0xDF:
        if (r.cdb[1] == 0x11) {
          reply.data.assign(128, 0);
          std::memcpy(reply.data.data(), flashId.data(), 4);
        }
        break;
      case 0x4A:
        reply.data = {0x00,
                      0x06,
                      0x04,
                      0x10,
                      static_cast<std::uint8_t>(trayOpen ? 0x01 : 0x00),
                      static_cast<std::uint8_t>(trayOpen ? 0x01 : 0x02),
                      0x00,
                      0x00};
        break;
      case 0x51:
        reply.data.assign(34, 0);
        reply.data[1] = 32;
        reply.data[7] = backgroundFormat;
        break;
      default:
        break;
    }
    return reply;
  }

  std::mutex mutex_;
  std::vector<Received> received_;
};

// The fake clock, whose events can be made to fail, and whose sleeps can be instant.
class RigClock : public platform::Clock {
 public:
  explicit RigClock(platform::Clock& inner) : inner_(inner) {}
  std::atomic<bool> failEvents{false};
  std::atomic<int> eventsCreated{0};
  std::atomic<int> eventsClosed{0};
  // With instant sleeps, a sleep or a command's busy time moves machine time on at once
  // instead of passing, so a loop of pauses costs no real time and takes exactly the machine
  // time it asks for; waits for events still follow the clock's speed.
  std::atomic<bool> instantSleeps{false};

  // Lets `nanos` of machine time pass: at once with instant sleeps, else in real time.
  void Pass(std::int64_t nanos) {
    if (nanos <= 0) return;
    if (instantSleeps) {
      skipped_ += nanos;
      return;
    }
    std::this_thread::sleep_for(std::chrono::nanoseconds(inner_.RealNanos(nanos)));
  }
  bool QueryPerformanceFrequency(std::int64_t* f) override {
    return inner_.QueryPerformanceFrequency(f);
  }
  // The inner clock counts nanoseconds.
  bool QueryPerformanceCounter(std::int64_t* c) override {
    if (!inner_.QueryPerformanceCounter(c)) return false;
    *c += skipped_;
    return true;
  }
  void Sleep(std::uint32_t ms) override {
    if (instantSleeps) {
      skipped_ += std::int64_t{ms} * 1'000'000;
      return;
    }
    inner_.Sleep(ms);
  }
  platform::Handle CreateEvent(bool manualReset, bool initialState) override {
    if (failEvents) return platform::kNullHandle;
    ++eventsCreated;
    return inner_.CreateEvent(manualReset, initialState);
  }
  bool SetEvent(platform::Handle e) override { return inner_.SetEvent(e); }
  bool ResetEvent(platform::Handle e) override { return inner_.ResetEvent(e); }
  std::uint32_t WaitForSingleObject(platform::Handle e, std::uint32_t ms) override {
    return inner_.WaitForSingleObject(e, ms);
  }
  bool CloseEvent(platform::Handle e) override {
    const bool closed = inner_.CloseEvent(e);
    if (closed) ++eventsClosed;
    return closed;
  }
  std::int64_t MachineNanos() override { return inner_.MachineNanos() + skipped_; }
  std::int64_t RealNanos(std::int64_t n) override { return inner_.RealNanos(n); }

 private:
  platform::Clock& inner_;
  std::atomic<std::int64_t> skipped_{0};  // machine time moved on by instant sleeps
};

// Lets `nanos` of machine time pass on the current machine's clock.
inline void Busy(std::int64_t nanos) {
  if (nanos <= 0) return;
  platform::Clock& clock = platform::Current().clock();
  if (auto* rig = dynamic_cast<RigClock*>(&clock)) return rig->Pass(nanos);
  std::this_thread::sleep_for(std::chrono::nanoseconds(clock.RealNanos(nanos)));
}

// The device files "\\.\X:" of optical drives and their three control codes.
class FakeDevices : public platform::Devices {
 public:
  enum class AddressMode { kReported, kRefused, kEmpty };
  struct Entry {
    FakeDrive* drive = nullptr;
    AddressMode addressMode = AddressMode::kReported;
    platform::ScsiAddress address{8, 1, 0, 0, 0};
    bool accessDenied = false;
    std::uint8_t descriptorFirstByte = 0x28;
  };
  std::map<std::string, Entry> files;              // "\\.\E:" -> entry
  std::vector<std::string> opened;                 // paths of every successful open, in order
  std::vector<platform::PassThroughBlock> blocks;  // pass-through blocks as received
  std::vector<std::uint32_t> inSizes;
  int openHandles = 0;
  bool keepLog = true;  // false: `blocks` and `inSizes` stay empty

  platform::Handle CreateFile(const char* path, std::uint32_t access, std::uint32_t share,
                              std::uint32_t disposition, std::uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files.find(path);
    if (it == files.end()) {
      platform::SetLastError(platform::kErrorFileNotFound);
      return platform::kInvalidHandle;
    }
    const bool expected = access == (platform::kGenericRead | platform::kGenericWrite) &&
                          share == (platform::kFileShareRead | platform::kFileShareWrite) &&
                          disposition == platform::kOpenExisting;
    if (it->second.accessDenied || !expected) {
      platform::SetLastError(platform::kErrorAccessDenied);
      return platform::kInvalidHandle;
    }
    opened.push_back(path);
    ++openHandles;
    handles_[next_] = path;
    return next_++;
  }

  bool DeviceIoControl(platform::Handle device, std::uint32_t code, void* in, std::uint32_t inSize,
                       void* out, std::uint32_t outSize, std::uint32_t* returned) override {
    std::unique_lock<std::mutex> lock(mutex_);
    auto h = handles_.find(device);
    if (h == handles_.end()) {
      platform::SetLastError(platform::kErrorInvalidHandle);
      return false;
    }
    Entry& entry = files[h->second];
    if (code == platform::kIoctlScsiGetAddress) {
      if (entry.addressMode == AddressMode::kRefused || outSize < sizeof(platform::ScsiAddress)) {
        platform::SetLastError(platform::kErrorInvalidFunction);
        return false;
      }
      platform::ScsiAddress reply = entry.address;
      if (entry.addressMode == AddressMode::kEmpty) reply.Length = 0;
      std::memcpy(out, &reply, sizeof reply);
      if (returned != nullptr) *returned = sizeof reply;
      return true;
    }
    if (code == platform::kIoctlStorageQueryProperty) {
      if (outSize < sizeof(platform::StorageDeviceDescriptor)) return false;
      platform::StorageDeviceDescriptor d{};
      d.Version = sizeof d;
      d.Size = 0x100;
      d.DeviceType = 0x05;
      d.RemovableMedia = 1;
      d.BusType = 1;
      std::memcpy(out, &d, sizeof d);
      static_cast<std::uint8_t*>(out)[0] = entry.descriptorFirstByte;
      if (returned != nullptr) *returned = sizeof d;
      return true;
    }
    if (code != platform::kIoctlScsiPassThroughDirect || in != out ||
        inSize != sizeof(platform::PassThroughBlock) || outSize != inSize) {
      platform::SetLastError(platform::kErrorInvalidParameter);
      return false;
    }
    auto* block = static_cast<platform::PassThroughBlock*>(in);
    if (keepLog) {
      blocks.push_back(*block);
      inSizes.push_back(inSize);
    }
    lock.unlock();  // the drive answers outside the lock, so drives work side by side
    platform::ScsiPassThroughDirect& s = block->sptd;
    Reply reply = entry.drive->Answer(s.Cdb, s.DataIn, s.DataTransferLength,
                                      static_cast<std::uint8_t*>(s.DataBuffer));
    Busy(reply.busyMachineNanos);
    if (!reply.transportOk) {
      platform::SetLastError(platform::kErrorIoDevice);
      return false;
    }
    std::uint8_t* sense = reinterpret_cast<std::uint8_t*>(block) + s.SenseInfoOffset;
    if (reply.senseKey != 0) {
      sense[0] = 0x70;
      sense[2] = reply.senseKey;
      sense[7] = 10;
      sense[12] = reply.asc;
      sense[13] = reply.ascq;
      s.ScsiStatus = 0x02;
      s.DataTransferLength = 0;
    } else {
      s.ScsiStatus = reply.scsiStatus;
      if (reply.transferred >= 0)
        s.DataTransferLength = static_cast<std::uint32_t>(reply.transferred);
    }
    if (returned != nullptr) *returned = inSize;
    return true;
  }

  bool CloseHandle(platform::Handle device) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (handles_.erase(device) != 1) {
      platform::SetLastError(platform::kErrorInvalidHandle);
      return false;
    }
    --openHandles;
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<platform::Handle, std::string> handles_;
  platform::Handle next_ = 0x40;
};

// The ASPI manager. Its entry points are plain functions, so one manager is current at a
// time (the one built last); it answers host adapter inquiries, device types and commands.
class FakeAspi {
 public:
  struct Device {
    FakeDrive* drive = nullptr;
    std::uint8_t deviceType = platform::kDtypeCdrom;
  };
  std::uint32_t supportInfo = 0x0000'0102;  // status SS_COMP in bits 8..15, two adapters
  std::uint8_t adapterCount = 2;
  std::uint8_t failInquiryOfAdapter = 0xFF;      // this adapter's inquiry ends in an error
  std::map<std::array<int, 3>, Device> devices;  // (ha, target, lun) -> device
  // Completion of commands: at once inside the call, or later from another thread.
  bool completeLater = false;
  std::int64_t laterMachineNanos = 0;
  std::vector<platform::SrbExecScsiCmd> requests;  // every command request as received
  bool keepLog = true;                             // false: `requests` stays empty
  std::atomic<int> completions{0};
  std::atomic<int> deviceTypeQueries{0};

  FakeAspi() { current_ = this; }
  ~FakeAspi() {
    for (auto& t : threads_) t.join();
    if (current_ == this) current_ = nullptr;
  }
  FakeAspi(const FakeAspi&) = delete;
  FakeAspi& operator=(const FakeAspi&) = delete;

  // Registers "WNASPI32" with both entry points (or without the one named in `missing`).
  void Register(platform::testing::FakeModules& modules, const std::string& missing = "") {
    auto& entries = modules.libraries["WNASPI32"];
    entries["GetASPI32SupportInfo"] =
        missing == "GetASPI32SupportInfo" ? nullptr : reinterpret_cast<void*>(&SupportInfoEntry);
    entries["SendASPI32Command"] =
        missing == "SendASPI32Command" ? nullptr : reinterpret_cast<void*>(&SendCommandEntry);
  }

  void WaitForCompletions() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  std::vector<platform::SrbExecScsiCmd> Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests;
  }

 private:
  static std::uint32_t SupportInfoEntry() { return current_->supportInfo; }
  static std::uint32_t SendCommandEntry(void* srb) { return current_->Send(srb); }

  std::uint32_t Send(void* srb) {
    auto* header = static_cast<std::uint8_t*>(srb);
    switch (header[0]) {
      case platform::kScHaInquiry: {
        auto* inquiry = static_cast<platform::SrbHaInquiry*>(srb);
        if (inquiry->SRB_HaId >= adapterCount || inquiry->SRB_HaId == failInquiryOfAdapter) {
          inquiry->SRB_Status = platform::kSsInvalidHa;
          return inquiry->SRB_Status;
        }
        inquiry->HA_Count = adapterCount;
        inquiry->SRB_Status = platform::kSsComp;
        return inquiry->SRB_Status;
      }
      case platform::kScGetDevType: {
        ++deviceTypeQueries;
        auto* query = static_cast<platform::SrbGetDevType*>(srb);
        auto it = devices.find({query->SRB_HaId, query->SRB_Target, query->SRB_Lun});
        if (it == devices.end()) {
          query->SRB_Status = platform::kSsNoDevice;
        } else {
          query->SRB_DeviceType = it->second.deviceType;
          query->SRB_Status = platform::kSsComp;
        }
        return query->SRB_Status;
      }
      case platform::kScExecScsiCmd:
        return Execute(static_cast<platform::SrbExecScsiCmd*>(srb));
      default:
        return 0x80;
    }
  }

  std::uint32_t Execute(platform::SrbExecScsiCmd* srb) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (keepLog) requests.push_back(*srb);
    }
    auto it = devices.find({srb->SRB_HaId, srb->SRB_Target, srb->SRB_Lun});
    FakeDrive* drive = it == devices.end() ? nullptr : it->second.drive;
    const std::uint8_t direction = (srb->SRB_Flags & platform::kSrbDirIn)    ? 1
                                   : (srb->SRB_Flags & platform::kSrbDirOut) ? 0
                                                                             : 2;
    // The drive takes the command when it is sent; data in reaches the caller's buffer only
    // when the request completes, which may be later.
    Reply reply;
    std::vector<std::uint8_t> staged(direction == 1 ? srb->SRB_BufLen : 0);
    if (drive != nullptr) {
      reply = drive->Answer(
          srb->CDBByte, direction, srb->SRB_BufLen,
          direction == 1 ? (staged.empty() ? nullptr : staged.data()) : srb->SRB_BufPointer);
    }
    auto complete = [this, srb, drive, reply, staged] {
      // Everything the caller may use is written before the status is published, and nothing
      // of the block is touched after it: the caller may then reuse the block.
      const bool notify = (srb->SRB_Flags & platform::kSrbEventNotify) != 0;
      const auto event = reinterpret_cast<platform::Handle>(srb->SRB_PostProc);
      std::uint8_t result = platform::kSsNoDevice;
      if (drive != nullptr) {
        Busy(reply.busyMachineNanos);
        if (!reply.transportOk) {
          result = platform::kSsErr;
        } else if (reply.senseKey != 0) {
          srb->SenseArea[0] = 0x70;
          srb->SenseArea[2] = reply.senseKey;
          srb->SenseArea[7] = 10;
          srb->SenseArea[12] = reply.asc;
          srb->SenseArea[13] = reply.ascq;
          srb->SRB_TargStat = 0x02;
          result = platform::kSsErr;
        } else {
          if (reply.copied > 0 && srb->SRB_BufPointer != nullptr) {
            std::memcpy(srb->SRB_BufPointer, staged.data(), reply.copied);
          }
          result = platform::kSsComp;
        }
      }
      std::atomic_ref<std::uint8_t>(srb->SRB_Status).store(result, std::memory_order_release);
      ++completions;
      if (notify) platform::Current().clock().SetEvent(event);
    };
    if (completeLater) {
      threads_.emplace_back([complete, this] {
        Busy(laterMachineNanos);
        complete();
      });
      return platform::kSsPending;
    }
    complete();
    return srb->SRB_Status;
  }

  static inline FakeAspi* current_ = nullptr;
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};

class RigMachine : public platform::testing::FakeMachine {
 public:
  explicit RigMachine(double clockSpeed) : FakeMachine(clockSpeed), rigClock(clockFake()) {}
  platform::Clock& clock() override { return rigClock; }
  RigClock rigClock;
};

// A machine with a sped-up clock, the device double installed and the ASPI manager registered.
struct Rig {
  explicit Rig(bool nt, double clockSpeed = 1000.0) : machine(clockSpeed), scoped(&machine) {
    machine.devicesPtr = &devices;
    machine.securityFake.platformId =
        nt ? platform::kVerPlatformWin32Nt : platform::kVerPlatformWin32Windows;
    machine.drives.roots = {"C:\\"};
    aspi.Register(machine.moduleTable);
  }
  // Adds an optical drive at letter `letter` (pass-through) and at (ha, target, lun) (ASPI).
  FakeDrive& AddDrive(char letter, int ha, int targetId, int lunValue) {
    auto drive = std::make_unique<FakeDrive>();
    FakeDrive& ref = *drive;
    owned.push_back(std::move(drive));
    const std::string root = std::string(1, letter) + ":\\";
    machine.drives.roots.push_back(root);
    machine.drives.types[root] = platform::kDriveCdrom;
    FakeDevices::Entry entry;
    entry.drive = &ref;
    entry.address = {8, static_cast<std::uint8_t>(ha), 0, static_cast<std::uint8_t>(targetId),
                     static_cast<std::uint8_t>(lunValue)};
    devices.files[std::string("\\\\.\\") + letter + ":"] = entry;
    aspi.devices[{ha, targetId, lunValue}] = {&ref, platform::kDtypeCdrom};
    return ref;
  }
  FakeDevices::Entry& File(char letter) {
    return devices.files[std::string("\\\\.\\") + letter + ":"];
  }

  RigMachine machine;
  platform::testing::ScopedMachine scoped;
  FakeDevices devices;
  FakeAspi aspi;
  std::vector<std::unique_ptr<FakeDrive>> owned;
};

// The transport a test runs on.
enum class Transport { kPassThrough, kAspi };
inline const char* TransportName(Transport t) {
  return t == Transport::kPassThrough ? "PassThrough" : "Aspi";
}

// A rig with one drive (E:, adapter 1 target 0 LUN 0) and a device built on it with that drive
// selected; the drive's log starts empty.
struct OneDrive {
  explicit OneDrive(Transport transport, double clockSpeed = 1000.0)
      : rig(transport == Transport::kPassThrough, clockSpeed), drive(rig.AddDrive('E', 1, 0, 0)) {
    device = std::make_unique<AtapiDevice>();
    device->SelectDrive(0);
    drive.ClearLog();
    rig.devices.blocks.clear();
    rig.aspi.requests.clear();
    rig.aspi.completions = 0;
  }
  Rig rig;
  FakeDrive& drive;
  std::unique_ptr<AtapiDevice> device;
};

}  // namespace drivetest
