#include "llm/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <utility>

#include <fmt/format.h>

#include "util/percent_encoding.hpp"
#include "util/utf8.hpp"

namespace quil::llm {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

std::string hex(const unsigned char* data, size_t size) { return util::hex_encode(std::span<const uint8_t>(data, size)); }

std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &size);
  return std::string(reinterpret_cast<char*>(out), size);
}

std::string signing_key(std::string_view secret, std::string_view date, SigV4Scope scope) {
  std::string key = hmac(fmt::format("AWS4{}", secret), date);
  key = hmac(key, scope.region);
  key = hmac(key, scope.service);
  return hmac(key, "aws4_request");
}

std::string encode(std::string_view s, bool keep_slash) {
  static constexpr util::ByteSet kKeepWithSlash = util::kUnreserved | util::ByteSet("/");
  return util::percent_encode(s, {.keep = keep_slash ? kKeepWithSlash : util::kUnreserved});
}

std::string decode(std::string_view s) { return util::percent_decode(s); }

std::string canonical_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    pairs.emplace_back(encode(decode(name), false), encode(decode(value), false));
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

// Trimmed, with each inner run of blanks folded to one.
std::string header_value(std::string_view value) {
  std::string_view v = util::trim_ascii(value);
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

// Lower-cased names with their values, sorted by name; values of a name given
// twice joined by ",".
std::vector<std::pair<std::string, std::string>> canonical_headers(const std::vector<http::Header>& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const http::Header& h : headers) {
    std::string name = util::ascii_lower(h.name);
    std::string value = header_value(h.value);
    auto same = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == name; });
    if (same != out.end()) {
      same->second += ',' + value;
    } else {
      out.emplace_back(std::move(name), std::move(value));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string signed_header_names(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    if (!out.empty()) out += ';';
    out += name;
  }
  return out;
}

std::string amz_date_of(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[17];
  std::strftime(text, sizeof(text), "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The key = value pairs of one [section] of an INI-style file.
std::vector<std::pair<std::string, std::string>> ini_section(const std::string& path, std::string_view section) {
  std::vector<std::pair<std::string, std::string>> out;
  std::ifstream file(path);
  std::string line;
  bool inside = false;
  while (std::getline(file, line)) {
    std::string_view l = util::trim_ascii(line);
    if (l.empty() || l.front() == '#' || l.front() == ';') continue;
    if (l.front() == '[' && l.back() == ']') {
      inside = util::trim_ascii(l.substr(1, l.size() - 2)) == section;
      continue;
    }
    size_t eq = l.find('=');
    if (!inside || eq == std::string_view::npos) continue;
    out.emplace_back(std::string(util::trim_ascii(l.substr(0, eq))), std::string(util::trim_ascii(l.substr(eq + 1))));
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return hex(digest, size);
}

std::string signing_key_hex(std::string_view secret, std::string_view date, SigV4Scope scope) {
  std::string key = signing_key(secret, date, scope);
  return hex(reinterpret_cast<const unsigned char*>(key.data()), key.size());
}

std::string canonical_request(const SigV4Request& request) {
  auto headers = canonical_headers(request.headers);
  std::string out = fmt::format("{}\n{}\n{}\n", request.method, request.path.empty() ? "/" : encode(request.path, true),
                                canonical_query(request.query));
  for (const auto& [name, value] : headers) out += fmt::format("{}:{}\n", name, value);
  out += fmt::format("\n{}\n{}", signed_header_names(headers), sha256_hex(request.body));
  return out;
}

std::string string_to_sign(std::string_view amz_date, SigV4Scope scope, std::string_view canonical) {
  return fmt::format("{}\n{}\n{}/{}/{}/aws4_request\n{}", kAlgorithm, amz_date, amz_date.substr(0, 8), scope.region,
                     scope.service, sha256_hex(canonical));
}

std::string authorization_value(const SigV4Request& request, const AwsCredentials& credentials, SigV4Scope scope,
                                std::string_view amz_date) {
  std::string date(amz_date.substr(0, 8));
  std::string canonical = canonical_request(request);
  std::string key = signing_key(credentials.secret_access_key, date, scope);
  std::string mac = hmac(key, string_to_sign(amz_date, scope, canonical));
  return fmt::format("{} Credential={}/{}/{}/{}/aws4_request, SignedHeaders={}, Signature={}", kAlgorithm,
                     credentials.access_key_id, date, scope.region, scope.service,
                     signed_header_names(canonical_headers(request.headers)),
                     hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size()));
}

std::vector<http::Header> sign_v4(const SigV4Request& request, const AwsCredentials& credentials, SigV4Scope scope,
                                  std::chrono::system_clock::time_point at) {
  std::string amz_date = amz_date_of(at);
  std::vector<http::Header> added{{"x-amz-date", amz_date}};
  if (credentials.session_token) added.push_back({"x-amz-security-token", *credentials.session_token});
  SigV4Request signed_request = request;
  signed_request.headers.push_back({"host", std::string(request.host)});
  signed_request.headers.insert(signed_request.headers.end(), added.begin(), added.end());
  added.push_back({"authorization", authorization_value(signed_request, credentials, scope, amz_date)});
  return added;
}

std::expected<AwsCredentials, std::string> load_aws_credentials() {
  auto id = env("AWS_ACCESS_KEY_ID");
  auto secret = env("AWS_SECRET_ACCESS_KEY");
  if (id && secret) return AwsCredentials{*id, *secret, env("AWS_SESSION_TOKEN")};
  std::optional<std::string> path = env("AWS_SHARED_CREDENTIALS_FILE");
  if (!path) {
    if (auto home = env("HOME")) path = *home + "/.aws/credentials";
  }
  std::string profile = env("AWS_PROFILE").value_or("default");
  if (path) {
    AwsCredentials found;
    for (const auto& [key, value] : ini_section(*path, profile)) {
      if (key == "aws_access_key_id") found.access_key_id = value;
      if (key == "aws_secret_access_key") found.secret_access_key = value;
      if (key == "aws_session_token" && !value.empty()) found.session_token = value;
    }
    if (!found.access_key_id.empty() && !found.secret_access_key.empty()) return found;
  }
  return std::unexpected(fmt::format(
      "no AWS credentials: AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY are not set and the shared credentials file "
      "has no profile \"{}\" with both keys",
      profile));
}

}  // namespace quil::llm
