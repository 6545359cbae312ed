// mcp_sdk_seed_store <app data dir> [--extra-tasks N]: writes the sample
// library (tests/mcp/sample_store.hpp) into <dir>/quil.db for the SDK test;
// with --extra-tasks, N more tracked tasks of the weekly meeting too, "追加
// タスク 000" and on, as a tracker larger than one listing page holds.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "app/setup.hpp"
#include "app/store.hpp"
#include "db/db.hpp"
#include "../sample_store.hpp"

namespace {

bool add_tasks(const char* dir, int count) {
  auto conn = quil::app::open_store(dir);
  if (!conn) return false;
  for (int i = 0; i < count; ++i) {
    auto added = conn->execute(
        "INSERT INTO action_items_tracker (id, meeting_id, meeting_title, assignee, task, deadline, done) "
        "VALUES (?1, 'mcp-weekly', '週次定例', '山田', ?2, ?3, 0)",
        fmt::format("extra-{:03}", i), fmt::format("追加タスク {:03}", i),
        fmt::format("2030-01-{:02}", 1 + i % 28));
    if (!added) {
      std::fprintf(stderr, "seeding failed: %s\n", added.error().message().c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool extra = argc == 4 && std::string_view(argv[2]) == "--extra-tasks";
  if (argc != 2 && !extra) {
    std::fprintf(stderr, "usage: mcp_sdk_seed_store <app data dir> [--extra-tasks N]\n");
    return 2;
  }
  quil::app::listen_to_record_events();  // as the app does: notes bring their tasks, index and sync change
  auto written = quil::mcp::testing::write_sample_store(argv[1]);
  if (!written) {
    std::fprintf(stderr, "seeding failed: %s\n", written.error().c_str());
    return 1;
  }
  if (extra && !add_tasks(argv[1], std::atoi(argv[3]))) return 1;
  return 0;
}
