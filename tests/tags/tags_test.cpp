// Tags: the dictionary with its default set, the user's links through the
// page commands, and the automatic links from notes, on a real store file.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "db/db.hpp"
#include "meetings/meeting_tags.hpp"
#include "support/app_data.hpp"
#include "support/log_capture.hpp"
#include "support/sql.hpp"
#include "support/waits.hpp"
#include "tags/commands.hpp"

namespace quil::tags {
namespace {

using quil::testing::column;
using quil::testing::exec;
using quil::testing::scalar;
using nlohmann::json;

class TagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    conn_ = quil::testing::open_store(data_.path());
    exec(conn_,
         "INSERT INTO tags (id, name, created_at) VALUES "
         "('t-teirei', '定例', '2025-01-01T00:00:01+00:00'), ('t-shodan', '商談', '2025-01-01T00:00:02+00:00'), "
         "('t-saiyo', '採用', '2025-01-01T00:00:03+00:00')");
  }
  const std::filesystem::path& dir() const { return data_.path(); }
  // "name/source" of the meeting's links, as the command lists them.
  std::vector<std::string> links(const CommandResult& result) {
    EXPECT_TRUE(result.has_value()) << result.error();
    std::vector<std::string> out;
    if (result) {
      for (const auto& link : *result) out.push_back(link["name"].get<std::string>() + "/" + link["source"].get<std::string>());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void auto_link(const std::string& meeting, const std::string& tag) {
    exec(conn_, "INSERT INTO meeting_tags (meeting_id, tag_id, source, created_at) VALUES ('" + meeting + "', '" + tag +
                    "', 'auto', '2025-01-02T00:00:00+00:00')");
  }

  quil::testing::AppDataDir data_;
  db::Connection conn_;
};

TEST_F(TagsTest, CreateTagTrimsTheNameAndRefusesBlankAndTakenNames) {
  auto made = cmd::create_tag(dir(), "  定例会\u3000 ");
  ASSERT_TRUE(made.has_value()) << made.error();
  EXPECT_EQ((*made)["name"], "定例会");
  EXPECT_EQ(made->size(), 3u);
  EXPECT_EQ(std::string((*made)["id"]).size(), 36u);
  EXPECT_EQ(cmd::create_tag(dir(), " \u3000 ").error().text(), "タグ名が空です");
  EXPECT_EQ(cmd::create_tag(dir(), " 定例 ").error().text(), "タグ「定例」はすでに存在します");
  EXPECT_EQ(cmd::create_tag(dir(), "定例").error().kind, ErrorKind::Conflict);
  // Letter case makes another tag.
  ASSERT_TRUE(cmd::create_tag(dir(), "MTG").has_value());
  ASSERT_TRUE(cmd::create_tag(dir(), "mtg").has_value());
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM tags"), "6");
  auto listed = cmd::get_tags(dir());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ((*listed)[0].dump(), R"({"id":"t-teirei","name":"定例","created_at":"2025-01-01T00:00:01+00:00"})");
}

TEST_F(TagsTest, SettingUserTagsKeepsAutomaticLinksAndStoresEachTagOnce) {
  auto_link("m1", "t-teirei");
  // An auto link named again stays auto; a repeated id is one link; an id
  // that names no tag is stored but not listed.
  EXPECT_EQ(links(cmd::set_meeting_tags(dir(), "m1", {"t-teirei", "t-shodan", "t-shodan", "t-gone"})),
            (std::vector<std::string>{"商談/user", "定例/auto"}));
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM meeting_tags WHERE meeting_id = 'm1'"), "3");
  // Empty: the user's links go, the automatic one stays.
  EXPECT_EQ(links(cmd::set_meeting_tags(dir(), "m1", {})), (std::vector<std::string>{"定例/auto"}));
  // Removing works for either source; a missing link is no error.
  EXPECT_EQ(links(cmd::remove_meeting_tag(dir(), "m1", "t-teirei")), std::vector<std::string>{});
  EXPECT_EQ(links(cmd::remove_meeting_tag(dir(), "m1", "t-teirei")), std::vector<std::string>{});
}

TEST_F(TagsTest, BulkTaggingReportsEveryMeetingInOrder) {
  auto summary = cmd::set_meeting_tags_bulk(dir(), {"m1", "m2", "m1"}, {"t-saiyo"});
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(summary->dump(),
            R"({"total":3,"succeeded":3,"results":[{"meeting_id":"m1","success":true,"error":null},)"
            R"({"meeting_id":"m2","success":true,"error":null},{"meeting_id":"m1","success":true,"error":null}]})");
  EXPECT_EQ(cmd::set_meeting_tags_bulk(dir(), {}, {"t-saiyo"})->dump(), R"({"total":0,"succeeded":0,"results":[]})");
  // A store that refuses the writes: each meeting carries the store's text.
  exec(conn_, "CREATE TRIGGER no_links BEFORE INSERT ON meeting_tags BEGIN SELECT RAISE(ABORT, 'links refused'); END");
  auto failed = cmd::set_meeting_tags_bulk(dir(), {"m3"}, {"t-saiyo"});
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ((*failed)["succeeded"], 0);
  EXPECT_EQ((*failed)["results"][0]["error"], "links refused");
}

// Over more meetings than one transaction holds: every meeting answered in
// the order asked, and one the store refuses in the middle of a batch keeps
// the links it had while the rest of its batch is set.
TEST_F(TagsTest, BulkTaggingInBatchesKeepsTheOrderAndARefusedMeetingsLinks) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < 2 * kBulkTagBatch + 1; ++i) ids.push_back(fmt::format("b{:03}", i));
  const std::string refused = ids[kBulkTagBatch + 7];
  ASSERT_TRUE(cmd::set_meeting_tags(dir(), refused, {"t-teirei"}));
  exec(conn_, "CREATE TRIGGER refuse_one BEFORE INSERT ON meeting_tags WHEN NEW.meeting_id = '" + refused +
                  "' BEGIN SELECT RAISE(ABORT, 'links refused'); END");
  auto summary = cmd::set_meeting_tags_bulk(dir(), ids, {"t-saiyo", "t-shodan"});
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ((*summary)["total"], ids.size());
  EXPECT_EQ((*summary)["succeeded"], ids.size() - 1);
  std::vector<std::string> answered, failed;
  for (const auto& r : (*summary)["results"]) {
    answered.push_back(r["meeting_id"]);
    if (!r["success"].get<bool>()) failed.push_back(r["meeting_id"].get<std::string>() + ": " + r["error"].get<std::string>());
  }
  EXPECT_EQ(answered, ids);
  EXPECT_EQ(failed, std::vector<std::string>{refused + ": links refused"});
  EXPECT_EQ(links(cmd::get_tags_for_meeting(dir(), refused)), std::vector<std::string>{"定例/user"});
  EXPECT_EQ(links(cmd::get_tags_for_meeting(dir(), ids.back())), (std::vector<std::string>{"商談/user", "採用/user"}));
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM meeting_tags WHERE tag_id IN ('t-saiyo', 't-shodan')"),
            std::to_string(2 * (ids.size() - 1)));
}

