#include "calendar/context.hpp"

#include <gtest/gtest.h>

#include "audit/audit.hpp"
#include "calendar/cache.hpp"
#include "util/json.hpp"
#include "util/time.hpp"
#include "support/log_capture.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "util/utf8.hpp"

namespace quil::calendar {
namespace {

using quil::testing::column;
using quil::testing::exec;

class SkipReasonsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(audit::create_audit_table(conn_)); }
  std::vector<std::string> audit_rows() {
    return column(conn_, "SELECT action || ' ' || resource_type || ' ' || resource_id || ' ' || details FROM audit_log");
  }
  quil::testing::TempDir dir_;
  db::Connection conn_ = quil::testing::open_store(dir_.path());
};

TEST_F(SkipReasonsTest, OptOutsAndSensitiveTitlesSkipAndAreAudited) {
  exec(conn_, "INSERT INTO calendar_event_optout (event_id, reason, decided_at) VALUES ('ev-out', NULL, 'now')");
  struct Case {
    const char* name;
    std::string event_id, title, pattern;
    bool skip;
    std::vector<std::string> audited;
  } cases[] = {
      {"opted out, even without a pattern", "ev-out", "週次定例", "", true,
       {R"(calendar_context_skipped calendar_event ev-out {"event_id":"ev-out","reason":"user_optout"})"}},
      {"no pattern: the title is not looked at", "ev-1", "人事 面談", "", false, {}},
      {"pattern matches anywhere in the title", "ev-2", R"(12"秘 会議)", R"(\d+"秘)", true,
       {R"(calendar_context_skipped calendar_event ev-2 {"event_id":"ev-2","reason":"regex_match","pattern":"\\d+\"秘"})"}},
      {"pattern is case-sensitive", "ev-3", "Secret plan", "secret", false, {}},
      {"a pattern that does not compile never blocks", "ev-4", "面談(", "面談(", false,
       {R"(calendar_context_skipped calendar_event ev-4 {"event_id":"ev-4","reason":"regex_invalid","pattern":"面談(","error":"missing ): 面談("})"}},
  };
  for (const auto& c : cases) {
    exec(conn_, "DELETE FROM audit_log");
    quil::testing::LogCapture logs("quil::calendar");
    EXPECT_EQ(evaluate_skip_reasons(conn_, CalendarEvent{.id = c.event_id, .title = c.title}, c.pattern), c.skip)
        << c.name;
    EXPECT_EQ(audit_rows(), c.audited) << c.name;
    EXPECT_EQ(logs.contains("invalid sensitive_regex"), c.name == std::string_view(cases[4].name)) << c.name;
  }
}

TEST_F(SkipReasonsTest, AnUnreadableOptOutTableCountsAsNoOptOut) {
  exec(conn_, "DROP TABLE calendar_event_optout");
  quil::testing::LogCapture logs("quil::calendar");
  EXPECT_FALSE(evaluate_skip_reasons(conn_, CalendarEvent{.id = "ev", .title = "t"}, ""));
  EXPECT_TRUE(logs.contains("calendar context: optout check failed for ev: database error: optout check failed:"));
}

Attendee context_person(std::string name, AttendeeRole role, ResponseStatus response) {
  return {.email = name + "@example.com", .display_name = name, .role = role, .response_status = response};
}

EventContext context_weekly() {
  EventContext c;
  c.event = CalendarEvent{.id = "ev", .title = "週次定例", .start = "2025-03-04T10:00:00+09:00",
                          .end = "2025-03-04T11:00:00+09:00"};
  return c;
}

TEST(AssembleContextString, SectionsLabelsAndPlaceholders) {
  EventContext c = context_weekly();
  c.event.attendees = {context_person("sato", AttendeeRole::Required, ResponseStatus::Tentative),
                       context_person("boss", AttendeeRole::Organizer, ResponseStatus::Accepted),
                       {.email = "anon@example.com", .display_name = "", .role = AttendeeRole::Optional}};
  c.agenda_summary = "予算の確認";
  std::vector<MinuteRef> minutes = {{"m-1", "2025-02-25", "前回", "決定事項あり"}};
  EXPECT_EQ(assemble_context_string(c, 500, 20, minutes),
            "## 会議コンテキスト (Calendar 連携)\n\n"
            "### 基本情報\n\n- タイトル: 週次定例\n- 開始: 2025-03-04T10:00:00+09:00 - 終了: 2025-03-04T11:00:00+09:00\n"
            "- 主催: boss@example.com\n\n"
            "### 参加者\n\n- sato [必須、未定]\n- boss [主催、出席]\n-  [任意、未回答]\n\n"
            "### アジェンダ\n\n予算の確認\n\n"
            "### 過去 minutes (関連 1 件、 古い順)\n\n1. [2025-02-25] 前回: 決定事項あり\n");

  auto bare = assemble_context_string(context_weekly(), 500, 20, {});
  ASSERT_TRUE(bare);
  EXPECT_NE(bare->find("- 主催: (不明)\n"), std::string::npos);
  EXPECT_NE(bare->find("### 参加者\n\n\n\n### アジェンダ\n\n(なし)\n\n### 過去 minutes (関連 0 件、 古い順)\n\n(なし)\n"),
            std::string::npos)
      << *bare;
}

TEST(AssembleContextString, AttendeeAndAgendaLimits) {
  EventContext c = context_weekly();
  for (int i = 0; i < 25; ++i) c.event.attendees.push_back(context_person("p" + std::to_string(i), AttendeeRole::Required, ResponseStatus::Accepted));
  c.agenda_summary = std::string();
  for (int i = 0; i < 600; ++i) c.agenda_summary->append("議");
  auto block = assemble_context_string(c, 500, 20, {});
  ASSERT_TRUE(block);
  EXPECT_NE(block->find("- p19 [必須、出席]\n- (他 5 名)\n\n"), std::string::npos);
  EXPECT_EQ(block->find("- p20 "), std::string::npos);
  std::string agenda(block->substr(block->find("### アジェンダ\n\n") + std::string("### アジェンダ\n\n").size()));
  EXPECT_EQ(util::utf8_length(agenda.substr(0, agenda.find('\n'))), 500u);
}

// A block over 4000 characters sheds, in turn: all related minutes but the
// first; attendees neither organising nor accepted (and response labels);
// agenda text beyond 200 characters; then itself.
TEST(AssembleContextString, FallbacksShrinkTheBlockStepByStep) {
  auto text_of = [](size_t n) { return std::string(n, 'x'); };
  auto minutes = [&](size_t summary) {
    return std::vector<MinuteRef>{{"m-1", "d1", "first", text_of(summary)}, {"m-2", "d2", "second", text_of(summary)}};
  };
  auto with_attendees = [&](size_t declined, size_t accepted_name) {
    EventContext c = context_weekly();
    c.event.attendees.push_back(context_person("boss", AttendeeRole::Organizer, ResponseStatus::NeedsAction));
    for (size_t i = 0; i < declined; ++i) {
      c.event.attendees.push_back(context_person(text_of(150) + std::to_string(i), AttendeeRole::Required, ResponseStatus::Declined));
    }
    c.event.attendees.push_back(context_person(text_of(accepted_name), AttendeeRole::Optional, ResponseStatus::Accepted));
    c.agenda_summary = text_of(500);
    return c;
  };
  quil::testing::LogCapture logs("quil::calendar");

  auto one_minute = assemble_context_string(with_attendees(0, 10), 500, 20, minutes(2000));
  ASSERT_TRUE(one_minute);
  EXPECT_NE(one_minute->find("(関連 1 件、 古い順)\n\n1. [d1] first: "), std::string::npos);
  EXPECT_EQ(one_minute->find("second"), std::string::npos);
  EXPECT_NE(one_minute->find("[任意、出席]"), std::string::npos) << "attendees untouched at this step";

  auto accepted_only = assemble_context_string(with_attendees(18, 10), 500, 20, minutes(1000));
  ASSERT_TRUE(accepted_only);
  EXPECT_NE(accepted_only->find("### 参加者\n\n- boss [主催]\n- xxxxxxxxxx [任意]\n\n"), std::string::npos);
  EXPECT_NE(accepted_only->find(text_of(500)), std::string::npos) << "agenda untouched at this step";

  auto short_agenda = assemble_context_string(with_attendees(18, 2400), 500, 20, minutes(1000));
  ASSERT_TRUE(short_agenda);
  EXPECT_NE(short_agenda->find("### アジェンダ\n\n" + text_of(200) + "\n\n"), std::string::npos);
  EXPECT_LE(util::utf8_length(*short_agenda), kContextMaxChars);

  EXPECT_FALSE(logs.contains("exceeded 4000 chars"));
  EXPECT_EQ(assemble_context_string(with_attendees(0, 4000), 500, 20, {}), std::nullopt);
  EXPECT_TRUE(logs.contains("calendar context: context for event '週次定例' exceeded 4000 chars after all fallbacks — skipping"));
}

TEST_F(SkipReasonsTest, AuditDetailsAreOneLineOfJsonWhateverTheIdAndPatternHold) {
  const std::string id = "ev\"1\\\n";
  const std::string pattern = "秘\"\\d\n?";
  exec(conn_, "DELETE FROM audit_log");
  EXPECT_TRUE(evaluate_skip_reasons(conn_, CalendarEvent{.id = id, .title = "極秘\"7 面談"}, pattern));
  EXPECT_FALSE(evaluate_skip_reasons(conn_, CalendarEvent{.id = id, .title = "t"}, "a\"(\\"));
  auto details = column(conn_, "SELECT details FROM audit_log ORDER BY rowid");
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0], R"({"event_id":"ev\"1\\\n","reason":"regex_match","pattern":"秘\"\\d\n?"})");
  EXPECT_EQ(details[1], R"({"event_id":"ev\"1\\\n","reason":"regex_invalid","pattern":"a\"(\\",)"
                        R"("error":"trailing \\"})");
  EXPECT_EQ(column(conn_, "SELECT resource_id FROM audit_log"), (std::vector<std::string>{id, id}));
  for (const auto& d : details) {
    auto parsed = util::parse_json(d);
    ASSERT_TRUE(parsed) << d;
    EXPECT_EQ((*parsed)["event_id"], id);
  }
}

