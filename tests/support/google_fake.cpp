#include "support/google_fake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace quil::testing {
namespace {

std::string base64url_of(const unsigned char* data, size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (size_t i = 0; i < size; ++i) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(buffer >> bits) & 63];
    }
  }
  if (bits > 0) out += kAlphabet[(buffer << (6 - bits)) & 63];
  return out;
}

std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_of(digest, sizeof(digest));
}

FakeResponse google_answer(int status, const nlohmann::json& body) { return FakeResponse{.status = status, .body = body.dump()}; }

std::string url_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// GET of an http://127.0.0.1:<port>/... address over a plain socket; the
// raw answer (empty when nothing answered).
std::string raw_get(const std::string& url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!url.starts_with(kPrefix)) return "";
  size_t slash = url.find('/', kPrefix.size());
  int port = std::stoi(url.substr(kPrefix.size(), slash - kPrefix.size()));
  std::string target = slash == std::string::npos ? "/" : url.substr(slash);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    std::string request =
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", target, port);
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char buffer[4096];
    for (int waited = 0; waited < 100;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) {
        ++waited;
        continue;
      }
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<size_t>(n));
      // The consent page keeps its connection; one answer is enough.
      if (reply.find("\r\n\r\n") != std::string::npos && reply.find("Content-Length: 0") != std::string::npos) break;
    }
  }
  ::close(fd);
  return reply;
}

}  // namespace

GoogleFake::GoogleFake() : server_(64) { install(); }

GoogleFake::~GoogleFake() {
  for (auto& t : browsers_) {
    if (t.joinable()) t.join();
  }
}

google::GoogleServices GoogleFake::services(google::UnixClock now) {
  google::GoogleServices s;
  s.endpoints = {url(), url(), url()};
  s.now = std::move(now);
  s.open_browser = browser();
  return s;
}

google::BrowserOpener GoogleFake::browser() {
  return [this](const std::string& url) -> std::expected<void, std::string> {
    std::lock_guard lock(mutex_);
    browsers_.emplace_back([this, url] { follow(url); });
    return {};
  };
}

void GoogleFake::follow(const std::string& auth_url) {
  std::string consent = raw_get(auth_url);
  size_t at = consent.find("Location: ");
  if (at == std::string::npos) return;
  size_t end = consent.find("\r\n", at);
  std::string location = consent.substr(at + 10, end - at - 10);
  std::string answer = raw_get(location);
  std::lock_guard lock(mutex_);
  callback_statuses_.push_back(answer.substr(0, answer.find("\r\n")));
}

void GoogleFake::install() {
  server_.on("GET", "/o/oauth2/v2/auth", [this](const FakeRequest& r) { return consent(r); });
  server_.on("POST", "/token", [this](const FakeRequest& r) { return token(r); });
  server_.on("POST", "/revoke", [this](const FakeRequest& r) {
    std::lock_guard lock(mutex_);
    auto token = r.param("token").value_or("");
    revoked_.push_back(token);
    refused_refresh_.insert(token);
    return FakeResponse{.status = 200, .body = "{}"};
  });
  server_.on("GET", "/oauth2/v2/userinfo", [this](const FakeRequest& r) { return api(r, ""); });
  server_.on("GET", "/calendar/v3/users/me/calendarList", [this](const FakeRequest& r) { return api(r, ""); });
  route_calendar("primary");
  server_.on("POST", "/batch/calendar/v3", [this](const FakeRequest& r) { return batch(r); });
  server_.on("GET", "/drive/v3/files", [this](const FakeRequest& r) { return drive_list(r); });
  server_.on("POST", "/upload/drive/v3/files", [this](const FakeRequest& r) { return drive_upload(r); });
  server_.on("POST", "/v4/spreadsheets", [this](const FakeRequest& r) { return sheets_create(r); });
}

std::string GoogleFake::add_folder(const std::string& name, bool trashed) {
  std::lock_guard lock(mutex_);
  std::string id = fmt::format("folder-{}", ++serial_);
  folders_.push_back({id, name, trashed});
  return id;
}

std::vector<GoogleFake::DriveDoc> GoogleFake::drive_docs() const {
  std::lock_guard lock(mutex_);
  return docs_;
}

