#include "sentinel/classifier.hpp"

#include <array>
#include <charconv>
#include <unordered_map>

#include <fmt/format.h>

#include "util/json_fields.hpp"
#include "util/text_case.hpp"

namespace quil::sentinel {
namespace {

constexpr std::array<std::string_view, 7> kRepost = {"repost", "再投稿", "reupload", "re-upload",
                                                     "old post", "throwback", "tbt"};
constexpr std::array<std::string_view, 20> kImportant = {
    "official",  "公式",      "announce", "announcement",   "trailer",    "公開",   "発表",
    "1m view",   "1m views",  "10m view", "10m views",      "viral",      "exclusive", "world premiere",
    "世界初公開", "breaking", "速報",     "新情報",         "new season", "新シーズン"};
constexpr std::array<std::string_view, 7> kRisk = {"ban", "banned", "removed", "海賊", "piracy", "pirated", "dmca"};
constexpr std::array<std::string_view, 22> kDerivative = {
    "cosplay", "コスプレ", "fanart",     "fan art", "ファンアート", "reaction", "リアクション", "recap",
    "レポート", "review",  "レビュー",   "unboxing", "開封",       "collection", "コレクション", "fan made",
    "fan-made", "amv",     "mmd",        "edit",    "highlight",   "clip"};
constexpr std::array<std::string_view, 3> kOfficial = {"trailer", "公式", "official"};

template <size_t N>
bool any_in(std::string_view text, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

ClassifiedSignal entry(const Signal& s, SignalImportance importance, std::string reason,
                       std::optional<std::string> action = std::nullopt) {
  return {.signal_id = s.id,
          .source = s.signal_kind,
          .title = s.title,
          .url = s.url,
          .timestamp = s.captured_at,
          .importance = importance,
          .reason = std::move(reason),
          .suggested_action = std::move(action)};
}

std::string_view importance_name(SignalImportance i) {
  switch (i) {
    case SignalImportance::Critical:
      return "critical";
    case SignalImportance::Archive:
      return "archive";
    case SignalImportance::Normal:
      break;
  }
  return "normal";
}

OrderedJson entry_json(const ClassifiedSignal& c) {
  OrderedJson j = QUIL_JSON_FIELDS(c, signal_id, source, title, url, timestamp);
  j["importance"] = importance_name(c.importance);
  QUIL_JSON_ADD_FIELDS(j, c, reason, suggested_action);
  return j;
}

std::string archive_reason(const Signal& s) {
  return fmt::format("重複 URL または再投稿キーワードを検出。\"{}\" はアーカイブとして扱います。", s.signal_kind);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool has_large_viewcount(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && (is_digit(text[end]) || text[end] == '.')) ++end;
    if (end >= text.size()) return false;
    const std::string_view run = text.substr(i, end - i);
    double number = 0;
    auto [ptr, ec] = std::from_chars(run.data(), run.data() + run.size(), number);
    if (ec != std::errc() || ptr != run.data() + run.size()) number = 0;
    const char next = text[end];
    if (((next == 'k' || next == 'K') && number >= 500) || ((next == 'm' || next == 'M') && number >= 1)) return true;
    i = end;
  }
  return false;
}

std::string build_reason(const Signal& s, std::string_view match_text) {
  if (any_in(match_text, kRisk)) {
    return fmt::format("\"{}\" にリスクキーワード（禁止・削除・海賊版）を検出。早急な確認が必要です。", s.title);
  }
  if (match_text.find("trailer") != std::string_view::npos) {
    return fmt::format("公式トレーラーまたはアナウンスと判定。\"{}\" は影響の大きいシグナルです。", s.signal_kind);
  }
  if (has_large_viewcount(match_text)) {
    return fmt::format("大規模な再生数を検出。\"{}\" の拡散が進んでいます。", s.signal_kind);
  }
  return fmt::format("重要キーワード（公式発表・バイラルなど）を検出。\"{}\" は要注目のシグナルです。", s.signal_kind);
}

ClassifiedSignals classify_signals(const std::vector<Signal>& signals) {
  std::unordered_map<std::string_view, size_t> total;
  for (const Signal& s : signals) {
    if (s.url) ++total[*s.url];
  }
  std::unordered_map<std::string_view, size_t> seen;
  ClassifiedSignals out;
  for (const Signal& s : signals) {
    const std::string match = util::unicode_lower(s.title) + " " + util::unicode_lower(s.body.value_or(""));
    if (s.url) {
      const size_t nth = ++seen[*s.url];
      if (total[*s.url] >= 2 && nth >= 2) {
        out.archive.push_back(entry(s, SignalImportance::Archive, archive_reason(s)));
        continue;
      }
    }
    if (any_in(match, kRepost)) {
      out.archive.push_back(entry(s, SignalImportance::Archive, archive_reason(s)));
      continue;
    }
    const bool risk = any_in(match, kRisk);
    const bool large = has_large_viewcount(match);
    if (risk || large || any_in(match, kImportant)) {
      std::string action;
      if (risk) {
        action = "法務チームへ通知。海賊版・削除情報を確認し、プラットフォーム対応を検討してください。";
      } else if (any_in(match, kOfficial)) {
        action = "公式アナウンスを確認。SNS・ニュースレターでの拡散タイミングを検討してください。";
      } else if (large) {
        action = fmt::format("\"{}\" のバイラル動向を監視。UGC の再投稿とコラボ提案の機会を検討してください。",
                             s.signal_kind);
      } else {
        action = "シグナルの詳細を確認し、マーケティングアクションの要否を判断してください。";
      }
      out.critical.push_back(entry(s, SignalImportance::Critical, build_reason(s, match), std::move(action)));
    } else if (any_in(match, kDerivative)) {
      out.normal.push_back(entry(
          s, SignalImportance::Normal,
          fmt::format("派生 UGC（コスプレ・ファンアート・リアクション・まとめなど）として分類。\"{}\" は通常の熱量指標です。", s.signal_kind)));
    } else {
      out.normal.push_back(entry(
          s, SignalImportance::Normal,
          fmt::format("明示的なキーワードは検出されませんでした。\"{}\" は通常のシグナルとして分類します。", s.signal_kind)));
    }
  }
  return out;
}

OrderedJson to_json(const ClassifiedSignals& c) {
  auto list = [](const std::vector<ClassifiedSignal>& v) {
    OrderedJson a = OrderedJson::array();
    for (const auto& e : v) a.push_back(entry_json(e));
    return a;
  };
  OrderedJson j;
  j["critical"] = list(c.critical);
  j["normal"] = list(c.normal);
  j["archive"] = list(c.archive);
  return j;
}

}  // namespace quil::sentinel
