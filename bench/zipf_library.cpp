#include "zipf_library.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "app/store.hpp"
#include "db/db.hpp"
#include "meeting_library.hpp"
#include "util/utf8.hpp"

namespace quil::bench {
namespace {

namespace fs = std::filesystem;

constexpr int kFormatVersion = 1;
constexpr size_t kWords = 20'000;
// Zipf-Mandelbrot offset: with about 8.5 words a segment, the commonest
// word lands in about 10% of segments.
constexpr double kOffset = 10;

// Characters words are made of: kanji for compounds, katakana for loan words.
const std::vector<std::string> kKanji = {
    "会", "議", "確", "認", "予", "算", "資", "料", "計", "画", "開", "発", "営", "業", "品", "質",
    "管", "理", "報", "告", "分", "析", "設", "計", "検", "討", "調", "整", "担", "当", "契", "約",
    "納", "期", "進", "捗", "売", "上", "課", "題", "導", "入", "運", "用", "保", "守", "障", "害",
    "改", "善", "工", "数", "人", "員", "採", "評", "価", "目", "標", "実", "績", "社"};
const std::vector<std::string> kKatakana = {
    "ア", "イ", "ウ", "エ", "オ", "カ", "キ", "ク", "ケ", "コ", "サ", "シ", "ス", "セ", "ソ", "タ",
    "チ", "ツ", "テ", "ト", "ナ", "ニ", "ネ", "ハ", "ヒ", "フ", "ヘ", "ホ", "マ", "ミ", "ム", "メ",
    "モ", "ラ", "リ", "ル", "レ", "ロ", "ン", "ー"};
const std::vector<std::string> kParticles = {"の", "を", "に", "は", "が", "と", "で", "も", "、"};
const std::vector<std::string> kEndings = {"です。", "します。", "しました。", "ですね。", "。", "でしょうか。"};

std::vector<std::string> make_words() {
  Rng rng{0x5A1F2026};
  std::set<std::string> seen;
  std::vector<std::string> words;
  while (words.size() < kWords) {
    const bool katakana = rng.chance(0.4);
    const size_t roll = rng.below(100);
    const size_t length = roll < 25 ? 2 : roll < 60 ? 3 : roll < 90 ? 4 : 5;
    std::string word;
    for (size_t i = 0; i < length; ++i) word += rng.pick(katakana ? kKatakana : kKanji);
    if (seen.insert(word).second) words.push_back(std::move(word));
  }
  return words;
}

class Picker {
 public:
  explicit Picker(size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) cumulative_.push_back(sum += 1.0 / (static_cast<double>(i) + 1 + kOffset));
  }
  size_t pick(Rng& rng) const {
    const double at = static_cast<double>(rng.next() >> 11) * 0x1.0p-53 * cumulative_.back();
    const size_t i = std::upper_bound(cumulative_.begin(), cumulative_.end(), at) - cumulative_.begin();
    return std::min(i, cumulative_.size() - 1);
  }

 private:
  std::vector<double> cumulative_;
};

std::string segment_text(Rng& rng, const Picker& picker) {
  const std::vector<std::string>& words = zipf_words();
  const size_t count = 5 + rng.below(8);
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    out += words[picker.pick(rng)];
    out += i + 1 == count ? rng.pick(kEndings) : rng.pick(kParticles);
  }
  return out;
}

bool insert_meeting(Rng& rng, const Picker& picker, int m, db::Statement& meeting, db::Statement& segment) {
  const std::string id = library_meeting_id(m);
  meeting.reset();
  meeting.bind_all(id, fmt::format("{}の打ち合わせ {}", zipf_words()[picker.pick(rng)], m), library_meeting_date(m),
                   library_meeting_in_trash(m) ? std::optional<std::string>("2026-01-01T00:00:00+00:00") : std::nullopt);
  if (!meeting.run()) return false;
  double at = 0;
  for (int s = 0; s < kLibrarySegmentsPerMeeting; ++s) {
    const double length = 2.0 + static_cast<double>(rng.below(80)) / 10.0;
    segment.reset();
    segment.bind_all(id, s % 3 == 0 ? "A" : "B", at, at + length, segment_text(rng, picker),
                     fmt::format("{}-{:03}", id, s));
    if (!segment.run()) return false;
    at += length + 0.5;
  }
  return true;
}

bool build_library(const fs::path& dir, int meetings_per_transaction) {
  auto conn = quil::app::open_store(dir);
  if (!conn) return false;
  (void)conn->exec_batch("PRAGMA cache_size = -400000");
  auto meeting = conn->prepare(
      "INSERT INTO meetings (id, title, date, status, duration_sec, deleted_at) VALUES (?1, ?2, ?3, 'ready', 3600, ?4)");
  auto segment = conn->prepare(
      "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text, sync_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!meeting || !segment) return false;
  Rng rng{20261217};
  const Picker picker(zipf_words().size());
  for (int m = 0; m < kLibraryMeetings; m += meetings_per_transaction) {
    if (!conn->exec_batch("BEGIN")) return false;
    for (int k = m; k < m + meetings_per_transaction; ++k) {
      if (!insert_meeting(rng, picker, k, *meeting, *segment)) return false;
    }
    if (!conn->exec_batch("COMMIT")) return false;
    std::fprintf(stderr, "\rbuilding the Zipf library: %d / %d meetings", m + meetings_per_transaction,
                 kLibraryMeetings);
  }
  std::fprintf(stderr, "\n");
  return conn->exec_batch("PRAGMA wal_checkpoint(TRUNCATE)").has_value();
}

}  // namespace

const std::vector<std::string>& zipf_words() {
  static const std::vector<std::string> words = make_words();
  return words;
}

std::vector<std::string> zipf_queries(size_t chars) {
  std::vector<const std::string*> kind;
  for (const std::string& word : zipf_words()) {
    const size_t length = util::utf8_length(word);
    if (chars == 2 ? length == 2 : length >= 3) kind.push_back(&word);
  }
  std::vector<std::string> out;
  for (size_t rank : {0, 1, 2, 4, 7, 12, 20, 35, 60, 100, 180, 300, 550, 1000, 1800, 3200}) {
    if (rank < kind.size()) out.push_back(*kind[rank]);
  }
  return out;
}

fs::path zipf_library_dir(ZipfWrites writes) {
  const bool bulk = writes == ZipfWrites::Bulk;
  const fs::path dir = fs::temp_directory_path() /
                       fmt::format("quil-zipf-library-{}v{}", bulk ? "" : "per-meeting-", kFormatVersion);
  const fs::path ready = dir / "ready";
  if (fs::exists(ready)) return dir;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  const auto started = std::chrono::steady_clock::now();
  if (!build_library(dir, bulk ? 500 : 1)) {
    std::fprintf(stderr, "building the Zipf library failed\n");
    std::abort();
  }
  std::ofstream(ready) << kFormatVersion << "\n";
  std::fprintf(stderr, "built in %.1f s\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  return dir;
}

}  // namespace quil::bench
