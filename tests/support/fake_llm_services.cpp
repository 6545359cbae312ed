#include "support/fake_llm_services.hpp"

#include <fmt/format.h>


namespace quil::testing {

using nlohmann::json;

std::string anthropic_reply(const json& blocks, std::optional<std::pair<uint64_t, uint64_t>> usage) {
  json reply = {{"id", "msg_01"},     {"type", "message"},       {"role", "assistant"},
                {"model", "claude"}, {"content", blocks},        {"stop_reason", "end_turn"}};
  if (usage) reply["usage"] = {{"input_tokens", usage->first}, {"output_tokens", usage->second}};
  return reply.dump();
}

std::string anthropic_text_reply(std::string_view text) {
  return anthropic_reply(json::array({{{"type", "text"}, {"text", text}}}));
}

std::string anthropic_error(std::string_view message) {
  return json{{"type", "error"}, {"error", {{"type", "invalid_request_error"}, {"message", message}}}}.dump();
}

std::string gemini_reply(const json& parts, std::optional<std::array<uint64_t, 3>> usage) {
  json reply = {{"candidates", json::array({{{"content", {{"role", "model"}, {"parts", parts}}}, {"finishReason", "STOP"}}})},
                {"modelVersion", "gemini-2.5-flash"}};
  if (usage) {
    reply["usageMetadata"] = {{"promptTokenCount", (*usage)[0]},
                              {"candidatesTokenCount", (*usage)[1]},
                              {"thoughtsTokenCount", (*usage)[2]},
                              {"totalTokenCount", (*usage)[0] + (*usage)[1] + (*usage)[2]}};
  }
  return reply.dump();
}

std::string gemini_error(int code, std::string_view message) {
  return json{{"error", {{"code", code}, {"message", message}, {"status", "INVALID_ARGUMENT"}}}}.dump();
}

std::string gemini_embedding(size_t count, double value) {
  return json{{"embedding", {{"values", json(std::vector<double>(count, value))}}}}.dump();
}

std::string openai_reply(std::optional<std::string> content, std::optional<std::pair<uint64_t, uint64_t>> usage) {
  json message = {{"role", "assistant"}, {"content", content ? json(*content) : json(nullptr)}};
  json reply = {{"id", "chatcmpl-1"},
                {"object", "chat.completion"},
                {"choices", json::array({{{"index", 0}, {"message", message}, {"finish_reason", "stop"}}})}};
  if (usage) reply["usage"] = {{"prompt_tokens", usage->first}, {"completion_tokens", usage->second}};
  return reply.dump();
}

std::string openai_error(std::string_view message) {
  return json{{"error", {{"message", message}, {"type", "invalid_request_error"}, {"code", "invalid_api_key"}}}}.dump();
}

std::string bedrock_reply(std::string_view text) {
  return json{{"output", {{"message", {{"role", "assistant"}, {"content", json::array({{{"text", text}}})}}}}},
              {"stopReason", "end_turn"},
              {"usage", {{"inputTokens", 10}, {"outputTokens", 5}}}}
      .dump();
}

llm::AwsCredentials example_aws_credentials() {
  return {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", std::nullopt};
}

std::optional<std::string> sigv4_mismatch(const FakeRequest& request, const llm::AwsCredentials& credentials,
                                          std::string_view region, std::string_view service) {
  auto authorization = request.header("Authorization");
  auto amz_date = request.header("X-Amz-Date");
  if (!authorization || !amz_date) return "no Authorization or X-Amz-Date header";
  size_t at = authorization->find("SignedHeaders=");
  if (at == std::string::npos) return "no SignedHeaders";
  std::string names = authorization->substr(at + 14, authorization->find(',', at) - at - 14);
  llm::SigV4Request signed_request{.method = request.method, .host = "", .path = "", .query = "", .headers = {}, .body = request.body};
  std::string target = request.target;
  size_t question = target.find('?');
  std::string path = target.substr(0, question);
  std::string query = question == std::string::npos ? "" : target.substr(question + 1);
  signed_request.path = path;
  signed_request.query = query;
  for (size_t start = 0; start <= names.size();) {
    size_t end = names.find(';', start);
    std::string name = names.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto value = request.header(name);
    if (!value) return "signed header " + name + " did not arrive";
    signed_request.headers.push_back({name, *value});
    if (end == std::string::npos) break;
    start = end + 1;
  }
  std::string expected = llm::authorization_value(signed_request, credentials, {region, service}, *amz_date);
  if (expected != *authorization) return "expected " + expected + ", got " + *authorization;
  return std::nullopt;
}

FakeHttpServer::Handler signed_by(llm::AwsCredentials credentials, std::string region, FakeResponse answer) {
  return [credentials = std::move(credentials), region = std::move(region), answer = std::move(answer)](const FakeRequest& r) {
    if (auto bad = sigv4_mismatch(r, credentials, region, "bedrock")) {
      return FakeResponse{.status = 403,
                          .body = nlohmann::json{{"message", "The request signature we calculated does not match: " + *bad}}.dump(),
                          .headers = {{"x-amzn-ErrorType", "InvalidSignatureException"}}};
    }
    return answer;
  };
}

}  // namespace quil::testing
