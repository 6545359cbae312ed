#include "sample_store.hpp"

#include <chrono>
#include <vector>

#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "db/db.hpp"
#include "meetings/notes_store.hpp"
#include "library/trash.hpp"
#include "meetings/meeting_notes.hpp"
#include "meetings/meetings.hpp"
#include "meetings/notes.hpp"
#include "meetings/segments.hpp"
#include "meetings/transcript.hpp"
#include "util/time.hpp"

namespace quil::mcp::testing {
namespace {

using meetings::TranscriptSegment;
using Outcome = std::expected<void, std::string>;

struct Seed {
  meetings::Meeting meeting;
  std::string attendee_emails;
  std::vector<TranscriptSegment> segments;
  meetings::MeetingNotes notes;
};

std::string days_from_now(int days, int hour_offset = 0) {
  return util::to_rfc3339_seconds(std::chrono::floor<std::chrono::seconds>(
      std::chrono::system_clock::now() + std::chrono::days(days) + std::chrono::hours(hour_offset)));
}

TranscriptSegment said(const char* speaker, double start, const char* text) {
  return {.speaker = speaker, .start_sec = start, .end_sec = start + 4, .text = text,
          .words = std::vector<meetings::WordTiming>{{.text = "はい", .start = start, .end = start + 0.5, .speaker_id = "speaker_0"}}};
}

std::vector<Seed> seeds() {
  std::vector<Seed> all(3);
  all[0].meeting = {.id = "mcp-weekly", .title = "週次定例", .date = days_from_now(-1), .duration_sec = 1800,
                    .status = "ready", .participants = "田中, 佐藤"};
  all[0].attendee_emails = "tanaka@acme.example, sato@gmail.com";
  all[0].segments = {said("田中", 0, "今週の予算を確認します。"), said("佐藤", 8, "見積書は金曜日までに送ります。")};
  all[0].notes.summary = "今週の予算を確認した。\n\n見積書の送付を決めた。";
  all[0].notes.decisions = {{.content = "予算案を承認する"}};
  all[0].notes.action_items = {{.owner = "佐藤", .task = "見積書を送付する", .deadline = "2999-12-31"}};
  all[0].notes.entities = {{.name = "佐藤", .type = "person", .role = "営業"}, {.name = "ACME", .type = "company"}};

  all[1].meeting = {.id = "mcp-kickoff", .title = "ACME キックオフ", .date = days_from_now(-2), .duration_sec = 2700,
                    .status = "ready", .participants = "山田"};
  all[1].segments = {said("山田", 3, "導入スケジュールを共有します。")};
  all[1].notes.summary = "導入の進め方を合意した。";
  all[1].notes.action_items = {{.owner = "山田", .task = "スケジュール案を作る", .status = "done"}};
  all[1].notes.entities = {{.name = "ACME", .type = "company"}};

  all[2].meeting = {.id = "mcp-trashed", .title = "予算の内緒話", .date = days_from_now(-1, -2), .duration_sec = 600,
                    .status = "ready", .participants = "佐藤"};
  all[2].attendee_emails = "boss@secret.example";
  all[2].segments = {said("佐藤", 1, "予算の件は内緒です。")};
  all[2].notes.summary = "予算の内緒話をした。";
  all[2].notes.action_items = {{.owner = "佐藤", .task = "見積の内緒メモを消す"}};
  all[2].notes.entities = {{.name = "佐藤", .type = "person"}, {.name = "Secret Corp", .type = "company"}};
  return all;
}

Outcome fail(std::string_view what, std::string_view detail) {
  return std::unexpected(std::string(what) + ": " + std::string(detail));
}

Outcome write_seed(db::Connection& conn, const Seed& seed) {
  if (auto id = meetings::insert_meeting(conn, seed.meeting); !id) return fail("insert_meeting", id.error().message());
  if (auto done = conn.execute("UPDATE meetings SET attendee_emails = ?1, created_at = datetime(?2) WHERE id = ?3",
                               seed.attendee_emails, *seed.meeting.date, seed.meeting.id);
      !done) {
    return fail("meeting details", done.error().message());
  }
  if (auto done = meetings::insert_segments(conn, seed.meeting.id, seed.segments); !done) return fail("insert_segments", done.error());
  if (auto done = meetings::store_notes(conn, seed.meeting.id, seed.notes, "sample"); !done) return fail("insert_note", done.error());
  return {};
}

Outcome write_calendar(db::Connection& conn) {
  constexpr std::string_view kAttendees =
      R"([{"email":"tanaka@acme.example","display_name":"田中","role":"Organizer","response_status":"Accepted"}])";
  auto stmt = conn.prepare(
      "INSERT INTO calendar_events_cache (event_id, provider, title, description, start_at, end_at, attendees_json, "
      "conference_url, cached_at) VALUES (?1, 'google', ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!stmt) return fail("calendar", stmt.error().message());
  const std::string cached = util::now_rfc3339();
  struct Event {
    const char* id;
    const char* title;
    std::string start, end;
  };
  for (const Event& e : {Event{"ev-review", "設計レビュー", days_from_now(2), days_from_now(2, 1)},
                         Event{"ev-lunch", "ランチ", days_from_now(3), days_from_now(3, 1)}}) {
    stmt->reset();
    stmt->bind_all(e.id, e.title, "議題は事前に共有", e.start, e.end, kAttendees, "https://meet.example/abc", cached);
    if (auto done = stmt->run(); !done) return fail("calendar", done.error().message());
  }
  return {};
}

}  // namespace

std::expected<void, std::string> write_sample_store(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  auto conn = app::open_store(dir);
  if (!conn) return fail("init_db", conn.error().message());
  if (auto made = action_items::create_action_items_table(*conn); !made) return fail("action items", made.error());
  for (const Seed& seed : seeds()) {
    if (auto done = write_seed(*conn, seed); !done) return done;
  }
  const std::string trashed[] = {"mcp-trashed"};
  if (auto done = library::soft_delete_meetings(*conn, trashed); !done) return fail("trash", done.error().message());
  if (auto done = write_calendar(*conn); !done) return done;
  if (auto done = conn->execute("INSERT INTO users (id, email) VALUES ('u1', 'me@quil.example')"); !done) {
    return fail("user", done.error().message());
  }
  if (auto done = conn->execute("INSERT OR REPLACE INTO preferences (key, value) VALUES ('mcp_enabled', 'true')"); !done) {
    return fail("opt-in", done.error().message());
  }
  return {};
}

}  // namespace quil::mcp::testing
