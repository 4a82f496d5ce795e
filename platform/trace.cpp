// The command trace.
#include "platform/trace.h"

#include "platform/power.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <string>

#include "data/sha256.h"
#include "platform/file_safety.h"
#include "platform/mtk.h"
#include "platform/scsi.h"
#include "platform/setupapi.h"

namespace platform {
namespace {

// Traces alive in the process; notes are kept only while there is one.
std::atomic<int> gTraces{0};
// Held per thread, so a note made during a call on one thread cannot end up on a line written by
// another, and no lock is needed.
thread_local std::string tNote;

// The note made during the call that just returned, as " [note]", and forgets it.
std::string TakeNote() {
  // With no note the result is empty, so callers append it to a line without a test of their own.
  if (tNote.empty()) return "";
  std::string note = " [" + tNote + "]";
  // Emptied here so that the same note does not show again on the next line. The wrappers also
  // call this just before an inner call and drop the result, which discards a note left over from
  // an earlier call on the thread.
  tNote.clear();
  return note;
}

// Bytes 0x3B 0x05 give "3b 05"; a count of 0 gives an empty string. The blanks suit short command
// blocks, while longer data goes through HexRun.
std::string Hex(const std::uint8_t* bytes, std::size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

// Bytes as hex digits without separators, for the data fields.
std::string HexRun(const std::uint8_t* bytes, std::size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

// The span only views the caller's bytes, so they must stay readable until the digest is done.
std::string Sha256Of(const std::uint8_t* bytes, std::size_t count) {
  return digest::Sha256Hex(std::span<const std::uint8_t>(bytes, count));
}

// " out-sha256=..." for `count` bytes sent to the drive; never the bytes themselves.
std::string SentData(const void* bytes, std::size_t count) {
  // A command without data gets no field at all, rather than the digest of nothing.
  if (bytes == nullptr || count == 0) return "";
  return " out-sha256=" + Sha256Of(static_cast<const std::uint8_t*>(bytes), count);
}

// " in-sha256=... in-data=..." for `count` bytes the drive returned; the bytes themselves only
// up to kTraceDataLimit.
std::string ReturnedData(const void* bytes, std::size_t count) {
  if (bytes == nullptr || count == 0) return "";
  const auto* data = static_cast<const std::uint8_t*>(bytes);
  std::string fields = " in-sha256=" + Sha256Of(data, count);
  // The limit itself is still included. Beyond it a reader can compare the data by digest but
  // cannot see it.
  if (count <= kTraceDataLimit) fields += " in-data=" + HexRun(data, count);
  return fields;
}

// A root string ("C:\") as the trace shows it: printable characters other than blanks, others
// as '?', at most 8 of them.
std::string Root(const char* root) {
  std::string out;
  // The null test sits in the loop condition, so a null root falls through to "(empty)" just as an
  // empty string does.
  for (std::size_t i = 0; root != nullptr && root[i] != '\0' && i < 8; ++i) {
    const char c = root[i];
    // A byte from 0x80 up becomes '?' whether char is signed or not: as a negative number it fails
    // the first comparison, as a positive one the second.
    out += c > 0x20 && c < 0x7F ? c : '?';
  }
  return out.empty() ? "(empty)" : out;
}

// The attribute lets the compiler check the arguments against the format string. It stands on a
// declaration of its own because GCC does not take it after the parameter list of a definition.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // One call yields at most 511 characters. Hex runs, digests and other parts that may grow long
  // are therefore joined to the line with + instead of being passed through here.
  char buffer[512];
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  // vsnprintf returns the length the full text would have had, so 600 wanted characters give n =
  // 600 and the string must be cut to the 511 in the buffer. A negative result is an encoding
  // error and gives an empty string.
  return std::string(buffer, n < 0 ? 0 : std::min<std::size_t>(n, sizeof(buffer) - 1));
}

// The value comes from the caller's request block, so one outside the three known directions is
// possible and is shown as "invalid" instead of being dropped.
const char* DirectionName(std::uint8_t direction) {
  switch (direction) {
    case kScsiDataOut:
      return "out";
    case kScsiDataIn:
      return "in";
    case kScsiDataUnspecified:
      return "none";
    default:
      return "invalid";
  }
}

// Key/ASC/ASCQ of fixed-format sense of `length` bytes.
std::string Sense(const std::uint8_t* sense, std::size_t length) {
  // Bytes 12 and 13 are read below, so 14 bytes are the least that will do. Callers pass 0 when
  // there is no sense data, and then the pointer is not read.
  if (length < 14) return "sense=none";
  // The key is the low half of byte 2. Byte 2 = 0x03, byte 12 = 0x0C and byte 13 = 0x00 give
  // "sense=3/0C/00".
  return Format("sense=%X/%02X/%02X", sense[2] & 0x0F, sense[12], sense[13]);
}

// ---- Port-I/O driver codes: what each block carries ----

std::uint32_t U32(const std::uint8_t* bytes, std::size_t offset) {
  // Puts a little-endian value together byte by byte, so the block needs no alignment: 78 56 34 12
  // gives 0x12345678. The top byte is cast before the shift so that it cannot run into the sign
  // bit of an int. The caller checks that offset + 3 lies inside the block.
  return static_cast<std::uint32_t>(bytes[offset]) | (bytes[offset + 1] << 8) |
         (bytes[offset + 2] << 16) | (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

// The name of a port-I/O driver code, null for other codes.
const char* MtkName(std::uint32_t code) {
  namespace m = mtk;
  // Where two codes ask for the same operation they share one name. MtkRequest and MtkReply choose
  // their fields by comparing these texts, so a name changed here must be changed there too, or
  // its fields vanish from the trace without an error.
  switch (code) {
    case m::kNtReadPort:
      return "READ-PORT";
    case m::kNtWritePort:
      return "WRITE-PORT";
    case m::kVxdReadPciConfig:
      return "READ-PCI-CONFIG";
    case m::kVxdWritePciConfig:
      return "WRITE-PCI-CONFIG";
    case m::kVxdStopCdrom:
      return "STOP-CDROM";
    case m::kVxdRestartCdrom:
      return "RESTART-CDROM";
    case m::kNtSelectDevice:
    case m::kVxdSelectDevice:
      return "SELECT-DEVICE";
    case m::kNtReadChipByte:
    case m::kVxdReadChipByte:
      return "READ-CHIP-BYTE";
    case m::kNtProgramPageWrite:
    case m::kVxdProgramPageWrite:
      // This name and the byte-program one share the prefix "PROGRAM-PAGE", which MtkRequest looks
      // for to handle both in one branch.
      return "PROGRAM-PAGE page-write";
    case m::kNtProgramByteProgram:
    case m::kVxdProgramByteProgram:
      return "PROGRAM-PAGE byte-program";
    case m::kNtReadChipId:
    case m::kVxdReadChipId:
      return "READ-CHIP-ID";
    case m::kNtEraseChip:
    case m::kVxdEraseChip:
      return "ERASE-CHIP";
    case m::kNtResetDevice:
    case m::kVxdResetDevice:
      return "RESET-DEVICE";
    case m::kNtStartFlashAccess:
    case m::kVxdStartFlashAccess:
      return "START-FLASH-ACCESS";
    case m::kNtGetDmaMode:
    case m::kVxdGetDmaMode:
      return "GET-DMA-MODE";
    case m::kNtSetDmaMode:
    case m::kVxdSetDmaMode:
      return "SET-DMA-MODE";
    case m::kNtIdentifyStatus:
    case m::kVxdIdentifyStatus:
      return "IDENTIFY-STATUS";
    case m::kNtReadChipBlock:
    case m::kVxdReadChipBlock:
      return "READ-CHIP-BLOCK";
    default:
      return nullptr;
  }
}

// The request's fields, from a copy of the input block taken before the call.
std::string MtkRequest(const char* name, const std::uint8_t* in, std::size_t size) {
  // As a std::string the name is compared by its text with ==, not by its address.
  const std::string n = name;
  // Each branch tests the size before it reads, so a block that is too short falls through to the
  // empty result at the end. For a port read the word at offset 4 is left out, as it is shown as a
  // value only for a write.
  if ((n == "READ-PORT" || n == "WRITE-PORT") && size >= 16) {
    return n == "READ-PORT"
               ? Format(" port=0x%X width=%u", U32(in, 0), U32(in, 8))
               : Format(" port=0x%X value=0x%08X width=%u", U32(in, 0), U32(in, 4), U32(in, 8));
  }
  // Only the address is shown for the request. The word at offset 4 is read after the call by
  // MtkReply, since this code answers in its input block.
  if (n == "READ-PCI-CONFIG" && size >= 8) return Format(" address=0x%08X", U32(in, 0));
  if (n == "WRITE-PCI-CONFIG" && size >= 8) {
    return Format(" address=0x%08X value=0x%08X", U32(in, 0), U32(in, 4));
  }
  if (n == "SELECT-DEVICE" && size >= 16) {
    return Format(" port=0x%X select=0x%02X mode=%u partner=%u", U32(in, 0), U32(in, 4), U32(in, 8),
                  U32(in, 12));
  }
  // rfind with position 0 tests for a prefix, so both forms of PROGRAM-PAGE match. Their page data
  // is not shown, only the address.
  if ((n == "READ-CHIP-BYTE" || n == "READ-CHIP-BLOCK" || n.rfind("PROGRAM-PAGE", 0) == 0) &&
      size >= 4) {
    return Format(" address=0x%X", U32(in, 0));
  }
  if (n == "READ-CHIP-ID" && size >= 12) return Format(" mode=%u", U32(in, 8));
  // These two fields are single bytes, unlike the 32-bit fields of the other requests.
  if (n == "SET-DMA-MODE" && size >= 2) return Format(" feature=%u mode=0x%02X", in[0], in[1]);
  return "";
}

// What the driver answered, from the output block (and the input block, where the code
// answers in it).
std::string MtkReply(const char* name, const std::uint8_t* in, std::size_t inSize,
                     const std::uint8_t* out, std::size_t outSize) {
  // The caller comes here only after a successful call and passes size 0 for a null block, so the
  // size tests below also cover null pointers.
  const std::string n = name;
  if (n == "READ-PORT" && outSize >= 4) return Format(" value=0x%08X", U32(out, 0));
  // The value stands in the input block, which the driver has overwritten by now. This is why the
  // request's fields had to be put into text before the call.
  if (n == "READ-PCI-CONFIG" && inSize >= 8) return Format(" value=0x%08X", U32(in, 4));
  if (n == "READ-CHIP-BYTE" && outSize >= 16) {
    return Format(" value=0x%02X status=%u", out[4], out[12]);
  }
  if (n == "READ-CHIP-ID" && outSize >= 16) {
    return Format(" maker=0x%02X device=0x%02X status=%u", out[0], out[4], out[12]);
  }
  // The size test covers the words at 512 and 516, which follow the 512 bytes of identity data.
  if (n == "IDENTIFY-STATUS" && outSize >= sizeof(mtk::IdentifyBlock)) {
    const std::uint32_t kind = U32(out, 516);
    std::string reply = Format(" done=%u kind=%u", U32(out, 512), kind);
    // Only for this kind are the leading bytes shown as inquiry text; for other kinds the line
    // ends after done and kind.
    if (kind == mtk::kDeviceKindAtapi) {
      std::string identity;
      // Bytes 8 to 35 of standard inquiry data are vendor, product and revision, 28 characters
      // together.
      for (int i = 8; i < 36; ++i) {
        const char c = static_cast<char>(out[i]);
        // A quote inside the text becomes '.', as unprintable bytes do, so that the closing quote
        // of the field stays unambiguous.
        identity += c >= 0x20 && c < 0x7F && c != '"' ? c : '.';
      }
      reply += " inquiry=\"" + identity + "\"";
    }
    return reply;
  }
  if (n == "GET-DMA-MODE" && outSize >= sizeof(mtk::DmaBlock)) {
    return Format(" status=%u mwdma-selected=0x%02X udma-selected=0x%02X", out[512],
                  out[mtk::kIdentifyMwdmaSelected], out[mtk::kIdentifyUdmaSelected]);
  }
  // These codes must leave before the general case below, which would show the first byte of their
  // output block as a status.
  if (n == "WRITE-PORT" || n == "WRITE-PCI-CONFIG" || n == "STOP-CDROM" || n == "RESTART-CDROM") {
    return "";
  }
  // The general case for the remaining codes: the first output byte is shown as the status if the
  // block has at least four bytes.
  if (outSize >= 4 && out != nullptr) return Format(" status=%u", out[0]);
  return "";
}

// The trace file: whole lines, appended with one write each.
class TraceFile {
 public:
  // The times on the lines count from this moment on the machine's clock, so on a simulated
  // machine with a faster clock they are machine time, not real time. The object takes over fd and
  // closes it at its end.
  TraceFile(int fd, Clock& clock) : fd_(fd), clock_(clock), start_(clock.MachineNanos()) {
    // From here on AddTraceNote keeps notes; the destructor takes the count back.
    ++gTraces;
    // The user's home folder stands as "~" wherever a path shows it (the program's state
    // folder lies under it): the trace names no user.
    const char* home = std::getenv("HOME");
    // A home of "/" is left out, since otherwise the root of each path would be turned into "~".
    // Trailing slashes are cut next, so that "/home/u/" also matches the text "/home/u/x".
    if (home != nullptr && std::strlen(home) > 1) {
      home_ = home;
      while (home_.size() > 1 && home_.back() == '/') home_.pop_back();
    }
  }
  ~TraceFile() {
    --gTraces;
    ::close(fd_);
  }
  std::int64_t Now() { return clock_.MachineNanos(); }
  static std::string Seconds(std::int64_t nanos) {
    // The rest below a microsecond is cut off, not rounded: 1234567890 nanoseconds give
    // "1.234567s".
    return Format("%lld.%06llds", static_cast<long long>(nanos / 1000000000),
                  static_cast<long long>((nanos % 1000000000) / 1000));
  }
  void Line(const std::string& text) {
    // The time is taken and the text built before the lock, which keeps the lock short. Lines of
    // two threads can therefore stand in the file in a slightly different order than their times.
    std::string line = Seconds(Now() - start_) + " " + WithoutHome(text) + "\n";
    // Held until the whole line is out, so that the pieces of a line that needed several writes do
    // not mix with another thread's line.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    std::size_t done = 0;
    // A write may take fewer bytes than offered; the loop sends the rest from where it stopped.
    while (done < line.size()) {
      ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      // A signal that interrupted the write is no failure, so the same bytes are tried again.
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 also ends the trace, because trying again could loop forever without
      // progress.
      if (n <= 0) {
        // A full disk or the file-size limit (EFBIG) stops the trace, never the program's work:
        // one line says so, and no later line is tried.
        stopped_ = true;
        // errno has a meaning only for a negative result, hence the separate text for 0. The
        // message goes to stderr because the trace itself can no longer take it.
        std::fprintf(stderr, "zephyr: the command trace stops here: %s\n",
                     n < 0 ? std::strerror(errno) : "nothing could be written");
        std::fflush(stderr);
        // The start of the line may already be in the file, so a trace that stopped this way can
        // end in the middle of a line.
        return;
      }
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  std::string WithoutHome(const std::string& text) const {
    // Most texts hold no home folder and are returned as they are.
    if (home_.empty() || text.find(home_) == std::string::npos) return text;
    std::string out;
    std::size_t at = 0;
    for (std::size_t found; (found = text.find(home_, at)) != std::string::npos;) {
      // Only the folder itself: "/home/ann" in "/home/anna/x" is another user's.
      const std::size_t end = found + home_.size();
      // Text that ends right after the folder counts as if a slash followed, so the bare folder is
      // shortened too.
      const char next = end < text.size() ? text[end] : '/';
      const bool nameGoesOn = std::isalnum(static_cast<unsigned char>(next)) || next == '.' ||
                              next == '_' || next == '-';
      // The match is copied first and then, if it is the folder itself, replaced at the end of the
      // output. With home "/home/u", the text "OPEN /home/u/x" first gives "OPEN /home/u", then
      // "OPEN ~", and the rest makes it "OPEN ~/x".
      out.append(text, at, end - at);
      if (!nameGoesOn) out.replace(out.size() - home_.size(), home_.size(), "~");
      at = end;
    }
    out.append(text, at, std::string::npos);
    return out;
  }

  int fd_;
  // Not owned; the clock must outlive the trace, as the destructors of the wrappers and this
  // object run while the inner machine still stands.
  Clock& clock_;
  std::int64_t start_;
  std::string home_;
  // Guards the writes to fd_ and stopped_. The other members do not change after construction.
  std::mutex mutex_;
  bool stopped_ = false;  // a write failed: the trace ends there
};

// On failure this reads the last error at the moment it is called, so it must run while the error
// of the traced call still stands. A caller that did other work in between puts the error back
// first.
std::string Outcome(bool ok) {
  return ok ? "ok" : Format("failed error=%u", LastError());
}

// Shows the pattern of the wrappers below: pass the call on, save its last error, write the line,
// put the error back and return the result unchanged. Without putting it back, the program could
// read an error caused by the tracing. Both references are borrowed.
class TracingDevices : public Devices {
 public:
  TracingDevices(Devices& inner, TraceFile& trace) : inner_(inner), trace_(trace) {}

  std::string Describe(Handle device) override { return inner_.Describe(device); }

  Handle CreateFile(const char* path, std::uint32_t access, std::uint32_t share,
                    std::uint32_t disposition, std::uint32_t flags) override {
    // Drops a note left by an earlier call on this thread, so that the one taken after the call
    // belongs to this open.
    TakeNote();
    Handle handle = inner_.CreateFile(path, access, share, disposition, flags);
    std::uint32_t error = LastError();
    std::string note = TakeNote();
    // A null path is replaced because "%s" must not be given a null pointer.
    trace_.Line(
        Format("OPEN %s access=0x%08X -> ", path == nullptr ? "(null)" : path, access) +
        (handle == kInvalidHandle
             ? Outcome(false)
             : Format("handle=0x%llx", static_cast<long long>(handle)) + Described(handle)) +
        note);
    SetLastError(error);
    return handle;
  }

  bool DeviceIoControl(Handle device, std::uint32_t code, void* in, std::uint32_t inSize, void* out,
                       std::uint32_t outSize, std::uint32_t* returned) override {
    bool passThrough = code == kIoctlScsiPassThroughDirect && in != nullptr &&
                       inSize >= sizeof(ScsiPassThroughDirect);
    // The request is copied before the call. The caller may pass one block as both input and
    // output, and then the reply overwrites the command that the line has to show.
    ScsiPassThroughDirect request{};
    // memcpy makes no demand on the alignment of the caller's block, which a cast to the structure
    // would.
    if (passThrough) std::memcpy(&request, in, sizeof(request));
    std::string sent;
    // The digest of data going out is taken before the call, when the buffer surely still holds
    // what is being sent.
    if (passThrough && request.DataIn == kScsiDataOut) {
      sent = SentData(request.DataBuffer, request.DataTransferLength);
    }
    const char* mtkName = MtkName(code);
    std::string mtkRequest;
    if (mtkName != nullptr && in != nullptr) {
      mtkRequest = MtkRequest(mtkName, static_cast<const std::uint8_t*>(in), inSize);
    }
    TakeNote();
    // Read after the request has been described and digested, so that the elapsed time covers the
    // inner call and not the tracing work.
    std::int64_t start = trace_.Now();
    bool ok = inner_.DeviceIoControl(device, code, in, inSize, out, outSize, returned);
    std::int64_t elapsed = trace_.Now() - start;
    std::uint32_t error = LastError();
    std::string note = TakeNote();

    std::string line;
    if (passThrough) {
      // The command length comes from the caller and is capped at 16, so a length of 200 shows 16
      // bytes instead of reading on past the command array.
      line = Format("PASS-THROUGH handle=0x%llx cdb=%s dir=%s length=%u -> ",
                    static_cast<long long>(device),
                    Hex(request.Cdb, std::min<std::size_t>(request.CdbLength, 16)).c_str(),
                    DirectionName(request.DataIn), request.DataTransferLength);
      line += Outcome(ok);
      // Success of the call means only that the request was carried out. Whether the drive
      // accepted the command is told by the SCSI status and the sense data in the reply, so both
      // are shown.
      if (ok && out != nullptr && outSize >= sizeof(ScsiPassThroughDirect)) {
        ScsiPassThroughDirect reply;
        std::memcpy(&reply, out, sizeof(reply));
        line +=
            Format(" status=0x%02X transferred=%u ", reply.ScsiStatus, reply.DataTransferLength);
        std::size_t senseLength = 0;
        // The sense area must lie inside the output block. With outSize 80, offset 48 and a
        // reported length of 64, only 32 bytes count. An offset at or past the end leaves the
        // length at 0, which shows as "sense=none".
        if (request.SenseInfoOffset < outSize) {
          senseLength =
              std::min<std::size_t>(reply.SenseInfoLength, outSize - request.SenseInfoOffset);
        }
        line += Sense(static_cast<const std::uint8_t*>(out) + request.SenseInfoOffset, senseLength);
        // The data lies in the caller's own buffer, so the count is the smaller of the asked and
        // the reported length: 36 asked and 20 reported give 20, and a report larger than the
        // request cannot lead past the buffer.
        if (request.DataIn == kScsiDataIn) {
          line += ReturnedData(request.DataBuffer,
                               std::min(reply.DataTransferLength, request.DataTransferLength));
        }
      }
      // Added for a failed call too, so the trace tells which data was being sent when it failed.
      line += sent;
    } else if (mtkName != nullptr) {
      // The request's fields were made before the call; they are joined here with + because Format
      // limits its own length.
      line = Format("IOCTL handle=0x%llx code=0x%X %s", static_cast<long long>(device), code,
                    mtkName) +
             mtkRequest + " -> " + Outcome(ok);
      if (ok) {
        // A null block is passed with size 0, which is what the size tests in MtkReply rely on.
        // After a failure the reply is not read at all.
        line += MtkReply(mtkName, static_cast<const std::uint8_t*>(in), in == nullptr ? 0 : inSize,
                         static_cast<const std::uint8_t*>(out), out == nullptr ? 0 : outSize);
      }
    } else {
      line = Format("IOCTL handle=0x%llx code=0x%X in=%u out=%u -> ",
                    static_cast<long long>(device), code, inSize, outSize) +
             Outcome(ok);
      // The answer of the address and descriptor queries, as the caller got it.
      if (ok && out != nullptr) {
        // A caller that gave no place for the count gets the full output size assumed. The cap
        // keeps the read inside the block: 64 returned for a block of 32 counts as 32.
        const std::uint32_t count = std::min(returned != nullptr ? *returned : outSize, outSize);
        line += Format(" returned=%u", count);
        // A longer reply shows its count alone, without bytes or a digest.
        if (count > 0 && count <= kTraceDataLimit) {
          line += " reply=" + HexRun(static_cast<const std::uint8_t*>(out), count);
        }
      }
    }
    trace_.Line(line + note + " elapsed=" + TraceFile::Seconds(elapsed));
    SetLastError(error);
    return ok;
  }

  bool CloseHandle(Handle device) override {
    bool ok = inner_.CloseHandle(device);
    std::uint32_t error = LastError();
    trace_.Line(Format("CLOSE handle=0x%llx -> ", static_cast<long long>(device)) + Outcome(ok));
    SetLastError(error);
    return ok;
  }

 private:
  // " device=..." with the inner machine's name for an open device, when it has one.
  std::string Described(Handle handle) {
    // Asks the inner object directly, and writes no line of its own.
    std::string name = inner_.Describe(handle);
    return name.empty() ? std::string() : " device=" + name;
  }

  Devices& inner_;
  TraceFile& trace_;
};

// ---- ASPI requests ----
// The manager's entry points are plain functions, so the traced ones reach the trace through
// process-wide slots.

struct PendingRequest {
  // Points to the caller's block and is not owned. The block has to stay in place until Completed
  // has taken the entry, which holds for a caller that waits on or closes the event before it
  // reuses the block.
  SrbExecScsiCmd* srb;
  std::int64_t start;
  // The request as text, made before sending, since the manager writes into the block afterwards.
  std::string request;
  std::string sent;  // the out-sha256 field of data sent, taken before the request went out
};

// One set for the whole process: the last GetProcAddress through a traced machine decides which
// trace and which real functions are used. A null trace means that the traced functions just pass
// calls on.
struct AspiSlots {
  // Guards the fields below. The traced functions copy what they need under it and release it
  // before they call the manager, so a slow request does not block others and completion on
  // another thread can go on.
  std::mutex mutex;
  TraceFile* trace = nullptr;
  SendAspi32CommandFn send = nullptr;
  GetAspi32SupportInfoFn supportInfo = nullptr;
  std::map<Handle, PendingRequest> pending;  // by the event that signals completion
};

AspiSlots& Slots() {
  // Built on first use, which C++ makes safe when several threads come here at once.
  static AspiSlots slots;
  return slots;
}

std::string ExecRequest(const SrbExecScsiCmd& srb) {
  // The "in" flag is tested first, so a request with both flags set shows as "in". TracedSend
  // follows the same rule when it decides whether to digest data as sent.
  std::uint8_t direction = (srb.SRB_Flags & kSrbDirIn) != 0    ? kScsiDataIn
                           : (srb.SRB_Flags & kSrbDirOut) != 0 ? kScsiDataOut
                                                               : kScsiDataUnspecified;
  return Format("ASPI EXEC ha=%u target=%u lun=%u cdb=%s dir=%s length=%u", srb.SRB_HaId,
                srb.SRB_Target, srb.SRB_Lun,
                Hex(srb.CDBByte, std::min<std::size_t>(srb.SRB_CDBLen, 16)).c_str(),
                DirectionName(direction), srb.SRB_BufLen);
}

// The outcome of a completed request, with the data it returned (the whole buffer: the manager
// reports no count) and the field of the data it sent.
std::string ExecOutcome(const SrbExecScsiCmd& srb, const std::string& sent) {
  // Reads the whole block, so it may run only once the manager has finished with it. The sense
  // length comes from the block and is capped at the size of the sense area.
  std::string outcome =
      Format("status=0x%02X hastat=0x%02X targstat=0x%02X ", srb.SRB_Status, srb.SRB_HaStat,
             srb.SRB_TargStat) +
      Sense(srb.SenseArea, std::min<std::size_t>(srb.SRB_SenseLen, sizeof(srb.SenseArea)));
  // The buffer is shown only after completion without error. In other cases it could still hold
  // what was there before the command.
  if (srb.SRB_Status == kSsComp && (srb.SRB_Flags & kSrbDirIn) != 0) {
    outcome += ReturnedData(srb.SRB_BufPointer, srb.SRB_BufLen);
  }
  return outcome + sent;
}

std::uint32_t TracedSupportInfo() {
  AspiSlots& slots = Slots();
  GetAspi32SupportInfoFn real;
  TraceFile* trace;
  {
    std::lock_guard<std::mutex> lock(slots.mutex);
    // The real function stays in its slot when the trace ends, because the program may keep
    // calling this wrapper through the pointer it was given.
    real = slots.supportInfo;
    trace = slots.trace;
  }
  std::uint32_t result = real();
  if (trace != nullptr) trace->Line(Format("ASPI SUPPORT-INFO -> 0x%08X", result));
  return result;
}

std::uint32_t TracedSend(void* request) {
  AspiSlots& slots = Slots();
  SendAspi32CommandFn real;
  TraceFile* trace;
  {
    std::lock_guard<std::mutex> lock(slots.mutex);
    real = slots.send;
    trace = slots.trace;
  }
  auto* header = static_cast<std::uint8_t*>(request);
  // Without a trace, or for a null request, the manager gets the call untouched and the block is
  // not read.
  if (trace == nullptr || header == nullptr) return real(request);

  // The first byte of a request block is its command code and the second its status, whatever kind
  // of block follows.
  std::uint8_t command = header[0];
  if (command != kScExecScsiCmd) {
    std::uint32_t result = real(request);
    if (command == kScHaInquiry) {
      auto* srb = static_cast<SrbHaInquiry*>(request);
      // Written after the call, because the status and the count are the manager's answer in the
      // same block.
      trace->Line(Format("ASPI HA-INQUIRY ha=%u -> status=0x%02X adapters=%u", srb->SRB_HaId,
                         srb->SRB_Status, srb->HA_Count));
    } else if (command == kScGetDevType) {
      auto* srb = static_cast<SrbGetDevType*>(request);
      trace->Line(Format("ASPI GET-DEV-TYPE ha=%u target=%u lun=%u -> status=0x%02X type=%u",
                         srb->SRB_HaId, srb->SRB_Target, srb->SRB_Lun, srb->SRB_Status,
                         srb->SRB_DeviceType));
    } else {
      // The layout of an unknown command is not known here, so only its code and status byte are
      // shown.
      trace->Line(Format("ASPI COMMAND %u -> status=0x%02X", command, header[1]));
    }
    return result;
  }

  auto* srb = static_cast<SrbExecScsiCmd*>(request);
  // Must be made before sending, while the command and flags in the block are surely the caller's
  // own.
  std::string described = ExecRequest(*srb);
  const std::string sent = (srb->SRB_Flags & kSrbDirOut) != 0 && (srb->SRB_Flags & kSrbDirIn) == 0
                               ? SentData(srb->SRB_BufPointer, srb->SRB_BufLen)
                               : std::string();
  bool notify = (srb->SRB_Flags & kSrbEventNotify) != 0;
  // The field is used as an event only if the notify flag is set; without the flag the value is
  // not looked at.
  Handle event = reinterpret_cast<Handle>(srb->SRB_PostProc);
  std::int64_t start = trace->Now();
  if (notify) {
    // Registered before sending: the manager may complete from its own thread at once.
    std::lock_guard<std::mutex> lock(slots.mutex);
    // The event is the key, so a new request on an event that still has an entry replaces that
    // entry.
    slots.pending[event] = PendingRequest{srb, start, described, sent};
  }
  std::uint32_t result = real(request);
  // The manager may still be completing the request on its own thread: its status is read
  // once, with acquire, and the rest only after it left pending.
  std::uint8_t status =
      std::atomic_ref<std::uint8_t>(srb->SRB_Status).load(std::memory_order_acquire);
  // The request was finished by the time the call returned. Its entry is taken out before the line
  // is written, so that a later wait on the same event does not log it a second time.
  if (status != kSsPending) {
    if (notify) {
      std::lock_guard<std::mutex> lock(slots.mutex);
      slots.pending.erase(event);
    }
    trace->Line(described + " -> " + ExecOutcome(*srb, sent) +
                " elapsed=" + TraceFile::Seconds(trace->Now() - start));
  } else if (!notify) {
    // A caller that polls the status makes no call that the trace could see, so this line is the
    // last one about the request. With an event, nothing is written here and Completed does it
    // later.
    trace->Line(described + " -> pending, polled" + sent);
  }
  return result;
}

// Logs the outcome of the request that `event` signals, once the caller's wait returned or the
// caller closed the event. A request whose status is no longer pending has been written whole
// (the manager publishes the status last), also when the caller never waited for it because it
// had completed when the caller looked. Otherwise the manager may still be writing the request:
// only its status is read then.
void Completed(Handle event, bool signalled, const char* how) {
  AspiSlots& slots = Slots();
  PendingRequest pending;
  TraceFile* trace;
  {
    std::lock_guard<std::mutex> lock(slots.mutex);
    auto it = slots.pending.find(event);
    // Each wait and close of an event comes through here, and those on events without a pending
    // request end at this point without a line.
    if (it == slots.pending.end() || slots.trace == nullptr) return;
    // Copied and removed under one lock, so a request is logged once even if a wait and a close
    // meet. The entry is also gone after a wait that timed out.
    pending = it->second;
    trace = slots.trace;
    slots.pending.erase(it);
  }
  // Acquire goes with the manager publishing the status last: once a finished status is seen, the
  // rest of the block can be read.
  const std::uint8_t status =
      std::atomic_ref<std::uint8_t>(pending.srb->SRB_Status).load(std::memory_order_acquire);
  // A wait that timed out with the request still pending gives "wait timed out, status=..." and
  // the sent digest, but no sense or returned data.
  std::string outcome = signalled || status != kSsPending
                            ? ExecOutcome(*pending.srb, pending.sent)
                            : Format("%sstatus=0x%02X", how, status) + pending.sent;
  // The time runs from just before sending to this point, so it includes any delay until the
  // caller waited on or closed the event.
  trace->Line(pending.request + " -> " + outcome +
              " elapsed=" + TraceFile::Seconds(trace->Now() - pending.start));
}

// ---- The device setup library ----
// Its entry points are plain functions too; the traced ones reach the trace through
// process-wide slots.

struct SetupSlots {
  // Guards the trace and the five entry points, which are set in SetupEntryPoint and read through
  // SetupEntry.
  std::mutex mutex;
  TraceFile* trace = nullptr;
  SetupDiGetClassDevsFn classDevs = nullptr;
  SetupDiEnumDeviceInfoFn enumDevice = nullptr;
  SetupDiGetDeviceInstallParamsFn installParams = nullptr;
  SetupDiSetClassInstallParamsFn setParams = nullptr;
  SetupDiCallClassInstallerFn callInstaller = nullptr;
};

SetupSlots& Setup() {
  static SetupSlots slots;
  return slots;
}

// The trace and one real entry point, read together.
template <typename Fn>
std::pair<TraceFile*, Fn> SetupEntry(Fn SetupSlots::*entry) {
  // The argument is a pointer to a member, so this one function serves all five slots and gives
  // back the matching function type. The lock ends on return, and the real function is called
  // without it.
  SetupSlots& slots = Setup();
  std::lock_guard<std::mutex> lock(slots.mutex);
  return {slots.trace, slots.*entry};
}

std::uint32_t DevInst(const SpDevinfoData* data) {
  // A null record shows as devinst=0, so the callers need no test of their own.
  return data == nullptr ? 0 : data->DevInst;
}

Handle TracedClassDevs(const Guid* guid, const char* enumerator, Handle parent,
                       std::uint32_t flags) {
  auto [trace, real] = SetupEntry(&SetupSlots::classDevs);
  TakeNote();
  Handle set = real(guid, enumerator, parent, flags);
  std::uint32_t error = LastError();
  std::string note = TakeNote();
  if (trace != nullptr) {
    // Compares the bytes of the class identifier. A null identifier counts as "other".
    const bool cdrom =
        guid != nullptr && std::memcmp(guid, &kGuidDevinterfaceCdrom, sizeof(Guid)) == 0;
    trace->Line(
        Format("SETUPAPI CLASS-DEVS class=%s flags=0x%X -> ", cdrom ? "cdrom" : "other", flags) +
        (set == kInvalidHandle ? Outcome(false)
                               : Format("set=0x%llx", static_cast<long long>(set))) +
        note);
  }
  SetLastError(error);
  return set;
}

int TracedEnumDevice(Handle set, std::uint32_t index, SpDevinfoData* data) {
  auto [trace, real] = SetupEntry(&SetupSlots::enumDevice);
  TakeNote();
  int ok = real(set, index, data);
  std::uint32_t error = LastError();
  std::string note = TakeNote();
  if (trace != nullptr) {
    // A loop over the set normally ends with a failing call, so one failed line after the last
    // device is the regular end of the list and no fault of the drive.
    trace->Line(
        Format("SETUPAPI ENUM set=0x%llx index=%u -> ", static_cast<long long>(set), index) +
        Outcome(ok != 0) + (ok != 0 ? Format(" devinst=%u", DevInst(data)) : "") + note);
  }
  SetLastError(error);
  return ok;
}

int TracedInstallParams(Handle set, SpDevinfoData* data, SpDevinstallParams* params) {
  auto [trace, real] = SetupEntry(&SetupSlots::installParams);
  TakeNote();
  int ok = real(set, data, params);
  std::uint32_t error = LastError();
  std::string note = TakeNote();
  if (trace != nullptr) {
    // The flags are the answer of the call and are read only after it succeeded.
    trace->Line(Format("SETUPAPI GET-INSTALL-PARAMS devinst=%u -> ", DevInst(data)) +
                Outcome(ok != 0) +
                (ok != 0 && params != nullptr ? Format(" flags=0x%X", params->Flags) : "") + note);
  }
  SetLastError(error);
  return ok;
}

int TracedSetParams(Handle set, SpDevinfoData* data, SpClassInstallHeader* params,
                    std::uint32_t size) {
  auto [trace, real] = SetupEntry(&SetupSlots::setParams);
  // Stays in place when the caller passes no parameters, as is done to clear them.
  std::string request = "none";
  // The size is tested before the block is taken for the larger structure. If it is too small or
  // asks for another function, only the function code in the header is shown.
  if (params != nullptr && size >= sizeof(SpPropChangeParams) &&
      params->InstallFunction == kDifPropertyChange) {
    SpPropChangeParams change;
    // Copied before the real call, so the line shows what was asked for.
    std::memcpy(&change, params, sizeof change);
    request = Format("property-change state=%s scope=%u",
                     change.StateChange == kDicsStop    ? "stop"
                     : change.StateChange == kDicsStart ? "start"
                                                        : "other",
                     change.Scope);
  } else if (params != nullptr) {
    request = Format("function=0x%X", params->InstallFunction);
  }
  TakeNote();
  int ok = real(set, data, params, size);
  std::uint32_t error = LastError();
  std::string note = TakeNote();
  if (trace != nullptr) {
    trace->Line(Format("SETUPAPI SET-CLASS-INSTALL-PARAMS devinst=%u %s -> ", DevInst(data),
                       request.c_str()) +
                Outcome(ok != 0) + note);
  }
  SetLastError(error);
  return ok;
}

int TracedCallInstaller(std::uint32_t function, Handle set, SpDevinfoData* data) {
  auto [trace, real] = SetupEntry(&SetupSlots::callInstaller);
  TakeNote();
  int ok = real(function, set, data);
  std::uint32_t error = LastError();
  std::string note = TakeNote();
  if (trace != nullptr) {
    trace->Line(Format("SETUPAPI CALL-CLASS-INSTALLER function=0x%X devinst=%u -> ", function,
                       DevInst(data)) +
                Outcome(ok != 0) + note);
  }
  SetLastError(error);
  return ok;
}

// ---- Operating-system facts ----

struct MembershipSlot {
  // Guards both fields, which are set together in TracingModules::GetProcAddress. TraceMachine
  // clears only the trace, so the real function can still be called afterwards.
  std::mutex mutex;
  TraceFile* trace = nullptr;
  CheckTokenMembershipFn check = nullptr;
};

MembershipSlot& Membership() {
  static MembershipSlot slot;
  return slot;
}

// The administrator test's answer, as the start-up asked it.
int TracedCheckMembership(Handle token, void* sid, int* isMember) {
  MembershipSlot& slot = Membership();
  CheckTokenMembershipFn real;
  TraceFile* trace;
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    real = slot.check;
    trace = slot.trace;
  }
  int ok = real(token, sid, isMember);
  std::uint32_t error = LastError();
  if (trace != nullptr) {
    // The result of the call says only that the test could be made; the answer itself is in
    // isMember, which is read on success alone. A user who is no administrator gives "ok
    // member=no".
    trace->Line(
        "OS CHECK-MEMBERSHIP -> " + Outcome(ok != 0) +
        (ok != 0 && isMember != nullptr ? Format(" member=%s", *isMember ? "yes" : "no") : ""));
  }
  SetLastError(error);
  return ok;
}

// Logs the system version, changes of privileges and the request to restart or shut down. The
// token calls between them pass through without a line.
class TracingSecurity : public Security {
 public:
  TracingSecurity(Security& inner, TraceFile& trace) : inner_(inner), trace_(trace) {}
  bool GetVersionEx(OsVersionInfo* info) override {
    bool ok = inner_.GetVersionEx(info);
    std::uint32_t error = LastError();
    std::string line = "OS VERSION -> " + Outcome(ok);
    // The structure is read only after success, since its fields mean nothing after a failure.
    if (ok && info != nullptr) {
      const char* family = info->dwPlatformId == kVerPlatformWin32Nt        ? "NT"
                           : info->dwPlatformId == kVerPlatformWin32Windows ? "9x"
                                                                            : "other";
      line +=
          Format(" family=%s platform=%u major=%u minor=%u build=%u", family, info->dwPlatformId,
                 info->dwMajorVersion, info->dwMinorVersion, info->dwBuildNumber);
    }
    trace_.Line(line);
    SetLastError(error);
    return ok;
  }
  Handle GetCurrentProcess() override { return inner_.GetCurrentProcess(); }
  bool OpenProcessToken(Handle process, std::uint32_t access, Handle* token) override {
    return inner_.OpenProcessToken(process, access, token);
  }
  bool LookupPrivilegeValue(const char* systemName, const char* name, Luid* luid) override {
    return inner_.LookupPrivilegeValue(systemName, name, luid);
  }
  bool AdjustTokenPrivileges(Handle token, bool disableAll, TokenPrivileges* newState,
                             std::uint32_t bufferLength, TokenPrivileges* previous,
                             std::uint32_t* returnLength) override {
    bool ok = inner_.AdjustTokenPrivileges(token, disableAll, newState, bufferLength, previous,
                                           returnLength);
    std::uint32_t error = LastError();
    // Windows reports success here even if some privileges were not granted, and tells so through
    // the last error. The error is therefore shown for a successful call too, for example "ok
    // error=1300".
    trace_.Line(Format("OS ADJUST-PRIVILEGES disable-all=%u -> ", disableAll ? 1u : 0u) +
                Outcome(ok) + (ok ? Format(" error=%u", error) : ""));
    SetLastError(error);
    return ok;
  }
  bool CloseToken(Handle token) override { return inner_.CloseToken(token); }
  bool ExitWindowsEx(std::uint32_t flags, std::uint32_t reason) override {
    bool ok = inner_.ExitWindowsEx(flags, reason);
    std::uint32_t error = LastError();
    // The line is written after the call has returned and holds the flags but not the reason.
    trace_.Line(Format("OS EXIT-WINDOWS flags=0x%X -> ", flags) + Outcome(ok));
    SetLastError(error);
    return ok;
  }

 private:
  Security& inner_;
  TraceFile& trace_;
};

// Keeping the system up for a flash, and the power supply the program read.
class TracingPower : public Power {
 public:
  TracingPower(Power& inner, TraceFile& trace) : inner_(inner), trace_(trace) {}
  std::uint32_t SetThreadExecutionState(std::uint32_t flags) override {
    const std::uint32_t previous = inner_.SetThreadExecutionState(flags);
    const std::uint32_t error = LastError();
    const std::string note = TakeNote();
    // This call reports failure by returning 0 rather than a flag, so 0 is shown as a failure with
    // its error.
    trace_.Line(Format("OS KEEP-UP flags=0x%X -> ", flags) +
                (previous != 0 ? Format("ok previous=0x%X", previous) : Outcome(false)) + note);
    SetLastError(error);
    return previous;
  }
  bool GetSystemPowerStatus(SystemPowerStatus* status) override {
    const bool ok = inner_.GetSystemPowerStatus(status);
    const std::uint32_t error = LastError();
    std::string line = "OS POWER-STATUS -> " + Outcome(ok);
    if (ok && status != nullptr)
      line += Format(" ac=%u battery-flag=%u percent=%u", status->ACLineStatus, status->BatteryFlag,
                     status->BatteryLifePercent);
    trace_.Line(line + TakeNote());
    SetLastError(error);
    return ok;
  }
  void SetHolderName(const std::string& name) override { inner_.SetHolderName(name); }

 private:
  Power& inner_;
  TraceFile& trace_;
};

// The drive letters the program found and their types.
class TracingLogicalDrives : public LogicalDrives {
 public:
  TracingLogicalDrives(LogicalDrives& inner, TraceFile& trace) : inner_(inner), trace_(trace) {}
  std::uint32_t GetLogicalDriveStrings(std::uint32_t length, char* buffer) override {
    std::uint32_t result = inner_.GetLogicalDriveStrings(length, buffer);
    // Only the call that filled the caller's buffer: a size query lists nothing.
    if (buffer == nullptr || result == 0 || result >= length) return result;
    std::uint32_t error = LastError();
    std::string roots;
    // The buffer holds strings one after another, each ended by a zero byte. For "C:\" and "D:\"
    // the result is 8: the position goes from 0 to 4 to 8 and the loop ends. An empty string ends
    // it sooner.
    for (std::uint32_t at = 0; at < result && buffer[at] != '\0';) {
      // The search for the end stops at the last byte the call reported, so a missing zero byte
      // cannot lead past the list.
      const std::size_t n = strnlen(buffer + at, result - at);
      roots += " " + Root(std::string(buffer + at, n).c_str());
      at += static_cast<std::uint32_t>(n) + 1;
    }
    trace_.Line("LOGICAL-DRIVES ->" + (roots.empty() ? std::string(" (none)") : roots));
    SetLastError(error);
    return result;
  }
  std::uint32_t GetDriveType(const char* root) override {
    std::uint32_t type = inner_.GetDriveType(root);
    std::uint32_t error = LastError();
    trace_.Line("DRIVE-TYPE " + Root(root) + Format(" -> %u", type));
    SetLastError(error);
    return type;
  }

 private:
  LogicalDrives& inner_;
  TraceFile& trace_;
};

// The ANSI code page the texts are shown in: once, and again whenever it changes.
class TracingLocale : public Locale {
 public:
  TracingLocale(Locale& inner, TraceFile& trace) : inner_(inner), trace_(trace) {}
  int CompareString(const char* a, int lengthA, const char* b, int lengthB) override {
    return inner_.CompareString(a, lengthA, b, lengthB);
  }
  std::uint32_t AnsiCodePage() override {
    std::uint32_t codePage = inner_.AnsiCodePage();
    // Exchange stores the new value and returns the old one in one step, so when several threads
    // ask at once a change is logged by one of them.
    if (last_.exchange(codePage) != codePage) {
      trace_.Line(Format("OS CODE-PAGE -> %u", codePage));
    }
    return codePage;
  }

 private:
  Locale& inner_;
  TraceFile& trace_;
  // The start value stands for no code page, so the first answer counts as a change and is logged.
  std::atomic<std::uint32_t> last_{0xFFFFFFFFu};
};

// Hands the program a traced function in place of the real one for the names it knows. The real
// address goes into a process-wide slot, because a plain function has no object to keep it in.
class TracingModules : public Modules {
 public:
  TracingModules(Modules& inner, TraceFile& trace) : inner_(inner), trace_(trace) {}
  Handle LoadLibrary(const char* name) override { return inner_.LoadLibrary(name); }
  void* GetProcAddress(Handle module, const char* name) override {
    void* entry = inner_.GetProcAddress(module, name);
    // A function that was not found stays null, so the program still sees that it is missing.
    if (entry == nullptr || name == nullptr) return entry;
    AspiSlots& slots = Slots();
    // Still held while the membership or setup lock is taken further down. Code that needs more
    // than one of them must take this one first, or two threads could block each other.
    std::lock_guard<std::mutex> lock(slots.mutex);
    if (std::strcmp(name, "SendASPI32Command") == 0) {
      slots.trace = &trace_;
      // Stored before the wrapper's address is returned, so that the wrapper finds the real
      // function from its first call on.
      slots.send = reinterpret_cast<SendAspi32CommandFn>(entry);
      return reinterpret_cast<void*>(&TracedSend);
    }
    if (std::strcmp(name, "GetASPI32SupportInfo") == 0) {
      slots.trace = &trace_;
      slots.supportInfo = reinterpret_cast<GetAspi32SupportInfoFn>(entry);
      return reinterpret_cast<void*>(&TracedSupportInfo);
    }
    if (std::strcmp(name, "CheckTokenMembership") == 0) {
      MembershipSlot& slot = Membership();
      std::lock_guard<std::mutex> membershipLock(slot.mutex);
      slot.trace = &trace_;
      slot.check = reinterpret_cast<CheckTokenMembershipFn>(entry);
      return reinterpret_cast<void*>(&TracedCheckMembership);
    }
    return SetupEntryPoint(name, entry);
  }
  bool FreeLibrary(Handle module) override { return inner_.FreeLibrary(module); }

 private:
  // The traced setup-library entry point for `name`, or `entry` itself.
  void* SetupEntryPoint(const char* name, void* entry) {
    SetupSlots& slots = Setup();
    std::lock_guard<std::mutex> lock(slots.mutex);
    const std::string n = name;
    if (n == "SetupDiGetClassDevsA") {
      slots.classDevs = reinterpret_cast<SetupDiGetClassDevsFn>(entry);
      entry = reinterpret_cast<void*>(&TracedClassDevs);
    } else if (n == "SetupDiEnumDeviceInfo") {
      slots.enumDevice = reinterpret_cast<SetupDiEnumDeviceInfoFn>(entry);
      entry = reinterpret_cast<void*>(&TracedEnumDevice);
    } else if (n == "SetupDiGetDeviceInstallParamsA") {
      slots.installParams = reinterpret_cast<SetupDiGetDeviceInstallParamsFn>(entry);
      entry = reinterpret_cast<void*>(&TracedInstallParams);
    } else if (n == "SetupDiSetClassInstallParamsA") {
      slots.setParams = reinterpret_cast<SetupDiSetClassInstallParamsFn>(entry);
      entry = reinterpret_cast<void*>(&TracedSetParams);
    } else if (n == "SetupDiCallClassInstaller") {
      slots.callInstaller = reinterpret_cast<SetupDiCallClassInstallerFn>(entry);
      entry = reinterpret_cast<void*>(&TracedCallInstaller);
    } else {
      // An unknown name gives back the real address and leaves the trace slot as it was.
      return entry;
    }
    // Reached for the five known names, and still under the lock, so that SetupEntry reads the
    // function and its trace as a pair.
    slots.trace = &trace_;
    return entry;
  }

  Modules& inner_;
  TraceFile& trace_;
};

// Registry writes: opening and creating keys, setting and deleting values (the value's data
// is not written; a note says why a write was refused). Reads pass through untraced.
class TracingRegistry : public Registry {
 public:
  TracingRegistry(Registry& inner, TraceFile& trace) : inner_(inner), trace_(trace) {}
  bool CreateKey(Hive hive, const std::string& path, Handle* key) override {
    TakeNote();
    // The inner call is an argument and so has finished before Opened begins; this lets Opened
    // read the call's last error as its first step.
    return Opened("CREATE-KEY", hive, path, inner_.CreateKey(hive, path, key), key);
  }
  bool OpenKey(Hive hive, const std::string& path, Handle* key) override {
    TakeNote();
    return Opened("OPEN-KEY", hive, path, inner_.OpenKey(hive, path, key), key);
  }
  bool SetString(Handle key, const std::string& name, const std::string& value) override {
    TakeNote();
    return Done("SET-VALUE", key, name, inner_.SetString(key, name, value));
  }
  bool GetString(Handle key, const std::string& name, std::string* value) override {
    return inner_.GetString(key, name, value);
  }
  bool DeleteValue(Handle key, const std::string& name) override {
    TakeNote();
    return Done("DELETE-VALUE", key, name, inner_.DeleteValue(key, name));
  }
  bool CloseKey(Handle key) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Removed before the key is closed. After the close the system may give the same handle
      // value to another thread, and a late erase would take away the name of that new key.
      paths_.erase(key);
    }
    return inner_.CloseKey(key);
  }

 private:
  bool Opened(const char* what, Hive hive, const std::string& path, bool ok, Handle* key) {
    const std::uint32_t error = LastError();
    // The parentheses matter: without them the path would be added to the second choice alone.
    const std::string name = (hive == Hive::kLocalMachine ? "HKLM\\" : "HKCU\\") + Printable(path);
    if (ok && key != nullptr) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Done later finds the name by the handle, so that a value written to the key is logged with
      // its full path.
      paths_[*key] = name;
    }
    // The string and map work above could have changed the last error, and Outcome reads it next.
    // It is put back a second time after the line for the caller.
    SetLastError(error);
    trace_.Line(std::string("REGISTRY ") + what + " " + name + " -> " + Outcome(ok) + TakeNote());
    SetLastError(error);
    return ok;
  }
  bool Done(const char* what, Handle key, const std::string& name, bool ok) {
    const std::uint32_t error = LastError();
    std::string path;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = paths_.find(key);
      // A key that was not opened through this object has no stored name and shows by its handle.
      path = it != paths_.end() ? it->second
                                : Format("handle=0x%llX", static_cast<unsigned long long>(key));
    }
    SetLastError(error);
    trace_.Line(std::string("REGISTRY ") + what + " " + path + " value=" + Printable(name) +
                " -> " + Outcome(ok) + TakeNote());
    SetLastError(error);
    return ok;
  }
  // Printable characters other than blanks stay; others show as '?'.
  static std::string Printable(const std::string& text) {
    std::string out;
    for (char c : text) out += c > 0x20 && c < 0x7F ? c : '?';
    return out;
  }

  Registry& inner_;
  TraceFile& trace_;
  // Guards paths_ only; it is released before a line is written.
  std::mutex mutex_;
  std::map<Handle, std::string> paths_;
};

// The service manager: creating, opening, starting, stopping and deleting services.
class TracingServices : public ServiceManager {
 public:
  TracingServices(ServiceManager& inner, TraceFile& trace) : inner_(inner), trace_(trace) {}
  Handle OpenSCManager(const char* machine, const char* database, std::uint32_t access) override {
    // Opening the manager leaves no line, and its handle gets no name in names_.
    return inner_.OpenSCManager(machine, database, access);
  }
  Handle CreateService(Handle manager, const char* name, const char* displayName,
                       std::uint32_t access, std::uint32_t type, std::uint32_t start,
                       std::uint32_t errorControl, const char* binaryPath) override {
    TakeNote();
    Handle service = inner_.CreateService(manager, name, displayName, access, type, start,
                                          errorControl, binaryPath);
    return Opened("CREATE", name, service, Format(" binary=%s", Text(binaryPath)));
  }
  Handle OpenService(Handle manager, const char* name, std::uint32_t access) override {
    TakeNote();
    return Opened("OPEN", name, inner_.OpenService(manager, name, access), "");
  }
  bool StartService(Handle service) override {
    TakeNote();
    return Done("START", service, inner_.StartService(service));
  }
  bool ControlService(Handle service, std::uint32_t control) override {
    TakeNote();
    // Controls other than stop share the word "CONTROL", without their number.
    return Done(control == kServiceControlStop ? "STOP" : "CONTROL", service,
                inner_.ControlService(service, control));
  }
  bool DeleteService(Handle service) override {
    TakeNote();
    return Done("DELETE", service, inner_.DeleteService(service));
  }
  bool CloseServiceHandle(Handle handle) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Also called for the manager's own handle, where there is nothing to erase. It comes before
      // the close because a closed handle value can be given out again.
      names_.erase(handle);
    }
    return inner_.CloseServiceHandle(handle);
  }

