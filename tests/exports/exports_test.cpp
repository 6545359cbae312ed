// Export and share: a fixture meeting (Japanese, every notes field, custom
// sections of each format, a transcript with unknown and empty speakers)
// read from a real store file and rendered against golden files; the
// commands' loading errors, audit records, file destinations and links.
#include <gtest/gtest.h>

#include <time.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "audit/audit.hpp"
#include "exports/commands.hpp"
#include "exports/json_export.hpp"
#include "exports/markdown.hpp"
#include "exports/share.hpp"
#include "http/base_url.hpp"
#include "support/app_data.hpp"
#include "support/broken_lock.hpp"
#include "support/scoped_env.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/sql.hpp"
#include "util/percent_encoding.hpp"

namespace quil::exports {
namespace {

using quil::testing::column;
using quil::testing::exec;
using quil::testing::scalar;

const std::filesystem::path kGolden = std::filesystem::path(__FILE__).parent_path() / "golden";

std::string golden(const char* name) {
  std::ifstream in(kGolden / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The machine's clock set to Japan's for one test, then back.
class ExportsTokyoClock {
 public:
  ExportsTokyoClock() {
    env_.emplace().set("TZ", "Asia/Tokyo");
    tzset();
  }
  ~ExportsTokyoClock() {
    env_.reset();
    tzset();
  }

 private:
  std::optional<quil::testing::ScopedEnv> env_;
};

class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = quil::testing::open_store(data_.path());
    ASSERT_TRUE(audit::create_audit_table(conn).has_value());
    quil::testing::insert_meeting_row(conn, {.id = "m-golden", .status = "ready", .title = "来期予算の確認",
                                             .date = "2025-04-01T09:30:00+00:00", .duration_sec = 5400});
    auto stmt = conn.prepare("INSERT INTO notes (id, meeting_id, model, summary, raw_json) VALUES ('n1', 'm-golden', 't', '', ?1)");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->bind(1, golden("notes.json")).run().has_value());
    exec(conn,
         "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) VALUES "
         "('m-golden', NULL, 65.9, 70, 'えー'), ('m-golden', '田中', 0, 4.5, '始めます'), "
         "('m-golden', '', 3725.2, 3730, '最後に'), ('m-golden', '鈴木', -3, 0, '(前)')");
    state_.emplace(std::move(conn));
  }
  db::Connection conn() { return quil::testing::open_store(data_.path()); }
  std::vector<std::string> audit_rows() {
    auto c = conn();
    return column(c, "SELECT action || ' ' || resource_type || ' ' || resource_id || ' ' || details || ' [' || "
                     "user_id || ']' FROM audit_log ORDER BY rowid");
  }

