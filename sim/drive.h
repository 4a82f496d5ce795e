// The simulated optical drive: a device model in the manner of an emulator's ATAPI drive. A
// table keyed by opcode gives each command's handler and flags; the checks every command shares
// (faults, unknown opcode, busy, unit attention, medium) run once before dispatch; sense is kept
// as key, ASC and ASCQ; tray, disc, buffer, firmware and handshake state are held explicitly.
//
// Commands may arrive on several threads at once (one flash worker per drive, the ASPI
// manager's thread); every operation takes the drive's lock.
//
// Firmware revision convention: an image carries its revision as the 4 bytes "REV=" at image
// offset 240 followed by the 4 revision characters at offsets 244..247. After a commit the
// drive answers INQUIRY with those 4 characters, or "????" when "REV=" is not there.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sim/clock.h"

namespace sim {

class ReplayTimeline;

// Opcodes the drive knows.
inline constexpr std::uint8_t kOpTestUnitReady = 0x00;
inline constexpr std::uint8_t kOpInquiry = 0x12;
inline constexpr std::uint8_t kOpStartStopUnit = 0x1B;
inline constexpr std::uint8_t kOpWriteBuffer = 0x3B;
inline constexpr std::uint8_t kOpReadBuffer = 0x3C;
inline constexpr std::uint8_t kOpGetEventStatus = 0x4A;
inline constexpr std::uint8_t kOpReadDiscInformation = 0x51;
inline constexpr std::uint8_t kOpCloseTrackSession = 0x5B;
inline constexpr std::uint8_t kOpVendorFlash = 0xDF;     // flash id, unlock table, handshake
inline constexpr std::uint8_t kOpVendorDownload = 0xF2;  // download begin, block, end

// Where an image carries its revision (see the header comment).
inline constexpr std::size_t kRevisionMarkerOffset = 240;
inline constexpr std::size_t kRevisionOffset = 244;

// Buffer offset at which a write before any image data is taken as the boot profile.
inline constexpr std::uint32_t kBootProfileOffset = 0x80000;

struct Sense {
  std::uint8_t key = 0;
  std::uint8_t asc = 0;
  std::uint8_t ascq = 0;
  bool operator==(const Sense&) const = default;
};

// Senses the drive reports.
inline constexpr Sense kSenseNone{0, 0, 0};
inline constexpr Sense kSenseBecomingReady{2, 0x04, 0x01};
inline constexpr Sense kSenseOperationInProgress{2, 0x04, 0x07};
inline constexpr Sense kSenseNoMediumTrayClosed{2, 0x3A, 0x01};
inline constexpr Sense kSenseNoMediumTrayOpen{2, 0x3A, 0x02};
inline constexpr Sense kSenseLbaOutOfRange{5, 0x21, 0x00};
inline constexpr Sense kSenseInvalidOpcode{5, 0x20, 0x00};
inline constexpr Sense kSenseInvalidFieldInCdb{5, 0x24, 0x00};
inline constexpr Sense kSenseInvalidFieldInParameters{5, 0x26, 0x00};
inline constexpr Sense kSenseSequenceError{5, 0x2C, 0x00};
inline constexpr Sense kSenseRemovalPrevented{5, 0x53, 0x02};
inline constexpr Sense kSenseMediumChanged{6, 0x28, 0x00};
inline constexpr Sense kSensePowerOnReset{6, 0x29, 0x00};
inline constexpr Sense kSenseMicrocodeChanged{6, 0x3F, 0x01};
// A replayed trace's answer to an operation the traced drive was never asked.
inline constexpr Sense kSenseInternalTargetFailure{4, 0x44, 0x00};

// Direction codes, the same values as the pass-through block's DataIn.
enum class Direction : std::uint8_t { kOut = 0, kIn = 1, kNone = 2 };

enum class Outcome : std::uint8_t {
  kGood,            // status good
  kCheckCondition,  // status check condition with `sense`
  kTransportError,  // the command never reached the drive or its answer was lost
  kNoAnswer,        // the drive does not answer at all
};

enum class FaultKind : std::uint8_t {
  kSense,              // the hit command fails with `sense`
  kTransport,          // the hit command fails as a transport error
  kTimeout,            // the hit command is never answered
  kDelay,              // the hit command takes `seconds` longer, then is answered normally
  kCorruptReadBuffer,  // the hit READ BUFFER's reply has byte `byteOffset` XORed with `xorMask`
  kNotReady,           // from the hit command on: not ready (`sense`) for `seconds`, < 0 forever
  kUnitAttention,      // from the hit command on: unit attention (`sense`) for `count` commands
  kVanish,             // from the hit command on: every command fails as a transport error
};

// A fault armed on one drive. It is hit by the `nth` (1-based) command that matches `opcode`
// and `byte1` (-1: any) counted from when it was armed, and by the `count` - 1 matching commands
// after it (`count` 0: every matching command from the nth on). The three state faults
// (kNotReady, kUnitAttention, kVanish) start once, at the nth matching command, and then last
// as described above; for kUnitAttention `count` is the number of commands answered with it.
struct Fault {
  FaultKind kind = FaultKind::kSense;
  int opcode = -1;
  int byte1 = -1;
  std::uint32_t nth = 1;
  std::uint32_t count = 1;
  Sense sense{};
  double seconds = -1;
  std::uint32_t byteOffset = 0;
  std::uint8_t xorMask = 0xFF;
};

struct Timings {
  double command = 0;     // every command
  double tray = 0;        // opening or closing the tray (waited unless immed)
  double load = 0;        // becoming ready after a disc was loaded
  double commitBusy = 0;  // not ready after a firmware commit
};

struct DiscConfig {
  bool present = false;
  std::uint8_t backgroundFormat = 0;  // 0 none, 1 suspended, 2 in progress, 3 completed
  std::uint32_t closesToStop = 1;     // CLOSE TRACK/SESSION commands that stop a format
};

struct UnlockConfig {
  std::array<std::uint16_t, 5> words{0x1357, 0x2468, 0x0B0D, 0x00F1, 0x0302};
  std::optional<std::array<std::uint8_t, 2>> challenge;  // fixed challenge; else drawn
  std::uint32_t seed = 1;                                // seed of the drawn challenges
};

struct Address {
  int hostAdapter = 0;
  int pathId = 0;
  int target = 0;
  int lun = 0;
  bool operator==(const Address&) const = default;
};

// How the device file answers the SCSI address query.
enum class AddressQuery : std::uint8_t { kAnswered, kRefused, kEmpty };

// One command of a command trace with the answer the traced drive gave it (a machine file's
// drives[].recordedAnswers). A replayed drive answers only from these (sim/replay_timeline.h):
// the next one recorded in order, a repeated poll by the trace's timeline, any other command
// with the answer the trace gave the same operation, and an operation the trace never shows
// with a check condition (kSenseInternalTargetFailure); never from the model's own rules.
struct RecordedAnswer {
  std::vector<std::uint8_t> cdb;
  Direction direction = Direction::kNone;
  std::uint32_t length = 0;
  Outcome outcome = Outcome::kGood;
  Sense sense;              // kCheckCondition
  std::uint32_t error = 0;  // kTransportError: the error the call failed with; 0: 1117
  std::uint32_t transferred = 0;
  double seconds = 0;         // machine time the command took
  double giveUpSeconds = -1;  // kNoAnswer: when an ASPI manager gives up; < 0 never
  std::optional<std::vector<std::uint8_t>> data;           // the bytes returned
  std::optional<std::array<std::uint8_t, 32>> sha256;      // SHA-256 of the bytes returned
  std::optional<std::array<std::uint8_t, 32>> sentSha256;  // SHA-256 of the data sent
  double at = -1;        // machine seconds since the trace was opened when it was sent; < 0 unknown
  std::size_t line = 0;  // its line in the trace file; 0 unknown
};

struct DriveConfig {
  char letter = 'D';  // '\0': no drive letter (only an IDE place): unseen by pass-through and ASPI
  Address address;
  AddressQuery addressQuery = AddressQuery::kAnswered;
  std::uint8_t busType = 3;  // storage descriptor bus type (3: ATAPI)
  std::string vendor = "VENDOR  ";
  std::string product = "DVD-RW DRIVE    ";
  std::string revision = "1.00";
  std::string vendorSpecific;
  std::uint32_t inquiryLength = 96;  // standard INQUIRY bytes available
  std::optional<std::array<std::uint8_t, 4>> flashId;
  std::uint32_t flashSize = 2 * 1024 * 1024;
  bool vendorCommands = true;  // false: the vendor opcodes are unknown to this drive
  DiscConfig disc;
  bool trayOpen = false;
  bool ejectLocked = false;
  bool removeDiscOnEject = false;  // the user takes the disc out whenever the tray opens
  // A tray that does not latch: once GET EVENT STATUS has reported it closed, it comes out
  // again before the next command is answered.
  bool trayDoesNotLatch = false;
  bool powerOnUnitAttention = true;
  Timings timings;
  UnlockConfig unlock;
  std::vector<Fault> faults;
  // The command trace's answers, when `replayed` (the machine file names recordedAnswers, even
  // an empty list); otherwise the model answers everything.
  bool replayed = false;
  std::vector<RecordedAnswer> recordedAnswers;
  // The storage descriptor's bytes as the traced drive answered; unset: built from the config.
  std::optional<std::vector<std::uint8_t>> storageDescriptor;
  std::uint32_t openError = 0;  // non-zero: opening the device file fails with this error
};

// One command as the drive received it.
struct CommandRecord {
  std::uint8_t opcode = 0;
  std::array<std::uint8_t, 16> cdb{};
  std::uint8_t cdbLength = 0;
  Direction direction = Direction::kNone;
  std::uint32_t dataLength = 0;      // transfer length the host gave
  std::uint32_t timeoutSeconds = 0;  // time-out the request carried; 0 when its path has none
  Outcome outcome = Outcome::kGood;
  Sense sense;
  std::int64_t machineNanos = 0;  // when it arrived
  bool recorded = false;          // answered from the recorded answers
};

// A command answered from outside the recorded order.
struct ReplayDeparture {
  CommandRecord command;     // as answered
  std::size_t expected = 0;  // 1-based number of the next recorded command then; 0: none left
  std::size_t answer = 0;    // 1-based number of the recorded answer given; 0: the trace had none
};

// How a drive with recorded answers has answered so far.
struct ReplayReport {
  std::size_t recorded = 0;                   // recorded answers
  std::size_t answered = 0;                   // commands answered in the recorded order
  std::size_t byTime = 0;                     // repeated polls answered by the trace's timeline
  std::size_t passed = 0;                     // recorded polls passed by time, never asked
  std::size_t next = 0;                       // 0-based number of the next recorded command
  std::vector<ReplayDeparture> outsideOrder;  // commands answered from outside the order
  // 1-based numbers of recorded answers whose returned data is known only by its SHA-256 and
  // differed from what the model returned: the model's bytes went out with byte 0 changed, so
  // that they differ from what was written, as the traced drive's did. Data given with an
  // answer from outside the recorded order always goes out so (it is never the user's).
  std::vector<std::size_t> dataNotReproduced;
  // 1-based numbers of recorded answers whose data sent differs from the traced one.
  std::vector<std::size_t> sentDiffers;
};

struct BootProfileRecord {
  bool received = false;
  std::uint32_t offset = 0;
  std::uint8_t control = 0;
  std::vector<std::uint8_t> data;
};

struct UnlockRecord {
  bool tableRead = false;
  bool challengeRead = false;
  bool answered = false;
  bool right = false;
  std::array<std::uint8_t, 2> challenge{};
  std::array<std::uint8_t, 2> expected{};  // masked high and low byte the drive expects
  std::array<std::uint8_t, 2> received{};
};

// The answer to one command.
struct Reply {
  Outcome outcome = Outcome::kGood;
  Sense sense;
  std::uint32_t transferred = 0;
  std::int64_t durationNanos = 0;  // machine time the command takes before its answer
  std::int64_t giveUpNanos = -1;   // kNoAnswer: when an ASPI manager gives up; < 0 never
  std::uint32_t error = 0;         // kTransportError: the error of the call; 0 the usual one
};

// The expected unlock answer, computed the way the drive's firmware does: the five table words
// and two challenge bytes in, the two masked answer bytes (high, low) out.
std::array<std::uint8_t, 2> ExpectedUnlockAnswer(const std::array<std::uint16_t, 5>& words,
                                                 std::uint8_t challenge0, std::uint8_t challenge1);

// The revision a drive reports after committing `image`.
std::string RevisionOfImage(const std::vector<std::uint8_t>& image);

class Drive {
 public:
  Drive(DriveConfig config, Clock& clock);
  ~Drive();
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  // Runs one command. `data` is the host's buffer of `length` bytes: read for data out,
  // written for data in. `timeoutSeconds` is the request's time-out, kept in its record (the
  // ASPI path carries none).
  Reply Execute(const std::uint8_t* cdb, std::size_t cdbLength, Direction direction,
                std::uint8_t* data, std::uint32_t length, std::uint32_t timeoutSeconds = 0);

