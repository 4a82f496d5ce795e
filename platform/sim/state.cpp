// The machine's final state as JSON: what a run did to each drive, the restart requests and
// the registry.
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "data/sha256.h"
#include "platform/sim/services.h"
#include "platform/sim/sim_machine.h"

namespace platform::sim {
namespace {

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

std::string OpcodeKey(std::uint8_t opcode) {
  char key[8];
  std::snprintf(key, sizeof key, "0x%02X", opcode);
  return key;
}

}  // namespace

std::string SimMachine::StateJson() const {
  using Json = nlohmann::ordered_json;
  Json state;
  state["machine"] = config().name;
  Json drives = Json::array();
  for (const auto& owned : services_->drives) {
    const ::sim::Drive& drive = *owned;
    const ::sim::DriveConfig& c = drive.config();
    Json d;
    d["letter"] = std::string(1, c.letter);
    d["vendor"] = c.vendor;
    d["product"] = c.product;
    d["revision"] = drive.Revision();
    Json firmware;
    firmware["commits"] = drive.Commits();
    if (drive.HasCommittedFirmware()) {
      const std::vector<std::uint8_t> image = drive.CommittedFirmware();
      firmware["size"] = image.size();
      firmware["sha256"] = digest::Sha256Hex(image);
    } else {
      firmware["size"] = nullptr;
      firmware["sha256"] = nullptr;
    }
    const auto activation = drive.ActivationControl();
    firmware["activationControl"] = activation ? Json(*activation) : Json(nullptr);
    d["firmware"] = firmware;
    const ::sim::BootProfileRecord boot = drive.BootProfile();
    Json profile;
    profile["received"] = boot.received;
    if (boot.received) {
      profile["offset"] = boot.offset;
      profile["control"] = boot.control;
      profile["length"] = boot.data.size();
      profile["identity"] = Hex(boot.data.data(), std::min<std::size_t>(boot.data.size(), 4));
      profile["sha256"] = digest::Sha256Hex(boot.data);
    }
    d["bootProfile"] = profile;
    const ::sim::UnlockRecord unlock = drive.Unlock();
    d["unlock"] = {
        {"tableRead", unlock.tableRead}, {"answered", unlock.answered}, {"right", unlock.right}};
    Json commands = Json::object();
    for (const auto& [opcode, count] : drive.CommandCounts()) commands[OpcodeKey(opcode)] = count;
    d["commands"] = commands;
    d["trayOpen"] = drive.TrayOpen();
    d["disc"] = drive.DiscPresent();
    d["vanished"] = drive.Vanished();
    drives.push_back(d);
  }
  state["drives"] = drives;
  Json restarts = Json::array();
  for (const RestartRequest& r : RestartRequests())
    restarts.push_back({{"flags", r.flags}, {"reason", r.reason}, {"accepted", r.accepted}});
  state["restartRequests"] = restarts;
  Json registry = Json::object();
  for (const auto& [key, values] : RegistryContents()) {
    Json v = Json::object();
    for (const auto& [name, value] : values) v[name] = value;
    registry[key] = v;
  }
  state["registry"] = registry;
  // Texts are the drives' and the program's bytes; any that are not UTF-8 are replaced.
  return state.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

bool SimMachine::WriteState(const std::string& path) const {
  const std::string temporary = path + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << StateJson();
    if (!out.flush()) return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace platform::sim
