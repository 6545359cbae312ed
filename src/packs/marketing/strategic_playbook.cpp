#include "packs/marketing/strategic_playbook.hpp"

#include <array>

#include <fmt/format.h>

#include "packs/marketing/frame.hpp"

namespace quil::packs::marketing {
namespace {

constexpr std::string_view kPlaybookSystemPrompt =
    "あなたは IP の海外展開戦略アナリスト。\n"
    "与えられた条件(原作人気度 × 権利者構成 × 放送タイミング)から、海外展開の理想シナリオ + 制約付き代替案を JSON 1 "
    "つだけで返す。コメント不要。\n"
    "\n"
    "スキーマ:\n"
    "{\n"
    "\"ideal_timeline\": [\n"
    "{ \"timing\": \"T-6ヶ月\" 等, \"action\": \"...\", \"channel\": \"公式SNS|AMA|MAL|EC|グッズ\",\n"
    "\"priority\": \"high|medium|low\", \"rationale\": \"...\" } x 6-10\n"
    "],\n"
    "\"alternative_scenarios\": [\n"
    "{ \"constraint\": \"権利者複雑|予算制約|リード時間不足\",\n"
    "\"mitigation\": \"...\",\n"
    "\"modified_steps\": [{ ... 同じスキーマ ... }] x 3-5\n"
    "} x 1-3\n"
    "],\n"
    "\"key_milestones\": [\"...\"] x 3-5,\n"
    "\"risk_warnings\": [\"...\"] x 2-4,\n"
    "\"markdown\": \"# {ip} 海外展開プレイブック\\n\\n## 理想シナリオ...\"\n"
    "}\n"
    "\n"
    "ルール:\n"
    "- source_popularity=large なら大規模展開、small なら最小コスト戦略\n"
    "- rights_structure=complex なら委員会承認待ちの代替案を必ず含める\n"
    "- broadcast_timing=pre_broadcast なら T-N 表記、during は week 単位、post は再評価戦略\n"
    "- markdown 800-1200 字、エグゼ向け";

constexpr std::array<FieldSpec, 5> kPlaybookParamFields = {{
    {"target_ip", FieldKind::Text},
    {"source_popularity", FieldKind::Text, Presence::Defaulted, 0, nullptr, "medium"},
    {"rights_structure", FieldKind::Text, Presence::Defaulted, 0, nullptr, "multiple"},
    {"broadcast_timing", FieldKind::Text, Presence::Defaulted, 0, nullptr, "pre_broadcast"},
    {"months_to_broadcast", FieldKind::I32, Presence::Defaulted, 6},
}};
constexpr RecordSchema kPlaybookParams{"struct Params", kPlaybookParamFields};

constexpr std::array<FieldSpec, 5> kPlaybookStepFields = {{
    {"timing", FieldKind::Text},
    {"action", FieldKind::Text},
    {"channel", FieldKind::Text},
    {"priority", FieldKind::Text},
    {"rationale", FieldKind::Text},
}};
constexpr RecordSchema kPlaybookStep{"struct PlaybookStep", kPlaybookStepFields};

constexpr std::array<FieldSpec, 3> kPlaybookScenarioFields = {{
    {"constraint", FieldKind::Text},
    {"mitigation", FieldKind::Text},
    {"modified_steps", FieldKind::RecordList, Presence::Required, 0, &kPlaybookStep},
}};
constexpr RecordSchema kPlaybookScenario{"struct AlternativeScenario", kPlaybookScenarioFields};

constexpr std::array<FieldSpec, 9> kPlaybookFields = {{
    {"target_ip", FieldKind::OptText, Presence::Nullable},
    {"source_popularity", FieldKind::OptText, Presence::Nullable},
    {"rights_structure", FieldKind::OptText, Presence::Nullable},
    {"broadcast_timing", FieldKind::OptText, Presence::Nullable},
    {"ideal_timeline", FieldKind::RecordList, Presence::Required, 0, &kPlaybookStep},
    {"alternative_scenarios", FieldKind::RecordList, Presence::Required, 0, &kPlaybookScenario},
    {"key_milestones", FieldKind::TextList},
    {"risk_warnings", FieldKind::TextList},
    {"markdown", FieldKind::Text},
}};
constexpr RecordSchema kPlaybook{"struct StrategicPlaybook", kPlaybookFields};

}  // namespace

PackOutcome strategic_playbook_generate(const PackContext& context, const nlohmann::json& params) {
  auto read = read_params(params, kPlaybookParams, "playbook params");
  if (!read) return std::unexpected(read.error());
  const std::string target_ip = (*read)["target_ip"];
  const std::string popularity = (*read)["source_popularity"];
  const std::string rights = (*read)["rights_structure"];
  const std::string timing = (*read)["broadcast_timing"];
  const int64_t months = (*read)["months_to_broadcast"];

  auto provider = choose_provider(context, Tier::Gold, WhenNoProvider::NoGoldTier);
  if (!provider) return std::unexpected(provider.error());
  const std::string user =
      fmt::format("target_ip: {}\nsource_popularity: {}\nrights_structure: {}\nbroadcast_timing: {}\nmonths_to_broadcast: {}",
                  target_ip, popularity, rights, timing, months);
  auto reply = generate(*provider, kPlaybookSystemPrompt, user, 8000);
  if (!reply) return std::unexpected(reply.error());
  auto playbook = read_reply(*reply, kPlaybook);
  if (!playbook) return std::unexpected(playbook.error());
  (*playbook)["target_ip"] = target_ip;
  (*playbook)["source_popularity"] = popularity;
  (*playbook)["rights_structure"] = rights;
  (*playbook)["broadcast_timing"] = timing;
  return make_result(std::move(*playbook), 40.0, Tier::Gold, provider->model);
}

}  // namespace quil::packs::marketing
