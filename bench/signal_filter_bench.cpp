// The name test over one gathering's worth of signals, and the readers of
// the largest pages a gathering reads, each as a ratio to a plain scan of
// the same bytes (counting one byte through the texts the test reads).
//
// - 2,000 signals of the free-text sources (Reddit posts and comments,
//   news, Bluesky, Threads, shop hits), half naming the title, with an
//   English alias whose season suffixes add terms: the filter builds each
//   signal's searched text from its JSON value, lower-cases it and looks
//   for every term.
// - A MyAnimeList forum topic page of 50 posts, an AmiAmi result page of
//   60 items, a Google News feed of 100 items (its reader keeps the first ones) and a Threads tag page of 50
//   posts, read by their clients' parsers.
// Goal: the filter of 2,000 signals within a few milliseconds (a small
// part of a gathering that waits seconds on its sources).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "ratio_reporter.hpp"
#include "signals/amiami.hpp"
#include "signals/google_news.hpp"
#include "signals/mal_forum.hpp"
#include "signals/threads.hpp"
#include "util/log.hpp"
#include "verticals/anime/title_names.hpp"

namespace {

using quil::signals::ExternalSignal;

std::vector<ExternalSignal> g_signals;
std::string g_signal_bytes;  // the searched texts, one after another
std::string g_forum_page, g_shop_page, g_news_feed, g_threads_page;

void build_signals() {
  const char* sources[] = {"reddit", "reddit-comment", "news-en", "bluesky", "threads", "amiami"};
  for (int i = 0; i < 2000; ++i) {
    const bool names = i % 2 == 0;
    std::string title = names ? fmt::format("Episode {} of Sousou no Frieren was great", i)
                              : fmt::format("Episode {} of something else entirely", i);
    std::string body(600, 'x');
    for (size_t j = 0; j < body.size(); j += 7) body[j] = ' ';
    nlohmann::json value = {{"title", title}, {"selftext", body}, {"author", "fan"}, {"score", i}};
    g_signal_bytes += title + body;
    g_signals.push_back(ExternalSignal{.source = sources[i % 6], .topic = "Sousou no Frieren", .value = std::move(value),
                                       .timestamp_iso = "2026-01-01T00:00:00+00:00"});
  }
}

void build_pages() {
  for (int i = 0; i < 50; ++i) {
    g_forum_page += fmt::format(R"(<div class="forum-topic-message message" id="msg{0}" data-id="{0}" data-user="fan{0}">)"
                                R"(<div class="date">Jan 1, 2024 10:00 AM</div><div class="content"><table><tr><td>{1}</td></tr></table>)"
                                R"(<div class="postActions"></div></div></div>)",
                                9000 + i, std::string(1500, 'p'));
    g_threads_page += fmt::format(R"({{"node":{{"id":"th{0}","caption":{{"text":"Frieren tonight {1}"}},"user":{{"username":"fan{0}"}},)"
                                  R"("like_count":{0},"taken_at":1700000000}}}},)",
                                  i, std::string(400, 't'));
  }
  g_threads_page = R"(<html><head>)" + std::string(200'000, ' ') + R"(<script type="application/json">{"data":{"data":{"edges":[)" +
                   g_threads_page.substr(0, g_threads_page.size() - 1) + "]}}}</script></head></html>";
  g_shop_page = "<html><body>" + std::string(150'000, ' ');
  for (int i = 0; i < 60; ++i) {
    g_shop_page += fmt::format(R"(<li class="newly-added-items__item"><a href="/eng/detail/?gcode=FIG-{0}"><img src="/img/{0}.jpg" alt="Frieren figure {0}">)"
                               R"(<p class="price">12,000 JPY</p><p class="state">Pre-order</p></a></li>)",
                               i);
  }
  g_news_feed = "<rss><channel>";
  for (int i = 0; i < 100; ++i) {
    g_news_feed += fmt::format("<item><title>Frieren news {0}</title><link>https://news.example/{0}</link>"
                               "<pubDate>Mon, 01 Jan 2024 00:00:00 GMT</pubDate><description>&lt;a href=&quot;x&quot;&gt;{1}&lt;/a&gt;</description></item>",
                               i, std::string(300, 'd'));
  }
  g_news_feed += "</channel></rss>";
}

// The baseline: one pass over the bytes the name test reads.
void BM_PlainScan(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::count(g_signal_bytes.begin(), g_signal_bytes.end(), 'F'));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_signal_bytes.size()));
}
BENCHMARK(BM_PlainScan)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_FilterTwoThousandSignals(benchmark::State& state) {
  const auto terms = quil::verticals::name_terms("Sousou no Frieren", "Frieren: Beyond Journey's End Season 2");
  for (auto _ : state) {
    state.PauseTiming();
    auto list = g_signals;
    state.ResumeTiming();
    quil::verticals::filter_signals(list, terms);
    benchmark::DoNotOptimize(list.size());
    state.counters["kept"] = static_cast<double>(list.size());
  }
}
BENCHMARK(BM_FilterTwoThousandSignals)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_ReadForumTopicPage(benchmark::State& state) {
  for (auto _ : state) {
    auto page = quil::signals::parse_topic_posts(g_forum_page, 700);
    benchmark::DoNotOptimize(page.posts.size());
    state.counters["posts"] = static_cast<double>(page.posts.size());
  }
  state.counters["bytes"] = static_cast<double>(g_forum_page.size());
}
BENCHMARK(BM_ReadForumTopicPage)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_ReadShopPage(benchmark::State& state) {
  for (auto _ : state) {
    auto hits = quil::signals::amiami::parse_search(g_shop_page, "https://www.amiami.com");
    benchmark::DoNotOptimize(hits.size());
    state.counters["hits"] = static_cast<double>(hits.size());
  }
  state.counters["bytes"] = static_cast<double>(g_shop_page.size());
}
BENCHMARK(BM_ReadShopPage)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_ReadNewsFeed(benchmark::State& state) {
  for (auto _ : state) {
    auto hits = quil::signals::parse_rss(g_news_feed, "en");
    benchmark::DoNotOptimize(hits.size());
    state.counters["hits"] = static_cast<double>(hits.size());
  }
  state.counters["bytes"] = static_cast<double>(g_news_feed.size());
}
BENCHMARK(BM_ReadNewsFeed)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_ReadThreadsTagPage(benchmark::State& state) {
  for (auto _ : state) {
    auto posts = quil::signals::extract_posts_from_html(g_threads_page, "Frieren", "https://www.threads.net");
    benchmark::DoNotOptimize(posts.size());
    state.counters["posts"] = static_cast<double>(posts.size());
  }
  state.counters["bytes"] = static_cast<double>(g_threads_page.size());
}
BENCHMARK(BM_ReadThreadsTagPage)->Unit(benchmark::kMicrosecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quil::util::init_logging({.dir = {}, .console = quil::util::LogConsole::Stderr});
  build_signals();
  build_pages();
  quil::bench::require_fixture(quil::signals::parse_topic_posts(g_forum_page, 700).posts.size() == 50, "forum page of 50 posts");
  quil::bench::require_fixture(!quil::signals::amiami::parse_search(g_shop_page, "https://www.amiami.com").empty(), "shop page");
  quil::bench::require_fixture(!quil::signals::parse_rss(g_news_feed, "en").empty(), "news feed");
  quil::bench::require_fixture(!quil::signals::extract_posts_from_html(g_threads_page, "Frieren", "https://www.threads.net").empty(),
                               "threads tag page");
  return quil::bench::run_with_ratios(argc, argv, "BM_PlainScan");
}
