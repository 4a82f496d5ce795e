// The simulated optical drive: shared checks, the command table and each command's handler.
#include "sim/drive.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "data/sha256.h"
#include "data/unlock.h"
#include "sim/replay_timeline.h"

namespace sim {
namespace {

// Command flags.
constexpr std::uint32_t kAllowUnitAttention = 1u << 0;  // answered while a unit attention waits
constexpr std::uint32_t kNeedsMedium = 1u << 1;         // not ready / no medium checks apply
constexpr std::uint32_t kVendor = 1u << 2;              // only on drives with vendor commands

// Negative seconds give 0 here. Callers for which negative means "without end" test for it first.
std::int64_t SecondsToNanos(double seconds) {
  if (seconds <= 0) return 0;
  return static_cast<std::int64_t>(seconds * 1e9);
}

std::uint32_t Be16(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 8 | p[1];
}
std::uint32_t Be24(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}
std::uint32_t Be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | Be24(p + 1);
}

// Pads or cuts a text to an INQUIRY field.
void PutField(std::uint8_t* dest, const std::string& text, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    dest[i] = i < text.size() ? static_cast<std::uint8_t>(text[i]) : ' ';
}

}  // namespace

// Runs four operations along the five words. Each result replaces the next word and so becomes the
// left operand of the following step. If all four were additions, the words 1, 2, 3, 4, 5 would
// give 3, 6, 10 and 15, and the bytes 00 and 0F would then be masked.
std::array<std::uint8_t, 2> ExpectedUnlockAnswer(const std::array<std::uint16_t, 5>& words,
                                                 std::uint8_t challenge0, std::uint8_t challenge1) {
  std::uint16_t w[5];
  for (int i = 0; i < 5; ++i) w[i] = words[i] == 0 ? 1 : words[i];
  const std::uint8_t c0 = challenge0 ^ kUnlockChallengeMask[0];
  const std::uint8_t c1 = challenge1 ^ kUnlockChallengeMask[1];
  // The order is high then low half of the first byte, then of the second, and only the low two
  // bits of each half select. A masked byte of 6B gives 6 and B, hence codes 2 and 3.
  const std::uint8_t selectors[4] = {
      static_cast<std::uint8_t>(c0 >> 4), static_cast<std::uint8_t>(c0 & 0x0F),
      static_cast<std::uint8_t>(c1 >> 4), static_cast<std::uint8_t>(c1 & 0x0F)};
  std::uint16_t r = 1;
  for (int i = 0; i < 4; ++i) {
    const std::uint16_t a = w[i];
    const std::uint16_t b = w[i + 1];
    switch (kUnlockOperationOfCode[selectors[i] & 3]) {
      case UnlockOperation::kAdd:
        r = static_cast<std::uint16_t>(a + b);
        break;
      case UnlockOperation::kSubtract:
        r = static_cast<std::uint16_t>(a - b);
        break;
      case UnlockOperation::kMultiply:
        // Widened first, because two 16-bit values would be promoted to int, and FFFF times FFFF
        // overflows it.
        r = static_cast<std::uint16_t>(static_cast<std::uint32_t>(a) * b);
        break;
      case UnlockOperation::kDivide:
        r = static_cast<std::uint16_t>(a / b);  // b is never 0: zeros became 1
        break;
    }
    // A zero result, such as 5 - 5 or 2 / 3, goes on as 1, the same rule as for the input words.
    // It holds for the last step too, so the answer never comes from zero.
    if (r == 0) r = 1;
    w[i + 1] = r;
  }
  return {static_cast<std::uint8_t>((r >> 8) ^ kUnlockAnswerMaskHigh),
          static_cast<std::uint8_t>((r & 0xFF) ^ kUnlockAnswerMaskLow)};
}

// The four revision characters count only when the marker is in place. An image that is too short
// or lacks the marker still gets a four-character revision.
std::string RevisionOfImage(const std::vector<std::uint8_t>& image) {
  if (image.size() >= kRevisionOffset + 4 &&
      std::memcmp(image.data() + kRevisionMarkerOffset, "REV=", 4) == 0)
    return std::string(reinterpret_cast<const char*>(image.data() + kRevisionOffset), 4);
  return "????";
}

// What a handler sees of the command being run.
struct Drive::Context {
  const std::uint8_t* cdb;
  std::size_t cdbLength;
  Direction direction;
  std::uint8_t* data;
  std::uint32_t length;
  // Read once for each command, so all deadlines a handler sets count from the same instant.
  std::int64_t now;
};

// What a handler gives back; the shared code turns it into a Reply.
struct Drive::Result {
  // Key 0 means success. With any other key, Execute answers with a check condition and reports no
  // bytes transferred.
  Sense sense;
  std::uint32_t transferred = 0;
  // Added to the basic command time, for work such as moving the tray.
  std::int64_t extraNanos = 0;
  bool transportError = false;  // the host's data phase did not fit the command
  static Result Fail(const Sense& s) {
    Result r;
    r.sense = s;
    return r;
  }
};

