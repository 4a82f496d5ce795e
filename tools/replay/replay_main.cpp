// zephyr-replay: turns a user's command trace into a machine file on which the program runs
// again as it ran on the user's drives, and lists a trace's commands for comparison.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/file_safety.h"
#include "platform/version.h"
#include "sim/machine_config.h"
#include "tools/replay/machine_from_trace.h"
#include "tools/replay/trace_reader.h"

namespace {

// A command-line tool that works on recorded command traces. main picks the command and has
// ParseArguments fill one Arguments value, which Machine, Commands or Runs then uses; these read
// the trace through Load, and the first two pick a run with ChooseRun. Results of Commands and
// Runs go to standard output, while problems and progress go to standard error. The exit status is
// 0 for success, 1 for a failure, 2 for wrong usage and 3 when two traces differ.
constexpr const char* kUsage =
    "usage:\n"
    "  zephyr-replay machine TRACE -o MACHINE.json [--run N] [--speed X]\n"
    "      write the machine file that answers as the traced drives did, at X machine\n"
    "      seconds per real second (100); run it with ZEPHYR_MACHINE=MACHINE.json and the\n"
    "      same package and answers\n"
    "  zephyr-replay commands TRACE [--run N]\n"
    "      print each drive's commands and answers, without times\n"
    "  zephyr-replay commands TRACE REPLAY-TRACE [--run N]\n"
    "      compare a replay's own trace (its last run) with the user's: print where the replay\n"
    "      first sent another command or got another answer, a repeated poll counted once;\n"
    "      exit status 0 when they agree, 3 when they differ\n"
    "  zephyr-replay runs TRACE\n"
    "      list the runs the trace holds\n"
    "  --run N takes the Nth run of the file (from 1); the last one by default.\n";

// Returns the status instead of exiting, so main can write `return Usage(...)`. Status 2 keeps a
// mistyped command line apart from Fail's 1.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "zephyr-replay: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "zephyr-replay: %s\n", message.c_str());
  return 1;
}

bool ReadFile(const std::string& path, std::string* text, std::string* error) {
  // Binary mode keeps the bytes as they are in the file; on Windows, text mode would translate
  // line ends and stop at a Ctrl-Z.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // Checked before reading, so an oversized file is not pulled into memory. tellg gives -1 when
  // the size cannot be told, and testing for that first keeps the cast from turning it into a huge
  // number.
  if (size < 0 || static_cast<std::uint64_t>(size) > replay::kMaxTraceBytes) {
    *error =
        path + ": larger than " + std::to_string(replay::kMaxTraceBytes / (1024 * 1024)) + " MiB";
    return false;
  }
  in.seekg(0);
  text->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

struct Arguments {
  std::string trace;
  std::string replayTrace;  // commands: the replay's own trace to compare with
  std::string output;
  // 0 stands for the last run. The parser refuses 0 from the user, so it can only mean that --run
  // was not given.
  std::size_t run = 0;
  // Taken from MachineOptions so that the default speed is set in one place.
  double speed = replay::MachineOptions().speed;
};

// `machine` switches the grammar: with it -o and --speed are known and one path is taken; without
// it a second path is taken as the replay's trace. A repeated option overrides the earlier one.
bool ParseArguments(const std::vector<std::string>& args, bool machine, Arguments* a,
                    std::string* problem) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An option standing last has no value, matches none of the option branches and ends as an
    // unexpected argument.
    const bool hasValue = i + 1 < args.size();
    if (arg == "--run" && hasValue) {
      const std::string& v = args[++i];
      // At most six digits and nothing else, so stoul can neither throw nor overflow. "0" and
      // "000" are refused because runs count from 1.
      if (v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(v) == 0) {
        *problem = "--run needs a run number from 1";
        return false;
      }
      a->run = std::stoul(v);
    } else if (machine && arg == "-o" && hasValue) {
      a->output = args[++i];
    } else if (machine && arg == "--speed" && hasValue) {
      const std::string& v = args[++i];
      std::size_t used = 0;
      try {
        a->speed = std::stod(v, &used);
      } catch (const std::exception&) {
        // stod throws when there is no number or it is out of range; 0 sends both cases to the
        // refusal below.
        used = 0;
      }
      // `used` must cover the whole text, so "5x" is refused (1 of 2 characters). The negated
      // comparison catches NaN, and the upper bound catches infinity.
      if (used == 0 || used != v.size() || !(a->speed > 0) || a->speed > 1e9) {
        *problem = "--speed needs a number above 0";
        return false;
      }
    } else if (a->trace.empty() && arg.rfind("-", 0) != 0) {
      a->trace = arg;
    } else if (!machine && a->replayTrace.empty() && arg.rfind("-", 0) != 0) {
      a->replayTrace = arg;
    } else {
      *problem = "unexpected argument \"" + arg + "\"";
      return false;
    }
  }
  // Tested after the loop because options and paths may come in any order.
  if (a->trace.empty()) {
    *problem = "TRACE is required";
    return false;
  }
  if (machine && a->output.empty()) {
    *problem = "-o MACHINE.json is required";
    return false;
  }
  return true;
}

