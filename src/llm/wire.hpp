// Small helpers the language-model clients share for reading service
// replies. Internal to quil::llm; pure and thread-safe.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "llm/provider.hpp"

namespace quil::llm::wire {

// The base address of a service: the environment override or the default.
// A bad override is logged (naming the variable only) and gives nullopt.
std::optional<std::string> service_base_url(std::string_view env_name, std::string_view default_url);

// The value of an environment variable that is set and valid UTF-8 (an
// empty value counts as set).
std::optional<std::string> env_text(const char* name);

// "error"."message" of an error body (its first kQuotedErrorChars
// characters), or "HTTP <status> <reason>".
extern const size_t kQuotedErrorChars;
std::string error_message(std::string_view body, int status);

// The member key of object, which must be present and an array:
// "missing field `key`" or "invalid type: <what>, expected a sequence".
std::expected<const nlohmann::json*, std::string> required_array(const nlohmann::json& object, std::string_view key);
// The same for a member that must be an object ("expected a map").
std::expected<const nlohmann::json*, std::string> required_object(const nlohmann::json& object, std::string_view key);

// The decoded body of a provider call's success answer. A transport failure
// is converted (LlmError::from), 429 is RateLimited without a wait, any
// other failure status ApiError with the whole body; a body that is not
// JSON is `undecodable` (Other or ParseError) with the reader's text.
LlmResult<nlohmann::json> json_reply(std::expected<http::Response, http::Error> response,
                                     LlmError::Kind undecodable);

// The member key of value when value is an object that has it, else null.
const nlohmann::json* member(const nlohmann::json* value, std::string_view key);

// Whole milliseconds since start on the steady clock.
long long elapsed_ms(std::chrono::steady_clock::time_point start);

// A JSON document written back compactly, cut to its first 300 characters.
std::string compact_head(const nlohmann::json& value);

}  // namespace quil::llm::wire
