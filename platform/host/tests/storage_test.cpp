// The registry and the files of the Linux machine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/host/host_machine.h"
#include "platform/host/host_services.h"
#include "platform/host/tests/fixtures.h"

namespace platform::host {
namespace {

using testing::ScratchDir;

// Checks the registry and file services of the Linux host against real files, with a scratch
// folder for each test. The round-trip tests write through one HostRegistry and read through a
// second one over the same folders, so a value counts as stored when it has reached the hive file.
// The file tests share a fixture whose HostFiles keeps its folders in the scratch folder; they
// pass paths in and look at the result with stat, lstat and plain reads. Failing calls leave their
// reason in LastError, which has to be read before the next call.
const std::string kRunOnce = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

// The inner scope destroys the first registry before the second one opens, which plays the part of
// a process ending. The user key is still open at that point, so its hive file has to appear
// without CloseKey having been called.
TEST(HostRegistryTest, ValuesSurviveTheProcessInTheirHiveFile) {
  ScratchDir dir;
  {
    HostRegistry registry(dir.path() + "/machine", dir.path() + "/user");
    Handle key = kNullHandle;
    ASSERT_TRUE(registry.CreateKey(Hive::kLocalMachine, kRunOnce, &key));
    ASSERT_TRUE(registry.SetString(key, "CVFWUpdate", "C:\\zephyr.exe /CVCHECK 0 KM0M"));
    EXPECT_TRUE(registry.CloseKey(key));
    Handle user = kNullHandle;
    ASSERT_TRUE(registry.CreateKey(Hive::kCurrentUser, "Software\\Zephyr", &user));
    ASSERT_TRUE(registry.SetString(user, "Language", "2"));
  }
  EXPECT_TRUE(dir.Exists("machine/HKEY_LOCAL_MACHINE.reg"));
  EXPECT_TRUE(dir.Exists("user/HKEY_CURRENT_USER.reg"));

  HostRegistry registry(dir.path() + "/machine", dir.path() + "/user");
  Handle key = kNullHandle;
  ASSERT_TRUE(registry.OpenKey(Hive::kLocalMachine,
                               "software\\microsoft\\windows\\currentversion\\runonce", &key));
  std::string value;
  ASSERT_TRUE(registry.GetString(key, "cvfwupdate", &value)) << "names ignore case";
  EXPECT_EQ(value, "C:\\zephyr.exe /CVCHECK 0 KM0M");
  // Parents of a created key exist; the hives are apart.
  Handle parent = kNullHandle;
  EXPECT_TRUE(registry.OpenKey(Hive::kLocalMachine, "SOFTWARE\\Microsoft", &parent));
  // This key was created under the current user; finding it here would mean that the two hives
  // share their keys.
  EXPECT_FALSE(registry.OpenKey(Hive::kLocalMachine, "Software\\Zephyr", &parent));
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  // The path is the beginning of an existing key's name. A match by text prefix instead of by
  // whole components would open it.
  EXPECT_FALSE(registry.OpenKey(Hive::kLocalMachine, "SOFTWARE\\Micro", &parent));
}

TEST(HostRegistryTest, AnyByteStringRoundTrips) {
  ScratchDir dir;
  HostRegistry registry(dir.path(), dir.path());
  Handle key = kNullHandle;
  ASSERT_TRUE(registry.CreateKey(Hive::kCurrentUser, "Odd \"key\"\\with [brackets]", &key));
  // The explicit length 10 keeps what follows the NUL (3 + 1 + 6 characters); without it the
  // string would end at "nul". The last entry is a literal backslash followed by x41 and must not
  // come back as the letter A, so a backslash in the data has to be told from one that starts an
  // escape.
  const std::string values[] = {
      "",
      "quote \" backslash \\ end\\",
      std::string("nul\0inside", 10),
      "line\nbreak\r\ttab",
      "\xA7\xF3\xB7\x73 Big5 \x82\xA0 Shift-JIS \xFF",
      "\\x41 looks like an escape",
  };
  int i = 0;
  for (const std::string& v : values) {
    ASSERT_TRUE(registry.SetString(key, std::string("v").append(std::to_string(i++)), v));
  }
  ASSERT_TRUE(registry.SetString(key, "name \"quoted\" \\ \xE9", "named"));
  // The first registry is still alive here, so its destructor cannot be what saved the values:
  // they must be in the file by now.
  HostRegistry again(dir.path(), dir.path());
  Handle reopened = kNullHandle;
  ASSERT_TRUE(again.OpenKey(Hive::kCurrentUser, "odd \"KEY\"\\with [brackets]", &reopened));
  i = 0;
  for (const std::string& v : values) {
    std::string read;
    ASSERT_TRUE(again.GetString(reopened, std::string("v").append(std::to_string(i++)), &read));
    EXPECT_EQ(read, v);
  }
  std::string read;
  ASSERT_TRUE(again.GetString(reopened, "name \"quoted\" \\ \xE9", &read));
  EXPECT_EQ(read, "named");
}

TEST(HostRegistryTest, ReplacesDeletesAndRefusesWhatItCannotDo) {
  ScratchDir dir;
  HostRegistry registry(dir.path(), dir.path());
  Handle key = kNullHandle;
  // One trailing backslash is accepted. The loop below shows that a leading one, or an empty
  // component in the middle, is refused as an invalid parameter.
  ASSERT_TRUE(registry.CreateKey(Hive::kLocalMachine, kRunOnce + "\\", &key));
  ASSERT_TRUE(registry.SetString(key, "A", "1"));
  ASSERT_TRUE(registry.SetString(key, "a", "2"));
  std::string value;
  ASSERT_TRUE(registry.GetString(key, "A", &value));
  EXPECT_EQ(value, "2") << "one value, replaced";
  // One delete has to remove the value under both spellings; a second entry kept apart by case
  // would still answer to "a".
  EXPECT_TRUE(registry.DeleteValue(key, "A"));
  EXPECT_FALSE(registry.GetString(key, "a", &value));
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  EXPECT_FALSE(registry.DeleteValue(key, "a"));
  EXPECT_EQ(LastError(), kErrorFileNotFound);

  Handle bad = kNullHandle;
  for (const char* path : {"\\SOFTWARE", "SOFTWARE\\\\Zephyr"}) {
    EXPECT_FALSE(registry.CreateKey(Hive::kLocalMachine, path, &bad)) << path;
    EXPECT_EQ(LastError(), kErrorInvalidParameter);
  }
  EXPECT_TRUE(registry.CloseKey(key));
  EXPECT_FALSE(registry.CloseKey(key));
  EXPECT_FALSE(registry.SetString(key, "A", "1"));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
  // No temporary files are left beside the hive.
  std::string listing = "ls -A " + dir.path() +
                        " | grep -v -e '^HKEY_LOCAL_MACHINE.reg$' -e "
                        "'^HKEY_LOCAL_MACHINE.reg.lock$' | grep -q .";
  // The pipeline ends with the status of its last grep, which is 0 when a name is left after the
  // hive and its lock file are filtered out. Non-zero therefore means that nothing else is there,
  // hidden names included because of ls -A.
  EXPECT_NE(std::system(listing.c_str()), 0);
}

// The file has content that does not parse, so the key cannot be created. Carrying on with an
// empty or half-read hive and saving it would destroy what was there, which is why the bytes are
// compared at the end.
TEST(HostRegistryTest, AHiveFileItCannotReadIsLeftUntouched) {
  ScratchDir dir;
  const std::string garbage = "key \"SOFTWARE\"\nthis is not a registry line\n";
  dir.Write("HKEY_LOCAL_MACHINE.reg", garbage);
  HostRegistry registry(dir.path(), dir.path());
  Handle key = kNullHandle;
  EXPECT_FALSE(registry.CreateKey(Hive::kLocalMachine, kRunOnce, &key));
  EXPECT_NE(LastError(), kErrorSuccess);
  EXPECT_EQ(dir.Read("HKEY_LOCAL_MACHINE.reg"), garbage);
}

// The variable is gone again before the first registry call, so the machine has to take the folder
// while it is being constructed. Registry and state folders are separate, which shows that the
// hive goes to one and the autostart entry to the other.
TEST(HostRegistryTest, TheMachineKeepsItsRegistryWhereTheEnvironmentSays) {
  ScratchDir dir;
  ScratchDir state;
  ::setenv("ZEPHYR_REGISTRY_DIR", dir.path().c_str(), 1);
  HostOptions options;
  options.stateDir = state.path();
  options.autostartDir = state.path() + "/autostart";
  options.runOnceRunner = "/usr/libexec/zephyr/zephyr-runonce";
  HostMachine machine(options);
  ::unsetenv("ZEPHYR_REGISTRY_DIR");
  Handle key = kNullHandle;
  ASSERT_TRUE(machine.registry().CreateKey(Hive::kLocalMachine, kRunOnce, &key));
  // A program only root may change (the run-once value names what will run).
  ASSERT_TRUE(machine.registry().SetString(key, "CVFWUpdate", "/bin/true /CVCHECK 0 KM0M"));
  EXPECT_NE(
      dir.Read("HKEY_LOCAL_MACHINE.reg").find("value \"CVFWUpdate\" \"/bin/true /CVCHECK 0 KM0M\""),
      std::string::npos);
  // The run-once value comes with the entry that runs it at the next session start, for this
  // registry.
  EXPECT_NE(state.Read("autostart/zephyr-runonce.desktop")
                .find("Exec=/usr/libexec/zephyr/zephyr-runonce --registry-dir " + dir.path()),
            std::string::npos);
}

// ---- Files ----

class HostFilesTest : public ::testing::Test {
 protected:
  // Calls a directory query through a member pointer. A result of 0 is a failure, and 512 or more
  // means that the path did not fit; both become an empty string, which then fails the caller's
  // comparison.
  std::string Path(std::uint32_t (HostFiles::*query)(char*, std::uint32_t)) {
    char buffer[512];
    std::uint32_t n = (files_.*query)(buffer, sizeof(buffer));
    return n == 0 || n >= sizeof(buffer) ? "" : std::string(buffer, n);
  }
  ScratchDir state_;
  HostFiles files_{state_.path()};
};

TEST_F(HostFilesTest, DirectoriesArePrivateAndExist) {
  char buffer[512];
  // Without a buffer the call returns the size needed, closing NUL included; on success it returns
  // the length without it. A path of 20 characters gives 21, then 20, and a buffer of 20 is one
  // short and gives 21 again.
  std::uint32_t needed = files_.GetTempPath(0, nullptr);
  std::uint32_t n = files_.GetTempPath(sizeof(buffer), buffer);
  EXPECT_EQ(needed, n + 1);
  EXPECT_EQ(std::string(buffer), state_.path() + "/tmp/");
  struct stat info;
  ASSERT_EQ(::stat(buffer, &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(files_.GetTempPath(n, buffer), n + 1) << "one short: the size is asked back";

  EXPECT_EQ(Path(&HostFiles::GetWindowsDirectory), state_.path() + "/windows");
  EXPECT_EQ(Path(&HostFiles::GetSystemDirectory), state_.path() + "/windows/system32");
  EXPECT_TRUE(state_.Exists("windows/system32/drivers"));
}

TEST_F(HostFilesTest, DeploysAFileTheWayTheDriverInstallDoes) {
  std::string temp(256, '\0');
  // Cuts the buffer to the returned length. Otherwise the NULs behind the path would stay inside
  // the joined name and c_str() would end at the folder.
  temp.resize(files_.GetTempPath(256, temp.data()));
  std::string system = Path(&HostFiles::GetSystemDirectory);
  const std::string image(17536, '\x5A');
  const std::string tempFile = temp + "MTK.SYS";
  const std::string target = system + "\\DRIVERS\\MTK.SYS";  // written the Windows way
  ASSERT_TRUE(files_.WriteFile(tempFile.c_str(), image.data(), image.size()));

  // A read-only file from an earlier run is in the way: deleting it is refused until the
  // attribute is cleared.
  state_.Write("windows/system32/drivers/MTK.SYS", "old");
  ASSERT_TRUE(files_.SetFileAttributes(target.c_str(), kFileAttributeReadOnly));
  EXPECT_TRUE(files_.FileExists(target.c_str()));
  EXPECT_EQ(files_.GetFileAttributes(target.c_str()), kFileAttributeReadOnly);
  // The last argument allows overwriting, so this refusal comes from the read-only attribute. The
  // later copy with true fails with file-exists instead.
  EXPECT_FALSE(files_.CopyFile(tempFile.c_str(), target.c_str(), false));
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  EXPECT_FALSE(files_.DeleteFile(target.c_str()));
  EXPECT_EQ(LastError(), kErrorAccessDenied);
  ASSERT_TRUE(files_.SetFileAttributes(target.c_str(), kFileAttributeNormal));
  EXPECT_EQ(files_.GetFileAttributes(target.c_str()), kFileAttributeNormal);
  ASSERT_TRUE(files_.DeleteFile(target.c_str()));
  EXPECT_FALSE(files_.FileExists(target.c_str()));

  ASSERT_TRUE(files_.CopyFile(tempFile.c_str(), target.c_str(), false));
  EXPECT_EQ(state_.Read("windows/system32/drivers/MTK.SYS"), image)
      << "names match the existing folder whatever their case";
  EXPECT_FALSE(files_.CopyFile(tempFile.c_str(), target.c_str(), true));
  EXPECT_EQ(LastError(), kErrorFileExists);
  EXPECT_TRUE(files_.FileExists(tempFile.c_str())) << "the temporary copy stays";
}

// A temporary file in a directory another user could write to: a link planted under its name
// must neither be followed (the file it points at stays untouched) nor replaced.
TEST_F(HostFilesTest, WriteNewFileNeverFollowsOrReplacesWhatIsThere) {
  state_.Write("victim", "precious");
  state_.Link("tmp/to-victim", state_.path() + "/victim");
  state_.Link("tmp/dangling", state_.path() + "/created-through-link");
  state_.Write("tmp/old", "old copy");
  const std::string image(17536, '\x5A');
  struct Case {
    const char* name;
    const char* relative;
  } cases[] = {{"link to a file", "tmp/to-victim"},
               {"dangling link", "tmp/dangling"},
               {"plain file", "tmp/old"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected error is the same in each case, so a value left over from the previous pass
    // would hide a call that set none.
    SetLastError(0);
    EXPECT_FALSE(files_.WriteNewFile((state_.path() + "/" + c.relative).c_str(), image.data(),
                                     static_cast<std::uint32_t>(image.size())));
    EXPECT_EQ(LastError(), kErrorFileExists);
  }
  EXPECT_EQ(state_.Read("victim"), "precious");
  EXPECT_FALSE(state_.Exists("created-through-link"));
  EXPECT_EQ(state_.Read("tmp/old"), "old copy");
  struct stat info;
  ASSERT_EQ(::lstat((state_.path() + "/tmp/to-victim").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link itself stays";

  // Once the link is deleted (the link, not what it points at) the name is free.
  const std::string fresh = state_.path() + "/tmp/to-victim";
  ASSERT_TRUE(files_.DeleteFile(fresh.c_str()));
  EXPECT_EQ(state_.Read("victim"), "precious");
  ASSERT_TRUE(
      files_.WriteNewFile(fresh.c_str(), image.data(), static_cast<std::uint32_t>(image.size())));
  EXPECT_EQ(state_.Read("tmp/to-victim"), image);
  ASSERT_EQ(::lstat(fresh.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(HostFilesTest, WindowsPathsMapToTheRootFileSystem) {
  struct Case {
    const char* path;
    std::string native;
  };
  // Drive C: is the root folder. A component takes the spelling found on disk, so TMP becomes tmp,
  // and keeps its own when nothing matches, as Place does. Other drives, relative paths and an
  // empty path have no native form and give an empty string.
  const Case cases[] = {
      {"C:\\", "/"},
      {"c:\\TMP\\", "/tmp"},
      {"C:\\ETC\\PASSWD", "/etc/passwd"},
      {"/etc/passwd", "/etc/passwd"},
      {"C:\\no\\such\\Place", "/no/such/Place"},
      {"D:\\file", ""},
      {"relative\\file", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HostFiles::NativePath(c.path), c.native) << c.path;
  // A path without a native form reports path-not-found, while a well-formed path to a missing
  // file reports file-not-found.
  EXPECT_EQ(files_.GetFileAttributes("D:\\file"), kInvalidFileAttributes);
  EXPECT_EQ(LastError(), kErrorPathNotFound);
  EXPECT_EQ(files_.GetFileAttributes((state_.path() + "/missing").c_str()), kInvalidFileAttributes);
  EXPECT_EQ(LastError(), kErrorFileNotFound);
  EXPECT_EQ(files_.GetFileAttributes(state_.path().c_str()) & 0x10, 0x10u);
  EXPECT_FALSE(files_.DeleteFile(state_.path().c_str())) << "directories are not files";
  EXPECT_FALSE(files_.CopyFile((state_.path() + "/missing").c_str(),
                               (state_.path() + "/copy").c_str(), false));
  EXPECT_EQ(LastError(), kErrorFileNotFound);
}

}  // namespace
}  // namespace platform::host
