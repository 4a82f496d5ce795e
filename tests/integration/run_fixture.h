// Shared set-up of the update-run tests: a package with one demonstration image written into
// the program's block, a simulated machine with drives of the package's model, a scripted
// terminal session, and readers of what the drives received.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/frmZephyr.h"
#include "app/tests/app_fixture.h"
#include "sim/drive.h"
#include "sim/os/sim_machine.h"
#include "tools/demo_image.h"
#include "ui/application.h"
#include "ui/testing/text_session.h"

namespace runtest {

inline constexpr const char* kVendor = "VELMORA ";
inline constexpr const char* kProduct = "DVDRW ZQX-7410BX";
inline constexpr const char* kNewRevision = "KM0M";
inline constexpr std::size_t kImageSize = 1048576;
// Machine seconds per real second: a 36-second bar and the flash's pauses pass in milliseconds.
inline constexpr double kSpeed = 4000;

// The package's image as the drive must receive it (the package holds it masked).
inline const std::vector<std::uint8_t>& Image() {
  static const std::vector<std::uint8_t> image = pack::MakeDemoImage(kNewRevision, kImageSize);
  return image;
}

// The image in a file of this process's own, for the package description; removed when the
// process ends.
class ImageFileHolder {
 public:
  ImageFileHolder()
      : dir_(std::filesystem::temp_directory_path() /
             ("zephyr-run-test-" + std::to_string(static_cast<long>(::getpid())))) {
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "km0m.bin").string();
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(Image().data()),
              static_cast<std::streamsize>(Image().size()));
  }
  ~ImageFileHolder() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

inline const std::string& ImageFile() {
  static const ImageFileHolder holder;
  return holder.path();
}

// A package description: the model's rule (KM01 to KM0M), the image, no start-up notice, no
// restart question, the program ending after a success; `settings` (JSON members such as
// "\"CHKDISC\": 1") replace or add to these.
inline std::string Package(const std::string& settings) {
  nlohmann::ordered_json description = nlohmann::ordered_json::parse(
      R"({"WARNING": 0, "REBOOT": 0, "CLOSEAP": 1,
          "constraints": [[{"fromVersion": "KM01", "toVersion": "KM0M",
                            "vendor": "VELMORA ", "product": "DVDRW ZQX-7410BX"}]]})");
  nlohmann::ordered_json image;
  image["file"] = ImageFile();
  image["newVersion"] = kNewRevision;
  description["images"] = nlohmann::ordered_json::array({image});
  const nlohmann::ordered_json extra = nlohmann::ordered_json::parse("{" + settings + "}");
  for (const auto& [key, value] : extra.items()) description[key] = value;
  return description.dump();
}

// A package of three images, each for the drives of its own rule group: revisions KM01 to
// KM0M get image 1, LB01 to LB0B image 2, NC01 to NC0C image 3. The images differ in size,
// place, mask table and the checksum of their version, so that a drive given another image's
// bytes, table or checksum ends with other firmware.
struct PackageImage {
  const char* from;      // the lowest revision of its rule
  const char* revision;  // the revision it installs, the highest of its rule
  std::size_t size;
};
inline constexpr PackageImage kThreeImages[] = {
    {"KM01", kNewRevision, kImageSize}, {"LB01", "LB0B", 262144}, {"NC01", "NC0C", 524288}};

// The settings members that give a run the three-image package.
inline std::string ThreeImages() {
  nlohmann::ordered_json rules = nlohmann::ordered_json::array();
  nlohmann::ordered_json images = nlohmann::ordered_json::array();
  for (const PackageImage& image : kThreeImages) {
    const nlohmann::ordered_json rule = {{"fromVersion", image.from},
                                         {"toVersion", image.revision},
                                         {"vendor", kVendor},
                                         {"product", kProduct}};
    rules.push_back(nlohmann::ordered_json::array({rule}));
    const std::string revision = image.revision;
    // Image 1 is the file of the one-image package; the others are made from their revision.
    images.push_back({{"file", revision == kNewRevision ? ImageFile() : revision + ".bin"},
                      {"newVersion", revision},
                      {"size", image.size}});
  }
  return R"("constraints": )" + rules.dump() + R"(, "images": )" + images.dump();
}

