#include "verticals/anime/gathering.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "http/client.hpp"
#include "signals/language.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"
#include "verticals/anime/title_names.hpp"

namespace quil::verticals {
namespace {

using signals::ExternalSignal;
using Steady = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> gather_log() { return util::logger("quil::verticals"); }

std::string for_log(std::string_view text) { return util::escape_for_log(text); }

template <class E>
std::string error_text(const E& error) {
  return for_log(error.message());
}

// The per-name sources, in their order within one name's pass. The X
// mentions source and the Threads source read one page: it is one step.
enum class NameStep { Bluesky, Mastodon, Threads, Tumblr, Ann, AnimeSuki, AmiAmi };
constexpr NameStep kNameSteps[] = {NameStep::Bluesky, NameStep::Mastodon, NameStep::Threads, NameStep::Tumblr,
                                   NameStep::Ann,     NameStep::AnimeSuki, NameStep::AmiAmi};
constexpr size_t kNameStepCount = std::size(kNameSteps);

// One source's place in the answer: its signals so far, until the
// gathering closes it; then late writes are dropped.
struct Slot {
  std::string name;  // the source as the warning lines name it
  std::vector<ExternalSignal> signals;
  bool launched = false;
  bool skipped = false;  // its turn on the lane came after its bound
  std::optional<std::string> cut;  // why it answered without all it would have found
  bool done = false;
  Steady::time_point deadline{};
  // Stops the source's request in flight once its bound has passed.
  http::CancelToken cancel;
};

// What one gathering shares with its sources' tasks. Tasks may outlive the
// gathering's answer (a request past its bound): they hold this state, see
// `closed` and stop.
struct GatherCall {
  GatherCall(std::shared_ptr<const AnimeSources> sources, std::string topic, GatherBounds bounds)
      : sources(std::move(sources)), topic(std::move(topic)), bounds(bounds), total_deadline(Steady::now() + bounds.total) {}

  const std::shared_ptr<const AnimeSources> sources;
  const std::string topic;
  const GatherBounds bounds;
  const Steady::time_point total_deadline;

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Slot> slots;
  bool closed = false;
  // The English alias, settled once the AniList search has answered.
  std::optional<std::string> english_alias;
  bool alias_settled = false;
};

// A source's task as its steps see it: whether to go on, and where its
// signals go.
class SourceTask {
 public:
  SourceTask(std::shared_ptr<GatherCall> call, size_t slot) : call_(std::move(call)), slot_(slot) {}

  // False once the source's bound or the gathering's deadline has passed,
  // or the gathering answered: no further request starts.
  bool go_on() const {
    std::lock_guard lock(call_->mutex);
    return !call_->closed && Steady::now() < call_->slots[slot_].deadline;
  }
  // How long until the source's bound (zero once it has passed).
  std::chrono::milliseconds time_left() const {
    std::lock_guard lock(call_->mutex);
    const auto left = call_->slots[slot_].deadline - Steady::now();
    return std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(left));
  }
  void skip() {
    std::lock_guard lock(call_->mutex);
    call_->slots[slot_].skipped = true;
  }
  // The source answers, but without all it would have found.
  void cut_short(std::string why) {
    std::lock_guard lock(call_->mutex);
    call_->slots[slot_].cut = std::move(why);
  }
  const GatherBounds& bounds() const { return call_->bounds; }
  void add(std::string source, nlohmann::json value, std::optional<std::string> url,
           std::optional<std::string> language = std::nullopt) {
    ExternalSignal s = signals::make_signal(std::move(source), call_->topic, std::move(value), std::move(url),
                                            std::move(language), signals::system_now());
    std::lock_guard lock(call_->mutex);
    if (!call_->closed) call_->slots[slot_].signals.push_back(std::move(s));
  }
  template <class Record, class UrlOf>
  void add_first(std::string_view source, const std::vector<Record>& records, size_t most, UrlOf url_of) {
    for (size_t i = 0; i < records.size() && i < most; ++i) {
      add(std::string(source), signals::record_json(records[i]), url_of(records[i]));
    }
  }
  void settle_alias(std::optional<std::string> alias) {
    {
      std::lock_guard lock(call_->mutex);
      call_->english_alias = std::move(alias);
      call_->alias_settled = true;
    }
    call_->changed.notify_all();
  }
  void finish() {
    {
      std::lock_guard lock(call_->mutex);
      call_->slots[slot_].done = true;
    }
    call_->changed.notify_all();
  }
  const AnimeSources& sources() const { return *call_->sources; }
  const std::string& topic() const { return call_->topic; }

