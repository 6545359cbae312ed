#include "db/preference_accessors.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "action_items/preference_accessors.hpp"
#include "audio/preference_accessors.hpp"
#include "audit/audit.hpp"
#include "calendar/preference_accessors.hpp"
#include "detection/preference_accessors.hpp"
#include "integrations/preference_accessors.hpp"
#include "preferences/preferences.hpp"
#include "prefs_fixture.hpp"
#include "rag/preference_accessors.hpp"
#include "shell/preference_accessors.hpp"
#include "team_share/preference_accessors.hpp"
#include "util/json.hpp"

namespace quil::preferences {
namespace {

using nlohmann::json;
using quil::testing::exec;
using quil::testing::scalar;
using testing::LogCapture;
using testing::PrefsStore;

// Any getter's answer as compact JSON, so one table covers every type.
template <class T>
db::PrefResult<std::string> as_json(db::PrefResult<T> got) {
  if (!got) return std::unexpected(got.error());
  if constexpr (std::is_same_v<T, std::optional<int64_t>>) {
    return *got ? std::to_string(**got) : std::string("null");
  } else {
    return compact_json(json(*got));
  }
}

// The error text, or "" on success.
template <class T>
std::string error_of(const db::PrefResult<T>& result) {
  return result ? std::string() : result.error();
}

struct Accessor {
  const char* getter;
  const char* setter;  // nullptr: no setter; the sample is stored directly
  const char* key;
  std::function<db::PrefResult<std::string>(db::Connection&)> get;
  std::function<db::PrefResult<void>(db::Connection&)> set_sample;
  const char* default_json;
  const char* sample_row;    // the row after the sample is written
  const char* sample_json;   // what the getter answers for it
  const char* odd_row;       // a row of the wrong type or not JSON
  const char* odd_json;      // what the getter answers for it
};

std::vector<Accessor> accessors() {
  using C = db::Connection;
  return {
      {"get_notes_email_enabled", "set_notes_email_enabled", "notes_email_enabled",
       [](C& c) { return as_json(integrations::get_notes_email_enabled(c)); },
       [](C& c) { return integrations::set_notes_email_enabled(c, true); }, "false", "true", "true", R"("true")", "false"},
      {"get_calendar_rag_enabled", nullptr, "calendar_rag_enabled",
       [](C& c) { return as_json(rag::get_calendar_rag_enabled(c)); }, nullptr, "true", "false", "false", "no", "true"},
      {"get_calendar_selected_ids", "set_calendar_selected_ids", "calendar_selected_ids",
       [](C& c) { return as_json(calendar::get_calendar_selected_ids(c)); },
       [](C& c) { return calendar::set_calendar_selected_ids(c, {"cal-1", "仕事"}); }, "[]", R"(["cal-1","仕事"])",
       R"(["cal-1","仕事"])", R"(["cal-1",2])", "[]"},
      {"get_notes_email_recipients", "set_notes_email_recipients", "notes_email_recipients",
       [](C& c) { return as_json(integrations::get_notes_email_recipients(c)); },
       [](C& c) { return integrations::set_notes_email_recipients(c, {" a@example.com ", "b@example.jp"}); }, "[]",
       R"([" a@example.com ","b@example.jp"])", R"([" a@example.com ","b@example.jp"])", R"("a@example.com")", "[]"},
      {"get_notify_action_item_due", nullptr, "notify_action_item_due",
       [](C& c) { return as_json(action_items::get_notify_action_item_due(c)); }, nullptr, "true", "false", "false", "0", "true"},
      {"get_auto_team_share_enabled", nullptr, "auto_team_share_enabled",
       [](C& c) { return as_json(team_share::get_auto_team_share_enabled(c)); }, nullptr, "true", "false", "false", "null",
       "true"},
      {"get_meeting_detect_excluded", "set_meeting_detect_excluded", "meeting_detect_excluded",
       [](C& c) { return as_json(detection::get_meeting_detect_excluded(c)); },
       [](C& c) { return detection::set_meeting_detect_excluded(c, {"zoom.us"}); }, "[]", R"(["zoom.us"])", R"(["zoom.us"])",
       "[zoom", "[]"},
      {"get_calendar_sensitive_regex", "set_calendar_sensitive_regex", "calendar_sensitive_regex",
       [](C& c) { return as_json(calendar::get_calendar_sensitive_regex(c)); },
       [](C& c) { return calendar::set_calendar_sensitive_regex(c, R"(^(人事|1on1)\b)"); }, R"("")", R"("^(人事|1on1)\\b")",
       R"("^(人事|1on1)\\b")", "secret.*", R"("secret.*")"},
      {"get_overdue_last_notified_at", "set_overdue_last_notified_at", "overdue_last_notified_at",
       [](C& c) { return as_json(action_items::get_overdue_last_notified_at(c)); },
       [](C& c) { return action_items::set_overdue_last_notified_at(c, 1735689600); }, "null", "1735689600", "1735689600",
       "yesterday", "null"},
      {"get_virtual_mic_auto_enabled", "set_virtual_mic_auto_enabled", "virtual_mic_auto_enabled",
       [](C& c) { return as_json(audio::get_virtual_mic_auto_enabled(c)); },
       [](C& c) { return audio::set_virtual_mic_auto_enabled(c, true); }, "false", "true", "true", "1", "false"},
      {"get_calendar_default_behavior", "set_calendar_default_behavior", "calendar_default_behavior",
       [](C& c) { return as_json(calendar::get_calendar_default_behavior(c)); },
       [](C& c) { return calendar::set_calendar_default_behavior(c, "never"); }, R"("ask")", R"("never")", R"("never")",
       "always", R"("always")"},
      {"get_notion_auto_post_action_items", "set_notion_auto_post_action_items", "notion_auto_post_action_items",
       [](C& c) { return as_json(integrations::get_notion_auto_post_action_items(c)); },
       [](C& c) { return integrations::set_notion_auto_post_action_items(c, true); }, "false", "true", "true", "[true]", "false"},
      {"get_auto_record_silence_timeout_sec", "set_auto_record_silence_timeout_sec",
       "auto_record_silence_timeout_sec", [](C& c) { return as_json(audio::get_auto_record_silence_timeout_sec(c)); },
       [](C& c) { return audio::set_auto_record_silence_timeout_sec(c, -1); }, "60", "-1", "-1", "30.0", "60"},
  };
}

TEST_F(PrefsStore, EveryAccessorDefaultsRoundTripsAndToleratesOddRows) {
  for (const Accessor& a : accessors()) {
    exec(conn_, "DELETE FROM preferences");
    EXPECT_EQ(a.get(conn_), a.default_json) << a.getter;

    if (a.set_sample) {
      auto written = a.set_sample(conn_);
      ASSERT_TRUE(written) << a.setter << ": " << written.error();
    } else {
      put(a.key, a.sample_row);
    }
    EXPECT_EQ(row(a.key), a.sample_row) << a.getter;
    EXPECT_EQ(a.get(conn_), a.sample_json) << a.getter;

    put(a.key, a.odd_row);
    EXPECT_EQ(a.get(conn_), a.odd_json) << a.getter << " on " << a.odd_row;
  }
}

TEST_F(PrefsStore, EveryAccessorNamesItselfWhenTheStoreFails) {
  exec(conn_, "DROP TABLE preferences");
  for (const Accessor& a : accessors()) {
    EXPECT_EQ(error_of(a.get(conn_)), fmt::format("{} failed: no such table: preferences", a.getter));
    if (a.set_sample) {
      EXPECT_EQ(error_of(a.set_sample(conn_)), fmt::format("{} failed: no such table: preferences", a.setter));
    }
  }
  EXPECT_EQ(error_of(shell::set_floating_bar_position(conn_, "{}")),
            "set_floating_bar_position failed: no such table: preferences");
}

TEST_F(PrefsStore, SyncFlagsAreTrueOnlyForAStoredJsonTrue) {
  struct Case {
    const char* row;  // nullptr: none
    bool expected;
  } cases[] = {{nullptr, false}, {"true", true}, {"false", false}, {R"("true")", false}, {"1", false}};
  for (const auto& c : cases) {
    exec(conn_, "DELETE FROM preferences");
    if (c.row) {
      put("device_sync_enabled", c.row);
      put("sync_e2ee_enabled", c.row);
    }
    EXPECT_EQ(db::get_device_sync_enabled(conn_), c.expected) << (c.row ? c.row : "<none>");
    EXPECT_EQ(db::get_sync_e2ee_enabled(conn_), c.expected) << (c.row ? c.row : "<none>");
  }
  exec(conn_, "DROP TABLE preferences");
  EXPECT_FALSE(db::get_device_sync_enabled(conn_));
  EXPECT_FALSE(db::get_sync_e2ee_enabled(conn_));
}

TEST_F(PrefsStore, RecipientsAreCheckedBeforeAnythingIsWritten) {
  struct Case {
    std::vector<std::string> list;
    const char* error;  // "" when accepted
  } cases[] = {
      {{" a@example.com "}, ""},
      {{"a@b@example.com"}, ""},  // only the first "@" splits
      {{}, ""},
      {{"a@example.com", "nodot@example"}, "invalid email address: nodot@example"},
      {{"@example.com"}, "invalid email address: @example.com"},
      {{"a@.example.com"}, "invalid email address: a@.example.com"},
      {{"a@example.com."}, "invalid email address: a@example.com."},
      {{" a@example.com. "}, "invalid email address:  a@example.com. "},
      {{"plain"}, "invalid email address: plain"},
      {{"   "}, "invalid email address:    "},
  };
  for (const auto& c : cases) {
    exec(conn_, "DELETE FROM preferences");
    auto result = integrations::set_notes_email_recipients(conn_, c.list);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(row("notes_email_recipients"), compact_json(json(c.list)));
      EXPECT_EQ(integrations::get_notes_email_recipients(conn_), c.list);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(row("notes_email_recipients"), std::nullopt) << c.error;
    }
  }
  ASSERT_TRUE(integrations::set_notes_email_recipients(conn_, {}));
  EXPECT_EQ(row("notes_email_recipients"), "[]");
}

TEST_F(PrefsStore, SilenceTimeoutAcceptsOnlyItsChoices) {
  for (int64_t ok : {-1, 30, 60, 120, 300}) {
    ASSERT_TRUE(audio::set_auto_record_silence_timeout_sec(conn_, ok)) << ok;
    EXPECT_EQ(audio::get_auto_record_silence_timeout_sec(conn_), ok);
  }
  for (int64_t bad : {0, 45, -2, 301}) {
    auto result = audio::set_auto_record_silence_timeout_sec(conn_, bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error(), fmt::format("invalid silence_timeout_sec value: {}. Allowed: -1, 30, 60, 120, 300", bad));
  }
  EXPECT_EQ(row("auto_record_silence_timeout_sec"), "300");
}

TEST_F(PrefsStore, FloatingBarPositionMustBeJsonAndReadsBackAsGiven) {
  auto refused = shell::set_floating_bar_position(conn_, "{");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("invalid floating_bar_position json: ")) << refused.error();
  EXPECT_GT(refused.error().size(), std::string_view("invalid floating_bar_position json: ").size());
  EXPECT_EQ(row("floating_bar_position"), std::nullopt);

