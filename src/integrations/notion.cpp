#include "integrations/notion.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <fmt/format.h>
#include <thread>
#include <utility>

#include "db/preference_rows.hpp"
#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "http/status.hpp"
#include "security/key_manager.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"
#include "util/percent_encoding.hpp"
#include "util/time.hpp"

namespace quil::integrations {
namespace {

// Bytes of the UTF-8 sequence that starts with lead; a stray byte counts
// as one character, so broken input is still cut somewhere.
size_t notion_utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

nlohmann::json notion_block(std::string_view kind, std::string_view text) {
  return {{"object", "block"}, {"type", kind}, {kind, {{"rich_text", rich_text(text, true)}}}};
}

// Seconds to wait before the next try: the reply's Retry-After (whole
// seconds), else one second, never beyond kNotionMaxRetryWait.
std::chrono::milliseconds notion_retry_wait(const http::Response& reply) {
  int64_t seconds = 1;
  if (auto after = reply.header("Retry-After")) {
    int64_t parsed = 0;
    auto [end, ec] = std::from_chars(after->data(), after->data() + after->size(), parsed);
    if (ec == std::errc() && end == after->data() + after->size() && parsed >= 0) seconds = parsed;
  }
  seconds = std::min<int64_t>(seconds, kNotionMaxRetryWait.count());
  return std::chrono::seconds(seconds);
}

std::string notion_trim_quotes(std::string value) {
  const size_t first = value.find_first_not_of('"');
  if (first == std::string::npos) return "";
  const size_t last = value.find_last_not_of('"');
  return value.substr(first, last - first + 1);
}

nlohmann::json notion_title_value(std::string_view text) { return {{"title", rich_text(text, false)}}; }
nlohmann::json notion_text_value(std::string_view text) { return {{"rich_text", rich_text(text, false)}}; }

}  // namespace

bool is_iso_date(std::string_view text) {
  size_t at = 0;
  auto digits = [&](size_t n) {
    for (size_t i = 0; i < n; ++i, ++at) {
      if (at >= text.size() || text[at] < '0' || text[at] > '9') return false;
    }
    return true;
  };
  auto literal = [&](char ch) {
    if (at >= text.size() || text[at] != ch) return false;
    ++at;
    return true;
  };
  auto two = [&](size_t from) { return (text[from] - '0') * 10 + (text[from + 1] - '0'); };
  if (!digits(4) || !literal('-') || !digits(2) || !literal('-') || !digits(2)) return false;
  if (two(5) < 1 || two(5) > 12 || two(8) < 1 || two(8) > 31) return false;
  if (at == text.size()) return true;
  // A time may follow ("2025-06-01T10:00:00+09:00"), nothing else: a model's
  // "2025-06-06T17:00まで" is free text, which no date property takes.
  if (!literal('T') || !digits(2) || !literal(':') || !digits(2)) return false;
  if (two(11) > 23 || two(14) > 59) return false;
  if (literal(':')) {
    if (!digits(2) || two(17) > 59) return false;
    if (literal('.')) {
      const size_t from = at;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
      if (at == from) return false;
    }
  }
  if (at == text.size() || literal('Z')) return at == text.size();
  if (!literal('+') && !literal('-')) return false;
  const size_t offset = at;
  if (!digits(2) || !literal(':') || !digits(2)) return false;
  return two(offset) <= 23 && two(offset + 3) <= 59 && at == text.size();
}

std::string local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char out[16];
  std::strftime(out, sizeof out, "%Y-%m-%d", &local);
  return out;
}

CommandError notes_error_in_own_words(const meetings::NotesLoadError& error) {
  using Reason = meetings::NotesLoadError::Reason;
  switch (error.reason) {
    case Reason::Store:
    case Reason::NoRow:
      return {error_kind(error), "Notes not found: " + error.detail, error_code(error)};
    case Reason::NoNotes:
      return {ErrorKind::NotFound, "No AI notes for this meeting", error_code(error)};
    case Reason::Unreadable:
      return {error_kind(error), "Failed to parse notes: " + error.detail, error_code(error)};
  }
  return command_error(error);
}

