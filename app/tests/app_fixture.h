// Shared set-up of the main window's tests: a package described as the package tool takes it,
// a simulated machine from a JSON description, and a scripted terminal session.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "package/package.h"
#include "package/package_block.h"
#include "platform/sim/sim_machine.h"
#include "tools/description.h"

namespace apptest {

// Replaces the program's package block for one test and restores the sample afterwards.
class PackageScope {
 public:
  PackageScope() : saved_(new PackageBlock(zephyr_package_block)) {}
  ~PackageScope() {
    std::memcpy(&zephyr_package_block, saved_.get(), sizeof(PackageBlock));
    DecodePackageSettings();
  }
  // Applies a package description (the package tool's format) to the program's block.
  void Apply(const std::string& description) {
    std::string error;
    ASSERT_TRUE(pack::ApplyDescription(nlohmann::ordered_json::parse(description),
                                       pack::WriteOptions{}, &zephyr_package_block, &error))
        << error;
  }

 private:
  std::unique_ptr<PackageBlock> saved_;
};

// A simulated machine installed for one test.
inline std::unique_ptr<platform::sim::ScopedSimMachine> Machine(const std::string& json) {
  std::string error;
  auto machine = platform::sim::SimMachine::FromJson(json, &error);
  EXPECT_TRUE(machine != nullptr) << error;
  if (machine == nullptr) return nullptr;
  return std::make_unique<platform::sim::ScopedSimMachine>(std::move(machine));
}

// A drive of the machine file format.
inline std::string Drive(char letter, const std::string& vendor, const std::string& product,
                         const std::string& revision, int hostAdapter, int target) {
  return std::string("{\"letter\": \"") + letter + "\", \"vendor\": \"" + vendor +
         "\", \"product\": \"" + product + "\", \"revision\": \"" + revision +
         "\", \"address\": {\"hostAdapter\": " + std::to_string(hostAdapter) +
         ", \"target\": " + std::to_string(target) + "}}";
}

}  // namespace apptest