  const std::string position = R"({ "x": 120, "y": -8 })";
  ASSERT_TRUE(shell::set_floating_bar_position(conn_, position));
  EXPECT_EQ(row("floating_bar_position"), compact_json(json(position)));
  auto prefs = load_preferences(conn_);
  ASSERT_TRUE(prefs) << prefs.error();
  EXPECT_EQ(prefs->floating_bar_position, position);
}

TEST_F(PrefsStore, TypedGettersAndTheRecordReadTheSameRows) {
  ASSERT_TRUE(audit::create_audit_table(conn_));
  ASSERT_TRUE(integrations::set_notes_email_enabled(conn_, true));
  ASSERT_TRUE(calendar::set_calendar_default_behavior(conn_, "always"));
  auto prefs = load_preferences(conn_);
  ASSERT_TRUE(prefs) << prefs.error();
  EXPECT_TRUE(prefs->notes_email_enabled);
  EXPECT_EQ(prefs->calendar_default_behavior, "always");
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM audit_log"), "0");

  // A boolean stored as a string: the getter and the record both fall back.
  put("notes_email_enabled", R"("true")");
  EXPECT_EQ(integrations::get_notes_email_enabled(conn_), false);
  prefs = load_preferences(conn_);
  ASSERT_TRUE(prefs) << prefs.error();
  EXPECT_FALSE(prefs->notes_email_enabled);

  // A bare word: the getter answers the word, the record skips the row.
  put("calendar_default_behavior", "always");
  EXPECT_EQ(calendar::get_calendar_default_behavior(conn_), "always");
  prefs = load_preferences(conn_);
  ASSERT_TRUE(prefs) << prefs.error();
  EXPECT_EQ(prefs->calendar_default_behavior, "ask");
}

