#include "workflow/recurring.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "util/hex.hpp"
#include "util/json_fields.hpp"
#include "util/text_case.hpp"
#include "util/time.hpp"
#include "util/white_space.hpp"

namespace quil::workflow {
namespace {

constexpr std::string_view kRecurringSchema =
    "CREATE TABLE IF NOT EXISTS recurring_workflow_patterns ("
    " pattern_hash TEXT PRIMARY KEY,"
    " title_label TEXT NOT NULL,"
    " approval_count INTEGER NOT NULL DEFAULT 0,"
    " auto_approve_enabled INTEGER NOT NULL DEFAULT 0,"
    " created_at TEXT NOT NULL,"
    " updated_at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_recurring_patterns_hash ON recurring_workflow_patterns(pattern_hash);";

constexpr std::string_view kRecurringColumns =
    "pattern_hash, title_label, approval_count, auto_approve_enabled, created_at, updated_at";

void recurring_remove_all(std::string& text, std::string_view word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at)) text.erase(at, word.size());
}

bool recurring_date_word(std::string_view word) {
  return std::ranges::all_of(word, [](char c) { return (c >= '0' && c <= '9') || c == '/' || c == '-'; });
}

std::string recurring_joined_sorted(std::vector<std::string> items) {
  std::ranges::sort(items);
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

db::Result<RecurringWorkflowPattern> recurring_row(const db::Statement& stmt) {
  RecurringWorkflowPattern p;
  auto read = db::read_row(stmt, p.pattern_hash, p.title_label, p.approval_count, p.auto_approve_enabled, p.created_at,
                           p.updated_at);
  if (!read) return std::unexpected(read.error());
  return p;
}

db::Result<std::optional<RecurringWorkflowPattern>> find_pattern(db::Connection& conn, std::string_view hash) {
  auto stmt = conn.prepare(fmt::format("SELECT {} FROM recurring_workflow_patterns WHERE pattern_hash = ?1", kRecurringColumns));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, hash);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<RecurringWorkflowPattern>();
  auto pattern = recurring_row(*stmt);
  if (!pattern) return std::unexpected(pattern.error());
  return std::optional<RecurringWorkflowPattern>(std::move(*pattern));
}

// The store under its lock with the table in place, or the command's error.
template <class F>
CommandResult with_patterns(db::DbState& state, F&& f) {
  auto held = state.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "DB lock poisoned: " + held.error().message()});
  if (auto made = create_recurring_table(**held); !made) {
    return std::unexpected(command_error(made.error()).prefixed("Schema error: "));
  }
  return f(**held);
}

std::string recurring_kind_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.dump());
    case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case nlohmann::json::value_t::string: return fmt::format("string {}", value.dump());
    case nlohmann::json::value_t::array: return "sequence";
    default: return "map";
  }
}