// Image n (1-based) of the three-image package as the drive must receive it; image 1 is also
// the image of the one-image package.
inline std::vector<std::uint8_t> PackageImageBytes(int n) {
  const PackageImage& image = kThreeImages[n - 1];
  return pack::MakeDemoImage(image.revision, image.size);
}

// A drive of the package's model; `extra` adds JSON members ("\"disc\": true" ...).
inline std::string Drive(char letter, int target, const std::string& revision = "KM01",
                         const std::string& extra = "") {
  std::string drive = std::string(R"({"letter": ")") + letter + R"(", "vendor": "VELMORA ", )" +
                      R"("product": "DVDRW ZQX-7410BX", "revision": ")" + revision +
                      R"(", "flashId": "BF D6 00 01", "address": {"hostAdapter": 1, "target": )" +
                      std::to_string(target) + "}";
  if (!extra.empty()) drive += ", " + extra;
  return drive + "}";
}

inline std::string MachineJson(const std::vector<std::string>& drives, const std::string& os = "") {
  std::string json = R"({"speed": 1, )";
  if (!os.empty()) json += R"("os": )" + os + ", ";
  json += R"("drives": [)";
  for (std::size_t i = 0; i < drives.size(); ++i) json += (i == 0 ? "" : ", ") + drives[i];
  return json + "]}";
}

// The package applied to the program's block and the machine installed, for one test.
class RunSetup {
 public:
  RunSetup(const std::string& settings, const std::vector<std::string>& drives,
           const std::string& os = "") {
    package_.Apply(Package(settings));
    machine_ = apptest::Machine(MachineJson(drives, os));
    if (machine_ != nullptr) (*machine_)->SetSpeed(kSpeed);
  }

  bool ok() const { return machine_ != nullptr; }
  sim::os::SimMachine& machine() { return machine_->machine(); }
  sim::Drive& drive(char letter) { return *machine().DriveByLetter(letter); }

 protected:
  apptest::PackageScope package_;
  std::unique_ptr<sim::os::ScopedSimMachine> machine_;
};

// One program run: the package and the machine, and the main window created with a scripted
// user on the terminal front-end.
class Run : public RunSetup {
 public:
  Run(const std::string& settings, const std::vector<std::string>& drives,
      const std::string& answers, const std::string& os = "")
      : RunSetup(settings, drives, os) {
    if (!RunSetup::ok()) return;
    session_ = std::make_unique<ui::testing::TextSession>(answers);
    ui::App().CreateForm<TZephyrMain>(&ZephyrMain);
  }
  ~Run() {
    session_.reset();  // frees the forms while the machine is still installed
    machine_.reset();
  }

  bool ok() const { return session_ != nullptr; }

  // Shows the window (unless `show` is false: the wizard edition keeps it hidden) and runs the
  // loop until `done` holds or the application ends.
  void RunUntil(const std::function<bool()>& done, bool show = true) {
    ui::Application& app = ui::App();
    if (show && !app.Terminated() && app.MainForm != nullptr && !app.MainForm->Visible())
      app.MainForm->Show();
    while (!app.Terminated() && !done()) app.HandleMessage();
  }
  // Runs the loop to the application's end (the forms are freed then).
  void Finish() { session_->Run(); }

  std::string Transcript() const { return session_->Transcript(); }

 private:
  std::unique_ptr<ui::testing::TextSession> session_;
};

// The load/eject and start bits (CDB byte 4) of every START STOP UNIT the drive received:
// 0x02 eject, 0x03 load, 0x00 stop.
inline std::vector<int> TrayCommands(const sim::Drive& drive) {
  std::vector<int> found;
  for (const sim::CommandRecord& c : drive.Commands())
    if (c.opcode == sim::kOpStartStopUnit) found.push_back(c.cdb[4]);
  return found;
}

inline int Count(const sim::Drive& drive, std::uint8_t opcode) {
  int n = 0;
  for (const sim::CommandRecord& c : drive.Commands()) n += c.opcode == opcode ? 1 : 0;
  return n;
}

// Occurrences of `part` in `text`.
inline int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Checks that `parts` appear in `text` in this order.
inline ::testing::AssertionResult InOrder(const std::string& text,
                                          const std::vector<std::string>& parts) {
  std::size_t at = 0;
  for (const std::string& part : parts) {
    const std::size_t found = text.find(part, at);
    if (found == std::string::npos)
      return ::testing::AssertionFailure() << "\"" << part << "\" missing after offset " << at;
    at = found + part.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace runtest