// A writer that has to wait for the store while a bulk call runs (another
// command, the shared connection) waits for the batch under way, not for
// batch after batch. Each look counts the links as it asks for the store
// and once it has it; one that asked just as a batch committed may see the
// next one too.
TEST_F(TagsTest, AWriterWaitingDuringBulkTaggingGoesInBeforeTheNextBatch) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < 20 * kBulkTagBatch; ++i) ids.push_back(fmt::format("w{:04}", i));
  std::vector<std::string> many_tags;
  for (int t = 0; t < 8; ++t) many_tags.push_back(fmt::format("t-many-{}", t));  // batches long beside a look
  exec(conn_, "CREATE TABLE writes_meanwhile (links_before INTEGER, links_after INTEGER)");
  std::atomic<bool> done{false};
  std::thread bulk([&] {
    EXPECT_TRUE(cmd::set_meeting_tags_bulk(dir(), ids, many_tags));
    done = true;
  });
  const std::string links_made = "SELECT COUNT(*) FROM meeting_tags";
  std::vector<std::pair<int, int>> waited;
  bool failed = false;
  while (!done.load() && !failed) {
    const int before = std::stoi(scalar(conn_, links_made));
    auto write = db::Transaction::begin(conn_, db::Transaction::Mode::Immediate);
    if (!write) {
      ADD_FAILURE() << write.error().message();
      break;
    }
    const int after = std::stoi(scalar(conn_, links_made));
    failed = !conn_.execute("INSERT INTO writes_meanwhile VALUES (?1, ?2)", int64_t{before}, int64_t{after}) ||
             !write->commit();
    if (after > before) waited.emplace_back(before, after);
  }
  bulk.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(scalar(conn_, links_made), std::to_string(ids.size() * many_tags.size()));
  ASSERT_FALSE(waited.empty()) << "no writer met a batch under way";
  const int batch_links = static_cast<int>(kBulkTagBatch * many_tags.size());
  EXPECT_LE(quil::testing::typical_progress_while_waiting(waited), 2 * batch_links);
}