std::expected<std::vector<std::string>, std::string> recurring_text_list(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", recurring_kind_name(value)));
  std::vector<std::string> out;
  for (const auto& e : value) {
    if (!e.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", recurring_kind_name(e)));
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::expected<ApprovalPayload, std::string> recurring_payload_of(const nlohmann::json& title,
                                                                 const nlohmann::json& participants,
                                                                 const nlohmann::json& kinds) {
  if (!title.is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", recurring_kind_name(title)));
  auto people = recurring_text_list(participants);
  if (!people) return std::unexpected(people.error());
  auto card_kinds = recurring_text_list(kinds);
  if (!card_kinds) return std::unexpected(card_kinds.error());
  return ApprovalPayload{.meeting_title = title.get<std::string>(),
                         .participants = std::move(*people),
                         .card_kinds = std::move(*card_kinds)};
}

}  // namespace

db::Result<void> create_recurring_table(db::Connection& conn) { return conn.exec_batch(kRecurringSchema); }

std::string normalise_title(std::string_view title) {
  std::string text = util::unicode_lower(title);
  for (std::string_view word : {"定例", "mtg", "会議"}) recurring_remove_all(text, word);
  std::string out;
  // The ideographic space is Unicode white space, so it separates words too.
  for (std::string_view word : util::split_white_space(text)) {
    if (recurring_date_word(word)) continue;
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string derive_title_label(std::string_view title) {
  std::string normalised = normalise_title(title);
  return normalised.empty() ? std::string(title) : normalised;
}

std::string compute_pattern_hash(std::string_view title, const std::vector<std::string>& participants,
                                 const std::vector<std::string>& card_kinds) {
  std::string text = normalise_title(title);
  text += '\0';
  text += recurring_joined_sorted(participants);
  text += '\0';
  text += recurring_joined_sorted(card_kinds);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return util::hex_encode(std::span<const uint8_t>(digest.data(), size));
}

OrderedJson to_json(const RecurringWorkflowPattern& p) {
  return QUIL_JSON_FIELDS(p, pattern_hash, title_label, approval_count, auto_approve_enabled, created_at, updated_at);
}

std::expected<ApprovalPayload, std::string> read_approval_payload(const nlohmann::json& value) {
  if (value.is_array()) {
    if (value.size() != 3) return std::unexpected(fmt::format("invalid length {}, expected an array of 3 elements", value.size()));
    return recurring_payload_of(value[0], value[1], value[2]);
  }
  if (!value.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected a map", recurring_kind_name(value)));
  for (const char* key : {"meeting_title", "participants", "card_kinds"}) {
    if (!value.contains(key)) return std::unexpected(fmt::format("missing field `{}`", key));
  }
  return recurring_payload_of(value["meeting_title"], value["participants"], value["card_kinds"]);
}

CommandResult recurring_check_pattern(db::DbState& state, const ApprovalPayload& pattern) {
  return with_patterns(state, [&](db::Connection& conn) -> CommandResult {
    auto found = find_pattern(conn, compute_pattern_hash(pattern.meeting_title, pattern.participants, pattern.card_kinds));
    if (!found) return std::unexpected(command_error(found.error()).prefixed("DB query failed: "));
    if (!*found) return OrderedJson{{"known", false}, {"approval_count", 0}, {"auto_approve", false}};
    return OrderedJson{{"known", true},
                       {"approval_count", (*found)->approval_count},
                       {"auto_approve", (*found)->auto_approve_enabled}};
  });
}

CommandResult recurring_record_approval(db::DbState& state, const ApprovalPayload& payload) {
  return with_patterns(state, [&](db::Connection& conn) -> CommandResult {
    const std::string hash = compute_pattern_hash(payload.meeting_title, payload.participants, payload.card_kinds);
    const std::string now = util::now_rfc3339();
    const auto failed = [](const db::DbError& e) { return std::unexpected(command_error(e).prefixed("Failed to record approval: ")); };
    if (auto counted = conn.execute(
            "INSERT INTO recurring_workflow_patterns (pattern_hash, title_label, approval_count, auto_approve_enabled,"
            " created_at, updated_at) VALUES (?1, ?2, 1, 0, ?3, ?3) ON CONFLICT(pattern_hash) DO UPDATE SET"
            " approval_count = approval_count + 1, updated_at = excluded.updated_at",
            hash, derive_title_label(payload.meeting_title), now);
        !counted) {
      return failed(counted.error());
    }
    if (auto marked = conn.execute(
            "UPDATE recurring_workflow_patterns SET auto_approve_enabled = 1 WHERE pattern_hash = ?1 AND approval_count >= ?2",
            hash, kAutoApproveAfter);
        !marked) {
      return failed(marked.error());
    }
    auto row = find_pattern(conn, hash);
    if (!row) return failed(row.error());
    if (!*row) return failed(db::DbError::no_rows());
    return to_json(**row);
  });
}

CommandResult recurring_record_rejection(db::DbState& state, const ApprovalPayload& pattern) {
  return with_patterns(state, [&](db::Connection& conn) -> CommandResult {
    if (auto done = conn.execute(
            "UPDATE recurring_workflow_patterns SET approval_count = MAX(0, approval_count - 1),"
            " auto_approve_enabled = 0, updated_at = ?1 WHERE pattern_hash = ?2",
            util::now_rfc3339(), compute_pattern_hash(pattern.meeting_title, pattern.participants, pattern.card_kinds));
        !done) {
      return std::unexpected(command_error(done.error()).prefixed("Failed to record rejection: "));
    }
    return OrderedJson(nullptr);
  });
}

CommandResult recurring_set_auto_approve(db::DbState& state, std::string_view pattern_hash, bool enabled) {
  return with_patterns(state, [&](db::Connection& conn) -> CommandResult {
    if (auto done = conn.execute(
            "UPDATE recurring_workflow_patterns SET auto_approve_enabled = ?1, updated_at = ?2 WHERE pattern_hash = ?3",
            enabled, util::now_rfc3339(), pattern_hash);
        !done) {
      return std::unexpected(command_error(done.error()).prefixed("Failed to update pattern: "));
    }
    return OrderedJson(nullptr);
  });
}

CommandResult recurring_delete_pattern(db::DbState& state, std::string_view pattern_hash) {
  return with_patterns(state, [&](db::Connection& conn) -> CommandResult {
    if (auto done = conn.execute("DELETE FROM recurring_workflow_patterns WHERE pattern_hash = ?1", pattern_hash); !done) {
      return std::unexpected(command_error(done.error()).prefixed("Failed to delete pattern: "));
    }
    return OrderedJson(nullptr);
  });
}

CommandResult recurring_list_active(db::DbState& state) {
  return with_patterns(state, [&](db::Connection& conn) -> CommandResult {
    const auto failed = [](const db::DbError& e) { return std::unexpected(CommandError("Failed to list patterns: " + e.message())); };
    auto stmt = conn.prepare(
        fmt::format("SELECT {} FROM recurring_workflow_patterns ORDER BY updated_at DESC", kRecurringColumns));
    if (!stmt) return failed(stmt.error());
    OrderedJson out = OrderedJson::array();
    while (true) {
      auto row = stmt->step();
      if (!row) return failed(row.error());
      if (!*row) break;
      auto pattern = recurring_row(*stmt);
      if (!pattern) return failed(pattern.error());
      out.push_back(to_json(*pattern));
    }
    return out;
  });
}

}  // namespace quil::workflow
