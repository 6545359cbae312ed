#include "diagnostics/key_check.hpp"

#include <array>

#include "asr/scribe.hpp"
#include "http/base_url.hpp"
#include "http/client.hpp"
#include "llm/gemini.hpp"
#include "llm/gpt_notes.hpp"
#include "llm/sonnet.hpp"
#include "asr/soniox_async.hpp"
#include "util/log.hpp"

namespace quil::diagnostics {
namespace {

constexpr uint64_t kCheckTimeoutSecs = 15;

// Each key is asked of its service through that service's client (a
// request that needs the key and changes nothing): its address variable and
// default, and how the client is made with the key to check.
using KeyProbe = std::expected<http::Response, http::Error> (*)(std::string key, std::string base, http::Client http);

struct Service {
  std::string_view key_name;
  std::string_view label;
  std::string_view base_variable;
  std::string_view default_base;
  KeyProbe probe;
};

constexpr std::array<Service, 5> kServices = {{
    {"elevenlabs_api_key", "ElevenLabs", asr::kElevenLabsBaseUrlVariable, asr::kElevenLabsDefaultBaseUrl,
     [](std::string key, std::string base, http::Client http) {
       return asr::ScribeClient(std::move(key), std::move(http), std::move(base)).check_key();
     }},
    {"openai_api_key", "OpenAI", "QUIL_OPENAI_BASE_URL", llm::kOpenAiDefaultBaseUrl,
     [](std::string key, std::string base, http::Client http) {
       return llm::GptNotesClient(std::move(key), {}, {}, std::move(base), std::move(http)).check_key();
     }},
    {"gemini_api_key", "Gemini", "QUIL_GEMINI_BASE_URL", llm::kGeminiDefaultBaseUrl,
     [](std::string key, std::string base, http::Client http) {
       return llm::GeminiClient(std::move(key), std::string(llm::kGeminiDefaultModel), std::move(base), std::move(http))
           .check_key();
     }},
    {"anthropic_api_key", "Anthropic", "QUIL_ANTHROPIC_BASE_URL", llm::kAnthropicDefaultBaseUrl,
     [](std::string key, std::string base, http::Client http) {
       return llm::SonnetClient(llm::AnthropicDirect{std::move(key)}, {}, std::move(base), http, http).check_key();
     }},
    {"soniox_api_key", "Soniox", asr::kSonioxBaseUrlVariable, asr::kSonioxDefaultBaseUrl,
     [](std::string key, std::string base, http::Client http) {
       return asr::SonioxAsyncClient(std::move(key), std::move(http), std::move(base)).check_key();
     }},
}};

KeyCheck judged(const Service& service, int status) {
  if (status >= 200 && status <= 299) return {true, fmt::format("{} に接続できました。キーは有効です。", service.label)};
  // Google answers a key it does not know with 400 ("API key not valid").
  const bool refused_by_google = status == 400 && service.key_name == "gemini_api_key";
  if (status == 401 || status == 403 || refused_by_google) {
    return {false, fmt::format("{} がキーを受け付けませんでした。キーが正しいか確認してください。", service.label)};
  }
  if (status == 402) return {false, fmt::format("{} の利用残高が不足しています。プランを確認してください。", service.label)};
  if (status == 429) return {false, fmt::format("{} の利用上限に達しています。時間をおいて再試行してください。", service.label)};
  if (status >= 500) {
    return {false, fmt::format("{} が一時的に利用できません (HTTP {})。時間をおいて再試行してください。", service.label, status)};
  }
  return {false, fmt::format("{} で確認できませんでした (HTTP {})。", service.label, status)};
}

}  // namespace

std::expected<KeyCheck, std::string> check_api_key(std::string_view name, const std::optional<std::string>& key) {
  const Service* service = nullptr;
  for (const auto& s : kServices) {
    if (s.key_name == name) service = &s;
  }
  if (service == nullptr) return std::unexpected(fmt::format("Unknown API key: {}", name));
  if (!key || key->empty()) {
    return KeyCheck{false, fmt::format("{} のキーが設定されていません。入力して保存してから試してください。", service->label)};
  }
  auto base = http::base_url(service->base_variable, service->default_base);
  if (!base) return KeyCheck{false, fmt::format("{} の接続先の設定が正しくありません: {}", service->label, base.error())};
  auto client = http::Client::build(kCheckTimeoutSecs);
  if (!client) return std::unexpected(client.error().message());
  auto answer = service->probe(*key, *base, *client);
  if (!answer) {
    util::logger("quil::diagnostics")->info("key check: {} unreachable: {}", service->label, answer.error().message());
    return KeyCheck{false, fmt::format("{} に接続できませんでした。ネットワーク接続を確認してください。", service->label)};
  }
  util::logger("quil::diagnostics")->info("key check: {} answered {}", service->label, answer->status);
  return judged(*service, answer->status);
}

CommandResult test_api_key(security::KeyManagerState& keys, std::string_view name) {
  std::expected<std::optional<std::string>, std::string> key;
  {
    auto held = keys.lock();
    if (!held) return std::unexpected(held.error().message());
    key = (*held)->get_key(name);
  }
  if (!key) return std::unexpected(key.error());
  auto checked = check_api_key(name, *key);
  if (!checked) return std::unexpected(checked.error());
  OrderedJson out = OrderedJson::object();
  out["ok"] = checked->ok;
  out["message"] = checked->message;
  return out;
}

}  // namespace quil::diagnostics
