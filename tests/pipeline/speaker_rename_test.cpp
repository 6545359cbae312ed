// Renaming speakers on a real store: one label throughout a meeting (its
// segments, tracker rows, notes' action items and the device-sync queue,
// all or nothing), the speaker of one segment, and the known names offered
// as suggestions.
#include "pipeline/speaker_rename.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "action_items/tracker.hpp"
#include "db/db.hpp"
#include "db/field_cipher.hpp"
#include "security/encryption.hpp"
#include "support/app_data.hpp"
#include "support/broken_lock.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"

namespace quil::pipeline {
namespace {

using nlohmann::json;
using RenameStrings = std::vector<std::string>;

constexpr const char* kOldNotesStamp = "2025-01-01T00:00:00+00:00";

class SpeakerRename : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("QUIL_DEVICE_SYNC");
    db::Connection conn = quil::testing::open_store(data_.path());
    ASSERT_TRUE(action_items::create_action_items_table(conn));
    quil::testing::insert_meeting_row(conn, {.id = "m1", .title = "定例"});
    quil::testing::insert_meeting_row(conn, {.id = "m2", .title = "別の会議"});
    db_ = std::make_unique<db::DbState>(std::move(conn));
  }

  template <class F>
  auto with_store(F f) {
    auto held = db_->lock();
    return f(**held);
  }
  void sql(std::string_view text) {
    with_store([&](db::Connection& c) { quil::testing::exec(c, text); });
  }
  RenameStrings rows(std::string_view query) {
    return with_store([&](db::Connection& c) { return quil::testing::column(c, query); });
  }
  std::string one(std::string_view query) {
    return with_store([&](db::Connection& c) { return quil::testing::scalar(c, query); });
  }
  std::string dump() {
    return with_store([](db::Connection& c) { return quil::testing::dump(c); });
  }

  void enable_sync() { sql("INSERT OR REPLACE INTO preferences (key, value) VALUES ('device_sync_enabled', 'true')"); }
  // A segment of the meeting; its row id.
  int64_t add_segment(std::string_view meeting, const std::optional<std::string>& speaker,
                      const std::optional<std::string>& sync_id) {
    return with_store([&](db::Connection& c) {
      auto added = c.execute("INSERT INTO segments (meeting_id, speaker, start_sec, text, sync_id) VALUES (?1, ?2, ?3, 'x', ?4)",
                             meeting, speaker, static_cast<double>(++start_), sync_id);
      EXPECT_TRUE(added) << added.error().message();
      return c.last_insert_rowid();
    });
  }
  void add_tracker_row(std::string_view id, std::string_view meeting, std::string_view assignee) {
    with_store([&](db::Connection& c) {
      auto added = action_items::insert_action_item(c, id, meeting, "定例", assignee, "やること", std::nullopt, "medium",
                                                    "open", std::nullopt);
      EXPECT_TRUE(added) << added.error();
    });
  }
  void add_notes(std::string_view meeting, const std::optional<std::string>& action_items) {
    with_store([&](db::Connection& c) {
      auto added = c.execute(
          "INSERT INTO notes (id, meeting_id, model, summary, action_items, raw_json, updated_at) "
          "VALUES ('n-' || ?1, ?1, 'test', '要約', ?2, '{\"summary\":\"要約\"}', ?3)",
          meeting, action_items, kOldNotesStamp);
      EXPECT_TRUE(added) << added.error().message();
    });
  }
  // The queued changes as "<table>:<key>", in id order.
  RenameStrings queued() { return rows("SELECT id FROM sync_queue ORDER BY id"); }
  json queued_data(std::string_view id) {
    return json::parse(one(fmt::format("SELECT data FROM sync_queue WHERE id = '{}'", id)));
  }

  quil::testing::ScopedEnv env_;
  quil::testing::AppDataDir data_;
  std::unique_ptr<db::DbState> db_;
  int start_ = 0;
};

