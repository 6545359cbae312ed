// search_meetings, get_meeting_notes, get_transcript and list_recent_meetings
// through tools/call, on small stores that show each rule.
#include <sqlite3.h>

#include "mcp/meeting_tools.hpp"
#include "mcp_fixture.hpp"
#include "util/time.hpp"

namespace quil::mcp {
namespace {

// An instant relative to now, written as the store writes times, or with
// another offset ("+09:00") naming the same instant.
std::string at(std::chrono::minutes from_now, std::string_view offset = "+00:00") {
  const auto t = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + from_now;
  const int sign = offset[0] == '-' ? -1 : 1;
  const auto shift = std::chrono::hours(sign * std::stoi(std::string(offset.substr(1, 2))));
  std::string text = util::to_rfc3339_seconds(t + shift);
  return text.substr(0, text.size() - 6) + std::string(offset);
}
constexpr std::chrono::minutes kDay = std::chrono::hours(24);

class MeetingToolsTest : public McpStoreTest {
 protected:
  void segment(std::string_view meeting_id, double start, std::string_view text,
               std::optional<std::string_view> words_json = std::nullopt) {
    auto done = writer_.execute("INSERT INTO segments (meeting_id, speaker, start_sec, text, words_json) "
                                "VALUES (?1, 'A', ?2, ?3, ?4)",
                                meeting_id, start, text, words_json);
    if (!done) ADD_FAILURE() << done.error().message();
  }
  void minutes(std::string_view meeting_id, std::string_view content) {
    auto done = writer_.execute("INSERT INTO minutes_fts (meeting_id, title, content) VALUES (?1, '', ?2)", meeting_id,
                                content);
    if (!done) ADD_FAILURE() << done.error().message();
  }
  std::vector<std::string> found(std::string_view query, int64_t limit = 20) {
    std::vector<std::string> out;
    for (const Json& hit : value("search_meetings", {{"query", query}, {"limit", limit}})) {
      out.push_back(hit["meeting_id"].get<std::string>() + ":" + hit["source"].get<std::string>());
    }
    return out;
  }
};

TEST_F(MeetingToolsTest, SearchTakesEachMeetingOnceFromTheFirstSourceThatFindsIt) {
  meeting({.id = "title", .title = "予算を決める会議", .date = "2025-03-01T09:00:00+00:00"});
  meeting({.id = "spoken", .title = "定例", .date = "2025-03-02T09:00:00+00:00"});
  meeting({.id = "minuted", .title = "雑談", .date = "2025-03-03T09:00:00+00:00"});
  meeting({.id = "trashed", .title = "予算を隠す", .date = "2025-03-04T09:00:00+00:00"});
  segment("title", 1, "別の話題です");
  segment("spoken", 1, "来期の予算を確認");
  segment("trashed", 1, "来期の予算を確認");
  for (const char* id : {"title", "spoken", "minuted", "trashed"}) minutes(id, "予算を承認した");
  trash("trashed");
  EXPECT_EQ(found("予算を"), (std::vector<std::string>{"title:title", "spoken:transcript", "minuted:notes"}));
  EXPECT_EQ(found("予算"), (std::vector<std::string>{"title:title", "spoken:transcript"}));  // two characters: no minutes
  EXPECT_EQ(found("予算を", 1), std::vector<std::string>{"title:title"});

  const Json hits = value("search_meetings", {{"query", " 承認した\xE3\x80\x80"}});
  EXPECT_EQ(ids_of(hits, "meeting_id"), (std::vector<std::string>{"title", "spoken", "minuted"}));
  EXPECT_EQ(hits[0]["source"], "notes");
  EXPECT_EQ(hits[0]["snippet"], "予算を<mark>承認した</mark>");
}

TEST_F(MeetingToolsTest, SearchSnippetsAndOddQueries) {
  meeting({.id = "a", .title = "売上100件の報告", .date = "2025-03-01T09:00:00+00:00"});
  meeting({.id = "b", .title = "売上1件", .date = "2025-03-02T09:00:00+00:00"});
  meeting({.id = "c", .title = R"(Q1 "plan)"});
  segment("b", 3, "売上の見通しを話しました");
  EXPECT_EQ(found("10%"), std::vector<std::string>{"a:title"});  // % stays a wildcard in titles
  EXPECT_EQ(call("search_meetings", {{"query", "1件"}})["content"][0]["text"],
            "[\n  {\n    \"date\": \"2025-03-02T09:00:00+00:00\",\n    \"meeting_id\": \"b\",\n"
            "    \"snippet\": \"売上1件\",\n    \"source\": \"title\",\n    \"title\": \"売上1件\"\n  }\n]");
  EXPECT_EQ(value("search_meetings", {{"query", "見通し"}})[0]["snippet"], "売上の<mark>見通し</mark>を話しました");
  EXPECT_EQ(found(R"(Q1 "plan)"), std::vector<std::string>{"c:title"});  // the index cannot parse it; titles still answer
  const Json undated = value("search_meetings", {{"query", "plan"}})[0];
  EXPECT_TRUE(undated["date"].is_null());
  for (const Json& blank : {Json(""), Json(" \t"), Json(5), Json(nullptr)}) {
    EXPECT_EQ(value("search_meetings", {{"query", blank}}), Json::array()) << blank.dump();
  }
  EXPECT_EQ(value("search_meetings"), Json::array());
}

TEST_F(MeetingToolsTest, SearchFailsOnlyWhenTitlesOrTheMinutesIndexCannotBeRead) {
  meeting({.id = "a", .title = "予算会議"});
  exec("DROP TABLE minutes_fts");
  EXPECT_EQ(found("予算"), std::vector<std::string>{"a:title"});  // short queries never read the minutes index
  EXPECT_EQ(error("search_meetings", {{"query", "予算会議"}}), "no such table: minutes_fts");
  // Also when the titles alone fill the answer.
  EXPECT_EQ(error("search_meetings", {{"query", "予算会議"}, {"limit", 1}}), "no such table: minutes_fts");
}

// Title hits are picked from the title index; among meetings of the same
// date (or none) they must come, and be cut at the limit, as a scan of the
// meetings table in its order gives them.
TEST_F(MeetingToolsTest, TitleHitsOfTheSameDateKeepTheTablesOrder) {
  for (int i = 0; i < 30; ++i) {
    // Titles in another order than the rows, so the index's order is not the table's.
    const std::optional<std::string> date =
        i % 4 == 3 ? std::nullopt : std::optional<std::string>(fmt::format("2025-03-0{}T09:00:00+00:00", 1 + i % 2));
    meeting({.id = fmt::format("m{:02}", (i * 11) % 30), .title = fmt::format("{}予算の会議", (i * 7) % 30), .date = date});
  }
  // Read in date order from the index that holds it, then from the title
  // index alone, as in a store older than the first.
  for (const char* indexes : {"SELECT 1", "DROP INDEX idx_meetings_title_date"}) {
    exec(indexes);
    for (int limit : {1, 5, 8, 13, 20}) {
      std::vector<std::string> scanned;  // the meetings table read in its own order, sorted by date alone
      auto stmt = writer_.prepare("SELECT id FROM meetings NOT INDEXED WHERE title LIKE '%予算%' ORDER BY date DESC LIMIT ?1");
      ASSERT_TRUE(stmt.has_value());
      stmt->bind(1, 2 * limit);
      while (stmt->step().value_or(false)) scanned.push_back(stmt->column_text(0) + ":title");
      if (scanned.size() > static_cast<size_t>(limit)) scanned.resize(static_cast<size_t>(limit));
      EXPECT_EQ(found("予算", limit), scanned) << limit << " " << indexes;
      // The application's connection, which keeps no copy: the statement's own answer.
      std::vector<std::string> stated;
      const auto hits = search_meetings(writer_, "予算", limit);
      ASSERT_TRUE(hits.has_value()) << hits.error();
      for (const McpSearchHit& hit : *hits) {
        stated.push_back(hit.meeting_id + ":" + hit.source);
      }
      EXPECT_EQ(stated, scanned) << limit << " " << indexes;
    }
  }
}

// Whether the connection ran a statement holding some text since the last
// clear(): tells a title search answered from the server's kept copy from
// one the title statement answered.
class RanStatements {
 public:
  explicit RanStatements(db::Connection& conn) : db_(conn.raw()) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &RanStatements::note, this);
  }
  ~RanStatements() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  RanStatements(const RanStatements&) = delete;
  RanStatements& operator=(const RanStatements&) = delete;

  void clear() { texts_.clear(); }
  bool any_holding(std::string_view part) const {
    return std::ranges::any_of(texts_, [&](const std::string& text) { return text.find(part) != std::string::npos; });
  }

 private:
  static int note(unsigned, void* self, void* stmt, void*) {
    if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt))) static_cast<RanStatements*>(self)->texts_.emplace_back(sql);
    return 0;
  }
  sqlite3* db_;
  std::vector<std::string> texts_;
};