  // The golden Markdown holds the meeting's time as seen in Japan.
  ExportsTokyoClock tokyo_;
  quil::testing::AppDataDir data_;
  std::optional<db::DbState> state_;
};

TEST_F(ExportsTest, TheFixtureMeetingRendersAsTheGoldenMarkdownAndJson) {
  auto markdown = cmd::export_meeting_markdown(*state_, "m-golden");
  ASSERT_TRUE(markdown.has_value()) << markdown.error();
  EXPECT_EQ(markdown->get<std::string>(), golden("meeting.md"));
  auto json = cmd::export_meeting_json(*state_, "m-golden");
  ASSERT_TRUE(json.has_value()) << json.error();
  EXPECT_EQ(json->get<std::string>(), golden("meeting.json"));
  EXPECT_EQ(audit_rows(), (std::vector<std::string>{
                              R"(transcript_exported meeting m-golden {"format":"markdown"} [])",
                              R"(transcript_exported meeting m-golden {"format":"json"} [])"}));
}

TEST(MeetingMarkdown, ABareMeetingGivesTitleAndEmptySummaryOnly) {
  meetings::Meeting meeting{.id = "m", .status = "ready"};
  EXPECT_EQ(meeting_to_markdown(meeting, {}, {}), "# 無題の会議\n\n## 要約\n\n\n\n");
  meeting.title = "";
  meetings::MeetingNotes notes;
  notes.meeting_type = "";
  EXPECT_EQ(meeting_to_markdown(meeting, notes, {}), "# \n\n### \n\n## 要約\n\n\n\n");
}

TEST(MeetingMarkdown, DurationsAreWholeMinutesAndHours) {
  struct Case {
    int64_t seconds;
    const char* shown;
  } cases[] = {{0, "0分"}, {59, "0分"}, {3599, "59分"}, {3600, "1時間0分"}, {5400, "1時間30分"}, {7325, "2時間2分"}};
  for (const auto& c : cases) {
    meetings::Meeting meeting{.id = "m", .title = "t", .duration_sec = c.seconds};
    EXPECT_EQ(meeting_to_markdown(meeting, {}, {}), std::string("# t\n\n") + c.shown + "\n\n## 要約\n\n\n\n") << c.seconds;
  }
}

TEST(MeetingMarkdown, TheMeetingTimeIsWrittenInJapaneseLocalTime) {
  ExportsTokyoClock tokyo;
  struct Case {
    const char* stored;
    const char* shown;
  } cases[] = {
      {"2026-12-18T05:15:00+00:00", "2026年12月18日 14:15"},
      {"2026-12-31T15:05:59.9+00:00", "2027年1月1日 00:05"},  // the local day, not the UTC one
      {"2026-03-02T09:07:00+09:00", "2026年3月2日 09:07"},
      {"来週の月曜", "来週の月曜"},  // not a time: kept as stored
  };
  for (const auto& c : cases) {
    meetings::Meeting meeting{.id = "m", .title = "t", .date = c.stored};
    EXPECT_EQ(meeting_to_markdown(meeting, {}, {}), std::string("# t\n\n") + c.shown + "\n\n## 要約\n\n\n\n") << c.stored;
  }
}

TEST(MeetingJson, AbsentValuesAreNullAndEmptyListsStayOnTheirLine) {
  meetings::Meeting meeting{.id = "m", .status = "error"};
  meetings::MeetingNotes notes;
  notes.summary = "tab\there \x01 \x7f";
  auto text = meeting_to_json(meeting, notes, {{.speaker = std::nullopt, .start_sec = 3, .end_sec = 1.0 / 0.0, .text = ""}});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "{\n  \"meeting\": {\n    \"id\": \"m\",\n    \"title\": null,\n    \"date\": null,\n"
                   "    \"duration_sec\": null,\n    \"status\": \"error\"\n  },\n  \"notes\": {\n"
                   "    \"summary\": \"tab\\there \\u0001 \x7f\",\n    \"decisions\": [],\n    \"action_items\": [],\n"
                   "    \"key_numbers\": [],\n    \"suggestions\": []\n  },\n  \"transcript\": [\n    {\n"
                   "      \"speaker\": null,\n      \"start_sec\": 3.0,\n      \"end_sec\": null,\n      \"text\": \"\"\n"
                   "    }\n  ]\n}");
}

TEST_F(ExportsTest, LoadingErrorsNameWhatIsMissing) {
  {
    auto c = conn();
    quil::testing::insert_meeting_row(c, {.id = "m-bare", .title = "ノートなし"});
    quil::testing::insert_meeting_row(c, {.id = "m-null", .title = "空"});
    quil::testing::insert_meeting_row(c, {.id = "m-bad", .title = "壊れ"});
    quil::testing::insert_meeting_row(c, {.id = "m-seg", .title = "文字起こし壊れ"});
    exec(c, "INSERT INTO notes (id, meeting_id, model, summary, raw_json) VALUES ('n2', 'm-null', 't', '', NULL), "
            "('n3', 'm-bad', 't', '', '{\"title\": 1}'), ('n4', 'm-seg', 't', '', '{\"summary\": \"s\"}');"
            "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) VALUES ('m-seg', 'a', 'x', 1, 't')");
  }
  struct Case {
    const char* meeting;
    const char* error_start;
  } cases[] = {{"m-none", "Meeting not found: Query returned no rows"},
               {"m-bare", "Failed to load notes: Query returned no rows"},
               {"m-null", "No notes found for this meeting"},
               {"m-bad", "Failed to parse notes JSON: "},
               {"m-seg", "Failed to read segment row: Invalid column type Text at index: 1"}};
  for (const auto& c : cases) {
    for (auto result : {cmd::export_meeting_json(*state_, c.meeting), cmd::export_meeting_markdown(*state_, c.meeting),
                        cmd::share_meeting_email(*state_, c.meeting, "a@example.com")}) {
      ASSERT_FALSE(result.has_value()) << c.meeting;
      EXPECT_TRUE(result.error().text().starts_with(c.error_start)) << c.meeting << ": " << result.error();
    }
  }
  EXPECT_TRUE(audit_rows().empty());
  quil::testing::break_lock(*state_);
  EXPECT_EQ(cmd::export_meeting_json(*state_, "m-golden").error().text(),
            "DB lock failed: poisoned lock: another task failed inside");
}