 private:
  std::shared_ptr<GatherCall> call_;
  size_t slot_;
};

constexpr size_t kAll = static_cast<size_t>(-1);

template <class R>
std::optional<std::string> url_member(const R& r) {
  return r.url.empty() ? std::nullopt : std::optional(r.url);
}
template <class R>
std::optional<std::string> site_url(const R& r) {
  return r.site_url;
}
template <class R>
std::optional<std::string> plain_url(const R& r) {
  return std::optional(r.url);
}

// Steps 2 and 3: the AniList search settles the English alias, then the
// records of the first hit.
void ask_anilist(SourceTask& task, std::optional<std::string> table_alias) {
  const auto& anilist = task.sources().anilist;
  auto hits = anilist.search_anime(task.topic());
  if (!hits) {
    gather_log()->warn("AniList query failed for '{}': {}", for_log(task.topic()), error_text(hits.error()));
    task.settle_alias(std::move(table_alias));
    return;
  }
  if (hits->empty()) {
    task.settle_alias(std::move(table_alias));
    return;
  }
  const int64_t id = hits->front().id;
  task.settle_alias(alias_after_anilist(task.topic(), table_alias, hits->front().title_english));
  task.add_first("anilist", *hits, 5, site_url<signals::AnimeHit>);
  if (!task.go_on()) return;
  if (auto reviews = anilist.fetch_reviews(id)) {
    task.add_first("anilist-review", *reviews, kAll, site_url<signals::AniListReview>);
  } else {
    gather_log()->warn("AniList reviews failed for id={}: {}", id, error_text(reviews.error()));
  }
  if (!task.go_on()) return;
  if (auto threads = anilist.fetch_threads(id)) {
    for (size_t i = 0; i < threads->size() && i < 5 && task.go_on(); ++i) {
      const signals::AniListThread& thread = (*threads)[i];
      task.add("anilist-thread", signals::record_json(thread), thread.site_url);
      auto comments = anilist.fetch_thread_comments(thread.id);
      if (!comments) {
        gather_log()->warn("AniList thread comments failed for thread_id={}: {}", thread.id, error_text(comments.error()));
        continue;
      }
      task.add_first("anilist-thread-comment", *comments, 20, site_url<signals::AniListThreadComment>);
    }
  } else {
    gather_log()->warn("AniList threads failed for id={}: {}", id, error_text(threads.error()));
  }
  if (!task.go_on()) return;
  if (auto recommendations = anilist.fetch_recommendations(id)) {
    task.add_first("anilist-recommendation", *recommendations, kAll, site_url<signals::AniListRecommendation>);
  } else {
    gather_log()->warn("AniList recommendations failed for id={}: {}", id, error_text(recommendations.error()));
  }
}

// Step 5, one language.
void ask_news(SourceTask& task, const std::string& lang) {
  auto hits = task.sources().news.search(task.topic(), lang);
  if (!hits) {
    gather_log()->warn("[google_news] lang={} failed for '{}': {}", for_log(lang), for_log(task.topic()),
                       error_text(hits.error()));
    return;
  }
  gather_log()->info("[google_news] lang={} hits={} topic='{}'", for_log(lang), hits->size(), for_log(task.topic()));
  task.add_first("news-" + lang, *hits, 10, plain_url<signals::NewsHit>);
}

// Steps 6 and 7: the Jikan search, then the first hit's records.
void ask_jikan(SourceTask& task) {
  const auto& mal = task.sources().mal;
  auto hits = mal.search_anime(task.topic());
  if (!hits) {
    gather_log()->warn("MAL search failed for '{}': {}", for_log(task.topic()), error_text(hits.error()));
    return;
  }
  if (hits->empty()) return;
  const int64_t id = hits->front().mal_id;
  task.add_first("mal", *hits, 3, plain_url<signals::MalAnimeHit>);
  auto each = [&](std::string_view what, auto fetch, std::string_view source) {
    if (!task.go_on()) return;
    auto records = fetch();
    if (!records) {
      gather_log()->warn("MAL {} failed for id={}: {}", what, id, error_text(records.error()));
      return;
    }
    task.add_first(source, *records, kAll, [](const auto& r) { return std::optional(r.url); });
  };
  each("reviews", [&] { return mal.fetch_reviews(id); }, "mal-review");
  each("recommendations", [&] { return mal.fetch_recommendations(id); }, "mal-recommendation");
  each("news", [&] { return mal.fetch_news(id); }, "mal-news");
  each("forum", [&] { return mal.fetch_forum(id); }, "mal-forum");
  if (task.go_on()) {
    const auto& forum = task.sources().mal_forum;
    // The scrape starts no page request past the source's bound less what
    // its last page and the statistics may take, so what it read is kept
    // and the statistics still asked for; a scrape that ran into the bound
    // would be cut off, and all it read lost with the gathering's answer.
    const auto reserve = task.bounds().forum_reserve;
    const auto window = task.time_left() - reserve;
    auto topics = forum.scrape_anime_forum(id, std::max(std::chrono::milliseconds(0), window));
    // Stopped by the window rather than done: the forum is not read whole.
    if (task.time_left() <= reserve) task.cut_short("its forum scrape stopped at its bound");
    if (topics) {
      for (const auto& [meta, posts] : *topics) {
        for (const signals::MalForumPost& post : posts) {
          task.add("mal-forum-post", signals::forum_post_json(meta, post),
                   fmt::format("{}/forum/?topicid={}#msg{}", forum.base(), meta.topic_id, post.message_id),
                   signals::detect_language(post.body));
        }
      }
    } else {
      gather_log()->warn("MAL Forum HTML scrape failed for id={}: {}", id, error_text(topics.error()));
    }
  }
  if (!task.go_on()) return;
  if (auto stats = mal.fetch_statistics(id)) {
    task.add("mal-stats", signals::record_json(*stats), std::nullopt);
  } else {
    gather_log()->warn("MAL statistics failed for id={}: {}", id, error_text(stats.error()));
  }
}

// Step 8.
void ask_youtube(SourceTask& task) {
  auto hits = task.sources().youtube->search(task.topic(), 5);
  if (!hits) {
    gather_log()->warn("YouTube query failed for '{}': {}", for_log(task.topic()), error_text(hits.error()));
    return;
  }
  task.add_first("youtube", *hits, kAll, [](const signals::YouTubeHit& h) { return h.url; });
}

// Step 9: the posts, then the comments of the first five.
void ask_reddit(SourceTask& task) {
  const auto& reddit = task.sources().reddit;
  auto posts = reddit.search_historical(task.topic(), 500);
  if (!posts) {
    gather_log()->warn("Reddit failed for '{}': {}", for_log(task.topic()), error_text(posts.error()));
    return;
  }
  if (posts->size() > 60) posts->resize(60);
  auto permalink = [](const auto& r) { return r.permalink.empty() ? std::nullopt : std::optional(r.permalink); };
  for (const signals::RedditHit& post : *posts) {
    task.add("reddit", signals::record_json(post), permalink(post), post.language);
  }
  for (size_t i = 0; i < posts->size() && i < 5 && task.go_on(); ++i) {
    auto comments = reddit.fetch_comments((*posts)[i].permalink);
    if (!comments) {
      gather_log()->warn("Reddit comments failed for '{}': {}", for_log((*posts)[i].permalink),
                         error_text(comments.error()));
      continue;
    }
    for (const signals::RedditComment& comment : *comments) {
      task.add("reddit-comment", signals::record_json(comment), permalink(comment), comment.language);
    }
  }
}

// Step 11.
void ask_tiktok(SourceTask& task, const std::vector<std::string>& hashtags) {
  const auto& tiktok = task.sources().tiktok;
  auto tags = tiktok.fetch_for_aliases(hashtags);
  if (!tags) {
    gather_log()->warn("TikTok Creative Center failed for '{}': {}", for_log(task.topic()), error_text(tags.error()));
    return;
  }
  const std::string base = tiktok.web_base();
  task.add_first("tiktok", *tags, kAll,
                 [&](const signals::TikTokTrendingHashtag& h) { return std::optional(base + "/tag/" + h.hashtag_name); });
}

std::string_view name_step_label(NameStep step) {
  switch (step) {
    case NameStep::Bluesky: return "bluesky";
    case NameStep::Mastodon: return "mastodon";
    case NameStep::Threads: return "threads";
    case NameStep::Tumblr: return "tumblr";
    case NameStep::Ann: return "ann";
    case NameStep::AnimeSuki: return "animesuki";
    case NameStep::AmiAmi: return "amiami";
  }
  return "source";
}

// The request a per-name step sends for a name: two names with the same
// request are asked once.
std::string name_step_request(NameStep step, std::string_view name) {
  switch (step) {
    case NameStep::Mastodon:
    case NameStep::Threads:
      return without_spaces(name);
    case NameStep::Tumblr:
      return signals::normalize_tag(name);
    default:
      return std::string(name);
  }
}

// Step 12, one source for one name.
void ask_by_name(SourceTask& task, NameStep step, const std::string& name) {
  const AnimeSources& s = task.sources();
  const std::string shown = for_log(name);
  auto failed = [&](std::string_view label, const signals::SourceError& e) {
    gather_log()->warn("{} failed for '{}': {}", label, shown, error_text(e));
  };
  switch (step) {
    case NameStep::Bluesky:
      if (auto posts = s.bluesky.search(name)) {
        task.add_first("bluesky", *posts, 20, url_member<signals::BlueskyPost>);
      } else {
        failed("Bluesky", posts.error());
      }
      return;
    case NameStep::Mastodon:
      if (auto posts = s.mastodon.fetch_tag(without_spaces(name))) {
        task.add_first("mastodon", *posts, 15, url_member<signals::MastodonPost>);
      } else {
        failed("Mastodon", posts.error());
      }
      return;
    case NameStep::Threads:
      // The X mentions source answers with this same tag page's posts.
      if (auto posts = s.threads.fetch_tag(without_spaces(name))) {
        task.add_first("threads", *posts, 15, url_member<signals::ThreadsPost>);
      } else {
        failed("Threads", posts.error());
      }
      return;
    case NameStep::Tumblr:
      if (!s.tumblr) return;
      if (auto posts = s.tumblr->fetch_tag(name)) {
        task.add_first("tumblr", *posts, 15, url_member<signals::TumblrPost>);
      } else {
        failed("Tumblr", posts.error());
      }
      return;
    case NameStep::Ann:
      if (auto hits = s.ann.search(name)) {
        task.add_first("ann", *hits, 20, plain_url<signals::AnnHit>);
      } else {
        failed("ANN", hits.error());
      }
      return;
    case NameStep::AnimeSuki:
      if (auto hits = s.animesuki.search(name)) {
        task.add_first("animesuki", *hits, 15, plain_url<signals::AnimeSukiHit>);
      } else {
        failed("AnimeSuki", hits.error());
      }
      return;
    case NameStep::AmiAmi:
      if (auto hits = s.amiami.search(name)) {
        task.add_first("amiami", *hits, 20, plain_url<signals::AmiAmiHit>);
      } else {
        failed("AmiAmi", hits.error());
      }
      return;
  }
}

// Step 13: the titles' official profiles and the posts linked from the
// Reddit and news texts.
void ask_x_embed(SourceTask& task, const std::optional<std::string>& alias, const std::string& reddit_text,
                 const std::string& news_text) {
  const signals::TwitterIndirectResult found =
      task.sources().twitter_indirect.gather_for_topic(task.topic(), alias, reddit_text, news_text);
  gather_log()->info("[twitter_indirect] topic='{}' path1_attempts={} profiles={} path2+3_attempts={} tweets={}",
                     for_log(task.topic()), found.path1_attempts, found.profiles.size(),
                     found.path2_attempts + found.path3_attempts, found.tweets.size());
  task.add_first("twitter", found.profiles, kAll, url_member<signals::TwitterProfileSnapshot>);
  task.add_first("twitter", found.tweets, kAll, url_member<signals::TwitterTweetSnapshot>);
}

// The slots of one gathering, in answer order.
struct Layout {
  size_t anilist = 0;
  size_t news = 0;  // the first language's
  size_t languages = 0;
  size_t jikan = 0;
  size_t youtube = 0;
  size_t reddit = 0;
  size_t tiktok = 0;
  size_t names = 0;  // the first name's first per-name source
  size_t x_embed = 0;
  size_t count = 0;

