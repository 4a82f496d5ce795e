// A user's command trace replayed: the built program runs with ZEPHYR_TRACE on a machine file
// (or the recorded QEMU guest's run in tests/e2e/data/qemu/ stands in for a user's computer),
// zephyr-replay turns the trace into a machine file, and the same program with the same answers
// runs on it. The transcript must come out byte for byte the same, and the replay's own trace
// must hold the same commands with the same answers, every one of them answered from the trace.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "sim/machine_config.h"
#include "tests/e2e/e2e_support.h"
#include "tools/replay/trace_reader.h"

namespace {

namespace fs = std::filesystem;
using namespace e2e;

const char* const kFailure = "Unable to flash firmware. Please contact with your vendor !";
const char* const kSuccess = "Firmware has been updated successfully !";

// The commands of the last run of a trace file, as zephyr-replay lists them.
std::string Commands(const fs::path& trace) {
  replay::Trace parsed;
  std::string error;
  const replay::TraceRun* run = nullptr;
  if (!replay::ReadTrace(ReadText(trace), &parsed, &error) ||
      !replay::ChooseRun(parsed, 0, &run, &error)) {
    ADD_FAILURE() << trace << ": " << error;
    return "";
  }
  return replay::CommandList(*run);
}

// The demo machine, sped up, its drive D with `faults`. The recorded runs take their commands'
// times from the machine clock, which at this speed counts a loaded computer's delays fifty
// times over; a moderate speed keeps every flash well within the progress bar's 36 s (below).
Json DemoMachine(const Json& faults = Json::array()) {
  Json machine = Json::parse(sim::DemoMachineJson());
  machine["speed"] = 50;
  if (!faults.empty()) machine["drives"][0]["faults"] = faults;
  return machine;
}

struct TracedRun {
  Result result;
  fs::path trace;
};

// The program on `machine` with the trace in dir/NAME.trace.
TracedRun RunTraced(const fs::path& dir, const fs::path& program, const fs::path& machine,
                    const std::string& answers, const std::string& name) {
  TracedRun run;
  run.trace = dir / (name + ".trace");
  fs::remove(run.trace);
  run.result = RunProcess(dir, {program.string()},
                          {{"ZEPHYR_MACHINE", machine.string()},
                           {"ZEPHYR_UI", "text"},
                           {"ZEPHYR_TRACE", run.trace.string()}},
                          answers);
  return run;
}

// zephyr-replay machine TRACE -o OUT; the tool's output on failure.
bool MachineOfTrace(const fs::path& dir, const fs::path& trace, const fs::path& out) {
  const Result made =
      RunProcess(dir, {ZEPHYR_REPLAY, "machine", trace.string(), "-o", out.string()}, {}, "");
  EXPECT_EQ(made.exitCode, 0) << made.err;
  return made.exitCode == 0;
}

// `commands` with each run of identical lines kept once: a wait may poll more or fewer times
// than the user's did and still see the same answers (as `zephyr-replay commands` counts them).
std::string WithoutRepeats(const std::string& commands) {
  std::string kept, last;
  std::istringstream in(commands);
  for (std::string line; std::getline(in, line);) {
    if (line == last) continue;
    kept += line + "\n";
    last = line;
  }
  return kept;
}

// The replay matches the recorded run: transcript, commands, nothing outside the trace.
void ExpectSameRun(const TracedRun& recorded, const std::string& recordedTranscript,
                   int recordedStatus, const TracedRun& replayed) {
  EXPECT_EQ(replayed.result.exitCode, recordedStatus) << replayed.result.err;
  EXPECT_EQ(replayed.result.out, recordedTranscript);
  const std::string commands = Commands(recorded.trace);
  EXPECT_EQ(WithoutRepeats(Commands(replayed.trace)), WithoutRepeats(commands));
  const std::string& report = replayed.result.err;
  if (!commands.empty()) {
    EXPECT_NE(report.find("recorded commands answered in the recorded order"), std::string::npos)
        << report;
  }
  for (const char* miss : {"outside the recorded order", "never asked", "differed", "differs"})
    EXPECT_EQ(report.find(miss), std::string::npos) << report;
}

struct ReplayCase {
  const char* name;
  Json settings;  // the package's settings on top of ModelDescription()'s
  int imageSize;  // the package's image: 131072 vendor download, else WRITE BUFFER
  Json machine;   // the recorded machine
  std::string answers;
  const char* end;  // the text the recorded run ends with
  int status;       // its exit status
};

void PrintTo(const ReplayCase& c, std::ostream* out) {
  *out << c.name;
}

// The written packages' images are small (32 chunks of WRITE BUFFER): every flash ends well
// within the 36 s of machine time the ATAPI path's time-based progress bar takes to fill. The bar
// then ends where the program sets it, not where its timer got to, which depends on how often
// the program's loop ran in real time.
const ReplayCase kCases[] = {
    {"DemoSuccess", {}, 65536, DemoMachine(), "Update\nOK\n", kSuccess, 0},
    // Every WRITE BUFFER refused: three attempts, then the failure report.
    {"RefusedWriteBuffer",
     {},
     65536,
     DemoMachine(Json::array(
         {{{"kind", "sense"}, {"opcode", "0x3B"}, {"count", 0}, {"sense", "05/24/00"}}})),
     "Update\nOK\n",
     kFailure,
     1},
    // The drive goes in the middle of the verification: every command after fails.
    {"VanishedDrive",
     {},
     65536,
     DemoMachine(Json::array({{{"kind", "vanish"}, {"opcode", "0x3C"}, {"nth", 10}}})),
     "Update\nOK\n",
     kFailure,
     1},
    // The vendor download on the 9x family: ASPI requests completed through events.
    {"AspiVendorDownload",
     {},
     131072,
     {{"speed", 50},
      {"os", {{"family", "9x"}}},
      {"aspi", {{"present", true}}},
      {"drives", Json::array({ModelDrive("D", 0, "KM01")})}},
     "Update\nOK\n",
     kSuccess,
     0},
    // Texts in the machine's code page (932): the replay shows them in the same one.
    {"TwoDrivesInJapanese",
     {{"AUTOMODE", 1}, {"LANGUAGE", 2}},
     65536,
     {{"speed", 50},
      {"os", {{"ansiCodePage", 932}}},
      {"drives", Json::array({ModelDrive("D", 0, "KM01"), ModelDrive("E", 1, "KM02")})}},
     "OK\n",
     "ファームウェアのアップデートが正常に終了しました。",
     0},
    // A user without the right to flash: the program stops at its start, before any command.
    {"NotAnAdministrator",
     {},
     65536,
     [] {
       Json machine = DemoMachine();
       machine["os"]["administrator"] = false;
       return machine;
     }(),
     "OK\n",
     "== box error: Error",
     3},
};

class TraceReplay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(TraceReplay, ReplaysTheRecordedRunToTheSameTranscript) {
  const ReplayCase& c = GetParam();
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  const fs::path program = WriteProgram(dir, ModelDescription(c.settings), c.imageSize);
  ASSERT_FALSE(program.empty());
  WriteText(dir / "recorded.json", c.machine.dump(2));