// Indexed by opcode and built on first use. An opcode left out has a null handler and is refused
// as invalid; the flags choose which of the shared checks run before the handler.
const std::array<Drive::CommandEntry, 256>& Drive::Table() {
  static const std::array<CommandEntry, 256> table = [] {
    std::array<CommandEntry, 256> t{};
    t[kOpTestUnitReady] = {&Drive::TestUnitReady, kNeedsMedium};
    t[kOpInquiry] = {&Drive::Inquiry, kAllowUnitAttention};
    // Needs no medium, since it must work on an open or empty tray, but a waiting unit attention
    // is still reported first.
    t[kOpStartStopUnit] = {&Drive::StartStopUnit, 0};
    t[kOpGetEventStatus] = {&Drive::GetEventStatus, kAllowUnitAttention};
    t[kOpReadDiscInformation] = {&Drive::ReadDiscInformation, kNeedsMedium};
    t[kOpCloseTrackSession] = {&Drive::CloseTrackSession, kNeedsMedium};
    t[kOpWriteBuffer] = {&Drive::WriteBuffer, 0};
    t[kOpReadBuffer] = {&Drive::ReadBuffer, 0};
    t[kOpVendorDownload] = {&Drive::VendorDownload, kVendor};
    t[kOpVendorFlash] = {&Drive::VendorFlash, kVendor};
    return t;
  }();
  return table;
}

// The members after config_ read from config_ and not from the parameter, which has been moved
// from by then.
Drive::Drive(DriveConfig config, Clock& clock)
    : config_(std::move(config)),
      clock_(clock),
      revision_(config_.revision),
      disc_(config_.disc),
      trayOpen_(config_.trayOpen),
      ejectLocked_(config_.ejectLocked),
      addressQuery_(config_.addressQuery),
      challengeRandom_(config_.unlock.seed) {
  // INQUIRY and the vendor download's end rely on a revision of four characters, so a shorter text
  // is padded and a longer one cut.
  revision_.resize(4, ' ');
  if (config_.powerOnUnitAttention) unitAttention_.push_back(kSensePowerOnReset);
  for (const Fault& f : config_.faults) faults_.push_back({f, 0});
  replay_.recorded = config_.recordedAnswers.size();
  // The existence of a timeline is what makes Execute answer from the recording instead of the
  // model.
  if (config_.replayed) timeline_ = std::make_unique<ReplayTimeline>(config_.recordedAnswers);
}

Drive::~Drive() = default;

// ---- Shared checks and dispatch ----