  explicit Layout(size_t langs) : languages(langs) {
    news = anilist + 1;
    jikan = news + langs;
    youtube = jikan + 1;
    reddit = youtube + 1;
    tiktok = reddit + 1;
    names = tiktok + 1;
    x_embed = names + 2 * kNameStepCount;
    count = x_embed + 1;
  }
  size_t name_slot(size_t name, size_t step) const { return names + name * kNameStepCount + step; }
};

class Gathering {
 public:
  Gathering(std::shared_ptr<const AnimeSources> sources, util::WorkLane& lane, std::string_view topic,
            const GatherBounds& bounds, std::vector<std::string> langs)
      : call_(std::make_shared<GatherCall>(std::move(sources), std::string(topic), bounds)),
        lane_(lane),
        langs_(std::move(langs)),
        layout_(langs_.size()) {
    call_->slots.resize(layout_.count);
  }

  Gathered run() {
    const std::optional<std::string> table_alias = table_english_alias(call_->topic);
    launch(layout_.anilist, "anilist", [table_alias](SourceTask& t) { ask_anilist(t, table_alias); });
    for (size_t i = 0; i < langs_.size(); ++i) {
      launch(layout_.news + i, "news-" + langs_[i], [lang = langs_[i]](SourceTask& t) { ask_news(t, lang); });
    }
    launch(layout_.jikan, "mal", ask_jikan);
    if (call_->sources->youtube) launch(layout_.youtube, "youtube", ask_youtube);
    launch(layout_.reddit, "reddit", ask_reddit);
    launch_names(0, call_->topic);

    std::unique_lock lock(call_->mutex);
    std::optional<std::string> alias = table_alias;
    bool alias_steps = false;
    bool x_embed = false;
    for (;;) {
      const auto now = Steady::now();
      if (!alias_steps && (call_->alias_settled || over(layout_.anilist, now))) {
        alias_steps = true;
        // Settled late, the alias would name sources that were never asked for it.
        alias = call_->alias_settled ? call_->english_alias : table_alias;
        lock.unlock();
        start_alias_steps(alias);
        lock.lock();
        continue;
      }
      if (!x_embed && alias_steps && over(layout_.reddit, now) && news_over(now)) {
        x_embed = true;
        auto [reddit_text, news_text] = texts_for_x_embed();
        lock.unlock();
        launch(layout_.x_embed, "twitter",
               [alias, reddit_text, news_text](SourceTask& t) { ask_x_embed(t, alias, reddit_text, news_text); });
        lock.lock();
        continue;
      }
      cancel_overdue(now);
      if ((alias_steps && x_embed && all_over(now)) || now >= call_->total_deadline) break;
      call_->changed.wait_until(lock, next_wake(now));
    }
    call_->closed = true;
    bool whole = true;
    for (Slot& s : call_->slots) {
      if (s.launched && !s.done) {
        s.cancel.cancel();
        gather_log()->warn("signal source {} cut short for '{}': no answer within its bound", s.name,
                           for_log(call_->topic));
        whole = false;
      } else if (s.skipped) {
        gather_log()->warn("signal source {} skipped for '{}': its turn came after its bound", s.name,
                           for_log(call_->topic));
        whole = false;
      } else if (s.cut) {
        gather_log()->warn("signal source {} cut short for '{}': {}", s.name, for_log(call_->topic), *s.cut);
        whole = false;
      }
    }
    std::vector<ExternalSignal> out = assemble();
    lock.unlock();
    filter_signals(out, name_terms(call_->topic, alias));
    return Gathered{.signals = std::move(out), .whole = whole};
  }

