// The partnership pack ("alliance"): a partnership proposal in Markdown for
// a named partner, from the user's value proposition and, optionally, one
// meeting's notes.
#include <array>

#include "packs/action_kit.hpp"
#include "packs/catalogue.hpp"
#include "util/white_space.hpp"

namespace quil::packs {
namespace {

constexpr std::string_view kProposalSystemPrompt =
    "あなたは事業開発の提案書ライターです。ターゲットパートナー名と自社価値提案から、Markdown 形式の提案書 Draft を生成してください。\n"
    "構成: ① エグゼクティブサマリ ② 自社の強み ③ 提案する協業内容 ④ 期待効果(双方向) ⑤ 次のステップ\n"
    "推測や捏造は禁止、与えられたコンテキストのみを根拠とする。情報不足は [要確認] マークを付ける。";

constexpr std::array<FieldSpec, 3> kProposalParams = {{
    {"target_partner", FieldKind::Text},
    {"our_value_prop", FieldKind::Text},
    {"meeting_id", FieldKind::OptText, Presence::Nullable},
}};

// The text of the reply's first level-one heading ("# " after optional
// leading white space), or nullopt when no line is one.
std::optional<std::string> first_level_one_heading(std::string_view markdown) {
  size_t at = 0;
  while (at <= markdown.size()) {
    size_t end = markdown.find('\n', at);
    if (end == std::string_view::npos) end = markdown.size();
    std::string_view line = markdown.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos) line.remove_prefix(first);
    if (line.starts_with("# ")) {
      line.remove_prefix(1);
      return std::string(util::trim_white_space(line));
    }
    if (end == markdown.size()) break;
    at = end + 1;
  }
  return std::nullopt;
}

PackOutcome draft_proposal(const PackContext& context, const nlohmann::json& given) {
  auto params = read_params(given, {"struct Params", kProposalParams}, "{target_partner, our_value_prop, meeting_id?}");
  if (!params) return std::unexpected(params.error());
  const nlohmann::json& p = *params;
  const std::string partner = p["target_partner"];
  const PromptFence fence;
  auto summary_block = optional_summary_block(context, p["meeting_id"], "## 過去の会議要約", fence);
  if (!summary_block) return std::unexpected(summary_block.error());
  const std::string meeting_context = std::move(*summary_block);
  const std::string user = (meeting_context.empty() ? std::string() : fence.header()) + "## ターゲット\n" + partner +
                           "\n\n## 自社価値提案\n" + p["our_value_prop"].get<std::string>() + meeting_context;
  auto answer = ask_model(context, kProposalSystemPrompt, user, 2048);
  if (!answer) return std::unexpected(answer.error());
  std::string title = first_level_one_heading(answer->text).value_or(partner + "との協業提案");
  nlohmann::json data = {{"target_partner", partner}, {"title_suggestion", std::move(title)}, {"markdown", answer->text}};
  return standard_result(std::move(data), 1.5, std::move(answer->model));
}

constexpr std::array<ActionBody, 1> kAllianceBodies = {{{"draft_proposal", draft_proposal}}};

class AlliancePack final : public PackBase {
 public:
  PackOutcome execute(const PackContext& context, const PackAction& action) const override {
    return dispatch_action("alliance", kAllianceBodies, context, action);
  }
};

}  // namespace

std::unique_ptr<PackBase> make_alliance_pack() { return std::make_unique<AlliancePack>(); }

}  // namespace quil::packs