  const TracedRun recorded = RunTraced(dir, program, dir / "recorded.json", c.answers, "recorded");
  SCOPED_TRACE("recorded transcript:\n" + recorded.result.out + "\nerrors:\n" +
               recorded.result.err);
  ASSERT_EQ(recorded.result.exitCode, c.status);
  EXPECT_NE(recorded.result.out.find(c.end), std::string::npos);

  ASSERT_TRUE(MachineOfTrace(dir, recorded.trace, dir / "replay.json"));
  const TracedRun replayed = RunTraced(dir, program, dir / "replay.json", c.answers, "replayed");
  ExpectSameRun(recorded, recorded.result.out, c.status, replayed);
}

INSTANTIATE_TEST_SUITE_P(Runs, TraceReplay, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReplayCase>& info) {
                           return std::string(info.param.name);
                         });

// The acceptance run of a QEMU guest (tests/qemu/trace_replay.sh): the package for QEMU's
// ide-cd, whose drive refused WRITE BUFFER with 5/20/00; replayed here to the guest's
// transcript, the failure report.
TEST(QemuTraceReplay, ReplaysTheGuestsRunToItsFailureReport) {
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  const fs::path data = fs::path(ZEPHYR_SOURCE_DIR_PATH) / "tests/e2e/data/qemu";
  const Result image = RunProcess(dir,
                                  {ZEPHYR_PACK, "make-image", "--revision", "KM0M", "--size",
                                   "65536", "-o", (dir / "km0m.bin").string()},
                                  {}, "");
  ASSERT_EQ(image.exitCode, 0) << image.err;
  fs::copy_file(data / "package.json", dir / "package.json");
  const fs::path program = dir / "zephyr-qemu";
  const Result written =
      RunProcess(dir,
                 {ZEPHYR_PACK, "write", ZEPHYR_EXE, (dir / "package.json").string(), "-o",
                  program.string(), "--seed", "18"},
                 {}, "");
  ASSERT_EQ(written.exitCode, 0) << written.err;

  const std::string transcript = ReadText(data / "transcript.txt");
  ASSERT_NE(transcript.find(kFailure), std::string::npos);
  TracedRun guest;
  guest.trace = data / "trace.txt";
  ASSERT_TRUE(MachineOfTrace(dir, guest.trace, dir / "replay.json"));
  const TracedRun replayed =
      RunTraced(dir, program, dir / "replay.json", ReadText(data / "answers"), "replayed");
  // The guest's run ended in the failure report: status 1.
  ExpectSameRun(guest, transcript, 1, replayed);
}

