// The re-run through pkexec: the decision, what of the environment goes on, and which program
// files a root process trusts.
#include "platform/host/rerun.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/host/file_trust.h"

namespace platform::host {
namespace {

namespace fs = std::filesystem;

// The table pins the order in which the facts count. Holding the right or being the re-run already
// gives kGoOn whatever the terminal says; after that a terminal or a missing display gives
// kTellSudo, and only a display without a terminal leads to kAskPkexec. So {false, true, true,
// false} is kTellSudo although a display is there, while the same facts with alreadyRerun set are
// kGoOn.
TEST(Rerun, AsksOnlyFromTheDesktopWithoutTheRight) {
  struct Case {
    const char* name;
    RerunFacts facts;  // holdsRights, display, terminal, alreadyRerun
    RerunStep step;
  };
  const Case cases[] = {
      {"desktop start without the right", {false, true, false, false}, RerunStep::kAskPkexec},
      {"the right held", {true, true, false, false}, RerunStep::kGoOn},
      {"the right held, from a terminal", {true, true, true, false}, RerunStep::kGoOn},
      {"from a terminal in the session", {false, true, true, false}, RerunStep::kTellSudo},
      {"no display", {false, false, false, false}, RerunStep::kTellSudo},
      {"no display, a terminal", {false, false, true, false}, RerunStep::kTellSudo},
      // Root without CAP_SYS_RAWIO (a container) must not ask again and again.
      {"the re-run, still without the right", {false, true, false, true}, RerunStep::kGoOn},
      {"the re-run, from a terminal", {false, true, true, true}, RerunStep::kGoOn},
  };
  for (const Case& c : cases) EXPECT_EQ(DecideRerun(c.facts), c.step) << c.name;
}

TEST(Rerun, OnlyTheDisplayAndTheLanguageGoOn) {
  // Laid out like the process's own environ: "NAME=value" strings ended by a null pointer, which
  // is the only mark of the array's length. DISPLAYX and XLC_ALL each add one letter to a name
  // that is kept, so matching by a loose prefix or substring would let them through.
  char* environment[] = {const_cast<char*>("DISPLAY=:0"),
                         const_cast<char*>("XAUTHORITY=/run/user/1000/.mutter-Xwaylandauth.4X2"),
                         const_cast<char*>("LANG=zh_TW.Big5"),
                         const_cast<char*>("LANGUAGE=zh_TW:en"),
                         const_cast<char*>("LC_ALL=ja_JP.SJIS"),
                         const_cast<char*>("LC_CTYPE="),
                         const_cast<char*>("ZEPHYR_MACHINE=demo"),
                         const_cast<char*>("ZEPHYR_TRACE=/etc/passwd"),
                         const_cast<char*>("ZEPHYR_REGISTRY_DIR=/tmp/r"),
                         const_cast<char*>("LD_PRELOAD=/tmp/evil.so"),
                         const_cast<char*>("PATH=/tmp/bin:/usr/bin"),
                         const_cast<char*>("HOME=/home/user"),
                         const_cast<char*>("PKEXEC_UID=1000"),
                         const_cast<char*>("WAYLAND_DISPLAY=wayland-0"),
                         const_cast<char*>("DISPLAYX=:1"),  // only the exact names
                         const_cast<char*>("XLC_ALL=x"),
                         const_cast<char*>("=LANG"),  // no name
                         const_cast<char*>("LANG"),   // no value part
                         nullptr};
  // The vectors are compared element by element, so the kept entries must come out unchanged and
  // in the order they went in. "LC_CTYPE=" stays because an empty value is still a value, whereas
  // "LANG" without the equals sign is dropped.
  EXPECT_EQ(RerunEnvironment(environment),
            (std::vector<std::string>{
                "DISPLAY=:0", "XAUTHORITY=/run/user/1000/.mutter-Xwaylandauth.4X2",
                "LANG=zh_TW.Big5", "LANGUAGE=zh_TW:en", "LC_ALL=ja_JP.SJIS", "LC_CTYPE="}));
  // The helper adds pkexec's marker and root's own basics, still nothing of the caller's.
  EXPECT_EQ(HelperEnvironment(environment),
            (std::vector<std::string>{
                "DISPLAY=:0", "XAUTHORITY=/run/user/1000/.mutter-Xwaylandauth.4X2",
                "LANG=zh_TW.Big5", "LANGUAGE=zh_TW:en", "LC_ALL=ja_JP.SJIS",
                "LC_CTYPE=", "PATH=/tmp/bin:/usr/bin", "HOME=/home/user", "PKEXEC_UID=1000"}));
  // A null array, as opposed to one that holds just the terminator, counts as an empty
  // environment.
  EXPECT_TRUE(RerunEnvironment(nullptr).empty());
}

// A folder of the build tree (whose folders belong to the builder and are not writable by
// others) holding a program and its folder, made anew for each case.
class TrustedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder;
    // the removal that follows clears what an earlier process with the same id may have left.
    base_ = fs::path(ZEPHYR_TEST_BUILD_DIR) / ("trusted-path-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_);
    // Set explicitly because the umask takes bits away from the mode a new folder gets.
    fs::permissions(base_, fs::perms(0755));
    std::string why;
    // Probes a file that CMake puts in the build folder. If the folders above it fail the check,
    // the cases that expect trust would fail for reasons of the machine, so the test is skipped;
    // TearDown still runs and removes base_.
    if (!TrustedFile(ZEPHYR_TEST_BUILD_DIR "/CMakeCache.txt", ::geteuid(), &why))
      GTEST_SKIP() << "the build tree itself is not trusted: " << why;
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a failed clean-up cannot fail a test that
    // has passed.
    std::error_code ignored;
    fs::remove_all(base_, ignored);
  }
  fs::path base_;
};

// Each case starts from a program and a folder that pass, both with mode 0755, and changes one
// thing or asks for another path, so a refusal can be put down to that one change.
TEST_F(TrustedFileTest, RefusesWhatOthersCouldChange) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& folder, const fs::path& program)> prepare;
    std::string path;  // relative to the case's folder; empty: the program
    bool trusted;
    // A part of the expected message. Empty for trusted cases, where the search finds it at
    // position 0 and so accepts whatever the message is.
    std::string reason;
  };
  // New files belong to the effective user, so the owner check passes throughout this table and
  // only modes, file types and the spelling of the path decide.
  const uid_t me = ::geteuid();
  const std::vector<Case> cases = {
      {"a program of the user's own", [](auto&, auto&) {}, "", true, ""},
      {"world-writable program", [](auto&, auto& p) { fs::permissions(p, fs::perms(0757)); }, "",
       false, "may be changed by others"},
      {"group-writable program", [](auto&, auto& p) { fs::permissions(p, fs::perms(0775)); }, "",
       false, "may be changed by others"},
      {"folder writable by others", [](auto& f, auto&) { fs::permissions(f, fs::perms(0777)); }, "",
       false, "may be changed by others"},
      // Like /tmp: only an entry's owner may rename or remove it there.
      {"sticky folder writable by others",
       [](auto& f, auto&) { fs::permissions(f, fs::perms(01777)); }, "", true, ""},
      {"sticky folder, the program writable by others",
       [](auto& f, auto& p) {
         // The sticky bit excuses the write bits of the folder, not those of the program in it:
         // anyone could still rewrite the contents in place without renaming or removing the
         // entry.
         fs::permissions(f, fs::perms(01777));
         fs::permissions(p, fs::perms(0757));
       },
       "", false, "may be changed by others"},
      {"sticky folder writable by its group only",
       [](auto& f, auto&) { fs::permissions(f, fs::perms(01775)); }, "", true, ""},
      {"a link to the program", [](auto& f, auto& p) { fs::create_symlink(p, f / "link"); }, "link",
       false, "is a symbolic link"},
      {"a link among the folders",
       [](auto& f, auto&) { fs::create_directory_symlink(f, f / "via"); }, "via/prog", false,
       "is a symbolic link"},
      {"a folder, not a file", [](auto& f, auto&) { fs::create_directory(f / "dir"); }, "dir",
       false, "is no plain file"},
      {"a dot component", [](auto&, auto&) {}, "./prog", false, "not a plain absolute path"},
      {"a dot-dot component", [](auto&, auto&) {}, "../case/prog", false,
       "not a plain absolute path"},
      {"a trailing slash", [](auto&, auto&) {}, "prog/", false, "names a folder"},
      {"missing", [](auto&, auto&) {}, "none", false, "No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = base_ / "case";
    std::error_code ignored;
    // There is no folder yet on the first pass; the error code takes that failure instead of an
    // exception.
    fs::permissions(folder, fs::perms(0755), ignored);
    fs::remove_all(folder);
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(0755));
    const fs::path program = folder / "prog";
    // The temporary stream is closed at the end of this statement, so the contents are written
    // before the mode is set and the case is prepared.
    std::ofstream(program) << "program";
    fs::permissions(program, fs::perms(0755));
    c.prepare(folder, program);
    // Joined as text so that odd spellings reach TrustedFile as they stand. "../case/prog" becomes
    // <base_>/case/../case/prog, which names the very program the first case accepts, yet must be
    // refused for its spelling.
    const std::string path = c.path.empty() ? program.string() : folder.string() + "/" + c.path;
    std::string why;
    EXPECT_EQ(TrustedFile(path, me, &why), c.trusted) << why;
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
  std::string why;
  EXPECT_FALSE(TrustedFile("relative/prog", me, &why));
  EXPECT_NE(why.find("not an absolute path"), std::string::npos) << why;
}