TEST(SensitivePattern, RefusedWithTheEnginesReasonAndLimitedInSize) {
  struct Case {
    const char* pattern;
    std::optional<std::string> error;
  } cases[] = {
      {"", std::nullopt},
      {"人事|評価\\p{Nd}+", std::nullopt},
      {"面談(", "missing ): 面談("},
      {"(a)\\1", "invalid escape sequence: \\1"},
      {"(\\pL{1000}){1000}", "invalid repetition size: {1000}"},
      {"[\\pL\\pN]{900}[\\pL\\pN]{900}[\\pL\\pN]{900}", "pattern too large - compile failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(sensitive_pattern_error(c.pattern), c.error) << c.pattern;
}

TEST(AssembleContextString, RelatedMinutesAreListedOldestFirst) {
  std::vector<MinuteRef> by_relevance = {{"m-new", "2025-03-01T09:00:00Z", "新", "s"},
                                         {"m-undated", "(日付不明)", "不明", "s"},
                                         {"m-old", "2025-01-10T09:00:00+09:00", "古", "s"},
                                         {"m-mid", "2025-02-28T23:00:00-05:00", "中", "s"}};  // 1 March 04:00 UTC
  auto block = assemble_context_string(context_weekly(), 500, 20, by_relevance);
  ASSERT_TRUE(block);
  EXPECT_NE(block->find("1. [2025-01-10T09:00:00+09:00] 古: s\n2. [2025-02-28T23:00:00-05:00] 中: s\n"
                        "3. [2025-03-01T09:00:00Z] 新: s\n4. [(日付不明)] 不明: s\n"),
            std::string::npos)
      << *block;
}

// A calendar source with a fixed answer for the active event and the
// contexts it can give.
class FixedSource : public CalendarProvider {
 public:
  CalendarResult<std::optional<CalendarEvent>> active = std::optional<CalendarEvent>();
  std::vector<CalendarEvent> known;
  CalendarResult<std::vector<CalendarEvent>> list_events_today() const override { return known; }
  CalendarResult<std::optional<CalendarEvent>> find_active_event(std::chrono::system_clock::time_point) const override {
    return active;
  }
};

class BuildContextTest : public SkipReasonsTest {
 protected:
  static std::chrono::system_clock::time_point at() {
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(*util::parse_rfc3339("2025-03-04T10:00:30+09:00"));
  }
  std::optional<std::string> build(const FixedSource& source, std::string_view pattern = "",
                                   const StoreOpener* open_store = nullptr, const TextEmbedder* embed = nullptr) {
    return build_calendar_context_string(source, quil::testing::open_store(dir_.path()), at(), pattern, open_store,
                                         embed, true);
  }
  static CalendarEvent weekly(std::string id) {
    return CalendarEvent{.id = std::move(id), .title = "週次定例", .description = "予算",
                         .start = "2025-03-04T10:00:00+09:00", .end = "2025-03-04T11:00:00+09:00"};
  }
};

TEST_F(BuildContextTest, TheSourcesEventElseTheCachedOneGivesTheBlock) {
  ASSERT_TRUE(upsert_event(conn_, "google", weekly("cached"), at() - std::chrono::hours(24)));
  struct Case {
    const char* name;
    CalendarResult<std::optional<CalendarEvent>> active;
    std::vector<CalendarEvent> known;
    std::optional<std::string> title_line;
    const char* log;
  } cases[] = {
      {"the source's event", std::optional(weekly("live")), {weekly("live")}, "- タイトル: 週次定例\n", nullptr},
      {"source finds nothing: the cache's", std::optional<CalendarEvent>(), {weekly("cached")}, "- タイトル: 週次定例\n", nullptr},
      {"source fails: the cache's", std::unexpected(CalendarError{CalendarError::Kind::Api, 500, "down"}),
       {weekly("cached")}, "- タイトル: 週次定例\n", "calendar context: find_active_event failed: API error (500): down"},
      {"no context for the event: no block", std::optional(weekly("live")), {}, std::nullopt,
       "calendar context: get_event_context failed for live: unknown error: event live not found"},
  };
  for (const auto& c : cases) {
    quil::testing::LogCapture logs("quil::calendar");
    FixedSource source;
    source.active = c.active;
    source.known = c.known;
    auto block = build(source);
    EXPECT_EQ(block.has_value(), c.title_line.has_value()) << c.name;
    if (block) {
      EXPECT_NE(block->find(*c.title_line + "- 開始: 2025-03-04T10:00:00+09:00"), std::string::npos) << c.name;
    }
    if (block) {
      EXPECT_NE(block->find("### アジェンダ\n\n予算\n"), std::string::npos) << c.name;
    }
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log)) << c.name;
    }
  }
}

