#include "automation/commands.hpp"

namespace quil::automation {

namespace cmd {

CommandResult automation_test_webhook(std::string_view url, std::string_view secret, const WebhookDelivery& delivery) {
  auto sent = send_webhook(url, secret, sample_payload(), delivery);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return OrderedJson(nullptr);
}

CommandResult generate_webhook_secret() { return OrderedJson(generate_secret()); }

}  // namespace cmd

void register_commands(CommandTable& table) {
  // A delivery may wait twice the 15-second time-out on a slow receiver:
  // it runs beside every other call, touching nothing of theirs.
  table.when_done("automation_test_webhook", kNothing, [](CallContext& c) {
    auto [url, secret] = c.args<std::string, std::string>("url", "secret");
    return cmd::automation_test_webhook(url, secret);
  });
  table.at_once("generate_webhook_secret", kNothing, [](CallContext&) { return cmd::generate_webhook_secret(); });
}

}  // namespace quil::automation