struct BootstrapCase {
  const char* e2ee_row;         // nullptr: none
  const char* device_sync_row;  // nullptr: none
  bool has_sync_key;
  const char* e2ee_after;       // nullptr: still none
  const char* logged;           // the info line, or nullptr for silence
};

TEST_F(PrefsStore, BootstrapBackfillsOnlyExistingSyncUsersOnce) {
  const BootstrapCase cases[] = {
      {nullptr, nullptr, false, nullptr, nullptr},
      {nullptr, "false", false, nullptr, nullptr},
      {nullptr, "true", false, "true",
       "info bootstrap_sync_e2ee_default: existing device-sync user detected (device_sync_enabled=true, "
       "has_sync_key=false) — backfilled sync_e2ee_enabled=true"},
      {nullptr, nullptr, true, "true",
       "info bootstrap_sync_e2ee_default: existing device-sync user detected (device_sync_enabled=false, "
       "has_sync_key=true) — backfilled sync_e2ee_enabled=true"},
      {"false", "true", true, "false", nullptr},
      {"true", "true", false, "true", nullptr},
      {R"("odd")", "true", true, R"("odd")", nullptr},
  };
  for (const auto& c : cases) {
    exec(conn_, "DELETE FROM preferences");
    if (c.e2ee_row) put("sync_e2ee_enabled", c.e2ee_row);
    if (c.device_sync_row) put("device_sync_enabled", c.device_sync_row);
    LogCapture log;
    bootstrap_sync_e2ee_default(conn_, c.has_sync_key);
    bootstrap_sync_e2ee_default(conn_, c.has_sync_key);  // a second start-up changes nothing
    EXPECT_EQ(row("sync_e2ee_enabled"), c.e2ee_after ? std::optional<std::string>(c.e2ee_after) : std::nullopt);
    std::string lines = log.text();
    if (c.logged) {
      EXPECT_EQ(lines, std::string(c.logged) + "\n");
    } else {
      EXPECT_EQ(lines, "");
    }
  }
}

TEST_F(PrefsStore, BootstrapFailuresAreOnlyLogged) {
  exec(conn_, "CREATE TRIGGER block_e2ee BEFORE INSERT ON preferences WHEN NEW.key = 'sync_e2ee_enabled' "
              "BEGIN SELECT RAISE(ABORT, 'blocked'); END;");
  {
    LogCapture log;
    bootstrap_sync_e2ee_default(conn_, true);
    EXPECT_EQ(log.text(), "warning bootstrap_sync_e2ee_default: failed to backfill true: Failed to update preference "
                          "sync_e2ee_enabled: blocked\n");
  }
  // When the look-up itself fails, nothing is attempted.
  exec(conn_, "DROP TABLE preferences");
  LogCapture log;
  bootstrap_sync_e2ee_default(conn_, true);
  EXPECT_EQ(log.text(), "warning bootstrap_sync_e2ee_default: could not look up sync_e2ee_enabled, nothing written: "
                        "no such table: preferences\n");
}

}  // namespace
}  // namespace quil::preferences