 private:
  void launch(size_t slot, std::string name, std::function<void(SourceTask&)> ask) {
    {
      std::lock_guard lock(call_->mutex);
      Slot& s = call_->slots[slot];
      s.name = std::move(name);
      s.launched = true;
      s.deadline = std::min(Steady::now() + call_->bounds.per_source, call_->total_deadline);
    }
    http::CancelToken cancel;
    {
      std::lock_guard lock(call_->mutex);
      cancel = call_->slots[slot].cancel;
    }
    auto run = [call = call_, slot, cancel, ask = std::move(ask)] {
      SourceTask task(call, slot);
      const http::CancelScope scope(cancel);
      if (task.go_on()) {
        try {
          ask(task);
        } catch (const std::exception& e) {
          gather_log()->warn("signal source failed for '{}': {}", for_log(call->topic), for_log(e.what()));
        }
      } else {
        task.skip();
      }
      task.finish();
    };
    if (!lane_.post(run)) {
      std::lock_guard lock(call_->mutex);
      call_->slots[slot].done = true;
    }
  }

  void launch_names(size_t index, const std::string& name, const std::string* earlier = nullptr) {
    for (size_t i = 0; i < kNameStepCount; ++i) {
      const NameStep step = kNameSteps[i];
      if (earlier != nullptr && name_step_request(step, *earlier) == name_step_request(step, name)) continue;
      launch(layout_.name_slot(index, i), fmt::format("{} ({})", name_step_label(step), for_log(name)),
             [step, name](SourceTask& t) { ask_by_name(t, step, name); });
    }
  }

