#include "pal/dialogs.hpp"

namespace quil::pal {
namespace {

class HeadlessDialogs final : public Dialogs {
 public:
  explicit HeadlessDialogs(std::vector<std::string> open_answer) : open_answer_(std::move(open_answer)) {}
  std::expected<std::string, std::string> message(const MessageDialog&) override { return fail(); }
  std::expected<std::vector<std::string>, std::string> open(const OpenDialog&) override {
    if (open_answer_.empty()) return fail();
    return open_answer_;
  }
  std::expected<std::optional<std::string>, std::string> save(const SaveDialog&) override { return fail(); }

 private:
  static std::unexpected<std::string> fail() { return std::unexpected(std::string(kDialogsNeedDisplay)); }
  std::vector<std::string> open_answer_;
};

}  // namespace

std::shared_ptr<Dialogs> make_headless_dialogs(std::vector<std::string> open_answer) {
  return std::make_shared<HeadlessDialogs>(std::move(open_answer));
}

std::expected<std::string, std::string> FakeDialogs::message(const MessageDialog& dialog) {
  std::lock_guard lock(mutex_);
  messages_.push_back(dialog);
  return message_answer_;
}

std::expected<std::vector<std::string>, std::string> FakeDialogs::open(const OpenDialog& dialog) {
  std::lock_guard lock(mutex_);
  opens_.push_back(dialog);
  return open_answer_;
}

std::expected<std::optional<std::string>, std::string> FakeDialogs::save(const SaveDialog& dialog) {
  std::lock_guard lock(mutex_);
  saves_.push_back(dialog);
  return save_answer_;
}

void FakeDialogs::answer_message(std::expected<std::string, std::string> answer) {
  std::lock_guard lock(mutex_);
  message_answer_ = std::move(answer);
}

void FakeDialogs::answer_open(std::expected<std::vector<std::string>, std::string> answer) {
  std::lock_guard lock(mutex_);
  open_answer_ = std::move(answer);
}

void FakeDialogs::answer_save(std::expected<std::optional<std::string>, std::string> answer) {
  std::lock_guard lock(mutex_);
  save_answer_ = std::move(answer);
}

std::vector<MessageDialog> FakeDialogs::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<OpenDialog> FakeDialogs::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

std::vector<SaveDialog> FakeDialogs::saves() const {
  std::lock_guard lock(mutex_);
  return saves_;
}

}  // namespace quil::pal
