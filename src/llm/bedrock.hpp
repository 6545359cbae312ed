// The model runtime's Converse operation: one user message and a system
// prompt to a model hosted by AWS Bedrock, signed with the process's AWS
// credentials (sigv4.hpp). One attempt per call; credentials are read anew
// each time, so changes take effect on the next call. Thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace quil::llm {

struct ConverseRequest {
  std::string_view model;
  std::string_view system_prompt;
  std::string_view user_message;
  uint32_t max_tokens = 4096;
};

struct ConverseError {
  enum class Kind {
    Credentials,  // no credentials found
    Transport,    // no answer (http_error says which)
    Status,       // a failure status (status, body)
    Parse,        // a success answer that is not a Converse reply
    NoText,       // a reply without a text block
  };
  Kind kind = Kind::Transport;
  std::string text;  // display text, never a credential
  http::Error http_error;
  int status = 0;
  std::string body;

  const std::string& message() const { return text; }
};

class BedrockRuntime {
 public:
  // base_url: the runtime's address for region, without trailing slash.
  BedrockRuntime(std::string region, std::string base_url, http::Client http);

  // The default address of a region's runtime, or QUIL_BEDROCK_BASE_URL.
  // nullopt (logged) when the override is not a usable address.
  static std::optional<std::string> base_url_for(std::string_view region);

  // The text of the reply's first text block.
  std::expected<std::string, ConverseError> converse(const ConverseRequest& request) const;

  const std::string& region() const { return region_; }

 private:
  std::string region_;
  std::string base_url_;
  http::Client http_;
};

// The Converse body: {"messages":[{"role":"user","content":[{"text":...}]}],
// "system":[{"text":...}],"inferenceConfig":{"maxTokens":...}}.
std::string converse_body(const ConverseRequest& request);

}  // namespace quil::llm
