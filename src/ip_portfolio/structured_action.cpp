#include "ip_portfolio/structured_action.hpp"

#include <algorithm>
#include <array>

#include "ip_portfolio/json_fields.hpp"
#include "util/json_fields.hpp"

namespace quil::ip_portfolio {
namespace {

using U = ActionUrgency;

struct TitleEntry {
  std::vector<std::string_view> aliases;
  std::vector<StructuredAction> actions;
};

constexpr std::string_view kNoOutlay = "担当者工数のみ (実費ゼロ)";

RoiCalculation roi(int64_t cost, std::string_view breakdown, int64_t revenue, std::string_view basis,
                   std::string_view evidence, float multiplier, uint16_t payback) {
  return RoiCalculation{cost,     std::string(breakdown), revenue, std::string(basis), std::string(evidence),
                        multiplier, payback};
}

StructuredAction action(U urgency, std::string_view title, std::string_view assignee, std::string_view cost,
                        std::string_view effect, std::string_view evidence, std::vector<std::string> templates,
                        std::optional<RoiCalculation> estimate) {
  return StructuredAction{std::string(title),    urgency, std::string(assignee), std::string(cost), std::string(effect),
                          std::string(evidence), std::move(templates), std::move(estimate)};
}

const std::vector<TitleEntry>& title_table() {
  static const std::vector<TitleEntry> table = {
      {{"hoshizora_atelier", "星空のアトリエ", "Starry Sky Atelier"},
       {action(U::Green, "英語公式 X アカウントを開設", "SNS担当", "無料", "中 (海外フォロワー +3,000/月)",
               "同規模 IP の英語アカウント開設で 3 ヶ月後フォロワー 1 万人 (自社の他 IP 事例)", {"開設手順 SOP", "投稿テンプレート"},
               roi(0, kNoOutlay, 1'200'000, "フォロワー 1 万 × EC 送客率 2% × 客単価 ¥6,000",
                   "他 IP の英語アカウント開設後 3 ヶ月で EC 流入 +18%", 999.0f, 7)),
        action(U::Green, "MAL のあらすじと公式リンクを英語で整備", "SNS担当", "無料", "低〜中 (発見性 +15%)",
               "英語概要追加で MAL Members 伸び率平均 +8% (複数 IP 事例)", {"投稿テンプレート"},
               roi(0, kNoOutlay, 400'000, "MAL 経由の配信視聴 +2,000 × 視聴単価 ¥200",
                   "英語概要を整えた 3 IP で MAL 経由流入 +12%", 999.0f, 3)),
        action(U::Yellow, "Reddit AMA を企画", "SNS担当", "¥150,000", "中 (エンゲージ +25%)",
               "制作陣 AMA 実施 IP で subreddit 登録者 +40% (他社事例)", {"AMA設計書"},
               roi(150'000, "通訳 ¥100,000 + 告知素材 ¥50,000", 3'000'000,
                   "新規ファン 5,000 × 配信転換 10% × LTV ¥6,000", "同ジャンル IP の AMA 後 1 ヶ月で配信再生 +30%", 20.0f,
                   30)),
        action(U::Red, "Crunchyroll Store の SKU を 10 点に拡充", "ライセンスG", "¥2,000,000〜", "高 (EC 売上 ¥1,500万/年)",
               "同規模 IP の SKU 拡充で初年度売上 ¥1,200万 (他社事例)", {"稟議書", "競合事例3本"},
               roi(2'000'000, "試作 ¥800,000 + 初回生産 ¥1,200,000", 15'000'000,
                   "SKU 10 点 × 月 250 個 × 単価 ¥500 × 12 ヶ月", "中規模 IP の Store 拡充で初年度 ROI 650%", 7.5f, 120))}},
      {{"kaze_no_tabibito", "風の旅人", "Wind Traveler"},
       {action(U::Green, "英語ハッシュタグで週次の場面カットを投稿", "SNS担当", "無料", "中 (インプレッション +40%)",
               "週次投稿化で Followers 伸び率 2 倍 (自社の他 IP 事例)", {"投稿テンプレート"},
               roi(0, kNoOutlay, 600'000, "インプレッション 30 万 × クリック 1% × 配信単価 ¥200",
                   "週次投稿を続けた 2 IP で配信再生 +15%", 999.0f, 5)),
        action(U::Green, "公式 TikTok で 15 秒の予告を公開", "SNS担当", "無料", "中 (新規層リーチ +20%)",
               "短尺予告の公開で 18–24 歳の視聴比率 +9pt (他社事例)", {"開設手順 SOP", "投稿テンプレート"},
               roi(0, kNoOutlay, 800'000, "再生 50 万 × 配信転換 0.8% × 単価 ¥200", "短尺予告を出した IP で初週再生 +22%",
                   999.0f, 2)),
        action(U::Yellow, "海外ファンアート企画を月 1 回開催", "SNS担当", "¥80,000/月", "中 (エンゲージ +15%)",
               "ファンアート企画で UGC 投稿数 3 倍 (自社の他 IP 事例)", {"投稿テンプレート"},
               roi(960'000, "賞品 ¥50,000 + 運営工数 ¥30,000 × 12 ヶ月", 4'800'000,
                   "UGC 経由の新規ファン 8,000 × 配信転換 10% × LTV ¥6,000", "同ジャンル IP の企画で 6 ヶ月後の再生 +25%",
                   5.0f, 73)),
        action(U::Red, "欧米向け配信権の再交渉を委員会で審議", "ライセンスG", "¥500,000〜", "高 (配信収益 ¥3,000万/年)",
               "同時配信化した中規模 IP で海外配信収益 2.4 倍 (他社事例)", {"稟議書", "競合事例3本"},
               roi(500'000, "交渉費 ¥300,000 + 資料作成 ¥200,000", 30'000'000,
                   "海外視聴 20 万 × 単価 ¥150 × 12 ヶ月 ÷ 1.2 (配分)", "同時配信化した 2 IP で初年度 ROI 5,900%", 60.0f,
                   45))}},
      {{"neon_samurai_ryu", "ネオン侍リュウ", "Neon Samurai Ryu"},
       {action(U::Green, "公式 YouTube に英語字幕 PV を公開", "SNS担当", "無料", "中 (海外再生 +50%)",
               "英語字幕 PV で海外比率 35% → 52% (自社の他 IP 事例)", {"投稿テンプレート"},
               roi(0, kNoOutlay, 500'000, "海外再生 +25 万 × 配信転換 1% × 単価 ¥200", "字幕 PV を出した IP で配信登録 +10%",
                   999.0f, 4)),
        action(U::Yellow, "北米イベントにパネル出展", "制作P", "¥1,200,000", "高 (認知 +30%)",
               "北米イベント出展で MAL Members +25% (他社事例)", {"稟議書"},
               roi(1'200'000, "渡航 ¥600,000 + ブース ¥400,000 + 素材 ¥200,000", 9'600'000,
                   "新規ファン 16,000 × 配信転換 10% × LTV ¥6,000", "出展した中規模 IP の翌クール再生 +28%", 8.0f, 90)),
        action(U::Red, "海外 EC での限定グッズ販売を委員会で審議", "ライセンスG", "¥3,000,000〜", "高 (EC 売上 ¥2,400万/年)",
               "限定グッズの海外販売で初年度売上 ¥2,000万 (他社事例)", {"稟議書", "競合事例3本"},
               roi(3'000'000, "製造 ¥2,200,000 + 物流 ¥800,000", 24'000'000,
                   "月 400 個 × 単価 ¥5,000 × 12 ヶ月", "中規模 IP の限定グッズで初年度 ROI 700%", 8.0f, 150))}},
      {{"umibe_no_kissaten", "海辺の喫茶店", "The Seaside Cafe"},
       {action(U::Green, "公式 Instagram で作中メニューを英語紹介", "SNS担当", "無料", "低〜中 (保存数 +30%)",
               "作中料理の投稿で保存率 2 倍 (自社の他 IP 事例)", {"開設手順 SOP", "投稿テンプレート"},
               roi(0, kNoOutlay, 300'000, "保存 1 万 × 配信転換 1.5% × 単価 ¥2,000",
                   "料理投稿を続けた IP で配信登録 +6%", 999.0f, 6)),
        action(U::Yellow, "海外カフェとのコラボメニューを打診", "制作P", "¥300,000", "中 (話題化 +20%)",
               "海外コラボカフェで SNS 言及 4 倍 (他社事例)", {"競合事例3本"},
               roi(300'000, "企画 ¥200,000 + 素材 ¥100,000", 1'800'000, "来店 3,000 × グッズ購入 20% × 単価 ¥3,000",
                   "コラボ実施 IP の翌月 EC 売上 +15%", 6.0f, 60)),
        action(U::Red, "英語版 Blu-ray の発売を委員会で審議", "ライセンスG", "¥5,000,000〜", "高 (売上 ¥2,500万/年)",
               "英語版 Blu-ray 発売で初年度 1 万枚 (他社事例)", {"稟議書"},
               roi(5'000'000, "字幕 ¥1,500,000 + 製造 ¥3,500,000", 25'000'000, "1 万枚 × 単価 ¥2,500",
                   "同規模 IP の英語版で初年度 ROI 400%", 4.0f, 365))}},
      {{"月夜のパン屋", "Moonlit Bakery (manga)"},
       {action(U::Green, "英語版試し読みを公式 X で告知", "SNS担当", "無料", "中 (試し読み +35%)",
               "試し読み告知で電子版購入 +12% (自社の他作品事例)", {"投稿テンプレート"},
               roi(0, kNoOutlay, 200'000, "試し読み 4,000 × 購入 10% × 単価 ¥500", "告知した 3 作品で電子版購入 +12%",
                   999.0f, 1)),
        action(U::Yellow, "海外電子書籍ストアで 1 巻を期間限定無料に", "SNS担当", "¥100,000", "中 (新規読者 +40%)",
               "1 巻無料施策で 2 巻以降の購入 3 倍 (他社事例)", {"投稿テンプレート"},
               roi(100'000, "販促費 ¥100,000", 30'000'000, "新規読者 6 万 × 継続購入 20% × 単価 ¥2,500",
                   "1 巻無料の 4 作品で続巻購入 3 倍", 300.0f, 14)),
        action(U::Red, "アニメ化に向けた海外共同出資を委員会で審議", "ライセンスG", "¥10,000,000〜",
               "高 (配信権収入 ¥2 億/年)", "海外共同出資作品で配信権収入 ¥1.5 億 (他社事例)", {"稟議書", "競合事例3本"},
               roi(10'000'000, "企画開発 ¥6,000,000 + 調査 ¥4,000,000", 200'000'000,
                   "配信権 ¥1.2 億 + 商品化 ¥0.8 億", "海外共同出資の 2 作品で初年度 ROI 1,900%", 20.0f, 240))}},
  };
  return table;
}

const std::vector<StructuredAction>& generic_actions() {
  static const std::vector<StructuredAction> generic = {
      action(U::Green, "MAL プロフィールを英語化", "SNS担当", "無料", "中 (発見性 +20%)",
             "英語概要追加で MAL Members 伸び率平均 +8% (複数 IP 事例)", {"投稿テンプレート"}, std::nullopt),
      action(U::Yellow, "海外向け SNS 投稿を週 3 本実施", "SNS担当", "¥50,000/月", "中 (エンゲージ +15%)",
             "定期投稿化で Followers 伸び率 2 倍 (自社の他 IP 事例)", {"投稿テンプレート"}, std::nullopt),
      action(U::Red, "海外 EC 展開を委員会で審議", "ライセンスG", "¥500,000〜", "高 (EC 売上 ¥500万/年以上)",
             "中規模 IP の海外 EC 開設で初年度 ROI 180% 事例", {"稟議書", "競合事例3本"}, std::nullopt),
  };
  return generic;
}

std::string_view urgency_text(U urgency) {
  switch (urgency) {
    case U::Green: return "green";
    case U::Yellow: return "yellow";
    case U::Red: return "red";
  }
  return "green";
}

OrderedJson action_json(const StructuredAction& a) {
  OrderedJson out = OrderedJson::object();
  out["title"] = a.title;
  out["urgency"] = urgency_text(a.urgency);
  QUIL_JSON_ADD_FIELDS(out, a, assignee, cost, effect_estimate, effect_evidence, templates);
  if (a.roi) {
    OrderedJson r = QUIL_JSON_FIELDS(*a.roi, cost_jpy, cost_breakdown, expected_revenue_jpy, revenue_basis,
                                     similar_case_evidence);
    r["roi_multiplier"] = f32_for_json(a.roi->roi_multiplier);
    r["payback_days"] = a.roi->payback_days;
    out["roi"] = std::move(r);
  } else {
    out["roi"] = nullptr;
  }
  return out;
}

}  // namespace

StructuredActions decompose_actions_static(std::string_view id) {
  const std::vector<StructuredAction>* actions = &generic_actions();
  for (const TitleEntry& entry : title_table()) {
    if (std::find(entry.aliases.begin(), entry.aliases.end(), id) != entry.aliases.end()) {
      actions = &entry.actions;
      break;
    }
  }
  StructuredActions out;
  for (const StructuredAction& a : *actions) {
    switch (a.urgency) {
      case U::Green: out.green.push_back(a); break;
      case U::Yellow: out.yellow.push_back(a); break;
      case U::Red: out.red.push_back(a); break;
    }
  }
  return out;
}

OrderedJson to_json(const StructuredActions& actions) {
  auto list = [](const std::vector<StructuredAction>& bucket) {
    OrderedJson out = OrderedJson::array();
    for (const StructuredAction& a : bucket) out.push_back(action_json(a));
    return out;
  };
  OrderedJson out = OrderedJson::object();
  out["green"] = list(actions.green);
  out["yellow"] = list(actions.yellow);
  out["red"] = list(actions.red);
  return out;
}

}  // namespace quil::ip_portfolio