// The title statement's own answer: the application's connection can
// write, so no copy serves it.
ToolResult<std::vector<McpSearchHit>> stated(db::Connection& writer, std::string_view query, int64_t limit) {
  return search_meetings(writer, query, limit);
}

// A search's answer as text: each hit's id, source, title, date and snippet,
// or the error.
std::string told(const ToolResult<std::vector<McpSearchHit>>& result) {
  if (!result) return "error: " + result.error();
  std::string text;
  for (const McpSearchHit& hit : *result) {
    text += fmt::format("{} {} [{}] [{}] [{}]\n", hit.meeting_id, hit.source, hit.title.value_or("NULL"),
                        hit.date.value_or("NULL"), hit.snippet);
  }
  return text;
}

// The answer is the first `limit` hits, titles first: once the titles, or
// then the transcripts, fill it, the sources after them are not searched.
TEST_F(MeetingToolsTest, SourcesAfterTheAnswerIsFullAreNotSearched) {
  for (int i = 0; i < 3; ++i) {
    meeting({.id = fmt::format("t{}", i), .title = "予算を決める会議", .date = fmt::format("2025-03-0{}T09:00:00+00:00", i + 1)});
  }
  meeting({.id = "spoken", .title = "定例", .date = "2025-03-05T09:00:00+00:00"});
  meeting({.id = "minuted", .title = "雑談", .date = "2025-03-06T09:00:00+00:00"});
  segment("spoken", 1, "来期の予算を確認");
  minutes("minuted", "予算を承認した");
  db::Connection conn = reader();
  RanStatements ran(conn);
  struct Case {
    int64_t limit;
    std::vector<std::string> answer;
    bool transcripts, minutes;  // searched
  };
  const Case cases[] = {
      {1, {"t2"}, false, false},
      {3, {"t2", "t1", "t0"}, false, false},
      {4, {"t2", "t1", "t0", "spoken"}, true, false},
      {5, {"t2", "t1", "t0", "spoken", "minuted"}, true, true},
  };
  for (const Case& c : cases) {
    ran.clear();
    const auto hits = search_meetings(conn, "予算を", c.limit);
    ASSERT_TRUE(hits) << hits.error();
    std::vector<std::string> ids;
    for (const McpSearchHit& hit : *hits) ids.push_back(hit.meeting_id);
    EXPECT_EQ(ids, c.answer) << c.limit;
    EXPECT_EQ(ran.any_holding("segments_fts"), c.transcripts) << c.limit;
    EXPECT_EQ(ran.any_holding("minutes_fts MATCH"), c.minutes) << c.limit;
  }
}

