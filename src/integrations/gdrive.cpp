#include "integrations/gdrive.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/preference_rows.hpp"
#include "google/token_client.hpp"
#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "http/status.hpp"
#include "security/key_manager.hpp"
#include "util/file_names.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/percent_encoding.hpp"

namespace quil::integrations {
namespace {

auto gdrive_log() { return util::logger("quil::integrations::gdrive"); }

constexpr std::string_view kGDriveScopes =
    "https://www.googleapis.com/auth/drive.file https://www.googleapis.com/auth/spreadsheets";
constexpr std::string_view kGDriveFolderQuery =
    "q=mimeType%3D%27application%2Fvnd.google-apps.folder%27+and+trashed%3Dfalse&fields=files(id%2Cname)"
    "&pageSize=50&orderBy=name";

std::string gdrive_unquote(std::string_view value) {
  const size_t first = value.find_first_not_of('"');
  if (first == std::string_view::npos) return "";
  return std::string(value.substr(first, value.find_last_not_of('"') - first + 1));
}

std::optional<std::string> gdrive_secret(const security::KeyManager& keys, std::string_view name) {
  auto value = keys.get_key(name);
  if (!value || !*value) return std::nullopt;
  return **value;
}

std::string gdrive_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

CommandError gdrive_status_error(std::string_view prefix, const http::Response& reply) {
  return CommandError{http::status_kind(reply.status),
                      fmt::format("{} ({}): {}", prefix, http::status_text(reply.status), reply.body)};
}

google::TokenClient gdrive_token_client(const DriveServices& services) {
  return google::TokenClient(services.endpoints.oauth, services.timeout_secs);
}

uint64_t gdrive_now(const DriveServices& services) {
  const int64_t now = services.now();
  return now < 0 ? 0 : static_cast<uint64_t>(now);
}

std::string gdrive_random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t filled = 0;
  while (filled < bytes) {
    ssize_t n = ::getrandom(raw.data() + filled, bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's generator does not fail once booted
    }
    filled += static_cast<size_t>(n);
  }
  return util::hex_encode(raw);
}

}  // namespace

std::expected<DriveServices, std::string> DriveServices::from_env() {
  DriveServices services;
  auto endpoints = google::GoogleEndpoints::from_env();
  if (!endpoints) return std::unexpected(endpoints.error());
  services.endpoints = std::move(*endpoints);
  auto sheets = http::base_url("QUIL_GOOGLE_SHEETS_BASE_URL", services.sheets);
  if (!sheets) return std::unexpected(sheets.error());
  services.sheets = std::move(*sheets);
  return services;
}

GoogleOAuthCredentials google_oauth_credentials(const security::KeyManager& keys) {
  GoogleOAuthCredentials c;
  c.client_id = gdrive_secret(keys, "google_calendar_client_id").value_or(gdrive_env("GOOGLE_CLIENT_ID"));
  c.client_secret = gdrive_secret(keys, "google_calendar_client_secret").value_or(gdrive_env("GOOGLE_CLIENT_SECRET"));
  return c;
}

GDriveClient GDriveClient::from_keychain_or_env(db::Connection& conn, const security::KeyManager& keys) {
  GDriveClient client;
  client.access_token = gdrive_secret(keys, kGDriveAccessTokenSecret);
  client.refresh_token = gdrive_secret(keys, kGDriveRefreshTokenSecret);
  if (auto row = db::read_text_row(conn, kGDriveFolderIdPreference); row && *row && **row) {
    client.folder_id = gdrive_unquote(***row);
  }
  auto credentials = google_oauth_credentials(keys);
  client.client_id = std::move(credentials.client_id);
  client.client_secret = std::move(credentials.client_secret);
  return client;
}

uint64_t read_token_expiry(db::Connection& conn) {
  auto row = db::read_text_row(conn, kGDriveTokenExpiryPreference);
  if (!row || !*row || !**row) return 0;
  std::string_view text = ***row;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 20) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

void save_token_expiry(db::Connection& conn, uint64_t expiry) {
  if (auto saved = db::upsert_row(conn, kGDriveTokenExpiryPreference, std::to_string(expiry)); !saved) {
    gdrive_log()->warn("[GDrive] Failed to save token expiry: {}", saved.error().message());
  }
}

