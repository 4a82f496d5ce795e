// The built-in demo machine: a Windows NT-family computer run by an administrator, with one
// drive that the sample package qualifies and one drive of another maker, no disc, trays
// closed, at real speed. For the port-I/O path both drives also sit on the IDE channels (D as
// primary master, E as secondary slave), each with a flash chip of the catalogue, on a chipset
// that is not a SiS one.
#include "sim/machine_config.h"

namespace sim {

const std::string& DemoMachineJson() {
  static const std::string json = R"({
  "name": "demo",
  "speed": 1,
  "os": {"family": "NT", "administrator": true, "shutdownPrivilege": true,
         "performanceCounter": true, "ansiCodePage": 1252},
  "logicalDrives": [{"letter": "C", "type": "fixed"}],
  "drives": [
    {
      "letter": "D",
      "address": {"hostAdapter": 1, "pathId": 0, "target": 0, "lun": 0},
      "vendor": "VELMORA ",
      "product": "DVDRW ZQX-7410BX",
      "revision": "KM01",
      "vendorSpecific": "2005/03/14 09:30",
      "flashId": "BF D6 00 01",
      "disc": false,
      "trayOpen": false,
      "timings": {"command": 0.002, "tray": 1.5, "load": 3.0, "commitBusy": 8.0},
      "ide": {"slot": 0, "identifyCalls": 3,
              "dma": {"mwdmaSupported": "0x07", "mwdmaSelected": "0x00",
                      "udmaSupported": "0x1F", "udmaSelected": "0x04"},
              "chip": {"maker": "0xBF", "device": "0xD8"}}
    },
    {
      "letter": "E",
      "address": {"hostAdapter": 1, "pathId": 0, "target": 1, "lun": 0},
      "vendor": "NORVANTA",
      "product": "DVD-ROM NV-1652 ",
      "revision": "2.10",
      "vendorCommands": false,
      "disc": false,
      "trayOpen": false,
      "timings": {"command": 0.002, "tray": 1.5, "load": 3.0},
      "ide": {"slot": 3,
              "dma": {"mwdmaSupported": "0x07", "mwdmaSelected": "0x04",
                      "udmaSupported": "0x00", "udmaSelected": "0x00"},
              "chip": {"maker": "0xDA", "device": "0x46"}}
    }
  ],
  "pci": {"hostBridge": {"vendor": "0x8086", "device": "0x7190"}},
  "dosDevices": {"scsi0:": "\\Device\\Ide\\IdePort0", "scsi1:": "\\Device\\Ide\\IdePort1"}
})";
  return json;
}

}  // namespace sim
