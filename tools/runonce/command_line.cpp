/*
 * One index moves left to right through the line, first over the program name and then over the
 * arguments, in two loops because a backslash can escape a quote only in the second.
 */
#include "tools/runonce/command_line.h"

namespace runonce {
namespace {

bool Blank(char c) {
  return c == ' ' || c == '\t';
}

}  // namespace

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n && Blank(line[i])) ++i;
  if (i == n) return args;

  // The program name: quotes only switch quoting on and off; backslashes are plain.
  std::string program;
  bool quotedName = false;
  while (i < n && (quotedName || !Blank(line[i]))) {
    if (line[i] == '"') {
      quotedName = !quotedName;
    } else {
      program += line[i];
    }
    ++i;
  }
  // Pushed even when empty: a line starting with "" and a blank gives an empty argument 0, so
  // callers check args[0] too.
  args.push_back(std::move(program));

  // The arguments.
  while (true) {
    while (i < n && Blank(line[i])) ++i;
    if (i == n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !Blank(line[i]))) {
      if (line[i] == '\\') {
        std::size_t backslashes = 0;
        while (i < n && line[i] == '\\') {
          ++backslashes;
          ++i;
        }
        // Three backslashes and a quote append one backslash and a literal quote; after two, the
        // quote stays at i and the next pass toggles quoting.
        if (i < n && line[i] == '"') {
          arg.append(backslashes / 2, '\\');
          if (backslashes % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          arg.append(backslashes, '\\');
        }
        continue;
      }
      if (line[i] == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
        continue;
      }
      arg += line[i++];
    }
    // A bare "" arrives here as an empty argument and is kept.
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace runonce