// The server matches titles in a copy it keeps beside its connection; its
// answer must be the title statement's (ASCII letters in either case, every
// other character as itself, "%" and "_" as wildcards, newest first with
// the table's order among equal dates, cut at twice the limit before the
// trash is left out), and stay so after each kind of write the application
// makes while the server's connection stays open.
TEST_F(MeetingToolsTest, KeptTitlesAnswerAsTheTitleStatement) {
  const char* names[] = {"Budget review", "BUDGET plan", "budget 予算", "Ｂｕｄｇｅｔ"};
  for (int i = 0; i < 24; ++i) {
    // Four dates and none, in another order than the rows'.
    const std::optional<std::string> date =
        i % 5 == 4 ? std::nullopt : std::optional<std::string>(fmt::format("2025-03-0{}T09:00:00+00:00", 1 + (i * 7) % 4));
    meeting({.id = fmt::format("m{:02}", i), .title = fmt::format("{} {}", names[i % 4], i), .date = date});
  }
  meeting({.id = "untitled", .date = "2025-03-05T09:00:00+00:00"});
  meeting({.id = "empty", .title = "", .date = "2025-03-05T09:00:00+00:00"});
  meeting({.id = "percent", .title = "達成率 100% の報告", .date = "2025-03-02T09:00:00+00:00"});
  meeting({.id = "under", .title = "snake_case の命名", .date = "2025-03-02T09:00:00+00:00"});
  meeting({.id = "slash", .title = R"(C:\data の共有)", .date = "2025-03-01T09:00:00+00:00"});
  meeting({.id = "upper", .title = "Éclair の会", .date = "2025-03-01T09:00:00+00:00"});
  meeting({.id = "lower", .title = "éclair の会", .date = "2025-03-01T09:00:00+00:00"});
  meeting({.id = "trashed", .title = "budget 内緒", .date = "2025-03-06T09:00:00+00:00"});
  meeting({.id = "binned", .title = "BUDGET 破棄", .date = "2025-03-07T09:00:00+00:00"});
  trash("trashed");
  trash("binned");
  struct Query {
    std::string text;
    int64_t limit;
  };
  const Query queries[] = {
      {"budget", 1},   {"budget", 3},    {"BUDGET", 5},       {"bUdGeT pLaN", 100}, {"review 1", 10},
      {"予算", 2},     {"ｂｕｄｇｅｔ", 10}, {"Ｂｕｄｇｅｔ", 4},    {"éclair", 10},      {"ÉCLAIR", 10},
      {"100%", 10},    {"%", 3},         {"_", 3},            {"e_c", 10},          {"snake_case", 10},
      {R"(\)", 10},    {R"(c:\DATA)", 10}, {"の", 100},        {"1", 4},             {"nothing like it", 10},
  };
  const char* writes[] = {
      "SELECT 1",
      "INSERT INTO meetings (id, status, title, date) VALUES ('new', 'ready', 'BUDGET 新規', '2025-03-09T09:00:00+00:00')",
      "UPDATE meetings SET title = 'Budget 改題' WHERE id = 'lower'",
      "UPDATE meetings SET date = '2025-02-01T09:00:00+00:00' WHERE id = 'new'",
      "UPDATE meetings SET title = NULL WHERE id = 'm01'",
      "DELETE FROM meetings WHERE id = 'm00'",
      "UPDATE meetings SET deleted_at = NULL WHERE id = 'trashed'",
  };
  db::Connection conn = reader();  // the server's, open throughout
  RanStatements ran(conn);
  for (const char* write : writes) {
    exec(write);
    // The first search after a change reads the store; the copy answers
    // the ones after it.
    bool first = true;
    for (const Query& q : queries) {
      ran.clear();
      const std::string kept = told(search_meetings(conn, q.text, q.limit));
      EXPECT_EQ(kept, told(stated(writer_, q.text, q.limit))) << write << " / " << q.text << " / " << q.limit;
      const bool wildcard = q.text.find_first_of("%_") != std::string::npos;
      EXPECT_EQ(ran.any_holding("title LIKE"), wildcard || first) << "answered by the statement: " << q.text;
      first = false;
    }
  }
  // What the answers held by the end, so the comparisons compared something.
  auto ids = [&](std::string_view query, int64_t limit) {
    const auto hits = search_meetings(conn, query, limit);
    std::vector<std::string> out;
    for (const McpSearchHit& hit : hits.value()) out.push_back(hit.meeting_id);
    return out;
  };
  EXPECT_EQ(ids("BUDGET", 3), (std::vector<std::string>{"trashed", "m05", "m13"}));
  EXPECT_EQ(ids("BUDGET", 1), std::vector<std::string>{"trashed"});
  EXPECT_EQ(ids("éclair", 10), std::vector<std::string>{});
  EXPECT_EQ(ids(R"(c:\DATA)", 10), std::vector<std::string>{"slash"});
}