// Runs recorded on simulated drives and on a QEMU guest's drive whose answers depend on time
// (tests/e2e/data/replay/, see its README): each replays at every speed to the recorded transcript,
// every command answered from the trace, a failure never as a success.
struct RecordedRun {
  const char* name;  // its folder under tests/e2e/data/replay/
  const char* end;   // the text the recorded run ends with
  int status;        // its exit status
};

const RecordedRun kRecordedRuns[] = {
    // Not ready for a while before the write; after the commit busy, then a unit attention.
    {"ready-after-a-while", kSuccess, 0},
    // Not ready for a while before the write; WRITE BUFFER taken, every read-back refused.
    {"refused-read-back", kFailure, 1},
    // Recorded in a QEMU guest on the kernel's scsi_debug drive: "becoming ready" for 8 s from
    // its start, WRITE BUFFER taken and reported as new microcode, READ BUFFER unknown to it.
    {"qemu-ready-after-a-while", kFailure, 1},
};

const fs::path kRecordedData = fs::path(ZEPHYR_SOURCE_DIR_PATH) / "tests/e2e/data/replay";

// The recorded runs' program: their package with a 65536-byte image.
fs::path RecordedRunProgram(const fs::path& dir, const fs::path& data, int imageSize = 65536) {
  Json description = Json::parse(ReadText(data / "package.json"), nullptr, false);
  EXPECT_TRUE(description.is_object()) << data / "package.json";
  return WriteProgram(dir, description, imageSize);
}

// zephyr-replay commands USER REPLAYED: the first difference, or agreement.
Result CompareCommands(const fs::path& dir, const fs::path& user, const fs::path& replayed) {
  return RunProcess(dir, {ZEPHYR_REPLAY, "commands", user.string(), replayed.string()}, {}, "");
}

class RecordedRunReplay : public ::testing::TestWithParam<std::tuple<RecordedRun, double>> {};

TEST_P(RecordedRunReplay, EndsAsTheUsersRunEndedAtEverySpeed) {
  const auto& [run, speed] = GetParam();
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  const fs::path data = kRecordedData / run.name;
  const std::string transcript = ReadText(data / "transcript.txt");
  ASSERT_NE(transcript.find(run.end), std::string::npos) << "the recorded run's end";
  const fs::path program = RecordedRunProgram(dir, data);
  ASSERT_FALSE(program.empty());

  const Result made = RunProcess(dir,
                                 {ZEPHYR_REPLAY, "machine", (data / "trace.txt").string(), "-o",
                                  (dir / "replay.json").string(), "--speed", std::to_string(speed)},
                                 {}, "");
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const TracedRun replayed =
      RunTraced(dir, program, dir / "replay.json", ReadText(data / "answers"), "replayed");
  EXPECT_EQ(replayed.result.exitCode, run.status) << replayed.result.err;
  EXPECT_EQ(replayed.result.out, transcript);
  if (std::string(run.end) == kFailure) {
    EXPECT_EQ(replayed.result.out.find(kSuccess), std::string::npos) << "a failure replayed";
  }
  const std::string& report = replayed.result.err;
  EXPECT_NE(report.find("recorded commands answered in the recorded order"), std::string::npos)
      << report;
  for (const char* miss : {"outside the recorded order", "never asked", "differed", "differs"})
    EXPECT_EQ(report.find(miss), std::string::npos) << report;

  // The program's work passes no machine time on the replay's clock, so at every speed the
  // replay polls as the user's run did and sees every answer it saw.
  const Result compared = CompareCommands(dir, data / "trace.txt", replayed.trace);
  EXPECT_EQ(compared.exitCode, 0) << compared.out << compared.err;
}

INSTANTIATE_TEST_SUITE_P(Speeds, RecordedRunReplay,
                         ::testing::Combine(::testing::ValuesIn(kRecordedRuns),
                                            ::testing::Values(1.0, 100.0, 10000.0)),
                         [](const ::testing::TestParamInfo<std::tuple<RecordedRun, double>>& info) {
                           std::string name = std::get<0>(info.param).name;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name + "_speed_" +
                                  std::to_string(static_cast<int>(std::get<1>(info.param)));
                         });

