// A terminal session for tests: the terminal front-end with its input taken from a string and
// its transcript captured into a string. docs/terminal.md describes the transcript and the
// answers.
//
//   TEST(Startup, NoFirmware) {
//     ui::testing::TextSession session("OK\n");
//     ui::App().CreateForm<TZephyrMain>(&ZephyrMain);
//     session.Run();
//     EXPECT_THAT(session.Transcript(), HasSubstr("No F/W in executable !"));
//   }
//
// Without an installed machine the session installs a FakeMachine of its own (speed 1) for
// its lifetime. The destructor resets the application.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/machine.h"

namespace ui::testing {

class TextSession {
 public:
  // `input`: the user's answers, one per line. `args`: the command line (args[0] the program
  // path; "zephyr" when empty).
  explicit TextSession(std::string input, std::vector<std::string> args = {});
  ~TextSession();
  TextSession(const TextSession&) = delete;
  TextSession& operator=(const TextSession&) = delete;

  // Appends answers to the input still unread.
  void AddInput(const std::string& more);
  // Runs the application's loop until Terminate (Application::Run, which then frees the
  // forms).
  void Run();
  // Everything printed so far.
  std::string Transcript() const;
  // Everything printed since the last call.
  std::string TakeTranscript();
  // The machine in use (the session's own FakeMachine or the one installed before).
  platform::Machine& machine();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ui::testing