 private:
  static const char* Text(const char* text) { return text == nullptr ? "(null)" : text; }
  Handle Opened(const char* what, const char* name, Handle service, const std::string& detail) {
    std::uint32_t error = LastError();
    std::string note = TakeNote();
    // Only a service that was really opened gets a name; a null handle must not become a key.
    if (service != kNullHandle) {
      std::lock_guard<std::mutex> lock(mutex_);
      names_[service] = Text(name);
    }
    trace_.Line(Format("SERVICE %s %s", what, Text(name)) + detail + " -> " +
                Outcome(service != kNullHandle) + note);
    SetLastError(error);
    return service;
  }
  bool Done(const char* what, Handle service, bool ok) {
    std::uint32_t error = LastError();
    std::string note = TakeNote();
    std::string name;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = names_.find(service);
      name = it == names_.end() ? Format("handle=0x%llx", static_cast<long long>(service))
                                : it->second;
    }
    // Needed because the lookup and the formatting came between the call and Outcome, which reads
    // the last error.
    SetLastError(error);
    trace_.Line(Format("SERVICE %s %s -> ", what, name.c_str()) + Outcome(ok) + note);
    SetLastError(error);
    return ok;
  }

  ServiceManager& inner_;
  TraceFile& trace_;
  std::mutex mutex_;
  std::map<Handle, std::string> names_;
};

