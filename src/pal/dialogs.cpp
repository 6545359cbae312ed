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

}  // namespace quil::pal