// Titles that LIKE reads otherwise than their bytes spell get the
// statement's answer as well: a stray continuation byte joins the character
// before it, U+FFFE reads as U+FFFD, a NUL byte ends the title, and a title
// stored as a blob matches nothing where SQLite is built so (Debian's is),
// or else fails the search once it matches.
TEST_F(MeetingToolsTest, OddTitlesGetTheTitleStatementsAnswer) {
  meeting({.id = "plain", .title = "abc é \xEF\xBF\xBD def", .date = "2025-03-02T09:00:00+00:00"});
  struct Case {
    const char* title;  // SQL
    const char* query;
    const char* answer;  // the hits' ids, or the error
  };
  const char* blob_match = sqlite3_compileoption_used("LIKE_DOESNT_MATCH_BLOBS")
                               ? ""
                               : "Invalid column type Blob at index: 1, name: title";
  const Case cases[] = {
      {"CAST(X'61C3A9A962' AS TEXT)", "é", "plain"},
      {"CAST(X'61EFBFBE62' AS TEXT)", "\xEF\xBF\xBD", "plain odd"},
      {"CAST(X'616263006465660A' AS TEXT)", "def", "plain"},
      {"CAST(X'616263006465660A' AS TEXT)", "abc", "plain odd"},
      {"X'626C6F62'", "blob", blob_match},
      {"X'626C6F62'", "abc", "plain"},
  };
  auto ids = [](const ToolResult<std::vector<McpSearchHit>>& result) {
    if (!result) return result.error();
    std::string ids;
    for (const McpSearchHit& hit : *result) ids += (ids.empty() ? "" : " ") + hit.meeting_id;
    return ids;
  };
  db::Connection conn = reader();
  for (const Case& c : cases) {
    exec(fmt::format("INSERT INTO meetings (id, status, title, date) VALUES ('odd', 'ready', {}, "
                     "'2025-03-01T09:00:00+00:00')",
                     c.title));
    const auto answer = stated(writer_, c.query, 10);
    EXPECT_EQ(ids(answer), c.answer) << c.title << " / " << c.query;
    EXPECT_EQ(told(search_meetings(conn, c.query, 10)), told(answer)) << c.title << " / " << c.query;
    EXPECT_EQ(told(search_meetings(conn, c.query, 10)), told(answer)) << c.title << " / " << c.query << " again";
    exec("DELETE FROM meetings WHERE id = 'odd'");
  }
}