TEST_F(SpeakerRename, RenamesEveryPlaceOfTheMeetingAndQueuesEachChangedRow) {
  enable_sync();
  add_segment("m1", "田中", "s1");
  add_segment("m1", "佐藤", "s2");
  add_segment("m1", "田中", "s3");
  add_segment("m2", "田中", "s4");
  add_tracker_row("t1", "m1", "田中");
  add_tracker_row("t2", "m1", "佐藤");
  add_tracker_row("t3", "m2", "田中");
  // Members in the order notes generation writes them, not in byte order.
  add_notes("m1", R"([{"owner":"田中","task":"見積","due":null},{"task":"連絡","owner":"佐藤","assignee":"田中"}])");
  const std::string other_notes = R"([{"owner":"田中","task":"別件"}])";
  add_notes("m2", other_notes);
  quil::testing::LogCapture log("quil::pipeline");

  auto renamed = update_speaker_name(*db_, "m1", "田中", "田中一郎");
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(*renamed, 2u);

  EXPECT_EQ(rows("SELECT meeting_id || '|' || speaker FROM segments ORDER BY id"),
            (RenameStrings{"m1|田中一郎", "m1|佐藤", "m1|田中一郎", "m2|田中"}));
  EXPECT_EQ(rows("SELECT id || '|' || assignee FROM action_items_tracker ORDER BY id"),
            (RenameStrings{"t1|田中一郎", "t2|佐藤", "t3|田中"}));
  const std::string renamed_items =
      R"([{"due":null,"owner":"田中一郎","task":"見積"},{"assignee":"田中一郎","owner":"佐藤","task":"連絡"}])";
  EXPECT_EQ(one("SELECT action_items FROM notes WHERE meeting_id = 'm1'"), renamed_items);
  EXPECT_EQ(one("SELECT action_items FROM notes WHERE meeting_id = 'm2'"), other_notes);
  // Only the action items change in the notes row.
  EXPECT_EQ(one("SELECT raw_json FROM notes WHERE meeting_id = 'm1'"), R"({"summary":"要約"})");

  // One time for the whole rename, on what it changed and nothing else.
  const std::string stamp = one("SELECT updated_at FROM notes WHERE meeting_id = 'm1'");
  EXPECT_NE(stamp, kOldNotesStamp);
  EXPECT_EQ(rows("SELECT updated_at FROM segments ORDER BY id"), (RenameStrings{stamp, "<null>", stamp, "<null>"}));
  EXPECT_EQ(one("SELECT updated_at FROM notes WHERE meeting_id = 'm2'"), kOldNotesStamp);

  EXPECT_EQ(rows("SELECT id || '|' || table_name || '|' || operation FROM sync_queue ORDER BY id"),
            (RenameStrings{"notes:m1|notes|update", "segments:s1|segments|update", "segments:s3|segments|update"}));
  EXPECT_EQ(queued_data("segments:s1")["speaker"], "田中一郎");
  EXPECT_EQ(queued_data("segments:s3")["sync_id"], "s3");
  EXPECT_EQ(queued_data("notes:m1")["action_items"], json::parse(renamed_items));
  EXPECT_TRUE(log.has("info Updated speaker name '田中' → '田中一郎' for meeting m1 (2 segments)")) << log.text();
}

TEST_F(SpeakerRename, AFailureAnywhereLeavesEveryPlaceAsItWas) {
  enable_sync();
  add_segment("m1", "田中", "s1");
  add_tracker_row("t1", "m1", "田中");
  add_notes("m1", R"([{"owner":"田中","task":"見積"}])");
  sql("DELETE FROM sync_queue");
  struct Case {
    const char* blocked_table;
    const char* error;
  } cases[] = {
      {"segments", "Failed to update speaker name: 書き込み禁止"},
      {"action_items_tracker", "Failed to sync action tracker assignee: 書き込み禁止"},
      // By then the segments are renamed and their changes queued.
      {"notes", "Failed to sync notes action_items: 書き込み禁止"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocked_table);
    sql(fmt::format("CREATE TRIGGER rename_blocked BEFORE UPDATE ON {} BEGIN SELECT RAISE(ABORT, '書き込み禁止'); END",
                    c.blocked_table));
    const std::string before = dump();
    auto renamed = update_speaker_name(*db_, "m1", "田中", "鈴木");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error().text(), c.error);
    EXPECT_EQ(dump(), before);
    sql("DROP TRIGGER rename_blocked");
  }
  // Unblocked, the same rename reaches every place.
  ASSERT_TRUE(update_speaker_name(*db_, "m1", "田中", "鈴木"));
  EXPECT_EQ(one("SELECT speaker FROM segments") + "|" + one("SELECT assignee FROM action_items_tracker") + "|" +
                one("SELECT action_items FROM notes"),
            R"(鈴木|鈴木|[{"owner":"鈴木","task":"見積"}])");
  EXPECT_EQ(queued(), (RenameStrings{"notes:m1", "segments:s1"}));
}