  void start_alias_steps(const std::optional<std::string>& alias) {
    const std::vector<std::string> aliases = title_aliases(call_->topic, alias);
    launch(layout_.tiktok, "tiktok", [tags = hashtag_forms(aliases)](SourceTask& t) { ask_tiktok(t, tags); });
    if (aliases.size() > 1) launch_names(1, aliases[1], &aliases[0]);
  }

  // Under the lock: a source past its bound stops waiting on its answer.
  void cancel_overdue(Steady::time_point now) {
    for (Slot& s : call_->slots) {
      if (s.launched && !s.done && now >= s.deadline) s.cancel.cancel();
    }
  }

  // Under the lock.
  bool over(size_t slot, Steady::time_point now) const {
    const Slot& s = call_->slots[slot];
    return !s.launched || s.done || now >= s.deadline;
  }
  bool news_over(Steady::time_point now) const {
    for (size_t i = 0; i < langs_.size(); ++i) {
      if (!over(layout_.news + i, now)) return false;
    }
    return true;
  }
  bool all_over(Steady::time_point now) const {
    for (size_t i = 0; i < call_->slots.size(); ++i) {
      if (!over(i, now)) return false;
    }
    return true;
  }
  Steady::time_point next_wake(Steady::time_point now) const {
    Steady::time_point wake = call_->total_deadline;
    for (const Slot& s : call_->slots) {
      if (s.launched && !s.done && s.deadline > now) wake = std::min(wake, s.deadline);
    }
    return wake;
  }

