// The per-title signal cache over a real store file: the age edge, what
// reads as a miss, and the cached gathering's hit, miss and write rules.
#include <gtest/gtest.h>

#include <atomic>

#include "app/store.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "verticals/signals_cache.hpp"

namespace quil::verticals {
namespace {

using signals::ExternalSignal;

constexpr int64_t kWrittenAt = 1'700'000'000;

ExternalSignal cache_signal(std::string source, std::string title) {
  return ExternalSignal{.source = std::move(source), .topic = "Frieren", .value = {{"title", std::move(title)}},
                        .timestamp_iso = "2026-01-01T00:00:00.5+00:00", .url = "https://x.example/1"};
}

class SignalCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = app::open_store(dir_.path());
    ASSERT_TRUE(conn) << conn.error().message();
  }
  std::string path() const { return (dir_.path() / db::kDbFileName).string(); }
  int64_t rows() const {
    auto conn = db::Connection::open(path());
    auto stmt = conn->prepare("SELECT COUNT(*) FROM external_signal_cache");
    (void)stmt->step();
    return stmt->column_int(0);
  }
  void put_raw(std::string_view topic, std::string_view json, int64_t at) const {
    auto conn = db::Connection::open(path());
    ASSERT_TRUE(conn->execute("INSERT OR REPLACE INTO external_signal_cache VALUES ('anime-ip', ?1, ?2, ?3)", topic, json, at));
  }
  quil::testing::TempDir dir_;
};

TEST_F(SignalCacheTest, ARowIsFreshUpToItsMaximumAgeAndNotASecondLonger) {
  const std::vector<ExternalSignal> list{cache_signal("anilist", "Frieren"), cache_signal("news-en", "Frieren news")};
  ASSERT_TRUE(write_cache(path(), "anime-ip", "Frieren", list, kWrittenAt));
  struct Case {
    int64_t now;
    int64_t max_age;
    bool fresh;
  };
  const Case cases[] = {
      {kWrittenAt + 3600, 3600, true}, {kWrittenAt + 3601, 3600, false}, {kWrittenAt, 0, true},
      {kWrittenAt + 1, 0, false},      {kWrittenAt - 500, 0, true},  // stamped in the future: the clock went back
  };
  for (const Case& c : cases) {
    auto read = read_cache(path(), "anime-ip", "Frieren", c.max_age, c.now);
    ASSERT_EQ(read.has_value(), c.fresh) << c.now - kWrittenAt << " s old, max " << c.max_age;
    if (read) {
      EXPECT_EQ(*read, list);  // the stored order and time stamps
    }
  }
}

TEST_F(SignalCacheTest, TopicsAreKeptExactlyAndAWriteReplacesItsRow) {
  ASSERT_TRUE(write_cache(path(), "anime-ip", "Frieren", {cache_signal("anilist", "first")}, kWrittenAt));
  ASSERT_TRUE(write_cache(path(), "anime-ip", "Frieren", {cache_signal("mal", "second")}, kWrittenAt + 10));
  ASSERT_TRUE(write_cache(path(), "anime-ip", "frieren ", {cache_signal("mal", "other")}, kWrittenAt));
  EXPECT_EQ(rows(), 2);
  auto read = read_cache(path(), "anime-ip", "Frieren", 0, kWrittenAt + 10);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].source, "mal");
  EXPECT_FALSE(read_cache(path(), "anime-ip", "FRIEREN", 3600, kWrittenAt));
  EXPECT_FALSE(read_cache(path(), "other-vertical", "Frieren", 3600, kWrittenAt));
}

TEST_F(SignalCacheTest, UnreadableRowsAreMissesAndAnEmptyListIsAHit) {
  put_raw("broken", "[{\"source\":\"x\"}]", kWrittenAt);  // no timestamp_iso: an older record form
  put_raw("object", "{}", kWrittenAt);
  put_raw("empty", "[]", kWrittenAt);
  EXPECT_FALSE(read_cache(path(), "anime-ip", "broken", 3600, kWrittenAt));
  EXPECT_FALSE(read_cache(path(), "anime-ip", "object", 3600, kWrittenAt));
  auto empty = read_cache(path(), "anime-ip", "empty", 3600, kWrittenAt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  {
    auto conn = db::Connection::open(path());
    ASSERT_TRUE(conn->execute("INSERT INTO external_signal_cache VALUES ('anime-ip', 'null-stamp', '[]', 0)"));
    ASSERT_TRUE(conn->execute("UPDATE external_signal_cache SET fetched_at = 'soon' WHERE topic = 'null-stamp'"));
  }
  EXPECT_FALSE(read_cache(path(), "anime-ip", "null-stamp", 3600, kWrittenAt));
}

TEST(SignalCacheStore, WithoutItsTableReadsMissAndWritesSayUpsert) {
  quil::testing::TempDir dir;
  const std::string path = (dir.path() / "bare.db").string();
  EXPECT_FALSE(read_cache(path, "anime-ip", "Frieren", 3600, kWrittenAt));
  auto written = write_cache(path, "anime-ip", "Frieren", {}, kWrittenAt);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("upsert: ")) << written.error();
  EXPECT_NE(written.error().find("no such table"), std::string::npos) << written.error();
  auto unopenable = write_cache((dir.path() / "missing" / "x.db").string(), "anime-ip", "Frieren", {}, kWrittenAt);
  ASSERT_FALSE(unopenable);
  EXPECT_TRUE(unopenable.error().starts_with("open: ")) << unopenable.error();
}

