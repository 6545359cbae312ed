#include "benchmark/rule_labels.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "benchmark/store.hpp"
#include "db/sqlite.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::benchmark {
namespace {

bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The run of bytes from `at` that keep(c) accepts.
template <class Keep>
std::string_view run_from(std::string_view text, size_t at, Keep keep) {
  size_t end = at;
  while (end < text.size() && keep(text[end])) ++end;
  return text.substr(at, end - at);
}

// The first character position from which found(text, i) gives a value.
template <class Found>
std::optional<std::string> first_position(std::string_view text, Found found) {
  for (size_t i = 0; i < text.size(); i += util::utf8_char_size(text, i)) {
    if (auto value = found(text, i)) return value;
  }
  return std::nullopt;
}

// The leading bytes of text up to max, never cutting a character in two.
std::string_view whole_chars_within(std::string_view text, size_t max) {
  size_t end = 0;
  while (end < text.size()) {
    const size_t next = end + util::utf8_char_size(text, end);
    if (next > max) break;
    end = next;
  }
  return text.substr(0, end);
}

std::string award_label(std::string_view title) {
  if (!has(title, "Crunchyroll")) return truncate_ja(title, 20);
  if (has(title, "制覇")) {
    if (auto n = extract_award_count(title)) return fmt::format("CR Awards {}冠", *n);
  }
  return "CR Awards ノミネ";
}

std::string sales_label(std::string_view title) {
  if (has(title, "完結")) {
    if (auto v = extract_volumes(title)) return fmt::format("全{}巻完結", *v);
    return "原作完結";
  }
  if (auto x = extract_jp_number(title)) return *x + "突破";
  return truncate_ja(title, 20);
}

std::string pv_label(std::string_view title) {
  if (has(title, "第2弾") || has(title, "2nd")) return "PV 第2弾";
  if (has(title, "第3弾") || has(title, "3rd")) return "PV 第3弾";
  if (has(title, "ティザー")) return "ティザーPV 公開";
  return "PV 公開";
}

std::string article_label(std::string_view title) {
  if (has(title, "New York Times") || has(title, "NYT")) return "NYTimes 掲載";
  if (has(title, "Forbes")) return "Forbes 掲載";
  if (has(title, "Polygon")) return "Polygon 掲載";
  if (has(title, "Crunchyroll")) return "CR News 掲載";
  return truncate_ja(title, 20);
}

// The artist in "(...)": up to the first space, ")" or "×" after the bracket.
std::string music_label(std::string_view title) {
  const size_t open = title.find('(');
  if (open == std::string_view::npos) return "主題歌発表";
  std::string_view rest = title.substr(open + 1);
  size_t end = rest.size();
  for (std::string_view stop : {std::string_view(" "), std::string_view(")"), std::string_view("×")}) {
    end = std::min(end, rest.find(stop));
  }
  const std::string_view artist = util::trim_white_space(rest.substr(0, end));
  if (artist.empty()) return "主題歌発表";
  if (artist.size() <= 12) return fmt::format("主題歌 {}", artist);
  return fmt::format("主題歌 {}…", whole_chars_within(artist, 11));
}

std::string appearance_label(std::string_view title) {
  if (has(title, "周年") && has(title, "ミュージアム")) return "10周年 Museum";
  if (title.starts_with("Anime Expo")) return "Anime Expo 出展";
  if (title.starts_with("Anime NYC")) return "Anime NYC 出演";
  if (title.starts_with("Jump Festa")) return "Jump Festa 出演";
  return truncate_ja(title, 18);
}

const std::string kEventsOfTitle =
    fmt::format("SELECT id, event_type, title FROM benchmark_timeline_events WHERE ip_id = ?1 AND {}", kFinishedImportsOnly);
const std::string kAllEvents = fmt::format("SELECT id, event_type, title FROM benchmark_timeline_events WHERE {}", kFinishedImportsOnly);

}  // namespace

std::string truncate_ja(std::string_view text, size_t max) {
  if (util::utf8_length(text) <= max) return std::string(text);
  return util::utf8_truncate(text, max == 0 ? 0 : max - 1) + "…";
}

std::optional<std::string> extract_season(std::string_view title) {
  if (has(title, "Season 2") || has(title, "Season2")) return "S2";
  if (has(title, "Season 3") || has(title, "Season3")) return "S3";
  if (has(title, "S2")) return "S2";
  if (has(title, "S3")) return "S3";
  if (has(title, "第2期")) return "第2期";
  if (has(title, "第3期")) return "第3期";
  return std::nullopt;
}

std::optional<std::string> extract_volumes(std::string_view title) {
  constexpr std::string_view kAll = "全";
  for (size_t at = title.find(kAll); at != std::string_view::npos; at = title.find(kAll, at + kAll.size())) {
    const size_t after = at + kAll.size();
    if (after < title.size() && is_digit(title[after])) return std::string(run_from(title, after, is_digit));
  }
  return std::nullopt;
}

