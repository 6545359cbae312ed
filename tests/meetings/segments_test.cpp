#include "meetings/segments.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <regex>
#include <stdexcept>

#include "app/store.hpp"
#include "support/log_capture.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "util/time.hpp"

namespace quil::meetings {
namespace {

using meetings::TranscriptSegment;
using meetings::WordTiming;
using nlohmann::json;
using quil::testing::column;
using quil::testing::exec;
using quil::testing::scalar;

TranscriptSegment seg(std::string text, double start = 0.0, std::optional<std::string> speaker = "Speaker 1") {
  return TranscriptSegment{std::move(speaker), start, start + 1.0, std::move(text), std::nullopt};
}

class Segments : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUIL_DEVICE_SYNC");
    auto opened = app::open_store(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    conn_ = std::move(*opened);
    exec(conn_, "INSERT INTO meetings (id) VALUES ('m1'), ('m2')");
  }
  void enable_sync() {
    exec(conn_, "INSERT INTO preferences (key, value) VALUES ('device_sync_enabled', 'true')");
  }
  void store(const std::vector<TranscriptSegment>& segments, std::string_view meeting = "m1") {
    auto done = insert_segments(conn_, meeting, segments);
    ASSERT_TRUE(done) << done.error();
  }
  std::vector<std::string> texts(std::string_view meeting = "m1") {
    return column(conn_, fmt::format("SELECT text FROM segments WHERE meeting_id = '{}' ORDER BY id", meeting));
  }
  std::vector<std::string> queue_ids() { return column(conn_, "SELECT id FROM sync_queue ORDER BY id"); }
  std::string first_id() { return scalar(conn_, "SELECT MIN(id) FROM segments"); }

  quil::testing::TempDir dir_;
  db::Connection conn_;
};

TEST_F(Segments, TextIsCleanedOnceInTheGivenOrder) {
  struct Case {
    const char* raw;
    const char* stored;
  } cases[] = {
      {"えー。。。", "えー。。"},
      {"！！！！", "！！！"},
      {"？？？？？？", "？？？？"},
      {"。、こんにちは", "こんにちは"},
      {"、。、はい", "はい"},
      {"了解、、。", "了解。"},
      {"確認。、次", "確認。次"},
      {"  先頭の空白、、 \n", "  先頭の空白、 \n"},  // only leading 、。 go; spaces and line breaks stay
      {"!!! ??? ...", "!!! ??? ..."},            // half-width marks are not touched
  };
  std::vector<TranscriptSegment> input;
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    input.push_back(seg(c.raw, double(input.size())));
    expected.push_back(c.stored);
  }
  store(input);
  EXPECT_EQ(texts(), expected);
}

TEST_F(Segments, RepeatsOfTheFirstHundredCharactersInTheSameStretchAreSkipped) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "あ";
  std::string ninety_nine = hundred.substr(0, 99 * 3);
  quil::testing::LogCapture log("quil::db");
  // Each repeat lies within the time of the segment it repeats, as the
  // words of two chunks' shared audio do.
  store({
      seg("はい", 0, "A"),
      seg("はい", 0.5, "B"),         // another speaker, same words, same audio: skipped
      seg("はい。。", 0.5, "A"),      // cleans to "はい。", a different key
      seg(hundred + "い", 3),
      seg(hundred + "う", 3.2),      // same first 100 characters: skipped
      seg(ninety_nine + "い", 5),
      seg(ninety_nine + "う", 5.2),  // differs at the 100th character: kept
      seg("、、、", 7),               // cleans to ""
      seg("。", 7.5),                // "" again: skipped
  });
  EXPECT_EQ(texts(), (std::vector<std::string>{"はい", "はい。", hundred + "い", ninety_nine + "い",
                                               ninety_nine + "う", ""}));
  EXPECT_EQ(scalar(conn_, "SELECT speaker FROM segments WHERE text = 'はい'"), "A");
  std::string lines = log.text();
  size_t skipped = 0;
  for (size_t at = lines.find("insert_segments: skipping duplicate segment for meeting m1");
       at != std::string::npos; at = lines.find("insert_segments: skipping duplicate segment for meeting m1", at + 1)) {
    ++skipped;
  }
  EXPECT_EQ(skipped, 3u) << lines;
  EXPECT_EQ(lines.find("はい"), std::string::npos) << "transcript text reached the log";
}

