// A command line as Windows splits it for a program it starts: what the run-once runners do
// with a registry value before they start the program it names, without a shell.
#pragma once

#include <string>
#include <vector>

namespace runonce {

// Splits `line` into arguments by the rules of the Windows C runtime:
// - the program name (argument 0) runs to the first blank or tab outside double quotes; its
//   double quotes only switch quoting on and off, and backslashes in it are plain characters;
// - the other arguments are separated by blanks and tabs outside double quotes; a double quote
//   starts or ends quoting; "" inside quotes is one literal quote (quoting goes on);
// - 2n backslashes before a quote give n backslashes and the quote keeps its meaning, 2n + 1
//   give n backslashes and a literal quote; other backslashes are plain characters.
// An empty or all-blank line gives no arguments.
std::vector<std::string> SplitCommandLine(const std::string& line);

}  // namespace runonce
