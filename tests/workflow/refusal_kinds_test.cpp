// The workflow cards' refusals reach the card dialog with their kind (and
// code), through the application's dispatcher: a meeting without notes is
// not found with the code the dialog says it by, the store's broken lock is
// storage.
#include <gtest/gtest.h>

#include "support/app_data.hpp"
#include "support/broken_lock.hpp"
#include "support/meeting_rows.hpp"
#include "support/refusal_kinds.hpp"
#include "support/sql.hpp"
#include "workflow/commands.hpp"

namespace quil::workflow {
namespace {

TEST(WorkflowRefusalKinds, EachRefusalCarriesItsKind) {
  quil::testing::AppDataDir data;
  shell::App app;
  {
    auto conn = quil::testing::open_store(data.path());
    quil::testing::insert_meeting_row(conn, {.id = "m-bare", .status = "ready", .title = "ノートなし"});
    app.manage_new<db::DbState>(std::move(conn));
  }
  const auto dir = data.path();
  app.manage_new<WorkflowRuntime>(WorkflowRuntime{.open = [dir] { return db::init_db(dir); }});
  register_commands(app.commands());
  quil::testing::expect_refusal_kinds(
      app, {
               {"a follow-up mail of a meeting without notes", "workflow_execute_followup_email_draft",
                {{"meetingId", "m-bare"}}, ErrorKind::NotFound, "no_notes"},
               {"a monthly update of a meeting without notes", "workflow_execute_monthly_update",
                {{"meetingId", "m-bare"}, {"targetDocId", "doc-1"}}, ErrorKind::NotFound, "no_notes"},
           });
  quil::testing::break_lock(*app.try_state<db::DbState>());
  quil::testing::expect_refusal_kinds(
      app, {{"a broken store lock", "workflow_execute_followup_email_draft", {{"meetingId", "m-bare"}},
             ErrorKind::Storage}});
}

}  // namespace
}  // namespace quil::workflow
