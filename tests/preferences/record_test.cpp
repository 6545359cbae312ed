#include <gtest/gtest.h>

#include "preferences/preferences.hpp"
#include "prefs_fixture.hpp"

namespace quil::preferences {
namespace {

using nlohmann::json;
using quil::testing::exec;
using quil::testing::scalar;
using testing::LogCapture;
using testing::PrefsStore;

enum class Kind { Bool, Int, Text, List, OptText };

struct KeyDefault {
  const char* key;
  Kind kind;
  const char* default_json;
};

// Every record key in JSON order with its default, written independently of
// the code under test.
constexpr KeyDefault kDefaults[] = {
    {"notify_recording_start", Kind::Bool, "true"},
    {"notify_notes_ready", Kind::Bool, "true"},
    {"notify_action_item_due", Kind::Bool, "true"},
    {"auto_record_calendar", Kind::Bool, "false"},
    {"auto_record_meeting_apps", Kind::Bool, "false"},
    {"autorecord_consent_seen", Kind::Bool, "false"},
    {"screen_record_enabled", Kind::Bool, "true"},
    {"screen_record_mode", Kind::Text, R"("meeting_window")"},
    {"default_asr_mode", Kind::Text, R"("auto")"},
    {"screen_text_capture_enabled", Kind::Bool, "true"},
    {"audio_retention_days", Kind::Int, "30"},
    {"video_retention_days", Kind::Int, "365"},
    {"video_delete_local_after_upload", Kind::Bool, "false"},
    {"noise_cancellation", Kind::Bool, "true"},
    {"system_audio_enabled", Kind::Bool, "true"},
    {"sidebar_collapsed", Kind::Bool, "false"},
    {"theme", Kind::Text, R"("system")"},
    {"locale", Kind::Text, R"("ja")"},
    {"calendar_enabled", Kind::Bool, "false"},
    {"calendar_default_behavior", Kind::Text, R"("ask")"},
    {"calendar_sensitive_regex", Kind::Text, R"("")"},
    {"meeting_detect_mode", Kind::Text, R"("ask")"},
    {"calendar_rag_enabled", Kind::Bool, "true"},
    {"auto_record_silence_timeout_sec", Kind::Int, "60"},
    {"auto_stop_on_meeting_app_exit", Kind::Bool, "true"},
    {"auto_stop_on_silence", Kind::Bool, "true"},
    {"auto_stop_on_calendar_end", Kind::Bool, "false"},
    {"auto_stop_calendar_grace_sec", Kind::Int, "0"},
    {"auto_stop_countdown_sec", Kind::Int, "10"},
    {"notion_auto_post_action_items", Kind::Bool, "false"},
    {"analytics_enabled", Kind::Bool, "false"},
    {"crash_reports_enabled", Kind::Bool, "true"},
    {"tray_show_meeting_name", Kind::Bool, "true"},
    {"tray_show_no_invitee_events", Kind::Bool, "true"},
    {"weekly_digest_enabled", Kind::Bool, "false"},
    {"device_sync_enabled", Kind::Bool, "false"},
    {"sync_e2ee_enabled", Kind::Bool, "false"},
    {"dictionary_learning_level", Kind::Int, "1"},
    {"mcp_enabled", Kind::Bool, "false"},
    {"notes_email_enabled", Kind::Bool, "false"},
    {"notes_email_recipients", Kind::List, "[]"},
    {"weekly_digest_email_enabled", Kind::Bool, "false"},
    {"weekly_digest_email_weekday", Kind::Int, "4"},
    {"weekly_digest_email_hour", Kind::Int, "17"},
    {"auto_team_share_enabled", Kind::Bool, "true"},
    {"recording_panel_enabled", Kind::Bool, "true"},
    {"floating_bar_position", Kind::Text, R"("")"},
    {"notes_output_language", Kind::OptText, "null"},
};

// A value of the right kind that differs from every default of that kind.
std::string other_value(const KeyDefault& k) {
  switch (k.kind) {
    case Kind::Bool: return std::string(k.default_json) == "true" ? "false" : "true";
    case Kind::Int:
      if (std::string(k.key) == "video_retention_days") return "90";
      return std::string(k.key) == "audio_retention_days" ? "45" : "-7";
    case Kind::Text: return R"("議事録")";
    case Kind::List: return R"(["a@example.com"])";
    case Kind::OptText: return R"("en")";
  }
  return "";
}

struct WrongValue {
  const char* text;
  const char* description;
};

// A valid JSON value of the wrong kind, carrying a marker that must never
// reach the log.
WrongValue wrong_value(Kind kind) {
  switch (kind) {
    case Kind::Bool: return {R"("zq-marker")", "expected a boolean, found a string"};
    case Kind::Int: return {R"("zq-marker")", "expected a signed 64-bit integer, found a string"};
    case Kind::Text: return {R"(["zq-marker"])", "expected a string, found an array"};
    case Kind::List:
      return {R"(["a", {"zq-marker": 1}])",
              "expected an array of strings, found an array holding an object at index 1"};
    case Kind::OptText: return {R"({"zq-marker": true})", "expected a string or null, found an object"};
  }
  return {};
}

std::string field_json(const UserPreferences& prefs, std::string_view key) {
  return to_json(prefs)[std::string(key)].dump();
}

TEST(Defaults, EveryKeyInOrderWithItsDefault) {
  OrderedJson defaults = to_json(UserPreferences{});
  ASSERT_EQ(defaults.size(), std::size(kDefaults));
  size_t i = 0;
  for (const auto& [key, value] : defaults.items()) {
    EXPECT_EQ(key, kDefaults[i].key) << "position " << i;
    EXPECT_EQ(value.dump(), kDefaults[i].default_json) << key;
    ++i;
  }
  EXPECT_EQ(default_screen_record_mode(), "meeting_window");
  EXPECT_FALSE(UserPreferences{}.notes_output_language.has_value());
}

TEST_F(PrefsStore, EmptyTableReadsAsExactlyTheDefaults) {
  put("encryption_enabled", "false");  // another module's key is no field
  auto prefs = load_preferences(conn_);
  ASSERT_TRUE(prefs) << prefs.error();
  EXPECT_EQ(*prefs, UserPreferences{});
}

TEST_F(PrefsStore, EveryKeyWrittenReadsBackAndWrongKindsAreRefused) {
  for (const KeyDefault& k : kDefaults) {
    std::string good = other_value(k);
    auto written = update_single_preference(conn_, k.key, good);
    ASSERT_TRUE(written) << k.key << ": " << written.error();
    auto prefs = load_preferences(conn_);
    ASSERT_TRUE(prefs) << prefs.error();
    EXPECT_EQ(field_json(*prefs, k.key), json::parse(good).dump()) << k.key;

    WrongValue wrong = wrong_value(k.kind);
    auto refused = update_single_preference(conn_, k.key, wrong.text);
    ASSERT_FALSE(refused) << k.key;
    std::string expected = fmt::format("Invalid value type for {}: {}", k.key, wrong.description);
    if (std::string(k.key) == "video_retention_days") {
      expected = std::string("Invalid video_retention_days value: ") + wrong.description;
    } else if (std::string(k.key) == "audio_retention_days") {
      expected = fmt::format("invalid audio_retention_days value: {}. Allowed: -1 (keep forever) or 1 to 36500",
                             wrong.text);
    }
    EXPECT_EQ(refused.error(), CommandError(ErrorKind::InvalidInput, expected));
    EXPECT_EQ(row(k.key), good) << "a refused write changed " << k.key;
  }
}

TEST_F(PrefsStore, StoredValueOfTheWrongKindFallsBackToItsDefaultAlone) {
  for (const KeyDefault& k : kDefaults) {
    exec(conn_, "DELETE FROM preferences");
    WrongValue wrong = wrong_value(k.kind);
    put(k.key, wrong.text);
    // A neighbour that must still load.
    std::string neighbour = std::string(k.key) == "locale" ? "theme" : "locale";
    put(neighbour, R"("zz")");
    LogCapture log;
    for (int read = 0; read < 2; ++read) {  // every later read works too
      auto prefs = load_preferences(conn_);
      ASSERT_TRUE(prefs) << k.key << ": " << prefs.error();
      EXPECT_EQ(field_json(*prefs, k.key), k.default_json) << k.key;
      EXPECT_EQ(field_json(*prefs, neighbour), R"("zz")") << k.key;
    }
    EXPECT_TRUE(log.contains(fmt::format("warning Stored preference {} has the wrong type ({}); using its default", k.key,
                                    wrong.description)))
        << log.text();
    EXPECT_FALSE(log.contains("zq-marker")) << "a stored value reached the log: " << log.text();
  }
}

struct ToleranceCase {
  std::vector<std::pair<const char*, const char*>> rows;
  const char* field;
  const char* expected;  // the field's JSON after loading
  bool warns;
};

TEST_F(PrefsStore, DecodingTolerances) {
  const ToleranceCase cases[] = {
      {{{"locale", R"("en")"}}, "locale", R"("en")", false},
      {{{"locale", "en"}}, "locale", R"("ja")", false},  // not JSON: skipped silently
      {{{"mcp_enabled", R"("true")"}}, "mcp_enabled", "false", true},
      {{{"theme", "null"}}, "theme", R"("system")", true},
      {{{"sidebar_collapsed", "null"}}, "sidebar_collapsed", "false", true},
      {{{"audio_retention_days", "45.0"}}, "audio_retention_days", "30", true},
      {{{"audio_retention_days", "45"}}, "audio_retention_days", "45", false},
      {{{"audio_retention_days", "9223372036854775808"}}, "audio_retention_days", "30", true},
      {{{"dictionary_learning_level", "-9223372036854775808"}}, "dictionary_learning_level", "-9223372036854775808",
       false},
      {{{"dictionary_learning_level", "9223372036854775807"}}, "dictionary_learning_level", "9223372036854775807",
       false},
      // A retention no write accepts reads as the default, so a stored 0
      // cannot remove every recording at the next start.
      {{{"audio_retention_days", "-9223372036854775808"}}, "audio_retention_days", "30", true},
      {{{"audio_retention_days", "0"}}, "audio_retention_days", "30", true},
      {{{"audio_retention_days", "-1"}}, "audio_retention_days", "-1", false},
      {{{"notes_output_language", "null"}}, "notes_output_language", "null", false},
      {{{"notes_output_language", R"("en")"}}, "notes_output_language", R"("en")", false},
      {{{"notes_email_recipients", "[]"}}, "notes_email_recipients", "[]", false},
      {{{"notes_email_recipients", R"(["a@b.co", 1])"}}, "notes_email_recipients", "[]", true},
      {{{"notes_email_recipients", R"([ "a@b.co" , "c@d.jp" ])"}}, "notes_email_recipients",
       R"(["a@b.co","c@d.jp"])", false},
      {{{"encryption_enabled", R"({"any": [1]})"}, {"Theme", "5"}, {"theme", R"("dark")"}}, "theme", R"("dark")",
       false},
      {{{"calendar_default_behavior", "always"}}, "calendar_default_behavior", R"("ask")", false},
  };
  for (const auto& c : cases) {
    exec(conn_, "DELETE FROM preferences");
    for (const auto& [key, value] : c.rows) put(key, value);
    LogCapture log;
    auto prefs = load_preferences(conn_);
    ASSERT_TRUE(prefs) << c.rows.front().second << ": " << prefs.error();
    EXPECT_EQ(field_json(*prefs, c.field), c.expected) << c.rows.front().first << " = " << c.rows.front().second;
    EXPECT_EQ(log.contains("warning"), c.warns) << c.rows.front().second << ": " << log.text();
  }
}

TEST(Decode, StrictDecoderNamesTheFirstMisfit) {
  struct Case {
    const char* object;
    const char* error;  // "" when it decodes
  } cases[] = {
      {"{}", ""},
      {R"({"theme": "dark", "Theme": 5, "unknown": null})", ""},
      {R"({"notes_output_language": null})", ""},
      {R"({"audio_retention_days": 30.0})",
       "audio_retention_days: expected a signed 64-bit integer, found a number with a fraction or exponent"},
      {R"({"audio_retention_days": 9223372036854775808})",
       "audio_retention_days: expected a signed 64-bit integer, found an integer beyond the signed 64-bit range"},
      {R"({"notify_notes_ready": "true"})", "notify_notes_ready: expected a boolean, found a string"},
      {R"({"sidebar_collapsed": null})", "sidebar_collapsed: expected a boolean, found null"},
      {R"({"notes_email_recipients": ["a", 2]})",
       "notes_email_recipients: expected an array of strings, found an array holding an integer at index 1"},
      {"[]", "expected an object, found an array"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_preferences(json::parse(c.object));
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(decoded) << c.object << ": " << decoded.error();
    } else {
      ASSERT_FALSE(decoded) << c.object;
      EXPECT_EQ(decoded.error(), c.error);
    }
  }
  auto decoded = decode_preferences(json::parse(R"({"theme": "dark", "notes_output_language": "en"})"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->theme, "dark");
  EXPECT_EQ(decoded->notes_output_language, "en");
  EXPECT_EQ(decoded->locale, "ja");
}

TEST_F(PrefsStore, RefusedWritesStoreNothing) {
  struct Case {
    const char* key;
    const char* value;
    const char* error;  // whole text, or the prefix when it ends with ": "
  } cases[] = {
      {"encryption_enabled", "true", "Unknown preference key: encryption_enabled"},
      {"calendar_selected_ids", "[]", "Unknown preference key: calendar_selected_ids"},
      {"Theme", R"("dark")", "Unknown preference key: Theme"},
      {"theme", "dark", "Invalid JSON value for theme: "},
      {"theme", "", "Invalid JSON value for theme: "},
      {"theme", "null", "Invalid value type for theme: expected a string, found null"},
      {"notify_notes_ready", R"("true")",
       "Invalid value type for notify_notes_ready: expected a boolean, found a string"},
      {"video_retention_days", "45", "invalid video_retention_days value: 45. Allowed: 30, 90, 180, 365"},
      {"video_retention_days", "30.5",
       "Invalid video_retention_days value: expected a signed 64-bit integer, found a number with a fraction or "
       "exponent"},
  };
  for (const auto& c : cases) {
    auto result = update_single_preference(conn_, c.key, c.value);
    ASSERT_FALSE(result) << c.key << " = " << c.value;
    std::string expected = c.error;
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(result.error().text().starts_with(expected)) << result.error();
      EXPECT_GT(result.error().text().size(), expected.size()) << "the parser's message is missing";
      EXPECT_EQ(result.error().text().find("[json.exception"), std::string::npos) << result.error();
      EXPECT_EQ(result.error().kind, ErrorKind::InvalidInput);
    } else {
      EXPECT_EQ(result.error(), CommandError(ErrorKind::InvalidInput, expected));
    }
  }
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM preferences"), "0");
}

TEST_F(PrefsStore, AcceptedWritesAreStoredExactlyAsGiven) {
  const std::pair<const char*, const char*> writes[] = {
      {"video_retention_days", "90"},
      {"notes_email_recipients", R"([ "a@b.co" , "c@d.jp" ])"},
      {"notes_output_language", "null"},
      {"theme", R"( "dark" )"},
  };
  for (const auto& [key, value] : writes) {
    ASSERT_TRUE(update_single_preference(conn_, key, value)) << key;
    EXPECT_EQ(row(key), value);
  }
  auto prefs = load_preferences(conn_);
  ASSERT_TRUE(prefs) << prefs.error();
  EXPECT_EQ(prefs->video_retention_days, 90);
  EXPECT_EQ(prefs->notes_email_recipients, (std::vector<std::string>{"a@b.co", "c@d.jp"}));
  EXPECT_FALSE(prefs->notes_output_language.has_value());
  EXPECT_EQ(prefs->theme, "dark");
}

TEST_F(PrefsStore, StoreFailuresCarryTheirContext) {
  exec(conn_, "DROP TABLE preferences");
  auto loaded = load_preferences(conn_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), (CommandError{ErrorKind::Storage, "Failed to prepare preferences query: no such table: preferences"}));
  auto written = update_single_preference(conn_, "theme", R"("dark")");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), (CommandError{ErrorKind::Storage, "Failed to update preference theme: no such table: preferences"}));

  // A row that fails while being stepped to.
  exec(conn_, "CREATE VIEW preferences AS SELECT 'theme' AS key, abs(-9223372036854775807 - 1) AS value");
  loaded = load_preferences(conn_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), (CommandError{ErrorKind::Storage, "Failed to read preference row: integer overflow"}));
}

}  // namespace
}  // namespace quil::preferences
