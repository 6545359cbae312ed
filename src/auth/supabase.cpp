#include "auth/supabase.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/backend.hpp"
#include "http/shared_clients.hpp"
#include "http/status.hpp"
#include "util/json.hpp"

namespace quil::auth {
namespace {

// The three error patterns of one operation ("{}" is the placeholder).
struct Texts {
  std::string_view send;
  std::string_view status;
  std::string_view parse;
};

constexpr Texts kRefresh{"refresh request failed: {}", "refresh failed ({}): {}", "failed to parse refresh response: {}"};
constexpr Texts kSignIn{"sign_in request failed: {}", "sign_in failed ({}): {}", "failed to parse sign_in response: {}"};
constexpr Texts kSignUp{"sign_up request failed: {}", "sign_up failed ({}): {}", "failed to parse sign_up response: {}"};
constexpr Texts kRecover{"password reset request failed: {}", "password reset failed ({}): {}", ""};
constexpr Texts kVerify{"verify request failed: {}", "コードの確認に失敗しました ({}): {}", "failed to parse verify response: {}"};
constexpr Texts kPasswordUpdate{"password update request failed: {}", "パスワードの更新に失敗しました ({}): {}", ""};
constexpr Texts kSignOut{"sign_out request failed: {}", "sign_out failed ({}): {}", ""};
constexpr Texts kPkce{"Supabase PKCE token request failed: {}", "Supabase PKCE token exchange failed ({}): {}",
                      "failed to parse PKCE token response: {}"};

std::string fill(std::string_view pattern, std::string_view a) { return fmt::format(fmt::runtime(pattern), a); }
std::string fill(std::string_view pattern, std::string_view a, std::string_view b) {
  return fmt::format(fmt::runtime(pattern), a, b);
}

std::string trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

SupabaseAuth::SupabaseAuth(std::string_view base_url, std::string anon_key)
    : SupabaseAuth(base_url, std::move(anon_key), http::client(kIdentityTimeoutSecs)) {}

SupabaseAuth::SupabaseAuth(std::string_view base_url, std::string anon_key, http::Client client)
    : base_url_(trim_trailing_slashes(base_url)), anon_key_(std::move(anon_key)), client_(std::move(client)) {}

namespace {

// What a refusal of the identity service means, by its status and the
// machine code its answer carries ("error_code"): an address already
// registered is a conflict, a password it finds too weak invalid input, an
// address not yet confirmed not permitted. Any other 400 (wrong credentials,
// a spent code) is the person's own input refused, not the service failing.
ErrorKind refusal_kind(int status, std::string_view body) {
  const nlohmann::json answer = util::parse_json_or_discarded(body);
  if (answer.is_object()) {
    const auto code = answer.find("error_code");
    if (code != answer.end() && code->is_string()) {
      const std::string& name = code->get_ref<const std::string&>();
      if (name == "user_already_exists" || name == "email_exists") return ErrorKind::Conflict;
      if (name == "weak_password") return ErrorKind::InvalidInput;
      if (name == "email_not_confirmed") return ErrorKind::NotPermitted;
    }
  }
  return status == 400 ? ErrorKind::KeyRefused : http::status_kind(status);
}

// Sends one identity request (path under the base address, optional
// bearer token, optional JSON body) and answers its 2xx response, or the
// operation's send or status text.
std::expected<http::Response, CommandError> send(const SupabaseAuth& auth, const http::Client& client,
                                                 std::string method, std::string_view path, const Texts& texts,
                                                 const OrderedJson* body, std::string_view bearer = {}) {
  auto backend = BackendClient::checked(auth.base_url(), auth.anon_key(),
                                        bearer.empty() ? std::nullopt : std::optional<std::string>(bearer));
  if (!backend) return std::unexpected(CommandError{ErrorKind::NotConfigured, fill(texts.send, backend.error())});
  http::Request request = backend->request(std::move(method), path);
  if (body != nullptr) request.json(*body);
  auto response = client.send(request);
  if (!response) {
    return std::unexpected(CommandError{http::error_kind(response.error()), fill(texts.send, response.error().message())});
  }
  if (!response->success()) {
    return std::unexpected(CommandError{refusal_kind(response->status, response->body),
                                        fill(texts.status, http::status_text(response->status), response->body)});
  }
  return std::move(*response);
}

std::expected<AuthSession, CommandError> token_answer(std::expected<http::Response, CommandError> response,
                                                      const Texts& texts) {
  if (!response) return std::unexpected(std::move(response.error()));
  auto answer = read_token_response(response->body);
  if (!answer) return std::unexpected(CommandError{ErrorKind::ServiceFailed, fill(texts.parse, answer.error())});
  return to_session(std::move(*answer));
}

}  // namespace

std::expected<AuthSession, CommandError> SupabaseAuth::refresh_session(std::string_view refresh_token) const {
  OrderedJson body = {{"refresh_token", refresh_token}};
  return token_answer(send(*this, client_, "POST", "/auth/v1/token?grant_type=refresh_token", kRefresh, &body),
                      kRefresh);
}

std::expected<AuthSession, CommandError> SupabaseAuth::sign_in_email(std::string_view email,
                                                                    std::string_view password) const {
  OrderedJson body = {{"email", email}, {"password", password}};
  return token_answer(send(*this, client_, "POST", "/auth/v1/token?grant_type=password", kSignIn, &body), kSignIn);
}

std::expected<AuthSession, CommandError> SupabaseAuth::sign_up_email(std::string_view email,
                                                                    std::string_view password) const {
  OrderedJson body = {{"email", email}, {"password", password}};
  return token_answer(send(*this, client_, "POST", "/auth/v1/signup", kSignUp, &body), kSignUp);
}

std::expected<void, CommandError> SupabaseAuth::send_password_reset(std::string_view email) const {
  OrderedJson body = {{"email", email}};
  auto sent = send(*this, client_, "POST", "/auth/v1/recover", kRecover, &body);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

std::expected<AuthSession, CommandError> SupabaseAuth::reset_password_with_otp(std::string_view email,
                                                                              std::string_view token,
                                                                              std::string_view new_password) const {
  OrderedJson verify = {{"type", "recovery"}, {"email", email}, {"token", token}};
  auto session = token_answer(send(*this, client_, "POST", "/auth/v1/verify", kVerify, &verify), kVerify);
  if (!session) return session;
  OrderedJson update = {{"password", new_password}};
  auto updated = send(*this, client_, "PUT", "/auth/v1/user", kPasswordUpdate, &update, session->access_token);
  if (!updated) return std::unexpected(std::move(updated.error()));
  return session;
}

std::expected<void, CommandError> SupabaseAuth::sign_out(std::string_view access_token) const {
  auto sent = send(*this, client_, "POST", "/auth/v1/logout", kSignOut, nullptr, access_token);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

std::expected<AuthSession, CommandError> SupabaseAuth::exchange_pkce_code(std::string_view auth_code,
                                                                         std::string_view code_verifier) const {
  OrderedJson body = {{"auth_code", auth_code}, {"code_verifier", code_verifier}};
  return token_answer(send(*this, client_, "POST", "/auth/v1/token?grant_type=pkce", kPkce, &body), kPkce);
}

std::expected<SupabaseAuth, std::string> copy_client(AuthClientState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(held.error().message());
  return **held;
}

}  // namespace quil::auth