// Passes everything on; a wait or close on an event of a pending ASPI request logs it.
class TracingClock : public Clock {
 public:
  // Takes no trace: Completed finds it through the ASPI slots, together with the pending requests.
  explicit TracingClock(Clock& inner) : inner_(inner) {}
  bool QueryPerformanceFrequency(std::int64_t* f) override {
    return inner_.QueryPerformanceFrequency(f);
  }
  bool QueryPerformanceCounter(std::int64_t* c) override {
    return inner_.QueryPerformanceCounter(c);
  }
  void Sleep(std::uint32_t ms) override { inner_.Sleep(ms); }
  void BeginIdle(std::int64_t until) override { inner_.BeginIdle(until); }
  void EndIdle(std::int64_t until) override { inner_.EndIdle(until); }
  Handle CreateEvent(bool manual, bool initial) override {
    return inner_.CreateEvent(manual, initial);
  }
  bool SetEvent(Handle e) override { return inner_.SetEvent(e); }
  bool ResetEvent(Handle e) override { return inner_.ResetEvent(e); }
  std::uint32_t WaitForSingleObject(Handle e, std::uint32_t ms) override {
    std::uint32_t result = inner_.WaitForSingleObject(e, ms);
    std::uint32_t error = LastError();
    // Only a signalled event proves that the request is complete. For other results Completed
    // decides by the request's status, and this text says how the wait ended.
    Completed(e, result == kWaitObject0,
              result == kWaitTimeout ? "wait timed out, " : "wait failed, ");
    SetLastError(error);
    return result;
  }
  bool CloseEvent(Handle e) override {
    // Comes before the close, while the event still names this request; afterwards the same handle
    // value could belong to a new event.
    Completed(e, false, "closed unwaited, ");
    return inner_.CloseEvent(e);
  }
  std::int64_t MachineNanos() override { return inner_.MachineNanos(); }
  std::int64_t RealNanos(std::int64_t n) override { return inner_.RealNanos(n); }