  std::pair<std::string, std::string> texts_for_x_embed() const {
    auto join = [&](auto wanted) {
      std::string text;
      for (const Slot& s : call_->slots) {
        for (const ExternalSignal& signal : s.signals) {
          if (!wanted(signal.source)) continue;
          if (!text.empty()) text += ' ';
          text += signal_searchable_text(signal.value);
        }
      }
      return text;
    };
    return {join([](const std::string& src) { return src == "reddit" || src == "reddit-comment"; }),
            join([](const std::string& src) { return src.starts_with("news-"); })};
  }

  // The slots' signals in order; of the per-name sources, a hit with the
  // source and address of an earlier one is not kept again.
  std::vector<ExternalSignal> assemble() {
    std::vector<ExternalSignal> out;
    std::set<std::pair<std::string, std::string>> seen;
    for (size_t i = 0; i < call_->slots.size(); ++i) {
      const bool by_name = i >= layout_.names && i < layout_.x_embed;
      for (ExternalSignal& s : call_->slots[i].signals) {
        if (by_name && s.url && !seen.emplace(s.source, *s.url).second) continue;
        out.push_back(std::move(s));
      }
    }
    return out;
  }

  std::shared_ptr<GatherCall> call_;
  util::WorkLane& lane_;
  std::vector<std::string> langs_;
  Layout layout_;
};

}  // namespace