TEST_F(SpeakerRename, MeetingRenameEdgeCases) {
  using Segment = std::pair<std::optional<std::string>, std::optional<std::string>>;  // speaker, sync_id
  struct Case {
    const char* what;
    bool sync;
    std::vector<Segment> segments;
    RenameStrings assignees;
    std::optional<std::string> action_items;  // no notes row when absent
    const char* old_name;
    const char* new_name;
    uint64_t count;
    RenameStrings speakers_after;
    RenameStrings assignees_after;
    std::string action_items_after;  // "<no notes>" without a row
    RenameStrings queued_after;
  } cases[] = {
      {"a label no segment carries still renames the tracker and the notes", true, {{"佐藤", "s1"}}, {"田中"},
       R"([{"owner":"田中","task":"a"}])", "田中", "鈴木", 0, {"佐藤"}, {"鈴木"}, R"([{"owner":"鈴木","task":"a"}])",
       {"notes:m1"}},
      {"names match byte for byte only", true,
       {{"Tanaka", "a"}, {"tanaka", "b"}, {"Tanaka ", "c"}, {" Tanaka", "d"}, {"TANAKA", "e"}, {std::nullopt, "f"}},
       {"tanaka", "Tanaka", "Tanaka "}, R"([{"owner":"Tanaka ","assignee":"tanaka","task":"a"}])", "Tanaka", "Sato", 1,
       {"Sato", "tanaka", "Tanaka ", " Tanaka", "TANAKA", "<null>"}, {"tanaka", "Sato", "Tanaka "},
       R"([{"owner":"Tanaka ","assignee":"tanaka","task":"a"}])", {"segments:a"}},
      {"notes that are no array are left alone", true, {{"田中", "s1"}}, {}, R"({"owner":"田中"})", "田中", "鈴木", 1,
       {"鈴木"}, {}, R"({"owner":"田中"})", {"segments:s1"}},
      {"notes that are no JSON are left alone", true, {{"田中", "s1"}}, {}, "田中さん", "田中", "鈴木", 1, {"鈴木"}, {},
       "田中さん", {"segments:s1"}},
      {"a segment without sync id is renamed and queues nothing", true, {{"田中", std::nullopt}, {"田中", "s2"}}, {},
       std::nullopt, "田中", "鈴木", 2, {"鈴木", "鈴木"}, {}, "<no notes>", {"segments:s2"}},
      {"with device sync off nothing is queued", false, {{"田中", "s1"}}, {"田中"}, R"([{"owner":"田中"}])", "田中",
       "鈴木", 1, {"鈴木"}, {"鈴木"}, R"([{"owner":"鈴木"}])", {}},
      {"names are taken as given, an empty one too", true, {{"田中", "s1"}}, {"田中"}, std::nullopt, "田中", "", 1,
       {""}, {""}, "<no notes>", {"segments:s1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM segments; DELETE FROM action_items_tracker; DELETE FROM notes; DELETE FROM sync_queue;"
        "DELETE FROM preferences WHERE key = 'device_sync_enabled'");
    if (c.sync) enable_sync();
    for (const auto& [speaker, sync_id] : c.segments) add_segment("m1", speaker, sync_id);
    for (size_t i = 0; i < c.assignees.size(); ++i) add_tracker_row("t" + std::to_string(i), "m1", c.assignees[i]);
    if (c.action_items) add_notes("m1", c.action_items);
    sql("DELETE FROM sync_queue");

    auto renamed = update_speaker_name(*db_, "m1", c.old_name, c.new_name);
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(*renamed, c.count);
    EXPECT_EQ(rows("SELECT speaker FROM segments ORDER BY id"), c.speakers_after);
    EXPECT_EQ(rows("SELECT assignee FROM action_items_tracker ORDER BY id"), c.assignees_after);
    EXPECT_EQ(one("SELECT COALESCE((SELECT action_items FROM notes), '<no notes>')"), c.action_items_after);
    if (c.action_items) {
      const bool notes_changed = c.action_items_after != *c.action_items;
      EXPECT_EQ(one("SELECT updated_at FROM notes") != kOldNotesStamp, notes_changed);
    }
    EXPECT_EQ(queued(), c.queued_after);
  }
}

TEST_F(SpeakerRename, EncryptedNotesAreRenamedAndStayEncrypted) {
  with_store([](db::Connection& c) { ASSERT_TRUE(security::migrate_encryption_columns(c)); });
  auto generated = db::EncryptionKey::generate();
  ASSERT_TRUE(generated);
  auto key = with_store([&](db::Connection& c) { return security::install_field_key(c, std::move(*generated)); });
  auto sealed = db::encrypt_field(*key, R"([{"owner":"田中","task":"見積"}])");
  ASSERT_TRUE(sealed);
  with_store([&](db::Connection& c) {
    ASSERT_TRUE(c.execute("INSERT INTO notes (id, meeting_id, action_items, action_items_nonce) VALUES ('n1', 'm1', ?1, ?2)",
                          sealed->first, sealed->second));
  });

  ASSERT_TRUE(update_speaker_name(*db_, "m1", "田中", "鈴木"));
  const std::string stored = one("SELECT action_items FROM notes");
  const std::string nonce = one("SELECT action_items_nonce FROM notes");
  EXPECT_NE(nonce, sealed->second);
  auto plain = db::decrypt_field(*key, stored, nonce);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, R"([{"owner":"鈴木","task":"見積"}])");
}

