// Every text argument a client types into a tool, through tools/call: how
// long it may be, and punctuation and operator words taken as plain text.
#include <map>

#include "mcp_fixture.hpp"
#include "util/time.hpp"

namespace quil::mcp {
namespace {

// What each record below holds: the query a client typed, which the minutes
// index would read as syntax if it were handed over as it is. Every term is
// three characters or more, as the minutes index needs.
constexpr std::string_view kLiteral = R"q(Q3? "v2 (draft)" -cost* NEAR(x))q";

// One text argument of one tool, and what its answer shows of the record it
// found (one string per hit).
struct FreeTextArgument {
  const char* tool;
  const char* key;
  std::function<std::string(const Json&)> shown;
};

std::string shown_field(const Json& hit, const char* key) { return hit.at(key).get<std::string>(); }

const FreeTextArgument kFreeTextArguments[] = {
    {"search_meetings", "query",
     [](const Json& h) { return shown_field(h, "meeting_id") + ":" + shown_field(h, "source"); }},
    {"search_action_items", "query", [](const Json& h) { return shown_field(h, "id"); }},
    {"search_action_items", "assignee", [](const Json& h) { return shown_field(h, "id"); }},
    {"search_action_items", "status", [](const Json& h) { return shown_field(h, "id"); }},
    {"list_action_items", "assignee", [](const Json& h) { return shown_field(h, "id"); }},
    {"list_action_items", "company", [](const Json& h) { return shown_field(h, "id"); }},
    {"list_action_items", "status", [](const Json& h) { return shown_field(h, "id"); }},
    {"find_profiles", "query", [](const Json& h) { return shown_field(h, "id"); }},
    {"find_companies", "query", [](const Json& h) { return shown_field(h, "id"); }},
    {"search_calendar", "query", [](const Json& h) { return shown_field(h, "event_id"); }},
};

class McpFreeTextTest : public McpStoreTest {
 protected:
  McpFreeTextTest() {
    const std::string text = "議題: " + std::string(kLiteral) + " について";
    const std::string tomorrow =
        util::to_rfc3339_seconds(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) +
                                 std::chrono::hours(24));
    meeting({.id = "m1", .title = "月次", .date = "2025-03-01T09:00:00+00:00"});
    auto done = writer_.execute("INSERT INTO minutes_fts (meeting_id, title, content) VALUES ('m1', '', ?1)", text);
    if (done) {
      done = writer_.execute(
          "INSERT INTO action_items_tracker (id, meeting_id, meeting_title, assignee, task) "
          "VALUES ('i1', 'm1', '月次', ?1, ?1)",
          text);
    }
    if (done) {
      // list_action_items takes a company by its whole name.
      done = writer_.execute("INSERT INTO entities (id, name, entity_type) VALUES ('p1', ?1, 'person'), "
                             "('c1', ?2, 'company')",
                             text, kLiteral);
    }
    if (done) done = writer_.execute("INSERT INTO entity_mentions (entity_id, meeting_id) VALUES ('c1', 'm1')");
    if (done) {
      done = writer_.execute(
          "INSERT INTO calendar_events_cache (event_id, provider, title, start_at, end_at, attendees_json, cached_at) "
          "VALUES ('ev1', 'google', ?1, ?2, ?2, '[]', '2025-01-01T00:00:00+00:00')",
          text, tomorrow);
    }
    if (!done) ADD_FAILURE() << done.error().message();
  }

  std::vector<std::string> shown(const FreeTextArgument& argument, std::string_view typed) {
    std::vector<std::string> out;
    const Json answer = value(argument.tool, {{argument.key, typed}});
    // A listing answers a page: its items are the hits.
    for (const Json& hit : answer.is_object() ? answer["items"] : answer) out.push_back(argument.shown(hit));
    return out;
  }
};

std::string repeated(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(McpFreeTextTest, EveryTextArgumentRefusesMoreThanAThousandCharacters) {
  const std::string megabyte(1'000'000, 'a');
  const std::string over = repeated("あ", 1001);  // 3,003 bytes: characters count, not bytes
  const std::string full = repeated("あ", 1000);
  for (const FreeTextArgument& argument : kFreeTextArguments) {
    SCOPED_TRACE(std::string(argument.tool) + " " + argument.key);
    EXPECT_EQ(error(argument.tool, {{argument.key, megabyte}}),
              "Search query too long: 1000000 characters, at most 1000 are accepted");
    EXPECT_EQ(error(argument.tool, {{argument.key, over}}),
              "Search query too long: 1001 characters, at most 1000 are accepted");
    const Json served = call(argument.tool, {{argument.key, full}});
    EXPECT_FALSE(served.contains("isError")) << served.dump();
  }
  // The store still answers.
  EXPECT_EQ(shown(kFreeTextArguments[0], "について"), std::vector<std::string>{"m1:notes"});
}

TEST_F(McpFreeTextTest, PunctuationQuotesAndOperatorWordsFindTheirLiteralText) {
  const std::map<std::string, std::vector<std::string>> expected = {
      {"search_meetings", {"m1:notes"}},
      {"search_action_items", {"i1"}},
      {"list_action_items", {"i1"}},
      {"find_profiles", {"p1"}},
      {"find_companies", {"c1"}},
      {"search_calendar", {"ev1"}},
  };
  for (const FreeTextArgument& argument : kFreeTextArguments) {
    if (std::string_view(argument.key) == "status") continue;  // a word from a list, not text to find
    SCOPED_TRACE(std::string(argument.tool) + " " + argument.key);
    EXPECT_EQ(shown(argument, kLiteral), expected.at(argument.tool));
  }
  // Each term alone, as the minutes index must read it: literally.
  for (std::string_view term : {"Q3?", "\"v2 (draft)\"", "-cost*", "NEAR(x)", "(draft)\""}) {
    SCOPED_TRACE(term);
    EXPECT_EQ(shown(kFreeTextArguments[0], term), std::vector<std::string>{"m1:notes"});
  }
}

}  // namespace
}  // namespace quil::mcp
