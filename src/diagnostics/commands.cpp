#include "diagnostics/commands.hpp"

#include <string>

#include "command/command.hpp"
#include "diagnostics/feedback.hpp"
#include "diagnostics/key_check.hpp"
#include "security/key_manager.hpp"

namespace quil::diagnostics {

void register_commands(CommandTable& table) {
  table.when_done("send_feedback", kSecrets, [](CallContext& c) {
    auto& keychain = c.state<security::KeyManagerState>("keychain");
    auto [feedback_type, message] = c.args<std::string, std::string>("feedbackType", "message");
    return cmd::send_feedback(keychain, feedback_type, message);
  });
  // A request to an outside service: never on the caller's thread.
  table.when_done("test_api_key", kSecrets, [](CallContext& c) {
    auto& keychain = c.state<security::KeyManagerState>("keychain");
    return test_api_key(keychain, c.arg<std::string>("name"));
  });
}

}  // namespace quil::diagnostics