NotionTransport NotionTransport::from_env() {
  NotionTransport t;
  auto base = http::base_url(kNotionBaseUrlEnv, kNotionDefaultBaseUrl);
  if (base) {
    t.base_url = *base;
  } else {
    t.base_error = base.error();
  }
  t.http = http::client(kNotionTimeoutSecs);
  t.sleep = http::sleep_unless_cancelled;
  return t;
}

std::vector<std::string> chunk_text(std::string_view text, size_t max) {
  std::vector<std::string> pieces;
  if (max == 0) max = 1;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = start;
    for (size_t count = 0; count < max && end < text.size(); ++count) {
      end = std::min(text.size(), end + notion_utf8_length(static_cast<unsigned char>(text[end])));
    }
    pieces.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

nlohmann::json rich_text(std::string_view text, bool with_type) {
  std::vector<std::string> pieces = chunk_text(text, kNotionTextLimit);
  if (pieces.empty()) pieces.emplace_back();
  nlohmann::json out = nlohmann::json::array();
  for (std::string& piece : pieces) {
    nlohmann::json element = {{"text", {{"content", std::move(piece)}}}};
    if (with_type) element["type"] = "text";
    out.push_back(std::move(element));
  }
  return out;
}

nlohmann::json paragraph(std::string_view text) { return notion_block("paragraph", text); }
nlohmann::json heading2(std::string_view text) { return notion_block("heading_2", text); }
nlohmann::json bullet(std::string_view text) { return notion_block("bulleted_list_item", text); }
nlohmann::json todo(std::string_view text, bool checked) {
  nlohmann::json block = notion_block("to_do", text);
  block["to_do"]["checked"] = checked;
  return block;
}

namespace {

size_t notion_json_bytes(const nlohmann::json& value) { return util::json_text(value).size(); }

nlohmann::json notion_array_of(std::vector<nlohmann::json>& blocks) {
  nlohmann::json array = nlohmann::json::array();
  for (auto& b : blocks) array.push_back(std::move(b));
  return array;
}

// A block whose rich text has more elements or bytes than one block may
// carry, as several blocks of its kind that carry the text in order.
void notion_fit_block(nlohmann::json block, std::vector<nlohmann::json>& out) {
  const std::string type = block.is_object() ? block.value("type", "") : "";
  if (type.empty() || !block.contains(type) || !block[type].is_object() || !block[type].contains("rich_text") ||
      !block[type]["rich_text"].is_array() ||
      (block[type]["rich_text"].size() <= kNotionMaxRichText && notion_json_bytes(block) <= kNotionMaxBlockBytes)) {
    out.push_back(std::move(block));
    return;
  }
  nlohmann::json elements = std::move(block[type]["rich_text"]);
  block[type]["rich_text"] = nlohmann::json::array();
  const size_t shell = notion_json_bytes(block);
  nlohmann::json piece = nlohmann::json::array();
  size_t bytes = shell;
  for (auto& element : elements) {
    const size_t size = notion_json_bytes(element) + 1;
    if (!piece.empty() && (piece.size() == kNotionMaxRichText || bytes + size > kNotionMaxBlockBytes)) {
      nlohmann::json part = block;
      part[type]["rich_text"] = std::move(piece);
      out.push_back(std::move(part));
      piece = nlohmann::json::array();
      bytes = shell;
    }
    bytes += size;
    piece.push_back(std::move(element));
  }
  block[type]["rich_text"] = std::move(piece);
  out.push_back(std::move(block));
}

}  // namespace

std::vector<std::vector<nlohmann::json>> block_runs(std::vector<nlohmann::json> blocks, size_t reserved) {
  std::vector<nlohmann::json> fitted;
  fitted.reserve(blocks.size());
  for (auto& b : blocks) notion_fit_block(std::move(b), fitted);
  // The members of an append's body around its blocks.
  constexpr size_t kAppendShell = std::string_view(R"({"children":[]})").size();
  std::vector<std::vector<nlohmann::json>> runs(1);
  size_t bytes = reserved;
  for (auto& block : fitted) {
    const size_t size = notion_json_bytes(block) + 1;  // and its comma
    const bool full = runs.back().size() == kNotionMaxBlocks || bytes + size > kNotionMaxBodyBytes;
    // A fresh append always takes one block: no block is larger than
    // kNotionMaxBlockBytes.
    if (full && (runs.size() == 1 || !runs.back().empty())) {
      runs.emplace_back();
      bytes = kAppendShell;
    }
    bytes += size;
    runs.back().push_back(std::move(block));
  }
  return runs;
}

bool is_notion_id(std::string_view id) {
  size_t digits = 0;
  for (char ch : id) {
    if (ch == '-') continue;
    const bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return false;
    ++digits;
  }
  return digits == 32 && id.front() != '-' && id.back() != '-';
}

NotionClient NotionClient::from_keychain_or_env(db::Connection& conn, const security::KeyManager* keys) {
  NotionClient client;
  client.transport = NotionTransport::from_env();
  client.token = security::service_key(keys, kNotionTokenSecret);
  if (auto row = db::read_text_row(conn, kNotionDatabasePreference); row && *row && **row) {
    // The value is stored as JSON text, so a string keeps its quotes.
    client.database_id = notion_trim_quotes(std::move(***row));
  }
  return client;
}

NotionClient NotionClient::from_token(std::string token, NotionTransport transport) {
  NotionClient client;
  client.token = std::move(token);
  client.transport = std::move(transport);
  return client;
}

std::string NotionClient::url(std::string_view path) const { return transport.base_url + std::string(path); }

std::expected<http::Response, CommandError> NotionClient::exchange(http::Request request, std::string_view method,
                                                                  bool retry_server_errors) const {
  if (!token) return std::unexpected(CommandError{ErrorKind::NotConfigured, "Notion integration token not configured"});
  if (transport.base_error) return std::unexpected(CommandError{ErrorKind::NotConfigured, *transport.base_error});
  request.header("Authorization", "Bearer " + *token);
  request.header("Notion-Version", std::string(kNotionVersion));
  for (int attempt = 1;; ++attempt) {
    auto reply = transport.http.send(request);
    if (!reply) {
      return std::unexpected(CommandError{http::error_kind(reply.error()),
                                          fmt::format("Notion {} failed: {}", method, reply.error().message())});
    }
    const bool busy = reply->status == 429 || (retry_server_errors && reply->status >= 500);
    if (!busy || attempt >= kNotionMaxTries) return std::move(*reply);
    const auto wait = notion_retry_wait(*reply);
    util::logger("quil::integrations::notion")
        ->info("[Notion] {} answered {}, trying again in {} s", method, reply->status,
               std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    if (transport.sleep) transport.sleep(wait);
  }
}

namespace {

std::expected<nlohmann::json, CommandError> notion_reply_json(const http::Response& reply) {
  if (!reply.success()) {
    return std::unexpected(status_error(reply.status,
                                        fmt::format("Notion API error ({}): {}", http::status_text(reply.status),
                                                    reply.body.empty() ? std::string("unknown error") : reply.body)));
  }
  auto parsed = util::parse_json(reply.body);
  if (!parsed) {
    return std::unexpected(
        CommandError{ErrorKind::ServiceFailed, fmt::format("Failed to parse Notion response: {}", parsed.error())});
  }
  return parsed;
}

}  // namespace

std::expected<nlohmann::json, CommandError> NotionClient::send(http::Request request, std::string_view method) const {
  auto reply = exchange(std::move(request), method);
  if (!reply) return std::unexpected(reply.error());
  return notion_reply_json(*reply);
}

std::expected<nlohmann::json, CommandError> NotionClient::get_json(const std::string& url) const {
  return send(http::Request::get(url), "GET");
}

std::expected<nlohmann::json, CommandError> NotionClient::post_json(const std::string& url,
                                                                   const nlohmann::json& body) const {
  http::Request request = http::Request::post(url);
  request.json(body);
  return send(std::move(request), "POST");
}

std::expected<nlohmann::json, CommandError> NotionClient::patch_json(const std::string& url,
                                                                    const nlohmann::json& body) const {
  http::Request request = http::Request::patch(url);
  request.json(body);
  return send(std::move(request), "PATCH");
}

std::expected<void, CommandError> NotionClient::test_connection() const {
  auto reply = get_json(url("/users/me"));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<std::vector<NotionDatabase>, CommandError> NotionClient::list_databases() const {
  auto reply = post_json(url("/search"), {{"filter", {{"property", "object"}, {"value", "database"}}}, {"page_size", 50}});
  if (!reply) return std::unexpected(reply.error());
  const auto results = reply->find("results");
  if (!reply->is_object() || results == reply->end() || !results->is_array()) {
    return std::unexpected(CommandError{ErrorKind::ServiceFailed, "Notion search response missing 'results'"});
  }
  std::vector<NotionDatabase> found;
  for (const auto& element : *results) {
    if (!element.is_object()) continue;
    const auto id = element.find("id");
    if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
    std::string title = "Untitled";
    const auto titles = element.find("title");
    if (titles != element.end() && titles->is_array() && !titles->empty() && (*titles)[0].is_object()) {
      const auto plain = (*titles)[0].find("plain_text");
      if (plain != (*titles)[0].end() && plain->is_string()) title = plain->get<std::string>();
    }
    found.push_back({id->get<std::string>(), std::move(title)});
  }
  return found;
}

// ---------------------------------------------------------------------------
// The meeting page

std::vector<nlohmann::json> meeting_section_blocks(const meetings::MeetingNotes& notes) {
  std::vector<nlohmann::json> blocks;
  blocks.push_back(heading2("要約"));
  blocks.push_back(paragraph(notes.summary));
  if (!notes.decisions.empty()) {
    blocks.push_back(heading2("決定事項"));
    for (const auto& d : notes.decisions) {
      blocks.push_back(bullet(d.owner ? fmt::format("[{}] {}", *d.owner, d.content) : d.content));
    }
  }
  if (!notes.action_items.empty()) {
    blocks.push_back(heading2("アクションアイテム"));
    for (const auto& item : notes.action_items) {
      std::string text = item.owner ? fmt::format("@{} {}", *item.owner, item.task) : item.task;
      if (item.deadline) text = fmt::format("{}（期限: {}）", text, *item.deadline);
      blocks.push_back(todo(text, item.status == "completed"));
    }
  }
  if (!notes.risks.empty()) {
    blocks.push_back(heading2("リスク"));
    for (const auto& r : notes.risks) blocks.push_back(bullet(r));
  }
  if (!notes.suggestions.empty()) {
    blocks.push_back(heading2("AIサジェスト"));
    for (const auto& s : notes.suggestions) blocks.push_back(bullet(s));
  }
  blocks.push_back(heading2("文字起こし"));
  return blocks;
}

namespace {

// Columns a meeting database may have for the page's header, by the names
// people give them (English compared without regard to case).
constexpr std::string_view kNotionDateNames[] = {"date", "日付", "日時", "開催日", "会議日", "実施日"};
constexpr std::string_view kNotionParticipantNames[] = {"participants", "attendees", "参加者", "出席者", "メンバー"};
constexpr std::string_view kNotionDurationNames[] = {"duration", "所要時間", "会議時間", "時間", "長さ"};
constexpr std::string_view kNotionProjectNames[] = {"project", "プロジェクト", "案件"};

std::string notion_folded_name(std::string_view name) {
  std::string out(name);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  const size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

// The schema's property named for one of names (in their order of
// preference) whose type is one of types: its name and type, or nothing.
template <size_t N>
std::optional<std::pair<std::string, std::string>> notion_column(const nlohmann::json& schema,
                                                                  const std::string_view (&names)[N],
                                                                  std::initializer_list<std::string_view> types) {
  for (std::string_view wanted : names) {
    for (const auto& [name, prop] : schema.items()) {
      if (!prop.is_object() || notion_folded_name(name) != wanted) continue;
      const std::string type = prop.value("type", "");
      for (std::string_view t : types) {
        if (type == t) return std::pair{name, type};
      }
    }
  }
  return std::nullopt;
}

// A select option's name: Notion refuses one with a comma.
std::string notion_option_name(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), ',', ' ');
  return out;
}

}  // namespace

std::string title_property_of(const nlohmann::json& schema) {
  if (schema.is_object()) {
    for (const auto& [name, prop] : schema.items()) {
      if (prop.is_object() && prop.value("type", "") == "title") return name;
    }
  }
  return "Name";
}

nlohmann::json meeting_page_properties(const nlohmann::json& schema, const MeetingMeta& meta) {
  nlohmann::json properties = nlohmann::json::object();
  properties[title_property_of(schema)] = notion_title_value(meta.title);
  if (!schema.is_object()) return properties;
  if (auto date = notion_column(schema, kNotionDateNames, {"date", "rich_text"})) {
    if (date->second == "rich_text") properties[date->first] = notion_text_value(meta.date);
    else if (is_iso_date(meta.date)) properties[date->first] = {{"date", {{"start", meta.date}}}};
  }
  if (auto people = notion_column(schema, kNotionParticipantNames, {"rich_text", "multi_select"})) {
    if (people->second == "rich_text") {
      std::string joined;
      for (const auto& p : meta.participants) {
        if (!joined.empty()) joined += ", ";
        joined += p;
      }
      properties[people->first] = notion_text_value(joined);
    } else {
      nlohmann::json options = nlohmann::json::array();
      for (const auto& p : meta.participants) {
        if (!p.empty()) options.push_back({{"name", notion_option_name(p)}});
      }
      properties[people->first] = {{"multi_select", std::move(options)}};
    }
  }
  if (auto duration = notion_column(schema, kNotionDurationNames, {"number", "rich_text"})) {
    if (duration->second == "number") properties[duration->first] = {{"number", meta.duration_min}};
    else properties[duration->first] = notion_text_value(fmt::format("{}分", meta.duration_min));
  }
  if (auto project = notion_column(schema, kNotionProjectNames, {"select", "multi_select", "rich_text"})) {
    const std::string name = meta.project.value_or("未分類");
    if (project->second == "select") properties[project->first] = {{"select", {{"name", notion_option_name(name)}}}};
    if (project->second == "multi_select") {
      properties[project->first] = {{"multi_select", nlohmann::json::array({{{"name", notion_option_name(name)}}})}};
    }
    if (project->second == "rich_text") properties[project->first] = notion_text_value(name);
  }
  return properties;
}

std::expected<std::string, CommandError> NotionClient::create_meeting_page(const MeetingMeta& meta,
                                                                          const meetings::MeetingNotes& notes,
                                                                          std::string_view transcript) const {
  if (!database_id) return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(kNotionNoDatabase)});
  // The database's own columns decide the header: few databases have
  // exactly the English ones, and Notion refuses a page naming any other.
  auto schema = database_schema();
  if (!schema) return std::unexpected(schema.error());
  nlohmann::json properties = meeting_page_properties(*schema, meta);
  const std::string title_property = title_property_of(*schema);
  std::vector<nlohmann::json> blocks = meeting_section_blocks(notes);
  for (std::string& piece : chunk_text(transcript, kNotionTextLimit)) blocks.push_back(paragraph(piece));

  // The create request carries what it can; whatever follows is appended
  // in order, so no page is too long for the service.
  nlohmann::json body = {{"parent", {{"database_id", *database_id}}},
                         {"properties", std::move(properties)},
                         {"children", nlohmann::json::array()}};
  auto runs = block_runs(std::move(blocks), notion_json_bytes(body));
  body["children"] = notion_array_of(runs.front());
  auto created = create_page(body, title_property, meta.title);
  if (!created) return std::unexpected(created.error());
  const auto id = created->find("id");
  if (id == created->end() || !id->is_string()) return std::unexpected(CommandError{ErrorKind::ServiceFailed, "Notion response missing page ID"});
  const auto address = created->find("url");
  std::string page_url = address != created->end() && address->is_string() ? address->get<std::string>()
                                                                             : std::string(kNotionSiteUrl);
  if (auto appended = append_runs(id->get_ref<const std::string&>(), runs, 1); !appended) {
    return std::unexpected(appended.error());
  }
  return page_url;
}

