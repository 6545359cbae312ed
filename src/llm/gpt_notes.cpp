#include "llm/gpt_notes.hpp"

#include <fmt/format.h>

#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "llm/notes_prompt.hpp"
#include "llm/wire.hpp"
#include "security/key_manager.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/json_writer.hpp"

namespace quil::llm {

namespace {

constexpr uint64_t kGptTimeoutSecs = 180;
constexpr uint32_t kMaxCompletionTokens = 20000;
constexpr double kGptInputUsdPerMillion = 2.5;
constexpr double kGptOutputUsdPerMillion = 15.0;

std::shared_ptr<spdlog::logger> gpt_notes_log() { return util::logger("quil::llm::gpt_notes"); }

uint64_t gpt_usage_count(const nlohmann::json& usage, const char* key) {
  auto it = usage.find(key);
  return it != usage.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

}  // namespace

GptNotesClient::GptNotesClient(std::string api_key, std::string model, std::string reasoning_effort,
                               std::string base_url, http::Client http)
    : api_key_(std::move(api_key)),
      model_(std::move(model)),
      reasoning_effort_(std::move(reasoning_effort)),
      base_url_(std::move(base_url)),
      http_(std::move(http)) {}

std::expected<GptNotesClient, std::string> GptNotesClient::create(std::string api_key, std::optional<std::string> model,
                                                                  std::optional<std::string> effort) {
  auto base = http::base_url("QUIL_OPENAI_BASE_URL", kOpenAiDefaultBaseUrl);
  if (!base) return std::unexpected(base.error());
  return GptNotesClient(std::move(api_key), model.value_or("gpt-5.6-luna"), effort.value_or("low"), std::move(*base),
                        http::client(kGptTimeoutSecs));
}

std::expected<GptNotesClient, CommandError> GptNotesClient::from_keychain_or_env(
    const security::KeyManager& keychain) {
  auto key = keychain.get_key("openai_api_key");
  if (!key) return std::unexpected("OpenAI API key keychain lookup failed: " + key.error());
  if (!*key) return std::unexpected(CommandError{ErrorKind::NotConfigured, "OpenAI API key not found (keychain/secrets/env)"});
  return create(std::move(**key), wire::env_text("QUIL_MEETING_NOTES_GPT_MODEL"),
                wire::env_text("QUIL_MEETING_NOTES_GPT_EFFORT"));
}


std::expected<http::Response, http::Error> GptNotesClient::check_key() const {
  http::Request request = http::Request::get(base_url_ + "/v1/models");
  request.header("Authorization", "Bearer " + api_key_);
  return http_.send(request);
}

std::expected<ChatReply, CommandError> GptNotesClient::chat(std::string_view system_prompt,
                                                            std::string_view user_prompt) const {
  OrderedJson body = {
      {"model", model_},
      {"messages", OrderedJson::array({{{"role", "system"}, {"content", system_prompt}},
                                       {{"role", "user"}, {"content", user_prompt}}})},
      {"reasoning_effort", reasoning_effort_},
      {"max_completion_tokens", kMaxCompletionTokens},
      {"response_format", {{"type", "json_object"}}},
  };
  http::Request request = http::Request::post(base_url_ + "/v1/chat/completions");
  request.header("Authorization", "Bearer " + api_key_);
  request.bytes(util::json_text(body), "application/json");

  ChatReply reply;
  reply.started = std::chrono::steady_clock::now();
  auto response = http_.send(request);
  if (!response) {
    return std::unexpected(CommandError{http::error_kind(response.error()), "HTTP request failed: " + response.error().detail});
  }
  if (!response->success()) {
    return std::unexpected(CommandError{http::status_kind(response->status),
                                        "OpenAI API error: " + wire::error_message(response->body, response->status)});
  }
  auto parsed = util::parse_json(response->body);
  if (!parsed) return std::unexpected(CommandError{ErrorKind::ServiceFailed, "Failed to parse API response: " + parsed.error()});
  auto choices = wire::required_array(*parsed, "choices");
  if (!choices) return std::unexpected(CommandError{ErrorKind::ServiceFailed, "Failed to parse API response: " + choices.error()});
  for (const nlohmann::json& choice : **choices) {
    if (auto message = wire::required_object(choice, "message"); !message) {
      return std::unexpected(CommandError{ErrorKind::ServiceFailed, "Failed to parse API response: " + message.error()});
    }
  }
  if (auto usage = parsed->find("usage"); usage != parsed->end() && usage->is_object()) {
    reply.prompt_tokens = gpt_usage_count(*usage, "prompt_tokens");
    reply.completion_tokens = gpt_usage_count(*usage, "completion_tokens");
  }
  if ((*choices)->empty()) return std::unexpected(CommandError{ErrorKind::ServiceFailed, "No content in API response"});
  const nlohmann::json& message = (*choices)->front()["message"];
  auto content = message.find("content");
  if (content == message.end() || !content->is_string()) {
    return std::unexpected(CommandError{ErrorKind::ServiceFailed, "No content in API response"});
  }
  reply.content = content->get<std::string>();
  return reply;
}

void GptNotesClient::log_usage(const ChatReply& reply, std::string_view user_prompt) const {
  uint64_t in = reply.prompt_tokens.value_or(0);
  if (in == 0) in = user_prompt.size() / 4;
  uint64_t out = reply.completion_tokens.value_or(0);
  if (out == 0) out = reply.content.size() / 4;
  double cost = static_cast<double>(in) / 1e6 * kGptInputUsdPerMillion + static_cast<double>(out) / 1e6 * kGptOutputUsdPerMillion;
  gpt_notes_log()->info("LLM meeting notes: backend=gpt-terse/{}, latency={}ms, in_tokens={}, out_tokens={}, cost_usd={}", model_,
              wire::elapsed_ms(reply.started), in, out, format_cost(cost));
}

}  // namespace quil::llm