Reply Drive::Execute(const std::uint8_t* cdb, std::size_t cdbLength, Direction direction,
                     std::uint8_t* data, std::uint32_t length, std::uint32_t timeoutSeconds) {
  // Held for the whole command, so commands run one at a time. The time a command takes is not
  // waited out here but returned in durationNanos.
  std::lock_guard<std::mutex> lock(mutex_);
  const std::int64_t now = clock_.Nanos();
  // Must precede the checks, so that a commit or load that has ended by now has its unit attention
  // queued for this very command.
  UpdateTimedStateLocked(now);
  // Set by an earlier event poll on a drive whose tray does not latch. It acts on the following
  // command, so the poll itself still saw a closed tray.
  if (traySpringsOut_) {
    traySpringsOut_ = false;
    if (!trayOpen_) {
      if (disc_.present) mediaEvent_ = 3;
      trayOpen_ = true;
      loadingUntil_ = 0;
    }
  }

  CommandRecord record;
  record.opcode = cdbLength > 0 ? cdb[0] : 0;
  record.cdbLength = static_cast<std::uint8_t>(std::min<std::size_t>(cdbLength, 16));
  std::memcpy(record.cdb.data(), cdb, record.cdbLength);
  record.direction = direction;
  record.dataLength = length;
  record.timeoutSeconds = timeoutSeconds;
  record.machineNanos = now;
  const std::uint8_t opcode = record.opcode;
  // Counts the command before anything can refuse it, so failed commands are included.
  ++counts_[opcode];

  // Recorded answers bypass faults, busy state and medium checks. An empty CDB falls through to
  // the transport error below.
  if (timeline_ != nullptr && cdbLength > 0) return ReplayLocked(record, data);

  Reply reply;
  reply.durationNanos = SecondsToNanos(config_.timings.command);
  // The exits below go through here, so that one record with the final outcome is logged for the
  // command.
  auto finish = [&](Reply r) {
    record.outcome = r.outcome;
    record.sense = r.sense;
    commands_.push_back(record);
    return r;
  };
  // Drops any byte count but keeps the duration, including delays that faults have already added.
  auto check = [&](const Sense& s) {
    reply.outcome = Outcome::kCheckCondition;
    reply.sense = s;
    reply.transferred = 0;
    return finish(reply);
  };

  if (vanished_ || cdbLength == 0) {
    reply.outcome = Outcome::kTransportError;
    return finish(reply);
  }

  // Armed faults: every fault sees the command; the first one hit decides.
  const Fault* corrupt = nullptr;
  for (ArmedFault& armed : faults_) {
    const Fault& f = armed.fault;
    if (armed.spent) continue;
    if (f.opcode >= 0 && f.opcode != opcode) continue;
    if (f.byte1 >= 0 && (cdbLength < 2 || f.byte1 != cdb[1])) continue;
    ++armed.seen;
    // With nth 3 and count 2 the fault hits the third and fourth matching commands. A count of 0
    // has no end.
    if (armed.seen < f.nth) continue;
    if (f.count != 0 && armed.seen >= f.nth + f.count) continue;
    switch (f.kind) {
      case FaultKind::kSense:
        return check(f.sense);
      case FaultKind::kTransport:
        reply.outcome = Outcome::kTransportError;
        return finish(reply);
      case FaultKind::kTimeout:
        reply.outcome = Outcome::kNoAnswer;
        reply.giveUpNanos = f.seconds < 0 ? -1 : SecondsToNanos(f.seconds);
        return finish(reply);
      case FaultKind::kDelay:
        // A delay decides nothing: the loop goes on, and several delays add up.
        reply.durationNanos += SecondsToNanos(f.seconds);
        break;
      case FaultKind::kCorruptReadBuffer:
        // Only remembered here, as there is no data to spoil until the handler has run. The first
        // such fault wins.
        if (opcode == kOpReadBuffer && corrupt == nullptr) corrupt = &f;
        break;
      case FaultKind::kNotReady:
        armed.spent = true;  // a state fault starts once and then lasts by itself
        notReadyFault_ = true;
        // -1 stands for a state that lasts until ClearFaults; otherwise the state ends by itself
        // once machine time reaches the limit.
        notReadyUntil_ = f.seconds < 0 ? -1 : now + SecondsToNanos(f.seconds);
        notReadySense_ = f.sense.key != 0 ? f.sense : kSenseBecomingReady;
        break;
      case FaultKind::kUnitAttention:
        armed.spent = true;
        stickyUnitAttention_ = true;
        stickyLeft_ = f.count;
        stickySense_ = f.sense.key != 0 ? f.sense : kSensePowerOnReset;
        break;
      case FaultKind::kVanish:
        armed.spent = true;
        vanished_ = true;
        reply.outcome = Outcome::kTransportError;
        return finish(reply);
    }
  }

  const CommandEntry& entry = Table()[opcode];
  // A vendor opcode on a drive without vendor commands looks exactly like an unknown one.
  if (entry.handler == nullptr || ((entry.flags & kVendor) != 0 && !config_.vendorCommands))
    return check(kSenseInvalidOpcode);

  // No flag exempts a command from this, so while a commit runs even INQUIRY is refused.
  if (busyUntil_ > now) return check(kSenseOperationInProgress);

  if ((entry.flags & kAllowUnitAttention) == 0) {
    if (stickyUnitAttention_) {
      // With a count of 2, the first command lowers it to 1 and the second to 0, which ends the
      // state but still reports it; the third command passes. A count of 0 repeats without end.
      if (stickyLeft_ != 0 && --stickyLeft_ == 0) stickyUnitAttention_ = false;
      return check(stickySense_);
    }
    // Each command refused here uses up one attention, oldest first, and is not carried out. With
    // two waiting, the third command is the first to run. Commands that allow an attention neither
    // report nor clear it.
    if (!unitAttention_.empty()) {
      Sense s = unitAttention_.front();
      unitAttention_.erase(unitAttention_.begin());
      return check(s);
    }
  }

  if ((entry.flags & kNeedsMedium) != 0) {
    // From here the first obstacle found is the one reported: an injected state, then the tray,
    // then a missing disc, then a disc still loading.
    if (notReadyFault_) return check(notReadySense_);
    if (trayOpen_) return check(kSenseNoMediumTrayOpen);
    if (!disc_.present) return check(kSenseNoMediumTrayClosed);
    if (loadingUntil_ > now) return check(kSenseBecomingReady);
  }

  Context context{cdb, cdbLength, direction, data, length, now};
  Result result = (this->*entry.handler)(context);
  reply.durationNanos += result.extraNanos;
  if (result.transportError) {
    reply.outcome = Outcome::kTransportError;
    return finish(reply);
  }
  if (result.sense.key != 0) return check(result.sense);
  // Spoils the host's copy only and leaves the drive's buffer intact, so a later read without the
  // fault returns the right bytes. An offset beyond the transferred bytes has no effect.
  if (corrupt != nullptr && corrupt->byteOffset < result.transferred)
    data[corrupt->byteOffset] ^= corrupt->xorMask;
  reply.outcome = Outcome::kGood;
  reply.transferred = result.transferred;
  return finish(reply);
}

// ---- Recorded answers ----