std::expected<void, CommandError> NotionClient::append_runs(std::string_view block_id,
                                                           std::vector<std::vector<nlohmann::json>>& runs,
                                                           size_t from) const {
  if (from >= runs.size()) return {};
  // The id becomes part of the request path.
  if (!is_notion_id(block_id)) return std::unexpected(CommandError{ErrorKind::ServiceFailed, "Notion response carries an invalid page ID"});
  const std::string append_url = url("/blocks/" + util::percent_encode(block_id) + "/children");
  for (size_t i = from; i < runs.size(); ++i) {
    if (auto appended = patch_json(append_url, {{"children", notion_array_of(runs[i])}}); !appended) {
      return std::unexpected(appended.error());
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Database rows

std::expected<nlohmann::json, CommandError> NotionClient::database_schema() const {
  if (!is_notion_id(*database_id)) return std::unexpected(CommandError{ErrorKind::InvalidInput, "Notion database ID is not a valid Notion ID"});
  auto db = get_json(url("/databases/" + util::percent_encode(*database_id)));
  if (!db) return std::unexpected(db.error());
  auto props = db->find("properties");
  if (props == db->end() || !props->is_object()) {
    return std::unexpected(CommandError{ErrorKind::ServiceFailed, "Notion database reply has no properties"});
  }
  return *props;
}

namespace {

std::string notion_japanese_status(const std::string& name) {
  if (name == "Done") return "完了";
  if (name == "Not started") return "未着手";
  if (name == "Decision") return "決定";
  return "";
}

// One property of a row as this program means it, before the database's
// schema decides whether and how it is sent.
enum class NotionWanted { Text, Date, Status };

struct NotionRowBuilder {
  const nlohmann::json& schema;
  nlohmann::json properties = nlohmann::json::object();
  std::string title;
  std::vector<std::string> title_notes;  // what only the title can carry

  std::string type_of(const std::string& name) const {
    auto found = schema.find(name);
    if (found == schema.end() || !found->is_object()) return "";
    return found->value("type", "");
  }

  bool has_status_option(const std::string& name, const std::string& option) const {
    const auto& prop = schema.at(name);
    auto status = prop.find("status");
    if (status == prop.end() || !status->contains("options")) return false;
    for (const auto& o : (*status)["options"]) {
      if (o.is_object() && o.value("name", "") == option) return true;
    }
    return false;
  }

  // Adds name when the database has it, in the form its type takes; a
  // value its type cannot hold is left out.
  void add(const std::string& name, NotionWanted wanted, const std::string& value) {
    const std::string type = type_of(name);
    if (type.empty() || type == "title") return;
    switch (wanted) {
      case NotionWanted::Text:
        if (type == "rich_text") properties[name] = notion_text_value(value);
        return;
      case NotionWanted::Date:
        if (type == "date" && is_iso_date(value)) properties[name] = {{"date", {{"start", value}}}};
        if (type == "rich_text") properties[name] = notion_text_value(value);
        return;
      case NotionWanted::Status:
        if (type == "select") properties[name] = {{"select", {{"name", value}}}};
        if (type == "status") {
          // A status names only options the property has; a database set
          // up in Japanese offers the Japanese names.
          for (const std::string& option : {value, notion_japanese_status(value)}) {
            if (!option.empty() && has_status_option(name, option)) {
              properties[name] = {{"status", {{"name", option}}}};
              break;
            }
          }
        }
        return;
    }
  }

  // The row's title goes to the database's title property, whatever it is
  // called.
  nlohmann::json finish() {
    std::string text = title;
    for (const auto& note : title_notes) text += note;
    for (const auto& [name, prop] : schema.items()) {
      if (prop.is_object() && prop.value("type", "") == "title") {
        properties[name] = notion_title_value(text);
        break;
      }
    }
    return std::move(properties);
  }

  bool takes_date(const std::string& name, const std::string& value) const {
    const std::string type = type_of(name);
    return type == "rich_text" || (type == "date" && is_iso_date(value));
  }
};

template <class Row, class Build>
std::expected<RowsPosted, CommandError> notion_post_rows(const NotionClient& client, const std::vector<Row>& rows,
                                                        std::string_view kind, Build build,
                                                        std::expected<nlohmann::json, CommandError> schema) {
  RowsPosted posted;
  if (rows.empty()) return posted;
  if (!schema) return std::unexpected(schema.error());
  const std::string title_property = title_property_of(*schema);
  for (const Row& row : rows) {
    NotionRowBuilder builder{.schema = *schema};
    const std::string title = build(builder, row);
    std::string title_text = builder.title;
    for (const auto& note : builder.title_notes) title_text += note;
    // A row made despite a failed reply is not made again.
    auto sent = client.create_page(
        {{"parent", {{"database_id", *client.database_id}}}, {"properties", builder.finish()}}, title_property,
        title_text);
    if (sent) {
      ++posted.created;
    } else {
      util::logger("quil::integrations::notion")->warn("[Notion] Failed to post {} '{}': {}", kind, title, sent.error().text());
      posted.failed.push_back({title, sent.error()});
    }
  }
  return posted;
}

}  // namespace

std::expected<RowsPosted, CommandError> NotionClient::post_action_items(std::string_view meeting_title,
                                                                       const std::vector<ActionItemForPost>& rows) const {
  if (!database_id) return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(kNotionNoDatabase)});
  auto schema = rows.empty() ? std::expected<nlohmann::json, CommandError>(nlohmann::json::object()) : database_schema();
  const std::string title(meeting_title);
  return notion_post_rows(*this, rows, "action item", [&](NotionRowBuilder& b, const ActionItemForPost& item) {
    b.title = item.task;
    if (item.assignee && !item.assignee->empty()) {
      b.add("Owner", NotionWanted::Text, *item.assignee);
      b.add("担当者", NotionWanted::Text, *item.assignee);
    }
    if (item.deadline && !item.deadline->empty()) {
      const bool kept = b.takes_date("Due", *item.deadline) || b.takes_date("期限", *item.deadline);
      b.add("Due", NotionWanted::Date, *item.deadline);
      b.add("期限", NotionWanted::Date, *item.deadline);
      // A free-text deadline no property can hold stays with the task.
      if (!kept) b.title_notes.push_back(fmt::format("（期限: {}）", *item.deadline));
    }
    const std::string status = item.done ? "Done" : "Not started";
    b.add("Status", NotionWanted::Status, status);
    b.add("ステータス", NotionWanted::Status, status);
    if (!title.empty()) {
      b.add("Meeting", NotionWanted::Text, title);
      b.add("会議", NotionWanted::Text, title);
    }
    return item.task;
  }, std::move(schema));
}

std::expected<RowsPosted, CommandError> NotionClient::post_decisions(std::string_view meeting_title,
                                                                    const std::vector<DecisionForPost>& rows) const {
  if (!database_id) return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(kNotionNoDatabase)});
  auto schema = rows.empty() ? std::expected<nlohmann::json, CommandError>(nlohmann::json::object()) : database_schema();
  const std::string title(meeting_title);
  return notion_post_rows(*this, rows, "decision", [&](NotionRowBuilder& b, const DecisionForPost& d) {
    b.title = d.content;
    if (d.owner && !d.owner->empty()) {
      b.add("Owner", NotionWanted::Text, *d.owner);
      b.add("担当者", NotionWanted::Text, *d.owner);
    }
    const std::string date = d.date ? *d.date : local_today();
    b.add("Date", NotionWanted::Date, date);
    b.add("決定日", NotionWanted::Date, date);
    b.add("Status", NotionWanted::Status, "Decision");
    b.add("ステータス", NotionWanted::Status, "Decision");
    if (!title.empty()) {
      b.add("Meeting", NotionWanted::Text, title);
      b.add("会議", NotionWanted::Text, title);
    }
    return d.content;
  }, std::move(schema));
}

