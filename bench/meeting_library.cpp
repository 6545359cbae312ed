#include "meeting_library.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "app/store.hpp"
#include "db/db.hpp"

namespace quil::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kFormatVersion = 2;
constexpr int kMeetingsPerTransaction = 500;

// Business nouns, most frequent first; the compounds below follow them.
const std::vector<std::string> kNouns = {
    "スケジュール", "見積もり", "プロジェクト", "資料", "お客様", "予算", "納期", "進捗", "担当者", "契約",
    "提案書", "リリース", "テスト", "仕様", "要件", "会議", "議事録", "売上", "品質", "課題",
    "マーケティング", "キャンペーン", "在庫", "発注", "請求書", "見込み", "導入", "運用", "保守", "障害",
    "改善", "工数", "人員", "採用", "面接", "研修", "評価", "目標", "実績", "分析",
    "データ", "サーバー", "クラウド", "セキュリティ", "デザイン", "ユーザー", "アンケート", "レポート", "ダッシュボード", "アカウント",
    "パートナー", "代理店", "展示会", "ウェビナー", "プレスリリース", "広告", "予約", "物流", "倉庫", "配送",
    "価格", "値引き", "原価", "利益率", "四半期", "年度計画", "経営会議", "取締役会", "株主", "監査",
    "コンプライアンス", "法務", "知財", "特許", "ライセンス", "サブスクリプション", "解約率", "顧客満足度", "サポート窓口", "問い合わせ",
    "チケット", "バグ", "不具合", "修正", "レビュー", "設計書", "アーキテクチャ", "データベース", "インフラ", "ネットワーク",
    "モバイルアプリ", "ウェブサイト", "ランディングページ", "検索エンジン", "SNS", "インフルエンサー", "ブランド", "ロゴ", "パッケージ", "試作品",
    "製造ライン", "工場", "部品", "サプライヤー", "調達", "輸入", "為替", "関税", "補助金", "助成金",
    "人事評価", "給与", "福利厚生", "リモートワーク", "オフィス移転", "座席表", "引き継ぎ", "マニュアル", "研修資料", "オンボーディング",
    "営業会議", "商談", "受注", "失注", "競合他社", "市場調査", "ターゲット層", "ペルソナ", "ユーザーテスト", "プロトタイプ",
    "ロードマップ", "マイルストーン", "スプリント", "バックログ", "デプロイ", "監視", "アラート", "ログ", "バックアップ", "移行計画",
    "見積書", "発注書", "納品書", "検収", "支払い条件", "与信", "債権", "経費精算", "出張", "交通費",
    "懇親会", "社内報", "表彰", "新入社員", "中途採用", "内定者", "退職者", "組織変更", "部署異動", "新規事業",
    "業務委託", "外注先", "ベンダー", "システム更改", "基幹システム", "会計ソフト", "電子契約", "ペーパーレス", "ワークフロー", "承認フロー",
    "海外展開", "現地法人", "翻訳", "ローカライズ", "多言語対応", "決済手段", "ポイント制度", "会員登録", "メールマガジン", "クーポン",
    "物件", "賃料", "更新手続き", "保険", "災害対策", "事業継続計画", "情報漏えい", "アクセス権限", "パスワード", "二段階認証",
};

// Compound nouns: every head with every tail ("販売" + "計画").
const std::vector<std::string> kCompoundHeads = {
    "販売", "品質", "生産", "人事", "財務", "営業", "開発", "広報", "物流", "購買", "経理", "総務", "法人",
    "海外", "国内", "新規", "既存", "中期", "年間", "月次", "週次", "全社", "部門", "地域", "店舗", "製品",
    "技術", "顧客", "業務", "情報", "安全", "環境", "設備", "研究", "教育", "採用", "投資", "在庫", "価格", "契約"};
const std::vector<std::string> kCompoundTails = {"計画", "戦略", "管理", "会議", "報告", "目標", "方針", "予算",
                                                 "体制", "施策", "課題", "実績", "分析", "基準", "担当",
                                                 "資料", "規程", "改善", "調査", "見直し"};

// Weight of the noun at a rank: Zipf-Mandelbrot, 1 / (rank + 1 + offset);
// the offset stands for the function words that rank above every noun.
constexpr double kZipfOffset = 20;

// Terms that occur about once in 10,000 segments.
const std::vector<std::string> kRareNouns = {"量子コンピュータ", "北海道支社", "特許侵害", "ベトナム工場",
                                             "カーボンニュートラル", "生成AIガイドライン"};

const std::vector<std::string> kNames = {"田中さん", "佐藤さん", "鈴木さん", "高橋さん", "伊藤さん",
                                         "渡辺さん", "山本さん", "中村さん", "小林さん", "加藤さん"};
const std::vector<std::string> kTimes = {"来週", "今月中に", "明日", "金曜日までに", "先週", "月末に",
                                         "第3四半期に", "年内に", "今日中に", "再来週"};
const std::vector<std::string> kFillers = {"えーと、", "あの、", "そうですね、", "なるほど、", "はい、",
                                           "ちょっと", "まあ、", "一応", "じゃあ", "ええ、"};
const std::vector<std::string> kLinks = {"の", "と", "や", "に関する", "向けの"};
const std::vector<std::string> kEndings = {
    "を確認します", "について検討しましょう", "を進めています", "が遅れています", "を共有してください",
    "は問題ないと思います", "をまとめます", "の件で相談があります", "を見直す必要があります", "はどうなっていますか",
    "を調整してもらえますか", "で合意しました", "についてはまだ決まっていません", "を優先したいです",
    "の数字を出してください", "は前回と同じです", "に対応してもらいました", "をお願いできますか"};

