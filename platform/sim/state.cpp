// The machine's final state as JSON: what a run did to each drive, the restart requests and
// the registry, over the machine's own description, so that the state reads back as a machine
// file of the machine as the run left it.
#include <cctype>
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
  // The description the machine was read from; every setting it makes stays as it was.
  Json state = Json::object();
  if (!config().description.empty()) {
    state = Json::parse(config().description, nullptr, false);
    if (!state.is_object()) state = Json::object();
  }
  const Json described =
      state.contains("drives") && state["drives"].is_array() ? state["drives"] : Json::array();
  state["machine"] = config().name;
  Json drives = Json::array();
  for (const auto& owned : services_->drives) {
    const ::sim::Drive& drive = *owned;
    const ::sim::DriveConfig& c = drive.config();
    Json d = Json::object();
    for (const Json& entry : described) {
      if (entry.is_object() && entry.contains("letter") && entry["letter"].is_string() &&
          !entry["letter"].get<std::string>().empty() &&
          std::toupper(static_cast<unsigned char>(entry["letter"].get<std::string>()[0])) ==
              static_cast<unsigned char>(c.letter))
        d = entry;
    }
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
    if (!d.contains("unlock") || !d["unlock"].is_object()) d["unlock"] = Json::object();
    d["unlock"]["tableRead"] = unlock.tableRead;
    d["unlock"]["answered"] = unlock.answered;
    d["unlock"]["right"] = unlock.right;
    Json commands = Json::object();
    for (const auto& [opcode, count] : drive.CommandCounts()) commands[OpcodeKey(opcode)] = count;
    d["commands"] = commands;
    d["trayOpen"] = drive.TrayOpen();
    // A disc described as an object keeps its form, with what the run left of it.
    if (d.contains("disc") && d["disc"].is_object()) {
      d["disc"]["present"] = drive.DiscPresent();
      d["disc"]["backgroundFormat"] = drive.BackgroundFormat();
    } else {
      d["disc"] = drive.DiscPresent();
    }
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
