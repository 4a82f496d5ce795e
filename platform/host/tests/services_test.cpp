// Clock, locale and random numbers of the Linux machine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/host/host_services.h"

namespace platform::host {
namespace {

TEST(HostClockTest, CountsNanosecondsAndSleepsAtLeastAsLongAsAsked) {
  HostClock clock;
  std::int64_t frequency = 0;
  ASSERT_TRUE(clock.QueryPerformanceFrequency(&frequency));
  EXPECT_EQ(frequency, 1000000000);
  std::int64_t before = 0, after = 0;
  ASSERT_TRUE(clock.QueryPerformanceCounter(&before));
  EXPECT_GT(before, 0) << "0 means a stopped timer to its users";
  auto start = std::chrono::steady_clock::now();
  // Sleep is timed with steady_clock as well as with the counter, so a scale error shared by both
  // methods of HostClock would not go unnoticed.
  clock.Sleep(30);
  auto slept = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(clock.QueryPerformanceCounter(&after));
  EXPECT_GE(slept, std::chrono::milliseconds(30));
  // 30 ms at 1000000000 ticks a second are 30000000 ticks.
  EXPECT_GE(after - before, 30000000);
  EXPECT_EQ(clock.RealNanos(123456789), 123456789);
}

TEST(HostClockTest, EventsKeepTheirResetKind) {
  HostClock clock;
  // The first argument asks for manual reset, the second for the starting state: manual starts
  // unsignalled, automatic signalled.
  Handle manual = clock.CreateEvent(true, false);
  Handle automatic = clock.CreateEvent(false, true);
  ASSERT_NE(manual, kNullHandle);
  ASSERT_NE(automatic, kNullHandle);
  EXPECT_NE(manual, automatic);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(clock.WaitForSingleObject(manual, 40), kWaitTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_TRUE(clock.SetEvent(manual));
  // A time-out of 0 only looks at the state and does not block.
  EXPECT_EQ(clock.WaitForSingleObject(manual, 0), kWaitObject0);
  EXPECT_EQ(clock.WaitForSingleObject(manual, 0), kWaitObject0) << "stays signalled";
  EXPECT_TRUE(clock.ResetEvent(manual));
  EXPECT_EQ(clock.WaitForSingleObject(manual, 0), kWaitTimeout);

  EXPECT_EQ(clock.WaitForSingleObject(automatic, 0), kWaitObject0);
  EXPECT_EQ(clock.WaitForSingleObject(automatic, 0), kWaitTimeout) << "one wait consumed it";

  EXPECT_TRUE(clock.CloseEvent(manual));
  // After closing, the handle is dead for each call: a second close and SetEvent return false, and
  // a wait gives kWaitFailed instead of a time-out.
  EXPECT_FALSE(clock.CloseEvent(manual));
  EXPECT_FALSE(clock.SetEvent(manual));
  EXPECT_EQ(LastError(), kErrorInvalidHandle);
  EXPECT_EQ(clock.WaitForSingleObject(manual, 0), kWaitFailed);
  EXPECT_TRUE(clock.CloseEvent(automatic));
}

TEST(HostLocaleTest, CodePageFollowsTheLanguageOfTheLocale) {
  struct Case {
    const char* name;
    std::uint32_t codePage;
  };
  // The encoding after the dot has no effect. Chinese depends on the territory: TW and HK give
  // 950, CN falls back to 1252. "ja" is enough by itself, while "jv_ID" shows that the first
  // letter is not.
  const Case cases[] = {
      {"zh_TW.UTF-8", 950},  {"zh_TW", 950},       {"zh_HK.Big5-HKSCS", 950},
      {"zh_CN.UTF-8", 1252}, {"ja_JP.UTF-8", 932}, {"ja", 932},
      {"jv_ID", 1252},       {"C", 1252},          {"en_US.UTF-8", 1252},
      {"POSIX", 1252},       {"", 1252},           {nullptr, 1252},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnsiCodePageForLocale(c.name), c.codePage) << (c.name ? c.name : "(null)");
  }
}

TEST(HostLocaleTest, TheMachineTakesItsCodePageFromTheEnvironment) {
  struct Case {
    const char* all;
    const char* ctype;
    const char* lang;
    std::uint32_t codePage;
  };
  // LC_ALL goes before LC_CTYPE, and that before LANG. An empty LC_ALL counts as not set, so in
  // the fourth row LANG decides and gives 950.
  const Case cases[] = {
      {nullptr, nullptr, "ja_JP.UTF-8", 932},
      {nullptr, "zh_TW.UTF-8", "ja_JP.UTF-8", 950},
      {"en_US.UTF-8", "zh_TW.UTF-8", "ja_JP.UTF-8", 1252},
      {"", nullptr, "zh_HK.UTF-8", 950},
      {nullptr, nullptr, nullptr, 1252},
  };
  const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
  // The values are copied, because setenv and unsetenv may invalidate the pointers that getenv
  // returned.
  std::vector<std::pair<const char*, std::string>> saved;
  for (const char* name : names) {
    if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
  }
  for (const Case& c : cases) {
    const char* values[] = {c.all, c.ctype, c.lang};
    for (int i = 0; i < 3; ++i) {
      if (values[i] == nullptr) {
        ::unsetenv(names[i]);
      } else {
        ::setenv(names[i], values[i], 1);
      }
    }
    // Created after the variables are set, so each row has a locale that has seen its own
    // environment.
    HostLocale locale;
    EXPECT_EQ(locale.AnsiCodePage(), c.codePage) << (c.lang ? c.lang : "");
  }
  // Clearing all three first leaves those that were not set at the start unset; the saved ones are
  // then put back.
  for (const char* name : names) ::unsetenv(name);
  for (const auto& [name, value] : saved) ::setenv(name, value.c_str(), 1);
}

TEST(HostLocaleTest, ComparesWithTheUsersCollation) {
  HostLocale locale;
  struct Case {
    const char* a;
    int lengthA;
    const char* b;
    int lengthB;
    int expected;
  };
  // A length of -1 means up to the terminating zero, other lengths count characters: "#FLSxyz"
  // with 4 compares as "#FLS". A prefix sorts before the longer string.
  const Case cases[] = {
      {"#FLS", -1, "#FLS", -1, kCstrEqual},
      {"#FLSxyz", 4, "#FLS", -1, kCstrEqual},
      {"#FLS", 4, "#FLSxyz", 4, kCstrEqual},
      {"KM01", -1, "KM02", -1, kCstrLessThan},
      {"KM02", -1, "KM01", -1, kCstrGreaterThan},
      {"KM0", -1, "KM01", -1, kCstrLessThan},
      {"", -1, "", -1, kCstrEqual},
      {"abc", 0, "", -1, kCstrEqual},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(locale.CompareString(c.a, c.lengthA, c.b, c.lengthB), c.expected)
        << c.a << " / " << c.b;
  }
  // 0 is the failure value and none of the comparison results. A null string and a negative length
  // other than -1 are both refused.
  EXPECT_EQ(locale.CompareString(nullptr, -1, "a", -1), 0);
  EXPECT_EQ(LastError(), kErrorInvalidParameter);
  EXPECT_EQ(locale.CompareString("a", -2, "a", -1), 0);
}

TEST(HostRandomTest, GivesTheRuntimeLibrarysSequence) {
  HostRandom random;
  // The runtime's sequence for seed 1, the state before any seeding.
  const int expected[] = {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358, 26962, 24464};
  // A new thread starts from the unseeded state even if the main thread has been seeded before.
  // Joining at once keeps the captured references valid.
  std::thread([&] {
    for (int value : expected) EXPECT_EQ(random.Next(), value);
  }).join();
  random.Seed(1);
  for (int value : expected) EXPECT_EQ(random.Next(), value);
  // Seeding again with the same number must restart the sequence, so the first value repeats.
  random.Seed(12345);
  int first = random.Next();
  random.Seed(12345);
  EXPECT_EQ(random.Next(), first);
  EXPECT_GE(first, 0);
  EXPECT_LE(first, 0x7FFF);
  std::uint32_t now = random.TimeSeconds();
  EXPECT_GT(now, 1700000000u);
}

}  // namespace
}  // namespace platform::host
