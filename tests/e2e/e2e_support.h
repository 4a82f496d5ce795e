// Shared pieces of the end-to-end tests: a scratch folder per test, files read and written
// whole, and a built program run as a process with its environment, input and outputs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "data/sha256.h"

namespace e2e {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline constexpr int kTimeoutSeconds = 240;

struct Result {
  int exitCode = -1;  // -1: killed or did not end in time
  std::string out;
  std::string err;
};

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string Sha256Hex(const fs::path& path) {
  const std::string bytes = ReadText(path);
  digest::Sha256 hash;
  hash.Update({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  return digest::Hex(hash.Finish());
}

// A scratch folder of this test's own.
class Scratch {
 public:
  Scratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           ("zephyr-e2e-" + std::to_string(::getpid()) + "-" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~Scratch() {
    std::error_code ignored;
    if (!::testing::Test::HasFailure()) fs::remove_all(dir_, ignored);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

// In a forked child: runs `argv` with the environment of the test, less a trace and a display
// of its own, plus `env`. Never returns (127 when the program cannot be run).
[[noreturn]] inline void ExecWith(const std::vector<std::string>& argv,
                                  const std::map<std::string, std::string>& env) {
  ::unsetenv("ZEPHYR_TRACE");
  ::unsetenv("DISPLAY");
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

// The environment of a run on the simulated machine in dir/machine.json with front-end `ui`,
// the machine's final state written to `state` and, unless empty, the command trace to `trace`.
inline std::map<std::string, std::string> MachineRunEnv(const fs::path& dir, const fs::path& state,
                                                        const fs::path& trace = {},
                                                        const std::string& ui = "text") {
  std::map<std::string, std::string> env = {{"ZEPHYR_MACHINE", (dir / "machine.json").string()},
                                            {"ZEPHYR_UI", ui},
                                            {"ZEPHYR_MACHINE_STATE", state.string()}};
  if (!trace.empty()) env["ZEPHYR_TRACE"] = trace.string();
  return env;
}

// Runs `argv` with `env` added to the environment and `input` on its standard input; its
// standard output and error are collected. Killed after kTimeoutSeconds.
inline Result RunProcess(const fs::path& dir, const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env, const std::string& input) {
  const fs::path in = dir / "stdin", out = dir / "stdout", err = dir / "stderr";
  WriteText(in, input);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int inFd = ::open(in.c_str(), O_RDONLY);
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (inFd < 0 || outFd < 0 || errFd < 0) ::_exit(126);
    ::dup2(inFd, STDIN_FILENO);
    ::dup2(outFd, STDOUT_FILENO);
    ::dup2(errFd, STDERR_FILENO);
    ExecWith(argv, env);
  }
  Result result;
  if (pid < 0) return result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds);
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  result.out = ReadText(out);
  result.err = ReadText(err);
  return result;
}

// A drive of the package's model on the simulated machine; `extra` adds JSON members.
inline Json ModelDrive(const std::string& letter, int target, const std::string& revision,
                       const Json& extra = Json::object()) {
  Json drive = {{"letter", letter},
                {"vendor", "VELMORA "},
                {"product", "DVDRW ZQX-7410BX"},
                {"revision", revision},
                {"flashId", "BF D6 00 01"},
                {"address", {{"hostAdapter", 1}, {"target", target}}}};
  drive.update(extra);
  return drive;
}

// The package description of the model (package tool JSON): the demo's rule moving
// VELMORA DVDRW ZQX-7410BX from KM01 to KM0M with one image "image.bin", no warning, no restart,
// ending after the run; `settings` (an object; anything else adds nothing) on top.
inline Json ModelDescription(const Json& settings = Json::object()) {
  Json description = {
      {"WARNING", 0},
      {"REBOOT", 0},
      {"CLOSEAP", 1},
      {"constraints", Json::array({Json::array({{{"fromVersion", "KM01"},
                                                 {"toVersion", "KM0M"},
                                                 {"vendor", "VELMORA "},
                                                 {"product", "DVDRW ZQX-7410BX"}}})})},
      {"images", Json::array({{{"file", "image.bin"}, {"newVersion", "KM0M"}}})}};
  if (settings.is_object()) description.update(settings);
  return description;
}

#if defined(ZEPHYR_PACK) && defined(ZEPHYR_EXE)
// A copy of build/zephyr with `description` (package tool JSON; its images name
// "image.bin") written in, and the image itself: `imageSize` bytes of revision KM0M in
// dir/image.bin. Returns the program's path; fails the test and returns "" when a step fails.
inline fs::path WriteProgram(const fs::path& dir, const Json& description, int imageSize) {
  const fs::path image = dir / "image.bin";
  Result made = RunProcess(dir,
                           {ZEPHYR_PACK, "make-image", "--revision", "KM0M", "--size",
                            std::to_string(imageSize), "-o", image.string()},
                           {}, "");
  EXPECT_EQ(made.exitCode, 0) << made.err;
  WriteText(dir / "package.json", description.dump(2));
  const fs::path program = dir / "zephyr-test";
  Result written = RunProcess(dir,
                              {ZEPHYR_PACK, "write", ZEPHYR_EXE, (dir / "package.json").string(),
                               "-o", program.string(), "--seed", "7"},
                              {}, "");
  EXPECT_EQ(written.exitCode, 0) << written.err;
  return made.exitCode == 0 && written.exitCode == 0 ? program : fs::path();
}
#endif  // the package tool and the program of the end-to-end tests

}  // namespace e2e