TEST_F(BuildContextTest, SkippedEventsAndAStoreThatWillNotOpenForMinutes) {
  FixedSource source;
  source.active = std::optional(weekly("ev"));
  source.known = {weekly("ev")};
  EXPECT_EQ(build(source, "定例"), std::nullopt);
  exec(conn_, "INSERT INTO calendar_event_optout (event_id, reason, decided_at) VALUES ('ev', NULL, 'now')");
  EXPECT_EQ(build(source), std::nullopt);
  EXPECT_EQ(audit_rows().size(), 2u);
  exec(conn_, "DELETE FROM calendar_event_optout");

  quil::testing::LogCapture logs("quil::calendar");
  const StoreOpener broken = [] { return std::expected<db::Connection, std::string>(std::unexpected("disk gone")); };
  int embeddings = 0;
  const TextEmbedder embed = [&](std::string_view) -> std::expected<std::vector<float>, std::string> {
    ++embeddings;
    return std::vector<float>(768, 1.0f);
  };
  auto block = build(source, "", &broken, &embed);
  ASSERT_TRUE(block);
  EXPECT_NE(block->find("(関連 0 件、 古い順)\n\n(なし)\n"), std::string::npos);
  EXPECT_TRUE(logs.contains("[context] RAG DB open failed: disk gone; using empty"));
  EXPECT_EQ(embeddings, 0);
}

}  // namespace
}  // namespace quil::calendar