void GoogleFake::route_sheet_range(const std::string& sheet_id, const std::string& range) {
  server_.on("POST", "/v4/spreadsheets/" + sheet_id + "/values/" + range + ":append",
             [this](const FakeRequest& r) { return sheets_append(r); });
}

std::vector<std::string> GoogleFake::spreadsheet_titles() const {
  std::lock_guard lock(mutex_);
  return spreadsheets_;
}

std::vector<GoogleFake::SheetAppend> GoogleFake::sheet_appends() const {
  std::lock_guard lock(mutex_);
  return appends_;
}

void GoogleFake::refuse_next_api_token() {
  std::lock_guard lock(mutex_);
  refuse_next_api_ = true;
}

size_t GoogleFake::refresh_count() const {
  std::lock_guard lock(mutex_);
  return refreshes_;
}

std::optional<FakeResponse> GoogleFake::drive_token_refused(const FakeRequest& r) {
  const bool asked = std::exchange(refuse_next_api_, false);
  if (asked || !bearer_email(r)) {
    return google_answer(401, {{"error", {{"code", 401}, {"message", "Request had invalid authentication credentials."},
                                        {"status", "UNAUTHENTICATED"}}}});
  }
  return std::nullopt;
}

FakeResponse GoogleFake::drive_list(const FakeRequest& r) {
  std::lock_guard lock(mutex_);
  if (auto refused = drive_token_refused(r)) return *refused;
  if (r.param("q") != "mimeType='application/vnd.google-apps.folder' and trashed=false" ||
      r.param("fields") != "files(id,name)" || r.param("orderBy") != "name") {
    return google_answer(400, {{"error", {{"code", 400}, {"message", "unexpected folder query"}}}});
  }
  size_t page = static_cast<size_t>(std::stoul(r.param("pageSize").value_or("100")));
  std::vector<Folder> listed;
  for (const auto& f : folders_) {
    if (!f.trashed) listed.push_back(f);
  }
  std::sort(listed.begin(), listed.end(), [](const Folder& a, const Folder& b) { return a.name < b.name; });
  nlohmann::json files = nlohmann::json::array();
  for (size_t i = 0; i < listed.size() && i < page; ++i) files.push_back({{"id", listed[i].id}, {"name", listed[i].name}});
  return google_answer(200, {{"files", files}});
}

FakeResponse GoogleFake::drive_upload(const FakeRequest& r) {
  std::lock_guard lock(mutex_);
  if (auto refused = drive_token_refused(r)) return *refused;
  auto bad = [](const std::string& why) { return google_answer(400, {{"error", {{"code", 400}, {"message", why}}}}); };
  if (r.param("uploadType") != "multipart") return bad("uploadType must be multipart");
  const std::string type = r.header("Content-Type").value_or("");
  const size_t at = type.find("boundary=");
  if (!type.starts_with("multipart/related") || at == std::string::npos) return bad("not multipart/related");
  const std::string boundary = type.substr(at + 9);
  // RFC 2046: the body opens with the delimiter; every later delimiter
  // follows a CRLF; the closing one has "--" after it.
  const std::string& body = r.body;
  const std::string first = "--" + boundary + "\r\n";
  if (!body.starts_with(first)) return bad("body does not open with the boundary");
  const std::string delimiter = "\r\n--" + boundary;
  std::vector<std::string> parts;
  size_t pos = first.size();
  while (true) {
    size_t next = body.find(delimiter, pos);
    if (next == std::string::npos) return bad("no closing delimiter");
    parts.push_back(body.substr(pos, next - pos));
    size_t after = next + delimiter.size();
    if (body.compare(after, 2, "--") == 0) break;
    if (body.compare(after, 2, "\r\n") != 0) return bad("delimiter not followed by CRLF");
    pos = after + 2;
  }
  if (parts.size() != 2) return bad(fmt::format("{} parts, not 2", parts.size()));
  auto split = [](const std::string& part, std::string& headers, std::string& content) {
    size_t end = part.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    headers = part.substr(0, end);
    content = part.substr(end + 4);
    return true;
  };
  std::string meta_headers, meta_text, text_headers, text;
  if (!split(parts[0], meta_headers, meta_text) || !split(parts[1], text_headers, text)) return bad("part without headers");
  if (meta_headers.find("application/json") == std::string::npos) return bad("metadata is not JSON");
  auto meta = nlohmann::json::parse(meta_text, nullptr, false);
  if (meta.is_discarded() || !meta.is_object()) return bad("metadata does not parse");
  DriveDoc doc;
  doc.id = fmt::format("doc-{}", ++serial_);
  doc.mime_type = meta.value("mimeType", "");
  doc.name = meta.value("name", "");
  if (meta.contains("parents")) doc.parents = meta["parents"].get<std::vector<std::string>>();
  doc.content = text;
  doc.boundary = boundary;
  docs_.push_back(doc);
  return google_answer(200, {{"id", doc.id}, {"webViewLink", "https://docs.example.test/document/d/" + doc.id + "/edit"}});
}

