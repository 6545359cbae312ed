#include "shell/dialogs.hpp"

namespace quil::shell {
namespace {

class HeadlessDialogs final : public Dialogs {
 public:
  std::expected<std::string, std::string> message(const MessageDialog&) override { return fail(); }
  std::expected<std::vector<std::string>, std::string> open(const OpenDialog&) override { return fail(); }
  std::expected<std::optional<std::string>, std::string> save(const SaveDialog&) override { return fail(); }

 private:
  static std::unexpected<std::string> fail() { return std::unexpected(std::string(kDialogsNeedDisplay)); }
};

}  // namespace

std::shared_ptr<Dialogs> make_headless_dialogs() { return std::make_shared<HeadlessDialogs>(); }

}  // namespace quil::shell