// Belonging to root or the user it acts for, no one else.
TEST_F(TrustedFileTest, OwnerIsRootOrTheCallingUser) {
  // Root may give a file to any user; without that right the chown calls below would fail.
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  const fs::path program = base_ / "prog";
  std::ofstream(program) << "program";
  fs::permissions(program, fs::perms(0755));
  struct Case {
    uid_t fileOwner;
    uid_t folderOwner;
    uid_t caller;
    bool trusted;
  };
  // Trust needs both owners to be either 0 or the caller. In the last row the caller is 0, so
  // owner 1000 matches neither, although the same file passes in the second row, where the caller
  // is 1000.
  const Case cases[] = {
      {0, 0, 1000, true},        // root's, run for user 1000
      {1000, 0, 1000, true},     // the calling user's own
      {1000, 1000, 1000, true},  // in the calling user's folder
      {65534, 0, 1000, false},   // another user's program
      {0, 65534, 1000, false},   // in another user's folder
      {1000, 0, 0, false},       // a user's program, run for root
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chown(program.c_str(), c.fileOwner, 0), 0);
    ASSERT_EQ(::chown(base_.c_str(), c.folderOwner, 0), 0);
    std::string why;
    EXPECT_EQ(TrustedFile(program.string(), c.caller, &why), c.trusted)
        << c.fileOwner << "/" << c.folderOwner << " for " << c.caller << ": " << why;
    if (!c.trusted) {
      EXPECT_NE(why.find("belongs to another user"), std::string::npos) << why;
    }
  }
  ASSERT_EQ(::chown(base_.c_str(), 0, 0), 0);
}

