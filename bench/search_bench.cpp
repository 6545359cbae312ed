// Transcript search over a large library: search_transcripts against a plain
// LIKE scan of the same rows, for fixed sets of realistic queries.
//
// The library is 10,000 meetings with 100 segments each (1,000,000
// segments) of generated Japanese meeting talk: about 1,000 business nouns
// (base words plus compounds) with Zipf-Mandelbrot frequencies, so the most
// common noun is in a few percent of segments, names, time expressions,
// fillers and verb endings, plus a few rare terms. It is built once into a cached file
// under /tmp keyed by kFormatVersion (bump it when the generator changes);
// later runs reuse it.
//
// Each repetition runs one query (rotating through its set), so the median
// the ratio reporter prints is the p50 over queries; p95 and per-query
// figures follow at the end, per set:
// - index queries (three or more characters), from rare terms to a set
//   phrase in a tenth of all segments. Goal: at least 10x faster than LIKE
//   and under 20 ms p95, whatever the number of matches.
// - short queries (one or two characters), which the trigram index cannot
//   answer: the substring search, newest meetings first. Goal: under 150 ms.
// The per-query lines show the times next to the match counts. The first
// search on a connection also reads the index's document lengths into
// memory; that one-off cost is printed on its own.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/search.hpp"
#include "ratio_reporter.hpp"
#include "util/log.hpp"

namespace {

namespace fs = std::filesystem;
using quil::db::Connection;

constexpr int kFormatVersion = 2;
constexpr int kMeetings = 10'000;
constexpr int kSegmentsPerMeeting = 100;
constexpr int kMeetingsPerTransaction = 500;
constexpr int kRounds = 5;  // times each query runs per benchmark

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

// Query words of varied frequency, rare to the most common noun and name,
// a set phrase in about one segment of ten, and one two-word query.
const std::vector<std::string> kQueries = {
    "量子コンピュータ", "北海道支社",       "特許侵害", "販売戦略", "技術規程",   "事業継続計画", "ランディングページ",
    "セキュリティ",     "見積もり 担当者", "議事録",   "田中さん", "スケジュール", "確認します",
};

// One and two characters: common to rare.
const std::vector<std::string> kShortQueries = {"予算", "来週", "件", "監査", "侵害"};

// splitmix64: fixed sequence on every platform, so the cached file and a
// rebuilt one hold the same text.
struct Rng {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }
  const std::string& pick(const std::vector<std::string>& list) { return list[below(list.size())]; }
};

std::vector<std::string> vocabulary() {
  std::vector<std::string> words = kNouns;
  for (const auto& head : kCompoundHeads) {
    for (const auto& tail : kCompoundTails) words.push_back(head + tail);
  }
  return words;
}

class ZipfPicker {
 public:
  explicit ZipfPicker(std::vector<std::string> words) : words_(std::move(words)) {
    double sum = 0;
    for (size_t i = 0; i < words_.size(); ++i) {
      cumulative_.push_back(sum += 1.0 / (static_cast<double>(i) + 1 + kZipfOffset));
    }
  }
  const std::string& pick(Rng& rng) const {
    double at = static_cast<double>(rng.next() >> 11) * 0x1.0p-53 * cumulative_.back();
    size_t i = std::upper_bound(cumulative_.begin(), cumulative_.end(), at) - cumulative_.begin();
    return words_[std::min(i, words_.size() - 1)];
  }