TEST_F(TagsTest, MeetingsAreFoundByExactTagNameAndById) {
  ASSERT_TRUE(cmd::set_meeting_tags(dir(), "m1", {"t-teirei"}).has_value());
  auto_link("m2", "t-teirei");
  auto by_name = cmd::get_meeting_ids_by_tag(dir(), "定例");
  ASSERT_TRUE(by_name.has_value());
  auto ids = by_name->get<std::vector<std::string>>();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(*cmd::get_meeting_ids_by_tag(dir(), "定例 "), json::array());
  auto by_id = meetings::get_meeting_ids_by_tag_id(conn_, "t-teirei");
  ASSERT_TRUE(by_id.has_value());
  std::sort(by_id->begin(), by_id->end());
  EXPECT_EQ(*by_id, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_TRUE(meetings::get_meeting_ids_by_tag_id(conn_, "t-none")->empty());
  // Deleting the tag removes every link to it.
  EXPECT_EQ(*cmd::delete_tag(dir(), "t-teirei"), nullptr);
  EXPECT_EQ(*cmd::delete_tag(dir(), "t-teirei"), nullptr);
  EXPECT_EQ(*cmd::get_meeting_ids_by_tag(dir(), "定例"), json::array());
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM meeting_tags"), "0");
}

TEST_F(TagsTest, CommandsWithoutADataFolderSayWhy) {
  EXPECT_TRUE(cmd::get_tags({}).error().text().starts_with("app_data_dir: "));
}

TEST(SeedDefaultTags, FillsOnlyAnEmptyDictionary) {
  quil::testing::AppDataDir data;
  auto conn = quil::testing::open_store(data.path());
  ASSERT_TRUE(meetings::seed_default_tags(conn).has_value());
  EXPECT_EQ(column(conn, "SELECT id || '=' || name FROM tags ORDER BY id"),
            (std::vector<std::string>{"seed-tag-0=商談", "seed-tag-1=採用", "seed-tag-2=定例", "seed-tag-3=1on1",
                                      "seed-tag-4=社内", "seed-tag-5=顧客対応"}));
  EXPECT_EQ(scalar(conn, "SELECT count(DISTINCT created_at) FROM tags"), "1");
  // With any tag left, deleted defaults stay deleted.
  exec(conn, "DELETE FROM tags WHERE id <> 'seed-tag-3'");
  ASSERT_TRUE(meetings::seed_default_tags(conn).has_value());
  EXPECT_EQ(scalar(conn, "SELECT count(*) FROM tags"), "1");
  exec(conn, "DELETE FROM tags");
  exec(conn, "CREATE TRIGGER no_tags BEFORE INSERT ON tags BEGIN SELECT RAISE(ABORT, 'full disk'); END");
  EXPECT_EQ(meetings::seed_default_tags(conn).error(), "seed tags failed: full disk");
}

struct AutoTagCase {
  const char* name;
  std::vector<std::string> candidates;
  std::vector<std::string> linked;  // "name/source", sorted
  const char* log;                  // the info line, or "" for none
};

class AutoTags : public TagsTest, public ::testing::WithParamInterface<AutoTagCase> {};

TEST_P(AutoTags, LinkAtMostTwoExistingTagsFromTheNotes) {
  const auto& c = GetParam();
  quil::testing::LogCapture log;
  meetings::apply_auto_tags_from_notes(conn_, "m1", c.candidates);
  EXPECT_EQ(column(conn_, "SELECT t.name || '/' || mt.source FROM meeting_tags mt JOIN tags t ON t.id = mt.tag_id "
                          "WHERE mt.meeting_id = 'm1' ORDER BY 1"),
            c.linked);
  if (*c.log) {
    EXPECT_TRUE(log.has(std::string("info ") + c.log)) << log.text();
  } else {
    EXPECT_FALSE(log.contains("[tags]")) << log.text();
  }
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM tags"), "3") << "never creates a tag";
}

INSTANTIATE_TEST_SUITE_P(
    Notes, AutoTags,
    ::testing::Values(
        AutoTagCase{"TrimmedAndLimitedToTwo", {" 定例\u3000", "商談", "採用"}, {"商談/auto", "定例/auto"},
                    "[tags] applied from notes for m1: 定例, 商談"},
        AutoTagCase{"UnknownNamesUseNoPlace", {"新語", "採用"}, {"採用/auto"}, "[tags] applied from notes for m1: 採用"},
        AutoTagCase{"UnknownOnly", {"新語", "TEIREI"}, {}, ""},
        AutoTagCase{"LetterCaseCounts", {"Mtg"}, {}, ""},
        AutoTagCase{"RepeatFillsBothPlaces", {"定例", "定例", "商談"}, {"定例/auto"},
                    "[tags] applied from notes for m1: 定例, 定例"},
        AutoTagCase{"NoCandidates", {}, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TagsTest, AutomaticTaggingKeepsAUserLinkAsTheUsers) {
  ASSERT_TRUE(cmd::set_meeting_tags(dir(), "m1", {"t-teirei"}).has_value());
  meetings::apply_auto_tags_from_notes(conn_, "m1", {"定例"});
  EXPECT_EQ(scalar(conn_, "SELECT source FROM meeting_tags WHERE meeting_id = 'm1'"), "user");
  // An empty dictionary: nothing to link, nothing logged.
  exec(conn_, "DELETE FROM meeting_tags; DELETE FROM tags");
  quil::testing::LogCapture log;
  meetings::apply_auto_tags_from_notes(conn_, "m1", {"定例"});
  EXPECT_EQ(scalar(conn_, "SELECT count(*) FROM meeting_tags"), "0");
  EXPECT_FALSE(log.contains("[tags]"));
}

TEST_F(TagsTest, AFailedAutomaticLinkIsLoggedAndTheNextTried) {
  exec(conn_, "CREATE TRIGGER no_teirei BEFORE INSERT ON meeting_tags WHEN NEW.tag_id = 't-teirei' "
              "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  quil::testing::LogCapture log;
  meetings::apply_auto_tags_from_notes(conn_, "m1", {"定例", "商談"});
  EXPECT_TRUE(log.has("warning [tags] apply_auto_tags_from_notes insert failed: disk full")) << log.text();
  EXPECT_EQ(column(conn_, "SELECT tag_id FROM meeting_tags"), std::vector<std::string>{"t-shodan"});
}

}  // namespace
}  // namespace quil::tags
