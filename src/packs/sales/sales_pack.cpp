// The sales pack ("sales"): buying signals in a meeting's notes, an
// outreach sequence for a lead, and the category of a received reply.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "packs/action_kit.hpp"
#include "packs/catalogue.hpp"
#include "util/white_space.hpp"

namespace quil::packs {
namespace {

constexpr std::string_view kIntentSystemPrompt =
    "あなたは B2B SaaS 営業の Intent Signal 抽出エキスパートです。会議の議事録から、以下のカテゴリの購買意欲シグナルを抽出してください:\n"
    "- BUDGET: 予算が言及された(例: 「来期予算で」)\n"
    "- DECISION_MAKER: 意思決定者が特定された(例: 「社長が決める」)\n"
    "- TIMELINE: 導入時期が言及された(例: 「年度内に」)\n"
    "- COMPETITOR: 競合製品が言及された\n"
    "- PAIN_POINT: 具体的な課題が表明された\n"
    "- BLOCKER: 導入の障害が明示された\n"
    "出力は JSON 配列のみ:[{\"category\":\"...\",\"quote\":\"...\",\"confidence\":0.0-1.0}]\n"
    " quote は議事録から逐語、捏造禁止、該当なしなら空配列。";

constexpr std::string_view kSequenceSystemPrompt =
    "あなたは B2B SaaS 営業の Sequence ライターです。リードのコンテキスト(会社・担当者・課題シグナル)から、3-7 タッチポイントのアウトリーチ Sequence を JSON 配列で出力してください。\n"
    "スキーマ: [{\"day_offset\":0-21, \"channel\":\"email|linkedin|phone|form\", \"subject\":\"…\", \"body\":\"…(120-300字)\", \"goal\":\"このタッチで達成したいこと\"}]\n"
    "配列の長さは touchpoints パラメータ(デフォルト 5)。\n"
    "推測や捏造禁止、与えられたコンテキストのみを根拠とする。";

constexpr std::string_view kReplySystemPrompt =
    "あなたは B2B 営業の Reply 分類アシスタントです。受信メッセージを 1 つのカテゴリに分類:\n"
    "- interested(興味あり、商談希望)\n"
    "- question(質問・追加情報要求)\n"
    "- not_interested(現時点で不要)\n"
    "- unsubscribe(配信停止希望)\n"
    "- out_of_office(自動応答・不在)\n"
    "- other(分類不能)\n"
    "出力 JSON のみ:{\"category\":\"…\",\"summary\":\"1-2行の要点\",\"suggested_next_action\":\"次の推奨アクション\",\"sentiment\":\"positive|neutral|negative\"}";

constexpr std::array<FieldSpec, 1> kIntentParams = {{{"meeting_id", FieldKind::Text}}};
constexpr std::array<FieldSpec, 3> kIntentSignalFields = {{
    {"category", FieldKind::Text},
    {"quote", FieldKind::Text},
    {"confidence", FieldKind::F32},
}};
constexpr RecordSchema kIntentSignal{"struct IntentSignal", kIntentSignalFields};

constexpr std::array<FieldSpec, 5> kSequenceParams = {{
    {"company", FieldKind::Text},
    {"contact_name", FieldKind::OptText, Presence::Nullable},
    {"meeting_id", FieldKind::OptText, Presence::Nullable},
    {"vertical", FieldKind::OptText, Presence::Nullable},
    {"touchpoints", FieldKind::U32, Presence::Defaulted, 5},
}};
constexpr std::array<FieldSpec, 5> kTouchpointFields = {{
    {"day_offset", FieldKind::U32},
    {"channel", FieldKind::Text},
    {"subject", FieldKind::Text},
    {"body", FieldKind::Text},
    {"goal", FieldKind::Text},
}};
constexpr RecordSchema kTouchpoint{"struct SequenceTouchpoint", kTouchpointFields};

constexpr std::array<FieldSpec, 1> kReplyParams = {{{"text", FieldKind::Text}}};
constexpr std::array<FieldSpec, 4> kClassificationFields = {{
    {"category", FieldKind::Text},
    {"summary", FieldKind::Text},
    {"suggested_next_action", FieldKind::Text},
    {"sentiment", FieldKind::Text},
}};
constexpr RecordSchema kClassification{"struct ReplyClassification", kClassificationFields};

PackOutcome extract_intent_signals(const PackContext& context, const nlohmann::json& given) {
  auto params = read_params(given, {"struct Params", kIntentParams}, "{meeting_id}");
  if (!params) return std::unexpected(params.error());
  const std::string meeting_id = (*params)["meeting_id"];
  auto answer = ask_over_meeting_summary(context, meeting_id, "no notes found for meeting ", "## 議事録要約",
                                         "\n上記から Intent Signal を抽出。", kIntentSystemPrompt, 1024);
  if (!answer) return std::unexpected(answer.error());
  // An unreadable reply is a failure rather than "no signals", so it is
  // never cached as an answer.
  auto signals = read_record_list_text(strip_code_fences(answer->text), kIntentSignal);
  if (!signals) return std::unexpected(unreadable_reply("parse intent signals", signals.error(), answer->text));
  return standard_result(std::move(*signals), 1.0, std::move(answer->model));
}

// "\n## 業界コンテキスト(anime-ip)\n推奨トーン: ...例: term (description), ...\n"
std::string industry_block(const verticals::Vertical& vertical) {
  const verticals::IndustryDictionary& dictionary = vertical.dictionary();
  std::string examples;
  const size_t count = std::min<size_t>(dictionary.entries.size(), 5);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) examples += ", ";
    examples += fmt::format("{} ({})", dictionary.entries[i].term, dictionary.entries[i].description);
  }
  return fmt::format("\n## 業界コンテキスト({})\n推奨トーン: 業界用語を自然に使う。例: {}\n", dictionary.vertical, examples);
}