// In a sticky folder anyone may write, what another user put there is refused: a program, or a
// link a program's path goes through.
TEST_F(TrustedFileTest, StickyFolderTrustsOnlyEntriesOfRootAndTheCaller) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  const fs::path sticky = base_ / "tmp";
  fs::create_directory(sticky);
  fs::permissions(sticky, fs::perms(01777));
  const fs::path program = base_ / "prog";
  std::ofstream(program) << "program";
  fs::permissions(program, fs::perms(0755));
  const fs::path inside = sticky / "prog";
  // The copy takes the 0755 mode along, so the owner set in the loop is all that varies for it.
  fs::copy_file(program, inside);
  const fs::path link = sticky / "link";
  // The link's target lies outside the sticky folder and stays root's, so a refusal in the link
  // cases comes from the owner of the link itself.
  fs::create_symlink(program, link);
  struct Case {
    const char* name;
    fs::path path;
    uid_t entryOwner;  // of the program or link in the sticky folder
    uid_t caller;
    bool trusted;
  };
  const Case cases[] = {
      {"root's program, for a user", inside, 0, 1000, true},
      {"the caller's program", inside, 1000, 1000, true},
      {"another user's program", inside, 65534, 1000, false},
      {"root's link", link, 0, 1000, true},
      {"the caller's link", link, 1000, 1000, true},
      {"another user's link", link, 65534, 1000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // lchown changes the link and not what it points to; chown would give away the program behind
    // it and leave the link's owner as it was. For the plain file the two do the same.
    ASSERT_EQ(::lchown(c.path.c_str(), c.entryOwner, 0), 0);
    std::string resolved;
    std::string why;
    EXPECT_EQ(TrustedProgram(c.path.string(), c.caller, &resolved, &why), c.trusted) << why;
    if (c.trusted) {
      // On success the caller gets the path to run: the target for a link, the path itself for a
      // plain file.
      EXPECT_EQ(resolved, c.path == link ? program.string() : inside.string());
    } else {
      EXPECT_NE(why.find("another user"), std::string::npos) << why;
    }
  }
}

