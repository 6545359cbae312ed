#include "diagnostics/commands.hpp"

#include <string>

#include "command/command.hpp"
#include "diagnostics/feedback.hpp"
#include "security/key_manager.hpp"

namespace quil::diagnostics {

void register_commands(CommandTable& table) {
  table.when_done("send_feedback", kSecrets, [](CallContext& c) {
    auto& keychain = c.state<security::KeyManagerState>("keychain");
    auto [feedback_type, message] = c.args<std::string, std::string>("feedbackType", "message");
    return cmd::send_feedback(keychain, feedback_type, message);
  });
}

}  // namespace quil::diagnostics
