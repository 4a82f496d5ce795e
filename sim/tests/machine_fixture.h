// The machine files the simulated machine's tests read: sim/tests/machines/NAME under the
// source tree that ZEPHYR_SOURCE_DIR names (the current folder without it).
#pragma once

#include <cstdlib>
#include <string>

namespace sim::testing {

inline std::string MachineFixture(const std::string& name) {
  const char* root = std::getenv("ZEPHYR_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/sim/tests/machines/" + name;
}

}  // namespace sim::testing
