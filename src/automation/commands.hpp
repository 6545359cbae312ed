// The automation commands the pages call.
#pragma once

#include "automation/webhook.hpp"
#include "command/command.hpp"

namespace quil::automation {

void register_commands(CommandTable& table);

namespace cmd {

// Sends sample_payload() to url signed with secret, both exactly as given
// (an empty secret signs with an empty key). null on success, else the
// text of send_webhook. Blocks for the delivery.
CommandResult automation_test_webhook(std::string_view url, std::string_view secret,
                                      const WebhookDelivery& delivery = {});

// A new secret from generate_secret(). Never fails.
CommandResult generate_webhook_secret();

}  // namespace cmd

}  // namespace quil::automation