TEST_F(ExportsTest, AMeetingWithoutTranscriptExportsWithoutTranscript) {
  exec(*state_->lock().value(), "DELETE FROM segments");
  auto markdown = cmd::export_meeting_markdown(*state_, "m-golden");
  ASSERT_TRUE(markdown.has_value());
  EXPECT_EQ(markdown->get<std::string>().find("## 文字起こし"), std::string::npos);
  EXPECT_TRUE(markdown->get<std::string>().ends_with("  \"z\": 1\n}\n```\n\n"));
  EXPECT_TRUE(cmd::export_meeting_json(*state_, "m-golden")->get<std::string>().ends_with("\"transcript\": []\n}"));
}

TEST_F(ExportsTest, AnExportStillAnswersWhenTheAuditLogRefuses) {
  exec(*state_->lock().value(),
       "CREATE TRIGGER no_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, 'audit full'); END");
  quil::testing::LogCapture log;
  EXPECT_TRUE(cmd::export_meeting_markdown(*state_, "m-golden").has_value());
  EXPECT_TRUE(log.contains("audit log failed for markdown export: failed to insert audit event: audit full")) << log.text();
}

TEST_F(ExportsTest, AFileExportWritesOnlyWhereTheSaveDialogPointed) {
  pal::ChosenPaths chosen;
  const auto dest = (data_.path() / "議事録.md").string();
  const auto elsewhere = (data_.path() / "other.md").string();
  const auto relative = std::string("議事録.md");
  chosen.chose_to_save(dest);
  chosen.chose_to_save(relative);
  // Refused before anything is read or written: a path no dialog returned,
  // one the dialog returned but relative, and the chosen path's neighbours.
  for (const auto& path : {elsewhere, relative, dest + "/", std::string("-") , std::string("file://") + dest}) {
    EXPECT_EQ(cmd::export_meeting_to_file(*state_, chosen, "m-golden", "markdown", path).error().text(), kPathRefused) << path;
  }
  EXPECT_FALSE(quil::testing::present(elsewhere));

  // "JSON" is not "json": Markdown, and the audit record says so.
  auto written = cmd::export_meeting_to_file(*state_, chosen, "m-golden", "JSON", dest);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, dest);
  EXPECT_EQ(quil::testing::read_file(dest), golden("meeting.md"));
  // The chosen path is used up by its write.
  EXPECT_EQ(cmd::export_meeting_to_file(*state_, chosen, "m-golden", "json", dest).error().text(), kPathRefused);
  chosen.chose_to_save(dest);
  ASSERT_TRUE(cmd::export_meeting_to_file(*state_, chosen, "m-golden", "json", dest).has_value());
  EXPECT_EQ(quil::testing::read_file(dest), golden("meeting.json"));
  // Only the file itself in the folder: the temporary file is gone.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(data_.path())) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 4u) << "quil.db, its -wal and -shm, and the export";

  const auto missing = (data_.path() / "no-such-folder" / "x.md").string();
  chosen.chose_to_save(missing);
  auto failed = cmd::export_meeting_to_file(*state_, chosen, "m-golden", "markdown", missing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().text().starts_with("Failed to write export file: ")) << failed.error();
  EXPECT_EQ(audit_rows(), (std::vector<std::string>{
                              R"(transcript_exported meeting m-golden {"format":"markdown","dest":"file"} [])",
                              R"(transcript_exported meeting m-golden {"format":"json","dest":"file"} [])"}));
}