std::vector<std::string> vocabulary() {
  std::vector<std::string> words = kNouns;
  for (const auto& head : kCompoundHeads) {
    for (const auto& tail : kCompoundTails) words.push_back(head + tail);
  }
  return words;
}



std::string clause(Rng& rng, const ZipfPicker& nouns) {
  std::string out;
  if (rng.chance(0.3)) out += rng.pick(kTimes);
  if (rng.chance(0.15)) out += rng.pick(kNames) + "の";
  out += rng.chance(0.0001) ? rng.pick(kRareNouns) : nouns.pick(rng);
  if (rng.chance(0.5)) out += rng.pick(kLinks) + nouns.pick(rng);
  return out + rng.pick(kEndings);
}

std::string segment_text(Rng& rng, const ZipfPicker& nouns) {
  std::string out = rng.chance(0.4) ? rng.pick(kFillers) : "";
  size_t clauses = 1 + rng.below(3);
  for (size_t i = 0; i < clauses; ++i) out += clause(rng, nouns) + "。";
  return out;
}

}  // namespace

std::string library_meeting_date(int m) {
  // Spread over about three years, newest last.
  int day = m * 1095 / kLibraryMeetings;
  int year = 2023 + day / 365, yday = day % 365;
  return fmt::format("{}-{:02}-{:02}T{:02}:00:00+00:00", year, 1 + yday / 31, 1 + yday % 28, 9 + m % 9);
}

namespace {

bool insert_meeting(Rng& rng, const ZipfPicker& nouns, int m, quil::db::Statement& meeting,
                    quil::db::Statement& segment) {
  const std::string id = library_meeting_id(m);
  const bool trashed = library_meeting_in_trash(m);
  meeting.reset();
  meeting.bind_all(id, fmt::format("{}の定例 {}", nouns.pick(rng), m), library_meeting_date(m),
                   trashed ? std::optional<std::string>("2026-01-01T00:00:00+00:00") : std::nullopt);
  if (!meeting.run()) return false;
  double at = 0;
  for (int s = 0; s < kLibrarySegmentsPerMeeting; ++s) {
    const std::string text = segment_text(rng, nouns);
    const double length = 2.0 + static_cast<double>(rng.below(80)) / 10.0;
    segment.reset();
    segment.bind_all(id, s % 3 == 0 ? "A" : "B", at, at + length, text,
                     fmt::format("{}-{:03}", id, s));
    if (!segment.run()) return false;
    at += length + 0.5;
  }
  return true;
}

bool build_library(const fs::path& dir) {
  auto conn = quil::app::open_store(dir);
  if (!conn) return false;
  (void)conn->exec_batch("PRAGMA cache_size = -400000");
  auto meeting = conn->prepare(
      "INSERT INTO meetings (id, title, date, status, duration_sec, deleted_at) VALUES (?1, ?2, ?3, 'ready', 3600, ?4)");
  auto segment = conn->prepare(
      "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text, sync_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!meeting || !segment) return false;
  Rng rng{20250301};
  ZipfPicker nouns(vocabulary());
  for (int m = 0; m < kLibraryMeetings; m += kMeetingsPerTransaction) {
    if (!conn->exec_batch("BEGIN")) return false;
    for (int k = m; k < m + kMeetingsPerTransaction; ++k) {
      if (!insert_meeting(rng, nouns, k, *meeting, *segment)) return false;
    }
    if (!conn->exec_batch("COMMIT")) return false;
    std::fprintf(stderr, "\rbuilding library: %d / %d meetings", m + kMeetingsPerTransaction, kLibraryMeetings);
  }
  std::fprintf(stderr, "\n");
  return true;
}

// The cached library's folder, built first when missing or incomplete.
fs::path library_dir() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("quil-search-bench-v{}", kFormatVersion);
  const fs::path ready = dir / "ready";
  if (fs::exists(ready)) return dir;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const auto started = std::chrono::steady_clock::now();
  if (!build_library(dir)) {
    std::fprintf(stderr, "building the library failed\n");
    std::abort();
  }
  std::ofstream(ready) << kFormatVersion << "\n";
  std::fprintf(stderr, "built in %.1f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return dir;
}

}  // namespace

ZipfPicker::ZipfPicker(std::vector<std::string> words) : words_(std::move(words)) {
  double sum = 0;
  for (size_t i = 0; i < words_.size(); ++i) {
    cumulative_.push_back(sum += 1.0 / (static_cast<double>(i) + 1 + kZipfOffset));
  }
}

const std::string& ZipfPicker::pick(Rng& rng) const {
  double at = static_cast<double>(rng.next() >> 11) * 0x1.0p-53 * cumulative_.back();
  size_t i = std::upper_bound(cumulative_.begin(), cumulative_.end(), at) - cumulative_.begin();
  return words_[std::min(i, words_.size() - 1)];
}

MeetingTalk::MeetingTalk() : nouns_(vocabulary()) {}

std::string MeetingTalk::segment(Rng& rng) const { return segment_text(rng, nouns_); }

const std::vector<std::string>& MeetingTalk::names() { return kNames; }

const std::vector<std::string>& MeetingTalk::endings() { return kEndings; }

const std::vector<std::string>& MeetingTalk::nouns() {
  static const std::vector<std::string> words = vocabulary();
  return words;
}

std::string library_meeting_id(int m) { return fmt::format("meeting-{:05}", m); }

bool library_meeting_in_trash(int m) { return m % 50 == 7; }

fs::path meeting_library_dir() { return library_dir(); }

}  // namespace quil::bench
