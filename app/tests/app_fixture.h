// Shared set-up of the main window's tests: a package described as the package tool takes it,
// a simulated machine from a JSON description, a start-up of the main window through a
// scripted terminal session, and readers of what the terminal printed.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/frmZephyr.h"
#include "package/package.h"
#include "package/package_block.h"
#include "platform/machine.h"
#include "platform/testing/fake_machine.h"
#include "sim/os/sim_machine.h"
#include "tests/support/encode.h"
#include "tools/demo_image.h"
#include "tools/description.h"
#include "ui/application.h"
#include "ui/testing/text_session.h"

namespace apptest {

using Json = nlohmann::ordered_json;

// ---- Texts ----

using zephyr::testing::Encode;

// A language of the package and the ANSI code page of a machine set up for it.
struct Language {
  std::int32_t number;  // LANGUAGE
  const char* tag;
  std::uint32_t codePage;
  int slot;  // 0 English, 1 Chinese, 2 Japanese: index of a table of expected texts
};

inline constexpr Language kEnglish{0, "en", 1252, 0};
inline constexpr Language kChinese{1, "zh-TW", 950, 1};
inline constexpr Language kJapanese{2, "ja", 932, 2};
// Any other value shows the English texts.
inline constexpr Language kOtherLanguage{7, "7", 1252, 0};

// The bytes the program shows for a readable text of `language`.
inline std::string Bytes(const Language& language, const std::string& utf8) {
  if (language.slot == 1) return Encode(utf8, "CP950");
  if (language.slot == 2) return Encode(utf8, "CP932");
  return utf8;
}

// ---- Package ----

// Replaces the program's package block for one test and restores the sample afterwards.
// Images named in a description are made here (deterministic bytes of their revision, 64 KiB)
// unless the folder already holds the file.
class PackageScope {
 public:
  PackageScope() : saved_(new PackageBlock(zephyr_package_block)) {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("zephyr-apptest-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(dir_);
  }
  ~PackageScope() {
    std::memcpy(&zephyr_package_block, saved_.get(), sizeof(PackageBlock));
    DecodePackageSettings();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  PackageScope(const PackageScope&) = delete;
  PackageScope& operator=(const PackageScope&) = delete;

  // Applies a package description (the package tool's format) to the program's block.
  void Apply(const Json& description) {
    if (description.contains("images")) {
      for (const Json& image : description["images"]) {
        const std::filesystem::path file = dir_ / image.value("file", std::string("x.bin"));
        if (std::filesystem::exists(file)) continue;
        const auto bytes = pack::MakeDemoImage(image.value("newVersion", std::string("XXXX")),
                                               image.value("size", 65536));
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
      }
    }
    Json written = description;
    if (written.contains("images")) {
      for (Json& image : written["images"]) image.erase("size");
    }
    std::string error;
    pack::WriteOptions options;
    options.imageDir = dir_;
    options.seed = 1;
    ASSERT_TRUE(pack::ApplyDescription(written, options, &zephyr_package_block, &error)) << error;
  }
  void Apply(const std::string& description) { Apply(Json::parse(description)); }

 private:
  std::unique_ptr<PackageBlock> saved_;
  std::filesystem::path dir_;
};

// An image entry of a description installing `revision`.
inline Json Image(const std::string& revision) {
  return Json{{"file", revision + ".bin"}, {"newVersion", revision}};
}

// The sample package's two rules of group 1.
inline Json SampleRules() {
  return Json::array({Json{{"fromVersion", "KM01"},
                           {"toVersion", "KM0M"},
                           {"vendor", "VELMORA "},
                           {"product", "DVDRW ZQX-7410BX"}},
                      Json{{"fromVersion", "0M08"},
                           {"toVersion", "0M08"},
                           {"vendor", "VELMORA "},
                           {"product", "DVDRW ZQX-7410BX"}}});
}

inline constexpr const char* kModelName = "VELMORA DVDRW ZQX-7410BX";

// ---- Machine ----

// A drive of the machine file format.
inline Json Drive(char letter, const std::string& vendor, const std::string& product,
                  const std::string& revision, int hostAdapter, int target, int lun = 0,
                  int pathId = 0) {
  return Json{
      {"letter", std::string(1, letter)},
      {"address",
       {{"hostAdapter", hostAdapter}, {"pathId", pathId}, {"target", target}, {"lun", lun}}},
      {"vendor", vendor},
      {"product", product},
      {"revision", revision},
      {"disc", false}};
}

// The drive the package is made for, and one of another maker.
inline Json Velmora(char letter, const std::string& revision, int hostAdapter = 1, int target = 0) {
  return Drive(letter, "VELMORA ", "DVDRW ZQX-7410BX", revision, hostAdapter, target);
}
inline Json Norvanta(char letter, int hostAdapter = 1, int target = 1) {
  return Drive(letter, "NORVANTA", "DVD-ROM NV-1652 ", "2.10", hostAdapter, target);
}

// An NT-family machine run by an administrator, sped up, showing texts in `codePage`.
inline Json NtMachine(std::vector<Json> drives, std::uint32_t codePage = 1252,
                      bool administrator = true) {
  return Json{{"speed", 1000},
              {"os",
               {{"family", "NT"},
                {"administrator", administrator},
                {"shutdownPrivilege", true},
                {"performanceCounter", true},
                {"ansiCodePage", codePage}}},
              {"drives", std::move(drives)}};
}

// A simulated machine installed for one test.
inline std::unique_ptr<sim::os::ScopedSimMachine> Machine(const std::string& json) {
  std::string error;
  auto machine = sim::os::SimMachine::FromJson(json, &error);
  EXPECT_TRUE(machine != nullptr) << error;
  if (machine == nullptr) return nullptr;
  return std::make_unique<sim::os::ScopedSimMachine>(std::move(machine));
}
inline std::unique_ptr<sim::os::ScopedSimMachine> Machine(const Json& json) {
  return Machine(json.dump());
}

// A machine that hands out the services of a simulated machine, except those a test replaces.
class WrappedMachine : public platform::ForwardingMachine {
 public:
  explicit WrappedMachine(platform::Machine& inner) : ForwardingMachine(inner) {}
  platform::Devices* devicesOverride = nullptr;
  platform::Locale* localeOverride = nullptr;
  platform::DriveGuard* driveGuardOverride = nullptr;
  platform::Registry* registryOverride = nullptr;

  platform::Devices& devices() override {
    return devicesOverride != nullptr ? *devicesOverride : inner().devices();
  }
  platform::Locale& locale() override {
    return localeOverride != nullptr ? *localeOverride : inner().locale();
  }
  platform::DriveGuard& driveGuard() override {
    return driveGuardOverride != nullptr ? *driveGuardOverride : inner().driveGuard();
  }
  platform::Registry& registry() override {
    return registryOverride != nullptr ? *registryOverride : inner().registry();
  }
};

// ---- Start-up ----

// One start-up of the main window (class `Form`, the program's or a test's subclass) on the
// installed machine, with the user's answers in `input`. The window is left as its
// constructor leaves it; Run() goes on with the message loop.
template <class Form = TZephyrMain>
struct Startup {
  explicit Startup(std::string input) : session(std::move(input)) {
    form = ui::App().CreateForm<Form>(nullptr);
    ZephyrMain = form;
    transcript = session.TakeTranscript();
  }
  // The application's end was requested during the start-up.
  bool Ended() const { return ui::App().Terminated(); }
  // Runs the loop until the program ends; returns what it printed. The window is freed.
  std::string Run() {
    session.Run();
    form = nullptr;
    return session.TakeTranscript();
  }
  // The engine's record of the drive at `letter`, or null.
  DriveRecord* Record(char letter) {
    AtapiDevice* engine = form->driveObjects[0];
    if (engine == nullptr) return nullptr;
    for (int i = 0; i < engine->DriveCount(); ++i) {
      DriveRecord* record = engine->Drive(static_cast<unsigned>(i));
      if (record != nullptr && record->root[0] == letter) return record;
    }
    return nullptr;
  }

  ui::testing::TextSession session;
  Form* form = nullptr;
  std::string transcript;  // what the start-up printed
};

// ---- Transcript ----

// A message box or dialog as the terminal printed it.
struct Message {
  std::string head;     // "dialog warning: Warning", "box error: Error ..."
  std::string text;     // the message, its lines joined by "\n"
  std::string buttons;  // " [&Yes] (Enter) [&No] (Esc)"
};

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline std::vector<Message> Messages(const std::string& transcript) {
  std::vector<Message> messages;
  const std::vector<std::string> lines = Lines(transcript);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.rfind("== dialog ", 0) != 0 && line.rfind("== box ", 0) != 0) continue;
    Message message;
    message.head = line.substr(3);
    std::vector<std::string> textLines;
    std::size_t j = i + 1;
    for (; j < lines.size() && lines[j].rfind("   buttons:", 0) != 0; ++j) {
      textLines.push_back(lines[j].size() >= 3 ? lines[j].substr(3) : std::string());
    }
    for (std::size_t k = 0; k < textLines.size(); ++k) {
      if (k > 0) message.text += "\n";
      message.text += textLines[k];
    }
    if (j < lines.size()) message.buttons = lines[j].substr(std::strlen("   buttons:"));
    messages.push_back(message);
    i = j;
  }
  return messages;
}

// The lines of the main window's form print ("== form ZephyrMain: ..." and its controls).
inline std::vector<std::string> MainWindowLines(const std::string& transcript) {
  std::vector<std::string> out;
  bool inForm = false;
  for (const std::string& line : Lines(transcript)) {
    if (line.rfind("== ", 0) == 0) inForm = line.rfind("== form ZephyrMain:", 0) == 0;
    if (inForm) out.push_back(line);
  }
  return out;
}

}  // namespace apptest