 private:
  Clock& inner_;
};

// The drive guard's answers: mounts found, holds taken and released, the port-I/O flash.
class TracingDriveGuard : public DriveGuard {
 public:
  TracingDriveGuard(DriveGuard& inner, TraceFile& trace) : inner_(inner), trace_(trace) {}
  bool MountedAt(const char* devicePath, std::string* mountPoint) override {
    TakeNote();
    // A string of its own, so the mount point can be logged even if the caller passed null for it.
    std::string point;
    const bool mounted = inner_.MountedAt(devicePath, &point);
    const std::uint32_t error = LastError();
    trace_.Line("GUARD MOUNTED " + Path(devicePath) + " -> " +
                (mounted ? "mounted at " + point : std::string("none")) + TakeNote());
    // The caller's string is written only when a mount was found and otherwise keeps its content.
    if (mounted && mountPoint != nullptr) *mountPoint = point;
    SetLastError(error);
    return mounted;
  }
  Handle Hold(const char* devicePath) override {
    TakeNote();
    const Handle hold = inner_.Hold(devicePath);
    const std::uint32_t error = LastError();
    trace_.Line("GUARD HOLD " + Path(devicePath) + " -> " +
                (hold == kInvalidHandle ? Outcome(false)
                                        : Format("handle=0x%llx", static_cast<long long>(hold))) +
                TakeNote());
    SetLastError(error);
    return hold;
  }
  bool Release(Handle hold) override {
    TakeNote();
    const bool ok = inner_.Release(hold);
    const std::uint32_t error = LastError();
    trace_.Line(Format("GUARD RELEASE handle=0x%llx -> ", static_cast<long long>(hold)) +
                Outcome(ok) + TakeNote());
    SetLastError(error);
    return ok;
  }
  bool PortFlashAvailable() override {
    TakeNote();
    const bool available = inner_.PortFlashAvailable();
    trace_.Line(std::string("GUARD PORT-FLASH -> ") + (available ? "available" : "unavailable") +
                TakeNote());
    return available;
  }