  const DriveConfig& config() const { return config_; }

  // ---- Inspection and control, for tests and the machine's final state ----
  std::string Revision() const;
  bool HasCommittedFirmware() const;
  std::vector<std::uint8_t> CommittedFirmware() const;
  int Commits() const;
  std::optional<std::uint8_t> ActivationControl() const;  // control of the last activation
  BootProfileRecord BootProfile() const;
  UnlockRecord Unlock() const;
  std::vector<CommandRecord> Commands() const;
  ReplayReport Replay() const;
  std::map<std::uint8_t, std::uint32_t> CommandCounts() const;
  void ClearCommands();
  bool TrayOpen() const;
  bool DiscPresent() const;
  bool Vanished() const;
  bool Busy() const;  // not ready after a commit
  std::uint8_t BackgroundFormat() const;

  void InjectFault(const Fault& fault);
  void ClearFaults();
  void InsertDisc(const DiscConfig& disc);  // into the tray or the drive, as it stands
  void RemoveDisc();
  void SetTrayOpen(bool open);  // by hand: no wait, a closed tray with a disc loads it
  void SetEjectLocked(bool locked);
  // How the device file answers the SCSI address query from now on (starts as configured).
  void SetAddressQuery(AddressQuery query);
  AddressQuery CurrentAddressQuery() const;
  void PowerOnReset();  // unit attention, buffers and download state cleared
  // A device reset through the IDE channel: as PowerOnReset, and the drive now runs the
  // firmware in its flash chip, so INQUIRY reports `revision` (that firmware's) from now on.
  void ResetWithFirmware(const std::string& revision);
  // The standard INQUIRY data as the drive would answer now (inquiryLength bytes), without
  // counting a command: the reply a device identification on the IDE channel carries.
  std::vector<std::uint8_t> InquiryData() const;

