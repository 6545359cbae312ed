#include "ip_portfolio/opportunity_manual.hpp"

#include <array>

#include "ip_portfolio/json_fields.hpp"
#include "util/json_fields.hpp"
#include "util/json_reader.hpp"

namespace quil::ip_portfolio {
namespace {

using util::assign;
using util::JsonField;
using util::JsonRead;
using util::JsonReader;
using util::JsonRecordForm;

constexpr std::array<std::string_view, 3> kRightsNames = {"single", "committee", "complex"};
constexpr std::array<std::string_view, 3> kRightsLabels = {"単独", "委員会", "複雑"};
constexpr std::array<std::string_view, 3> kTimingNames = {"pre_broadcast", "during", "post_broadcast"};
constexpr std::array<std::string_view, 3> kTimingLabels = {"放送前", "放送中", "放送後"};

JsonRead<OpportunityInputs> read_inputs(JsonReader& in) {
  using O = OpportunityInputs;
  static const std::array<JsonField<O>, 3> fields = {{
      {"mal_members", "", false, [](JsonReader& r, O& o) { return assign(o.mal_members, read_optional_u32(r)); }},
      {"rights", "", true,
       [](JsonReader& r, O& o) { return read_variant_into(r, kRightsNames, o.rights); }},
      {"timing", "", true,
       [](JsonReader& r, O& o) { return read_variant_into(r, kTimingNames, o.timing); }},
  }};
  return util::read_record(in, fields, JsonRecordForm{"struct OpportunityInputs", "struct OpportunityInputs with 3 elements"});
}

enum class Size { Unregistered, Small, Medium, Large };

Size size_of(const std::optional<uint32_t>& members) {
  if (!members) return Size::Unregistered;
  if (*members < 100'000) return Size::Small;
  if (*members < 500'000) return Size::Medium;
  return Size::Large;
}

constexpr std::array<std::string_view, 4> kSizeNames = {"unregistered", "small", "medium", "large"};
constexpr std::array<std::string_view, 4> kSizeLabels = {"未登録", "小規模", "中規模", "大規模"};

struct Playbook {
  std::vector<ScheduleTask> schedule;
  std::vector<std::string> alternatives;
  int64_t loss;
  std::vector<std::string> similar;
};

const Playbook& unregistered_playbook() {
  static const Playbook p{{t(-4, "red", "MAL 緊急登録 + 基本情報入力", "リサーチ担当"),
                           t(-4, "red", "AniList クロス登録", "リサーチ担当"),
                           t(-3, "orange", "英語タイトル・シノプシス確定", "制作P"),
                           t(-3, "orange", "公式 X (英語) アカウント開設", "SNS担当"),
                           t(-2, "orange", "ティザー PV 英語字幕追加", "制作P"),
                           t(-2, "green", "Crunchyroll 配信交渉着手", "ライセンスG"),
                           t(-1, "orange", "MAL スレッド立上げ + 投稿", "SNS担当"),
                           t(0, "green", "Reddit r/anime 告知投稿", "SNS担当")},
                          {"MAL 登録のみ実施し、他は次クールに先送り", "英語対応なし・国内展開のみに絞る",
                           "リリース後 3 ヶ月で再評価し、判断を延期する"},
                          30'000'000,
                          {"Odd Taxi", "Ranking of Kings", "Sonny Boy"}};
  return p;
}

const Playbook& default_playbook() {
  static const Playbook p{{t(-8, "orange", "MAL / AniList 情報整備", "リサーチ担当"),
                           t(-6, "orange", "権利者確認・許諾フロー作成", "ライセンスG"),
                           t(-4, "red", "英語 PV / ティザー作成", "制作P"),
                           t(-2, "orange", "Reddit / Twitter 情報投稿", "SNS担当"),
                           t(0, "green", "配信開始確認 + EC 公開", "商品化G"),
                           t(1, "green", "海外メディア向けプレスリリース", "PR担当"),
                           t(2, "green", "ファン向け感謝投稿", "SNS担当"),
                           t(4, "green", "初月成果レポート作成", "ライセンスG")},
                          {"最小限: 翻訳 SOP + MAL 整備のみで実施", "予算制限で SNS 運用のみに絞る",
                           "国内展開を先行し、海外展開は次フェーズに"},
                          50'000'000,
                          {"Horimiya", "Komi Can't Communicate", "The Apothecary Diaries"}};
  return p;
}

const Playbook& small_complex_pre_broadcast() {
  static const Playbook p{{t(-8, "red", "T-8 権利者全員合意フォーム作成", "ライセンスG"),
                           t(-8, "orange", "T-8 MAL 登録・英語情報整備", "リサーチ担当"),
                           t(-6, "red", "T-6 翻訳 SOP 社内整備 (権利制限内)", "制作P"),
                           t(-6, "orange", "T-6 非公式ファンサイト把握・連携検討", "SNS担当"),
                           t(-4, "orange", "T-4 ティザービジュアル英語キャプ作成", "制作P"),
                           t(-4, "green", "T-4 Crunchyroll 情報提供 (配信可否確認)", "ライセンスG"),
                           t(-2, "orange", "T-2 Reddit r/anime 情報投稿", "SNS担当"),
                           t(-1, "green", "T-1 英語字幕版ティザー YouTube 公開", "制作P"),
                           t(0, "green", "TO 配信開始確認 + 感想スレッド投稿", "SNS担当")},
                          {"翻訳 SOP のみ実施し、権利合意が取れた施策から順次展開",
                           "Crunchyroll 独占を断念し、MAL/AniList 情報整備に集中",
                           "権利交渉に半年かける間、ファンコミュニティの有機的成長に委ねる"},
                          40'000'000,
                          {"Girls' Last Tour", "Yuru Camp", "Flying Witch"}};
  return p;
}

const Playbook& small_complex_during() {
  static const Playbook p{{t(0, "red", "T+0 権利者緊急確認: 海外 clip 許諾", "ライセンスG"),
                           t(1, "orange", "T+1 Reddit 視聴スレッド参加・情報提供", "SNS担当"),
                           t(2, "green", "T+2 MAL スコアモニタリング開始", "リサーチ担当"),
                           t(3, "orange", "T+3 ファンサブコミュニティ把握", "リサーチ担当"),
                           t(4, "green", "T+4 公式翻訳リリースの案内", "制作P"),
                           t(5, "green", "T+5 EC ページ (英語) 暫定公開", "商品化G"),
                           t(6, "green", "T+6 最終回 countdown SNS 投稿", "SNS担当"),
                           t(7, "green", "T+7 作品設定資料集 英語版企画提案", "制作P")},
                          {"権利制限で投稿不可 → ファンの反応収集だけ行い内部レポート化",
                           "SNS 施策なし → Crunchyroll コメント欄のみで初期ファン把握", "英語対応は最終回後に後追い展開"},
                          25'000'000,
                          {"Kaguya-sama: Love Is War", "Wotakoi", "My Senpai Is Annoying"}};
  return p;
}

const Playbook& medium_committee_pre_broadcast() {
  static const Playbook p{{t(-12, "red", "T-12 多言語 PV 制作承認取得", "制作P"),
                           t(-12, "orange", "T-12 委員会向け海外展開計画提出", "ライセンスG"),
                           t(-10, "red", "T-10 Crunchyroll 独占配信交渉", "ライセンスG"),
                           t(-8, "orange", "T-8 Reddit AMA 日程確定", "SNS担当"),
                           t(-6, "red", "T-6 英語字幕 PV 公開 (YouTube)", "制作P"),
                           t(-4, "orange", "T-4 Twitter/X 英語公式アカウント開設", "SNS担当"),
                           t(-4, "green", "T-4 MAL ページ整備・スタッフ欄更新", "リサーチ担当"),
                           t(-2, "red", "T-2 Reddit AMA 実施", "SNS担当"),
                           t(-1, "orange", "T-1 Crunchyroll Store SKU 登録", "商品化G"),
                           t(0, "green", "TO グッズ特設 EC ページ公開", "商品化G"),
                           t(1, "green", "T+1 海外メディア向けプレスリリース", "PR担当"),
                           t(2, "green", "T+2 ファンアート奨励キャンペーン", "SNS担当")},
                          {"委員会承認待ちの間は翻訳 SOP のみ社内整備し、承認後即展開",
                           "Crunchyroll を断念し Amazon Prime Video に絞る", "グッズ展開は見送り、配信収益のみで初年度を回す"},
                          120'000'000,
                          {"Bocchi the Rock!", "Lycoris Recoil", "Zombie Land Saga"}};
  return p;
}

const Playbook& medium_committee_during() {
  static const Playbook p{{t(0, "red", "T+0 緊急: 英語 recap スレッド weekly 開始", "SNS担当"),
                           t(0, "red", "T+0 Crunchyroll 遅延なし同日配信確認", "ライセンスG"),
                           t(1, "orange", "T+1 Reddit AMA 緊急日程調整", "SNS担当"),
                           t(2, "orange", "T+2 Twitter スペース開催 (英語)", "SNS担当"),
                           t(2, "green", "T+2 MAL 人気度モニタリング設定", "リサーチ担当"),
                           t(3, "orange", "T+3 ミッドシーズン EC プッシュ通知", "商品化G"),
                           t(4, "green", "T+4 海外向け制作ノート公開", "制作P"),
                           t(5, "green", "T+5 クリエイターコラボ打診", "PR担当"),
                           t(6, "orange", "T+6 最終回 countdown キャンペーン準備", "SNS担当"),
                           t(7, "green", "T+7 Blu-ray/DVD EC 海外版予約開始", "商品化G"),
                           t(8, "green", "T+8 視聴完了者レビュー誘導 (MAL/AniList)", "SNS担当")},
                          {"同日配信が不可の場合 → 1 週遅れでも recap スレッドを継続",
                           "委員会ロックで英語 SNS 不可 → ファンコミュニティに公式情報提供のみ",
                           "グッズ未製造の場合 → デジタル壁紙・絵文字パック配布で代替"},
                          80'000'000,
                          {"Frieren: Beyond Journey's End", "Dungeon Meshi", "Skip and Loafer"}};
  return p;
}

const Playbook& medium_committee_post_broadcast() {
  static const Playbook p{{t(0, "orange", "T+0 最終回感想スレッド即座投稿", "SNS担当"),
                           t(1, "orange", "T+1 MAL スコア督促キャンペーン", "SNS担当"),
                           t(2, "red", "T+2 S2 制作発表に向けた外部圧力キャンペーン", "SNS担当"),
                           t(2, "green", "T+2 Amazon Prime / Netflix 配信交渉", "ライセンスG"),
                           t(3, "green", "T+3 Blu-ray 海外出荷 EC 整備", "商品化G"),
                           t(4, "green", "T+4 総集編 or オーディオコメンタリー企画", "制作P"),
                           t(5, "green", "T+5 ファンアート大賞開催", "SNS担当"),
                           t(6, "orange", "T+6 S2 期待票 MAL/AniList でキャンペーン", "リサーチ担当"),
                           t(8, "green", "T+8 年度末総括レポート作成", "ライセンスG")},
                          {"S2 制作なしの場合 → スピンオフ OVA 海外向けに絞る",
                           "委員会が追加投資不可 → 既存 Blu-ray のデジタル販売のみ", "国内のみに絞り、海外対応を次作に先送り"},
                          60'000'000,
                          {"Made in Abyss", "Vinland Saga", "Mushoku Tensei"}};
  return p;
}

const Playbook& large_single_pre_broadcast() {
  static const Playbook p{{t(-12, "red", "T-12 グローバルプレスキット作成", "PR担当"),
                           t(-12, "red", "T-12 大手メディア (Anime News Network 等) 先行取材", "PR担当"),
                           t(-10, "red", "T-10 英語公式サイト公開", "制作P"),
                           t(-8, "red", "T-8 Crunchyroll 独占 or 同時配信確定", "ライセンスG"),
                           t(-6, "orange", "T-6 英語 PV 1500万再生目標 キャンペーン", "SNS担当"),
                           t(-4, "orange", "T-4 海外インフルエンサー招待試写", "PR担当"),
                           t(-2, "red", "T-2 Reddit AMA (制作陣) 実施", "SNS担当"),
                           t(-1, "orange", "T-1 世界 20 都市上映会告知", "PR担当"),
                           t(0, "green", "TO Funko Pop / コスプレ衣装グッズ発売", "商品化G"),
                           t(1, "green", "T+1 Crunchyroll 海外 Billboard 広告", "PR担当"),
                           t(2, "green", "T+2 ファンアート大賞 (賞金付き)", "SNS担当"),
                           t(4, "green", "T+4 全世界同時 Blu-ray 予約開始", "商品化G")},
                          {"単独権利なら Crunchyroll と独占交渉し、他プラットフォームは後追いで",
                           "インフルエンサー予算がない場合 → Press Kit + ANN だけに集中",
                           "グッズ製造が間に合わない場合 → デジタル限定版 (コンセプトアート集) で先行展開"},
                          350'000'000,
                          {"Demon Slayer", "Jujutsu Kaisen", "Chainsaw Man"}};
  return p;
}

const Playbook& select(Size size, RightsStructure rights, BroadcastTiming timing) {
  using R = RightsStructure;
  using T = BroadcastTiming;
  if (size == Size::Unregistered) return unregistered_playbook();
  if (size == Size::Small && rights == R::Complex) {
    if (timing == T::PreBroadcast) return small_complex_pre_broadcast();
    if (timing == T::During) return small_complex_during();
  }
  if (size == Size::Medium && rights == R::Committee) {
    if (timing == T::PreBroadcast) return medium_committee_pre_broadcast();
    if (timing == T::During) return medium_committee_during();
    return medium_committee_post_broadcast();
  }
  if (size == Size::Large && rights == R::Single && timing == T::PreBroadcast) return large_single_pre_broadcast();
  return default_playbook();
}

}  // namespace

ScheduleTask t(int8_t week, std::string_view urgency, std::string_view title, std::string_view assignee) {
  return ScheduleTask{week, std::string(urgency), std::string(title), std::string(assignee)};
}

std::expected<OpportunityInputs, std::string> read_opportunity_inputs(std::string_view json_text) {
  auto read = util::read_whole(json_text, read_inputs);
  if (!read) return std::unexpected(std::move(read.error().text));
  return std::move(*read);
}

OpportunityResult compute_opportunity_manual(const OpportunityInputs& inputs) {
  const Size size = size_of(inputs.mal_members);
  const auto s = static_cast<size_t>(size);
  const auto r = static_cast<size_t>(inputs.rights);
  const auto w = static_cast<size_t>(inputs.timing);
  const Playbook& playbook = select(size, inputs.rights, inputs.timing);
  OpportunityResult out;
  out.pattern_id = std::string(kSizeNames[s]) + "_" + std::string(kRightsNames[r]) + "_" + std::string(kTimingNames[w]);
  out.label = std::string(kSizeLabels[s]) + " × " + std::string(kRightsLabels[r]) + " × " + std::string(kTimingLabels[w]);
  out.schedule = playbook.schedule;
  out.alternatives = playbook.alternatives;
  out.loss_estimate_jpy = playbook.loss;
  out.similar_benchmark_ips = playbook.similar;
  return out;
}

OrderedJson to_json(const OpportunityResult& result) {
  OrderedJson schedule = OrderedJson::array();
  for (const ScheduleTask& task : result.schedule) {
    OrderedJson item = OrderedJson::object();
    item["week"] = static_cast<int>(task.week);
    QUIL_JSON_ADD_FIELDS(item, task, urgency, title, assignee);
    schedule.push_back(std::move(item));
  }
  OrderedJson out = QUIL_JSON_FIELDS(result, pattern_id, label);
  out["schedule"] = std::move(schedule);
  QUIL_JSON_ADD_FIELDS(out, result, alternatives, loss_estimate_jpy, similar_benchmark_ips);
  return out;
}

}  // namespace quil::ip_portfolio