TEST_F(Segments, TheSameWordsSaidAgainAtAnotherTimeAreKept) {
  struct Case {
    const char* name;
    std::vector<TranscriptSegment> input;
    std::vector<std::string> stored;
  } cases[] = {
      {"a second answer of another speaker",
       {seg("はい。", 10, "A"), seg("そうですね", 11, "B"), seg("はい。", 12, "B")},
       {"はい。", "そうですね", "はい。"}},
      {"the same speaker twice, minutes apart",
       {seg("はい。", 10, "A"), seg("はい。", 300, "A")},
       {"はい。", "はい。"}},
      {"one right after the other", {seg("はい。", 10, "A"), seg("はい。", 11, "A")}, {"はい。", "はい。"}},
      {"the chunks' shared audio heard twice",
       {seg("はい。", 10, "A"), seg("はい。", 10.4, "A"), seg("はい。", 40, "A")},
       {"はい。", "はい。"}},
  };
  for (const auto& c : cases) {
    store(c.input);
    EXPECT_EQ(texts(), c.stored) << c.name;
  }
}

TEST_F(Segments, StoredRowsCarryFreshSyncIdsAndQueueTheirInsert) {
  enable_sync();
  store({seg("  納期は来週。", 0.5, std::nullopt), seg("承知しました", 2.0, "田中")});
  EXPECT_EQ(column(conn_, "SELECT COALESCE(speaker, '<null>') || '|' || start_sec || '|' || end_sec || '|' || "
                          "is_edited || '|' || COALESCE(words_json, '<null>') FROM segments ORDER BY id"),
            (std::vector<std::string>{"<null>|0.5|1.5|0|<null>", "田中|2.0|3.0|0|<null>"}));
  const std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  auto sync_ids = column(conn_, "SELECT sync_id FROM segments ORDER BY id");
  ASSERT_EQ(sync_ids.size(), 2u);
  for (const auto& id : sync_ids) EXPECT_TRUE(std::regex_match(id, uuid_v4)) << id;
  for (const auto& at : column(conn_, "SELECT updated_at FROM segments")) EXPECT_TRUE(util::parse_rfc3339(at)) << at;

  auto data = json::parse(scalar(
      conn_, fmt::format("SELECT data FROM sync_queue WHERE id = 'segments:{}' AND operation = 'insert'", sync_ids[0])));
  EXPECT_EQ(data["sync_id"], sync_ids[0]);
  EXPECT_EQ(data["meeting_id"], "m1");
  EXPECT_TRUE(data["speaker"].is_null());
  EXPECT_EQ(data["start_sec"], 0.5);
  EXPECT_EQ(data["end_sec"], 1.5);
  EXPECT_EQ(data["text"], "  納期は来週。");
  EXPECT_EQ(data["is_edited"], false);
  EXPECT_FALSE(data.contains("words_json"));
  EXPECT_EQ(queue_ids().size(), 2u);
}

// A new segment's queued change is written as text, not through a JSON
// value: it must be exactly the compact text of its fields with their names
// in order, times that read back as floating values, and the row's own
// updated_at.
TEST_F(Segments, AQueuedNewSegmentIsTheCompactJsonOfItsFields) {
  enable_sync();
  conn_.set_device_id("dev-1");
  const std::vector<TranscriptSegment> segments = {
      seg("整数の時刻", 2.0, std::nullopt),
      seg("小数の時刻", 0.1, "話者\"1\"\\\n"),
      seg("とても小さい時刻", 1e-7, "A"),
      seg("大きい時刻 \x01 \"引用\" \\ \t", 123456.789, "B"),
  };
  store(segments);
  const char* joined = " FROM segments s JOIN sync_queue q ON q.id = 'segments:' || s.sync_id ORDER BY s.id";
  auto sync_ids = column(conn_, std::string("SELECT s.sync_id") + joined);
  auto texts = column(conn_, std::string("SELECT s.text") + joined);
  auto created = column(conn_, std::string("SELECT s.updated_at") + joined);
  auto stored = column(conn_, std::string("SELECT q.data") + joined);
  ASSERT_EQ(stored.size(), segments.size());
  for (size_t i = 0; i < stored.size(); ++i) {
    const json expected = {{"meeting_id", "m1"},
                           {"speaker", segments[i].speaker ? json(*segments[i].speaker) : json(nullptr)},
                           {"start_sec", segments[i].start_sec},
                           {"end_sec", segments[i].end_sec},
                           {"text", texts[i]},
                           {"is_edited", false},
                           {"sync_id", sync_ids[i]},
                           {"device_id", "dev-1"},
                           {"updated_at", created[i]}};
    EXPECT_EQ(json::parse(stored[i]), expected) << stored[i];
    EXPECT_EQ(stored[i], expected.dump()) << "members in name order";
    EXPECT_EQ(stored[i].find(": "), std::string::npos) << stored[i];
    EXPECT_TRUE(json::parse(stored[i])["start_sec"].is_number_float()) << stored[i];
  }
}

