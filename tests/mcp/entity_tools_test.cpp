// find_profiles and find_companies: the search, the meetings behind each
// hit, the company domains, and that nothing in the trash counts or shows.
#include <random>

#include "mcp/entity_tools.hpp"
#include "mcp_fixture.hpp"

namespace quil::mcp {
namespace {

class EntityToolsTest : public McpStoreTest {
 protected:
  void entity(std::string_view id, std::string_view name, std::string_view type,
              std::optional<std::string_view> aliases = std::nullopt, std::optional<std::string_view> role = std::nullopt) {
    auto done = writer_.execute("INSERT INTO entities (id, name, entity_type, role, aliases) VALUES (?1, ?2, ?3, ?4, ?5)",
                                id, name, type, role, aliases);
    if (!done) ADD_FAILURE() << done.error().message();
  }
  void mention(std::string_view entity_id, std::string_view meeting_id, int times = 1) {
    for (int i = 0; i < times; ++i) {
      auto done = writer_.execute("INSERT INTO entity_mentions (entity_id, meeting_id) VALUES (?1, ?2)", entity_id, meeting_id);
      if (!done) ADD_FAILURE() << done.error().message();
    }
  }
  void emails(std::string_view meeting_id, std::string_view list) {
    auto done = writer_.execute("UPDATE meetings SET attendee_emails = ?1 WHERE id = ?2", list, meeting_id);
    if (!done) ADD_FAILURE() << done.error().message();
  }
  // What a store met for the first time answers.
  Json fresh_answer(std::string_view tool, std::string_view query) {
    Store fresh(path(), secret_store_);
    return handle_tools_call(fresh, {{"name", tool}, {"arguments", {{"query", query}}}});
  }
  std::vector<std::string> profiles(const Json& query, const Json& limit = nullptr) {
    Json args = {{"query", query}};
    if (!limit.is_null()) args["limit"] = limit;
    return ids_of(value("find_profiles", args));
  }
};

TEST_F(EntityToolsTest, MentionsAndMeetingsCountOnlyWhatIsNotInTheTrash) {
  meeting({.id = "m1", .title = "一", .date = "2025-03-01T09:00:00+00:00"});
  meeting({.id = "m2", .title = "二", .date = "2025-03-02T09:00:00+00:00", .duration_sec = 60});
  meeting({.id = "m3", .title = "三", .date = "2025-03-03T09:00:00+00:00"});
  entity("sato", "佐藤", "person", R"(["サトウ"])", "営業");
  mention("sato", "m1", 4);
  mention("sato", "m2", 4);
  mention("sato", "m3", 4);
  trash("m3");
  entity("secret", "佐藤の上司", "person");
  mention("secret", "m3");  // known only from a meeting in the trash
  entity("quiet", "佐藤二郎", "person");  // never mentioned

  const std::string text = call("find_profiles", {{"query", "佐藤"}})["content"][0]["text"];
  const Json hits = Json::parse(text);
  EXPECT_EQ(ids_of(hits), (std::vector<std::string>{"sato", "quiet"}));
  EXPECT_EQ(hits[0]["mention_count"], 8);
  EXPECT_EQ(hits[0]["meeting_count"], 2);
  EXPECT_EQ(ids_of(hits[0]["recent_meetings"]), (std::vector<std::string>{"m2", "m1"}));
  EXPECT_EQ(compact_json(hits[0]["recent_meetings"][0]),
            R"({"date":"2025-03-02T09:00:00+00:00","duration_sec":60,"id":"m2","participants":null,"status":"ready","title":"二"})");
  EXPECT_LT(text.find("\"aliases\""), text.find("\"meeting_count\""));  // keys in byte order
  EXPECT_LT(text.find("\"mention_count\""), text.find("\"recent_meetings\""));
  EXPECT_FALSE(hits[0].contains("domains"));
  EXPECT_EQ(hits[0]["role"], "営業");
  EXPECT_EQ(hits[1]["mention_count"], 0);
  EXPECT_EQ(hits[1]["recent_meetings"], Json::array());
}

TEST_F(EntityToolsTest, RecentMeetingsAreTheFiveNewestLiveOnes) {
  entity("p", "山田", "person");
  for (int i = 0; i < 9; ++i) {
    const std::string id = fmt::format("m{}", i);
    meeting({.id = id, .date = fmt::format("2025-03-0{}T09:00:00+00:00", i + 1)});
    mention("p", id, 2);
  }
  meeting({.id = "broken", .date = "2025-03-10T09:00:00+00:00"});
  exec("UPDATE meetings SET status = NULL WHERE id = 'broken'");
  mention("p", "broken");
  const Json hit = value("find_profiles", {{"query", "山田"}})[0];
  EXPECT_EQ(hit["meeting_count"], 9);
  EXPECT_EQ(hit["mention_count"], 19);
  EXPECT_EQ(ids_of(hit["recent_meetings"]), (std::vector<std::string>{"m8", "m7", "m6", "m5", "m4"}));
}

// The newest five are picked while the meetings are read, so they must
// come out as SQLite orders the keys: a NULL date falls back to the
// creation time, numbers sort before texts and texts before blobs, and
// meetings of equal key keep the order of their ids. (A date that is not
// text makes the row no summary at all; a creation time of any kind is a
// key.) Each round stores another mix; the oracle is the store's ORDER BY.
TEST_F(EntityToolsTest, RecentMeetingsFollowTheStoreOrderOfMixedKeys) {
  const std::vector<std::string> dates = {"NULL", "NULL", "'2025-03-01'", "'2025-03-01'", "'2025-02-28T23:00:00+09:00'",
                                          "''",   "'2025-03-01 '", "20250301", "x'01'"};
  const std::vector<std::string> created = {"'2025-01-01'", "'2025-01-02'", "'2025-01-02'", "7", "7.5", "-3", "x'00'"};
  entity("p", "山田", "person");
  std::mt19937 rng(20251217);
  for (int round = 0; round < 16; ++round) {
    exec("DELETE FROM entity_mentions; DELETE FROM meetings");
    for (int i = 0; i < 14; ++i) {
      const std::string id = fmt::format("m{:02}", (i * 5 + round) % 14);  // ids not in insertion order
      meeting({.id = id});
      exec(fmt::format("UPDATE meetings SET date = {}, created_at = {} WHERE id = '{}'", dates[rng() % dates.size()],
                       created[rng() % created.size()], id));
      mention("p", id, 1 + static_cast<int>(rng() % 2));
      if (rng() % 6 == 0) trash(id);
    }
    const auto expected = quil::testing::column(
        writer_,
        "SELECT m.id FROM meetings m WHERE m.deleted_at IS NULL AND typeof(m.date) IN ('text', 'null') "
        "AND m.id IN (SELECT meeting_id FROM entity_mentions) "
        "ORDER BY COALESCE(m.date, m.created_at) DESC, m.id LIMIT 5");
    const Json hit = value("find_profiles", {{"query", "山田"}})[0];
    EXPECT_EQ(ids_of(hit["recent_meetings"]), expected) << "round " << round;
  }
}

// Entities whose every mention is in the trash leave the list after the
// limit has been applied to the ranking, as the ranking saw them.
TEST_F(EntityToolsTest, TrashOnlyEntitiesLeaveAfterTheLimit) {
  meeting({.id = "live"});
  meeting({.id = "gone"});
  trash("gone");
  entity("a", "田中A", "person");
  entity("b", "田中B", "person");  // ranks with the never mentioned, before it in the table
  entity("q", "田中Q", "person");
  mention("a", "live", 3);
  mention("b", "gone", 5);
  EXPECT_EQ(profiles("田中", 2), (std::vector<std::string>{"a"}));
  EXPECT_EQ(profiles("田中", 3), (std::vector<std::string>{"a", "q"}));
}

TEST_F(EntityToolsTest, QueriesMatchNamesAndAliasesAsPatterns) {
  entity("a", "Alice", "person", R"(["アリス"])");
  entity("b", "Bob", "person", "[]");
  entity("c", "Carol", "company");
  entity("d", "Dave", "Person");
  struct Case {
    Json query;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"alice", {"a"}},  {"リス", {"a"}},       {"%", {"a", "b"}}, {"B_b", {"b"}},     {"\"", {"a"}},
      {"Carol", {}},     {"Dave", {}},          {"  ", {}},        {"", {}},           {nullptr, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(profiles(c.query), c.ids) << c.query.dump();
  EXPECT_EQ(ids_of(value("find_companies", {{"query", "car"}})), std::vector<std::string>{"c"});
}

TEST_F(EntityToolsTest, LimitsAreClampedToOneThroughFifty) {
  for (int i = 0; i < 60; ++i) entity(fmt::format("p{:02}", i), fmt::format("社員{}", i), "person");
  struct Case {
    Json limit;
    size_t count;
  };
  const Case cases[] = {{nullptr, 20}, {0, 1}, {-4, 1}, {100, 50}, {7, 7}, {7.0, 20}};
  for (const Case& c : cases) EXPECT_EQ(profiles("社員", c.limit).size(), c.count) << c.limit.dump();
}

TEST_F(EntityToolsTest, CompanyDomainsComeFromLiveMeetingsAttendees) {
  exec("INSERT INTO users (id, email) VALUES ('me', ' Me@Quil.Example ')");
  meeting({.id = "m1"});
  meeting({.id = "m2"});
  meeting({.id = "gone"});
  emails("m1", " Tanaka@ACME.example , sato@gmail.com,me2@quil.example,,broken, x@");
  emails("m2", "yamada@acme.example;  , suzuki@Partner.Example, p@proton.me, q@protonmail.com");
  emails("gone", "boss@secret.example");
  trash("gone");
  entity("acme", "ACME", "company");
  mention("acme", "m1");
  mention("acme", "m2");
  mention("acme", "gone");
  entity("empty", "ACME Labs", "company");
  const Json hits = value("find_companies", {{"query", "acme"}});
  ASSERT_EQ(ids_of(hits), (std::vector<std::string>{"acme", "empty"}));
  EXPECT_EQ(hits[0]["domains"], Json::parse(R"(["acme.example","acme.example;","partner.example"])"));
  EXPECT_EQ(hits[1]["domains"], Json::array());
}

TEST_F(EntityToolsTest, CompanyDomainsOfOddAttendeeLists) {
  meeting({.id = "m1"});
  meeting({.id = "m2"});
  meeting({.id = "gone"});
  emails("m1", "Yamada@\u00c9COLE.Example, \uff21@\uff33\uff28\uff2f\uff30.\uff2a\uff30");  // lower-cased in full
  emails("m2", "kato@NoStatus.example");
  exec("UPDATE meetings SET status = NULL WHERE id = 'm2'");  // no summary, still its attendees
  exec("UPDATE meetings SET attendee_emails = x'00' WHERE id = 'gone'");
  trash("gone");
  entity("co", "Odd Co", "company");
  for (const char* id : {"m1", "m2", "gone"}) mention("co", id);

  Json hit = value("find_companies", {{"query", "odd"}})[0];
  EXPECT_EQ(hit["meeting_count"], 1);
  EXPECT_EQ(hit["domains"], Json::parse(R"(["nostatus.example","\u00e9cole.example","\uff53\uff48\uff4f\uff50.\uff4a\uff50"])"));

  // A live meeting's list that is not text leaves the domains untold.
  exec("UPDATE meetings SET attendee_emails = x'00' WHERE id = 'm1'");
  hit = value("find_companies", {{"query", "odd"}})[0];
  EXPECT_FALSE(hit.contains("domains"));
  EXPECT_EQ(hit["meeting_count"], 1);
}

// The server keeps what it read of each hit's meetings between calls; every
// commit the application makes meanwhile must show in the next answer just
// as a server started afresh would give it.
TEST_F(EntityToolsTest, AnswersFollowTheApplicationsWritesBetweenCalls) {
  meeting({.id = "m1", .title = "定例", .date = "2025-03-01T09:00:00+00:00"});
  meeting({.id = "m2", .title = "商談", .date = "2025-03-02T09:00:00+00:00"});
  meeting({.id = "m3", .title = "報告", .date = "2025-03-03T09:00:00+00:00"});
  emails("m1", "a@acme.example");
  emails("m2", "b@beta.example");
  entity("acme", "ACME", "company");
  entity("kato", "加藤", "person");
  for (const char* id : {"m1", "m2"}) {
    mention("acme", id);
    mention("kato", id);
  }
  struct Change {
    const char* what;
    const char* sql;
  };
  const Change changes[] = {
      {"nothing", "SELECT 1"},
      {"a meeting renamed", "UPDATE meetings SET title = '新しい題' WHERE id = 'm2'"},
      {"a meeting trashed", "UPDATE meetings SET deleted_at = '2025-04-01T00:00:00+00:00' WHERE id = 'm1'"},
      {"a meeting restored", "UPDATE meetings SET deleted_at = NULL WHERE id = 'm1'"},
      {"a new mention", "INSERT INTO entity_mentions (entity_id, meeting_id) VALUES ('acme', 'm3'), ('kato', 'm3')"},
      {"an attendee added", "UPDATE meetings SET attendee_emails = 'c@gamma.example' WHERE id = 'm3'"},
      {"the user's own domain", "INSERT INTO users (id, email) VALUES ('me', 'me@beta.example')"},
      {"a mention removed", "DELETE FROM entity_mentions WHERE meeting_id = 'm2'"},
  };
  for (const Change& change : changes) {
    exec(change.sql);
    for (const auto& [tool, query] : {std::pair{"find_companies", "acme"}, std::pair{"find_profiles", "加藤"}}) {
      const Json kept = call(tool, {{"query", query}});
      EXPECT_EQ(kept, fresh_answer(tool, query)) << change.what << ", " << tool;
      EXPECT_EQ(call(tool, {{"query", query}}), kept) << change.what << ", " << tool << " asked again";
    }
  }
  // What the last answers showed, so the comparisons above compared something.
  const Json hit = value("find_companies", {{"query", "acme"}})[0];
  EXPECT_EQ(hit["meeting_count"], 2);
  EXPECT_EQ(hit["domains"], Json::parse(R"(["acme.example","gamma.example"])"));
  EXPECT_EQ(ids_of(hit["recent_meetings"]), (std::vector<std::string>{"m3", "m1"}));
}

// The meetings the warm-up reads ahead for the most mentioned entities
// answer as a search that reads them itself, after each kind of write, for
// entities it read ahead and for those past its count.
TEST_F(EntityToolsTest, MeetingsReadAheadAnswerAsASearchReadingThemItself) {
  meeting({.id = "m1", .title = "定例", .date = "2025-03-01T09:00:00+00:00"});
  meeting({.id = "m2", .title = "商談", .date = "2025-03-02T09:00:00+00:00"});
  emails("m1", "a@acme.example");
  emails("m2", "b@beta.example");
  entity("acme", "ACME", "company");
  entity("acme-east", "ACME East", "company");
  entity("kato", "加藤", "person");
  entity("kato-j", "加藤 次郎", "person");
  mention("acme", "m1", 3);
  mention("acme-east", "m2");
  mention("kato", "m1", 2);
  mention("kato-j", "m2");
  const char* changes[] = {
      "SELECT 1",
      "UPDATE meetings SET title = '新しい題' WHERE id = 'm1'",
      "UPDATE meetings SET deleted_at = '2025-04-01T00:00:00+00:00' WHERE id = 'm1'",
      "INSERT INTO entity_mentions (entity_id, meeting_id) VALUES ('acme-east', 'm2'), ('acme-east', 'm2')",
      "UPDATE meetings SET attendee_emails = 'c@gamma.example' WHERE id = 'm2'",
  };
  for (size_t ahead : {size_t{1}, size_t{50}}) {
    for (const char* change : changes) {
      exec(change);
      // A search after the change reads its hits before the read-ahead does.
      EXPECT_EQ(call("find_profiles", {{"query", "次郎"}}), fresh_answer("find_profiles", "次郎")) << change;
      auto conn = store_.connection();
      ASSERT_TRUE(conn) << conn.error();
      keep_entity_copy(conn->get(), ahead);
      store_.end_request();
      for (const auto& [tool, query] : {std::pair{"find_companies", "acme"}, std::pair{"find_profiles", "加藤"}}) {
        EXPECT_EQ(call(tool, {{"query", query}}), fresh_answer(tool, query)) << change << ", " << tool << ", " << ahead;
      }
    }
  }
  EXPECT_EQ(ids_of(value("find_companies", {{"query", "acme"}})), (std::vector<std::string>{"acme-east"}));
}

// The read-ahead reads every entity's meetings in one pass over the
// meetings and the mentions rather than entity by entity; whatever the rows
// hold, each entity must come out as its own read makes it: keys of every
// kind and equal keys, a meeting mentioned twice, mentions of trashed,
// missing or unnamed meetings, a meeting with a blob id, rows that are no
// summary, and attendee lists that are missing or not text.
TEST_F(EntityToolsTest, MeetingsReadAheadInOnePassAnswerAsEachEntitysOwnRead) {
  const std::vector<std::string> dates = {"NULL", "'2025-03-01'", "'2025-03-01'", "'2025-02-28T23:00:00+09:00'", "20250301"};
  const std::vector<std::string> created = {"'2025-01-01'", "'2025-01-02'", "7", "x'00'"};
  const std::vector<std::string> lists = {"'a@acme.example, b@Beta.Example'", "'c@gmail.com'", "NULL", "x'00'",
                                          "'d@acme.example'"};
  const char* people[] = {"p1", "p2", "p3"};
  const char* companies[] = {"c1", "c2"};
  for (const char* id : people) entity(id, fmt::format("山田{}", id), "person");
  for (const char* id : companies) entity(id, fmt::format("Acme {}", id), "company");
  std::mt19937 rng(20251229);
  for (int round = 0; round < 12; ++round) {
    exec("DELETE FROM entity_mentions; DELETE FROM meetings");
    for (int i = 0; i < 12; ++i) {
      const std::string id = fmt::format("m{:02}", (i * 7 + round) % 12);
      meeting({.id = id});
      exec(fmt::format("UPDATE meetings SET date = {}, created_at = {}, attendee_emails = {} WHERE id = '{}'",
                       dates[rng() % dates.size()], created[rng() % created.size()], lists[rng() % lists.size()], id));
      if (rng() % 7 == 0) exec(fmt::format("UPDATE meetings SET status = NULL WHERE id = '{}'", id));
      if (rng() % 6 == 0) trash(id);
      for (const char* who : people) {
        if (rng() % 2 == 0) mention(who, id, 1 + static_cast<int>(rng() % 2));
      }
      mention(companies[rng() % 2], id);
    }
    meeting({.id = "blob"});
    exec("UPDATE meetings SET id = x'626c6f62' WHERE id = 'blob';"
         "INSERT INTO entity_mentions (entity_id, meeting_id) VALUES ('p1', x'626c6f62'), ('c1', x'626c6f62'),"
         " ('p2', 'missing'), ('c2', NULL), ('p3', 'blob')");
    auto conn = store_.connection();
    ASSERT_TRUE(conn) << conn.error();
    keep_entity_copy(conn->get(), 50);
    store_.end_request();
    for (const auto& [tool, query] : {std::pair{"find_profiles", "山田"}, std::pair{"find_companies", "acme"}}) {
      EXPECT_EQ(call(tool, {{"query", query}}), fresh_answer(tool, query)) << "round " << round << ", " << tool;
    }
  }
  // What the last round showed, so the comparisons above compared something.
  EXPECT_EQ(value("find_profiles", {{"query", "山田"}}).size(), 3u);
}

}  // namespace
}  // namespace quil::mcp