FakeResponse GoogleFake::sheets_create(const FakeRequest& r) {
  std::lock_guard lock(mutex_);
  if (auto refused = drive_token_refused(r)) return *refused;
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (body.is_discarded() || !body.contains("properties")) return google_answer(400, {{"error", "bad body"}});
  spreadsheets_.push_back(body["properties"].value("title", ""));
  return google_answer(200, {{"spreadsheetId", fmt::format("sheet-{}", spreadsheets_.size())}, {"properties", body["properties"]}});
}

FakeResponse GoogleFake::sheets_append(const FakeRequest& r) {
  std::lock_guard lock(mutex_);
  if (auto refused = drive_token_refused(r)) return *refused;
  auto body = nlohmann::json::parse(r.body, nullptr, false);
  if (body.is_discarded() || r.param("valueInputOption") != "RAW") {
    return google_answer(400, {{"error", "bad append"}});
  }
  appends_.push_back({r.target, body});
  return google_answer(200, {{"updates", {{"updatedRows", body["values"].size()}}}});
}

void GoogleFake::refuse_batches(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_batches_ = refuse;
}

void GoogleFake::begin_request() {
  std::chrono::milliseconds latency;
  {
    std::lock_guard lock(mutex_);
    latency = latency_;
    max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
  }
  if (latency.count() > 0) std::this_thread::sleep_for(latency);
}

void GoogleFake::end_request() {
  std::lock_guard lock(mutex_);
  --in_flight_;
}