TEST_F(Segments, StoringAgainReplacesTheWholeTranscript) {
  enable_sync();
  store({seg("古い一", 0), seg("古い二", 1)});
  store({seg("はい", 0)}, "m2");
  auto old_sync_ids = column(conn_, "SELECT sync_id FROM segments WHERE meeting_id = 'm1'");
  exec(conn_, "DELETE FROM sync_queue");
  store({seg("新しい", 0)});
  EXPECT_EQ(texts(), (std::vector<std::string>{"新しい"}));
  EXPECT_EQ(texts("m2"), (std::vector<std::string>{"はい"}));  // other meetings untouched
  std::string new_sync_id = scalar(conn_, "SELECT sync_id FROM segments WHERE meeting_id = 'm1'");
  EXPECT_EQ(std::count(old_sync_ids.begin(), old_sync_ids.end(), new_sync_id), 0);
  EXPECT_EQ(queue_ids(), (std::vector<std::string>{"segments:" + new_sync_id}));  // removed rows send nothing

  store({});
  EXPECT_TRUE(texts().empty());
  EXPECT_EQ(queue_ids().size(), 1u);
  EXPECT_FALSE(conn_.in_transaction());
}

TEST_F(Segments, WordTimingsRoundTripThroughTheStore) {
  std::vector<WordTiming> words = {{"見積もり", 0.0, 0.5, "speaker_0"}, {"を", 0.5, 0.75, std::nullopt}};
  TranscriptSegment with_words = seg("見積もりを", 0);
  with_words.words = words;
  TranscriptSegment empty_words = seg("えっと", 1);
  empty_words.words = std::vector<WordTiming>{};
  store({with_words, empty_words, seg("なし", 2)});
  EXPECT_EQ(column(conn_, "SELECT COALESCE(words_json, '<null>') FROM segments ORDER BY id"),
            (std::vector<std::string>{
                R"([{"text":"見積もり","start":0.0,"end":0.5,"speaker_id":"speaker_0"},{"text":"を","start":0.5,"end":0.75}])",
                "[]", "<null>"}));
  auto read = get_meeting_segments(conn_, "m1");
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[0].words, words);
  EXPECT_EQ((*read)[1].words, std::vector<WordTiming>{});
  EXPECT_EQ((*read)[2].words, std::nullopt);
}

