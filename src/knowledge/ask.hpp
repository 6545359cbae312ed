// Questions answered from the user's own meeting records, with the meetings
// the answer rests on (citations, with the transcript second that best
// matches the question).
//
// Two modes. One meeting: the answer rests only on that meeting's latest
// notes (summary, decisions, action items), never its transcript. The
// library: the hybrid minutes search (rag/hybrid.hpp) picks at most three
// excerpts, from every meeting or from a scope given by entities and tags,
// and the answer rests only on them. The last six turns of the conversation
// so far go with the question; nothing is stored (saved conversations are
// knowledge/chat.hpp).
//
// The model is reached through AnswerWriter, one call per question, capped
// at 1,536 output tokens; a writer that streams hands each piece of text to
// the delta sink as it arrives, so a page can show the answer growing.
//
// Each ask opens connections of its own on the store's file (and closes
// them before it returns); the shared connection is held only to read the
// file's name. Asks share no state and may run at the same time; each
// blocks its thread for the search and the model call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "knowledge/chat.hpp"
#include "rag/hybrid.hpp"
#include "util/error_kind.hpp"
#include "util/json.hpp"

namespace quil::knowledge {

inline constexpr uint32_t kAskMaxOutputTokens = 1536;
inline constexpr size_t kAskHistoryTurns = 6;
// The longest text of one history turn read, in characters. The page sends
// its earlier answers back, and an answer of kAskMaxOutputTokens tokens
// runs well past the limit of a typed question, so the bound is a generous
// multiple of the answer's size: it keeps a prompt bounded, never a
// conversation from going on.
inline constexpr size_t kAskMaxTurnChars = 20 * size_t{kAskMaxOutputTokens};

// Fixed answers (successful results).
inline constexpr std::string_view kAskEmptyQuestion = "質問を入力してください。";
inline constexpr std::string_view kAskMeetingNotFound = "指定された会議が見つかりませんでした。";
inline constexpr std::string_view kAskNoNotesYet = "この会議の議事録はまだ生成されていません。";
inline constexpr std::string_view kAskNoHits = "関連する議事録が見つかりませんでした。";
// Without a Gemini key no question is answered, in either mode.
inline constexpr std::string_view kAskNoGeminiKey = "GEMINI_API_KEY が未設定です（質問機能には必要です）";

extern const std::string_view kLibraryAskSystemPrompt;
extern const std::string_view kMeetingAskSystemPrompt;

// One earlier turn as the page sends it: "assistant" (exactly) is the
// assistant's, any other role the user's.
struct ChatTurn {
  std::string role;
  std::string content;
};

// Reads the page's history: an array whose turns are objects with the
// string members "role" and "content" (other members ignored) or arrays
// [role, content]. Only the last kAskHistoryTurns turns are read, as only
// they reach a prompt; the page sends the whole conversation, so earlier
// ones are passed over unread. Errors name the first bad turn read by its
// place in the array: "turn {i}: ...", among them "turn {i}: content too
// long: {n} characters, at most 30720 are accepted".
std::expected<std::vector<ChatTurn>, std::string> read_history(const nlohmann::json& value);

// One meeting an answer rests on. JSON {"meeting_id", "title", "date",
// "time_offset_sec"} in that order, absent values null.
struct Citation {
  std::string meeting_id;
  std::string title;
  std::optional<std::string> date;
  std::optional<double> time_offset_sec;
};

// JSON {"answer", "citations"}.
struct AskResponse {
  std::string answer;
  std::vector<Citation> citations;
};

OrderedJson to_json(const Citation& citation);
OrderedJson to_json(const AskResponse& response);

// The user message: the last six turns ("アシスタント: ..." or
// "ユーザー: ...", one a line; "（なし）" without turns), the context under
// "## 参照できる議事録（これだけを根拠にする）", then the question as given.
std::string build_prompt(std::span<const ChatTurn> history, std::string_view context, std::string_view question);

// Receives each piece of the answer as the model produces it.
using AnswerDelta = std::function<void(std::string_view piece)>;

// One answer of the model for a system prompt and a user message, at most
// max_tokens long: the whole text, or the model's error text with its kind. A writer that
// streams calls on_delta (when set) with each piece before it returns;
// one that does not never calls it. Blocks its thread.
using AnswerWriter = std::function<std::expected<std::string, CommandError>(
    std::string_view system, std::string_view user, uint32_t max_tokens, const AnswerDelta& on_delta)>;

// Managed state: the answer writer, built afresh per question from the key
// configured then; none without a Gemini key. Without this state no
// question is answered.
struct AskModels {
  std::function<std::optional<AnswerWriter>()> writer;
};

// What one question uses of the models: the writer, the embedder of the
// library search, and the rerank when a key for it is configured.
struct AskClients {
  AnswerWriter write;
  rag::Embedder embed;
  std::optional<rag::JsonCompletion> rerank;
};

// The page's question. meeting_id present (even "") selects one-meeting
// mode and the scope lists are then ignored.
struct AskRequest {
  std::string query;
  std::vector<ChatTurn> history;
  std::optional<std::string> meeting_id;
  std::vector<std::string> entity_ids;
  std::vector<std::string> entity_names;
  std::vector<std::string> tag_ids;
};

// One-meeting mode on conn: the fixed answers for a meeting that is not
// there (or cannot be read) and for one without notes (one citation),
// otherwise the model's answer with one citation (no offset). Error:
// "回答生成に失敗しました: {}" with the model's error text, of the model's
// error's kind.
std::expected<AskResponse, CommandError> ask_for_meeting(db::Connection& conn, const AnswerWriter& write,
                                                        std::string_view question, std::span<const ChatTurn> history,
                                                        std::string_view meeting_id, const AnswerDelta& on_delta = {});

// The library scope: nullopt (the whole library) when neither entities nor
// tags were given; otherwise the meetings mentioning any of the entities
// (ids, plus the names that name an entity), intersected with the meetings
// carrying any of the tags when both were given. A failed look-up adds
// nothing; filters that match nothing give an empty scope.
std::optional<std::vector<std::string>> resolve_ask_scope_meeting_ids(db::Connection& conn,
                                                                      std::span<const std::string> entity_ids,
                                                                      std::span<const std::string> entity_names,
                                                                      std::span<const std::string> tag_ids);

// The whole question after the empty-question check and the client look-up
// (the command's steps 1 to 3). Errors: "Failed to open DB for meeting ask:
// {}", "Failed to open DB for chat: {}", "回答生成に失敗しました: {}".
// Citation offsets that cannot be looked up are left null, unreported.
// The model's failure keeps its kind.
std::expected<AskResponse, CommandError> ask_quil(const StoreFile& store, const AskClients& clients,
                                                 const AskRequest& request, const AnswerDelta& on_delta = {});

}  // namespace quil::knowledge