TEST_F(MeetingToolsTest, NotesOfAMeetingInTheTrashReadAsMissing) {
  meeting({.id = "live"});
  meeting({.id = "gone"});
  exec("INSERT INTO notes (id, meeting_id, summary, decisions) VALUES "
       "('n1', 'live', '予算を承認した。', '[{\"content\":\"承認\"}]'), ('n2', 'gone', '内緒', '[]')");
  EXPECT_EQ(compact_json(value("get_meeting_notes", {{"meeting_id", "live"}})),
            R"({"action_items":[],"decisions":["承認"],"open_topics":[],"suggestions":[],"summary":["予算を承認した。"],"topics":[]})");
  trash("gone");
  for (const char* id : {"gone", "nobody", " live"}) {
    EXPECT_EQ(error("get_meeting_notes", {{"meeting_id", id}}), "会議が見つからないか、まだ議事録がありません") << id;
  }
}

TEST_F(MeetingToolsTest, TranscriptPagesAreBoundedAndReportWhatWasUsed) {
  meeting({.id = "m"});
  meeting({.id = "gone"});
  segment("m", 3, "三");
  segment("m", 1, "一", R"([{"text":"一","start":1.0,"end":1.5}])");
  segment("m", 2, "二", R"([{"text":"二","start":2,"end":2.5,"speaker_id":"speaker_1"}])");
  segment("gone", 1, "内緒");
  trash("gone");
  struct Case {
    Json args;
    std::string expected;  // offset, limit, total and the segment texts
  };
  const Case cases[] = {
      {{{"meeting_id", "m"}}, "0 50 3 一二三"},
      {{{"meeting_id", "m"}, {"offset", -5}, {"limit", 1000}}, "0 200 3 一二三"},
      {{{"meeting_id", "m"}, {"offset", 1}, {"limit", 0}}, "1 1 3 二"},
      {{{"meeting_id", "m"}, {"offset", 3}}, "3 50 3 "},
      {{{"meeting_id", "nobody"}, {"offset", -1}}, "0 50 0 "},
      {{{"meeting_id", "gone"}, {"offset", -5}, {"limit", 1000}}, "-5 1000 0 "},
  };
  for (const Case& c : cases) {
    const Json page = value("get_transcript", c.args);
    std::string texts;
    for (const Json& s : page["segments"]) texts += s["text"].get<std::string>();
    EXPECT_EQ(fmt::format("{} {} {} {}", page["offset"].get<int64_t>(), page["limit"].get<int64_t>(),
                          page["total"].get<int64_t>(), texts),
              c.expected)
        << c.args.dump();
    EXPECT_EQ(page["meeting_id"], c.args["meeting_id"]);
  }
}