 private:
  static std::string Path(const char* path) { return path == nullptr ? "(null)" : path; }
  DriveGuard& inner_;
  TraceFile& trace_;
};

// Owns the trace file and one wrapper per traced service, and gives these out in place of the
// inner machine's. Services without an override below are left to ForwardingMachine. The inner
// machine is borrowed and must outlive this object.
class TraceMachine : public ForwardingMachine {
 public:
  TraceMachine(Machine& inner, int fd)
      : ForwardingMachine(inner),
        trace_(fd, inner.clock()),
        devices_(inner.devices(), trace_),
        logicalDrives_(inner.logicalDrives(), trace_),
        modules_(inner.modules(), trace_),
        clock_(inner.clock()),
        security_(inner.security(), trace_),
        locale_(inner.locale(), trace_),
        services_(inner.services(), trace_),
        power_(inner.power(), trace_),
        guard_(inner.driveGuard(), trace_),
        registry_(inner.registry(), trace_) {
    // The first line gives the format version and the data limit, so that a reader can tell data
    // left out for its size from data that was not there.
    trace_.Line(Format("TRACE version=%d data-limit=%zu", kTraceVersion, kTraceDataLimit));
  }
  ~TraceMachine() override {
    {
      AspiSlots& slots = Slots();
      std::lock_guard<std::mutex> lock(slots.mutex);
      // A traced machine made later may have taken over the slots, and then they must stay as they
      // are. Otherwise the trace is cleared here, before the file goes, and the wrappers the
      // program still holds pass calls straight on.
      if (slots.trace == &trace_) {
        slots.trace = nullptr;
        // The entries point into callers' blocks, and without a trace nobody would log or remove
        // them.
        slots.pending.clear();
      }
    }
    {
      MembershipSlot& slot = Membership();
      std::lock_guard<std::mutex> lock(slot.mutex);
      if (slot.trace == &trace_) slot.trace = nullptr;
    }
    SetupSlots& setup = Setup();
    std::lock_guard<std::mutex> lock(setup.mutex);
    if (setup.trace == &trace_) setup.trace = nullptr;
  }
  Devices& devices() override { return devices_; }
  LogicalDrives& logicalDrives() override { return logicalDrives_; }
  Modules& modules() override { return modules_; }
  Clock& clock() override { return clock_; }
  Security& security() override { return security_; }
  Locale& locale() override { return locale_; }
  Registry& registry() override { return registry_; }
  ServiceManager& services() override { return services_; }
  DriveGuard& driveGuard() override { return guard_; }
  Power& power() override { return power_; }

