// zephyr-pack: shows and writes the package block of a built executable, and makes
// demonstration firmware images.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/testing/fake_machine.h"
#include "platform/version.h"
#include "tools/base.h"
#include "tools/demo_image.h"
#include "tools/description.h"
#include "tools/locate.h"
#include "tools/package_io.h"
#include "tools/sample.h"
#include "tools/show.h"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  zephyr-pack show EXE [--json]\n"
    "      print the package block of EXE\n"
    "  zephyr-pack write [EXE] DESCRIPTION.json -o OUT [--image-dir DIR] [--seed N]\n"
    "      write the described package into a copy of EXE named OUT (without EXE: a copy of\n"
    "      the installed base program); image files are found relative to DIR (default: the\n"
    "      description's folder); --seed makes generated mask tables repeatable\n"
    "  zephyr-pack make-image --revision REV --size BYTES -o FILE\n"
    "      write a demonstration firmware image that reports revision REV\n";

int Usage(const std::string& problem) {
  std::fprintf(stderr, "zephyr-pack: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "zephyr-pack: %s\n", message.c_str());
  return 1;
}

bool ParseNumber(const std::string& text, std::uint64_t* value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
      text.size() > 12) {
    return false;
  }
  *value = std::stoull(text);
  return true;
}

int Show(const std::vector<std::string>& args) {
  std::string exe;
  bool json = false;
  for (const std::string& a : args) {
    if (a == "--json") {
      json = true;
    } else if (exe.empty() && a.rfind("--", 0) != 0) {
      exe = a;
    } else {
      return Usage("show: unexpected argument \"" + a + "\"");
    }
  }
  if (exe.empty()) return Usage("show: EXE is required");
  std::vector<std::uint8_t> file;
  std::string error;
  if (!pack::ReadFileBytes(exe, &file, &error)) return Fail(error);
  const auto location = pack::LocateBlock(file, &error);
  if (!location) return Fail(exe + ": " + error);
  const auto block = pack::CopyBlock(file, *location);
  const auto described = pack::DescribeBlock(*block, *location);
  if (json) {
    std::cout << described.dump(2) << "\n";
  } else {
    std::cout << pack::FormatDescription(described);
  }
  return 0;
}

int Write(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::string out;
  std::optional<std::filesystem::path> imageDir;
  pack::WriteOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "-o" && hasValue) {
      out = args[++i];
    } else if (a == "--image-dir" && hasValue) {
      imageDir = args[++i];
    } else if (a == "--seed" && hasValue) {
      std::uint64_t seed = 0;
      if (!ParseNumber(args[++i], &seed) || seed > 0xFFFFFFFFu) {
        return Usage("write: --seed takes a number from 0 to 4294967295");
      }
      options.seed = static_cast<std::uint32_t>(seed);
    } else if (a.rfind("-", 0) == 0) {
      return Usage("write: unexpected option \"" + a + "\"");
    } else {
      positional.push_back(a);
    }
  }
  if (positional.empty() || positional.size() > 2 || out.empty()) {
    return Usage("write: DESCRIPTION.json and -o OUT are required, EXE before them is optional");
  }
  std::filesystem::path exe;
  if (positional.size() == 2) {
    exe = positional[0];
  } else {
    const std::filesystem::path tool = pack::RunningProgram();
    if (tool.empty()) {
      return Fail(
          "write: cannot read /proc/self/exe to find the base program; name one: "
          "zephyr-pack write EXE DESCRIPTION.json -o OUT");
    }
    const auto base = pack::FindBase(tool);
    if (!base) {
      std::string looked;
      for (const auto& c : pack::BaseCandidates(tool)) looked += "\n  " + c.string();
      return Fail("write: no base program found; looked at:" + looked +
                  "\nname one: zephyr-pack write EXE DESCRIPTION.json -o OUT");
    }
    exe = *base;
  }
  const std::filesystem::path descriptionPath = positional.back();
  std::error_code ec;
  if (std::filesystem::exists(out, ec) && std::filesystem::equivalent(exe, out, ec)) {
    return Fail("write: OUT must not be EXE itself; EXE is never modified");
  }
  options.imageDir = imageDir ? *imageDir : descriptionPath.parent_path();

  std::vector<std::uint8_t> file;
  std::string error;
  if (!pack::ReadFileBytes(exe, &file, &error)) return Fail(error);
  const auto location = pack::LocateBlock(file, &error);
  if (!location) return Fail(exe.string() + ": " + error);

  std::ifstream in(descriptionPath);
  if (!in) return Fail(descriptionPath.string() + ": cannot open");
  nlohmann::ordered_json description =
      nlohmann::ordered_json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (description.is_discarded()) {
    return Fail(descriptionPath.string() + ": not valid JSON");
  }

  auto block = pack::CopyBlock(file, *location);
  if (!pack::ApplyDescription(description, options, block.get(), &error) ||
      !pack::RequireRulesWithImages(description, &error)) {
    return Fail(descriptionPath.string() + ": " + error);
  }
  for (const std::string& warning : pack::SampleTextWarnings(description, *block)) {
    std::fprintf(stderr, "zephyr-pack: warning: %s\n", warning.c_str());
  }
  pack::StoreBlock(*block, *location, &file);
  const auto mode = std::filesystem::status(exe, ec).permissions();
  if (ec) return Fail(exe.string() + ": cannot read its mode");
  if (!pack::WriteFileAtomically(out, file, mode, &error)) return Fail(error);
  return 0;
}

int MakeImage(const std::vector<std::string>& args) {
  std::string revision;
  std::string out;
  std::uint64_t size = 0;
  bool haveSize = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i + 1 >= args.size()) return Usage("make-image: \"" + a + "\" needs a value");
    if (a == "--revision") {
      revision = args[++i];
    } else if (a == "--size") {
      if (!ParseNumber(args[++i], &size)) return Usage("make-image: --size takes a number");
      haveSize = true;
    } else if (a == "-o") {
      out = args[++i];
    } else {
      return Usage("make-image: unexpected argument \"" + a + "\"");
    }
  }
  if (revision.size() != 4) return Usage("make-image: --revision takes 4 characters");
  if (!haveSize || size < pack::kDemoImageMinimum || size > 64u * 1024 * 1024) {
    return Usage("make-image: --size takes a number of bytes from 248 to 67108864");
  }
  if (out.empty()) return Usage("make-image: -o FILE is required");
  std::string error;
  const auto image = pack::MakeDemoImage(revision, static_cast<std::size_t>(size));
  const auto mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                    std::filesystem::perms::group_read | std::filesystem::perms::others_read;
  if (!pack::WriteFileAtomically(out, image, mode, &error)) return Fail(error);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The placeholder test compares through the machine's locale; the tool uses byte order.
  platform::testing::FakeMachine machine;
  platform::testing::ScopedMachine installed(&machine);
  if (argc < 2) return Usage("a command is required");
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "--version" && argc == 2) {
    std::printf("zephyr-pack %s\n", platform::EngineVersion());
    return 0;
  }
  if (command == "show") return Show(args);
  if (command == "write") return Write(args);
  if (command == "make-image") return MakeImage(args);
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return Usage("unknown command \"" + command + "\"");
}
