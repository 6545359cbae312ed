// 「接続テスト」 of the settings page: whether a saved service key is
// accepted by its service, asked through that service's own client with
// the cheapest call it offers that needs the key (a list of its models, or
// the account). The key goes
// in a header, never in the address; the service's address honours the
// same QUIL_<SERVICE>_BASE_URL override as the service's own client.
// Blocking (one request, 15 s at most); safe from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"

#include "security/key_manager.hpp"

namespace quil::diagnostics {

struct KeyCheck {
  bool ok = false;
  std::string message;  // Japanese, for the user
};

// The answer for one key name ("elevenlabs_api_key", "openai_api_key",
// "gemini_api_key", "anthropic_api_key", "soniox_api_key"), given the
// key's value (none: not set). "Unknown API key: <name>" for any other
// name.
std::expected<KeyCheck, std::string> check_api_key(std::string_view name, const std::optional<std::string>& key);

// test_api_key {name} -> {"ok": bool, "message": text}. The key manager is
// held only while the key is read, not during the request.
CommandResult test_api_key(security::KeyManagerState& keys, std::string_view name);

}  // namespace quil::diagnostics
