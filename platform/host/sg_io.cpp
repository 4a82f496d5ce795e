// One pass-through request as one SG_IO.
#include "platform/host/sg_io.h"

#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/host/errors.h"
#include "platform/scsi.h"
#include "platform/types.h"

namespace platform::host {
namespace {

// The structure length a 32-bit caller announces; accepted alongside the native one.
constexpr std::uint16_t kNarrowLength = 44;
constexpr std::uint8_t kHostTimeOut = 0x03;     // host byte: the command timed out
constexpr std::uint8_t kDriverTimeOut = 0x06;   // driver byte: the command timed out
constexpr std::uint8_t kDriverSense = 0x08;     // driver byte: sense is present (not a fault)
constexpr std::uint8_t kStatusGood = 0x00;      // status byte: the command completed
constexpr std::uint8_t kCheckCondition = 0x02;  // status byte: the drive returned sense
constexpr std::uint8_t kConditionMet = 0x04;    // status byte: completed (a good status)
constexpr std::uint8_t kStatusBusy = 0x08;      // status byte: the drive could not take it
constexpr std::uint8_t kTaskSetFull = 0x28;     // status byte: the drive's queue was full
constexpr std::size_t kLargestSense = 252;      // the most sense data a device returns

int IoctlSgIo(int fd, sg_io_hdr* header) {
  return ::ioctl(fd, SG_IO, header) == 0 ? 0 : errno;
}

}  // namespace

std::uint32_t FixedFormatSense(std::uint8_t* sense, std::uint32_t length, std::uint32_t capacity) {
  if (length < 4 || capacity < 14) return length;
  std::uint8_t code = sense[0] & 0x7F;
  if (code != 0x72 && code != 0x73) return length;
  std::uint8_t key = sense[1] & 0x0F;
  std::uint8_t asc = sense[2];
  std::uint8_t ascq = sense[3];
  std::uint32_t fixed = std::min<std::uint32_t>(18, capacity);
  std::memset(sense, 0, fixed);
  sense[0] = code == 0x72 ? 0x70 : 0x71;
  sense[2] = key;
  sense[7] = static_cast<std::uint8_t>(fixed - 8);
  sense[12] = asc;
  sense[13] = ascq;
  return fixed;
}

std::uint32_t PassThrough(int fd, const void* in, std::uint32_t inSize, void* out,
                          std::uint32_t outSize, std::uint32_t* returned, const SgIoCall& call) {
  constexpr std::uint32_t kHeaderSize = sizeof(ScsiPassThroughDirect);
  if (in == nullptr || out == nullptr || inSize < kHeaderSize || outSize < kHeaderSize) {
    return kErrorInvalidParameter;
  }
  ScsiPassThroughDirect request;
  std::memcpy(&request, in, kHeaderSize);
  bool hasData = request.DataIn != kScsiDataUnspecified && request.DataTransferLength > 0;
  bool senseFits = request.SenseInfoLength == 0 ||
                   (request.SenseInfoOffset >= kHeaderSize &&
                    std::uint64_t{request.SenseInfoOffset} + request.SenseInfoLength <= outSize);
  if ((request.Length != kHeaderSize && request.Length != kNarrowLength) ||
      request.CdbLength == 0 || request.CdbLength > sizeof(request.Cdb) || request.DataIn > 2 ||
      (hasData && request.DataBuffer == nullptr) || !senseFits) {
    return kErrorInvalidParameter;
  }

  std::uint8_t sense[kLargestSense] = {};
  sg_io_hdr header{};
  header.interface_id = 'S';
  header.dxfer_direction = !hasData                        ? SG_DXFER_NONE
                           : request.DataIn == kScsiDataIn ? SG_DXFER_FROM_DEV
                                                           : SG_DXFER_TO_DEV;
  header.cmd_len = request.CdbLength;
  header.cmdp = request.Cdb;
  header.dxfer_len = hasData ? request.DataTransferLength : 0;
  header.dxferp = hasData ? request.DataBuffer : nullptr;
  header.mx_sb_len = sizeof(sense);
  header.sbp = sense;
  header.timeout = static_cast<unsigned int>(
      std::min<std::uint64_t>(std::uint64_t{request.TimeOutValue} * 1000, UINT_MAX));

  int error = call ? call(fd, &header) : IoctlSgIo(fd, &header);
  if (error != 0) return ErrorFromErrno(error);

  ScsiPassThroughDirect reply = request;
  reply.ScsiStatus = header.status;
  std::uint32_t senseLength = std::min<std::uint32_t>(header.sb_len_wr, sizeof(sense));
  senseLength = FixedFormatSense(sense, senseLength, sizeof(sense));
  std::uint32_t residual =
      header.resid > 0 ? std::min<std::uint32_t>(header.resid, header.dxfer_len) : 0;
  reply.DataTransferLength = header.dxfer_len - residual;
  // A command the drive refused moved no data, yet libata and virtio-scsi report no residual
  // for it; only a residual the adapter did report is kept. A recovered error (sense key 1)
  // comes with its data.
  std::uint8_t senseKey = senseLength > 2 ? sense[2] & 0x0F : 0;
  if (header.status == kCheckCondition && senseKey > 1 && header.resid <= 0) {
    reply.DataTransferLength = 0;
  }
  bool senseArrived = header.status == kCheckCondition && senseLength > 0;
  senseLength = std::min<std::uint32_t>(senseLength, request.SenseInfoLength);
  auto* bytes = static_cast<std::uint8_t*>(out);
  if (senseLength > 0) std::memcpy(bytes + request.SenseInfoOffset, sense, senseLength);
  reply.SenseInfoLength = static_cast<std::uint8_t>(senseLength);
  std::memcpy(out, &reply, kHeaderSize);
  if (returned != nullptr) {
    *returned = senseLength > 0 ? request.SenseInfoOffset + senseLength : kHeaderSize;
  }

  std::uint8_t driver = header.driver_status & 0x0F;
  if (header.host_status == kHostTimeOut || driver == kDriverTimeOut) return kErrorSemTimeout;
  if (header.host_status != 0 || (driver != 0 && driver != kDriverSense)) return kErrorIoDevice;
  // The program reads only the sense of a completed call, never the status byte: as a Windows
  // port driver does, every status other than good, or a check condition that brought its
  // sense, fails the call, so a command the drive never ran can never count as done.
  bool good = header.status == kStatusGood || header.status == kConditionMet;
  if (!good && !senseArrived) {
    reply.DataTransferLength = 0;
    std::memcpy(out, &reply, kHeaderSize);
    return header.status == kStatusBusy || header.status == kTaskSetFull ? kErrorBusy
                                                                         : kErrorIoDevice;
  }
  return kErrorSuccess;
}

}  // namespace platform::host