std::string gdrive_auth_url(const DriveServices& services, std::string_view client_id, std::string_view redirect_uri,
                            std::string_view challenge, std::string_view state) {
  return fmt::format(
      "{}/o/oauth2/v2/auth?client_id={}&redirect_uri={}&response_type=code&scope={}&access_type=offline"
      "&prompt=consent&code_challenge={}&code_challenge_method=S256&state={}",
      services.endpoints.auth, util::percent_encode(client_id), util::percent_encode(redirect_uri),
      util::percent_encode(kGDriveScopes), util::percent_encode(challenge), util::percent_encode(state));
}

std::expected<uint64_t, CommandError> store_tokens_from_code(const security::KeyManager& keys,
                                                            const DriveServices& services,
                                                            const GoogleOAuthCredentials& credentials,
                                                            std::string_view code, std::string_view verifier,
                                                            std::string_view redirect_uri) {
  auto token = gdrive_token_client(services).exchange_code(
      {credentials.client_id, credentials.client_secret}, code, verifier, redirect_uri,
      {"Token exchange request failed", "Token exchange error", "Failed to parse token response"});
  if (!token) return std::unexpected(command_error(token.error()));
  if (auto stored = keys.set_key(kGDriveAccessTokenSecret, token->access_token); !stored) {
    return std::unexpected(stored.error());
  }
  if (token->refresh_token) {
    if (auto stored = keys.set_key(kGDriveRefreshTokenSecret, *token->refresh_token); !stored) {
      return std::unexpected(stored.error());
    }
  }
  gdrive_log()->info("[GDrive] Tokens stored successfully");
  return gdrive_now(services) + token->expires_in;
}

std::expected<uint64_t, CommandError> refresh_access_token(GDriveClient& client, const security::KeyManager& keys,
                                                          const DriveServices& services) {
  if (!client.refresh_token) return std::unexpected(CommandError{ErrorKind::NotConfigured, "No refresh token available"});
  auto token = gdrive_token_client(services).refresh(
      {client.client_id, client.client_secret}, *client.refresh_token,
      {"Token refresh request failed", "Token refresh error", "Failed to parse refresh response"});
  if (!token) return std::unexpected(command_error(token.error()));
  if (auto stored = keys.set_key(kGDriveAccessTokenSecret, token->access_token); !stored) {
    return std::unexpected(stored.error());
  }
  client.access_token = token->access_token;
  gdrive_log()->info("[GDrive] Access token refreshed");
  return gdrive_now(services) + token->expires_in;
}

std::expected<std::vector<DriveFolder>, CommandError> list_folders(const GDriveClient& client,
                                                                  const DriveServices& services) {
  if (!client.access_token) return std::unexpected(CommandError{ErrorKind::NotConfigured, "Google Drive access token not available"});
  auto request = http::Request::get(fmt::format("{}/drive/v3/files?{}", services.endpoints.api, kGDriveFolderQuery));
  request.header("Authorization", "Bearer " + *client.access_token);
  auto reply = http::client(services.timeout_secs).send(request);
  if (!reply) {
    return std::unexpected(CommandError{http::error_kind(reply.error()), "Drive list request failed: " + reply.error().message()});
  }
  if (!reply->success()) return std::unexpected(gdrive_status_error("Drive list error", *reply));
  auto bad = [](std::string_view why) { return std::unexpected(CommandError{ErrorKind::ServiceFailed, "Failed to parse folder list: " + std::string(why)}); };
  auto parsed = util::parse_json(reply->body);
  if (!parsed) return bad(parsed.error());
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return bad("not a JSON object");
  auto files = j.find("files");
  if (files == j.end() || !files->is_array()) return bad("missing field `files`");
  std::vector<DriveFolder> out;
  for (const auto& f : *files) {
    if (!f.is_object()) return bad("a file is not an object");
    auto id = f.find("id");
    auto name = f.find("name");
    if (id == f.end() || !id->is_string()) return bad("missing field `id`");
    if (name == f.end() || !name->is_string()) return bad("missing field `name`");
    out.push_back({id->get<std::string>(), name->get<std::string>()});
  }
  return out;
}