TEST_F(Segments, FailuresRollBackTheCallAndLeaveTheQueueAsItWas) {
  enable_sync();
  struct Case {
    const char* name;
    std::function<void(db::Connection&)> arrange;
    std::string_view meeting;
    const char* error;
  } cases[] = {
      {"begin", [](db::Connection& c) { exec(c, "BEGIN"); }, "m1",
       "insert_segments begin: cannot start a transaction within a transaction"},
      {"clear",
       [](db::Connection& c) {
         exec(c, "CREATE TRIGGER keep BEFORE DELETE ON segments BEGIN SELECT RAISE(ABORT, 'kept by rule'); END");
       },
       "m1", "insert_segments clear: kept by rule"},
      {"insert",
       [](db::Connection& c) {
         exec(c, "CREATE TRIGGER boom BEFORE INSERT ON segments WHEN new.text = 'boom' "
                 "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
       },
       "m1", "Failed to insert segment: boom refused"},
      {"insert into unknown meeting", [](db::Connection&) {}, "nobody",
       "Failed to insert segment: FOREIGN KEY constraint failed"},
      {"commit",
       [](db::Connection& c) {
         // A dangling reference that only the commit checks.
         exec(c, "CREATE TRIGGER dangling AFTER INSERT ON segments BEGIN INSERT INTO entity_mentions "
                 "(entity_id, meeting_id) VALUES ('missing', new.meeting_id); END; PRAGMA defer_foreign_keys = ON");
       },
       "m1", "insert_segments commit: FOREIGN KEY constraint failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(conn_, "DELETE FROM segments; DELETE FROM sync_queue");
    store({seg("前の一", 0), seg("前の二", 1)});
    std::string before = quil::testing::dump(conn_);
    c.arrange(conn_);
    auto result = insert_segments(conn_, c.meeting, std::vector{seg("新しい", 0), seg("boom", 1), seg("後", 2)});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    if (conn_.in_transaction()) exec(conn_, "ROLLBACK");  // the caller's own transaction of the begin case
    exec(conn_, "DROP TRIGGER IF EXISTS keep; DROP TRIGGER IF EXISTS boom; DROP TRIGGER IF EXISTS dangling");
    EXPECT_EQ(quil::testing::dump(conn_), before);
    EXPECT_EQ(texts(), (std::vector<std::string>{"前の一", "前の二"}));
  }
}

TEST_F(Segments, FailedEnqueueIsLoggedAndStoringGoesOn) {
  enable_sync();
  exec(conn_, "DROP TABLE sync_queue");
  quil::testing::LogCapture log;
  store({seg("一つ目の発言", 0), seg("二つ目の発言", 1)});
  EXPECT_EQ(texts(), (std::vector<std::string>{"一つ目の発言", "二つ目の発言"}));
  EXPECT_NE(log.text().find("device sync enqueue (insert_segments) failed: enqueue_change lookup failed: "
                            "no such table: sync_queue"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(log.text().find("発言"), std::string::npos) << "transcript text reached the log";
}

TEST_F(Segments, ReadBackIsInTimeOrderAndSkipsUnreadableWords) {
  store({seg("三", 3.0), seg("一", 1.0, std::nullopt), seg("二", 2.0)});
  struct Case {
    const char* stored;
  } unreadable[] = {{"not json"}, {R"({"text":"a","start":0,"end":1})"}, {R"([{"text":"a","start":0}])"},
                    {R"([1])"},   {R"([{"text":"a","start":0,"end":1,"end":2}])"}};
  for (const auto& c : unreadable) {
    exec(conn_, fmt::format("UPDATE segments SET words_json = '{}' WHERE text = '二'", c.stored));
    auto read = get_meeting_segments(conn_, "m1");
    ASSERT_TRUE(read) << read.error().message();
    std::vector<std::string> order;
    for (const auto& s : *read) order.push_back(s.text);
    EXPECT_EQ(order, (std::vector<std::string>{"一", "二", "三"}));
    EXPECT_EQ((*read)[1].words, std::nullopt) << c.stored;
    EXPECT_FALSE(to_json((*read)[1]).contains("words")) << c.stored;
  }
}

TEST_F(Segments, NullTextOrStartFailsTheRead) {
  store({seg("一", 1.0)});
  db::DbState state(std::move(conn_));
  struct Case {
    const char* sql;
    const char* error;
  } cases[] = {
      {"UPDATE segments SET text = NULL", "Invalid column type Null at index: 3, name: text"},
      {"UPDATE segments SET text = 'x', start_sec = NULL", "Invalid column type Null at index: 2, name: start_sec"},
  };
  for (const auto& c : cases) {
    exec(**state.lock(), c.sql);
    EXPECT_EQ(cmd::get_segments_for_meeting(state, "m1").error().text(), std::string("Failed to get segments: ") + c.error);
  }
}

TEST_F(Segments, CommandAnswersThePageForm) {
  TranscriptSegment worded = seg("はい", 0.5, "田中");
  worded.words = std::vector<WordTiming>{{"はい", 0.5, 0.9, std::nullopt}};
  store({seg("ええ", 2.0, std::nullopt), worded});
  exec(conn_, "UPDATE segments SET id = id + 100");
  exec(conn_, "INSERT INTO segments (meeting_id, text, start_sec) VALUES ('m2', 'other', 0)");
  db::DbState state(std::move(conn_));
  auto answer = cmd::get_segments_for_meeting(state, "m1");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(compact_json(*answer),
            R"([{"id":102,"speaker":"田中","start_sec":0.5,"text":"はい","words":[{"text":"はい","start":0.5,"end":0.9}]},)"
            R"({"id":101,"speaker":null,"start_sec":2.0,"text":"ええ"}])");
  EXPECT_EQ(compact_json(cmd::get_segments_for_meeting(state, "none").value()), "[]");
}

TEST_F(Segments, CorrectionsAreStoredAsGivenAndQueued) {
  enable_sync();
  store({seg("はい", 0), seg("いいえ", 1)});
  exec(conn_, "DELETE FROM sync_queue; UPDATE segments SET updated_at = 'before'");
  std::string id = first_id();
  std::string sync_id = scalar(conn_, "SELECT sync_id FROM segments WHERE id = " + id);
  db::DbState state(std::move(conn_));
  for (std::string_view text : {"はい、、", "、、はい"}) {
    auto answer = cmd::update_segment(state, std::stoll(id), text);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->is_null());
    auto held = state.lock();
    EXPECT_EQ(scalar(**held, "SELECT text || '|' || is_edited FROM segments WHERE id = " + id),
              std::string(text) + "|1");
    EXPECT_TRUE(util::parse_rfc3339(scalar(**held, "SELECT updated_at FROM segments WHERE id = " + id)));
    auto data = json::parse(scalar(**held, "SELECT data FROM sync_queue WHERE operation = 'update' AND id = "
                                           "'segments:" + sync_id + "'"));
    EXPECT_EQ(data["text"], text);
    EXPECT_EQ(data["is_edited"], true);
    EXPECT_EQ(data["sync_id"], sync_id);
  }
  auto held = state.lock();
  EXPECT_EQ(scalar(**held, "SELECT COUNT(*) FROM sync_queue"), "1");
  EXPECT_EQ(scalar(**held, "SELECT updated_at || is_edited FROM segments WHERE text = 'いいえ'"), "before0");
}

TEST_F(Segments, CorrectionWithoutARowOrSyncIdQueuesNothing) {
  enable_sync();
  store({seg("はい", 0)});
  exec(conn_, "DELETE FROM sync_queue; UPDATE segments SET sync_id = NULL");
  std::string id = first_id();
  db::DbState state(std::move(conn_));
  EXPECT_TRUE(cmd::update_segment(state, 999999, "誰も").value().is_null());
  EXPECT_TRUE(cmd::update_segment(state, std::stoll(id), "修正").value().is_null());
  auto held = state.lock();
  EXPECT_EQ(scalar(**held, "SELECT text FROM segments"), "修正");
  EXPECT_EQ(scalar(**held, "SELECT COUNT(*) FROM sync_queue"), "0");
}

TEST_F(Segments, FailedCorrectionQueuesNothing) {
  enable_sync();
  store({seg("はい", 0)});
  exec(conn_, "DELETE FROM sync_queue; CREATE TRIGGER frozen BEFORE UPDATE ON segments "
              "BEGIN SELECT RAISE(ABORT, 'transcript is frozen'); END");
  std::string id = first_id();
  db::DbState state(std::move(conn_));
  EXPECT_EQ(cmd::update_segment(state, std::stoll(id), "x").error().text(), "Failed to update segment: transcript is frozen");
  EXPECT_EQ(scalar(**state.lock(), "SELECT COUNT(*) FROM sync_queue"), "0");
}

TEST_F(Segments, FailedUpdateEnqueueIsLoggedAndTheEditStands) {
  enable_sync();
  store({seg("はい", 0)});
  exec(conn_, "DROP TABLE sync_queue");
  quil::testing::LogCapture log;
  ASSERT_TRUE(update_segment_text(conn_, std::stoll(first_id()), "いいえ"));
  EXPECT_EQ(scalar(conn_, "SELECT text FROM segments"), "いいえ");
  EXPECT_NE(log.text().find("device sync enqueue (segment update) failed: enqueue_change lookup failed: "
                            "no such table: sync_queue"),
            std::string::npos)
      << log.text();
}

TEST_F(Segments, SpeakerRenameDataIsQueuedForTheSegment) {
  enable_sync();
  store({seg("はい", 0)});
  exec(conn_, "DELETE FROM sync_queue");
  enqueue_segment_update(conn_, std::stoll(first_id()), json{{"speaker", "佐藤"}});
  auto data = json::parse(scalar(conn_, "SELECT data FROM sync_queue WHERE operation = 'update'"));
  EXPECT_EQ(data["speaker"], "佐藤");
  EXPECT_EQ(data["sync_id"], scalar(conn_, "SELECT sync_id FROM segments"));
}

TEST_F(Segments, KnownSpeakerNamesDropGenericLabels) {
  exec(conn_, "UPDATE meetings SET deleted_at = '2025-03-01T00:00:00+00:00' WHERE id = 'm2'");
  // (speaker, count) in insertion order; later rows have higher ids.
  const std::vector<std::pair<std::optional<std::string>, int>> rows = {
      {"Speaker 1", 9},   {"speaker_2", 9}, {"SPEAKER_00", 9},  {"話者1", 9},      {"話者 3", 9},
      {"\u3000Speaker 4 ", 9}, {"speaker_", 9}, {"   ", 9},     {"\u3000\t", 9}, {std::nullopt, 9}, {"田中", 3},
      {" 田中", 3},        {"Speaker", 2},   {"話者", 2},       {"Speaker A", 1},  {"speaker 1 2", 1},
  };
  int64_t start = 0;
  for (const auto& [speaker, count] : rows) {
    for (int i = 0; i < count; ++i) {
      auto stmt = conn_.prepare("INSERT INTO segments (meeting_id, speaker, start_sec, text) VALUES (?1, ?2, ?3, 'x')");
      ASSERT_TRUE(stmt);
      stmt->bind_all(i % 2 == 0 ? "m1" : "m2", speaker, double(start++));
      ASSERT_TRUE(stmt->run());
    }
  }
  exec(conn_, "INSERT INTO segments (meeting_id, speaker, text) VALUES ('m1', x'e794b0e4b8ad', 'blob')");
  auto names = get_known_speaker_names(conn_, 50);
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{" 田中", "田中", "話者", "Speaker", "speaker 1 2", "Speaker A"}));
  EXPECT_EQ(get_known_speaker_names(conn_, 2).value(), (std::vector<std::string>{" 田中", "田中"}));
  EXPECT_TRUE(get_known_speaker_names(conn_, 0).value().empty());
}

TEST(FrontendSegmentJson, ReadsTheRequiredAndOptionalKeys) {
  struct Case {
    const char* json;
    std::optional<FrontendSegment> segment;
    const char* error;
  } cases[] = {
      {R"({"id":7,"speaker":"田中","start_sec":1.5,"text":"はい","words":[{"text":"はい","start":1.5,"end":2}]})",
       FrontendSegment{7, "田中", 1.5, "はい", std::vector<WordTiming>{{"はい", 1.5, 2.0, std::nullopt}}}, ""},
      {R"({"id":7,"start_sec":1,"text":"はい","shared_by":"x"})", FrontendSegment{7, std::nullopt, 1.0, "はい", {}},
       ""},
      {R"({"id":7,"speaker":null,"start_sec":1,"text":"","words":null})",
       FrontendSegment{7, std::nullopt, 1.0, "", {}}, ""},
      {R"({"speaker":"a","start_sec":1,"text":"t"})", std::nullopt, "missing field `id`"},
      {R"({"id":1,"text":"t"})", std::nullopt, "missing field `start_sec`"},
      {R"({"id":1,"start_sec":1})", std::nullopt, "missing field `text`"},
      {R"({"id":1.5,"start_sec":1,"text":"t"})", std::nullopt, "invalid type: field `id` expects a 64-bit integer"},
      {R"({"id":9223372036854775808,"start_sec":1,"text":"t"})", std::nullopt,
       "invalid type: field `id` expects a 64-bit integer"},
      {R"({"id":1,"start_sec":1,"text":"t","words":[{"text":"a","start":0}]})", std::nullopt, "missing field `end`"},
  };
  for (const auto& c : cases) {
    auto read = frontend_segment_from_json(json::parse(c.json));
    if (c.segment) {
      ASSERT_TRUE(read) << c.json << ": " << read.error();
      EXPECT_EQ(*read, *c.segment) << c.json;
    } else {
      ASSERT_FALSE(read) << c.json;
      EXPECT_EQ(read.error(), c.error) << c.json;
    }
  }
}

TEST(FrontendSegmentJson, WrittenFormReadsBackEqual) {
  FrontendSegment segment{-3, "佐藤", 12.25, "了解です", std::vector<WordTiming>{{"了解", 12.25, 12.5, "speaker_1"}}};
  EXPECT_EQ(frontend_segment_from_json(json::parse(compact_json(to_json(segment)))).value(), segment);
}

TEST_F(Segments, BrokenLockAnswersTheLockError) {
  db::DbState state(std::move(conn_));
  try {
    auto held = state.lock();
    throw std::runtime_error("crash inside a store operation");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(cmd::get_segments_for_meeting(state, "m1").error().text(), "Lock error: poisoned lock: another task failed inside");
  EXPECT_EQ(cmd::update_segment(state, 1, "x").error().text(), "Lock error: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace quil::meetings