 private:
  struct Context;
  struct Result;
  using Handler = Result (Drive::*)(Context&);
  struct CommandEntry {
    Handler handler = nullptr;
    std::uint32_t flags = 0;
  };
  struct ArmedFault {
    Fault fault;
    std::uint32_t seen = 0;  // matching commands since armed
    bool spent = false;      // a state fault that has started
  };
  static const std::array<CommandEntry, 256>& Table();

  void UpdateTimedStateLocked(std::int64_t now);
  Reply ReplayLocked(CommandRecord record, std::uint8_t* data);
  void CommitLocked(std::vector<std::uint8_t> image, std::int64_t now);
  void QueueUnitAttentionLocked(const Sense& sense);
  void CloseTrayLocked(std::int64_t readyAt);
  bool MediumPresentLocked() const;
  void PowerOnResetLocked();
  std::size_t InquiryLocked(std::uint8_t reply[96]) const;  // the bytes available

  // A zero-filled (or `fill`) area of flashSize bytes, without a byte-by-byte loop.
  std::unique_ptr<std::uint8_t[]> NewFlashArea(std::uint8_t fill) const;
  void MarkReceivedLocked(std::uint32_t start, std::uint32_t end);
  bool ReceivedLocked(std::uint32_t end) const;  // every byte of [0, end) received