FakeResponse GoogleFake::batch(const FakeRequest& r) {
  begin_request();
  end_request();
  std::lock_guard lock(mutex_);
  if (refuse_batches_) return FakeResponse{.status = 404, .body = "Not Found", .content_type = "text/plain"};
  auto content_type = r.header("Content-Type").value_or("");
  auto at = content_type.find("boundary=");
  if (!content_type.starts_with("multipart/mixed") || at == std::string::npos) {
    return FakeResponse{.status = 400, .body = "not a batch", .content_type = "text/plain"};
  }
  const std::string delimiter = "--" + content_type.substr(at + 9);
  std::string out;
  size_t pos = r.body.find(delimiter);
  while (pos != std::string::npos) {
    size_t begin = pos + delimiter.size();
    if (r.body.compare(begin, 2, "--") == 0) break;
    size_t next = r.body.find(delimiter, begin);
    std::string part = r.body.substr(begin, next == std::string::npos ? std::string::npos : next - begin);
    pos = next;
    auto id_at = part.find("Content-ID: <");
    auto get_at = part.find("GET ");
    if (id_at == std::string::npos || get_at == std::string::npos) continue;
    std::string content_id = part.substr(id_at + 13, part.find('>', id_at) - id_at - 13);
    std::string target = part.substr(get_at + 4, part.find(' ', get_at + 4) - get_at - 4);
    // Each inner request carries its own token.
    FakeRequest inner;
    auto auth_at = part.find("Authorization: ");
    if (auth_at != std::string::npos) {
      inner.headers.emplace_back("Authorization", part.substr(auth_at + 15, part.find("\r\n", auth_at) - auth_at - 15));
    }
    constexpr std::string_view kPrefix = "/calendar/v3/calendars/";
    FakeResponse answer{.status = 404, .body = "{}"};
    if (target.starts_with(kPrefix)) {
      std::string id = target.substr(kPrefix.size(), target.find("/events") - kPrefix.size());
      std::string decoded;
      for (size_t i = 0; i < id.size(); ++i) {
        if (id[i] == '%' && i + 2 < id.size()) {
          decoded += static_cast<char>(std::stoi(id.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          decoded += id[i];
        }
      }
      auto email = bearer_email(inner);
      answer = email ? calendar_answer(*email, decoded)
                     : google_answer(401, {{"error", {{"code", 401}, {"message", "Request had invalid authentication credentials."}}}});
    }
    out += fmt::format("--batch_fake\r\nContent-Type: application/http\r\nContent-ID: <response-{}>\r\n\r\n"
                       "HTTP/1.1 {} {}\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{}\r\n",
                       content_id, answer.status, answer.status == 200 ? "OK" : "Error", answer.body);
  }
  out += "--batch_fake--\r\n";
  return FakeResponse{.status = 200, .body = out, .content_type = "multipart/mixed; boundary=batch_fake"};
}

void GoogleFake::route_calendar(const std::string& id) {
  server_.on("GET", "/calendar/v3/calendars/" + id + "/events", [this, id](const FakeRequest& r) { return api(r, id); });
}

void GoogleFake::add_account(const std::string& email, const std::string& picture, std::vector<Calendar> calendars) {
  {
    std::lock_guard lock(mutex_);
    order_.push_back(email);
    accounts_[email] = Account{picture, std::move(calendars)};
  }
  for (const auto& c : accounts_[email].calendars) route_calendar(c.id);
}

void GoogleFake::add_event(const std::string& calendar_id, nlohmann::json event) {
  std::lock_guard lock(mutex_);
  for (auto& [_, account] : accounts_) {
    for (auto& c : account.calendars) {
      if (c.id == calendar_id) c.events.push_back(event);
    }
  }
}

void GoogleFake::sign_in_next_as(const std::string& email) {
  std::lock_guard lock(mutex_);
  next_login_ = email;
}
void GoogleFake::deny_next_consent(const std::string& error) {
  std::lock_guard lock(mutex_);
  next_denial_ = error;
}
void GoogleFake::omit_refresh_tokens(bool omit) {
  std::lock_guard lock(mutex_);
  omit_refresh_ = omit;
}
void GoogleFake::set_latency(std::chrono::milliseconds latency) {
  std::lock_guard lock(mutex_);
  latency_ = latency;
}
void GoogleFake::set_expires_in(int64_t seconds) {
  std::lock_guard lock(mutex_);
  expires_in_ = seconds;
}
void GoogleFake::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  access_.clear();
}
void GoogleFake::revoke_refresh_tokens(const std::string& email) {
  std::lock_guard lock(mutex_);
  for (const auto& [token, owner] : refresh_) {
    if (owner == email) refused_refresh_.insert(token);
  }
}
std::vector<std::string> GoogleFake::revoked_tokens() const {
  std::lock_guard lock(mutex_);
  return revoked_;
}
size_t GoogleFake::max_in_flight() const {
  std::lock_guard lock(mutex_);
  return max_in_flight_;
}
size_t GoogleFake::count(const std::string& path_prefix) const {
  size_t n = 0;
  for (const auto& r : server_.requests()) n += r.path.starts_with(path_prefix) ? 1 : 0;
  return n;
}
std::vector<std::string> GoogleFake::callback_statuses() const {
  std::lock_guard lock(mutex_);
  return callback_statuses_;
}

FakeResponse GoogleFake::consent(const FakeRequest& r) {
  std::lock_guard lock(mutex_);
  auto redirect = r.param("redirect_uri").value_or("");
  auto state = r.param("state").value_or("");
  if (r.param("code_challenge_method") != "S256" || r.param("response_type") != "code" || redirect.empty()) {
    return FakeResponse{.status = 400, .body = "bad authorization request", .content_type = "text/plain"};
  }
  std::string query;
  if (next_denial_) {
    query = "error=" + url_encode(*next_denial_);
    next_denial_.reset();
  } else {
    std::string email = next_login_.value_or(r.param("login_hint").value_or(order_.empty() ? "" : order_.front()));
    next_login_.reset();
    std::string code = fmt::format("4/code-{}", ++serial_);
    codes_[code] = Code{email, r.param("client_id").value_or(""), redirect, r.param("code_challenge").value_or("")};
    query = "code=" + url_encode(code) + "&scope=" + url_encode(r.param("scope").value_or(""));
  }
  query += "&state=" + url_encode(state);
  return FakeResponse{.status = 302, .body = "", .content_type = "text/html", .headers = {{"Location", redirect + "?" + query}}};
}

FakeResponse GoogleFake::token(const FakeRequest& r) {
  std::lock_guard lock(mutex_);
  auto grant = r.param("grant_type").value_or("");
  auto issue = [&](const std::string& email, bool with_refresh) {
    std::string access = fmt::format("ya29.access-{}", ++serial_);
    access_[access] = email;
    nlohmann::json body{{"access_token", access}, {"expires_in", expires_in_}, {"token_type", "Bearer"},
                        {"scope", "calendar"}};
    if (with_refresh) {
      std::string refresh = fmt::format("1//refresh-{}", ++serial_);
      refresh_[refresh] = email;
      body["refresh_token"] = refresh;
    }
    return google_answer(200, body);
  };
  if (grant == "authorization_code") {
    auto found = codes_.find(r.param("code").value_or(""));
    if (found == codes_.end()) return google_answer(400, {{"error", "invalid_grant"}});
    Code code = found->second;
    codes_.erase(found);  // a code is good once
    if (code.client_id != r.param("client_id") || code.redirect_uri != r.param("redirect_uri")) {
      return google_answer(400, {{"error", "invalid_grant"}, {"error_description", "client or redirect mismatch"}});
    }
    if (s256(r.param("code_verifier").value_or("")) != code.challenge) {
      return google_answer(400, {{"error", "invalid_grant"}, {"error_description", "Invalid code verifier."}});
    }
    return issue(code.email, !omit_refresh_);
  }
  if (grant == "refresh_token") {
    ++refreshes_;
    auto token = r.param("refresh_token").value_or("");
    auto found = refresh_.find(token);
    if (found == refresh_.end() || refused_refresh_.contains(token)) {
      return google_answer(400, {{"error", "invalid_grant"}, {"error_description", "Token has been expired or revoked."}});
    }
    return issue(found->second, false);
  }
  return google_answer(400, {{"error", "unsupported_grant_type"}});
}

std::optional<std::string> GoogleFake::bearer_email(const FakeRequest& r) {
  auto header = r.header("Authorization").value_or("");
  if (!header.starts_with("Bearer ")) return std::nullopt;
  auto found = access_.find(header.substr(7));
  if (found == access_.end()) return std::nullopt;
  return found->second;
}

FakeResponse GoogleFake::api(const FakeRequest& r, const std::string& calendar_id) {
  begin_request();
  end_request();
  std::lock_guard lock(mutex_);
  auto email = bearer_email(r);
  if (!email) {
    return google_answer(401, {{"error", {{"code", 401}, {"message", "Request had invalid authentication credentials."}}}});
  }
  const Account& account = accounts_[*email];
  if (r.path == "/oauth2/v2/userinfo") {
    nlohmann::json info{{"id", "1"}, {"email", *email}, {"verified_email", true}};
    if (!account.picture.empty()) info["picture"] = account.picture;
    return google_answer(200, info);
  }
  if (r.path == "/calendar/v3/users/me/calendarList") {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& c : account.calendars) {
      nlohmann::json item{{"id", c.id}, {"summary", c.summary}};
      if (c.primary) item["primary"] = true;
      items.push_back(item);
    }
    return google_answer(200, {{"kind", "calendar#calendarList"}, {"items", items}});
  }
  return calendar_answer(*email, calendar_id);
}

FakeResponse GoogleFake::calendar_answer(const std::string& email, const std::string& calendar_id) {
  for (const auto& c : accounts_[email].calendars) {
    if (c.id == calendar_id || (calendar_id == "primary" && c.primary)) {
      nlohmann::json items = nlohmann::json::array();
      for (const auto& e : c.events) items.push_back(e);
      return google_answer(200, {{"kind", "calendar#events"}, {"items", items}});
    }
  }
  return google_answer(404, {{"error", {{"code", 404}, {"message", "Not Found"}}}});
}

}  // namespace quil::testing