PackOutcome generate_sequence(const PackContext& context, const nlohmann::json& given) {
  auto params = read_params(given, {"struct Params", kSequenceParams},
                            "{company, contact_name?, meeting_id?, vertical?, touchpoints?}");
  if (!params) return std::unexpected(params.error());
  const nlohmann::json& p = *params;
  const uint64_t touchpoints = std::clamp<uint64_t>(p["touchpoints"].get<uint64_t>(), 3, 7);
  const PromptFence fence;
  auto notes = optional_summary_block(context, p["meeting_id"], "## 過去会議の要約", fence);
  if (!notes) return std::unexpected(notes.error());
  const std::string notes_block = std::move(*notes);
  std::string industry;
  if (p["vertical"].is_string()) {
    if (auto vertical = context.vertical(p["vertical"].get<std::string>())) industry = industry_block(*vertical);
  }
  const std::string contact = p["contact_name"].is_string() ? p["contact_name"].get<std::string>() : "(未指定)";
  const std::string user = (notes_block.empty() ? std::string() : fence.header()) + "## ターゲット\n会社: " +
                           p["company"].get<std::string>() + "\n担当者: " + contact + "\n\nタッチポイント数: " +
                           std::to_string(touchpoints) + notes_block + industry + "\n\n上記を元に Sequence を生成してください。";
  auto answer = ask_model(context, kSequenceSystemPrompt, user, 2048);
  if (!answer) return std::unexpected(answer.error());
  auto steps = read_record_list_text(strip_code_fences(answer->text), kTouchpoint);
  if (!steps) return std::unexpected(unreadable_reply("parse sequence", steps.error(), answer->text));
  nlohmann::json data = {{"company", p["company"]},
                         {"contact_name", p["contact_name"]},
                         {"touchpoints", std::move(*steps)},
                         {"used_intent_signals", !notes_block.empty()},
                         {"used_vertical", p["vertical"]}};
  return standard_result(std::move(data), 1.2, std::move(answer->model));
}

PackOutcome classify_reply(const PackContext& context, const nlohmann::json& given) {
  auto params = read_params(given, {"struct Params", kReplyParams}, "{text}");
  if (!params) return std::unexpected(params.error());
  const std::string& text = (*params)["text"].get_ref<const std::string&>();
  if (util::trim_white_space(text).empty()) return std::unexpected(PackError::invalid_params("text is empty"));
  const PromptFence fence;
  const std::string user = fence.header() + "## 受信メッセージ\n" + fence.fence("MESSAGE", text);
  auto answer = ask_model(context, kReplySystemPrompt, user, 512);
  if (!answer) return std::unexpected(answer.error());
  auto classification = read_record_text(strip_code_fences(answer->text), kClassification);
  if (!classification) return std::unexpected(unreadable_reply("parse classification", classification.error(), answer->text));
  return standard_result(std::move(*classification), 0.5, std::move(answer->model));
}

constexpr std::array<ActionBody, 3> kSalesBodies = {{
    {"extract_intent_signals", extract_intent_signals},
    {"generate_sequence", generate_sequence},
    {"classify_reply", classify_reply},
}};

class SalesPack final : public PackBase {
 public:
  PackOutcome execute(const PackContext& context, const PackAction& action) const override {
    return dispatch_action("sales", kSalesBodies, context, action);
  }
};

}  // namespace

std::unique_ptr<PackBase> make_sales_pack() { return std::make_unique<SalesPack>(); }

}  // namespace quil::packs