Reply Drive::ReplayLocked(CommandRecord record, std::uint8_t* data) {
  // The timeline picks the recorded answer. In order and by time count as exact; any other choice
  // is also entered in the report as outside the order.
  const ReplayDecision decision =
      timeline_->Next(record.cdb.data(), record.cdbLength, record.direction, record.dataLength,
                      record.machineNanos);
  replay_.passed += decision.passed;
  replay_.next = timeline_->next();
  const bool inOrder = decision.choice == ReplayChoice::kInOrder;
  const bool exact = inOrder || decision.choice == ReplayChoice::kByTime;
  if (inOrder) ++replay_.answered;
  if (decision.choice == ReplayChoice::kByTime) ++replay_.byTime;
  // Outside the recorded order a "never answered" is not taken over: it would hold the replay
  // up where the user's run went on. Such a command is answered as one the trace lacks.
  const bool unanswerable =
      decision.choice == ReplayChoice::kNoAnswer ||
      (!exact && config_.recordedAnswers[decision.answer].outcome == Outcome::kNoAnswer);
  Reply reply;
  auto finish = [&]() {
    record.outcome = reply.outcome;
    record.sense = reply.sense;
    record.recorded = exact;
    commands_.push_back(record);
    if (!exact) {
      const bool some = !unanswerable;
      // Positions in the report count from 1, so that 0 can mean there is none.
      replay_.outsideOrder.push_back(
          {record, decision.expected < config_.recordedAnswers.size() ? decision.expected + 1 : 0,
           some ? decision.answer + 1 : 0});
    }
    return reply;
  };
  if (unanswerable) {
    // The traced drive was never asked this: nothing says it would have done it.
    reply.outcome = Outcome::kCheckCondition;
    reply.sense = kSenseInternalTargetFailure;
    reply.durationNanos = SecondsToNanos(config_.timings.command);
    return finish();
  }

  const RecordedAnswer& answer = config_.recordedAnswers[decision.answer];
  const std::size_t number = decision.answer + 1;
  reply.outcome = answer.outcome;
  reply.durationNanos = SecondsToNanos(answer.seconds);
  // A command the traced drive answered within its time-out stays within it here.
  if (record.timeoutSeconds > 0)
    reply.durationNanos =
        std::min<std::int64_t>(reply.durationNanos, record.timeoutSeconds * 1'000'000'000LL);
  reply.giveUpNanos = answer.giveUpSeconds < 0 ? -1 : SecondsToNanos(answer.giveUpSeconds);
  reply.error = answer.error;

  // Different data sent by the host does not change the answer; it is only noted in the report,
  // and only for exact matches.
  if (exact && answer.direction == Direction::kOut && answer.sentSha256 && data != nullptr &&
      digest::Sha256Hex({data, record.dataLength}) != digest::Hex(*answer.sentSha256))
    replay_.sentDiffers.push_back(number);

  if (answer.outcome == Outcome::kGood) {
    // The model carries the command out too, so that its state (buffer, firmware, tray)
    // follows the traced drive's and data known only by its digest can be given back.
    const CommandEntry& entry = Table()[record.opcode];
    // The handler is called directly, without the shared checks. Its own failure is ignored, and
    // only the number of bytes it put into the host's buffer is used below.
    std::uint32_t modelTransferred = 0;
    if (entry.handler != nullptr) {
      Context context{record.cdb.data(), record.cdbLength,   record.direction, data,
                      record.dataLength, record.machineNanos};
      Result result = (this->*entry.handler)(context);
      if (!result.transportError && result.sense.key == 0) modelTransferred = result.transferred;
    }
    // The recorded transfer may be longer than the buffer offered now, so it is cut to fit.
    const std::uint32_t transferred = std::min(answer.transferred, record.dataLength);
    if (answer.direction == Direction::kIn && data != nullptr) {
      if (answer.data) {
        const std::size_t n = std::min<std::size_t>(answer.data->size(), transferred);
        std::memcpy(data, answer.data->data(), n);
        // Clears what the model wrote beyond the recorded bytes. If the model gave 96 bytes and
        // the recording holds 36, bytes 36 to 95 become zero.
        if (modelTransferred > n) std::memset(data + n, 0, modelTransferred - n);
      } else if (answer.sha256 && transferred > 0) {
        // Bytes the model did not supply are set to zero, so the digest is taken over defined
        // contents.
        if (modelTransferred < transferred)
          std::memset(data + modelTransferred, 0, transferred - modelTransferred);
        if (!exact || digest::Sha256Hex({data, transferred}) != digest::Hex(*answer.sha256)) {
          // Inverts one byte so that the model's data cannot pass for the recorded data when the
          // digest differs. For an inexact answer this is done without comparing.
          data[0] ^= 0xFF;
          if (exact) replay_.dataNotReproduced.push_back(number);
        }
      }
    }
    reply.transferred = transferred;
  } else if (answer.outcome == Outcome::kCheckCondition) {
    reply.sense = answer.sense;
  }
  return finish();
}

// There are no timers: deadlines that have passed take effect when the next command or commit
// calls this. With a commitBusy of 8 s and a commit at 100 s, the first command at or after 108 s
// finds the attention queued.
void Drive::UpdateTimedStateLocked(std::int64_t now) {
  if (commitAttentionPending_ && busyUntil_ <= now) {
    commitAttentionPending_ = false;
    QueueUnitAttentionLocked(kSenseMicrocodeChanged);
  }
  if (loadingUntil_ != 0 && loadingUntil_ <= now) {
    loadingUntil_ = 0;
    if (MediumPresentLocked()) QueueUnitAttentionLocked(kSenseMediumChanged);
  }
  if (notReadyFault_ && notReadyUntil_ >= 0 && notReadyUntil_ <= now) notReadyFault_ = false;
}

// A condition already waiting is not queued twice, so the host sees it once however often it
// occurred.
void Drive::QueueUnitAttentionLocked(const Sense& sense) {
  if (std::find(unitAttention_.begin(), unitAttention_.end(), sense) == unitAttention_.end())
    unitAttention_.push_back(sense);
}

bool Drive::MediumPresentLocked() const {
  return disc_.present && !trayOpen_;
}

void Drive::CloseTrayLocked(std::int64_t readyAt) {
  trayOpen_ = false;
  if (disc_.present) {
    mediaEvent_ = 2;  // new media
    // At least 1, because 0 in loadingUntil_ means that nothing is loading.
    loadingUntil_ = std::max<std::int64_t>(readyAt, 1);
  }
}

void Drive::CommitLocked(std::vector<std::uint8_t> image, std::int64_t now) {
  // Has to read the image before the next line moves it away.
  revision_ = RevisionOfImage(image);
  firmware_ = std::move(image);
  ++commits_;
  // Both transfer paths start over after a commit, whichever of them was used. Only the extent of
  // buffer_ is reset; its bytes remain.
  bufferExtent_ = 0;
  downloadBegun_ = false;
  download_.reset();
  received_.clear();
  busyUntil_ = now + SecondsToNanos(config_.timings.commitBusy);
  commitAttentionPending_ = true;
  // With a commitBusy of 0 the drive is ready again at once, and this queues the attention without
  // waiting for another command.
  UpdateTimedStateLocked(now);
}

std::unique_ptr<std::uint8_t[]> Drive::NewFlashArea(std::uint8_t fill) const {
  std::unique_ptr<std::uint8_t[]> area(new std::uint8_t[config_.flashSize]);
  std::memset(area.get(), fill, config_.flashSize);
  return area;
}

// Keeps the ranges apart and sorted, so neighbours are joined too. With 0-100 and 200-300 stored,
// adding 100-200 first steps back to 0-100, then absorbs both and leaves the single range 0-300.
void Drive::MarkReceivedLocked(std::uint32_t start, std::uint32_t end) {
  // Merge [start, end) with every range it touches.
  auto it = received_.upper_bound(start);
  if (it != received_.begin() && std::prev(it)->second >= start) {
    --it;
    start = it->first;
  }
  while (it != received_.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = received_.erase(it);
  }
  received_[start] = end;
}

// As touching ranges are merged, full coverage means one range that starts at 0 and reaches the
// end.
bool Drive::ReceivedLocked(std::uint32_t end) const {
  auto first = received_.find(0);
  return first != received_.end() && first->second >= end;
}

// ---- Data phases ----

Drive::Result Drive::DataIn(Context& c, const std::uint8_t* reply, std::size_t replyLength,
                            std::size_t allocation) {
  Result r;
  // A short allocation cuts the reply without an error, so a host may ask for only the first 36
  // bytes of an INQUIRY.
  const std::size_t n = std::min(replyLength, allocation);
  // With nothing to send there is no data phase, so the direction and buffer do not matter.
  if (n == 0) return r;
  // A wrong direction or too small a buffer is the host's mismatch, so it becomes a transport
  // error and not a sense code.
  if (c.direction != Direction::kIn || c.length < n || c.data == nullptr) {
    r.transportError = true;
    return r;
  }
  std::memcpy(c.data, reply, n);
  r.transferred = static_cast<std::uint32_t>(n);
  return r;
}

const std::uint8_t* Drive::DataOut(Context& c, std::size_t parameterLength, Result* error) {
  // Gives an empty parameter list a valid address, so that callers can take a null return as
  // failure.
  static const std::uint8_t kNothing = 0;
  if (parameterLength == 0) return &kNothing;
  if (c.direction != Direction::kOut || c.length < parameterLength || c.data == nullptr) {
    error->transportError = true;
    return nullptr;
  }
  return c.data;
}

// ---- Standard commands ----

Drive::Result Drive::TestUnitReady(Context&) {
  return {};
}

Drive::Result Drive::Inquiry(Context& c) {
  // Only the standard data is available; requests for other pages are refused.
  if ((c.cdb[1] & 0x03) != 0 || c.cdb[2] != 0) return Result::Fail(kSenseInvalidFieldInCdb);
  std::uint8_t reply[96];
  const std::size_t available = InquiryLocked(reply);
  const std::size_t allocation = Be16(c.cdb + 3);
  return DataIn(c, reply, available, allocation);
}

std::size_t Drive::InquiryLocked(std::uint8_t reply[96]) const {
  const std::size_t available = std::clamp<std::size_t>(config_.inquiryLength, 36, 96);
  std::memset(reply, 0, 96);
  reply[0] = 0x05;  // CD/DVD device
  reply[1] = 0x80;  // removable medium
  reply[2] = 0x00;
  reply[3] = 0x02;  // response data format
  // The length byte does not count the five bytes up to and including itself: 96 bytes give 91 and
  // 36 give 31.
  reply[4] = static_cast<std::uint8_t>(available - 5);
  PutField(reply + 8, config_.vendor, 8);
  PutField(reply + 16, config_.product, 16);
  PutField(reply + 32, revision_, 4);
  // Bytes 36 to 51 are filled only when the reply holds the whole field; otherwise they stay zero.
  if (available >= 52) {
    for (std::size_t i = 0; i < 16; ++i)
      reply[36 + i] = i < config_.vendorSpecific.size()
                          ? static_cast<std::uint8_t>(config_.vendorSpecific[i])
                          : 0;
  }
  return available;
}

Drive::Result Drive::StartStopUnit(Context& c) {
  const bool immed = (c.cdb[1] & 1) != 0;
  const std::uint8_t power = c.cdb[4] >> 4;
  const bool loadEject = (c.cdb[4] & 2) != 0;
  const bool start = (c.cdb[4] & 1) != 0;
  // A power condition change is accepted without any effect, and the load and start bits are then
  // ignored.
  if (power != 0) return {};
  Result r;
  const std::int64_t trayNanos = SecondsToNanos(config_.timings.tray);
  if (loadEject && !start) {  // eject
    if (ejectLocked_) return Result::Fail(kSenseRemovalPrevented);
    if (!trayOpen_) {
      if (disc_.present) mediaEvent_ = 3;  // media removal
      trayOpen_ = true;
      loadingUntil_ = 0;
      if (config_.removeDiscOnEject) disc_.present = false;
      // The tray state has changed already; the immediate bit only decides whether the command
      // takes the tray's time.
      if (!immed) r.extraNanos = trayNanos;
    }
    return r;
  }
  if (loadEject && start) {  // load
    if (trayOpen_) {
      // The disc becomes ready after the tray and load times together, but the command takes at
      // most the tray time. With 1.5 s and 3.0 s, the host gets its answer and then sees "becoming
      // ready" for about 3 s more.
      CloseTrayLocked(c.now + trayNanos + SecondsToNanos(config_.timings.load));
      if (!immed) r.extraNanos = trayNanos;
    }
    return r;
  }
  if (start) {  // spin up
    if (trayOpen_) return Result::Fail(kSenseNoMediumTrayOpen);
    if (!disc_.present) return Result::Fail(kSenseNoMediumTrayClosed);
  }
  return r;  // stop, or start with the disc already loaded
}

Drive::Result Drive::GetEventStatus(Context& c) {
  if ((c.cdb[1] & 1) == 0) return Result::Fail(kSenseInvalidFieldInCdb);  // only polled
  const std::uint8_t requested = c.cdb[4];
  const std::size_t allocation = Be16(c.cdb + 7);
  std::uint8_t reply[8] = {};
  reply[3] = 0x10;  // supported: media class
  std::size_t length = 4;
  if ((requested & 0x10) != 0) {
    reply[1] = 6;
    reply[2] = 0x04;  // media class
    reply[4] = mediaEvent_;
    // Bit 0 is set for an open tray and bit 1 for a disc in a closed one.
    reply[5] = static_cast<std::uint8_t>((trayOpen_ ? 1 : 0) | (MediumPresentLocked() ? 2 : 0));
    length = 8;
    // The event is in byte 4, so an allocation under 5 bytes would not deliver it and must leave
    // it waiting.
    if (allocation >= 5) mediaEvent_ = 0;  // an event reported is consumed
    if (config_.trayDoesNotLatch && !trayOpen_) traySpringsOut_ = true;
  } else {
    reply[1] = 2;
    reply[2] = 0x80;  // no event available for the requested classes
  }
  return DataIn(c, reply, length, allocation);
}

Drive::Result Drive::ReadDiscInformation(Context& c) {
  if ((c.cdb[1] & 0x07) != 0) return Result::Fail(kSenseInvalidFieldInCdb);
  std::uint8_t reply[34] = {};
  // The 34 bytes of the reply less the two of this length field.
  reply[1] = 32;
  reply[2] = 0x1E;  // erasable, last session and disc complete
  reply[3] = 1;
  reply[4] = 1;
  reply[5] = 1;
  reply[6] = 1;
  reply[7] = disc_.backgroundFormat & 3;
  return DataIn(c, reply, sizeof reply, Be16(c.cdb + 7));
}

Drive::Result Drive::CloseTrackSession(Context& c) {
  const std::uint8_t function = c.cdb[2] & 7;
  if (function == 0 && disc_.backgroundFormat == 2) {
    // With closesToStop at 3, two closes succeed while the format runs on, and the third stops it.
    // A value of 0 acts as 1.
    if (++formatCloses_ >= std::max<std::uint32_t>(disc_.closesToStop, 1)) {
      disc_.backgroundFormat = 1;  // stopped: started but not running
      formatCloses_ = 0;
    }
  }
  return {};
}

// ---- WRITE BUFFER / READ BUFFER ----

Drive::Result Drive::WriteBuffer(Context& c) {
  const std::uint8_t mode = c.cdb[1] & 0x1F;
  if (mode != 5 || c.cdb[2] != 1) return Result::Fail(kSenseInvalidFieldInCdb);
  const std::uint32_t offset = Be24(c.cdb + 3);
  const std::uint32_t length = Be24(c.cdb + 6);
  // A CDB too short to have byte 9 counts as control 0, a plain data write.
  const std::uint8_t control = c.cdbLength > 9 ? c.cdb[9] : 0;

  if (control == 0x80 || control == 0xA0) {  // activation: commit the buffer
    if (length != 0) return Result::Fail(kSenseInvalidFieldInCdb);
    // Without stored data there is nothing to commit. A boot profile does not count, as it leaves
    // the extent at 0.
    if (bufferExtent_ == 0) return Result::Fail(kSenseSequenceError);
    activationControl_ = control;
    // Copies everything from 0 up to the extent, including gaps the host never wrote, before the
    // commit resets the extent.
    CommitLocked(std::vector<std::uint8_t>(buffer_.get(), buffer_.get() + bufferExtent_), c.now);
    return {};
  }
  if (control != 0x00 && control != 0x7F) return Result::Fail(kSenseInvalidFieldInCdb);

  Result error;
  const std::uint8_t* data = DataOut(c, length, &error);
  if (data == nullptr) return error;

  // A write to the boot profile's offset counts as one only while the buffer is empty; once data
  // is stored, the same offset is ordinary data. The profile is kept apart, so neither the flash
  // size check nor the extent applies to it.
  const bool bootProfile = control == 0x7F || (offset == kBootProfileOffset && bufferExtent_ == 0);
  if (bootProfile) {
    bootProfile_.received = true;
    bootProfile_.offset = offset;
    bootProfile_.control = control;
    bootProfile_.data.assign(data, data + length);
    return {};
  }
  if (static_cast<std::uint64_t>(offset) + length > config_.flashSize)
    return Result::Fail(kSenseInvalidFieldInCdb);
  if (!buffer_) buffer_ = NewFlashArea(0);
  std::memcpy(buffer_.get() + offset, data, length);
  // The extent is the highest end written, not a byte count: 2048 bytes at 0 and 2048 at 4096 give
  // 6144.
  bufferExtent_ = std::max(bufferExtent_, offset + length);
  return {};
}

Drive::Result Drive::ReadBuffer(Context& c) {
  const std::uint8_t mode = c.cdb[1] & 0x1F;
  if (mode != 1 || c.cdb[2] != 1) return Result::Fail(kSenseInvalidFieldInCdb);
  const std::uint32_t offset = Be24(c.cdb + 3);
  const std::uint32_t length = Be24(c.cdb + 6);
  if (static_cast<std::uint64_t>(offset) + length > config_.flashSize)
    return Result::Fail(kSenseInvalidFieldInCdb);
  // A read before any write returns zeros. The full length is required, so DataIn delivers all of
  // it or fails.
  if (!buffer_) buffer_ = NewFlashArea(0);
  return DataIn(c, buffer_.get() + offset, length, length);
}

// ---- Vendor commands ----

Drive::Result Drive::VendorDownload(Context& c) {
  switch (c.cdb[1]) {
    case 0x01:  // begin
      downloadBegun_ = true;
      // Forgets which bytes have arrived but keeps the area itself, so an end command accepts only
      // bytes sent after this.
      received_.clear();
      return {};
    case 0x03: {  // block: data followed by its 16-bit byte sum, little-endian
      const std::uint32_t address = Be32(c.cdb + 2);
      const std::uint32_t parameterLength = Be16(c.cdb + 8);
      // A block needs at least one data byte besides the two of its sum.
      if (parameterLength <= 2) return Result::Fail(kSenseInvalidFieldInCdb);
      const std::uint32_t length = parameterLength - 2;
      // Added in 64 bits because the address has 32: FFFFFFF0 plus 20 hex would otherwise wrap to
      // 10 and pass.
      if (static_cast<std::uint64_t>(address) + length > config_.flashSize)
        return Result::Fail(kSenseLbaOutOfRange);
      Result error;
      const std::uint8_t* data = DataOut(c, parameterLength, &error);
      if (data == nullptr) return error;
      std::uint16_t sum = 0;
      for (std::uint32_t i = 0; i < length; ++i) sum = static_cast<std::uint16_t>(sum + data[i]);
      const std::uint16_t sent = static_cast<std::uint16_t>(data[length] | data[length + 1] << 8);
      // Tested before anything is stored, so a damaged block changes neither the area nor the
      // ranges and can be sent again. The data FF 01 sums to 0100 and is followed by 00 01.
      if (sum != sent) return Result::Fail(kSenseInvalidFieldInParameters);
      if (!download_) download_ = NewFlashArea(0xFF);
      std::memcpy(download_.get() + address, data, length);
      MarkReceivedLocked(address, address + length);
      return {};
    }
    case 0x04: {  // end: commit when begun (or not needed) and every byte arrived
      const std::uint32_t total = Be32(c.cdb + 6);
      // The current revision decides: one that starts with '0' takes an end without a begin.
      if (!downloadBegun_ && revision_[0] != '0') return Result::Fail(kSenseSequenceError);
      if (total == 0 || total > config_.flashSize) return Result::Fail(kSenseInvalidFieldInCdb);
      // Also guarantees that download_ exists below, since ranges are entered only after it is
      // allocated and are cleared whenever it is released.
      if (!ReceivedLocked(total)) return Result::Fail(kSenseSequenceError);
      CommitLocked(std::vector<std::uint8_t>(download_.get(), download_.get() + total), c.now);
      return {};
    }
    default:
      return Result::Fail(kSenseInvalidFieldInCdb);
  }
}

Drive::Result Drive::VendorFlash(Context& c) {
  std::uint8_t reply[128] = {};
  if (c.cdb[1] == 0x11) {  // flash identity
    // Without a configured identity the reply is all zeros.
    if (config_.flashId) std::memcpy(reply, config_.flashId->data(), 4);
    return DataIn(c, reply, sizeof reply, sizeof reply);
  }
  if (c.cdb[1] == 0x89) {  // unlock table: five big-endian words, then filler
    for (int i = 0; i < 5; ++i) {
      reply[2 * i] = static_cast<std::uint8_t>(config_.unlock.words[i] >> 8);
      reply[2 * i + 1] = static_cast<std::uint8_t>(config_.unlock.words[i]);
    }
    for (std::size_t i = 10; i < sizeof reply; ++i) reply[i] = static_cast<std::uint8_t>(i * 37);
    unlock_.tableRead = true;
    return DataIn(c, reply, sizeof reply, sizeof reply);
  }
  if (c.cdb[1] == 0x00 && c.cdb[2] == 0x0A && c.cdb[3] == 0x00) {  // challenge
    std::array<std::uint8_t, 2> challenge;
    if (config_.unlock.challenge) {
      challenge = *config_.unlock.challenge;
    } else {
      // The generator is seeded from the configuration, so the same seed gives the same run of
      // challenges.
      challenge[0] = static_cast<std::uint8_t>(challengeRandom_());
      challenge[1] = static_cast<std::uint8_t>(challengeRandom_());
    }
    // The filler goes in first, because the challenge then overwrites bytes 32 and 33.
    for (std::size_t i = 0; i < sizeof reply; ++i) reply[i] = static_cast<std::uint8_t>(i * 53 + 7);
    reply[32] = challenge[0];
    reply[33] = challenge[1];
    unlock_.challengeRead = true;
    unlock_.challenge = challenge;
    // Worked out now and kept, so the response is compared with the challenge that was actually
    // handed out.
    unlock_.expected = ExpectedUnlockAnswer(config_.unlock.words, challenge[0], challenge[1]);
    return DataIn(c, reply, sizeof reply, sizeof reply);
  }
  if (c.cdb[1] == 0x00 && c.cdb[2] == 0x0A && c.cdb[3] == 0x01) {  // response
    Result error;
    // Fetched before the sequence check, so a wrong data phase is a transport error even when no
    // challenge is open.
    const std::uint8_t* data = DataOut(c, 128, &error);
    if (data == nullptr) return error;
    if (!unlock_.challengeRead) return Result::Fail(kSenseSequenceError);
    unlock_.answered = true;
    // The answer sits in bytes 34 and 35, just after where the challenge stood. A wrong one uses
    // up the challenge as well, so the host has to read a new one.
    unlock_.received = {data[34], data[35]};
    unlock_.right = unlock_.received == unlock_.expected;
    unlock_.challengeRead = false;  // a challenge answers once
    if (!unlock_.right) return Result::Fail(kSenseInvalidFieldInParameters);
    return {};
  }
  return Result::Fail(kSenseInvalidFieldInCdb);
}

// ---- Inspection and control ----

std::string Drive::Revision() const {
  // The getters here return copies made under the mutex, so they can be called while another
  // thread runs a command.
  std::lock_guard<std::mutex> lock(mutex_);
  return revision_;
}

bool Drive::HasCommittedFirmware() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return firmware_.has_value();
}

