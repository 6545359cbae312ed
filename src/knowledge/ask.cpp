#include "knowledge/ask.hpp"

#include <set>

#include "db/protected_text.hpp"
#include "knowledge/entities.hpp"
#include "meetings/feature_rows.hpp"
#include "meetings/meeting_tags.hpp"
#include "search/search.hpp"
#include "util/json_fields.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::knowledge {

const std::string_view kLibraryAskSystemPrompt =
    "あなたは Quil のAIアシスタントです。ユーザーの過去の会議議事録（「参照できる議事録」として与えられる）だけを根拠に、日本語で簡潔に答えてください。\n"
    "- 出典に書かれていないことは推測せず、その場合は「議事録には見当たりません」と答える。\n"
    "- 自然な日本語の文章で、要点を先に。だ・である調や電報体は避ける。\n"
    "- 可能なら、どの会議の話かが分かるように答える。";

const std::string_view kMeetingAskSystemPrompt =
    "あなたは Quil のAIアシスタントです。下記の1件の会議議事録のみを根拠に、日本語で簡潔に答えてください。\n"
    "- 議事録に書かれていないことは「この会議では言及されていません」と答える。捏造しない。\n"
    "- 数値・決定事項は議事録から引用する。自然な日本語で要点を先に述べる。";

namespace {

constexpr std::string_view kUnknownDate = "日付不明";

AskResponse fixed(std::string_view answer, std::vector<Citation> citations = {}) {
  return AskResponse{std::string(answer), std::move(citations)};
}

std::expected<std::string, CommandError> write_answer(const AnswerWriter& write, std::string_view system,
                                                      std::string_view user, const AnswerDelta& on_delta) {
  auto answer = write(system, user, kAskMaxOutputTokens, on_delta);
  if (!answer) return std::unexpected(answer.error().prefixed("回答生成に失敗しました: "));
  return answer;
}

// A text member of a JSON object, when it is a non-empty string.
std::optional<std::string> nonempty_member(const nlohmann::json& element, const char* key) {
  if (!element.is_object()) return std::nullopt;
  auto it = element.find(key);
  if (it == element.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The elements of a stored JSON array; nothing for NULL, text that is not
// JSON, any other value, or an empty array.
std::optional<nlohmann::json> stored_list(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = util::parse_json(*text);
  if (!parsed || !parsed->is_array() || parsed->empty()) return std::nullopt;
  return std::move(*parsed);
}

struct MeetingNotesRow {
  std::string title;
  std::optional<std::string> date;
  std::optional<std::string> summary, decisions, action_items;
};

// The meeting with its latest notes (a meeting without notes still gives a
// row); nothing when it is not there or cannot be read, encrypted notes
// that cannot be opened included.
std::optional<MeetingNotesRow> read_meeting_notes(db::Connection& conn, std::string_view meeting_id) {
  auto read = meetings::read_meeting_with_notes_texts(conn, meeting_id);
  if (!read) return std::nullopt;
  return MeetingNotesRow{.title = std::move(read->title), .date = std::move(read->date),
                         .summary = std::move(read->summary), .decisions = std::move(read->decisions),
                         .action_items = std::move(read->action_items)};
}

std::string meeting_context(const MeetingNotesRow& row) {
  std::string out = fmt::format("【会議】{} ({})\n\n", row.title, row.date ? std::string_view(*row.date) : kUnknownDate);
  out += fmt::format("【要約】\n{}\n\n", *row.summary);
  if (auto decisions = stored_list(row.decisions)) {
    out += "【決定事項】\n";
    for (const nlohmann::json& d : *decisions) {
      if (auto content = nonempty_member(d, "content")) out += fmt::format("- {}\n", *content);
    }
    out += "\n";
  }
  if (auto items = stored_list(row.action_items)) {
    out += "【アクションアイテム】\n";
    for (const nlohmann::json& item : *items) {
      auto task = nonempty_member(item, "task");
      if (!task) continue;
      auto owner = nonempty_member(item, "owner");
      out += owner ? fmt::format("- {} (担当: {})\n", *task, *owner) : fmt::format("- {}\n", *task);
    }
    out += "\n";
  }
  return out;
}

std::string library_context(const std::vector<rag::RagResult>& hits) {
  std::string out;
  for (size_t i = 0; i < hits.size(); ++i) {
    const rag::Candidate& c = hits[i].candidate;
    out += fmt::format("[出典{}] {} ({})\n{}\n\n", i + 1, c.title,
                       c.date ? std::string_view(*c.date) : kUnknownDate, c.excerpt);
  }
  return out;
}

// One citation per meeting in order of first appearance, each with the
// transcript second that best matches the question when one is found.
std::vector<Citation> library_citations(const StoreFile& store, const std::vector<rag::RagResult>& hits,
                                        std::string_view question) {
  std::vector<Citation> out;
  std::vector<std::string> ids;
  for (const rag::RagResult& hit : hits) {
    const rag::Candidate& c = hit.candidate;
    if (std::ranges::find(ids, c.meeting_id) != ids.end()) continue;
    ids.push_back(c.meeting_id);
    out.push_back({c.meeting_id, c.title, c.date, std::nullopt});
  }
  auto conn = db::Connection::open(store.path);
  if (!conn) return out;
  conn->set_field_key(store.key);
  auto offsets = search::resolve_citation_offsets(*conn, ids, question);
  if (!offsets) return out;
  for (Citation& citation : out) {
    if (auto it = offsets->find(citation.meeting_id); it != offsets->end()) citation.time_offset_sec = it->second;
  }
  return out;
}

std::expected<AskResponse, CommandError> ask_library(const StoreFile& store, const AskClients& clients,
                                                    const AskRequest& request, const AnswerDelta& on_delta) {
  auto conn = db::Connection::open(store.path);
  if (!conn) return std::unexpected(fmt::format("Failed to open DB for chat: {}", conn.error().message()));
  conn->set_field_key(store.key);
  rag::SearchScope scope{
      .meeting_ids = resolve_ask_scope_meeting_ids(*conn, request.entity_ids, request.entity_names, request.tag_ids)};
  auto hits = rag::hybrid_search(std::move(*conn), clients.embed, request.query,
                                 clients.rerank ? &*clients.rerank : nullptr, scope);
  if (!hits) return std::unexpected(hits.error());
  if (hits->empty()) return fixed(kAskNoHits);
  auto answer = write_answer(clients.write, kLibraryAskSystemPrompt,
                             build_prompt(request.history, library_context(*hits), request.query), on_delta);
  if (!answer) return std::unexpected(answer.error());
  return AskResponse{std::move(*answer), library_citations(store, *hits, request.query)};
}

template <class Lookup>
void add_all(std::set<std::string>& into, Lookup&& lookup) {
  auto found = lookup();
  if (found) into.insert(found->begin(), found->end());
}

}  // namespace

std::expected<std::vector<ChatTurn>, std::string> read_history(const nlohmann::json& value) {
  if (!value.is_array()) return std::unexpected(std::string("expected an array of turns"));
  std::vector<ChatTurn> turns;
  const size_t first = value.size() > kAskHistoryTurns ? value.size() - kAskHistoryTurns : 0;
  for (size_t i = first; i < value.size(); ++i) {
    const nlohmann::json& turn = value[i];
    const nlohmann::json* role = nullptr;
    const nlohmann::json* content = nullptr;
    if (turn.is_object()) {
      auto r = turn.find("role");
      auto c = turn.find("content");
      if (r != turn.end()) role = &*r;
      if (c != turn.end()) content = &*c;
    } else if (turn.is_array() && turn.size() == 2) {
      role = &turn[0];
      content = &turn[1];
    } else {
      return std::unexpected(fmt::format("turn {}: expected an object or a [role, content] pair", i));
    }
    if (role == nullptr || !role->is_string()) return std::unexpected(fmt::format("turn {}: role must be a string", i));
    if (content == nullptr || !content->is_string()) {
      return std::unexpected(fmt::format("turn {}: content must be a string", i));
    }
    if (const size_t chars = util::utf8_length(content->get_ref<const std::string&>()); chars > kAskMaxTurnChars) {
      return std::unexpected(
          fmt::format("turn {}: content too long: {} characters, at most {} are accepted", i, chars, kAskMaxTurnChars));
    }
    turns.push_back({role->get<std::string>(), content->get<std::string>()});
  }
  return turns;
}

OrderedJson to_json(const Citation& c) {
  return QUIL_JSON_FIELDS(c, meeting_id, title, date, time_offset_sec);
}

OrderedJson to_json(const AskResponse& r) {
  OrderedJson out;
  out["answer"] = r.answer;
  out["citations"] = OrderedJson::array();
  for (const Citation& c : r.citations) out["citations"].push_back(to_json(c));
  return out;
}

std::string build_prompt(std::span<const ChatTurn> history, std::string_view context, std::string_view question) {
  std::string turns;
  const size_t first = history.size() > kAskHistoryTurns ? history.size() - kAskHistoryTurns : 0;
  for (const ChatTurn& turn : history.subspan(first)) {
    turns += fmt::format("{}: {}\n", turn.role == "assistant" ? "アシスタント" : "ユーザー", turn.content);
  }
  if (turns.empty()) turns = "（なし）";
  return fmt::format("## これまでの会話\n{}\n\n## 参照できる議事録（これだけを根拠にする）\n{}\n## 質問\n{}", turns,
                     context, question);
}

std::expected<AskResponse, CommandError> ask_for_meeting(db::Connection& conn, const AnswerWriter& write,
                                                        std::string_view question, std::span<const ChatTurn> history,
                                                        std::string_view meeting_id, const AnswerDelta& on_delta) {
  auto row = read_meeting_notes(conn, meeting_id);
  if (!row) return fixed(kAskMeetingNotFound);
  Citation citation{std::string(meeting_id), row->title, row->date, std::nullopt};
  if (!row->summary) return fixed(kAskNoNotesYet, {citation});
  auto answer = write_answer(write, kMeetingAskSystemPrompt, build_prompt(history, meeting_context(*row), question),
                             on_delta);
  if (!answer) return std::unexpected(answer.error());
  return AskResponse{std::move(*answer), {std::move(citation)}};
}

std::optional<std::vector<std::string>> resolve_ask_scope_meeting_ids(db::Connection& conn,
                                                                      std::span<const std::string> entity_ids,
                                                                      std::span<const std::string> entity_names,
                                                                      std::span<const std::string> tag_ids) {
  std::set<std::string> entities(entity_ids.begin(), entity_ids.end());
  for (const std::string& name : entity_names) {
    auto found = find_entity(conn, name);
    if (found && *found) entities.insert((*found)->id);
  }
  if (entities.empty() && tag_ids.empty()) return std::nullopt;
  std::set<std::string> by_entity, by_tag;
  for (const std::string& id : entities) add_all(by_entity, [&] { return get_meeting_ids_for_entity(conn, id); });
  for (const std::string& id : tag_ids) add_all(by_tag, [&] { return meetings::get_meeting_ids_by_tag_id(conn, id); });
  std::vector<std::string> out;
  if (entities.empty()) {
    out.assign(by_tag.begin(), by_tag.end());
  } else if (tag_ids.empty()) {
    out.assign(by_entity.begin(), by_entity.end());
  } else {
    std::ranges::set_intersection(by_entity, by_tag, std::back_inserter(out));
  }
  return out;
}

std::expected<AskResponse, CommandError> ask_quil(const StoreFile& store, const AskClients& clients,
                                                 const AskRequest& request, const AnswerDelta& on_delta) {
  if (util::trim_white_space(request.query).empty()) return fixed(kAskEmptyQuestion);
  if (!request.meeting_id) return ask_library(store, clients, request, on_delta);
  auto conn = db::Connection::open(store.path);
  if (!conn) return std::unexpected(fmt::format("Failed to open DB for meeting ask: {}", conn.error().message()));
  conn->set_field_key(store.key);
  return ask_for_meeting(*conn, clients.write, request.query, request.history, *request.meeting_id, on_delta);
}

}  // namespace quil::knowledge
