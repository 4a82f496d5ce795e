// The pass-through request as one SG_IO: what the kernel is asked, and how each answer it can
// give reads back in the request block.
#include "platform/host/sg_io.h"

#include <gtest/gtest.h>
#include <scsi/sg.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/scsi.h"
#include "platform/types.h"

namespace platform::host {
namespace {

// Where the sense area starts within the block. The requests carry it as SenseInfoOffset, and the
// returned byte count is measured from it.
constexpr std::uint32_t kSenseOffset = offsetof(PassThroughBlock, sense);

// A request as the drive access object builds it: 12-byte CDB, 24 bytes of sense wanted.
PassThroughBlock Request(std::uint8_t direction, std::uint32_t length, void* buffer) {
  // Zeroed, so the status and the sense bytes a test reads later can only come from PassThrough.
  PassThroughBlock block{};
  block.sptd.Length = sizeof(ScsiPassThroughDirect);
  block.sptd.CdbLength = 12;
  block.sptd.SenseInfoLength = 24;
  block.sptd.DataIn = direction;
  block.sptd.DataTransferLength = length;
  // In seconds, while the SG_IO header counts milliseconds.
  block.sptd.TimeOutValue = 108000;
  block.sptd.DataBuffer = buffer;
  block.sptd.SenseInfoOffset = kSenseOffset;
  // An INQUIRY: opcode 0x12, with the allocation length of 96 in byte 4.
  const std::uint8_t cdb[12] = {0x12, 0, 0, 0, 96, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(block.sptd.Cdb, cdb, sizeof(cdb));
  return block;
}

// What the double saw of the SG_IO header.
struct Seen {
  int calls = 0;
  int direction = 0;
  unsigned cmdLength = 0;
  // Copied during the call, since the header's pointer need not stay valid after it. The data
  // buffer is only compared by address and can stay a pointer.
  std::vector<std::uint8_t> cdb;
  unsigned transferLength = 0;
  void* buffer = nullptr;
  unsigned timeout = 0;
};

std::uint32_t Send(PassThroughBlock* block, const SgIoCall& call,
                   std::uint32_t* returned = nullptr) {
  // Takes the returned count when the test does not ask for it.
  std::uint32_t bytes = 0;
  // The same block is input and output, so the answer overwrites the request's fields. Descriptor
  // 7 is never opened: it is only handed on to the function that plays the kernel.
  std::uint32_t error = PassThrough(7, block, sizeof(*block), block, sizeof(*block),
                                    returned ? returned : &bytes, call);
  return error;
}

TEST(SgIoTest, TranslatesDirectionLengthCdbAndTimeOut) {
  std::uint8_t data[96];
  struct Case {
    const char* name;
    std::uint8_t direction;
    std::uint32_t length;
    void* buffer;
    int sgDirection;
    unsigned sgLength;
  };
  // Data moves only if both the direction and the length say so. Either one missing gives
  // SG_DXFER_NONE, length 0 and no buffer, as in the last row, where the 16 bytes asked for are
  // dropped.
  const Case cases[] = {
      {"data in", kScsiDataIn, 96, data, SG_DXFER_FROM_DEV, 96},
      {"data out", kScsiDataOut, 64, data, SG_DXFER_TO_DEV, 64},
      {"no data", kScsiDataUnspecified, 0, nullptr, SG_DXFER_NONE, 0},
      {"direction in, length 0", kScsiDataIn, 0, nullptr, SG_DXFER_NONE, 0},
      {"no-data direction with a length", kScsiDataUnspecified, 16, data, SG_DXFER_NONE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PassThroughBlock block = Request(c.direction, c.length, c.buffer);
    Seen seen;
    // Plays the kernel: it gets the finished header and returns 0 for success or an errno value.
    std::uint32_t error = Send(&block, [&](int fd, sg_io_hdr* h) {
      EXPECT_EQ(fd, 7);
      ++seen.calls;
      seen.direction = h->dxfer_direction;
      seen.cmdLength = h->cmd_len;
      seen.cdb.assign(h->cmdp, h->cmdp + h->cmd_len);
      seen.transferLength = h->dxfer_len;
      seen.buffer = h->dxferp;
      seen.timeout = h->timeout;
      EXPECT_EQ(h->interface_id, 'S');
      // Room for at least the 18 bytes of fixed-format sense.
      EXPECT_GE(h->mx_sb_len, 18);
      return 0;
    });
    EXPECT_EQ(error, kErrorSuccess);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.direction, c.sgDirection);
    EXPECT_EQ(seen.cmdLength, 12u);
    EXPECT_EQ(seen.cdb, (std::vector<std::uint8_t>{0x12, 0, 0, 0, 96, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(seen.transferLength, c.sgLength);
    EXPECT_EQ(seen.buffer, c.sgLength > 0 ? c.buffer : nullptr);
    // 108000 seconds become 108000000 milliseconds.
    EXPECT_EQ(seen.timeout, 108000u * 1000u);
    // With no residual reported, the length written back is what was really asked of the kernel,
    // so it is 0 for the request without a direction.
    EXPECT_EQ(block.sptd.DataTransferLength, c.sgLength);
  }
}

// An answer of the kernel, and what it must read as.
struct Answer {
  const char* name;
  // When this is not 0 the double returns it at once, and the header fields of the row are not
  // used.
  int error;  // errno of SG_IO
  std::uint8_t status;
  std::uint8_t hostStatus;
  std::uint8_t driverStatus;
  // Bytes that were not moved, out of the 96 requested: 40 leaves 56, and 500 is held at 0 instead
  // of wrapping below it.
  int resid;
  std::vector<std::uint8_t> sense;
  std::uint32_t expectedError;
  std::uint8_t expectedStatus;
  std::uint32_t expectedLength;
  std::uint8_t key, asc, ascq;  // expected in the block's sense area (bytes 2, 12, 13)
  // The length written back into the block; 0 means that there is no sense.
  std::uint8_t expectedSenseLength;
};

std::vector<std::uint8_t> FixedSense(std::uint8_t code, std::uint8_t key, std::uint8_t asc,
                                     std::uint8_t ascq) {
  std::vector<std::uint8_t> s(18, 0);
  s[0] = code;
  s[2] = key;
  // The number of bytes that follow byte 7: 8 + 10 gives the full 18.
  s[7] = 10;
  s[12] = asc;
  s[13] = ascq;
  return s;
}

TEST(SgIoTest, ReadsEveryKindOfAnswerBackIntoTheBlock) {
  // A check condition with sense is a successful call whose ScsiStatus is 0x02. Its length depends
  // on the key: a refused command (key 5) counts 0 bytes even with residual 0, a medium error
  // keeps 96 - 32 = 64, and a recovered error keeps all 96. Descriptor-format sense has key, ASC
  // and ASCQ in bytes 1 to 3; they are moved to bytes 2, 12 and 13, and the 8 bytes become 18.
  const Answer answers[] = {
      {"good", 0, 0, 0, 0, 0, {}, kErrorSuccess, 0, 96, 0, 0, 0, 0},
      {"short transfer", 0, 0, 0, 0, 40, {}, kErrorSuccess, 0, 56, 0, 0, 0, 0},
      {"residual larger than the request", 0, 0, 0, 0, 500, {}, kErrorSuccess, 0, 0, 0, 0, 0, 0},
      {"check condition, no medium", 0, 0x02, 0, 0x08, 96, FixedSense(0x70, 0x02, 0x3A, 0x00),
       kErrorSuccess, 0x02, 0, 0x02, 0x3A, 0x00, 18},
      {"check condition, deferred error format", 0, 0x02, 0, 0x08, 0,
       FixedSense(0xF1, 0x05, 0x24, 0x00), kErrorSuccess, 0x02, 0, 0x05, 0x24, 0x00, 18},
      // libata and virtio-scsi leave the residual at 0 for a command the drive refused.
      {"refused, no residual reported", 0, 0x02, 0, 0x08, 0, FixedSense(0xF0, 0x05, 0x20, 0x00),
       kErrorSuccess, 0x02, 0, 0x05, 0x20, 0x00, 18},
      {"medium error after part of the data", 0, 0x02, 0, 0x08, 32,
       FixedSense(0x70, 0x03, 0x11, 0x00), kErrorSuccess, 0x02, 64, 0x03, 0x11, 0x00, 18},
      {"recovered error keeps its data", 0, 0x02, 0, 0x08, 0, FixedSense(0x70, 0x01, 0x17, 0x01),
       kErrorSuccess, 0x02, 96, 0x01, 0x17, 0x01, 18},
      {"descriptor-format sense",
       0,
       0x02,
       0,
       0x08,
       0,
       {0x72, 0x05, 0x20, 0x00, 0, 0, 0, 0},
       kErrorSuccess,
       0x02,
       0,
       0x05,
       0x20,
       0x00,
       18},
      // Any other status fails the call as a port driver fails it: nothing counts as moved.
      {"busy", 0, 0x08, 0, 0, 0, {}, kErrorBusy, 0x08, 0, 0, 0, 0, 0},
      {"task set full", 0, 0x28, 0, 0, 0, {}, kErrorBusy, 0x28, 0, 0, 0, 0, 0},
      {"reservation conflict", 0, 0x18, 0, 0, 0, {}, kErrorIoDevice, 0x18, 0, 0, 0, 0, 0},
      {"task aborted", 0, 0x40, 0, 0, 0, {}, kErrorIoDevice, 0x40, 0, 0, 0, 0, 0},
      {"check condition without sense",
       0,
       0x02,
       0,
       0x08,
       0,
       {},
       kErrorIoDevice,
       0x02,
       0,
       0,
       0,
       0,
       0},
      {"condition met is good", 0, 0x04, 0, 0, 0, {}, kErrorSuccess, 0x04, 96, 0, 0, 0, 0},
      {"host adapter time-out", 0, 0, 0x03, 0, 96, {}, kErrorSemTimeout, 0, 0, 0, 0, 0, 0},
      {"driver time-out", 0, 0, 0, 0x06, 96, {}, kErrorSemTimeout, 0, 0, 0, 0, 0, 0},
      {"transport error", 0, 0, 0x07, 0, 96, {}, kErrorIoDevice, 0, 0, 0, 0, 0, 0},
      {"bus reset", 0, 0, 0x08, 0, 96, {}, kErrorIoDevice, 0, 0, 0, 0, 0, 0},
      {"driver error", 0, 0, 0, 0x04, 96, {}, kErrorIoDevice, 0, 0, 0, 0, 0, 0},
      {"command filter refuses the opcode",
       EPERM,
       0,
       0,
       0,
       0,
       {},
       kErrorAccessDenied,
       0,
       96,
       0,
       0,
       0,
       0},
      {"no right to the device", EACCES, 0, 0, 0, 0, {}, kErrorAccessDenied, 0, 96, 0, 0, 0, 0},
      {"transfer too large", ENOMEM, 0, 0, 0, 0, {}, kErrorNotEnoughMemory, 0, 96, 0, 0, 0, 0},
      {"not a SCSI device", ENOTTY, 0, 0, 0, 0, {}, kErrorInvalidFunction, 0, 96, 0, 0, 0, 0},
      {"device gone", ENODEV, 0, 0, 0, 0, {}, kErrorFileNotFound, 0, 96, 0, 0, 0, 0},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    std::uint8_t data[96];
    // Each row asks for 96 bytes, the number that the expected lengths are worked out from.
    PassThroughBlock block = Request(kScsiDataIn, sizeof(data), data);
    std::uint32_t returned = 0;
    std::uint32_t error = Send(
        &block,
        [&](int, sg_io_hdr* h) {
          if (a.error != 0) return a.error;
          h->status = a.status;
          // The older form of the status, shifted right by one: 0x02 becomes 1.
          h->masked_status = a.status >> 1;
          h->host_status = a.hostStatus;
          h->driver_status = a.driverStatus;
          h->resid = a.resid;
          // An empty vector may have a null data pointer, which memcpy must not be given.
          if (!a.sense.empty()) std::memcpy(h->sbp, a.sense.data(), a.sense.size());
          // Says how much sense was written. A check condition with 0 here is a failed call,
          // because there is nothing to explain it.
          h->sb_len_wr = static_cast<unsigned char>(a.sense.size());
          return 0;
        },
        &returned);
    EXPECT_EQ(error, a.expectedError);
    if (a.error != 0) continue;  // the block is not examined after a failed call
    EXPECT_EQ(block.sptd.ScsiStatus, a.expectedStatus);
    // After a host or driver failure without a SCSI status the length is left open, so the
    // time-out rows do not compare it.
    if (a.expectedError == kErrorSuccess || a.expectedStatus != 0) {
      EXPECT_EQ(block.sptd.DataTransferLength, a.expectedLength);
    }
    // The key is the low half of byte 2; the upper bits are flags.
    EXPECT_EQ(block.sense[2] & 0x0F, a.key);
    EXPECT_EQ(block.sense[12], a.asc);
    EXPECT_EQ(block.sense[13], a.ascq);
    EXPECT_EQ(block.sptd.SenseInfoLength, a.expectedSenseLength);
    // The count reaches to the end of the sense that was stored. Without sense it covers the
    // request structure alone.
    EXPECT_EQ(returned, a.expectedSenseLength > 0 ? kSenseOffset + a.expectedSenseLength
                                                  : sizeof(ScsiPassThroughDirect));
    // The request itself is kept.
    EXPECT_EQ(block.sptd.Cdb[0], 0x12);
    EXPECT_EQ(block.sptd.SenseInfoOffset, kSenseOffset);
  }
}

TEST(SgIoTest, SenseIsCutToTheLengthTheCallerAskedFor) {
  std::uint8_t data[8];
  PassThroughBlock block = Request(kScsiDataIn, sizeof(data), data);
  // 14 bytes are numbers 0 to 13, just enough to include the ASCQ in byte 13.
  block.sptd.SenseInfoLength = 14;
  block.sense[14] = 0xEE;  // just past the allowed area: must stay
  std::vector<std::uint8_t> sense = FixedSense(0x70, 0x06, 0x29, 0x00);
  // Differs from the 0xEE in the block, so one byte copied too many would show.
  sense[14] = 0x55;
  Send(&block, [&](int, sg_io_hdr* h) {
    h->status = 0x02;
    std::memcpy(h->sbp, sense.data(), sense.size());
    // The kernel reports all 18 bytes, yet the block must come back with 14.
    h->sb_len_wr = static_cast<unsigned char>(sense.size());
    return 0;
  });
  EXPECT_EQ(block.sptd.SenseInfoLength, 14);
  EXPECT_EQ(block.sense[2], 0x06);
  EXPECT_EQ(block.sense[12], 0x29);
  EXPECT_EQ(block.sense[14], 0xEE);
}

TEST(SgIoTest, MalformedRequestsAreRefusedWithoutReachingTheKernel) {
  std::uint8_t data[16];
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*spoil)(PassThroughBlock&);
  };
  // Each row spoils one field of a request that is otherwise accepted, so the refusal can only
  // come from that field.
  const Case cases[] = {
      {"no CDB", [](PassThroughBlock& b) { b.sptd.CdbLength = 0; }},
      {"CDB longer than 16", [](PassThroughBlock& b) { b.sptd.CdbLength = 17; }},
      {"unknown direction", [](PassThroughBlock& b) { b.sptd.DataIn = 3; }},
      {"data without a buffer", [](PassThroughBlock& b) { b.sptd.DataBuffer = nullptr; }},
      {"structure length unknown", [](PassThroughBlock& b) { b.sptd.Length = 80; }},
      {"sense inside the structure",
       [](PassThroughBlock& b) { b.sptd.SenseInfoOffset = sizeof(ScsiPassThroughDirect) - 8; }},
      {"sense past the block", [](PassThroughBlock& b) { b.sptd.SenseInfoOffset = 90; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PassThroughBlock block = Request(kScsiDataIn, sizeof(data), data);
    c.spoil(block);
    int calls = 0;
    EXPECT_EQ(Send(&block,
                   [&](int, sg_io_hdr*) {
                     ++calls;
                     return 0;
                   }),
              kErrorInvalidParameter);
    // The check has to come before the call: a refused request must not have reached the drive.
    EXPECT_EQ(calls, 0);
  }

  // These calls take an unspoiled request, so the fault is in the arguments: an input size one
  // byte short of the structure, then a null input.
  PassThroughBlock block = Request(kScsiDataIn, sizeof(data), data);
  int calls = 0;
  auto count = [&](int, sg_io_hdr*) {
    ++calls;
    return 0;
  };
  EXPECT_EQ(PassThrough(7, &block, sizeof(ScsiPassThroughDirect) - 1, &block, sizeof(block),
                        nullptr, count),
            kErrorInvalidParameter);
  EXPECT_EQ(PassThrough(7, nullptr, sizeof(block), &block, sizeof(block), nullptr, count),
            kErrorInvalidParameter);
  EXPECT_EQ(calls, 0);
}

TEST(SgIoTest, AcceptsTheNarrowStructureLengthAndKeepsTheTimeOutInRange) {
  PassThroughBlock block = Request(kScsiDataUnspecified, 0, nullptr);
  // The size of the structure with four-byte pointers, accepted next to
  // sizeof(ScsiPassThroughDirect).
  block.sptd.Length = 44;
  // Times 1000 this no longer fits in 32 bits. Wrapping could make a long wait tiny: 4294968
  // seconds would turn into 704 ms.
  block.sptd.TimeOutValue = 0xFFFFFFFFu;
  unsigned timeout = 0;
  EXPECT_EQ(Send(&block,
                 [&](int, sg_io_hdr* h) {
                   timeout = h->timeout;
                   return 0;
                 }),
            kErrorSuccess);
  EXPECT_EQ(timeout, 0xFFFFFFFFu);  // the longest the kernel takes, not a wrapped small value
}

TEST(SgIoTest, WritesTheOutcomeIntoASeparateOutputBlock) {
  std::uint8_t data[4];
  PassThroughBlock in = Request(kScsiDataIn, sizeof(data), data);
  // Starts zeroed, so the 0x12 found in its CDB afterwards shows that the request is copied over
  // along with the outcome.
  PassThroughBlock out{};
  std::uint32_t error =
      PassThrough(7, &in, sizeof(in), &out, sizeof(out), nullptr, [](int, sg_io_hdr* h) {
        h->status = 0x02;
        // Key 3 is in byte 2, ASC 0x11 in byte 12 and ASCQ 0x05 in byte 13; the bytes not listed
        // are 0.
        const std::uint8_t sense[18] = {0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x05};
        std::memcpy(h->sbp, sense, sizeof(sense));
        h->sb_len_wr = sizeof(sense);
        return 0;
      });
  EXPECT_EQ(error, kErrorSuccess);
  EXPECT_EQ(out.sptd.Cdb[0], 0x12);
  EXPECT_EQ(out.sptd.ScsiStatus, 0x02);
  EXPECT_EQ(out.sense[2], 0x03);
  EXPECT_EQ(out.sense[12], 0x11);
  EXPECT_EQ(out.sense[13], 0x05);
  EXPECT_EQ(in.sptd.ScsiStatus, 0);  // the input is left as it was
}

}  // namespace
}  // namespace platform::host