// ReadTrace's messages give a line but no file, so the path is put in front here; ReadFile's
// messages already name it.
bool Load(const std::string& path, replay::Trace* trace, std::string* error) {
  std::string text;
  if (!ReadFile(path, &text, error)) return false;
  if (!replay::ReadTrace(text, trace, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// The output is written last, after the new text has been parsed back, so a failure in an earlier
// step leaves an existing output file alone.
int Machine(const Arguments& a) {
  replay::Trace trace;
  std::string error;
  if (!Load(a.trace, &trace, &error)) return Fail(error);
  // Points into `trace`, which therefore has to outlive it.
  const replay::TraceRun* run = nullptr;
  if (!replay::ChooseRun(trace, a.run, &run, &error)) return Fail(a.trace + ": " + error);
  replay::MachineOptions options;
  options.speed = a.speed;
  // Turns the 0 of "last run" into its real number for the name and the message. ChooseRun has
  // succeeded, so there is at least one run.
  const std::size_t number = a.run == 0 ? trace.runs.size() : a.run;
  options.name = "replayed command trace, run " + std::to_string(number) + " of " +
                 std::to_string(trace.runs.size());
  replay::MachineResult result;
  if (!replay::MachineFromRun(*run, options, &result, &error)) return Fail(error);
  // The machine file must read back as the simulated machine reads it.
  sim::MachineConfig check;
  if (!sim::ParseMachine(result.json, &check, &error))
    return Fail("the machine file does not read back: " + error);
  if (!platform::ReplaceFile(a.output, result.json, 0644))
    return Fail("cannot write " + a.output + ": " + std::strerror(errno));
  std::fprintf(stderr, "zephyr-replay: run %zu of %zu (trace lines %zu to %zu)\n", number,
               trace.runs.size(), run->firstLine, run->lastLine);
  for (const std::string& note : result.notes)
    std::fprintf(stderr, "zephyr-replay: %s\n", note.c_str());
  std::fprintf(stderr, "zephyr-replay: wrote %s\n", a.output.c_str());
  return 0;
}

int Commands(const Arguments& a) {
  replay::Trace trace;
  std::string error;
  if (!Load(a.trace, &trace, &error)) return Fail(error);
  const replay::TraceRun* run = nullptr;
  if (!replay::ChooseRun(trace, a.run, &run, &error)) return Fail(a.trace + ": " + error);
  if (a.replayTrace.empty()) {
    std::cout << replay::CommandList(*run);
    // The flush brings out write errors, such as a full disk, that buffering would hide; they give
    // status 1.
    return std::cout.flush() ? 0 : 1;
  }
  replay::Trace replayTrace;
  const replay::TraceRun* replayRun = nullptr;
  if (!Load(a.replayTrace, &replayTrace, &error)) return Fail(error);
  // 0 takes the replay's last run whatever --run says: that option applies to the user's trace.
  if (!replay::ChooseRun(replayTrace, 0, &replayRun, &error))
    return Fail(a.replayTrace + ": " + error);
  const std::string difference = replay::FirstDifference(*run, *replayRun);
  std::cout << (difference.empty() ? "the replay sent the user's commands and got their answers "
                                     "(a repeated poll counted once)\n"
                                   : "the replay left the user's commands at " + difference);
  // Comes before the verdict, so that 0 or 3 is returned only if the text was written.
  if (!std::cout.flush()) return 1;
  return difference.empty() ? 0 : 3;
}

int Runs(const Arguments& a) {
  replay::Trace trace;
  std::string error;
  if (!Load(a.trace, &trace, &error)) return Fail(error);
  if (trace.unversionedLines > 0)
    std::cout << trace.unversionedLines << " lines before trace version "
              << replay::kOldestReadableVersion << " (not replayable)\n";
  for (std::size_t i = 0; i < trace.runs.size(); ++i) {
    const replay::TraceRun& r = trace.runs[i];
    std::size_t commands = 0;
    for (const replay::Drive& d : r.drives) commands += d.commands.size();
    std::cout << "run " << i + 1 << ": lines " << r.firstLine << " to " << r.lastLine
              << ", trace version " << r.version;
    if (replay::Readable(r.version))
      std::cout << ", " << r.drives.size() << " drives, " << commands << " commands";
    std::cout << "\n";
  }
  return std::cout.flush() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("a command is required");
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "--version" && argc == 2) {
    std::printf("zephyr-replay %s\n", platform::EngineVersion());
    return 0;
  }
  if (command == "--help" || command == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (command != "machine" && command != "commands" && command != "runs")
    return Usage("unknown command \"" + command + "\"");
  Arguments a;
  std::string problem;
  if (!ParseArguments(args, command == "machine", &a, &problem))
    return Usage(command + ": " + problem);
  if (command == "machine") return Machine(a);
  if (command == "commands") return Commands(a);
  return Runs(a);
}