TEST_F(ExportsTest, TheEmailShareIsOneLinkWhoseRecipientCannotAddHeaders) {
  struct Case {
    const char* to;
    const char* link_start;
  } cases[] = {
      {"a@example.com", "mailto:a@example.com?subject=%E6%9D%A5%E6%9C%9F%E4%BA%88%E7%AE%97%E3%81%AE%E7%A2%BA%E8%AA%8D&body=%23%20"},
      {"a@example.com?cc=b@evil.example", "mailto:a@example.com%3Fcc%3Db@evil.example?subject="},
      {"a@example.com&body=pay", "mailto:a@example.com%26body%3Dpay?subject="},
      {"a@example.com#x", "mailto:a@example.com%23x?subject="},
      {"a@example.com,b@example.com", "mailto:a@example.com%2Cb@example.com?subject="},
      {"a\tb@example.com", "mailto:a%09b@example.com?subject="},
  };
  for (const auto& c : cases) {
    auto link = cmd::share_meeting_email(*state_, "m-golden", c.to);
    ASSERT_TRUE(link.has_value()) << link.error();
    const std::string text = *link;
    EXPECT_TRUE(text.starts_with(c.link_start)) << text.substr(0, 120);
    EXPECT_EQ(std::count(text.begin(), text.end(), '?'), 1) << c.to;
    EXPECT_EQ(std::count(text.begin(), text.end(), '&'), 1) << c.to;
    EXPECT_EQ(text.find('#'), std::string::npos) << c.to;
    EXPECT_TRUE(text.ends_with("&body=" + util::percent_encode(golden("meeting.md"))));
  }
  EXPECT_EQ(audit_rows().size(), std::size(cases));
  EXPECT_EQ(audit_rows().front(), R"(meeting_shared meeting m-golden {"method":"email"} [])");
  // A line break would start a header of its own: no link is made of it.
  auto refused = cmd::share_meeting_email(*state_, "m-golden", "a b\r\nBcc: c@example.com");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput) << refused.error();
  EXPECT_EQ(audit_rows().size(), std::size(cases));
  // Without a title the subject is 会議メモ; an empty title stays empty.
  exec(*state_->lock().value(), "UPDATE meetings SET title = NULL WHERE id = 'm-golden'");
  EXPECT_TRUE(cmd::share_meeting_email(*state_, "m-golden", "a@example.com")
                  ->get<std::string>()
                  .starts_with("mailto:a@example.com?subject=%E4%BC%9A%E8%AD%B0%E3%83%A1%E3%83%A2&body="));
  exec(*state_->lock().value(), "UPDATE meetings SET title = '' WHERE id = 'm-golden'");
  EXPECT_TRUE(cmd::share_meeting_email(*state_, "m-golden", "a@example.com")
                  ->get<std::string>()
                  .starts_with("mailto:a@example.com?subject=&body=%23%20%0A%0A"));
}

TEST_F(ExportsTest, TheClipboardShareHandsOverTheMarkdownAfterItsAuditRecord) {
  std::string copied;
  ClipboardWriter clipboard = [&](std::string_view text) -> std::expected<void, CommandError> {
    copied = text;
    return {};
  };
  EXPECT_EQ(*cmd::share_meeting_clipboard(*state_, "m-golden", clipboard), nullptr);
  EXPECT_EQ(copied, golden("meeting.md"));
  const CommandError no_clipboard{ErrorKind::NotConfigured, "Failed to access clipboard: no display", "unavailable"};
  ClipboardWriter refusing = [&](std::string_view) -> std::expected<void, CommandError> { return std::unexpected(no_clipboard); };
  EXPECT_EQ(cmd::share_meeting_clipboard(*state_, "m-golden", refusing).error(), no_clipboard);
  EXPECT_EQ(audit_rows(), (std::vector<std::string>(2, R"(meeting_shared meeting m-golden {"method":"clipboard"} [])")));
}

TEST(ShareLinks, TextsOfTheLinkAndTheEscapes) {
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {*cmd::share_meeting_link("m-1"), "quil://meeting/m-1"},
      {*cmd::share_meeting_link(" "), "quil://meeting/ "},
      {cmd::share_meeting_link("").error().text(), "meeting_id must not be empty"},
      {escape_html("a<b & c>d"), "a&lt;b &amp; c&gt;d"},
      {escape_html("\"x\" 'y' &amp;"), "&quot;x&quot; &#39;y&#39; &amp;amp;"},
      {util::percent_encode("A-z_0.~ /\n\r議"), "A-z_0.~%20%2F%0A%0D%E8%AD%B0"},
      {mailto_link("", "件", ""), "mailto:?subject=%E4%BB%B6&body="},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace quil::exports
