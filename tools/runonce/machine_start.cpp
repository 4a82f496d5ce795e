// zephyr-machine start FILE: starts the simulated machine of a machine file, such as the final
// state an earlier run wrote with ZEPHYR_MACHINE_STATE. As Windows does at its start, it runs
// each value of HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnce once: the value is
// deleted from the file first, then its command line is split by the Windows rules and the
// program started directly (no shell) on the same machine file, which the program's final
// state then replaces.
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_safety.h"
#include "platform/version.h"
#include "sim/machine_config.h"
#include "tools/runonce/command_line.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kRunOnceKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

void Usage() {
  std::fputs(
      "usage: zephyr-machine start FILE\n"
      "  Starts the simulated machine of FILE (a machine file or a final state): runs each\n"
      "  value of HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce once, deleting it\n"
      "  first, with ZEPHYR_MACHINE and ZEPHYR_MACHINE_STATE set to FILE.\n",
      stderr);
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Whether a registry key of a machine file ("HKLM\..." or "HKEY_LOCAL_MACHINE\...") is the
// machine's run-once key.
bool IsRunOnceKey(const std::string& key) {
  for (const char* hive : {"HKLM\\", "HKEY_LOCAL_MACHINE\\"}) {
    const std::string prefix = hive;
    if (key.size() > prefix.size() && SameText(key.substr(0, prefix.size()), prefix))
      return SameText(key.substr(prefix.size()), kRunOnceKey);
  }
  return false;
}

bool ReadFile(const fs::path& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream out;
  out << in.rdbuf();
  *text = out.str();
  return static_cast<bool>(in) || in.eof();
}

// Reads and checks the machine file; false with a message when it is no machine.
bool LoadMachine(const fs::path& path, Json* machine) {
  std::string text;
  if (!ReadFile(path, &text)) {
    std::fprintf(stderr, "zephyr-machine: cannot read %s\n", path.c_str());
    return false;
  }
  sim::MachineConfig config;
  std::string error;
  if (!sim::ParseMachine(text, &config, &error)) {
    std::fprintf(stderr, "zephyr-machine: %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  *machine = Json::parse(text);
  return true;
}

// Replaces the file through a temporary file beside it.
bool StoreMachine(const fs::path& path, const Json& machine) {
  return platform::ReplaceFile(
      path.string(), machine.dump(2, ' ', false, Json::error_handler_t::replace) + "\n", 0644);
}

// The names of the run-once values, in the order the file lists them.
std::vector<std::string> RunOnceNames(const Json& machine) {
  std::vector<std::string> names;
  if (!machine.contains("registry") || !machine["registry"].is_object()) return names;
  for (const auto& [key, values] : machine["registry"].items()) {
    if (!IsRunOnceKey(key) || !values.is_object()) continue;
    for (const auto& [name, data] : values.items()) names.push_back(name);
  }
  return names;
}

// Deletes the value `name` from the file and returns its data; false when it is gone.
bool TakeValue(const fs::path& path, const std::string& name, std::string* data) {
  Json machine;
  if (!LoadMachine(path, &machine)) return false;
  for (auto& [key, values] : machine["registry"].items()) {
    if (!IsRunOnceKey(key) || !values.is_object() || !values.contains(name)) continue;
    *data = values[name].get<std::string>();
    values.erase(name);
    if (!StoreMachine(path, machine)) {
      std::fprintf(stderr, "zephyr-machine: cannot write %s\n", path.c_str());
      return false;
    }
    return true;
  }
  return false;
}

// Runs `args` directly on the machine file and waits for it; its exit status, or -1.
int RunProgram(const std::vector<std::string>& args, const fs::path& machine) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::setenv("ZEPHYR_MACHINE", machine.c_str(), 1);
    ::setenv("ZEPHYR_MACHINE_STATE", machine.c_str(), 1);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::fprintf(stderr, "zephyr-machine: cannot start %s: %s\n", args[0].c_str(),
                 std::strerror(errno));
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("zephyr-machine %s\n", platform::EngineVersion());
    return 0;
  }
  if (argc != 3 || std::strcmp(argv[1], "start") != 0) {
    Usage();
    return 2;
  }
  std::error_code error;
  const fs::path path = fs::absolute(argv[2], error);
  Json machine;
  if (error || !LoadMachine(path, &machine)) return 1;

  int failures = 0;
  for (const std::string& name : RunOnceNames(machine)) {
    std::string data;
    // Deleted before it runs: a program that fails or hangs does not run again.
    if (!TakeValue(path, name, &data)) continue;
    const std::vector<std::string> args = runonce::SplitCommandLine(data);
    if (args.empty() || args[0].empty()) {
      std::fprintf(stderr, "zephyr-machine: run-once value %s names no program\n", name.c_str());
      ++failures;
      continue;
    }
    std::fprintf(stderr, "zephyr-machine: running %s: %s\n", name.c_str(), data.c_str());
    const int status = RunProgram(args, path);
    if (status != 0) {
      std::fprintf(stderr, "zephyr-machine: %s ended with status %d\n", name.c_str(), status);
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
