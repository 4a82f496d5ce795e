// Files written where another user may have prepared the path: the trace is appended only to a
// plain file of the user's that no one else may write, never through a link; files written by
// replacement go through an exclusive temporary file and never follow a link at the target.
#include "platform/file_safety.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/host/tests/fixtures.h"
#include "platform/testing/fake_machine.h"
#include "platform/trace.h"

namespace platform {
namespace {

using host::testing::ScratchDir;

constexpr uid_t kOtherUser = 65534;
const std::string kPrecious = "a file of the test's own\n";

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Entries of `dir` whose name starts with `prefix`.
std::size_t Entries(const std::string& dir, const std::string& prefix = "") {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    n += entry.path().filename().string().rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// What is at the trace's path before the program starts.
struct TraceCase {
  const char* name;
  // Prepares dir/trace.txt (dir/precious.txt holds kPrecious); false: not possible here.
  std::function<bool(const ScratchDir&)> prepare;
  const char* reason;  // empty: the trace is written
};

const TraceCase kTraceCases[] = {
    {"missing: created", [](const ScratchDir&) { return true; }, ""},
    {"the user's own file: appended",
     [](const ScratchDir& d) {
       d.Write("trace.txt", "earlier run\n");
       return ::chmod((d.path() + "/trace.txt").c_str(), 0600) == 0;
     },
     ""},
    {"link to a file of the test's",
     [](const ScratchDir& d) {
       d.Link("trace.txt", d.path() + "/precious.txt");
       return true;
     },
     "is a symbolic link"},
    {"dangling link",
     [](const ScratchDir& d) {
       d.Link("trace.txt", d.path() + "/made-by-root.txt");
       return true;
     },
     "is a symbolic link"},
    {"another name of a file of the test's (hard link)",
     [](const ScratchDir& d) {
       return ::link((d.path() + "/precious.txt").c_str(), (d.path() + "/trace.txt").c_str()) == 0;
     },
     "has other names (hard links)"},
    {"file others may write",
     [](const ScratchDir& d) {
       d.Write("trace.txt", "");
       return ::chmod((d.path() + "/trace.txt").c_str(), 0666) == 0;
     },
     "may be changed by others"},
    {"file its group may write",
     [](const ScratchDir& d) {
       d.Write("trace.txt", "");
       return ::chmod((d.path() + "/trace.txt").c_str(), 0620) == 0;
     },
     "may be changed by others"},
    {"file of another user",
     [](const ScratchDir& d) {
       d.Write("trace.txt", "");
       const std::string file = d.path() + "/trace.txt";
       return ::getuid() == 0 && ::chmod(file.c_str(), 0600) == 0 &&
              ::chown(file.c_str(), kOtherUser, kOtherUser) == 0;
     },
     "belongs to another user"},
    {"pipe",
     [](const ScratchDir& d) { return ::mkfifo((d.path() + "/trace.txt").c_str(), 0600) == 0; },
     "is no plain file"},
    {"folder",
     [](const ScratchDir& d) { return ::mkdir((d.path() + "/trace.txt").c_str(), 0700) == 0; },
     "is no plain file"},
};

TEST(TraceFile, OnlyAPlainFileOfTheUsersThatNoOneElseMayWrite) {
  for (const TraceCase& c : kTraceCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.Write("precious.txt", kPrecious);
    ASSERT_EQ(::chmod((dir.path() + "/precious.txt").c_str(), 0600), 0);
    if (!c.prepare(dir)) {
      std::printf("skipped: %s\n", c.name);
      continue;
    }
    const std::string path = dir.path() + "/trace.txt";
    testing::FakeMachine machine;
    ::setenv("ZEPHYR_TRACE", path.c_str(), 1);
    ::testing::internal::CaptureStderr();
    std::unique_ptr<Machine> traced = WrapWithTraceFromEnvironment(&machine);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ::unsetenv("ZEPHYR_TRACE");
    const bool written = c.reason[0] == '\0';
    EXPECT_EQ(traced != nullptr, written);
    if (written) {
      EXPECT_EQ(err, "");
      traced.reset();
      const std::string text = dir.Read("trace.txt");
      EXPECT_NE(text.find("TRACE version=3"), std::string::npos) << text;
      if (std::string(c.name).find("appended") != std::string::npos) {
        EXPECT_EQ(text.rfind("earlier run\n", 0), 0u) << "appended, not replaced";
      }
      EXPECT_EQ(ModeOf(path), 0600u);
    } else {
      // One line naming the path and the reason; the program runs on without a trace.
      EXPECT_EQ(err, "zephyr: not writing the trace to " + path + ": " + c.reason + "\n");
    }
    // Whatever the trace's path led to, the test's own file is as it was.
    EXPECT_EQ(dir.Read("precious.txt"), kPrecious);
    EXPECT_FALSE(dir.Exists("made-by-root.txt"));
  }
}

// What is at the target's path, or at a name a writer might once have used beside it, before
// the file is replaced.
struct ReplaceCase {
  const char* name;
  std::function<void(const ScratchDir&)> prepare;
  bool replaced;
};

const ReplaceCase kReplaceCases[] = {
    {"missing: created", [](const ScratchDir&) {}, true},
    {"existing file: replaced", [](const ScratchDir& d) { d.Write("state.json", "old"); }, true},
    {"links at the old fixed temporary names: not followed",
     [](const ScratchDir& d) {
       d.Write("state.json", "old");
       d.Link("state.json.part", d.path() + "/precious.txt");
       d.Link("state.json.tmp", d.path() + "/precious.txt");
     },
     true},
    {"link at the target: refused",
     [](const ScratchDir& d) { d.Link("state.json", d.path() + "/precious.txt"); }, false},
    {"dangling link at the target: refused",
     [](const ScratchDir& d) { d.Link("state.json", d.path() + "/made-by-root.txt"); }, false},
};

TEST(ReplaceFile, GoesThroughAnExclusiveTemporaryFileAndNeverFollowsALink) {
  for (const ReplaceCase& c : kReplaceCases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    dir.Write("precious.txt", kPrecious);
    c.prepare(dir);
    const std::string path = dir.path() + "/state.json";
    errno = 0;
    const bool ok = ReplaceFile(path, std::string("new state\n"), 0640);
    EXPECT_EQ(ok, c.replaced);
    if (c.replaced) {
      EXPECT_EQ(dir.Read("state.json"), "new state\n");
      EXPECT_EQ(ModeOf(path), 0640u);
    } else {
      EXPECT_EQ(errno, ELOOP);
      struct stat info {};
      ASSERT_EQ(::lstat(path.c_str(), &info), 0);
      EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link is left as it was";
    }
    EXPECT_EQ(dir.Read("precious.txt"), kPrecious);
    EXPECT_FALSE(dir.Exists("made-by-root.txt"));
    // No temporary file is left behind.
    EXPECT_EQ(Entries(dir.path(), ".state.json"), 0u);
  }
}

TEST(ReplaceFile, AFailedReplacementLeavesNoTemporaryFile) {
  ScratchDir dir;
  ASSERT_EQ(::mkdir((dir.path() + "/state.json").c_str(), 0700), 0);
  EXPECT_FALSE(ReplaceFile(dir.path() + "/state.json", std::string("x"), 0600));
  EXPECT_EQ(Entries(dir.path()), 1u);
  EXPECT_FALSE(ReplaceFile(dir.path() + "/missing/state.json", std::string("x"), 0600));
  EXPECT_EQ(errno, ENOENT);
}

TEST(OwnershipProblem, RootOrTheUserAndNoOneElseWriting) {
  struct Case {
    std::uint32_t owner, mode, allowed;
    const char* problem;
  };
  const Case cases[] = {
      {0, 0755, 1000, nullptr},
      {1000, 0700, 1000, nullptr},
      {1000, 0755, 0, "belongs to another user"},
      {1001, 0700, 1000, "belongs to another user"},
      {0, 0775, 1000, "may be changed by others"},
      {1000, 0702, 1000, "may be changed by others"},
      {0, 01777, 0, "may be changed by others"},
  };
  for (const Case& c : cases) {
    const char* problem = OwnershipProblem(c.owner, c.mode, c.allowed);
    EXPECT_EQ(std::string(problem ? problem : "-"), std::string(c.problem ? c.problem : "-"))
        << c.owner << " " << std::oct << c.mode << " " << std::dec << c.allowed;
  }
}

}  // namespace
}  // namespace platform
