// The built tools as a user runs them: zephyr-pack show and write on build/zephyr, the demo
// package, demonstration images, and the program's start-up on packages written by the tool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "data/sha256.h"
#include "package/package.h"
#include "tests/support/encode.h"
#include "tools/demo_image.h"
#include "tools/description.h"
#include "tools/locate.h"
#include "tools/package_io.h"
#include "tools/tests/test_support.h"

namespace {

using Json = nlohmann::ordered_json;
using pack::testing::BuildDir;
using pack::testing::ReadAll;
using pack::testing::WriteAll;
using pack::testing::WriteText;

// An exitCode of -1 means the program did not exit by itself, for instance because a signal ended
// it, so it can't be confused with a status the program returned.
struct Result {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Makes one shell word of any text. Inside single quotes the shell leaves everything alone except
// the quote itself, so that one closes the word, adds an escaped quote and opens it again: it's
// becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The usual path through the helpers is Maker for a description, Pack to write it into a program,
// then ShowJson to read the package back or RunProgram to start the result. They share the scratch
// folder dir_ and fixed file names there, so a later call overwrites what an earlier one left.
class PackCliTest : public pack::testing::ScratchTest {
 protected:
  // Runs a program of the build directory with `args`.
  Result Run(const std::string& program, const std::vector<std::string>& args) {
    // Joining with an absolute path drops the left side, so `program` may also be a full path. The
    // installed-layout test relies on this to run its own copy of the tool.
    std::string command = Quote((BuildDir() / program).string());
    for (const std::string& a : args) command.append(" ").append(Quote(a));
    // Both streams land in files of the scratch folder, kept apart so that tests can look for
    // refusals and warnings in err alone. The two files stay there and count in tests that list
    // the folder.
    command.append(" >").append(Quote((dir_ / "stdout").string()));
    command.append(" 2>").append(Quote((dir_ / "stderr").string()));
    Result r;
    const int status = std::system(command.c_str());
    // std::system returns a wait status, not an exit code. WEXITSTATUS has a meaning only when
    // WIFEXITED holds.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const auto out = ReadAll(dir_ / "stdout");
    const auto err = ReadAll(dir_ / "stderr");
    r.out.assign(out.begin(), out.end());
    r.err.assign(err.begin(), err.end());
    return r;
  }

  // Runs an executable of the scratch folder with the terminal front-end and no answers, on the
  // demo machine or, given an ANSI code page, on a machine file of that code page; its exit code
  // and everything it printed.
  std::pair<int, std::string> RunProgram(const std::string& name, int ansiCodePage = 0) {
    std::string machine = "demo";
    if (ansiCodePage != 0) {
      machine = Path("machine.json");
      WriteText(dir_ / "machine.json", Json{{"os", {{"ansiCodePage", ansiCodePage}}}}.dump());
    }
    // The assignments before the command set the environment for this one run, so the test process
    // and later runs keep theirs.
    std::string command =
        "ZEPHYR_MACHINE=" + Quote(machine) + " ZEPHYR_UI=text " + Quote(Path(name));
    // With input from /dev/null a question meets end of file at once instead of waiting for a
    // person. The order of the redirections matters: 2>&1 must follow the one for standard output,
    // or errors would go to the test's own output and not to run.out.
    command.append(" </dev/null >").append(Quote(Path("run.out"))).append(" 2>&1");
    const int status = std::system(command.c_str());
    const auto out = ReadAll(dir_ / "run.out");
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, std::string(out.begin(), out.end())};
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Writes `description` and packs it into a copy of build/zephyr named `out`.
  Result Pack(const Json& description, const std::string& out) {
    // The file name is part of what tests expect: a refusal is checked to begin its complaint with
    // "description.json: ".
    WriteText(dir_ / "description.json", description.dump(2));
    return Run("zephyr-pack", {"write", (BuildDir() / "zephyr").string(), Path("description.json"),
                               "-o", Path(out)});
  }

  // A drive maker's description: rules for the maker's drive (ACME DVDRW X-1 from 1.00) and one
  // image of its own, maker.bin (made here, beside the description), with `extra` on top.
  Json Maker(const Json& extra = Json::object()) {
    // The image is made on the first call and reused afterwards, so a test can call Maker several
    // times. The call has this side effect even when its caller wants just a part of the
    // description.
    if (!std::filesystem::exists(dir_ / "maker.bin")) {
      WriteAll(dir_ / "maker.bin", pack::MakeDemoImage("1.01", 65536));
    }
    Json description = {{"constraints", MakerRules()},
                        {"images", Json::array({{{"file", "maker.bin"}, {"newVersion", "1.01"}}})}};
    // update replaces whole top-level keys and does not merge inside them. An `extra` with
    // "constraints" therefore replaces the maker's rules completely rather than adding rows.
    description.update(extra);
    return description;
  }