std::expected<nlohmann::json, CommandError> NotionClient::patch_json_once(const std::string& url,
                                                                         const nlohmann::json& body) const {
  http::Request request = http::Request::patch(url);
  request.json(body);
  auto reply = exchange(std::move(request), "PATCH", false);
  if (!reply) return std::unexpected(reply.error());
  return notion_reply_json(*reply);
}


// ---------------------------------------------------------------------------
// Making a page once

namespace {

// Notion keeps a page's created_time to the minute, by its own clock: a
// page made by this request is made at or after the minute before it.
std::string notion_created_since() {
  const auto now = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());
  return util::to_rfc3339_seconds(now - std::chrono::minutes(1));
}

}  // namespace

std::expected<std::optional<nlohmann::json>, CommandError> NotionClient::find_page(std::string_view database,
                                                                                 std::string_view title_property,
                                                                                 std::string_view title,
                                                                                 std::string_view since) const {
  if (!is_notion_id(database)) return std::unexpected(CommandError{ErrorKind::InvalidInput, "Notion database ID is not a valid Notion ID"});
  const nlohmann::json query = {
      {"filter",
       {{"and",
         {{{"property", title_property}, {"title", {{"equals", title}}}},
          {{"timestamp", "created_time"}, {"created_time", {{"on_or_after", since}}}}}}}},
      {"sorts", {{{"timestamp", "created_time"}, {"direction", "descending"}}}},
      {"page_size", 1}};
  // A query changes nothing, so send() may try it again.
  http::Request request = http::Request::post(url("/databases/" + util::percent_encode(database) + "/query"));
  request.json(query);
  auto listed = send(std::move(request), "POST");
  if (!listed) return std::unexpected(listed.error());
  const auto results = listed->is_object() ? listed->find("results") : listed->end();
  if (results == listed->end() || !results->is_array()) {
    return std::unexpected(CommandError{ErrorKind::ServiceFailed, "Notion query response missing 'results'"});
  }
  for (const auto& page : *results) {
    if (page.is_object() && page.contains("id") && page["id"].is_string()) return page;
  }
  return std::nullopt;
}

