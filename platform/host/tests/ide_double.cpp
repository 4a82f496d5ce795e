/*
 * Simulates the register side of four IDE channels, so that driver code can probe and command
 * drives without hardware. Port accesses are recorded first and then mapped to a channel and a
 * register number. Register writes fill the channel's shared task file, and a write to register 7
 * runs a command on the selected device. Replies wait in that device's state until 16-bit reads
 * drain them, while a packet command collects its bytes through 16-bit writes before it is
 * answered.
 */
#include "platform/host/tests/ide_double.h"

#include <algorithm>
#include <cerrno>

namespace platform::host::testing {
namespace {

constexpr std::uint16_t kBases[4] = {0x1F0, 0x170, 0x1E8, 0x168};

}  // namespace

int IdeDouble::AccessesBetween(std::uint16_t first, std::uint16_t last) const {
  int total = 0;
  for (const auto& [port, count] : accesses) {
    if (port >= first && port <= last) total += count;
  }
  return total;
}

bool IdeDouble::Permit(std::uint16_t first, std::uint16_t count, bool enable) {
  // Recorded before the refusal, so a test can also see requests that failed.
  permits.emplace_back(first, enable);
  if (refusePermit && enable) {
    errno = EPERM;
    return false;
  }
  for (std::uint16_t p = first; p < first + count; ++p) {
    if (enable) {
      permitted.insert(p);
    } else {
      permitted.erase(p);
    }
  }
  return true;
}

bool IdeDouble::Locate(std::uint16_t port, int* channel, int* reg) {
  for (int c = 0; c < 4; ++c) {
    if (port >= kBases[c] && port <= kBases[c] + 7) {
      *channel = c;
      *reg = port - kBases[c];
      return true;
    }
    // The control port lies 0x206 above the base: 0x1F0 gives 0x3F6 and 0x170 gives 0x376. It is
    // numbered 8, just after the command block's 0 to 7.
    if (port == kBases[c] + 0x206) {
      *channel = c;
      *reg = 8;  // alternate status / device control
      return true;
    }
  }
  return false;
}

void IdeDouble::Touch(std::uint16_t port) {
  ++accesses[port];
  if (permitted.count(port) == 0) ++unpermittedAccesses;
}

std::uint8_t IdeDouble::Status(Channel& c) {
  const IdeDevice& d = c.devices[c.selected];
  if (d.kind == IdeDevice::kNone) return 0;  // the other device answers for an empty place
  if (d.busyForever) return 0x80;
  return c.state[c.selected].status;
}

void IdeDouble::Fail(Channel& c, DeviceState& s, const IdeDevice&, std::uint8_t error) {
  (void)c;
  // 0x51 is the idle status 0x50 with the ERR bit. Pending data and a half-received packet are
  // dropped, so the next command starts clean.
  s.status = 0x51;
  s.error = error;
  s.data.clear();
  s.wantsPacket = false;
}

void IdeDouble::Command(Channel& c, std::uint8_t command) {
  IdeDevice& d = c.devices[c.selected];
  DeviceState& s = c.state[c.selected];
  if (d.kind == IdeDevice::kNone) return;  // no device takes it
  s.error = 0;
  // An injected failure comes before the command is looked at, so it also hits commands that the
  // device would refuse anyway.
  if (d.failWith != 0) return Fail(c, s, d, d.failWith);
  switch (command) {
    case 0xA0:  // PACKET
      if (d.kind != IdeDevice::kAtapi) return Fail(c, s, d, 0x04);
      if (d.dropDrq) {
        s.status = 0x50;
        return;
      }
      s.wantsPacket = true;
      s.packet.clear();
      s.reason = 0x01;
      // 0x58 is 0x50 plus DRQ: the device now waits for the packet, which Out16 collects.
      s.status = 0x58;
      return;
    case 0xA1:  // IDENTIFY PACKET DEVICE
      if (d.kind != IdeDevice::kAtapi) return Fail(c, s, d, 0x04);
      if (d.dropDrq) {
        s.status = 0x50;
        return;
      }
      s.data.assign(d.identify.begin(), d.identify.end());
      s.dataAt = 0;
      s.status = 0x58;
      return;
    case 0xEF:  // SET FEATURES
      if (c.features != 0x03) return Fail(c, s, d, 0x04);
      d.transferModes.push_back(c.count);
      s.status = 0x50;
      return;
    case 0x08:  // DEVICE RESET
      if (d.kind != IdeDevice::kAtapi) return Fail(c, s, d, 0x04);
      ++d.resets;
      s.status = 0x00;
      s.error = 0x01;
      // 0x14 and 0xEB in the two cylinder registers are the ATAPI signature, by which a host
      // recognises a packet device after a reset.
      c.lbaMid = 0x14;
      c.lbaHigh = 0xEB;
      return;
    default:
      return Fail(c, s, d, 0x04);
  }
}

// Runs once the packet is complete and answers INQUIRY (0x12) alone; other operation codes end in
// an error.
void IdeDouble::PacketDone(Channel& c) {
  IdeDevice& d = c.devices[c.selected];
  DeviceState& s = c.state[c.selected];
  s.wantsPacket = false;
  if (s.packet[0] != 0x12) return Fail(c, s, d, 0x54);  // ILLEGAL REQUEST
  std::vector<std::uint8_t> reply(36, ' ');
  reply[0] = 0x05;
  reply[1] = 0x80;
  // The additional length counts the bytes after byte 4: 36 - 5 = 31.
  reply[4] = 31;
  for (std::size_t i = 0; i < 28 && i < d.inquiry.size(); ++i) reply[8 + i] = d.inquiry[i];
  // The reply is cut to the allocation length in packet byte 4. With 36 or more the host gets 36
  // bytes, and the cylinder registers announce 36 and 0.
  const std::size_t length = std::min<std::size_t>(reply.size(), s.packet[4]);
  s.data.assign(reply.begin(), reply.begin() + static_cast<long>(length));
  s.dataAt = 0;
  s.reason = 0x02;
  c.lbaMid = static_cast<std::uint8_t>(length & 0xFF);
  c.lbaHigh = static_cast<std::uint8_t>(length >> 8);
  s.status = 0x58;
}

std::uint8_t IdeDouble::In8(std::uint16_t port) {
  Touch(port);
  int ch, reg;
  if (!Locate(port, &ch, &reg)) return 0xFF;
  Channel& c = channels_[ch];
  if (c.floating) return 0xFF;
  const IdeDevice& d = c.devices[c.selected];
  DeviceState& s = c.state[c.selected];
  if (d.kind == IdeDevice::kNone && reg != 7 && reg != 8) return 0;
  switch (reg) {
    case 1:
      return s.error;
    case 2:
      // This register has two uses: the interrupt reason while a packet or reply is pending,
      // otherwise the count last written.
      return s.wantsPacket || !s.data.empty() ? s.reason : c.count;
    case 3:
      return c.lbaLow;
    case 4:
      return c.lbaMid;
    case 5:
      return c.lbaHigh;
    case 6:
      return static_cast<std::uint8_t>(0xA0 | (c.selected << 4));
    case 7:
    case 8:
      return Status(c);
    default:
      return 0xFF;
  }
}

std::uint16_t IdeDouble::In16(std::uint16_t port) {
  Touch(port);
  int ch, reg;
  if (!Locate(port, &ch, &reg) || reg != 0) return 0xFFFF;
  Channel& c = channels_[ch];
  if (c.floating) return 0xFFFF;
  DeviceState& s = c.state[c.selected];
  if (s.data.empty() || s.dataAt >= s.data.size()) return 0xFFFF;
  std::uint16_t word = s.data[s.dataAt];
  // Words are little-endian; with an odd length the last byte arrives alone in the low half.
  if (s.dataAt + 1 < s.data.size()) word |= static_cast<std::uint16_t>(s.data[s.dataAt + 1] << 8);
  s.dataAt += 2;
  if (s.dataAt >= s.data.size()) {
    s.data.clear();
    s.dataAt = 0;
    s.reason = 0x03;
    // Reading the last word drops DRQ, so the status itself tells the host that the transfer is
    // over.
    s.status = 0x50;
  }
  return word;
}

std::uint32_t IdeDouble::In32(std::uint16_t port) {
  Touch(port);
  return 0xFFFFFFFFu;
}

void IdeDouble::Out8(std::uint16_t port, std::uint8_t value) {
  Touch(port);
  int ch, reg;
  if (!Locate(port, &ch, &reg)) return;
  Channel& c = channels_[ch];
  switch (reg) {
    case 1:
      c.features = value;
      break;
    case 2:
      c.count = value;
      break;
    case 3:
      c.lbaLow = value;
      break;
    case 4:
      c.lbaMid = value;
      break;
    case 5:
      c.lbaHigh = value;
      break;
    case 6:
      c.selected = (value & 0x10) != 0 ? 1 : 0;
      break;
    case 7:
      Command(c, value);
      break;
    case 8:
      c.control = value;
      break;
    default:
      break;
  }
}

void IdeDouble::Out16(std::uint16_t port, std::uint16_t value) {
  Touch(port);
  int ch, reg;
  if (!Locate(port, &ch, &reg) || reg != 0) return;
  Channel& c = channels_[ch];
  DeviceState& s = c.state[c.selected];
  if (!s.wantsPacket) return;
  s.packet.push_back(static_cast<std::uint8_t>(value & 0xFF));
  s.packet.push_back(static_cast<std::uint8_t>(value >> 8));
  // Two bytes per write, so the sixth word completes the 12-byte packet.
  if (s.packet.size() >= 12) PacketDone(c);
}

void IdeDouble::Out32(std::uint16_t port, std::uint32_t) {
  Touch(port);
}

}  // namespace platform::host::testing
