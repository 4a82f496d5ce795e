// The terminal test session: input from a string, transcript into a string.
#include "ui/testing/text_session.h"

#include <mutex>

#include "platform/testing/fake_machine.h"
#include "ui/application.h"
#include "ui/text/text_frontend.h"

namespace ui::testing {

// The input, mutex and transcript are shared with the front-end, whose callback may hold them
// longer than this struct exists. Members are destroyed in reverse order, so scoped goes before
// the machine it points to.
struct TextSession::Impl {
  std::shared_ptr<TextInput> input = std::make_shared<TextInput>();
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> transcript = std::make_shared<std::string>();
  // How much of the transcript TakeTranscript has already handed out.
  std::size_t taken = 0;
  std::unique_ptr<platform::testing::FakeMachine> machine;
  std::unique_ptr<platform::testing::ScopedMachine> scoped;
};

TextSession::TextSession(std::string input, std::vector<std::string> args)
    : impl_(std::make_unique<Impl>()) {
  if (!platform::Installed()) {
    impl_->machine = std::make_unique<platform::testing::FakeMachine>();
    impl_->scoped = std::make_unique<platform::testing::ScopedMachine>(impl_->machine.get());
  }
  App().Reset();
  impl_->input->Append(input);
  TextOptions options;
  options.input = impl_->input;
  // The callback captures copies of the shared pointers, not the session, so it does not depend on
  // the session's lifetime.
  auto mutex = impl_->mutex;
  auto transcript = impl_->transcript;
  options.output = [mutex, transcript](const std::string& text) {
    std::lock_guard<std::mutex> lock(*mutex);
    *transcript += text;
  };
  if (args.empty()) args.emplace_back("zephyr");
  App().InitializeWith(MakeTextFrontEnd(std::move(options)), std::move(args));
}

// The body runs before impl_ is destroyed, so the application is reset while the session's own
// machine still exists.
TextSession::~TextSession() {
  App().Reset();
}

void TextSession::AddInput(const std::string& more) {
  impl_->input->Append(more);
}

void TextSession::Run() {
  App().Run();
}

std::string TextSession::Transcript() const {
  std::lock_guard<std::mutex> lock(*impl_->mutex);
  return *impl_->transcript;
}

// With 10 characters printed and 4 taken earlier, this returns the last 6 and sets taken to 10.
// Transcript() still returns all 10.
std::string TextSession::TakeTranscript() {
  std::lock_guard<std::mutex> lock(*impl_->mutex);
  std::string part = impl_->transcript->substr(impl_->taken);
  impl_->taken = impl_->transcript->size();
  return part;
}

platform::Machine& TextSession::machine() {
  return platform::Current();
}

}  // namespace ui::testing