std::expected<nlohmann::json, CommandError> NotionClient::create_page(const nlohmann::json& body,
                                                                     std::string_view title_property,
                                                                     std::string_view title) const {
  auto reply = create_page_reply(body, title_property, title);
  if (!reply) return std::unexpected(reply.error());
  return notion_reply_json(*reply);
}

std::expected<http::Response, CommandError> NotionClient::create_page_reply(const nlohmann::json& body,
                                                                           std::string_view title_property,
                                                                           std::string_view title) const {
  const std::string since = notion_created_since();
  std::string database;
  if (body.contains("parent") && body["parent"].is_object()) database = body["parent"].value("database_id", "");
  for (int attempt = 1;; ++attempt) {
    http::Request request = http::Request::post(url("/pages"));
    request.json(body);
    // 429s are waited out inside: the service refused before making anything.
    auto reply = exchange(std::move(request), "POST", false);
    const bool lost = !reply && reply.error().kind == ErrorKind::Network;
    if (!reply && !lost) return std::unexpected(reply.error());
    if (reply && reply->status < 500) return std::move(*reply);
    // The service (or a proxy before it) may have made the page and failed
    // only to say so: a page made once is worth more than a quick answer.
    auto found = find_page(database, title_property, title, since);
    if (found && *found) {
      util::logger("quil::integrations::notion")->info("[Notion] page was made despite the failed reply");
      return http::Response{.status = 200, .reason = "OK", .headers = {}, .body = util::json_text(**found)};
    }
    if (!found || lost || attempt >= kNotionMaxTries) return reply;
    const auto wait = notion_retry_wait(*reply);
    util::logger("quil::integrations::notion")
        ->info("[Notion] POST answered {}, no page was made, trying again in {} s", reply->status,
               std::chrono::duration_cast<std::chrono::seconds>(wait).count());
    if (transport.sleep) transport.sleep(wait);
  }
}

}  // namespace quil::integrations