TEST(SpeakerRenameJson, ActionItemOwnersAreRenamedInCompactByteOrderedJson) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;  // nothing: leave the stored text as it is
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"[", std::nullopt},
      {R"({"owner":"田中"})", std::nullopt},
      {"[]", std::nullopt},
      {R"([{"owner":"佐藤"},{"assignee":"田中 "}])", std::nullopt},
      // Owner in one element, assignee in another; both in one.
      {R"([{"owner":"田中"},{"assignee":"田中","owner":"佐藤"}])", R"([{"owner":"鈴木"},{"assignee":"鈴木","owner":"佐藤"}])"},
      {R"([{"owner":"田中","assignee":"田中"}])", R"([{"assignee":"鈴木","owner":"鈴木"}])"},
      // Members that are not strings, elements that are not objects and
      // other members naming the person stay.
      {R"([{"owner":["田中"],"task":"田中"},"田中",null,{"owner":{"name":"田中"}}])", std::nullopt},
      {R"(["田中", 3, {"owner" : "田中", "task" : "a"}])", R"(["田中",3,{"owner":"鈴木","task":"a"}])"},
      // Every object's members in byte order, nested ones too; numbers and
      // escapes survive.
      {R"([{"task":"a\"b","owner":"田中","é":1,"B":[{"z":1,"a":2.5}],"b":null}])",
       R"([{"B":[{"a":2.5,"z":1}],"b":null,"owner":"鈴木","task":"a\"b","é":1}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.value_or("<none>"));
    EXPECT_EQ(rename_owner_in_action_items_json(c.in, "田中", "鈴木"), c.out);
  }
  // A new name that cannot be written as JSON leaves the text alone.
  EXPECT_EQ(rename_owner_in_action_items_json(R"([{"owner":"田中"}])", "田中", "\xff"), std::nullopt);
}

