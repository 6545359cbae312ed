#include "team_share/ask.hpp"

#include <fmt/format.h>

#include "util/white_space.hpp"

namespace quil::team_share {

const std::string_view kTeamAskSystemPrompt =
    "あなたは Quil のAIアシスタントです。ワークスペースにチーム共有された会議の抜粋（「参照できる抜粋」として与えられる）"
    "だけを根拠に、日本語で簡潔に答えてください。\n"
    "- 抜粋に書かれていないことは推測せず、その場合は「共有された会議の中には見当たりません」と答える。\n"
    "- 自然な日本語の文章で、要点を先に。だ・である調や電報体は避ける。\n"
    "- 可能なら、どの会議の話かが分かるように答える。";

std::string team_context(std::span<const TeamSearchHit> hits) {
  std::string context;
  int n = 0;
  for (const TeamSearchHit& hit : hits) {
    context += fmt::format("[出典{}] {} ({})\n{}\n\n", ++n, hit.title, hit.date.value_or("日付不明"), hit.excerpt);
  }
  return context;
}

std::expected<knowledge::AskResponse, CommandError> ask_quil_team(const std::optional<knowledge::AnswerWriter>& write,
                                                                 const TeamSearch& search,
                                                                 std::string_view workspace_id, std::string_view query,
                                                                 std::span<const knowledge::ChatTurn> history,
                                                                 const knowledge::AnswerDelta& on_delta) {
  if (util::trim_white_space(query).empty()) {
    return knowledge::AskResponse{std::string(knowledge::kAskEmptyQuestion), {}};
  }
  if (!write) return std::unexpected(CommandError{ErrorKind::NotConfigured, std::string(knowledge::kAskNoGeminiKey)});
  auto hits = search(workspace_id, query);
  if (!hits) return std::unexpected(hits.error());
  if (hits->empty()) return knowledge::AskResponse{std::string(kTeamAskNoHits), {}};

  const std::string user = knowledge::build_prompt(history, team_context(*hits), query);
  auto answer = (*write)(kTeamAskSystemPrompt, user, knowledge::kAskMaxOutputTokens, on_delta);
  if (!answer) {
    return std::unexpected(answer.error().prefixed("回答生成に失敗しました: "));
  }

  knowledge::AskResponse response{std::move(*answer), {}};
  response.citations.reserve(hits->size());
  for (const TeamSearchHit& hit : *hits) {
    response.citations.push_back(knowledge::Citation{hit.meeting_id, hit.title, hit.date, std::nullopt});
  }
  return response;
}

}  // namespace quil::team_share
