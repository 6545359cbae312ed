#include "google/token_client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "http/status.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace quil::google {
namespace {

auto token_log() { return util::logger("quil::google"); }

// Google's "error" member when it is a plain code (letters, digits, "_",
// "-", ".", at most 64 of them); empty otherwise, so nothing the answer
// echoes can reach an error text.
std::string oauth_error_code(std::string_view body) {
  auto parsed = util::parse_json_or_discarded(body);
  if (!parsed.is_object()) return {};
  auto error = parsed.find("error");
  if (error == parsed.end() || !error->is_string()) return {};
  std::string code = error->get<std::string>();
  const bool plain = !code.empty() && code.size() <= 64 && std::ranges::all_of(code, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
  });
  return plain ? code : std::string();
}

}  // namespace

std::expected<TokenResponse, std::string> parse_token_response(std::string_view body) {
  auto parsed = util::parse_json(body);
  if (!parsed) return std::unexpected(parsed.error());
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return std::unexpected("not a JSON object");
  TokenResponse t;
  auto access = j.find("access_token");
  if (access == j.end() || !access->is_string()) return std::unexpected("missing field `access_token`");
  t.access_token = access->get<std::string>();
  if (auto refresh = j.find("refresh_token"); refresh != j.end() && !refresh->is_null()) {
    if (!refresh->is_string()) return std::unexpected("`refresh_token` is not a string");
    t.refresh_token = refresh->get<std::string>();
  }
  auto expires = j.find("expires_in");
  if (expires == j.end() || !expires->is_number_unsigned()) return std::unexpected("missing field `expires_in`");
  t.expires_in = expires->get<uint64_t>();
  auto type = j.find("token_type");
  if (type == j.end() || !type->is_string()) return std::unexpected("missing field `token_type`");
  t.token_type = type->get<std::string>();
  return t;
}

TokenClient::TokenClient(std::string oauth_base, uint64_t timeout_secs)
    : base_(std::move(oauth_base)), timeout_secs_(timeout_secs) {}

std::expected<TokenResponse, TokenError> TokenClient::exchange_code(const OAuthApp& app, std::string_view code,
                                                                    std::string_view verifier,
                                                                    std::string_view redirect_uri,
                                                                    const TokenTexts& texts) const {
  // The code arrives decoded; the form encoder writes it once, so "4/..."
  // reaches Google as "4%2F...", never double-encoded.
  std::string body = http::form_urlencode({{"code", code},
                                           {"client_id", app.client_id},
                                           {"client_secret", app.client_secret},
                                           {"redirect_uri", redirect_uri},
                                           {"grant_type", "authorization_code"}});
  if (!verifier.empty()) body += "&" + http::form_urlencode({{"code_verifier", verifier}});
  return post_token(std::move(body), texts);
}

std::expected<TokenResponse, TokenError> TokenClient::refresh(const OAuthApp& app, std::string_view refresh_token,
                                                              const TokenTexts& texts) const {
  return post_token(http::form_urlencode({{"refresh_token", refresh_token},
                                          {"client_id", app.client_id},
                                          {"client_secret", app.client_secret},
                                          {"grant_type", "refresh_token"}}),
                    texts);
}

void TokenClient::revoke(std::string_view token) const {
  auto request = http::Request::post(base_ + "/revoke");
  request.bytes(http::form_urlencode({{"token", token}}), "application/x-www-form-urlencoded");
  (void)http::client(timeout_secs_).send(request);
}

std::expected<TokenResponse, TokenError> TokenClient::post_token(std::string body, const TokenTexts& texts) const {
  auto request = http::Request::post(base_ + "/token");
  request.bytes(std::move(body), "application/x-www-form-urlencoded");
  auto reply = http::client(timeout_secs_).send(request);
  if (!reply) {
    return std::unexpected(TokenError{TokenFault::NoAnswer, http::error_kind(reply.error()),
                                      fmt::format("{}: {}", texts.no_answer, reply.error().message())});
  }
  if (!reply->success()) {
    const std::string code = oauth_error_code(reply->body);
    const bool revoked = code == "invalid_grant";
    token_log()->warn("token endpoint refused: status={}, error={}", reply->status, code.empty() ? "-" : code);
    std::string text = fmt::format("{} ({})", texts.refused, http::status_text(reply->status));
    if (!code.empty()) text += ": " + code;
    return std::unexpected(TokenError{revoked ? TokenFault::GrantRevoked : TokenFault::Refused,
                                      revoked ? ErrorKind::KeyRefused : http::status_kind(reply->status),
                                      std::move(text)});
  }
  auto token = parse_token_response(reply->body);
  if (!token) {
    token_log()->warn("token answer unreadable: {} (body redacted, {} bytes)", token.error(), reply->body.size());
    return std::unexpected(
        TokenError{TokenFault::Malformed, ErrorKind::ServiceFailed, fmt::format("{}: {}", texts.malformed, token.error())});
  }
  return std::move(*token);
}

}  // namespace quil::google
