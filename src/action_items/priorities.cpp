#include "action_items/priorities.hpp"

#include <set>

#include "util/json_fields.hpp"
#include "util/time.hpp"
#include "util/white_space.hpp"

namespace quil::action_items {

const std::string_view kPrioritySystemPrompt =
    "あなたは会議から抽出された未完了アクションを「今日やるべき順」に並べる優先順位アシスタント。"
    "入力は JSON 配列で、各要素は id/task/context(会議の補足)/meeting/deadline/overdue/priority。"
    "会議の文脈(誰が待っているか・ブロッカー・締切・期限切れ・発言)から今日着手すべき順に並べ替え、"
    "各タスクに日本語で最大40字・1行の理由を付ける。"
    "理由は必ず入力テキストに根拠があるものだけ。"
    "根拠が無ければ理由は空文字にする。"
    "期日や事実を絶対に捏造しない。"
    "出力は厳密に次の JSON のみ(前後に文章を付けない): {\"ranked\":[{\"id\":\"<入力のid>\",\"reason\":\"<1行>\"}]}。"
    "入力に存在しない id は出力しない。"
    "配列は優先度が高い順。";

namespace {

CommandError priority_lock_text(const util::LockError& e) { return db::lock_error(e); }

nlohmann::json priority_input_value(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

struct RankedEntry {
  std::string id;
  std::optional<std::string> reason;
};

// The reply's accepted entries, in order: objects whose "id" is a string
// that was sent. A reason that is missing, not a string or blank is none.
std::vector<RankedEntry> accepted_entries(const nlohmann::json& reply, const std::set<std::string>& sent) {
  std::vector<RankedEntry> entries;
  if (!reply.is_object()) return entries;
  auto ranked = reply.find("ranked");
  if (ranked == reply.end() || !ranked->is_array()) return entries;
  for (const nlohmann::json& entry : *ranked) {
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id == entry.end() || !id->is_string() || !sent.contains(id->get<std::string>())) continue;
    std::optional<std::string> reason;
    if (auto r = entry.find("reason"); r != entry.end() && r->is_string()) {
      std::string_view trimmed = util::trim_white_space(r->get_ref<const std::string&>());
      if (!trimmed.empty()) reason = std::string(trimmed);
    }
    entries.push_back({id->get<std::string>(), std::move(reason)});
  }
  return entries;
}

}  // namespace

OrderedJson to_json(const TaskPriorityRow& row) {
  return QUIL_JSON_FIELDS(row, action_item_id, ai_rank, user_rank, reason);
}

std::string priority_input(const std::vector<ActionItemView>& open_items) {
  nlohmann::json input = nlohmann::json::array();
  for (const ActionItemView& item : open_items) {
    // nlohmann::json keeps keys sorted, which is the order the model reads.
    input.push_back({{"context", priority_input_value(item.description)},
                     {"deadline", priority_input_value(item.deadline)},
                     {"id", item.id},
                     {"meeting", item.meeting_title},
                     {"overdue", item.overdue},
                     {"priority", item.priority},
                     {"task", item.task}});
  }
  return input.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

std::expected<void, CommandError> prioritize_today_actions(db::DbState& state, const RankingModel& model) {
  std::vector<ActionItemView> open;
  {
    auto held = state.lock();
    if (!held) return std::unexpected(priority_lock_text(held.error()));
    auto items = get_all_items(**held);
    if (!items) return std::unexpected(items.error());
    for (ActionItemView& item : *items) {
      if (!item.done) open.push_back(std::move(item));
    }
  }
  if (open.empty()) return {};
  std::optional<JsonCompletion> complete = model.connect ? model.connect() : std::nullopt;
  if (!complete) return {};
  std::string input;
  try {
    input = priority_input(open);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("serialize: {}", e.what()));
  }
  auto reply = (*complete)(kPrioritySystemPrompt, input);
  if (!reply) return std::unexpected(reply.error().prefixed("Sonnet 優先順位生成失敗: "));
  std::set<std::string> sent;
  for (const ActionItemView& item : open) sent.insert(item.id);
  const std::vector<RankedEntry> entries = accepted_entries(*reply, sent);
  if (entries.empty()) return {};
  const std::string now = util::now_rfc3339();
  auto held = state.lock();
  if (!held) return std::unexpected(priority_lock_text(held.error()));
  db::Connection& conn = **held;
  int64_t rank = 0;
  for (const RankedEntry& entry : entries) {
    auto written = conn.execute(
        "INSERT INTO task_priority (action_item_id, ai_rank, reason, updated_at) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(action_item_id) DO UPDATE SET ai_rank = excluded.ai_rank, reason = excluded.reason, "
        "updated_at = excluded.updated_at",
        entry.id, rank, entry.reason, now);
    if (!written) return std::unexpected(command_error(written.error()).prefixed("upsert: "));
    ++rank;
  }
  return {};
}

std::expected<std::vector<TaskPriorityRow>, CommandError> get_task_priorities(db::DbState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(priority_lock_text(held.error()));
  auto stmt = (*held)->prepare("SELECT action_item_id, ai_rank, user_rank, reason FROM task_priority");
  if (!stmt) return std::unexpected(command_error(stmt.error()).prefixed("prepare: "));
  std::vector<TaskPriorityRow> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(command_error(row.error()).prefixed("query: "));
    if (!*row) return rows;
    TaskPriorityRow read{.action_item_id = stmt->column_text(0),
                         .ai_rank = stmt->column_opt_int(1),
                         .user_rank = stmt->column_opt_int(2),
                         .reason = stmt->column_opt_text(3)};
    if (stmt->is_null(0)) return std::unexpected(CommandError{ErrorKind::Storage, "row: the action item id is NULL"});
    rows.push_back(std::move(read));
  }
}

std::expected<std::vector<std::pair<std::string, int64_t>>, CommandError> get_task_user_ranks(db::DbState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(priority_lock_text(held.error()));
  auto stmt = (*held)->prepare("SELECT action_item_id, user_rank FROM task_priority WHERE user_rank IS NOT NULL");
  if (!stmt) return std::unexpected(command_error(stmt.error()).prefixed("prepare: "));
  std::vector<std::pair<std::string, int64_t>> ranks;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(command_error(row.error()).prefixed("query: "));
    if (!*row) return ranks;
    ranks.emplace_back(stmt->column_text(0), stmt->column_int(1));
  }
}

std::expected<void, CommandError> set_task_user_rank(db::DbState& state, std::string_view action_item_id, int64_t rank) {
  auto held = state.lock();
  if (!held) return std::unexpected(priority_lock_text(held.error()));
  auto written = (*held)->execute(
      "INSERT INTO task_priority (action_item_id, user_rank, updated_at) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(action_item_id) DO UPDATE SET user_rank = ?2, updated_at = ?3",
      action_item_id, rank, util::now_rfc3339());
  if (!written) return std::unexpected(command_error(written.error()).prefixed("set_task_user_rank: "));
  return {};
}

}  // namespace quil::action_items
