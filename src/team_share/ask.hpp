// Questions answered from the meetings members shared into a team
// workspace: the backend's team search finds the excerpts, the answer is
// written here by the same model and user message as a question over the
// user's own library (knowledge/ask.hpp). Nothing local is read and nothing
// is stored.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/ask.hpp"
#include "team_share/search.hpp"

namespace quil::team_share {

extern const std::string_view kTeamAskSystemPrompt;
inline constexpr std::string_view kTeamAskNoHits =
    "チームに共有された会議の中に関連する内容が見つかりませんでした。";

// The team search of one question: (workspace id, question) to the hits in
// the service's order, or the search's own error.
using TeamSearch =
    std::function<std::expected<std::vector<TeamSearchHit>, CommandError>(std::string_view, std::string_view)>;

// The excerpts as the model sees them, numbered from 1 in hit order:
// "[出典n] <title> (<date or 日付不明>)\n<excerpt>\n\n" each.
std::string team_context(std::span<const TeamSearchHit> hits);

// A question of only white space answers kAskEmptyQuestion at once; without
// a writer (no Gemini key) the question fails with kAskNoGeminiKey
// (NotConfigured) before anything is sent; a failed search fails with its
// error unchanged; no hits
// answer kTeamAskNoHits without a model call. Otherwise the model's answer
// (at most kAskMaxOutputTokens, pieces to on_delta when it streams) with one
// citation per hit in hit order, without a time offset. Error of the model:
// "回答生成に失敗しました: {}", of the model's error's kind.
std::expected<knowledge::AskResponse, CommandError> ask_quil_team(const std::optional<knowledge::AnswerWriter>& write,
                                                                 const TeamSearch& search,
                                                                 std::string_view workspace_id, std::string_view query,
                                                                 std::span<const knowledge::ChatTurn> history,
                                                                 const knowledge::AnswerDelta& on_delta = {});

}  // namespace quil::team_share