// The display cookie root reads for the caller: only a plain file of the caller's own that no
// one else may write, read through the descriptor checked, never through a link.
TEST_F(TrustedFileTest, DisplayCookieOnlyFromTheCallersOwnFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files away needs root";
  const fs::path cookie = base_ / "cookie";
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // the value of XAUTHORITY
    bool kept;
    std::string reason;
  };
  // Makes the cookie anew for each case. The old entry is removed first because opening a pipe
  // left there for writing would wait for a reader. The owner check is an EXPECT, since ASSERT
  // returns without a value and cannot be used in a function that returns a string.
  const auto file = [&](uid_t owner, fs::perms mode) {
    fs::remove(cookie);
    std::ofstream(cookie) << "cookie";
    fs::permissions(cookie, mode);
    EXPECT_EQ(::chown(cookie.c_str(), owner, owner), 0);
    return cookie.string();
  };
  const std::vector<Case> cases = {
      {"the caller's own", [&] { return file(1000, fs::perms(0600)); }, true, ""},
      {"another user's", [&] { return file(1001, fs::perms(0600)); }, false,
       "does not belong to the calling user"},
      {"root's", [&] { return file(0, fs::perms(0600)); }, false,
       "does not belong to the calling user"},
      {"the caller's, writable by the group", [&] { return file(1000, fs::perms(0660)); }, false,
       "may be changed by others"},
      {"a link to the caller's own",
       [&] {
         // The target would pass on its own, as in the first case, so the refusal is due to the
         // link alone.
         file(1000, fs::perms(0600));
         fs::remove(base_ / "link");
         fs::create_symlink(cookie, base_ / "link");
         return (base_ / "link").string();
       },
       false, "is a symbolic link"},
      {"a pipe (the open does not wait for a writer)",
       [&] {
         // Owner and mode are the accepted ones, which leaves the file type as the only reason to
         // refuse.
         fs::remove(cookie);
         EXPECT_EQ(::mkfifo(cookie.c_str(), 0600), 0);
         EXPECT_EQ(::chown(cookie.c_str(), 1000, 1000), 0);
         return cookie.string();
       },
       false, "is no plain file"},
      {"a relative path", [] { return std::string("cookie"); }, false, "not an absolute path"},
      {"missing", [&] { return (base_ / "none").string(); }, false, "No such file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // XAUTHORITY stands between two other entries, so the checks on front and back show that
    // dropping or rewriting it leaves its neighbours alone.
    std::vector<std::string> env = {"DISPLAY=:5", "XAUTHORITY=" + c.prepare(), "LANG=C"};
    std::string why;
    CheckXauthority(&env, 1000, &why);
    // A refused cookie loses its whole entry, 3 becoming 2, rather than keeping an empty value.
    // The assertion must come before env[1] is read as the cookie's entry below.
    ASSERT_EQ(env.size(), c.kept ? 3u : 2u);
    EXPECT_EQ(env.front(), "DISPLAY=:5");
    EXPECT_EQ(env.back(), "LANG=C");
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    if (!c.kept) continue;
    // The file checked, through its descriptor: changing the name afterwards changes nothing.
    const std::string value = env[1].substr(std::string("XAUTHORITY=").size());
    // An accepted path is replaced by the name of an open descriptor. CheckXauthority leaves that
    // descriptor open for whoever uses the environment next, so the test closes it at the end of
    // the pass.
    ASSERT_EQ(value.rfind("/proc/self/fd/", 0), 0u) << value;
    // Removing the name and creating it again makes a different file, while the descriptor still
    // holds the first one. Reading "other" below would mean the path had been looked up a second
    // time.
    fs::remove(cookie);
    std::ofstream(cookie) << "other";
    std::ifstream in(value);
    std::string read;
    in >> read;
    EXPECT_EQ(read, "cookie");
    ::close(std::stoi(value.substr(std::string("/proc/self/fd/").size())));
  }
  // Without an XAUTHORITY entry there is nothing to refuse: the list stays as it is and no reason
  // is given, unlike an entry that was dropped.
  std::vector<std::string> none = {"DISPLAY=:5"};
  std::string why;
  CheckXauthority(&none, 1000, &why);
  EXPECT_EQ(none, std::vector<std::string>{"DISPLAY=:5"});
  EXPECT_EQ(why, "");
}

}  // namespace
}  // namespace platform::host