// A replay that leaves the recorded path: the package now takes the vendor download where the
// user's took WRITE BUFFER, on the drive that refused the read-back. Nothing the trace does not
// show is accepted: the run fails as the user's did, and the end of the run names where it left
// the trace, with the trace line it expected; comparing the two traces names the same place.
TEST(TraceReplayReport, NamesWhereTheReplayLeftTheTraceAndInventsNoSuccess) {
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  const fs::path data = kRecordedData / "refused-read-back";
  const fs::path download = RecordedRunProgram(dir, data, 131072);
  ASSERT_FALSE(download.empty());
  ASSERT_TRUE(MachineOfTrace(dir, data / "trace.txt", dir / "replay.json"));

  const TracedRun replayed =
      RunTraced(dir, download, dir / "replay.json", ReadText(data / "answers"), "other");
  EXPECT_EQ(replayed.result.exitCode, 1) << replayed.result.err;  // the failure report
  EXPECT_EQ(replayed.result.out.find(kSuccess), std::string::npos) << replayed.result.out;
  EXPECT_NE(replayed.result.out.find(kFailure), std::string::npos) << replayed.result.out;
  const std::string& report = replayed.result.err;
  EXPECT_NE(report.find("left the recorded order at machine time "), std::string::npos) << report;
  EXPECT_NE(report.find(", where the trace's next command is trace line "), std::string::npos)
      << report;
  EXPECT_NE(report.find("outside the recorded order: cdb=f2 01 00 00 00 00 00 00 00 00 00 00 "
                        "dir=none length=0 -> check 4/44/00, the trace never shows this "
                        "operation"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("recorded commands never asked, from trace line "), std::string::npos)
      << report;

  const Result compared = CompareCommands(dir, data / "trace.txt", replayed.trace);
  EXPECT_EQ(compared.exitCode, 3) << compared.err;
  EXPECT_NE(compared.out.find("the replay left the user's commands at drive D:, command "),
            std::string::npos)
      << compared.out;
  EXPECT_NE(compared.out.find("replay's trace line "), std::string::npos) << compared.out;
  EXPECT_NE(compared.out.find("cdb=f2 01"), std::string::npos) << compared.out;
}

// What zephyr-replay refuses, and how it says so: a trace of an older program, a malformed line,
// a run that is not there, a wrong command line.
TEST(ReplayTool, RefusesWhatItCannotReplayAndSaysWhy) {
  Scratch scratch;
  const fs::path& dir = scratch.dir();
  const std::string older =
      "0.412731s PASS-THROUGH handle=0x100 cdb=00 00 00 00 00 00 00 00 00 00 00 00 dir=none "
      "length=0 -> ok status=0x02 transferred=0 sense=2/3A/00 elapsed=0.000958s\n";
  WriteText(dir / "older.txt", older);
  WriteText(dir / "broken.txt", "0.1s TRACE version=2 data-limit=512\n0.2s OS CODE-PAGE -> x\n");
  WriteText(dir / "two.txt",
            older + ReadText(fs::path(ZEPHYR_SOURCE_DIR_PATH) / "tests/e2e/data/qemu/trace.txt"));
  const fs::path out = dir / "machine.json";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* stream;  // "out" or "err"
    const char* text;
  } cases[] = {
      {{"machine", (dir / "older.txt").string(), "-o", out.string()},
       1,
       "err",
       "the trace has no version line: it was written before trace version 2"},
      {{"machine", (dir / "broken.txt").string(), "-o", out.string()},
       1,
       "err",
       "broken.txt: line 2: bad code page \"x\""},
      {{"machine", (dir / "two.txt").string(), "-o", out.string(), "--run", "2"},
       1,
       "err",
       "the trace holds 1 runs, not 2"},
      {{"runs", (dir / "two.txt").string()},
       0,
       "out",
       "1 lines before trace version 2 (not replayable)\nrun 1: lines 2 to 78, trace version 2, "
       "2 drives, 25 commands\n"},
      {{"machine", (dir / "two.txt").string()}, 2, "err", "machine: -o MACHINE.json is required"},
      {{"machine", (dir / "two.txt").string(), "-o", out.string(), "--speed", "0"},
       2,
       "err",
       "--speed needs a number above 0"},
      {{"replay", (dir / "two.txt").string()}, 2, "err", "unknown command \"replay\""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {ZEPHYR_REPLAY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv[1] + " " + argv[2]);
    const Result r = RunProcess(dir, argv, {}, "");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    const std::string& stream = std::string(c.stream) == "out" ? r.out : r.err;
    EXPECT_NE(stream.find(c.text), std::string::npos) << stream;
  }
  EXPECT_FALSE(fs::exists(out)) << "nothing is written for a trace that cannot be replayed";
}

}  // namespace
