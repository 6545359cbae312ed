// The gathering's cache write killed with SIGKILL while it writes a large
// list: a writer process rewrites one title's cached list again and again,
// each time with lists of its own round mark, and is killed after a number
// of whole writes chosen per round. The row it leaves is absent (no write
// finished) or exactly one whole list of one write, and the store checks
// out intact.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <set>

#include "app/store.hpp"
#include "db/db.hpp"
#include "db/sqlite.hpp"
#include "support/temp_dir.hpp"
#include "verticals/signals_cache.hpp"

namespace quil::verticals {
namespace {

constexpr size_t kSignals = 20'000;
constexpr std::string_view kTopic = "葬送のフリーレン";

std::vector<signals::ExternalSignal> list_marked(int mark) {
  std::vector<signals::ExternalSignal> out;
  out.reserve(kSignals);
  const std::string body(160, 'x');
  for (size_t i = 0; i < kSignals; ++i) {
    out.push_back({.source = "news-en",
                   .topic = std::string(kTopic),
                   .value = {{"title", fmt::format("item {} of write {}", i, mark)}, {"description", body}},
                   .timestamp_iso = "2025-01-01T00:00:00+00:00",
                   .url = fmt::format("https://news.example/{}", i)});
  }
  return out;
}

// Starts a writer that rewrites the row forever, writing one byte to the
// pipe after each committed write; the parent keeps the read end.
pid_t start_writer(const std::string& db_path, int round, int& read_end) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    for (int write_no = 0;; ++write_no) {
      const int mark = round * 1000 + write_no;
      if (!write_cache(db_path, "anime-ip", kTopic, list_marked(mark), 1'700'000'000)) _exit(3);
      const char done = 1;
      if (write(fds[1], &done, 1) != 1) _exit(4);
    }
  }
  close(fds[1]);
  read_end = fds[0];
  return pid;
}

TEST(SignalCacheKills, AKilledWriteOfALargeListLeavesTheRowWholeOrAbsent) {
  quil::testing::TempDir dir;
  ASSERT_TRUE(app::open_store(dir.path()));
  const std::string db_path = (dir.path() / db::kDbFileName).string();
  std::set<int> marks_seen;
  bool absent_seen = false;
  for (int round = 0; round < 6; ++round) {
    // Round 0 is killed before any write is whole; the others after
    // `round` whole writes, in the middle of the next one or so.
    int read_end = -1;
    const pid_t writer = start_writer(db_path, round + 1, read_end);
    ASSERT_GT(writer, 0);
    for (int whole = 0; whole < round; ++whole) {
      char byte = 0;
      ASSERT_EQ(read(read_end, &byte, 1), 1) << "the writer stopped at round " << round;
    }
    kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    close(read_end);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << status;

    auto conn = db::Connection::open(db_path);
    ASSERT_TRUE(conn);
    auto check = conn->prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check);
    ASSERT_TRUE(check->step().value_or(false));
    EXPECT_EQ(check->column_text(0), "ok");
    auto rows = conn->prepare("SELECT COUNT(*) FROM external_signal_cache");
    ASSERT_TRUE(rows && rows->step().value_or(false));
    const int64_t count = rows->column_int(0);
    ASSERT_LE(count, 1);

    auto cached = read_cache(db_path, "anime-ip", kTopic, 1'000'000'000, 1'700'000'000);
    if (count == 0) {
      EXPECT_FALSE(cached);
      absent_seen = true;
      EXPECT_EQ(round, 0) << "a whole write was lost";
      continue;
    }
    ASSERT_TRUE(cached) << "round " << round << ": the row does not read back as a list";
    ASSERT_EQ(cached->size(), kSignals) << "round " << round;
    // Every item of one write: the first item names it, all others agree.
    const std::string first = cached->front().value["title"];
    const int mark = std::stoi(first.substr(first.rfind(' ') + 1));
    for (size_t i = 0; i < cached->size(); ++i) {
      ASSERT_EQ((*cached)[i].value["title"], fmt::format("item {} of write {}", i, mark)) << "round " << round;
    }
    if (round > 0) EXPECT_GE(mark, (round + 1) * 1000 + round - 1) << "a whole write was lost";
    marks_seen.insert(mark);
  }
  EXPECT_FALSE(marks_seen.empty());
  (void)absent_seen;
}

}  // namespace
}  // namespace quil::verticals