// A vertical whose gathering answers a fixed list and counts its calls.
class CountingVertical final : public Vertical {
 public:
  std::string_view name() const override { return "anime-ip"; }
  std::string_view version() const override { return "0"; }
  const IndustryDictionary& dictionary() const override { return dictionary_; }
  std::vector<std::string> data_sources() const override { return {}; }
  std::expected<std::vector<ExternalSignal>, signals::VerticalError> external_signals(std::string_view) const override {
    ++calls;
    if (error) return std::unexpected(*error);
    return answer;
  }
  std::vector<ExternalSignal> answer;
  std::optional<signals::VerticalError> error;
  mutable std::atomic<int> calls = 0;

 private:
  IndustryDictionary dictionary_;
};

TEST_F(SignalCacheTest, TheCachedGatheringAnswersAFreshRowAndGathersOtherwise) {
  quil::testing::LogCapture log("quil::verticals");
  CountingVertical vertical;
  vertical.answer = {cache_signal("anilist", "Frieren")};
  int64_t now = kWrittenAt;
  const signals::Clock clock = [&] { return util::SystemTime(std::chrono::seconds(now)); };

  auto first = cached_external_signals(path(), vertical, "Frieren", std::nullopt, clock);
  ASSERT_TRUE(first);
  EXPECT_EQ(vertical.calls, 1);
  now += 3600;  // still fresh under the default hour
  vertical.answer = {cache_signal("mal", "changed")};
  auto second = cached_external_signals(path(), vertical, "Frieren", std::nullopt, clock);
  ASSERT_TRUE(second);
  EXPECT_EQ(vertical.calls, 1);
  EXPECT_EQ(*second, *first);
  EXPECT_TRUE(log.contains("signals cache HIT vertical=anime-ip topic=Frieren count=1")) << log.text();

  now += 1;  // stale: gathered again and replaced
  auto third = cached_external_signals(path(), vertical, "Frieren", std::nullopt, clock);
  ASSERT_TRUE(third);
  EXPECT_EQ(vertical.calls, 2);
  EXPECT_EQ((*third)[0].source, "mal");
  EXPECT_EQ((*read_cache(path(), "anime-ip", "Frieren", 0, now))[0].source, "mal");
}

TEST_F(SignalCacheTest, AnEmptyGatheringOrAnErrorIsNotWritten) {
  CountingVertical vertical;
  const signals::Clock clock = [] { return util::SystemTime(std::chrono::seconds(kWrittenAt)); };
  put_raw("Frieren", signals::signals_json({cache_signal("anilist", "old")}), kWrittenAt - 7200);  // stale

  auto empty = cached_external_signals(path(), vertical, "Frieren", std::nullopt, clock);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(read_cache(path(), "anime-ip", "Frieren", 7200, kWrittenAt)) << "the stale row stays";
  EXPECT_FALSE(read_cache(path(), "anime-ip", "Frieren", 3600, kWrittenAt));

  vertical.error = signals::VerticalError{.kind = signals::VerticalError::Kind::Network, .text = "down"};
  auto failed = cached_external_signals(path(), vertical, "Frieren", 0, clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "network: down");
  EXPECT_EQ(vertical.calls, 2);
}

TEST(SignalCacheStore, AFailedWriteIsLoggedAndTheGatheredListStillAnswered) {
  quil::testing::TempDir dir;
  quil::testing::LogCapture log("quil::verticals");
  CountingVertical vertical;
  vertical.answer = {cache_signal("anilist", "Frieren")};
  auto got = cached_external_signals((dir.path() / "bare.db").string(), vertical, "Frieren", std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 1u);
  EXPECT_TRUE(log.contains("signals cache write failed: upsert: ")) << log.text();
}

}  // namespace
}  // namespace quil::verticals