AnimeSources AnimeSources::from_env(const security::KeyManager* keys, std::chrono::milliseconds per_source) {
  // The Jikan and forum pauses end early once a source's bound has passed
  // (its requests are cancelled then), so a cut-off forum crawl does not
  // sleep through its remaining pages.
  signals::MalClientOptions mal;
  mal.sleep = http::sleep_unless_cancelled;
  signals::MalForumOptions forum;
  forum.sleep = http::sleep_unless_cancelled;
  forum.limits.max_time = std::chrono::duration_cast<std::chrono::seconds>(per_source);
  return AnimeSources{.anilist = signals::AniListClient::from_env(keys),
                      .youtube = signals::YouTubeClient::from_env(keys),
                      .reddit = signals::RedditClient::from_env(keys),
                      .mal = signals::MalClient(std::move(mal)),
                      .mal_forum = signals::MalForumClient(std::move(forum))};
}

std::vector<std::string> news_languages() {
  const char* value = std::getenv(std::string(kNewsLangsEnv).c_str());
  if (value == nullptr) return {"en", "es"};
  const std::string_view text(value);
  if (!util::is_valid_utf8(text) || util::trim_white_space(text).empty()) return {"en", "es"};
  std::vector<std::string> out;
  for (std::string_view piece : util::split_commas(text)) out.emplace_back(piece);
  return out;
}

Gathered gather_signals(std::shared_ptr<const AnimeSources> sources, util::WorkLane& lane, std::string_view topic,
                        const GatherBounds& bounds) {
  std::vector<std::string> langs = news_languages();
  std::string listed;
  for (const std::string& lang : langs) listed += fmt::format("{}\"{}\"", listed.empty() ? "" : ", ", for_log(lang));
  gather_log()->info("[google_news] primary core — fan-out langs=[{}] topic='{}'", listed, for_log(topic));
  return Gathering(std::move(sources), lane, topic, bounds, std::move(langs)).run();
}

}  // namespace quil::verticals