 private:
  // Declared first because the wrappers below take a reference to it: members are built in this
  // order and destroyed in reverse, so the file is there as long as they are.
  TraceFile trace_;
  TracingDevices devices_;
  TracingLogicalDrives logicalDrives_;
  TracingModules modules_;
  TracingClock clock_;
  TracingSecurity security_;
  TracingLocale locale_;
  TracingServices services_;
  TracingPower power_;
  TracingDriveGuard guard_;
  TracingRegistry registry_;
};

}  // namespace

void AddTraceNote(const std::string& note) {
  // With no trace alive nothing would collect the notes, so they are dropped instead of growing
  // without end. Relaxed order is enough, as no other data is read on the strength of this count.
  if (gTraces.load(std::memory_order_relaxed) == 0 || note.empty()) return;
  // Several notes during one call are joined: "a" and then "b" show as " [a; b]".
  if (!tNote.empty()) tNote += "; ";
  tNote += note;
}

namespace {

std::unique_ptr<Machine> OpenTrace(Machine* inner, const char* path, std::string* why) {
  // Null here means that there is nothing to trace, and the reason stays unset.
  if (inner == nullptr || path == nullptr || path[0] == '\0') return nullptr;
  const int fd = OpenTraceFile(path, why);
  if (fd < 0) return nullptr;
  // The file descriptor passes to the new machine, whose trace closes it. The inner machine is not
  // taken over.
  return std::make_unique<TraceMachine>(*inner, fd);
}

}  // namespace

std::unique_ptr<Machine> WrapWithTrace(Machine* inner, const char* path) {
  std::string why;
  // The reason is dropped; the caller learns only from the null result that there is no trace.
  return OpenTrace(inner, path, &why);
}

std::unique_ptr<Machine> WrapWithTraceFromEnvironment(Machine* inner) {
  const char* path = std::getenv("ZEPHYR_TRACE");
  // Unset and empty both mean that no trace is wanted, so there is no message.
  if (path == nullptr || path[0] == '\0') return nullptr;
  std::string why;
  std::unique_ptr<Machine> traced = OpenTrace(inner, path, &why);
  // A trace is a support aid: without it the program runs on, and says why once.
  if (traced == nullptr && inner != nullptr)
    std::fprintf(stderr, "zephyr: not writing the trace to %s: %s\n", path, why.c_str());
  // Null tells the caller to go on with the inner machine, which is unchanged.
  return traced;
}

}  // namespace platform
