// Reading command traces back and turning a run into a machine file: what each line kind
// carries, malformed lines refused with their line numbers, versions, and the machine file the
// simulated machine reads.
#include "tools/replay/trace_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "sim/machine_config.h"
#include "tools/replay/machine_from_trace.h"

namespace replay {
namespace {

using Json = nlohmann::json;

// Checks the path from trace text to machine file in its stages. ReadTrace is given good and
// malformed text, ChooseRun picks among runs of several versions, and FirstDifference compares two
// runs. MachineFromRun's result is read back through sim::ParseMachine, so those checks look at
// what the simulated machine would see, not at the JSON text. One long pass-through run is shared
// by the first and the last test; its line order matters, because line numbers are part of what is
// expected.
const std::string kSha(64, 'a');
// Differs from kSha so that a digest of data sent and one of data received cannot be mixed up
// unnoticed.
const std::string kOtherSha(64, 'b');

// A run on the pass-through as the Linux machine traces it: one drive D: with its address and
// descriptor answers and a command of every outcome, a second drive E: listed but never
// opened, and lines of the port-I/O path.
const std::string kPassThroughRun =
    "0.000001s TRACE version=2 data-limit=512\n"
    "0.000002s OS VERSION -> ok family=NT platform=2 major=6 minor=1 build=0\n"
    "0.000003s OS CODE-PAGE -> 932\n"
    "0.000004s LOGICAL-DRIVES -> C:\\ D:\\ E:\\ F:\\\n"
    "0.000005s DRIVE-TYPE C:\\ -> 3\n"
    "0.000006s DRIVE-TYPE D:\\ -> 5\n"
    "0.000006s DRIVE-TYPE E:\\ -> 5\n"
    "0.000006s DRIVE-TYPE F:\\ -> 2\n"
    "0.000007s OPEN \\\\.\\D: access=0xC0000000 -> handle=0x100 device=sr0 scsi=0:0:0:0 port=0\n"
    "0.000008s IOCTL handle=0x100 code=0x41018 in=8 out=8 -> ok returned=8 "
    "reply=0800000002000100 elapsed=0.000644s\n"
    "0.000009s IOCTL handle=0x100 code=0x2D1400 in=40 out=40 -> ok returned=8 "
    "reply=2800000047000000 elapsed=0.012900s\n"
    "0.000010s OS CHECK-MEMBERSHIP -> ok member=no\n"
    "0.000011s PASS-THROUGH handle=0x100 cdb=12 00 00 00 60 00 00 00 00 00 00 00 dir=in "
    "length=96 -> ok status=0x00 transferred=36 sense=none in-sha256=" +
    kSha +
    " in-data=058000321f00000051454d552020202051454d552044564420524f4d202020204b4d3031 "
    "elapsed=0.001000s\n"
    "0.000012s PASS-THROUGH handle=0x100 cdb=00 00 00 00 00 00 00 00 00 00 00 00 dir=none "
    "length=0 -> ok status=0x02 transferred=0 sense=2/3A/01 [a note -> with ] brackets] "
    "elapsed=0.039621s\n"
    "0.000013s PASS-THROUGH handle=0x100 cdb=3b 05 01 00 00 00 00 08 00 00 00 00 dir=out "
    "length=2048 -> ok status=0x02 transferred=0 sense=5/20/00 out-sha256=" +
    kOtherSha +
    " elapsed=0.042127s\n"
    "0.000014s PASS-THROUGH handle=0x100 cdb=3c 01 01 00 00 00 00 08 00 00 00 00 dir=in "
    "length=2048 -> ok status=0x00 transferred=2048 sense=none in-sha256=" +
    kSha +
    " elapsed=0.002s\n"
    "0.000015s PASS-THROUGH handle=0x100 cdb=00 00 00 00 00 00 00 00 00 00 00 00 dir=none "
    "length=0 -> failed error=121 elapsed=30.000100s\n"
    "0.000016s PASS-THROUGH handle=0x100 cdb=00 00 00 00 00 00 00 00 00 00 00 00 dir=none "
    "length=0 -> failed error=1117 elapsed=0.000100s\n"
    "0.000017s CLOSE handle=0x100 -> ok\n"
    "0.000018s OPEN \\\\.\\MtkSys access=0xC0000000 -> handle=0x101 device=MtkSys\n"
    "0.000019s IOCTL handle=0x101 code=0x95002438 START-FLASH-ACCESS -> ok status=0 elapsed=0.1s\n"
    "0.000020s SERVICE START MTK -> ok [driver started: ~/x]\n"
    "0.000021s OS ADJUST-PRIVILEGES disable-all=0 -> ok error=1300\n"
    "0.000022s OS EXIT-WINDOWS flags=0x6 -> failed error=1314\n"
    "0.000023s REGISTRY CREATE-KEY HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce "
    "-> ok\n"
    "0.000024s REGISTRY SET-VALUE HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce "
    "value=CVFWUpdate -> failed error=5 [run-once refused: /tmp may be changed by others]\n";

// Reads the shared run and checks a value from most kinds of line. The expected numbers come
// straight from its text, so adding or moving a line there changes the line numbers here and in
// the last test.
TEST(TraceReader, ReadsWhatEachLineCarries) {
  Trace trace;
  std::string error;
  ASSERT_TRUE(ReadTrace(kPassThroughRun, &trace, &error)) << error;
  ASSERT_EQ(trace.runs.size(), 1u);
  const TraceRun& run = trace.runs[0];
  EXPECT_EQ(run.version, 2);
  EXPECT_EQ(run.dataLimit, 512u);
  EXPECT_EQ(run.family, "NT");
  // From the line CHECK-MEMBERSHIP -> ok member=no: the call succeeded, and its answer was no.
  EXPECT_EQ(run.administrator, false);
  EXPECT_EQ(run.codePage, 932u);
  // The ADJUST-PRIVILEGES line says ok but carries error 1300, which in Windows means that not all
  // privileges were assigned. Success of the call alone must not be read as holding the privilege.
  EXPECT_EQ(run.shutdownPrivilege, false);
  EXPECT_EQ(run.portIoLines, 2u);
  ASSERT_EQ(run.logicalDrives.size(), 4u);
  EXPECT_EQ(run.logicalDrives[3].letter, 'F');
  EXPECT_EQ(run.logicalDrives[3].type, 2u);
  // Only D: counts as a drive of the run. E: is listed with the CD-ROM type but not opened, and
  // the other device that was opened is not an optical drive.
  ASSERT_EQ(run.drives.size(), 1u);
  const Drive& d = run.drives[0];
  EXPECT_EQ(d.letter, 'D');
  EXPECT_TRUE(d.opened);
  // The reply= digits 0800000002000100, two to a byte.
  EXPECT_EQ(d.addressReply, (std::vector<std::uint8_t>{8, 0, 0, 0, 2, 0, 1, 0}));
  ASSERT_TRUE(d.descriptor.has_value());
  EXPECT_EQ(d.descriptor->size(), 8u);
  ASSERT_EQ(d.commands.size(), 6u);
  EXPECT_EQ(d.commands[0].answer, Answer::kGood);
  // The command asked for 96 bytes and the drive returned 36, so the value has to come from
  // transferred= and not from length=.
  EXPECT_EQ(d.commands[0].transferred, 36u);
  ASSERT_TRUE(d.commands[0].inData.has_value());
  EXPECT_EQ(d.commands[0].inData->size(), 36u);
  EXPECT_EQ(d.commands[0].line, 13u);
  // The line says "-> ok" because the request itself went through; status=0x02 is what makes it a
  // check condition. Its bracketed note holds "->" and "]" to show that neither upsets the reading
  // of the fields around it.
  EXPECT_EQ(d.commands[1].answer, Answer::kCheck);
  EXPECT_EQ(d.commands[1].senseKey, 2);
  EXPECT_EQ(d.commands[1].asc, 0x3A);
  EXPECT_EQ(d.commands[1].ascq, 1);
  EXPECT_DOUBLE_EQ(d.commands[1].seconds, 0.039621);
  EXPECT_EQ(d.commands[2].outSha256, kOtherSha);
  EXPECT_EQ(d.commands[2].direction, Direction::kOut);
  EXPECT_EQ(d.commands[3].inSha256, kSha);
  // 2048 bytes exceed the run's data limit of 512, so the line has a digest and no in-data. An
  // absent value must stay apart from an empty one.
  EXPECT_FALSE(d.commands[3].inData.has_value());
  EXPECT_EQ(d.commands[4].answer, Answer::kNone) << "error 121: the time-out";
  // Has the same form as the command before it; only the error number, 1117 against 121, makes
  // this a transport failure and not a time-out.
  EXPECT_EQ(d.commands[5].answer, Answer::kTransport);
  EXPECT_EQ(d.commands[5].error, 1117u);
}

// Each case is a small trace with one thing wrong. The expected message names the line, which also
// shows that the lines before it were accepted.
TEST(TraceReader, MalformedLinesAreRefusedWithTheirNumbers) {
  const std::string head = "0.1s TRACE version=2 data-limit=512\n";
  const std::string open = "0.1s OPEN \\\\.\\D: access=0xC0000000 -> handle=0x100\n";
  // Half a line, up to the arrow, so that a case can add its own result. It has to end in
  // "length=96": the huge-number case cuts the last two characters and puts 99999999999 in their
  // place.
  const std::string pass = "0.2s PASS-THROUGH handle=0x100 cdb=12 00 00 00 60 00 dir=in length=96";
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  } cases[] = {
      {"no time", head + "PASS-THROUGH x\n", "line 2: bad time"},
      {"unknown kind", head + "0.2s REBOOT now\n", "line 2: unknown line"},
      {"bad cdb",
       head + open +
           "0.2s PASS-THROUGH handle=0x100 cdb=1 2 dir=in length=96 -> ok "
           "status=0x00 transferred=0 sense=none elapsed=0.1s\n",
       "line 3: bad cdb"},
      {"handle never opened", head + pass + " -> failed error=5 elapsed=0.1s\n",
       "line 2: handle 0x100 was not opened in this run"},
      {"handle closed",
       head + open + "0.1s CLOSE handle=0x100 -> ok\n" + pass + " -> failed error=5 elapsed=0.1s\n",
       "line 4: handle 0x100 was not opened"},
      {"handle of another device",
       head + "0.1s OPEN \\\\.\\MtkSys access=0xC0000000 -> handle=0x100\n" + pass +
           " -> failed error=5 elapsed=0.1s\n",
       "line 3: handle 0x100 is not an optical drive's"},
      {"data of another size",
       head + open + pass + " -> ok status=0x00 transferred=4 sense=none in-sha256=" + kSha +
           " in-data=0580 elapsed=0.1s\n",
       "line 3: in-data holds 2 bytes, the command returned 4"},
      {"data over the limit",
       "0.1s TRACE version=2 data-limit=2\n" + open + pass +
           " -> ok status=0x00 transferred=4 sense=none in-sha256=" + kSha +
           " in-data=05800000 elapsed=0.1s\n",
       "line 3: bad in-data (8 digits)"},
      {"digest of the wrong side",
       head + open + pass + " -> ok status=0x00 transferred=0 sense=none out-sha256=" + kSha +
           " elapsed=0.1s\n",
       "line 3: out-sha256 on a command without data out"},
      {"short digest",
       head + open + pass + " -> ok status=0x00 transferred=4 sense=none in-sha256=abc " +
           "elapsed=0.1s\n",
       "line 3: bad in-sha256"},
      {"more transferred than asked",
       head + open + pass + " -> ok status=0x00 transferred=97 sense=none elapsed=0.1s\n",
       "line 3: more bytes transferred"},
      {"bad sense",
       head + open + pass + " -> ok status=0x02 transferred=0 sense=5/2/0 elapsed=0.1s\n",
       "line 3: bad sense"},
      {"no elapsed time", head + open + pass + " -> ok status=0x00 transferred=0 sense=none\n",
       "line 3: no elapsed time"},
      {"open note", head + open + pass + " -> failed error=5 [note elapsed=0.1s\n",
       "line 3: a note not closed"},
      {"unknown field",
       head + open + pass +
           " -> ok status=0x00 transferred=0 sense=none "
           "colour=red elapsed=0.1s\n",
       "line 3: unknown field \"colour\""},
      {"field twice",
       head + open + pass +
           " -> ok status=0x00 status=0x00 transferred=0 "
           "sense=none elapsed=0.1s\n",
       "line 3: field status twice"},
      {"huge number",
       head + open + pass.substr(0, pass.size() - 2) +
           "99999999999 -> failed error=5 elapsed=0.1s\n",
       "line 3: length out of range"},
      {"too long", head + std::string(20000, 'x') + "\n", "line 2: longer than 16384 bytes"},
      {"version without limit", "0.1s TRACE version=2\n", "line 1: a version line without"},
      {"bad membership", head + "0.1s OS CHECK-MEMBERSHIP -> ok member=maybe\n",
       "line 2: a membership answer"},
      {"ASPI request without address",
       head + "0.1s ASPI EXEC ha=1 cdb=00 dir=none length=0 -> status=0x01 elapsed=0.1s\n",
       "line 2: an ASPI request names ha=, target= and lun="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so nothing read in one can affect the next.
    Trace trace;
    std::string error;
    EXPECT_FALSE(ReadTrace(c.text, &trace, &error));
    // rfind with position 0 matches only at the start, so an expected text may be cut short but
    // must begin the message.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
  }
}

TEST(TraceReader, RunsAreChosenByNumberAndVersionsThatCannotBeReadAreNamed) {
  // An older program's lines, then a run of version 2 and one of version 3 (both with the
  // guard's, the keep-up's and the registry's lines, which version 2 traces of later programs
  // hold too), and one of a newer version.
  const std::string old =
      "0.412731s PASS-THROUGH handle=0x100 cdb=00 00 00 00 00 00 00 00 00 00 00 00 dir=none "
      "length=0 -> ok status=0x02 transferred=0 sense=2/3A/00 elapsed=0.000958s\n";
  const std::string body =
      "0.2s OS CODE-PAGE -> 1252\n"
      "0.3s GUARD MOUNTED \\\\.\\D: -> none\n"
      "0.4s OS KEEP-UP flags=0x80000001 -> ok previous=0x80000000\n"
      "0.5s REGISTRY SET-VALUE HKLM\\SOFTWARE\\Zephyr value=x -> ok\n";
  const std::string v2 = "0.1s TRACE version=2 data-limit=512\n" + body;
  const std::string v3 = "0.1s TRACE version=3 data-limit=512\n" + body;
  const std::string newer = "0.1s TRACE version=4 something=else\n0.2s FUTURE LINE\n";
  Trace trace;
  std::string error;
  const TraceRun* chosen = nullptr;

  ASSERT_TRUE(ReadTrace(old, &trace, &error)) << error;
  EXPECT_FALSE(ChooseRun(trace, 0, &chosen, &error));
  EXPECT_NE(error.find("no version line: it was written before trace version 2"), std::string::npos)
      << error;

  ASSERT_TRUE(ReadTrace(old + v2 + v3 + newer, &trace, &error)) << error;
  EXPECT_EQ(trace.unversionedLines, 1u);
  ASSERT_EQ(trace.runs.size(), 3u);
  EXPECT_FALSE(ChooseRun(trace, 0, &chosen, &error)) << "the last run is the newer one";
  EXPECT_EQ(error, "run 3 is trace version 4; this tool reads trace versions 2 to 3");
  for (std::size_t run : {1u, 2u}) {
    ASSERT_TRUE(ChooseRun(trace, run, &chosen, &error)) << error;
    EXPECT_EQ(chosen, &trace.runs[run - 1]);
    EXPECT_EQ(chosen->version, static_cast<int>(run + 1));
    EXPECT_EQ(chosen->firstLine, run == 1 ? 2u : 7u);
    EXPECT_EQ(chosen->lastLine, run == 1 ? 6u : 11u);
  }
  EXPECT_FALSE(ChooseRun(trace, 4, &chosen, &error));
  EXPECT_EQ(error, "the trace holds 3 runs, not 4");
}

// The ASPI route has no letters and no handles: drives are told apart by host adapter, target and
// lun. The trace has two such drives, one with five commands and one with none, and is then turned
// into a 9x machine.
TEST(TraceReader, AspiRequestsAreKeptByTheirAddress) {
  const std::string text =
      "0.1s TRACE version=2 data-limit=512\n"
      "0.1s OS VERSION -> ok family=9x platform=1 major=4 minor=10 build=2222\n"
      "0.1s ASPI SUPPORT-INFO -> 0x00000102\n"
      "0.1s ASPI HA-INQUIRY ha=0 -> status=0x01 adapters=2\n"
      "0.1s ASPI GET-DEV-TYPE ha=0 target=1 lun=0 -> status=0x01 type=5\n"
      "0.1s ASPI GET-DEV-TYPE ha=1 target=0 lun=0 -> status=0x82 type=0\n"
      "0.2s ASPI EXEC ha=1 target=1 lun=0 cdb=12 00 00 00 04 00 dir=in length=4 -> status=0x01 "
      "hastat=0x00 targstat=0x00 sense=none in-sha256=" +
      kSha +
      " in-data=05800032 elapsed=0.001s\n"
      "0.3s ASPI EXEC ha=1 target=1 lun=0 cdb=00 00 00 00 00 00 dir=none length=0 -> status=0x04 "
      "hastat=0x00 targstat=0x02 sense=6/29/00 elapsed=0.001s\n"
      "0.4s ASPI EXEC ha=1 target=1 lun=0 cdb=00 00 00 00 00 00 dir=none length=0 -> wait timed "
      "out, status=0x00 elapsed=20.0s\n"
      "0.5s ASPI EXEC ha=1 target=1 lun=0 cdb=00 00 00 00 00 00 dir=none length=0 -> status=0x02 "
      "hastat=0x09 targstat=0x00 sense=none elapsed=4.0s\n"
      "0.6s ASPI EXEC ha=1 target=1 lun=0 cdb=00 00 00 00 00 00 dir=none length=0 -> status=0x04 "
      "hastat=0x11 targstat=0x00 sense=none elapsed=0.001s\n";
  Trace trace;
  std::string error;
  ASSERT_TRUE(ReadTrace(text, &trace, &error)) << error;
  const TraceRun& run = trace.runs[0];
  // Kept as the whole number; MachineFromRun takes the status out of it, which is checked further
  // down.
  EXPECT_EQ(run.aspiSupportInfo, 0x102u);
  EXPECT_EQ(run.aspiAdapters, 2);
  // Adapter 0, target 1 answered with type 5 and counts, though no command went to it. Adapter 1,
  // target 0 answered with status 0x82 and does not. The second drive is the one the EXEC lines
  // address.
  ASSERT_EQ(run.drives.size(), 2u) << "a drive type answer names a drive; no device does not";
  const Drive& quiet = run.drives[0];
  EXPECT_TRUE(quiet.aspi);
  EXPECT_EQ(quiet.target, 1);
  EXPECT_TRUE(quiet.commands.empty());
  const Drive& d = run.drives[1];
  EXPECT_EQ(d.hostAdapter, 1);
  ASSERT_EQ(d.commands.size(), 5u);
  EXPECT_EQ(d.commands[0].answer, Answer::kGood);
  // ASPI lines have no transferred= field; here the count equals the 4 bytes asked for and
  // recorded.
  EXPECT_EQ(d.commands[0].transferred, 4u);
  EXPECT_EQ(d.commands[1].answer, Answer::kCheck);
  EXPECT_EQ(d.commands[2].answer, Answer::kNone);
  // The line says that the wait timed out. Its elapsed 20 seconds are how long the program waited,
  // not a time after which the manager gave up, so the value stays negative.
  EXPECT_LT(d.commands[2].giveUpSeconds, 0) << "never answered";
  EXPECT_EQ(d.commands[3].answer, Answer::kNone);
  // Also without an answer, but here the request came back with hastat=0x09 after 4 seconds, and
  // that time is kept for the replay.
  EXPECT_DOUBLE_EQ(d.commands[3].giveUpSeconds, 4.0) << "aborted by the manager";
  // Shares status=0x04 with command 1. With hastat=0x11, targstat=0x00 and no sense it is a
  // failure on the way to the drive and not a check condition.
  EXPECT_EQ(d.commands[4].answer, Answer::kTransport);
  // Compares just the first 69 characters, which is why the expected text stops in the middle of a
  // word.
  EXPECT_EQ(CommandList(run).substr(0, 69),
            "ha=1 target=1 lun=0 cdb=12 00 00 00 04 00 dir=in length=4 -> good tra");

  // The machine: the 9x family with its manager; the drives take free letters by address.
  MachineResult machine;
  // Default options: speed 100 and an empty name, for which MachineFromRun puts in its own.
  ASSERT_TRUE(MachineFromRun(run, {}, &machine, &error)) << error;
  sim::MachineConfig config;
  ASSERT_TRUE(sim::ParseMachine(machine.json, &config, &error)) << error << machine.json;
  EXPECT_EQ(config.os.family, sim::OsFamily::k9x);
  EXPECT_TRUE(config.aspi.present);
  // The 0x102 from above: (0x102 >> 8) & 0xFF is 1.
  EXPECT_EQ(config.aspi.supportStatus, 1);
  EXPECT_EQ(config.aspi.hostAdapters, 2);
  ASSERT_EQ(config.drives.size(), 2u);
  // The trace lists no logical drives, so there are no CD-ROM letters to reuse and the search
  // starts at D:. Adapter 0 sorts before adapter 1, so the quiet drive gets D: and the busy one
  // E:.
  EXPECT_EQ(config.drives[0].letter, 'D');
  // The fields are host adapter, path, target and lun. DriveOf writes no path for an ASPI drive,
  // and it reads back as 0.
  EXPECT_EQ(config.drives[0].address, (sim::Address{0, 0, 1, 0}));
  EXPECT_EQ(config.drives[1].letter, 'E');
  EXPECT_EQ(config.drives[1].recordedAnswers.size(), 5u);
  EXPECT_DOUBLE_EQ(config.drives[1].recordedAnswers[3].giveUpSeconds, 4.0);
  // A line is stamped when its command ended, so the sending time is 0.2 - 0.001 = 0.199. It
  // counts from the trace clock's zero and not from the version line at 0.1. The subtraction is
  // not exact in binary, hence the tolerance.
  EXPECT_NEAR(config.drives[1].recordedAnswers[0].at, 0.199, 1e-9);
  EXPECT_NEAR(config.drives[1].recordedAnswers[1].at, 0.299, 1e-9);
  // An empty list of recorded answers still marks the drive as replayed, which keeps it apart from
  // a drive that the model answers for.
  EXPECT_TRUE(config.drives[0].replayed) << "named by the manager, never asked";
}

// Comparing a replay's trace with the user's: polls repeated with the same answer count once;
// another command or another answer is named with its line in both traces.
TEST(CommandComparison, NamesTheFirstDifference) {
  const std::string head =
      "0.1s TRACE version=2 data-limit=512\n"
      "0.1s OPEN \\\\.\\D: access=0xC0000000 -> handle=0x100 device=sr0\n";
  auto command = [](const char* cdb, const char* answer) {
    return std::string("0.2s PASS-THROUGH handle=0x100 cdb=") + cdb +
           " dir=none length=0 -> ok status=" + answer + " elapsed=0.001s\n";
  };
  // The same block as `ready` with another answer. A poll counts as repeated only when the answer
  // is the same too, so this pair stays two commands.
  const std::string notReady = command("00 00 00 00 00 00", "0x02 transferred=0 sense=2/04/01");
  const std::string ready = command("00 00 00 00 00 00", "0x00 transferred=0 sense=none");
  // The last case sends this twice with the same answer and expects two commands, so merging must
  // not reach beyond polls.
  const std::string eject = command("1b 00 00 00 02 00", "0x00 transferred=0 sense=none");
  // The same block as `eject`, so the case using it differs in the answer alone.
  const std::string refused = command("1b 00 00 00 02 00", "0x02 transferred=0 sense=5/24/00");
  struct Case {
    const char* name;
    std::string user, replayed;
    const char* difference;  // "" when they agree
  } cases[] = {
      {"SamePolledFewerTimes", notReady + notReady + notReady + ready + eject,
       notReady + ready + eject, ""},
      {"AnotherAnswer", notReady + ready + eject, notReady + ready + refused,
       "drive D:, command 3 (a repeated poll counted once):\n"
       "  user's trace line 5: cdb=1b 00 00 00 02 00 dir=none length=0 -> good transferred=0\n"
       "  replay's trace line 5: cdb=1b 00 00 00 02 00 dir=none length=0 -> check 5/24/00\n"},
      {"NeverReady", notReady + ready + eject, notReady + notReady,
       "drive D:, command 2 (a repeated poll counted once):\n"
       "  user's trace line 4: cdb=00 00 00 00 00 00 dir=none length=0 -> good transferred=0\n"
       "  replay's trace: no more commands\n"},
      {"AnExtraCommand", eject, eject + eject,
       "drive D:, command 2 (a repeated poll counted once):\n"
       "  user's trace: no more commands\n"
       "  replay's trace line 4: cdb=1b 00 00 00 02 00 dir=none length=0 -> good transferred=0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trace user, replayed;
    std::string error;
    ASSERT_TRUE(ReadTrace(head + c.user, &user, &error)) << error;
    ASSERT_TRUE(ReadTrace(head + c.replayed, &replayed, &error)) << error;
    // In the first case five commands against three both come down to not ready, ready, eject, and
    // the result is empty. In the third the replay's two polls count as one, so the user's `ready`
    // is command 2 and the replay has nothing to set against it.
    EXPECT_EQ(FirstDifference(user.runs[0], replayed.runs[0]), c.difference);
  }
}

// Takes the shared run the whole way and checks what the machine would be set up with, the drive
// that was listed but not opened included.
TEST(MachineFromTrace, TheMachineAnswersAsTheTracedOneDid) {
  Trace trace;
  std::string error;
  ASSERT_TRUE(ReadTrace(kPassThroughRun, &trace, &error)) << error;
  MachineResult machine;
  MachineOptions options;
  // Not the default of 100, so the check below shows that the option is passed on.
  options.speed = 500;
  ASSERT_TRUE(MachineFromRun(trace.runs[0], options, &machine, &error)) << error;
  sim::MachineConfig config;
  // Going through ParseMachine also shows that the text MachineFromRun writes is accepted by its
  // reader.
  ASSERT_TRUE(sim::ParseMachine(machine.json, &config, &error)) << error << machine.json;

  EXPECT_DOUBLE_EQ(config.speed, 500);
  EXPECT_EQ(config.os.family, sim::OsFamily::kNt);
  EXPECT_FALSE(config.os.administrator);
  EXPECT_FALSE(config.os.shutdownPrivilege);
  EXPECT_EQ(config.os.ansiCodePage, 932u);
  // Of the four listed letters only C: and F: remain here. D: and E: have the CD-ROM type and
  // appear among the drives.
  ASSERT_EQ(config.logicalDrives.size(), 2u);
  EXPECT_EQ(config.logicalDrives[0].letter, 'C');
  EXPECT_EQ(config.logicalDrives[1].letter, 'F');
  EXPECT_EQ(config.logicalDrives[1].type, 2u);
  ASSERT_EQ(config.drives.size(), 2u);
  const sim::DriveConfig& d = config.drives[0];
  EXPECT_EQ(d.letter, 'D');
  // Bytes 4 to 7 of the address reply, 02 00 01 00, in the order adapter, path, target, lun.
  EXPECT_EQ(d.address, (sim::Address{2, 0, 1, 0}));
  ASSERT_TRUE(d.storageDescriptor.has_value());
  EXPECT_EQ(*d.storageDescriptor, (std::vector<std::uint8_t>{0x28, 0, 0, 0, 0x47, 0, 0, 0}));
  // The blanks belong to the value: INQUIRY fields have a fixed width, 8 characters for the vendor
  // and 16 for the product.
  EXPECT_EQ(d.vendor, "QEMU    ");
  EXPECT_EQ(d.product, "QEMU DVD ROM    ");
  EXPECT_EQ(d.revision, "KM01");
  // Set for every drive of a replay, because an attention added by the model would be an answer
  // the trace does not have.
  EXPECT_FALSE(d.powerOnUnitAttention);
  ASSERT_EQ(d.recordedAnswers.size(), 6u);
  EXPECT_EQ(d.recordedAnswers[0].data->size(), 36u);
  EXPECT_EQ(d.recordedAnswers[2].outcome, sim::Outcome::kCheckCondition);
  // This command ended in a check condition, and the digest of the data sent is kept all the same.
  EXPECT_TRUE(d.recordedAnswers[2].sentSha256.has_value());
  // Given in place of the data, which the trace left out for this 2048-byte reply.
  EXPECT_TRUE(d.recordedAnswers[3].sha256.has_value());
  EXPECT_EQ(d.recordedAnswers[4].outcome, sim::Outcome::kNoAnswer);
  EXPECT_EQ(d.recordedAnswers[5].error, 1117u);
  // Each command with its trace line and when it was sent (its line's time less its elapsed).
  EXPECT_EQ(d.recordedAnswers[0].line, 13u);
  EXPECT_EQ(d.recordedAnswers[4].line, 17u);
  // The line's time is 0.000015 and its elapsed time 30.0001 seconds, so the difference is
  // negative and becomes 0.
  EXPECT_DOUBLE_EQ(d.recordedAnswers[4].at, 0) << "sent before the trace's start: 0";
  // E: was listed as a CD-ROM drive and never opened: it answers nothing well either.
  EXPECT_EQ(config.drives[1].letter, 'E');
  EXPECT_TRUE(config.drives[1].replayed);
  // Together with `replayed` this tells a drive with nothing recorded from one that is not a
  // replay.
  EXPECT_TRUE(config.drives[1].recordedAnswers.empty());
  // Joins the notes into one string, so the search does not depend on their number or order.
  const std::string notes = Json(machine.notes).dump();
  EXPECT_NE(notes.find("2 lines of the port-I/O path"), std::string::npos) << notes;
}

}  // namespace
}  // namespace replay