  static Json MakerRules() {
    // The outer array has an entry per image and the inner one the rule rows of that image.
    // Json::array spells out the nesting, because a brace list made up of string-and-value pairs
    // would become an object. Vendor and product are padded with spaces to 8 and 16 characters.
    return Json::array({Json::array({{{"fromVersion", "1.00"},
                                      {"toVersion", "1.00"},
                                      {"vendor", "ACME    "},
                                      {"product", "DVDRW X-1       "}}})});
  }

  Json ShowJson(const std::string& exe) {
    const Result r = Run("zephyr-pack", {"show", exe, "--json"});
    // EXPECT is used since ASSERT returns without a value and can't stand in a function that
    // returns one.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // With exceptions turned off, text that is not JSON gives a discarded value instead of a
    // throw; callers can test for it with is_discarded().
    return Json::parse(r.out, nullptr, false);
  }
};

using zephyr::testing::Encode;

// True when `output` shows `readable`: as printed by a front-end that converts texts to UTF-8,
// or as the program's own Big5 or Shift-JIS bytes.
bool Shows(const std::string& output, const std::string& readable) {
  if (output.find(readable) != std::string::npos) return true;
  for (const char* codePage : {"CP950", "CP932"}) {
    const std::string bytes = Encode(readable, codePage);
    // An empty string is found at position 0 of any output, so an empty encoding must be skipped
    // or it would count as a match.
    if (!bytes.empty() && output.find(bytes) != std::string::npos) return true;
  }
  return false;
}

// The sha256sum of a file, as the system's own tool computes it.
std::string SystemSha256(const std::string& path) {
  // Using a separate program gives an expected hash that does not depend on the digest code the
  // tests use elsewhere.
  FILE* pipe = popen(("sha256sum " + Quote(path)).c_str(), "r");
  if (pipe == nullptr) return "";
  char line[256] = {};
  const bool read = std::fgets(line, sizeof(line), pipe) != nullptr;
  pclose(pipe);
  // The line starts with the digest, 64 hexadecimal digits for 32 bytes, followed by the file
  // name. A failure gives an empty string, which the caller catches by checking for a length of
  // 64.
  return read ? std::string(line).substr(0, 64) : "";
}

TEST_F(PackCliTest, TwoImagesWithLanguage2ShowBackWithTheirInputsHashes) {
  // The two images differ in size and revision, so swapped images or a wrong start can't go
  // unnoticed further down.
  ASSERT_EQ(Run("zephyr-pack",
                {"make-image", "--revision", "KM0N", "--size", "1048576", "-o", Path("one.bin")})
                .exitCode,
            0);
  ASSERT_EQ(Run("zephyr-pack",
                {"make-image", "--revision", "KM0P", "--size", "524288", "-o", Path("two.bin")})
                .exitCode,
            0);
  const Json description = {
      {"LANGUAGE", 2},
      {"constraints",
       {{{{"fromVersion", "KM01"}, {"toVersion", "KM0M"}, {"vendor", "VELMORA "}}},
        {{{"fromVersion", "KM0N"}, {"toVersion", "KM0N"}, {"vendor", "VELMORA "}}}}},
      {"images",
       {{{"file", "one.bin"}, {"newVersion", "KM0N"}},
        {{"file", "two.bin"}, {"newVersion", "KM0P"}}}},
  };
  const Result written = Pack(description, "packed");
  ASSERT_EQ(written.exitCode, 0) << written.err;

  const Json shown = ShowJson(Path("packed"));
  // This must come before the lookups: indexing a discarded value by key throws, which would hide
  // the real cause.
  ASSERT_FALSE(shown.is_discarded());
  EXPECT_EQ(shown["settings"]["LANGUAGE"]["value"], 2);
  // The description never gives HOW_MANY_BIN; the tool derives it from the two entries under
  // "images".
  EXPECT_EQ(shown["settings"]["HOW_MANY_BIN"]["value"], 2);
  EXPECT_EQ(shown["settings"]["HOW_MANY_BIN"]["entry"], "HOW_MANY_BIN=2");
  const std::string inputs[] = {Path("one.bin"), Path("two.bin")};
  for (int i = 0; i < 2; ++i) {
    const Json& image = shown["images"][i];
    EXPECT_TRUE(image["inUse"].get<bool>());
    const std::string expected = SystemSha256(inputs[i]);
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(image["sha256"], expected) << "image " << i + 1;
  }
  // Images lie one after the other in the image space, so the second starts where the first ends:
  // 0 + 1048576.
  EXPECT_EQ(shown["images"][1]["start"], 1048576);
  EXPECT_EQ(shown["images"][1]["newVersion"], "KM0P");
  // Slots without an image are listed too, with null for their hash. The third slot shows this, as
  // two images were given.
  EXPECT_TRUE(shown["images"][2]["sha256"].is_null());
  EXPECT_EQ(shown["constraints"][1][0]["fromVersion"], "KM0N");
  EXPECT_FALSE(shown["constraints"][1][0]["placeholder"].get<bool>());
  // The second image was given a single rule, so its row 0 is real and row 1 must be reported as a
  // placeholder.
  EXPECT_TRUE(shown["constraints"][1][1]["placeholder"].get<bool>());
  EXPECT_EQ(shown["check"], "ok");
}

TEST_F(PackCliTest, ShowPrintsTheSamplePackageOfTheBuiltProgram) {
  const Result r = Run("zephyr-pack", {"show", (BuildDir() / "zephyr").string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The texts are searched for as substrings, so spacing counts. The two real rules end in a
  // newline to prove that nothing follows them, in particular no "placeholder" mark, while 1,3 and
  // 4,8 are unused rows and must carry it.
  const char* lines[] = {
      "section .data",
      "windowTitle     \"Flash Program for VELMORA DVDRW ZQX-7410BX\"",
      "modelName       \"VELMORA DVDRW ZQX-7410BX\"",
      "versionText     \"v2.1.6\"",
      "buildDate       \"2004/12/20\"",
      "HOW_MANY_BIN    \"HOW_MANY_BIN=1\"    = 1",
      "N2OMESSAGE      \"N2OMESSAGE=1\"      = 1",
      "1,1  \"KM01\" \"KM0M\" \"VELMORA \" \"DVDRW ZQX-7410BX\"\n",
      "1,2  \"0M08\" \"0M08\" \"VELMORA \" \"DVDRW ZQX-7410BX\"\n",
      "1,3  \"#FLSH13\" \"#\" \"#\" \"#\"  placeholder",
      "4,8  \"#FLSH48\" \"#\" \"#\" \"#\"  placeholder",
      "1  in use      start 0  size 1048576  new version \"KM0M\"  checksum 277",
      "2  not in use  start 0  size 0  new version \"N/A \"",
      "Handshake switch: off",
      "Package check: ok",
  };
  for (const char* line : lines) {
    EXPECT_NE(r.out.find(line), std::string::npos) << "missing: " << line << "\n" << r.out;
  }
  // The sample's image space is zero; the program writes it with the mask removed.
  std::vector<std::uint8_t> image(1048576, 0);
  const std::vector<std::uint8_t> zeroTable(1024, 0);
  // The last argument is the sum of the characters of the new version: 75 + 77 + 48 + 77 = 277,
  // the same number the expected lines above show as the checksum. The call changes the buffer in
  // place, so the hash below is taken of the unmasked bytes.
  UnmaskImage(image.data(), 1048576, zeroTable.data(), 'K' + 'M' + '0' + 'M');
  EXPECT_NE(r.out.find("sha256 " + digest::Sha256Hex(image) + " (unmasked), write buffer"),
            std::string::npos)
      << r.out;
}

TEST_F(PackCliTest, WriteLeavesTheExecutableAloneAndKeepsItsMode) {
  // The maker's package, then the same with another language: only that digit may differ.
  const std::filesystem::path exe = dir_ / "program";
  WriteText(dir_ / "d.json", Maker().dump());
  // The same seed is given to both writes. Without it the comparison byte by byte further down
  // could not expect a single difference.
  ASSERT_EQ(Run("zephyr-pack", {"write", (BuildDir() / "zephyr").string(), Path("d.json"), "-o",
                                exe.string(), "--seed", "9"})
                .exitCode,
            0);
  // The mode is set to 0750 after the first write, so a match later shows that the second write
  // took it from its input.
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all |
                                        std::filesystem::perms::group_read |
                                        std::filesystem::perms::group_exec);
  // Taken after the first write, this copy serves twice: to show that the input stays unchanged,
  // and as the base for counting the changed bytes.
  const auto before = ReadAll(exe);
  WriteText(dir_ / "d.json", Maker({{"LANGUAGE", 1}}).dump());

  Result r =
      Run("zephyr-pack", {"write", exe.string(), Path("d.json"), "-o", Path("out"), "--seed", "9"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadAll(exe), before);
  EXPECT_EQ(std::filesystem::status(dir_ / "out").permissions(),
            std::filesystem::status(exe).permissions());
  const auto after = ReadAll(dir_ / "out");
  // Equal sizes are required first, as the loop indexes both buffers with one counter.
  ASSERT_EQ(after.size(), before.size());
  std::size_t differing = 0;
  // The comparison adds 1 for a differing byte and 0 for an equal one.
  for (std::size_t i = 0; i < after.size(); ++i) differing += after[i] != before[i];
  EXPECT_EQ(differing, 1u);  // only the LANGUAGE digit
  // No temporary file is left beside OUT.
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir_)) ++files;
  // The count is exact, so any file this test newly creates in the scratch folder has to be added
  // here.
  EXPECT_EQ(files, 6u);  // program, maker.bin, d.json, out, stdout and stderr
  // OUT may not be EXE itself.
  r = Run("zephyr-pack", {"write", exe.string(), Path("d.json"), "-o", exe.string()});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("never modified"), std::string::npos) << r.err;
  EXPECT_EQ(ReadAll(exe), before);
}

TEST_F(PackCliTest, WriteWithoutExeCopiesTheBuiltProgramBesideTheTool) {
  WriteText(dir_ / "d.json", Maker({{"LANGUAGE", 2}}).dump());
  const std::string exe = (BuildDir() / "zephyr").string();
  // The program is named explicitly here and left out below. With the same description and seed
  // both outputs must match byte for byte, which shows that the default is this very program.
  ASSERT_EQ(Run("zephyr-pack", {"write", exe, Path("d.json"), "-o", Path("named"), "--seed", "5"})
                .exitCode,
            0);
  const Result r =
      Run("zephyr-pack", {"write", Path("d.json"), "-o", Path("default"), "--seed", "5"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadAll(dir_ / "default"), ReadAll(dir_ / "named"));
}

TEST_F(PackCliTest, WriteWithoutExeFindsTheInstalledBaseFirst) {
  // An installed layout: PREFIX/bin/zephyr-pack and PREFIX/lib/zephyr/zephyr-base; a `zephyr`
  // beside the tool as well, which the installed base goes before.
  std::filesystem::create_directories(dir_ / "bin");
  // The tool is copied because the search for a base program starts from where the tool itself
  // lies; run from the build directory it would find the zephyr there.
  std::filesystem::copy_file(BuildDir() / "zephyr-pack", dir_ / "bin" / "zephyr-pack");
  const std::string tool = Path("bin/zephyr-pack");
  WriteText(dir_ / "d.json", Maker({{"modelName", "OUT"}}).dump());

  // At this point neither place holds a program. The refusal has to list both paths it tried, and
  // it must not leave an output file.
  Result r = Run(tool, {"write", Path("d.json"), "-o", Path("out")});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("no base program found"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(Path("lib/zephyr/zephyr-base")), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(Path("bin/zephyr")), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "out"));

  const std::string exe = (BuildDir() / "zephyr").string();
  std::filesystem::create_directories(dir_ / "lib" / "zephyr");
  // The two candidates get different model names, which serve as a mark of which one a later write
  // copied.
  WriteText(dir_ / "base.json", Maker({{"modelName", "INSTALLED BASE"}}).dump());
  ASSERT_EQ(
      Run(tool, {"write", exe, Path("base.json"), "-o", Path("lib/zephyr/zephyr-base")}).exitCode,
      0);
  WriteText(dir_ / "beside.json", Maker({{"modelName", "BESIDE THE TOOL"}}).dump());
  ASSERT_EQ(Run(tool, {"write", exe, Path("beside.json"), "-o", Path("bin/zephyr")}).exitCode, 0);

  // This description leaves out modelName on purpose, so the output keeps the mark of its base,
  // while windowTitle proves that the description was applied as well.
  WriteText(dir_ / "d.json", Maker({{"windowTitle", "OUT"}}).dump());
  r = Run(tool, {"write", Path("d.json"), "-o", Path("out")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const Json shown = ShowJson(Path("out"));
  EXPECT_EQ(shown["texts"]["modelName"], "INSTALLED BASE");
  EXPECT_EQ(shown["texts"]["windowTitle"], "OUT");

  // Without the installed base, the program beside the tool.
  std::filesystem::remove(dir_ / "lib" / "zephyr" / "zephyr-base");
  // The output of the previous write is still there, so this also shows that an existing OUT is
  // replaced.
  r = Run(tool, {"write", Path("d.json"), "-o", Path("out")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ShowJson(Path("out"))["texts"]["modelName"], "BESIDE THE TOOL");
}

TEST_F(PackCliTest, AStrippedProgramTakesAndRunsItsPackage) {
  // The Debian package installs the program stripped as Debian strips it.
  const std::string stripped = Path("stripped");
  std::filesystem::copy_file(BuildDir() / "zephyr", stripped);
  // Stripping removes the symbol table, so the tool can no longer find the block by its symbol.
  const std::string strip = "strip --remove-section=.comment --remove-section=.note " +
                            Quote(stripped) + " 2>" + Quote(Path("strip.err"));
  ASSERT_EQ(std::system(strip.c_str()), 0);
  // If the symbol had survived, the rest would pass without testing the search that works without
  // it.
  ASSERT_FALSE(pack::FindElfSymbol(ReadAll(dir_ / "stripped"), pack::kBlockSymbol));

  const Json before = ShowJson(stripped);
  EXPECT_FALSE(before["location"]["symbol"].get<bool>());
  EXPECT_EQ(before["location"]["section"], ".data");
  // Equal texts show that the block found in .data is the real one, and not other bytes taken for
  // it.
  EXPECT_EQ(before["texts"], ShowJson((BuildDir() / "zephyr").string())["texts"]);

  // An empty image list makes a package that the program reads and then refuses for lack of
  // firmware. The run thus ends at once with a known message, which proves that the program found
  // its block.
  WriteText(dir_ / "d.json", Json{{"constraints", MakerRules()}, {"images", Json::array()}}.dump());
  const Result r = Run("zephyr-pack", {"write", stripped, Path("d.json"), "-o", Path("program")});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto [exitCode, text] = RunProgram("program");
  EXPECT_EQ(exitCode, 3) << "a package refused at start-up";
  EXPECT_TRUE(Shows(text, "No F/W in executable !")) << text;
}

// Exit code 1 stands for input that can't be used, such as a bad file or description, and 2 for a
// command line that is itself wrong. The cases check both kinds, together with a piece of the
// message.
TEST_F(PackCliTest, RefusalsNameWhatWasWrongAndWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* named;
  };
  // The raw strings supply the JSON around the value, so the file holds one modelName of 80
  // letters. It also serves as a file that is neither an executable nor an image.
  WriteText(dir_ / "long.json", R"({"modelName": ")" + std::string(80, 'M') + R"("})");
  WriteText(dir_ / "broken.json", "{\"LANGUAGE\": ");
  const std::string exe = (BuildDir() / "zephyr").string();
  const Case cases[] = {
      {{"write", exe, Path("long.json"), "-o", Path("out")}, 1, "modelName: 80 characters"},
      {{"write", exe, Path("broken.json"), "-o", Path("out")}, 1, "not valid JSON"},
      {{"write", Path("long.json"), Path("long.json"), "-o", Path("out")}, 1, "no package block"},
      {{"show", Path("long.json")}, 1, "no package block"},
      {{"show", Path("missing")}, 1, "cannot open"},
      {{"show", dir_.string()}, 1, "not a regular file"},
      {{"write", exe, Path("long.json")}, 2, "-o OUT"},
      {{"make-image", "--revision", "KM0", "--size", "65536", "-o", Path("i")}, 2, "4 characters"},
      {{"bogus"}, 2, "unknown command"},
  };
  for (const Case& c : cases) {
    const Result r = Run("zephyr-pack", c.args);
    EXPECT_EQ(r.exitCode, c.exitCode) << c.named;
    EXPECT_NE(r.err.find(c.named), std::string::npos) << c.named << ": " << r.err;
    // The cases share the name "out", so a file left by one of them would also fail those after
    // it.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out")) << c.named;
  }
}

TEST_F(PackCliTest, RulesAndImagesAreGivenTogether) {
  // Keeping either from the executable would pair the maker's rules with the sample's image or
  // the sample's rules with the maker's image.
  const Json texts = {{"windowTitle", "ACME X-1 update"}, {"modelName", "ACME DVDRW X-1"}};
  // Takes its argument by value and lays both shown texts over it. With these given, a package
  // that is written should cause no warnings, and the error output can be required to be empty.
  auto with = [&texts](Json description) {
    description.update(texts);
    return description;
  };
  const Json rules = MakerRules();
  // Calling Maker here also creates maker.bin, which the descriptions below name as their image
  // file.
  const Json images = Maker()["images"];
  struct Case {
    const char* name;
    Json description;
    int exitCode;
    const char* missing;  // the key the refusal names; nullptr when written
  };
  // An empty "images" array counts as given, so it is accepted beside rules; leaving the key out
  // is refused. The object "{}" is refused too, like a description with settings and texts alone.
  const Case cases[] = {
      {"rules only", with({{"constraints", rules}}), 1, "images: missing"},
      {"images only", with({{"images", images}}), 1, "constraints: missing"},
      {"neither", with({{"LANGUAGE", 1}}), 1, "constraints and images: missing"},
      {"{}", Json::object(), 1, "constraints and images: missing"},
      {"both", with({{"constraints", rules}, {"images", images}}), 0, nullptr},
      {"rules, images []", with({{"constraints", rules}, {"images", Json::array()}}), 0, nullptr},
  };
  const std::string makerImage = digest::Sha256Hex(pack::MakeDemoImage("1.01", 65536));
  for (const Case& c : cases) {
    // Removed before each case, because a file from an earlier success would defeat the check that
    // a refusal writes nothing.
    std::filesystem::remove(dir_ / "out");
    const Result r = Pack(c.description, "out");
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << ": " << r.err;
    if (c.missing != nullptr) {
      EXPECT_NE(r.err.find(std::string("description.json: ") + c.missing), std::string::npos)
          << c.name << ": " << r.err;
      EXPECT_NE(r.err.find("\"constraints\" and \"images\" are given together"), std::string::npos)
          << c.name << ": " << r.err;
      EXPECT_FALSE(std::filesystem::exists(dir_ / "out")) << c.name;
      continue;
    }
    EXPECT_EQ(r.err, "") << c.name;  // the shown texts are the maker's: no warning
    const Json shown = ShowJson(Path("out"));
    EXPECT_EQ(shown["constraints"][0][0]["vendor"], "ACME    ") << c.name;
    // ordered_json compares members in their order, so this expects the keys as show prints them:
    // rules, images, texts.
    EXPECT_EQ(shown["sample"],
              Json({{"rules", false}, {"images", Json::array()}, {"texts", Json::array()}}))
        << c.name;
    const std::size_t count = c.description["images"].size();
    EXPECT_EQ(shown["settings"]["HOW_MANY_BIN"]["value"], count) << c.name;
    // Both branches are wrapped in Json to give them one type. With one image the hash is the
    // maker's; with none, the first slot has null.
    EXPECT_EQ(shown["images"][0]["sha256"], count == 1 ? Json(makerImage) : Json(nullptr))
        << c.name;
  }
}

TEST_F(PackCliTest, WriteWarnsOfShownTextsLeftAsTheSamplesUnderRulesOfItsOwn) {
  // These are the same two rows that the built program carries, as show prints them in the test
  // above. Giving them explicitly must count as still having the sample's rules.
  const Json sampleRules = Json::array({Json::array({{{"fromVersion", "KM01"},
                                                      {"toVersion", "KM0M"},
                                                      {"vendor", "VELMORA "},
                                                      {"product", "DVDRW ZQX-7410BX"}},
                                                     {{"fromVersion", "0M08"},
                                                      {"toVersion", "0M08"},
                                                      {"vendor", "VELMORA "},
                                                      {"product", "DVDRW ZQX-7410BX"}}})});
  struct Case {
    const char* name;
    Json description;
    bool titleWarned;
    bool modelWarned;
  };
  // A warning depends on two things: the rules are not the sample's, and the description does not
  // mention the text. Writing out the sample's own text therefore silences the warning, because it
  // is then a choice and not something left over.
  const Case cases[] = {
      {"maker's rules, texts left", Maker(), true, true},
      {"maker's rules, model name given", Maker({{"modelName", "ACME DVDRW X-1"}}), true, false},
      {"maker's rules, title given", Maker({{"windowTitle", "ACME X-1 update"}}), false, true},
      {"maker's rules, the sample's texts given",
       Maker({{"windowTitle", "Flash Program for VELMORA DVDRW ZQX-7410BX"},
              {"modelName", "VELMORA DVDRW ZQX-7410BX"}}),
       false, false},
      {"the sample's rules given, texts left", Maker({{"constraints", sampleRules}}), false, false},
  };
  for (const Case& c : cases) {
    const Result r = Pack(c.description, "out");
    ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.err;
    // The two warnings are looked up separately, so one that names the wrong text fails its case.
    const bool title =
        r.err.find(
            "zephyr-pack: warning: windowTitle is still the sample "
            "package's \"Flash Program for VELMORA DVDRW ZQX-7410BX\"") != std::string::npos;
    const bool model = r.err.find(
                           "zephyr-pack: warning: modelName is still the sample "
                           "package's \"VELMORA DVDRW ZQX-7410BX\"") != std::string::npos;
    EXPECT_EQ(title, c.titleWarned) << c.name << ": " << r.err;
    EXPECT_EQ(model, c.modelWarned) << c.name << ": " << r.err;
  }
}

TEST_F(PackCliTest, ShowNamesWhatIsStillTheSamplePackages) {
  // A package an older tool wrote from rules alone: the maker's rules over the sample's image.
  auto file = ReadAll(BuildDir() / "zephyr");
  std::string error;
  const auto location = pack::LocateBlock(file, &error);
  ASSERT_TRUE(location) << error;
  auto block = pack::CopyBlock(file, *location);
  pack::WriteOptions options;
  // The description is applied through the library because the command line refuses rules without
  // images. The sample's image and window title are left in the block, and only the rules and the
  // model name are replaced.
  ASSERT_TRUE(pack::ApplyDescription({{"constraints", MakerRules()}, {"modelName", "ACME X-1"}},
                                     options, block.get(), &error))
      << error;
  pack::StoreBlock(*block, *location, &file);
  WriteAll(dir_ / "older", file);
  ASSERT_EQ(
      Pack(Maker({{"windowTitle", "ACME X-1 update"}, {"modelName", "ACME DVDRW X-1"}}), "maker")
          .exitCode,
      0);

  // The sample's image: zero bytes and a zero mask table, unmasked by the checksum of KM0M.
  std::vector<std::uint8_t> zeros(1048576, 0);
  const std::vector<std::uint8_t> zeroTable(1024, 0);
  UnmaskImage(zeros.data(), 1048576, zeroTable.data(), 'K' + 'M' + '0' + 'M');
  // The number of rows comes from 4 images with 8 rows each, the last being the row shown as 4,8.
  const std::string rules = "drive rules: all 32 rows are the sample package's";
  const std::string image =
      "image 1: the sample image (sha256 " + digest::Sha256Hex(zeros) + "), not firmware";
  const std::string title = "windowTitle: the sample package's text";
  const std::string model = "modelName: the sample package's text";
  const std::string none = "Sample package content: none";
  struct Case {
    std::string exe;
    std::vector<std::string> shown;
    std::vector<std::string> notShown;
  };
  // The four programs cover different mixes. The demo package has an image of its own but the
  // sample's rules and texts; "older" is the reverse case, with new rules over the sample's image;
  // "maker" replaces everything, so it alone may print the line saying none.
  const Case cases[] = {
      {(BuildDir() / "zephyr").string(), {rules, image, title, model}, {none}},
      {(BuildDir() / "zephyr-demo").string(), {rules, title, model}, {image, none}},
      {Path("older"), {image, title}, {rules, model, none}},
      {Path("maker"), {none}, {rules, image, title, model}},
  };
  for (const Case& c : cases) {
    const Result r = Run("zephyr-pack", {"show", c.exe});
    ASSERT_EQ(r.exitCode, 0) << c.exe << ": " << r.err;
    for (const std::string& line : c.shown) {
      EXPECT_NE(r.out.find(line), std::string::npos) << c.exe << " lacks: " << line << "\n"
                                                     << r.out;
    }
    for (const std::string& line : c.notShown) {
      EXPECT_EQ(r.out.find(line), std::string::npos) << c.exe << " shows: " << line << "\n"
                                                     << r.out;
    }
  }
}

TEST_F(PackCliTest, MakeImageCarriesItsRevisionDeterministically) {
  ASSERT_EQ(Run("zephyr-pack",
                {"make-image", "--revision", "KM0M", "--size", "1048576", "-o", Path("a.bin")})
                .exitCode,
            0);
  ASSERT_EQ(Run("zephyr-pack",
                {"make-image", "--revision", "KM0M", "--size", "1048576", "-o", Path("b.bin")})
                .exitCode,
            0);
  const auto a = ReadAll(dir_ / "a.bin");
  ASSERT_EQ(a.size(), 1048576u);
  // The label takes 8 bytes from offset 240, four for "REV=" and four for the revision, and ends
  // before 248.
  EXPECT_EQ(std::string(a.begin() + 240, a.begin() + 248), "REV=KM0M");
  EXPECT_EQ(a, ReadAll(dir_ / "b.bin"));
  const auto other = pack::MakeDemoImage("KM0N", 1048576);
  EXPECT_EQ(std::string(other.begin() + 240, other.begin() + 248), "REV=KM0N");
  // The comparison starts after the label, so it shows that the revision changes the contents as
  // well and not just the eight bytes that name it.
  EXPECT_NE(std::vector<std::uint8_t>(other.begin() + 248, other.end()),
            std::vector<std::uint8_t>(a.begin() + 248, a.end()));
}

TEST_F(PackCliTest, DemoPackageCarriesOneKm0mImageForTheDemoDrive) {
  const Json shown = ShowJson((BuildDir() / "zephyr-demo").string());
  ASSERT_FALSE(shown.is_discarded());
  const Json sample = ShowJson((BuildDir() / "zephyr").string());
  // Texts, settings and rules must equal the sample's; the image is what sets the demo package
  // apart.
  EXPECT_EQ(shown["texts"], sample["texts"]);
  EXPECT_EQ(shown["settings"], sample["settings"]);
  EXPECT_EQ(shown["constraints"], sample["constraints"]);
  const Json& image = shown["images"][0];
  EXPECT_EQ(image["newVersion"], "KM0M");
  EXPECT_EQ(image["size"], 1048576);
  // The expected image is made again here from revision and size, which works because the same
  // arguments give the same bytes.
  EXPECT_EQ(image["sha256"], digest::Sha256Hex(pack::MakeDemoImage("KM0M", 1048576)));
  EXPECT_EQ(shown["check"], "ok");
}

TEST_F(PackCliTest, TheProgramStopsOnPackagesWithoutValidFirmware) {
  // The message box shows its text in the system's ANSI code page, so each language runs on a
  // machine of its own code page, as its users have.
  struct Case {
    const char* name;
    Json description;
    int ansiCodePage;
    std::string expected;
  };
  // LANGUAGE 7 expects the English message, so a number without texts of its own falls back to
  // English rather than failing. The Chinese and Japanese texts are written readably here, and
  // Shows also accepts them as Big5 or Shift-JIS bytes.
  const Case cases[] = {
      {"no firmware, English", Json::object(), 1252, "No F/W in executable !"},
      {"no firmware, LANGUAGE 7", {{"LANGUAGE", 7}}, 1252, "No F/W in executable !"},
      {"no firmware, Chinese", {{"LANGUAGE", 1}}, 950, "執行檔並無韌體檔案存在 !"},
      {"no firmware, Japanese", {{"LANGUAGE", 2}}, 932, "EXE FILEにファムウェアが見つかりません。"},
  };
  for (const Case& c : cases) {
    // The maker's rules without firmware.
    Json description = {{"constraints", MakerRules()}, {"images", Json::array()}};
    // Only the language is laid over the common description, so the cases differ in nothing but
    // language and code page.
    description.update(c.description);
    ASSERT_EQ(Pack(description, "program").exitCode, 0) << c.name;
    const auto [exitCode, text] = RunProgram("program", c.ansiCodePage);
    EXPECT_EQ(exitCode, 3) << c.name << ": a package refused at start-up";
    EXPECT_TRUE(Shows(text, c.expected)) << c.name << ": " << text;
  }
}

TEST_F(PackCliTest, TheProgramRefusesAnImageOutsideTheImageSpace) {
  // The tool refuses to write such a package, so patch the block directly.
  auto file = ReadAll(BuildDir() / "zephyr");
  std::string error;
  const auto location = pack::LocateBlock(file, &error);
  ASSERT_TRUE(location) << error;
  const std::size_t digits = location->offset + 0x7F9;  // BIN_SIZE1's digits
  // The number is 2 × 1048576 + 1, one byte more than 2 MiB. The leading zeros keep it at ten
  // digits, so the copy fills the field without moving or overwriting what follows.
  const std::string size = "0002097153";
  std::copy(size.begin(), size.end(), file.begin() + static_cast<std::ptrdiff_t>(digits));
  WriteAll(dir_ / "program", file);
  // The patched file is written by the test and not by the tool, so it has to be made executable
  // before it can be run.
  std::filesystem::permissions(dir_ / "program", std::filesystem::perms::owner_all);
  const auto [exitCode, text] = RunProgram("program");
  EXPECT_EQ(exitCode, 3) << "a package refused at start-up";
  EXPECT_TRUE(Shows(text, "Invalid F/W image 1 in executable !")) << text;
  // zephyr-pack names the same verdict.
  const Json shown = ShowJson(Path("program"));
  // The verdict is checked in the tool as well as the program, so that both judge the same package
  // alike. The exit code of show stays 0 here: a package that fails the check can still be shown.
  EXPECT_NE(shown["check"].get<std::string>().find("image 1 lies outside"), std::string::npos);
  EXPECT_FALSE(shown["images"][0]["valid"].get<bool>());
}

}  // namespace
