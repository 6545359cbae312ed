// A store with the tracker table and two meetings ("m1" titled 週次定例,
// "m2" without a title), for the notes suites.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <stdexcept>

#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "db/db.hpp"
#include "meetings/notes.hpp"
#include "support/broken_lock.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::meetings {

inline db::Connection open_notes_store(const quil::testing::TempDir& dir) {
  ::unsetenv("QUIL_DEVICE_SYNC");
  auto conn = app::open_store(dir.path());
  if (!conn) throw std::runtime_error("init_db failed: " + conn.error().message());
  if (auto created = action_items::create_action_items_table(*conn); !created) throw std::runtime_error(created.error());
  quil::testing::exec(*conn, "INSERT INTO meetings (id, title) VALUES ('m1', '週次定例'), ('m2', NULL)");
  return std::move(*conn);
}

inline void enable_device_sync(db::Connection& conn) {
  quil::testing::exec(conn, "INSERT INTO preferences (key, value) VALUES ('device_sync_enabled', 'true')");
}

using quil::testing::break_lock;

// Notes touching every stored field, with the odd cases the store must handle.
inline meetings::MeetingNotes sample_notes() {
  return {
      .title = "定例",
      .summary = "予算を承認した。\n\n納期は来週。",
      .decisions = {{.content = "予算承認", .owner = "佐藤", .context = std::nullopt}},
      .action_items =
          {
              {.owner = "田中", .task = "見積もり送付", .deadline = "2025-03-07", .priority = " High ",
               .status = "open", .description = "  先方へ送る  ",
               .subtasks = {{"作成", false}, {" \xE3\x80\x80", true}, {"送付", true}}},
              {.task = "   "},
              {.task = " 確認 ", .status = "Completed", .description = "  ", .subtasks = {{"  ", false}}},
          },
      .key_numbers = {{.metric = "予算", .value = "100万円", .context = "来期"}},
      .suggestions = {"次回は資料を先に共有"},
      .entities = {{.name = "ACME", .type = "company", .role = "顧客"}},
      .open_topics = {"価格改定"},
      .discussions = {{.topic = "予算", .key_points = {"承認"}}},
  };
}

}  // namespace quil::meetings