  Result DataIn(Context& c, const std::uint8_t* reply, std::size_t replyLength,
                std::size_t allocation);
  const std::uint8_t* DataOut(Context& c, std::size_t parameterLength, Result* error);

  Result TestUnitReady(Context& c);
  Result Inquiry(Context& c);
  Result StartStopUnit(Context& c);
  Result GetEventStatus(Context& c);
  Result ReadDiscInformation(Context& c);
  Result CloseTrackSession(Context& c);
  Result WriteBuffer(Context& c);
  Result ReadBuffer(Context& c);
  Result VendorDownload(Context& c);
  Result VendorFlash(Context& c);

  const DriveConfig config_;
  Clock& clock_;

  mutable std::mutex mutex_;
  std::string revision_;
  std::vector<CommandRecord> commands_;
  std::map<std::uint8_t, std::uint32_t> counts_;
  std::vector<ArmedFault> faults_;

  // Medium and tray.
  DiscConfig disc_;
  bool trayOpen_ = false;
  bool ejectLocked_ = false;
  bool traySpringsOut_ = false;  // the non-latching tray comes out at the next command
  std::int64_t loadingUntil_ = 0;
  std::uint32_t formatCloses_ = 0;
  std::uint8_t mediaEvent_ = 0;  // pending media event code for GET EVENT STATUS

  // Unit attention and readiness.
  std::vector<Sense> unitAttention_;  // pending conditions, oldest first
  bool stickyUnitAttention_ = false;
  std::uint32_t stickyLeft_ = 0;  // 0: forever
  Sense stickySense_;
  bool notReadyFault_ = false;
  std::int64_t notReadyUntil_ = -1;  // < 0: forever
  Sense notReadySense_;
  bool vanished_ = false;
  AddressQuery addressQuery_;
  std::int64_t busyUntil_ = 0;
  bool commitAttentionPending_ = false;

  // Write buffer and firmware.
  std::unique_ptr<std::uint8_t[]> buffer_;  // flashSize bytes, allocated on first use
  std::uint32_t bufferExtent_ = 0;          // end of the image data written since the last commit
  BootProfileRecord bootProfile_;
  std::optional<std::vector<std::uint8_t>> firmware_;
  int commits_ = 0;
  std::optional<std::uint8_t> activationControl_;

  // Vendor download.
  bool downloadBegun_ = false;
  std::unique_ptr<std::uint8_t[]> download_;         // flashSize bytes, allocated on first use
  std::map<std::uint32_t, std::uint32_t> received_;  // ranges received: start -> end

  // Unlock handshake.
  UnlockRecord unlock_;
  std::mt19937 challengeRandom_;

  // Recorded answers.
  std::unique_ptr<ReplayTimeline> timeline_;
  ReplayReport replay_;
};

}  // namespace sim