std::optional<std::string> extract_jp_number(std::string_view title) {
  return first_position(title, [](std::string_view t, size_t i) -> std::optional<std::string> {
    if (!is_digit(t[i])) return std::nullopt;
    const std::string_view run = run_from(t, i, [](char c) { return is_digit(c) || c == ','; });
    const std::string_view after = t.substr(i + run.size());
    for (std::string_view unit : {std::string_view("万"), std::string_view("億")}) {
      if (!after.starts_with(unit)) continue;
      std::string out = std::string(run).append(unit);
      if (after.substr(unit.size()).starts_with("部")) out += "部";
      return out;
    }
    return std::nullopt;
  });
}

std::optional<std::string> extract_award_count(std::string_view title) {
  return first_position(title, [](std::string_view t, size_t i) -> std::optional<std::string> {
    if (!is_digit(t[i])) return std::nullopt;
    const std::string_view run = run_from(t, i, is_digit);
    if (t.substr(i + run.size()).starts_with("部")) return std::string(run);
    return std::nullopt;
  });
}

std::string rule_summary(std::string_view event_type, std::string_view raw_title) {
  const std::string_view title = util::trim_white_space(raw_title);
  const std::string_view type = event_type;
  if (type == "award" || type == "awards_nomination") return award_label(title);
  if (type == "broadcast_start") {
    if (has(title, "Crunchyroll") || has(title, "crunchyroll")) return "CR 全世界配信開始";
    if (auto s = extract_season(title)) return *s + " 放送開始";
    return "放送開始";
  }
  if (type == "broadcast_end") {
    if (auto s = extract_season(title)) return *s + " 放送終了";
    return "放送終了";
  }
  if (type == "sales_milestone") return sales_label(title);
  if (type == "pv_publish") return pv_label(title);
  if (type == "media_article") return article_label(title);
  if (type == "music_announce") return music_label(title);
  if (type == "event_appearance") return appearance_label(title);
  if (type == "license_announce") return "ライセンス発表";
  if (type == "music_release") return "主題歌配信開始";
  if (type == "cast_announce") return "キャスト発表";
  if (type == "key_visual") return "キービジュアル公開";
  if (type == "premiere_screening") return "先行上映会";
  if (type == "collab" || type == "collab_major") return truncate_ja(title, 18);
  if (type == "announcement") return truncate_ja(title, 22);
  if (type == "fan_reddit_post" || type == "fan_tiktok_video" || type == "fan_twitter_post" ||
      type == "fan_youtube_reaction") {
    return truncate_ja(title, 25);
  }
  return truncate_ja(title, 20);
}

std::expected<size_t, CommandError> batch_save_summaries(const std::string& db_path, const LabelList& labels) {
  auto conn = open_benchmark_db(db_path);
  if (!conn) return std::unexpected("batch_save_summaries: open DB failed: " + conn.error().message());
  auto tx = db::Transaction::begin(*conn, db::Transaction::Mode::Deferred);
  if (!tx) return std::unexpected("batch_save_summaries: tx failed: " + tx.error().message());
  for (const auto& [id, label] : labels) {
    auto stmt = conn->prepare_cached("UPDATE benchmark_timeline_events SET summary_short = ?1 WHERE id = ?2");
    if (!stmt) return std::unexpected(fmt::format("batch_save_summaries: update id={} failed: {}", id, stmt.error().message()));
    (*stmt)->bind_all(label, id);
    if (auto done = (*stmt)->run(); !done) {
      return std::unexpected(fmt::format("batch_save_summaries: update id={} failed: {}", id, done.error().message()));
    }
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected("batch_save_summaries: commit failed: " + committed.error().message());
  }
  return labels.size();
}

std::expected<size_t, CommandError> run_rule_summaries(const std::string& db_path,
                                                      const std::optional<std::string>& ip_id) {
  LabelList labels;
  {
    auto conn = open_benchmark_db(db_path);
    if (!conn) return std::unexpected("run_rule_summaries: open DB failed: " + conn.error().message());
    if (auto made = ensure_tables(*conn); !made) return std::unexpected("run_rule_summaries: ensure_tables failed: " + made.error());
    auto stmt = conn->prepare(ip_id ? kEventsOfTitle : kAllEvents);
    if (!stmt) return std::unexpected("run_rule_summaries: prepare failed: " + stmt.error().message());
    if (ip_id) stmt->bind(1, *ip_id);
    for (;;) {
      auto row = stmt->step();
      if (!row) {
        // Labels of only some events would read as a finished run.
        return std::unexpected("run_rule_summaries: query failed: " + row.error().message());
      }
      if (!*row) break;
      db::RowReader r(*stmt);
      const int64_t id = r.integer(0);
      const std::string type = r.text(1);
      const std::string title = r.text(2);
      if (r.failed()) continue;  // an unreadable row is passed over
      labels.emplace_back(id, rule_summary(type, title));
    }
  }  // the read connection closes before the write transaction starts
  return batch_save_summaries(db_path, labels);
}

}  // namespace quil::benchmark