 private:
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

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

std::string meeting_date(int m) {
  // Spread over about three years, newest last.
  int day = m * 1095 / kMeetings;
  int year = 2023 + day / 365, yday = day % 365;
  return fmt::format("{}-{:02}-{:02}T{:02}:00:00+00:00", year, 1 + yday / 31, 1 + yday % 28, 9 + m % 9);
}

bool insert_meeting(Rng& rng, const ZipfPicker& nouns, int m, quil::db::Statement& meeting,
                    quil::db::Statement& segment) {
  const std::string id = fmt::format("meeting-{:05}", m);
  const bool trashed = m % 50 == 7;  // 2% in the trash
  meeting.reset();
  meeting.bind_all(id, fmt::format("{}の定例 {}", nouns.pick(rng), m), meeting_date(m),
                   trashed ? std::optional<std::string>("2026-01-01T00:00:00+00:00") : std::nullopt);
  if (!meeting.run()) return false;
  double at = 0;
  for (int s = 0; s < kSegmentsPerMeeting; ++s) {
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
  auto conn = quil::db::init_db(dir);
  if (!conn) return false;
  (void)conn->exec_batch("PRAGMA cache_size = -400000");
  auto meeting = conn->prepare(
      "INSERT INTO meetings (id, title, date, status, duration_sec, deleted_at) VALUES (?1, ?2, ?3, 'ready', 3600, ?4)");
  auto segment = conn->prepare(
      "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text, sync_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!meeting || !segment) return false;
  Rng rng{20250301};
  ZipfPicker nouns(vocabulary());
  for (int m = 0; m < kMeetings; m += kMeetingsPerTransaction) {
    if (!conn->exec_batch("BEGIN")) return false;
    for (int k = m; k < m + kMeetingsPerTransaction; ++k) {
      if (!insert_meeting(rng, nouns, k, *meeting, *segment)) return false;
    }
    if (!conn->exec_batch("COMMIT")) return false;
    std::fprintf(stderr, "\rbuilding library: %d / %d meetings", m + kMeetingsPerTransaction, kMeetings);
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

Connection g_conn;
std::map<std::string, std::vector<double>> g_search_ms, g_like_ms;  // per query
double g_first_search_ms = 0;

double time_ms(const auto& run) {
  const auto started = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

// Each repetition runs the next query of the set.
void like_scan(benchmark::State& state, const std::vector<std::string>& queries) {
  static std::map<const void*, size_t> next;
  auto stmt = g_conn.prepare("SELECT meeting_id, text, start_sec FROM segments WHERE text LIKE ?1");
  if (!stmt) return state.SkipWithError(stmt.error().message().c_str());
  for (auto _ : state) {
    const std::string& query = queries[next[&queries]++ % queries.size()];
    size_t rows = 0;
    g_like_ms[query].push_back(time_ms([&] {
      stmt->reset();
      stmt->bind(1, "%" + query + "%");
      while (auto row = stmt->step()) {
        if (!*row) break;
        benchmark::DoNotOptimize(stmt->column_text(1));
        ++rows;
      }
    }));
    benchmark::DoNotOptimize(rows);
  }
}

void search(benchmark::State& state, const std::vector<std::string>& queries) {
  static std::map<const void*, size_t> next;
  for (auto _ : state) {
    const std::string& query = queries[next[&queries]++ % queries.size()];
    g_search_ms[query].push_back(time_ms([&] {
      auto hits = quil::db::search_transcripts(g_conn, query, quil::db::kSearchDefaultLimit);
      if (!hits || hits->empty()) state.SkipWithError(("no hits for " + query).c_str());
      benchmark::DoNotOptimize(hits);
    }));
  }
}

void BM_LikeScan(benchmark::State& state) { like_scan(state, kQueries); }
void BM_SearchTranscripts(benchmark::State& state) { search(state, kQueries); }
void BM_LikeScanShort(benchmark::State& state) { like_scan(state, kShortQueries); }
void BM_SearchShort(benchmark::State& state) { search(state, kShortQueries); }

void register_set(const char* like, void (*like_fn)(benchmark::State&), const char* name,
                  void (*search_fn)(benchmark::State&), size_t queries) {
  for (auto [label, fn] : {std::pair{like, like_fn}, std::pair{name, search_fn}}) {
    benchmark::RegisterBenchmark(label, fn)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1)
        ->Repetitions(static_cast<int>(queries) * kRounds)
        ->ReportAggregatesOnly(true);
  }
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const size_t rank = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

std::vector<double> times_of(const std::map<std::string, std::vector<double>>& per_query,
                             const std::vector<std::string>& queries) {
  std::vector<double> all;
  for (const std::string& query : queries) {
    auto found = per_query.find(query);
    if (found != per_query.end()) all.insert(all.end(), found->second.begin(), found->second.end());
  }
  return all;
}

int64_t count_of(std::string_view sql, const std::string& query) {
  auto stmt = g_conn.prepare(sql);
  if (!stmt) return -1;
  stmt->bind(1, query);
  auto row = stmt->step();
  return row && *row ? stmt->column_int(0) : -1;
}

void print_set(const char* title, const std::vector<std::string>& queries) {
  std::printf("\n%s: index matches, LIKE matches, medians and ratio (search / LIKE)\n", title);
  for (const std::string& query : queries) {
    const double search = percentile(g_search_ms[query], 0.5), like = percentile(g_like_ms[query], 0.5);
    std::printf("  %-30s %8lld %8lld  search %8.2f ms  like %8.2f ms  x%.3f\n", query.c_str(),
                static_cast<long long>(count_of("SELECT COUNT(*) FROM segments_fts WHERE segments_fts MATCH ?1", query)),
                static_cast<long long>(count_of("SELECT COUNT(*) FROM segments WHERE text LIKE '%' || ?1 || '%'", query)),
                search, like, search / like);
  }
  const auto search = times_of(g_search_ms, queries), like = times_of(g_like_ms, queries);
  for (double p : {0.5, 0.95}) {
    const double s = percentile(search, p), l = percentile(like, p);
    std::printf("p%-3.0f search_transcripts %8.2f ms   LIKE scan %8.2f ms   ratio x%.3f (%.1fx faster)\n", p * 100,
                s, l, s / l, l / s);
  }
}

void print_summary() {
  print_set("index queries", kQueries);
  print_set("short queries", kShortQueries);
  std::printf("\nfirst search on a new connection (%s): %.2f ms\n", kQueries.front().c_str(), g_first_search_ms);
}

}  // namespace

int main(int argc, char** argv) {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  auto conn = quil::db::init_db(library_dir());
  if (!conn) {
    std::fprintf(stderr, "open failed: %s\n", conn.error().message().c_str());
    return 1;
  }
  g_conn = std::move(*conn);
  g_first_search_ms =
      time_ms([] { (void)quil::db::search_transcripts(g_conn, kQueries.front(), quil::db::kSearchDefaultLimit); });
  register_set("BM_LikeScan", BM_LikeScan, "BM_SearchTranscripts", BM_SearchTranscripts, kQueries.size());
  register_set("BM_LikeScanShort", BM_LikeScanShort, "BM_SearchShort", BM_SearchShort, kShortQueries.size());
  int rc = quil::bench::run_with_ratios(argc, argv, "BM_LikeScan");
  print_summary();
  return rc;
}
