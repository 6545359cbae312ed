#include "benchmark/historical_crawl.hpp"

#include <fmt/format.h>

#include "sentinel/store.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace quil::benchmark {
namespace {

constexpr size_t kRedditCap = 500;
constexpr size_t kTikTokCap = 30;
constexpr size_t kNitterCap = 50;
constexpr size_t kInstagramCap = 20;
constexpr int kYouTubeWindows = 10;
constexpr int kYouTubePagesPerWindow = 5;
constexpr std::chrono::seconds kYouTubeWindow{15'552'000};  // 180 days
constexpr size_t kAniListCommentThreads = 5;
constexpr std::chrono::milliseconds kPageGap{300};
constexpr std::chrono::milliseconds kRedditAliasGap{1000};
constexpr std::chrono::milliseconds kTikTokAliasGap{2000};
constexpr std::chrono::milliseconds kNitterAliasGap{1000};
constexpr std::chrono::milliseconds kInstagramAliasGap{2000};

auto crawl_log() { return util::logger("quil::benchmark::historical_crawl"); }

std::string crawl_seconds_text(util::SystemTime t) {
  return util::to_rfc3339_seconds(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// One title's run: its context, counts and the report it adds to.
struct TitleRun {
  const BenchmarkIp& ip;
  SignalContext context;
  std::vector<std::string> aliases;
  IpCrawlSummary summary;
  HistoricalCrawlReport& report;
  // Whether the run's deadline has passed, and where the run stopped for it.
  std::function<bool()> past_deadline;
  std::optional<std::string> stopped_before;

  // Before every alias but a step's first (the run looked just before the
  // step): one slow source cannot carry the run far past its deadline.
  bool stop_before(std::string_view source, size_t alias_index, const std::string& alias) {
    if (alias_index == 0 || !past_deadline()) return false;
    stopped_before = fmt::format("{}/{}/{}", ip.ip_id, source, alias);
    return true;
  }
  std::string ip_id() const { return std::string(ip.ip_id); }
  void append(std::string entry) { report.errors.push_back(std::move(entry)); }
  // Rows a writer added, counted for the title and the source.
  void stored(size_t rows, size_t& counter) {
    summary.inserted += rows;
    counter += rows;
  }
  std::vector<std::string> first(size_t n) const {
    return {aliases.begin(), aliases.begin() + static_cast<std::ptrdiff_t>(std::min(n, aliases.size()))};
  }
};

// The steps of one title; a writer failure in a direct step is the run's error.
using CrawlStepResult = std::expected<void, std::string>;

CrawlStepResult crawl_reddit(TitleRun& t, const CrawlClients& clients, const CrawlOptions& o) {
  for (size_t i = 0; i < t.aliases.size(); ++i) {
    const std::string& alias = t.aliases[i];
    if (t.stop_before("reddit", i, alias)) break;
    crawl_log()->info("[historical_crawl] {}/reddit: '{}'", t.ip.ip_id, alias);
    auto hits = clients.reddit.search_historical(alias, kRedditCap);
    if (!hits) {
      t.append(fmt::format("[{}/reddit/{}] {}", t.ip.ip_id, alias, hits.error().text));
    } else {
      t.summary.fetched += hits->size();
      auto rows = save_reddit_hits(t.context, *hits);
      if (!rows) return std::unexpected(rows.error());
      t.stored(*rows, t.report.per_source.reddit);
    }
    o.sleep(kRedditAliasGap);
  }
  return {};
}

CrawlStepResult crawl_youtube(TitleRun& t, const CrawlClients& clients, const CrawlOptions& o) {
  if (!clients.youtube) {
    crawl_log()->info("[historical_crawl] YOUTUBE_API_KEY 未設定 → YouTube skip");
    return {};
  }
  for (size_t i = 0; i < t.aliases.size(); ++i) {
    const std::string& alias = t.aliases[i];
    if (t.stop_before("youtube", i, alias)) break;
    auto videos = crawl_youtube_buckets(*clients.youtube, alias, o);
    if (!videos) {
      t.append(fmt::format("[{}/youtube/{}] {}", t.ip.ip_id, alias, videos.error()));
      continue;
    }
    t.summary.fetched += videos->size();
    auto rows = save_youtube_hits(t.context, *videos);
    if (!rows) return std::unexpected(rows.error());
    t.stored(*rows, t.report.per_source.youtube);
  }
  return {};
}

CrawlStepResult crawl_mal(TitleRun& t, const CrawlClients& clients, const CrawlOptions&) {
  if (t.aliases.empty()) return {};
  auto hits = clients.mal.search_anime(t.aliases.front());
  if (!hits) {
    t.append(fmt::format("[{}/mal/search] {}", t.ip.ip_id, hits.error().text));
  } else if (hits->empty()) {
    t.append(fmt::format("[{}/mal] no MAL match for '{}'", t.ip.ip_id, t.aliases.front()));
  } else if (auto rows = crawl_mal_for_id(clients.mal, hits->front().mal_id, t.context); rows) {
    t.stored(*rows, t.report.per_source.mal);
  } else {
    t.append(fmt::format("[{}/mal] {}", t.ip.ip_id, rows.error()));
  }
  return {};
}

CrawlStepResult crawl_anilist(TitleRun& t, const CrawlClients& clients, const CrawlOptions& o) {
  if (t.aliases.empty()) return {};
  auto hits = clients.anilist.search_anime(t.aliases.front());
  if (!hits) {
    t.append(fmt::format("[{}/anilist/search] {}", t.ip.ip_id, hits.error().message()));
  } else if (hits->empty()) {
    t.append(fmt::format("[{}/anilist] no AniList match for '{}'", t.ip.ip_id, t.aliases.front()));
  } else if (auto rows = crawl_anilist_for_id(clients.anilist, hits->front().id, t.context, o.sleep); rows) {
    t.stored(*rows, t.report.per_source.anilist);
  } else {
    t.append(fmt::format("[{}/anilist] {}", t.ip.ip_id, rows.error()));
  }
  return {};
}

// TikTok, X and Instagram: the first two aliases, one search each, a pause after.
template <class Search, class Save>
CrawlStepResult crawl_pages(TitleRun& t, std::string_view source, size_t& counter, std::chrono::milliseconds gap,
                       const CrawlOptions& o, Search search, Save save) {
  const std::vector<std::string> aliases = t.first(2);
  for (size_t i = 0; i < aliases.size(); ++i) {
    const std::string& alias = aliases[i];
    if (t.stop_before(source, i, alias)) break;
    crawl_log()->info("[historical_crawl] {}/{}: '{}'", t.ip.ip_id, source, alias);
    auto items = search(alias);
    if (!items) {
      t.append(fmt::format("[{}/{}/{}] {}", t.ip.ip_id, source, alias, items.error().text));
    } else {
      auto rows = save(t.context, *items);
      if (!rows) return std::unexpected(rows.error());
      t.stored(*rows, counter);
    }
    o.sleep(gap);
  }
  return {};
}

CrawlStepResult crawl_tiktok(TitleRun& t, const CrawlClients& clients, const CrawlOptions& o) {
  return crawl_pages(
      t, "tiktok", t.report.per_source.tiktok, kTikTokAliasGap, o,
      [&](const std::string& alias) { return clients.tiktok.search_videos_via_web(alias, kTikTokCap); },
      save_tiktok_videos);
}

CrawlStepResult crawl_nitter(TitleRun& t, const CrawlClients& clients, const CrawlOptions& o) {
  return crawl_pages(
      t, "x-nitter", t.report.per_source.x_nitter, kNitterAliasGap, o,
      [&](const std::string& alias) { return clients.nitter.search(alias, kNitterCap); }, save_nitter_tweets);
}

CrawlStepResult crawl_instagram(TitleRun& t, const CrawlClients& clients, const CrawlOptions& o) {
  return crawl_pages(
      t, "instagram", t.report.per_source.instagram, kInstagramAliasGap, o,
      [&](const std::string& alias) { return clients.instagram.search_posts(alias, kInstagramCap); },
      save_instagram_posts);
}

struct CrawlStep {
  std::string_view source;
  CrawlStepResult (*run)(TitleRun&, const CrawlClients&, const CrawlOptions&);
};

constexpr std::array<CrawlStep, 7> kCrawlSteps = {{
    {"reddit", crawl_reddit},
    {"youtube", crawl_youtube},
    {"mal", crawl_mal},
    {"anilist", crawl_anilist},
    {"tiktok", crawl_tiktok},
    {"x-nitter", crawl_nitter},
    {"instagram", crawl_instagram},
}};

OrderedJson crawl_summary_json(const IpCrawlSummary& s) {
  return QUIL_JSON_FIELDS(s, ip_id, topic, fetched, inserted);
}

}  // namespace

std::vector<std::string> aliases_for(std::string_view ip_id) {
  if (ip_id == "bocchi_the_rock_s1") return {"ぼっち・ざ・ろっく！", "Bocchi the Rock", "ぼざろ"};
  if (ip_id == "chainsaw_man_s1") return {"チェンソーマン", "Chainsaw Man"};
  if (ip_id == "frieren_s1") return {"葬送のフリーレン", "Frieren", "Sousou no Frieren"};
  if (ip_id == "jujutsu_kaisen_s2") return {"呪術廻戦", "Jujutsu Kaisen", "JJK"};
  if (ip_id == "oshi_no_ko_s1") return {"【推しの子】", "Oshi no Ko"};
  if (ip_id == "spy_family_s1") return {"SPY×FAMILY", "Spy x Family"};
  return {};
}

OrderedJson to_json(const HistoricalCrawlReport& report) {
  OrderedJson out = QUIL_JSON_FIELDS(report, total_fetched, total_inserted);
  OrderedJson sources = OrderedJson::object();
  sources["reddit"] = report.per_source.reddit;
  sources["youtube"] = report.per_source.youtube;
  sources["mal"] = report.per_source.mal;
  sources["anilist"] = report.per_source.anilist;
  sources["tiktok"] = report.per_source.tiktok;
  sources["x_nitter"] = report.per_source.x_nitter;
  sources["instagram"] = report.per_source.instagram;
  out["per_source"] = std::move(sources);
  OrderedJson per_ip = OrderedJson::array();
  for (const IpCrawlSummary& s : report.per_ip) per_ip.push_back(crawl_summary_json(s));
  out["per_ip"] = std::move(per_ip);
  out["errors"] = report.errors;
  return out;
}

OrderedJson to_json(const CrawlProgress& progress) {
  return QUIL_JSON_FIELDS(progress, title, titles, ip_id, source, inserted);
}

CrawlClients crawl_clients_from_env(const security::KeyManager* keys) {
  return CrawlClients{.reddit = signals::RedditClient::from_env(keys),
                      .youtube = signals::YouTubeClient::from_env(keys),
                      .mal = signals::MalClient(),
                      .anilist = signals::AniListClient::from_env(keys),
                      .tiktok = signals::TikTokClient(),
                      .instagram = signals::InstagramClient(),
                      .nitter = signals::NitterClient()};
}

std::expected<std::optional<int64_t>, std::string> find_watch_id(const std::string& db_path, std::string_view user_id,
                                                                 std::string_view vertical, std::string_view topic) {
  auto watches = sentinel::list_watches(db_path, user_id);
  if (!watches) {
    const sentinel::SentinelError& e = watches.error();
    if (e.step == "open") return std::unexpected("find_watch_id open: " + e.detail);
    return std::optional<int64_t>();
  }
  for (const sentinel::Watch& w : *watches) {
    if (w.vertical == vertical && w.topic == topic) return std::optional<int64_t>(w.id);
  }
  return std::optional<int64_t>();
}

std::expected<std::vector<signals::YouTubeHit>, std::string> crawl_youtube_buckets(
    const signals::YouTubeClient& client, std::string_view alias, const CrawlOptions& options) {
  const util::SystemTime now = options.now();
  std::vector<signals::YouTubeHit> videos;
  for (int k = 0; k < kYouTubeWindows; ++k) {
    const std::string after = crawl_seconds_text(now - kYouTubeWindow * (k + 1));
    const std::string before = crawl_seconds_text(now - kYouTubeWindow * k);
    std::optional<std::string> token;
    for (int page = 1; page <= kYouTubePagesPerWindow; ++page) {
      auto got = client.search_historical(alias, after, before, token);
      if (!got) return std::unexpected(fmt::format("youtube bucket [{}..{}]: {}", after, before, got.error().message()));
      const bool more = !got->first.empty() && got->second && !got->second->empty();
      videos.insert(videos.end(), got->first.begin(), got->first.end());
      if (!more) break;
      token = got->second;
      options.sleep(kPageGap);
    }
  }
  return videos;
}

WriteResult crawl_mal_for_id(const signals::MalClient& client, int64_t mal_id, const SignalContext& context) {
  size_t added = 0;
  if (auto forum = client.fetch_forum(mal_id)) {
    auto rows = save_mal_forum(context, *forum);
    if (!rows) return rows;
    added += *rows;
  }
  if (auto reviews = client.fetch_reviews(mal_id)) {
    auto rows = save_mal_reviews(context, *reviews);
    if (!rows) return rows;
    added += *rows;
  }
  if (auto news = client.fetch_news(mal_id)) {
    auto rows = save_mal_news(context, *news);
    if (!rows) return rows;
    added += *rows;
  }
  return added;
}

WriteResult crawl_anilist_for_id(const signals::AniListClient& client, int64_t media_id, const SignalContext& context,
                                 const util::Sleeper& sleep) {
  size_t added = 0;
  if (auto reviews = client.fetch_reviews(media_id)) {
    auto rows = save_anilist_reviews(context, *reviews);
    if (!rows) return rows;
    added += *rows;
  }
  auto threads = client.fetch_threads(media_id);
  if (!threads) return added;
  auto rows = save_anilist_threads(context, *threads);
  if (!rows) return rows;
  added += *rows;
  for (size_t i = 0; i < threads->size() && i < kAniListCommentThreads; ++i) {
    if (auto comments = client.fetch_thread_comments((*threads)[i].id)) {
      auto saved = save_anilist_thread_comments(context, *comments);
      if (!saved) return saved;
      added += *saved;
    }
    sleep(kPageGap);
  }
  return added;
}

std::expected<HistoricalCrawlReport, std::string> crawl_historical_all(const std::string& db_path,
                                                                       const CrawlClients& clients,
                                                                       const CrawlOptions& options) {
  HistoricalCrawlReport report;
  const auto ends_at = options.steady_now() + options.deadline;
  bool stopped = false;
  for (size_t i = 0; i < BENCHMARK_IPS.size() && !stopped; ++i) {
    const BenchmarkIp& ip = BENCHMARK_IPS[i];
    auto watch = find_watch_id(db_path, kBackfillUser, kBackfillVertical, ip.topic);
    if (!watch) return std::unexpected(watch.error());
    TitleRun t{.ip = ip,
               .context = {.db_path = db_path,
                           .user_id = std::string(kBackfillUser),
                           .watch_id = *watch,
                           .topic = std::string(ip.topic),
                           .now = options.now},
               .aliases = aliases_for(ip.ip_id),
               .summary = {.ip_id = std::string(ip.ip_id), .topic = std::string(ip.topic)},
               .report = report,
               .past_deadline = [&] { return options.steady_now() >= ends_at; }};
    for (const CrawlStep& step : kCrawlSteps) {
      if (options.steady_now() >= ends_at) {
        t.append(fmt::format("[historical_crawl] deadline of {} s passed; stopped before {}/{}",
                             options.deadline.count(), ip.ip_id, step.source));
        stopped = true;
        break;
      }
      options.progress(CrawlProgress{.title = i,
                                     .titles = BENCHMARK_IPS.size(),
                                     .ip_id = std::string(ip.ip_id),
                                     .source = std::string(step.source),
                                     .inserted = report.total_inserted + t.summary.inserted});
      if (auto done = step.run(t, clients, options); !done) return std::unexpected(done.error());
      if (t.stopped_before) {
        t.append(fmt::format("[historical_crawl] deadline of {} s passed; stopped before {}", options.deadline.count(),
                             *t.stopped_before));
        stopped = true;
        break;
      }
    }
    report.total_fetched += t.summary.fetched;
    report.total_inserted += t.summary.inserted;
    report.per_ip.push_back(std::move(t.summary));
  }
  return report;
}

}  // namespace quil::benchmark
