#include "replacements/replacements.hpp"

#include <sqlite3.h>

#include <array>
#include <utility>

#include "util/json_fields.hpp"
#include "util/log.hpp"

namespace quil::replacements {
namespace {

constexpr std::string_view kCreateTable = R"SQL(
CREATE TABLE IF NOT EXISTS replacements (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  trigger_phrase TEXT NOT NULL UNIQUE,
  replacement_text TEXT NOT NULL,
  preserve_case INTEGER DEFAULT 1,
  created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP
);
)SQL";

using Rule = std::pair<std::string_view, std::string_view>;

// Brand and technical names as speech recognition writes them in katakana,
// with their usual spelling. Seeded in this order.
constexpr std::array<Rule, kDefaultReplacementCount> kDefaultRules = {{
    {"タイプレス", "Typeless"},
    {"アクアボイス", "Aqua Voice"},
    {"スラック", "Slack"},
    {"ノーション", "Notion"},
    {"グーグル", "Google"},
    {"マイクロソフト", "Microsoft"},
    {"アップル", "Apple"},
    {"アマゾン", "Amazon"},
    {"チャットジーピーティー", "ChatGPT"},
    {"クロード", "Claude"},
    {"オープンエーアイ", "OpenAI"},
    {"アンソロピック", "Anthropic"},
    {"セールスフォース", "Salesforce"},
    {"ハブスポット", "HubSpot"},
    {"ズーム", "Zoom"},
    {"チームズ", "Teams"},
    {"ディスコード", "Discord"},
    {"ギットハブ", "GitHub"},
    {"フィグマ", "Figma"},
    {"キャンバ", "Canva"},
    {"ドロップボックス", "Dropbox"},
    {"エバーノート", "Evernote"},
    {"トレロ", "Trello"},
    {"アサナ", "Asana"},
    {"ジラ", "Jira"},
    {"チャットワーク", "Chatwork"},
    {"ラインワークス", "LINE WORKS"},
    {"サイボウズ", "Cybozu"},
    {"フリー", "freee"},
    {"マネーフォワード", "MoneyForward"},
    {"エーピーアイ", "API"},
    {"ユーアールエル", "URL"},
    {"エスエスエル", "SSL"},
}};

// Columns must hold their type; a NULL or foreign value fails the row
// instead of reading as "" or 0.
db::Result<Replacement> read_replacement(const db::Statement& stmt) {
  Replacement row;
  auto read = db::read_row(stmt, row.id, row.trigger_phrase, row.replacement_text, row.preserve_case, row.created_at);
  if (!read) return std::unexpected(read.error());
  return row;
}

std::expected<int64_t, std::string> count_rows(db::Connection& conn) {
  auto stmt = conn.prepare("SELECT COUNT(*) FROM replacements");
  if (!stmt) return std::unexpected(stmt.error().message());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error().message());
  return *row ? stmt->column_int(0) : 0;
}

}  // namespace

OrderedJson to_json(const Replacement& replacement) {
  return QUIL_JSON_FIELDS(replacement, id, trigger_phrase, replacement_text, preserve_case, created_at);
}

std::expected<void, std::string> create_replacements_table(db::Connection& conn) {
  if (auto created = conn.exec_batch(kCreateTable); !created) {
    return std::unexpected("Failed to create replacements table: " + created.error().message());
  }
  return {};
}

std::expected<std::vector<Replacement>, std::string> get_all_replacements(db::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT id, trigger_phrase, replacement_text, preserve_case, created_at FROM replacements "
      "ORDER BY created_at DESC, id DESC");
  if (!stmt) return std::unexpected("Failed to prepare replacements query: " + stmt.error().message());
  std::vector<Replacement> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected("Failed to read replacement row: " + row.error().message());
    if (!*row) return out;
    auto entry = read_replacement(*stmt);
    if (!entry) return std::unexpected("Failed to read replacement row: " + entry.error().message());
    out.push_back(std::move(*entry));
  }
}

std::expected<int64_t, std::string> add_replacement_entry(db::Connection& conn, std::string_view trigger,
                                                          std::string_view replacement) {
  auto inserted =
      conn.execute("INSERT INTO replacements (trigger_phrase, replacement_text) VALUES (?1, ?2)", trigger, replacement);
  if (!inserted) return std::unexpected("Failed to add replacement: " + inserted.error().message());
  return conn.last_insert_rowid();
}

std::expected<void, std::string> delete_replacement_entry(db::Connection& conn, int64_t id) {
  auto deleted = conn.execute("DELETE FROM replacements WHERE id = ?1", id);
  if (!deleted) return std::unexpected("Failed to delete replacement: " + deleted.error().message());
  if (*deleted == 0) return std::unexpected(fmt::format("Replacement with id {} not found", id));
  return {};
}

std::expected<void, std::string> seed_default_replacements(db::Connection& conn) {
  // A failed count seeds anyway: INSERT OR IGNORE keeps existing triggers.
  auto count = count_rows(conn);
  if (count && *count > 0) return {};
  int failed = 0;
  std::string first_error;
  for (const auto& [trigger, replacement] : kDefaultRules) {
    auto inserted = conn.execute(
        "INSERT OR IGNORE INTO replacements (trigger_phrase, replacement_text) VALUES (?1, ?2)", trigger, replacement);
    if (!inserted && failed++ == 0) first_error = inserted.error().message();
  }
  if (failed > 0) {
    return std::unexpected(
        fmt::format("{} of {} default replacements failed: {}", failed, kDefaultReplacementCount, first_error));
  }
  util::logger("quil::replacements")->info("seeded {} default brand name replacements", kDefaultReplacementCount);
  return {};
}

}  // namespace quil::replacements

namespace quil::replacements::cmd {

CommandResult get_replacements(db::DbState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  auto rules = get_all_replacements(**held);
  if (!rules) return std::unexpected(rules.error());
  OrderedJson out = OrderedJson::array();
  for (const auto& rule : *rules) out.push_back(to_json(rule));
  return out;
}

CommandResult add_replacement(db::DbState& state, std::string_view trigger, std::string_view replacement) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  auto id = add_replacement_entry(**held, trigger, replacement);
  if (!id) return std::unexpected(id.error());
  return OrderedJson(*id);
}

CommandResult delete_replacement(db::DbState& state, int64_t id) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  auto deleted = delete_replacement_entry(**held, id);
  if (!deleted) return std::unexpected(deleted.error());
  return OrderedJson(nullptr);
}

}  // namespace quil::replacements::cmd
