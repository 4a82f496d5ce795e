// The pass-through control code on Linux: one pass-through request becomes one SG_IO.
#pragma once

#include <cstdint>
#include <functional>

struct sg_io_hdr;

namespace platform::host {

// Issues one prepared SG_IO on `fd`; returns 0 or the errno of the failed call. Tests put a
// double here; the default is the ioctl itself.
using SgIoCall = std::function<int(int fd, sg_io_hdr* header)>;

// Runs the pass-through request in `in` (a ScsiPassThroughDirect, usually followed by its sense
// buffer) on `fd` and writes the outcome into `out`: ScsiStatus from the status byte,
// DataTransferLength as requested minus the residual, the sense (in fixed format) at
// SenseInfoOffset with SenseInfoLength set to its length. Returns kErrorSuccess, or the error
// code when the request is malformed, SG_IO fails (5 when the kernel's command filter refuses
// the opcode) or the host adapter reports a transport error or time-out.
std::uint32_t PassThrough(int fd, const void* in, std::uint32_t inSize, void* out,
                          std::uint32_t outSize, std::uint32_t* returned,
                          const SgIoCall& call = {});

// Rewrites descriptor-format sense (0x72/0x73) of `length` bytes as fixed-format sense in
// place, which is what readers of key/ASC/ASCQ at bytes 2, 12 and 13 expect; returns the
// length of the result. Fixed-format sense is left alone.
std::uint32_t FixedFormatSense(std::uint8_t* sense, std::uint32_t length, std::uint32_t capacity);

}  // namespace platform::host
