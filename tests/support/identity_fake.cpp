#include "support/identity_fake.hpp"

#include <openssl/sha.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quil::testing {
namespace {

using nlohmann::json;

FakeResponse answer(int status, const json& body) { return FakeResponse{.status = status, .body = body.dump()}; }

std::string base64url(const unsigned char* data, size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < size; i += 3) {
    uint32_t chunk = uint32_t(data[i]) << 16;
    if (i + 1 < size) chunk |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < size) chunk |= data[i + 2];
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    if (i + 1 < size) out += kAlphabet[(chunk >> 6) & 63];
    if (i + 2 < size) out += kAlphabet[chunk & 63];
  }
  return out;
}

std::string identity_s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url(digest, sizeof digest);
}

std::string identity_text_of(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i] == '+' ? ' ' : s[i];
    }
  }
  return out;
}

std::optional<std::string> query_param(const std::string& url, std::string_view name) {
  auto q = url.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view query = std::string_view(url).substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    auto piece = query.substr(0, amp);
    auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) return percent_decode(piece.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace

IdentityFake::IdentityFake(std::function<int64_t()> clock, int64_t lifetime_secs)
    : clock_(std::move(clock)), lifetime_secs_(lifetime_secs) {
  for (const char* path : {"/auth/v1/token", "/auth/v1/signup", "/auth/v1/recover", "/auth/v1/verify",
                           "/auth/v1/logout"}) {
    server_.on("POST", path, [this, path](const FakeRequest& r) { return handle(path, r); });
  }
  server_.on("PUT", "/auth/v1/user", [this](const FakeRequest& r) { return handle("/auth/v1/user", r); });
}

std::string IdentityFake::add_user(const std::string& email, const std::string& password) {
  std::lock_guard lock(mutex_);
  auto id = fmt::format("user-{}", ++next_);
  users_[email] = User{id, password};
  return id;
}

void IdentityFake::set_google_user(const std::string& email) {
  std::lock_guard lock(mutex_);
  google_email_ = email;
}

std::optional<std::string> IdentityFake::recovery_code(const std::string& email) const {
  std::lock_guard lock(mutex_);
  auto it = recovery_codes_.find(email);
  if (it == recovery_codes_.end()) return std::nullopt;
  return it->second;
}

bool IdentityFake::password_is(const std::string& email, const std::string& password) const {
  std::lock_guard lock(mutex_);
  auto it = users_.find(email);
  return it != users_.end() && it->second.password == password;
}

void IdentityFake::on_refresh(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  refresh_hook_ = std::move(hook);
}

size_t IdentityFake::count(const std::string& path, const std::string& grant) const {
  size_t n = 0;
  for (const auto& r : server_.requests()) {
    if (r.path == path && (grant.empty() || r.param("grant_type") == grant)) ++n;
  }
  return n;
}

bool IdentityFake::revoked(const std::string& token) const {
  std::lock_guard lock(mutex_);
  for (const auto* tokens : {&access_, &refresh_}) {
    auto it = tokens->find(token);
    if (it != tokens->end()) return revoked_sessions_.contains(it->second.session);
  }
  return false;
}

std::optional<std::string> IdentityFake::google_consent(const std::string& authorize_url) {
  auto redirect = query_param(authorize_url, "redirect_to");
  auto challenge = query_param(authorize_url, "code_challenge");
  if (!redirect || !challenge || query_param(authorize_url, "provider") != "google" ||
      query_param(authorize_url, "code_challenge_method") != "S256") {
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  auto code = fmt::format("google-code-{}", ++next_);
  pkce_codes_[code] = *challenge;
  if (!users_.contains(google_email_)) users_[google_email_] = User{fmt::format("user-{}", ++next_), ""};
  return *redirect + (redirect->find('?') == std::string::npos ? "?" : "&") + "code=" + code;
}

// Under mutex_.
FakeResponse IdentityFake::issue(const std::string& email, const std::string& session) {
  int n = ++next_;
  auto access = fmt::format("at-{}", n);
  auto refresh = fmt::format("rt-{}", n);
  int64_t expires_at = clock_() + lifetime_secs_;
  access_[access] = Token{session, email, expires_at, false};
  refresh_[refresh] = Token{session, email, 0, false};
  const User& user = users_.at(email);
  return answer(200, {{"access_token", access},
                      {"token_type", "bearer"},
                      {"expires_in", lifetime_secs_},
                      {"expires_at", expires_at},
                      {"refresh_token", refresh},
                      {"user", {{"id", user.id}, {"email", email}, {"aud", "authenticated"}}}});
}

// Under mutex_: the e-mail of a valid, unexpired, unrevoked bearer token.
std::optional<std::string> IdentityFake::access_token_user(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return bearer_user(FakeRequest{.headers = {{"Authorization", "Bearer " + token}}});
}

std::optional<std::string> IdentityFake::bearer_user(const FakeRequest& request) const {
  auto header = request.header("Authorization").value_or("");
  if (!header.starts_with("Bearer ")) return std::nullopt;
  auto it = access_.find(header.substr(7));
  if (it == access_.end() || revoked_sessions_.contains(it->second.session) || it->second.expires_at <= clock_()) {
    return std::nullopt;
  }
  return it->second.user_email;
}

// Under mutex_: a single-use refresh token of a session not signed out.
FakeResponse IdentityFake::refresh(const std::string& refresh_token) {
  auto token = refresh_.find(refresh_token);
  if (token == refresh_.end() || token->second.used || revoked_sessions_.contains(token->second.session)) {
    return answer(400, {{"error", "invalid_grant"},
                        {"error_description", "Invalid Refresh Token: Refresh Token Not Found"}});
  }
  token->second.used = true;
  return issue(token->second.user_email, token->second.session);
}

FakeResponse IdentityFake::handle_token(const FakeRequest& request) {
  auto body = json::parse(request.body, nullptr, false);
  auto grant = request.param("grant_type").value_or("");
  if (grant == "refresh_token") {
    // The answer is made first and held in the hook, as a slow network
    // would hold it: a sign-out meanwhile cannot stop it any more.
    std::function<void()> hook;
    FakeResponse refreshed;
    {
      std::lock_guard lock(mutex_);
      hook = refresh_hook_;
      refreshed = refresh(identity_text_of(body, "refresh_token"));
    }
    if (hook) hook();
    return refreshed;
  }
  std::lock_guard lock(mutex_);
  if (grant == "password") {
    auto user = users_.find(identity_text_of(body, "email"));
    if (user == users_.end() || user->second.password != identity_text_of(body, "password")) {
      return answer(400, {{"error", "invalid_grant"}, {"error_description", "Invalid login credentials"}});
    }
    return issue(user->first, fmt::format("session-{}", ++next_));
  }
  if (grant == "pkce") {
    auto code = pkce_codes_.find(identity_text_of(body, "auth_code"));
    if (code == pkce_codes_.end() || identity_s256(identity_text_of(body, "code_verifier")) != code->second) {
      return answer(400, {{"error", "invalid_grant"}, {"error_description", "code challenge does not match"}});
    }
    pkce_codes_.erase(code);
    return issue(google_email_, fmt::format("session-{}", ++next_));
  }
  return answer(400, {{"error", "unsupported_grant_type"}});
}

FakeResponse IdentityFake::handle(const std::string& path, const FakeRequest& request) {
  if (request.header("apikey") != std::string(kAnonKey)) return answer(401, {{"message", "Invalid API key"}});
  if (path == "/auth/v1/token") return handle_token(request);
  auto body = json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);
  std::lock_guard lock(mutex_);
  if (path == "/auth/v1/signup") {
    auto email = identity_text_of(body, "email");
    if (users_.contains(email)) return answer(422, {{"code", 422}, {"msg", "User already registered"}});
    users_[email] = User{fmt::format("user-{}", ++next_), identity_text_of(body, "password")};
    return issue(email, fmt::format("session-{}", ++next_));
  }
  if (path == "/auth/v1/recover") {
    auto email = identity_text_of(body, "email");
    if (users_.contains(email)) recovery_codes_[email] = fmt::format("{:06}", 100000 + ++next_);
    return answer(200, json::object());
  }
  if (path == "/auth/v1/verify") {
    auto email = identity_text_of(body, "email");
    auto code = recovery_codes_.find(email);
    if (identity_text_of(body, "type") != "recovery" || code == recovery_codes_.end() || code->second != identity_text_of(body, "token")) {
      return answer(403, {{"code", 403}, {"error_code", "otp_expired"}, {"msg", "Token has expired or is invalid"}});
    }
    recovery_codes_.erase(code);
    return issue(email, fmt::format("session-{}", ++next_));
  }
  auto user = bearer_user(request);
  if (!user) return answer(401, {{"code", 401}, {"msg", "invalid JWT"}});
  if (path == "/auth/v1/user") {
    users_[*user].password = identity_text_of(body, "password");
    return answer(200, {{"id", users_[*user].id}, {"email", *user}});
  }
  // /auth/v1/logout: the session's every token is refused from now on.
  revoked_sessions_.insert(access_.at(request.header("Authorization")->substr(7)).session);
  return FakeResponse{.status = 204, .content_type = ""};
}

}  // namespace quil::testing