TEST_F(MeetingToolsTest, WordTimingsAppearOnlyWhenReadable) {
  meeting({.id = "m"});
  segment("m", 1, "null words");
  segment("m", 2, "broken words", "[{\"text\":\"x\"}]");
  segment("m", 3, "no words", "[]");
  segment("m", 4, "one word", R"([{"text":"w","start":4,"end":4.5}])");
  const Json segments = value("get_transcript", {{"meeting_id", "m"}})["segments"];
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_FALSE(segments[0].contains("words"));
  EXPECT_FALSE(segments[1].contains("words"));
  EXPECT_EQ(segments[2]["words"], Json::array());
  EXPECT_EQ(compact_json(segments[3]),
            R"({"id":4,"speaker":"A","start_sec":4.0,"text":"one word","words":[{"end":4.5,"start":4.0,"text":"w"}]})");
  exec("INSERT INTO segments (meeting_id, start_sec, text) VALUES ('m', 5, NULL)");
  EXPECT_EQ(error("get_transcript", {{"meeting_id", "m"}}), "Invalid column type Null at index: 3, name: text");
}

TEST_F(MeetingToolsTest, RecentMeetingsCompareInstantsNotTexts) {
  meeting({.id = "yesterday", .date = at(-kDay + std::chrono::minutes(10))});
  meeting({.id = "tokyo-time", .date = at(-6 * kDay, "+09:00")});
  meeting({.id = "edge", .date = at(-7 * kDay + std::chrono::minutes(10))});
  // On the cut-off day but two hours before it: a text comparison with the
  // cut-off's "YYYY-MM-DD HH:MM:SS" would let it in.
  meeting({.id = "just-out", .date = at(-7 * kDay - std::chrono::minutes(120))});
  meeting({.id = "old", .date = at(-30 * kDay)});
  meeting({.id = "undated", .created_at = at(-2 * kDay).substr(0, 19)});
  meeting({.id = "garbage", .date = "soon"});
  meeting({.id = "trashed", .date = at(-kDay)});
  trash("trashed");
  const std::vector<std::string> week = {"yesterday", "undated", "tokyo-time", "edge"};
  EXPECT_EQ(ids_of(value("list_recent_meetings")), week);
  for (const Json& days : {Json(0), Json(-1), Json(2.5), Json("30")}) {
    EXPECT_EQ(ids_of(value("list_recent_meetings", {{"days", days}})), week) << days.dump();
  }
  EXPECT_EQ(ids_of(value("list_recent_meetings", {{"days", 1}})), std::vector<std::string>{"yesterday"});
  EXPECT_EQ(value("list_recent_meetings", {{"days", 100000000000LL}}), Json::array());  // before any representable date
  const Json undated = value("list_recent_meetings", {{"days", 3}})[1];
  EXPECT_EQ(compact_json(undated),
            R"({"date":null,"duration_sec":null,"id":"undated","participants":null,"status":"ready","title":null})");
}

TEST_F(MeetingToolsTest, RecentMeetingsAreTheNewestHundred) {
  for (int i = 0; i < 105; ++i) meeting({.id = fmt::format("m{:03}", i), .date = at(-std::chrono::minutes(i + 1))});
  const Json listed = value("list_recent_meetings");
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_EQ(listed.front()["id"], "m000");
  EXPECT_EQ(listed.back()["id"], "m099");
  exec("UPDATE meetings SET status = NULL WHERE id = 'm050'");
  EXPECT_EQ(error("list_recent_meetings"), "Invalid column type Null at index: 4, name: status");
}

}  // namespace
}  // namespace quil::mcp