TEST_F(SpeakerRename, OneSegmentIsRenamedAloneAndAnUnknownIdChangesNothing) {
  enable_sync();
  const int64_t first = add_segment("m1", "田中", "s1");
  add_segment("m1", "田中", "s2");
  add_tracker_row("t1", "m1", "田中");
  add_notes("m1", R"([{"owner":"田中"}])");
  sql("DELETE FROM sync_queue");

  ASSERT_TRUE(update_segment_speaker(*db_, first, "佐藤"));
  EXPECT_EQ(rows("SELECT speaker || '|' || (updated_at IS NOT NULL) FROM segments ORDER BY id"),
            (RenameStrings{"佐藤|1", "田中|0"}));
  EXPECT_EQ(one("SELECT assignee FROM action_items_tracker"), "田中");
  EXPECT_EQ(one("SELECT action_items || '|' || updated_at FROM notes"), std::string(R"([{"owner":"田中"}]|)") + kOldNotesStamp);
  EXPECT_EQ(queued(), (RenameStrings{"segments:s1"}));
  EXPECT_EQ(queued_data("segments:s1")["speaker"], "佐藤");

  const std::string before = dump();
  EXPECT_TRUE(update_segment_speaker(*db_, first + 1000, "誰か"));
  EXPECT_EQ(dump(), before);
}

TEST_F(SpeakerRename, FailuresAnswerTheirTexts) {
  add_segment("m1", "田中", "s1");
  sql("CREATE TRIGGER rename_blocked BEFORE UPDATE ON segments BEGIN SELECT RAISE(ABORT, '書き込み禁止'); END");
  EXPECT_EQ(update_segment_speaker(*db_, 1, "佐藤").error().text(), "Failed to update segment speaker: 書き込み禁止");
  sql("DROP TABLE segments_fts; DROP TABLE segments");
  EXPECT_EQ(update_speaker_name(*db_, "m1", "田中", "佐藤").error().text(),
            "prepare affected segments: no such table: segments");
  EXPECT_EQ(list_known_speaker_names(*db_).error(),
            (CommandError{ErrorKind::Storage, "Failed to list known speaker names: no such table: segments"}));
  with_store([](db::Connection& c) { quil::testing::exec(c, "BEGIN"); });
  EXPECT_EQ(update_speaker_name(*db_, "m1", "田中", "佐藤").error(),
            (CommandError{ErrorKind::Storage, "begin tx: cannot start a transaction within a transaction"}));

  quil::testing::break_lock(*db_);
  const CommandError lock_error = update_speaker_name(*db_, "m1", "田中", "佐藤").error();
  EXPECT_TRUE(lock_error.text().starts_with("Lock error: ")) << lock_error;
  EXPECT_EQ(lock_error.kind, ErrorKind::Storage);
  EXPECT_EQ(update_segment_speaker(*db_, 1, "佐藤").error(), lock_error);
  EXPECT_EQ(list_known_speaker_names(*db_).error(), lock_error);
}

TEST_F(SpeakerRename, KnownNamesAreTheFiftyMostUsedWithoutPlaceholderLabels) {
  sql("UPDATE meetings SET deleted_at = '2025-03-01T00:00:00+00:00' WHERE id = 'm2'");
  auto add_many = [&](const std::string& speaker, int count) {
    for (int i = 0; i < count; ++i) add_segment(i % 2 == 0 ? "m1" : "m2", speaker, std::nullopt);
  };
  // Placeholder labels, used most, are never offered; a bare label and a
  // lettered one are names.
  for (const char* placeholder : {"Speaker 1", "SPEAKER_00", "話者2", "speaker 12"}) add_many(placeholder, 9);
  add_many("Speaker", 4);
  add_many("Speaker A", 4);
  // Sixty more names: the first ten used three times, the rest once; later
  // ones are newer.
  for (int i = 0; i < 60; ++i) add_many(fmt::format("名前{:02}", i), i < 10 ? 3 : 1);

  auto names = list_known_speaker_names(*db_);
  ASSERT_TRUE(names) << names.error();
  RenameStrings expected = {"Speaker A", "Speaker"};  // ties: the newest first
  for (int i = 9; i >= 0; --i) expected.push_back(fmt::format("名前{:02}", i));
  for (int i = 59; expected.size() < 50; --i) expected.push_back(fmt::format("名前{:02}", i));
  EXPECT_EQ(*names, expected);
}

}  // namespace
}  // namespace quil::pipeline
