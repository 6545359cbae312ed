// Answers of the language-model services as their public APIs shape them,
// for scripting a FakeHttpServer, and the check a Bedrock fake makes of a
// request's AWS signature.
//
//   FakeHttpServer anthropic;
//   anthropic.on("POST", "/v1/messages", FakeResponse{.body = anthropic_reply("{}")});
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/sigv4.hpp"
#include "support/fake_http_server.hpp"

namespace quil::testing {

// Anthropic Messages API: a message whose content is the given blocks (an
// array), or one text block; usage only when given.
std::string anthropic_reply(const nlohmann::json& blocks, std::optional<std::pair<uint64_t, uint64_t>> usage = {});
std::string anthropic_text_reply(std::string_view text);
// {"type":"error","error":{"type":...,"message":...}}
std::string anthropic_error(std::string_view message);

// Gemini generateContent: one candidate with the given parts (an array);
// usageMetadata only when given (prompt, candidates, thoughts).
std::string gemini_reply(const nlohmann::json& parts, std::optional<std::array<uint64_t, 3>> usage = {});
// {"error":{"code":...,"message":...,"status":...}}
std::string gemini_error(int code, std::string_view message);
// embedContent: {"embedding":{"values":[...]}}
std::string gemini_embedding(size_t count, double value = 0.25);

// OpenAI chat completions: one choice with the content (null when absent).
std::string openai_reply(std::optional<std::string> content, std::optional<std::pair<uint64_t, uint64_t>> usage = {});
// {"error":{"message":...,"type":...,"code":...}}
std::string openai_error(std::string_view message);

// Bedrock Converse: one assistant message with one text block.
std::string bedrock_reply(std::string_view text);

// The credentials a Bedrock fake expects (AWS's documented example pair).
llm::AwsCredentials example_aws_credentials();

// Recomputes the request's SigV4 Authorization header from what arrived
// (the signed headers it names, the path as sent, the body) and compares:
// nullopt when it matches, otherwise why not.
std::optional<std::string> sigv4_mismatch(const FakeRequest& request, const llm::AwsCredentials& credentials,
                                          std::string_view region, std::string_view service);

// A FakeHttpServer route that checks the signature first: a mismatch is
// answered 403 with Bedrock's error body, anything else with answer.
FakeHttpServer::Handler signed_by(llm::AwsCredentials credentials, std::string region, FakeResponse answer);

}  // namespace quil::testing
