#include "reward/schema.hpp"

#include "module/module.hpp"
#include "reward/rewards.hpp"

namespace quil::reward {
namespace {

const std::string_view kRewardTables = R"SQL(
CREATE TABLE IF NOT EXISTS companion (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL DEFAULT 'kon' CHECK (kind IN ('kon', 'koma', 'toki')),
  level INTEGER NOT NULL DEFAULT 1,
  xp INTEGER NOT NULL DEFAULT 0,
  chosen_at TEXT
);
CREATE TABLE IF NOT EXISTS shrines (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  rank INTEGER NOT NULL DEFAULT 1,
  deity TEXT,
  prefecture TEXT,
  lat REAL,
  lng REAL,
  maps_url TEXT,
  seal_style TEXT,
  anim_key TEXT
);
CREATE TABLE IF NOT EXISTS goshuin (
  shrine_id TEXT PRIMARY KEY,
  awarded_at TEXT NOT NULL,
  user_photo_path TEXT
);
CREATE TABLE IF NOT EXISTS pilgrimage (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  current_shrine_id TEXT,
  progress INTEGER NOT NULL DEFAULT 0,
  purified_steps INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS focus_session (
  id TEXT PRIMARY KEY,
  task_id TEXT,
  started_at TEXT NOT NULL,
  duration_sec INTEGER,
  completed INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS league_week (
  week TEXT PRIMARY KEY,
  rank INTEGER,
  xp_delta INTEGER NOT NULL DEFAULT 0
);
)SQL";

}  // namespace

db::Result<void> create_tables(db::Connection& conn) {
  if (auto done = conn.exec_batch(kRewardTables); !done) return done;
  if (auto done = create_reward_ledger(conn); !done) {
    return module::tables_failed("failed to create rewarded_items table", done.error().text());
  }
  return {};
}

}  // namespace quil::reward