std::vector<std::uint8_t> Drive::CommittedFirmware() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return firmware_ ? *firmware_ : std::vector<std::uint8_t>{};
}

int Drive::Commits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commits_;
}

std::optional<std::uint8_t> Drive::ActivationControl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return activationControl_;
}

BootProfileRecord Drive::BootProfile() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bootProfile_;
}

UnlockRecord Drive::Unlock() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unlock_;
}

std::vector<CommandRecord> Drive::Commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

ReplayReport Drive::Replay() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return replay_;
}

std::map<std::uint8_t, std::uint32_t> Drive::CommandCounts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counts_;
}

// Empties the log and the counts only; the replay report and the faults' own counters go on.
void Drive::ClearCommands() {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.clear();
  counts_.clear();
}

bool Drive::TrayOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return trayOpen_;
}

bool Drive::DiscPresent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return disc_.present;
}

bool Drive::Vanished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return vanished_;
}

bool Drive::Busy() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Compares with the clock directly, so it turns false on time even if no command has come since.
  // The clock's mutex is taken inside the drive's, an order to keep.
  return busyUntil_ > clock_.Nanos();
}

std::uint8_t Drive::BackgroundFormat() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return disc_.backgroundFormat;
}

void Drive::InjectFault(const Fault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back({fault, 0});
}