std::string build_doc_content(std::string_view title, std::string_view date, const meetings::MeetingNotes& notes,
                              std::string_view transcript) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("{} — {}", title, date));
  lines.emplace_back();
  if (!notes.summary.empty()) {
    lines.emplace_back("■ 要約");
    lines.push_back(notes.summary);
    lines.emplace_back();
  }
  if (!notes.decisions.empty()) {
    lines.emplace_back("■ 決定事項");
    for (const auto& d : notes.decisions) {
      lines.push_back(fmt::format("• {}{}", d.owner ? fmt::format("[{}] ", *d.owner) : "", d.content));
    }
    lines.emplace_back();
  }
  if (!notes.action_items.empty()) {
    lines.emplace_back("■ アクションアイテム");
    for (const auto& a : notes.action_items) {
      lines.push_back(fmt::format("{} {}{}{}", a.status == "completed" ? "✅" : "☐",
                                  a.owner ? fmt::format("@{} ", *a.owner) : "", a.task,
                                  a.deadline ? fmt::format("（期限: {}）", *a.deadline) : ""));
    }
    lines.emplace_back();
  }
  if (!notes.risks.empty()) {
    lines.emplace_back("■ リスク");
    for (const auto& r : notes.risks) lines.push_back("• " + r);
    lines.emplace_back();
  }
  if (!notes.key_numbers.empty()) {
    lines.emplace_back("■ 数字・指標");
    for (const auto& k : notes.key_numbers) {
      lines.push_back(fmt::format("• {}: {} ({})", k.metric.value_or("指標"), k.value, k.context));
    }
    lines.emplace_back();
  }
  if (!transcript.empty()) {
    lines.emplace_back("■ 文字起こし");
    lines.emplace_back(transcript);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string multipart_boundary_for(std::string_view body) {
  while (true) {
    std::string boundary = "quil_gdrive_" + gdrive_random_hex(16);
    if (body.find(boundary) == std::string_view::npos) return boundary;
  }
}

std::expected<std::string, CommandError> upload_meeting_doc(const GDriveClient& client, const DriveServices& services,
                                                           std::string_view title, std::string_view date,
                                                           const meetings::MeetingNotes& notes,
                                                           std::string_view transcript) {
  if (!client.access_token) return std::unexpected(CommandError{ErrorKind::NotConfigured, "Google Drive access token not available"});
  const std::string content = build_doc_content(title, date, notes, transcript);
  OrderedJson metadata{{"mimeType", "application/vnd.google-apps.document"}, {"name", util::safe_file_name(fmt::format("{} — {}", title, date))}};
  if (client.folder_id) metadata["parents"] = OrderedJson::array({*client.folder_id});
  const std::string meta_text = metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // A fixed boundary could appear in a transcript line and cut the
  // document short; this one is drawn per upload and checked against both
  // parts.
  const std::string boundary = multipart_boundary_for(meta_text + "\n" + content);
  std::string body;
  body.reserve(content.size() + meta_text.size() + 256);
  body += fmt::format("--{}\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{}\r\n", boundary, meta_text);
  body += fmt::format("--{}\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n", boundary);
  body += content;
  body += fmt::format("\r\n--{}--", boundary);

  auto request = http::Request::post(services.endpoints.api +
                                     "/upload/drive/v3/files?uploadType=multipart&fields=id,webViewLink");
  request.header("Authorization", "Bearer " + *client.access_token);
  request.bytes(std::move(body), "multipart/related; boundary=" + boundary);
  auto reply = http::client(services.timeout_secs).send(request);
  if (!reply) {
    return std::unexpected(CommandError{http::error_kind(reply.error()), "Drive upload request failed: " + reply.error().message()});
  }
  if (!reply->success()) return std::unexpected(gdrive_status_error("Drive upload error", *reply));
  auto bad = [](std::string_view why) {
    return std::unexpected(CommandError{ErrorKind::ServiceFailed, "Failed to parse Drive create response: " + std::string(why)});
  };
  auto parsed = util::parse_json(reply->body);
  if (!parsed) return bad(parsed.error());
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return bad("not a JSON object");
  auto id = j.find("id");
  if (id == j.end() || !id->is_string()) return bad("missing field `id`");
  if (auto link = j.find("webViewLink"); link != j.end() && link->is_string()) return link->get<std::string>();
  return fmt::format("{}/file/d/{}", services.drive_web, id->get<std::string>());
}

void revoke_gdrive_token(const DriveServices& services, std::string_view token) {
  gdrive_token_client(services).revoke(token);
}

}  // namespace quil::integrations
