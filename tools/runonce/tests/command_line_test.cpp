// Splitting a run-once command line by the Windows rules.
#include "tools/runonce/command_line.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct SplitCase {
  const char* line;
  std::vector<std::string> args;
};

const SplitCase kCases[] = {
    // The entry of the wizard, plain and with a quoted program path.
    {"C:\\Tools\\upd.exe /CVCHECK 1 ABCD", {"C:\\Tools\\upd.exe", "/CVCHECK", "1", "ABCD"}},
    {"\"/opt/My Tools/upd\" /CVCHECK 0 KM0M", {"/opt/My Tools/upd", "/CVCHECK", "0", "KM0M"}},
    // Unquoted, the blank ends the program: "/opt/My" would be run.
    {"/opt/My Tools/upd /CVCHECK 0 KM0M", {"/opt/My", "Tools/upd", "/CVCHECK", "0", "KM0M"}},
    {"\"C:\\Program Files\\upd.exe\" /CVCHECK 0 KM0M",
     {"C:\\Program Files\\upd.exe", "/CVCHECK", "0", "KM0M"}},
    // Blanks and tabs between arguments, around the line.
    {"  prog \t a   b\t", {"prog", "a", "b"}},
    {"", {}},
    {" \t ", {}},
    // The program name: backslashes are plain, quotes only switch quoting.
    {"C:\\dir\\\"x y\" z", {"C:\\dir\\x y", "z"}},
    {"\"a b\"c d", {"a bc", "d"}},
    {"\"unterminated name", {"unterminated name"}},
    // Quotes and backslashes in the arguments.
    {"p \"a b\" c", {"p", "a b", "c"}},
    {"p a\"b c\"d", {"p", "ab cd"}},
    {"p \"\"", {"p", ""}},
    {"p \"a\"\"b\"", {"p", "a\"b"}},
    {"p \\\"a", {"p", "\"a"}},
    {"p \\\\\"a b\"", {"p", "\\a b"}},
    {"p \\\\\\\"a", {"p", "\\\"a"}},
    {"p a\\\\b", {"p", "a\\\\b"}},
    {"p a\\", {"p", "a\\"}},
    {"p \"a\\\" b\"", {"p", "a\" b"}},
    {"p \"open to the end", {"p", "open to the end"}},
};

TEST(SplitCommandLine, WindowsRules) {
  for (const SplitCase& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(runonce::SplitCommandLine(c.line), c.args);
  }
}

}  // namespace