// Ends the lasting states as well, since those no longer depend on their fault entries. A drive
// that has vanished stays gone.
void Drive::ClearFaults() {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.clear();
  stickyUnitAttention_ = false;
  notReadyFault_ = false;
}

void Drive::InsertDisc(const DiscConfig& disc) {
  std::lock_guard<std::mutex> lock(mutex_);
  disc_ = disc;
  disc_.present = true;
  formatCloses_ = 0;
  // In a closed tray the disc starts loading at once; in an open one it waits until the tray is
  // closed.
  if (!trayOpen_) CloseTrayLocked(clock_.Nanos() + SecondsToNanos(config_.timings.load));
}

void Drive::RemoveDisc() {
  std::lock_guard<std::mutex> lock(mutex_);
  // With the tray open no event is raised, because opening it has already reported the removal.
  if (disc_.present && !trayOpen_) mediaEvent_ = 3;
  disc_.present = false;
  loadingUntil_ = 0;
}

// Acts as if by hand: the eject lock does not stop it, and closing costs only the load time.
// Setting the state it already has raises no event.
void Drive::SetTrayOpen(bool open) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open == trayOpen_) return;
  if (open) {
    if (disc_.present) mediaEvent_ = 3;
    trayOpen_ = true;
    loadingUntil_ = 0;
    if (config_.removeDiscOnEject) disc_.present = false;
  } else {
    CloseTrayLocked(clock_.Nanos() + SecondsToNanos(config_.timings.load));
  }
}

