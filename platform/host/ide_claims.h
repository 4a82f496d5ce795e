// Which IDE channels a kernel driver holds. A channel is its command block (base .. base + 7)
// and its control port (base + 206h). It is claimed when /proc/ioports lists a driver's
// resource over any of those ports, or when a PCI IDE controller that decodes the channel in
// compatibility mode is bound to a driver. A channel that is claimed, or whose state cannot be
// read, is never touched.
#pragma once

#include <cstdint>
#include <string>

namespace platform::host {

// The claim on the channel at `base` in the text of /proc/ioports: empty when none, else who
// holds it ("ata_piix"). Entries named after a PCI function ("0000:00:01.1") or a bus window
// ("PCI Bus 0000:00") are reservations, not drivers. A listing without addresses (the kernel
// shows them only to CAP_SYS_ADMIN) or without any entry cannot tell, and counts as a claim.
std::string ClaimInIoports(const std::string& ioports, std::uint16_t base);

// The claim on the channel at `base` through sysfs: a PCI IDE controller (class 0101h) bound to
// a driver holds the primary channel (1F0h) when its programming interface has bit 0 clear and
// the secondary (170h) when bit 2 is clear. Empty when none, else "DRIVER (DDDD:BB:DD.F)".
std::string ClaimInSysfs(const std::string& sysRoot, std::uint16_t base);

// Both checks, /proc/ioports read from `procRoot`; empty when the channel is free.
std::string ChannelClaim(const std::string& procRoot, const std::string& sysRoot,
                         std::uint16_t base);

}  // namespace platform::host
