// The export and share commands' refusals reach the page with their kind
// (and code), through the application's dispatcher, so the export menu
// says why in Japanese.
#include <gtest/gtest.h>

#include "exports/commands.hpp"
#include "pal/platform.hpp"
#include "support/app_data.hpp"
#include "support/broken_lock.hpp"
#include "support/meeting_rows.hpp"
#include "support/pal/fakes.hpp"
#include "support/refusal_kinds.hpp"
#include "support/sql.hpp"

namespace quil::exports {
namespace {

using quil::testing::RefusalCase;
using nlohmann::json;

TEST(ExportRefusalKinds, EachRefusalCarriesItsKind) {
  quil::testing::AppDataDir data;
  shell::App app;
  {
    auto conn = quil::testing::open_store(data.path());
    quil::testing::insert_meeting_row(conn, {.id = "m-notes", .status = "ready", .title = "定例"});
    quil::testing::insert_meeting_row(conn, {.id = "m-bare", .status = "ready", .title = "ノートなし"});
    quil::testing::exec(conn, "INSERT INTO notes (id, meeting_id, model, summary, raw_json) VALUES "
                              "('n1', 'm-notes', 't', 's', '{\"summary\": \"s\"}')");
    app.manage_new<db::DbState>(std::move(conn));
  }
  app.manage(std::make_shared<pal::Platform>(pal::fake_platform()));
  register_commands(app.commands());
  const std::string dest = (data.path() / "議事録.md").string();

  std::vector<RefusalCase> cases;
  for (const char* cmd : {"export_meeting_json", "export_meeting_markdown", "share_meeting_clipboard"}) {
    cases.push_back({std::string(cmd) + ": no such meeting", cmd, {{"meetingId", "no-such"}}, ErrorKind::NotFound});
    cases.push_back({std::string(cmd) + ": no notes yet", cmd, {{"meetingId", "m-bare"}}, ErrorKind::NotFound, "no_notes"});
  }
  cases.push_back({"email: no notes yet", "share_meeting_email", {{"meetingId", "m-bare"}, {"to", "a@example.com"}},
                   ErrorKind::NotFound, "no_notes"});
  cases.push_back({"email: an address without its domain", "share_meeting_email",
                   {{"meetingId", "m-notes"}, {"to", "tanaka@"}}, ErrorKind::InvalidInput});
  cases.push_back({"email: an address with a line break", "share_meeting_email",
                   {{"meetingId", "m-notes"}, {"to", "a@example.com\nBcc: b@example.com"}}, ErrorKind::InvalidInput});
  cases.push_back({"file: a destination no save dialog chose", "export_meeting_to_file",
                   {{"meetingId", "m-notes"}, {"format", "markdown"}, {"destPath", dest}}, ErrorKind::NotPermitted});
  quil::testing::expect_refusal_kinds(app, cases);

  // The shared connection's lock broken by a failed holder: the store.
  quil::testing::break_lock(*app.try_state<db::DbState>());
  quil::testing::expect_refusal_kinds(
      app, {{"a broken store lock", "export_meeting_markdown", {{"meetingId", "m-notes"}}, ErrorKind::Storage}});
}

}  // namespace
}  // namespace quil::exports