void Drive::SetEjectLocked(bool locked) {
  std::lock_guard<std::mutex> lock(mutex_);
  ejectLocked_ = locked;
}

void Drive::SetAddressQuery(AddressQuery query) {
  std::lock_guard<std::mutex> lock(mutex_);
  addressQuery_ = query;
}

AddressQuery Drive::CurrentAddressQuery() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return addressQuery_;
}

void Drive::PowerOnReset() {
  std::lock_guard<std::mutex> lock(mutex_);
  PowerOnResetLocked();
}

// Needs mutex_ held, as both callers lock it and it cannot be locked twice. The power-on attention
// replaces all others, a running commit's busy time ends and its attention is dropped. Revision,
// committed firmware, tray and disc stay.
void Drive::PowerOnResetLocked() {
  unitAttention_.clear();
  unitAttention_.push_back(kSensePowerOnReset);
  bufferExtent_ = 0;
  downloadBegun_ = false;
  download_.reset();
  received_.clear();
  busyUntil_ = 0;
  commitAttentionPending_ = false;
  unlock_.challengeRead = false;
}

void Drive::ResetWithFirmware(const std::string& revision) {
  std::lock_guard<std::mutex> lock(mutex_);
  PowerOnResetLocked();
  // Only the revision text changes; the committed image and the commit count stay as they were.
  revision_ = revision;
  revision_.resize(4, ' ');
}

// Gives the bytes INQUIRY would return, but logs no command and passes through no faults or
// checks.
std::vector<std::uint8_t> Drive::InquiryData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint8_t reply[96];
  const std::size_t available = InquiryLocked(reply);
  return std::vector<std::uint8_t>(reply, reply + available);
}

}  // namespace sim
