#include "support/sql.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <system_error>

#include "app/store.hpp"
#include "db/db.hpp"
#include "support/temp_dir.hpp"

namespace quil::testing {

namespace {

// A store app::open_store made in a folder of its own, once per test
// program, with every connection to it closed (so the whole store is in
// its one file); nullopt when that did not leave it so.
const std::optional<std::filesystem::path>& made_store() {
  static TempDir dir;
  static const std::optional<std::filesystem::path> made = [] () -> std::optional<std::filesystem::path> {
    if (!app::open_store(dir.path())) return std::nullopt;
    const std::filesystem::path store = dir.path() / db::kDbFileName;
    std::error_code ec;
    for (const char* beside : {"-wal", "-journal"}) {
      if (std::filesystem::exists(std::filesystem::path(store.string() + beside), ec)) return std::nullopt;
    }
    return store;
  }();
  return made;
}

// A folder with no store and none of its files yet starts from a copy of
// the made one: making every module's tables is most of a short case's
// time (forty milliseconds, against three to open the copy), and opening
// the copy finds what a new store holds, the same schema and rows. A
// folder with anything of a store in it is opened as it is.
void copy_made_store_into(const std::filesystem::path& dir) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return;
  const std::filesystem::path store = dir / db::kDbFileName;
  for (const char* beside : {"", "-wal", "-shm", "-journal"}) {
    if (std::filesystem::exists(std::filesystem::path(store.string() + beside), ec) || ec) return;
  }
  if (const auto& made = made_store()) std::filesystem::copy_file(*made, store, ec);
}

db::Result<db::Connection> open_store_from_made(const std::filesystem::path& dir) {
  copy_made_store_into(dir);
  return app::open_store(dir);
}

}  // namespace

db::Connection open_store(const std::filesystem::path& dir) {
  auto conn = open_store_from_made(dir);
  if (!conn) throw std::runtime_error("open_store failed: " + conn.error().message());
  return std::move(*conn);
}

db::Result<db::Connection> open_store_without(const std::filesystem::path& dir,
                                              std::initializer_list<std::string_view> tables) {
  auto conn = open_store_from_made(dir);
  if (!conn) return conn;
  for (std::string_view table : tables) {
    if (auto dropped = conn->exec_batch("DROP TABLE IF EXISTS " + std::string(table)); !dropped) {
      return std::unexpected(dropped.error());
    }
  }
  return conn;
}

void exec(db::Connection& conn, std::string_view sql) {
  auto done = conn.exec_batch(sql);
  if (!done) ADD_FAILURE() << sql << ": " << done.error().message();
}

std::string exec_error(db::Connection& conn, std::string_view sql) {
  auto done = conn.exec_batch(sql);
  return done ? std::string() : done.error().message();
}

std::vector<std::string> column(db::Connection& conn, std::string_view sql) {
  std::vector<std::string> out;
  auto stmt = conn.prepare(sql);
  if (!stmt) {
    ADD_FAILURE() << sql << ": " << stmt.error().message();
    return out;
  }
  for (;;) {
    auto row = stmt->step();
    if (!row) {
      ADD_FAILURE() << sql << ": " << row.error().message();
      break;
    }
    if (!*row) break;
    out.push_back(stmt->is_null(0) ? "<null>" : stmt->column_text(0));
  }
  return out;
}

std::string scalar(db::Connection& conn, std::string_view sql) {
  auto values = column(conn, sql);
  if (values.size() != 1) {
    ADD_FAILURE() << sql << ": expected one row, got " << values.size();
    return {};
  }
  return values[0];
}

std::vector<std::string> table_columns(db::Connection& conn, std::string_view table) {
  return column(conn, fmt::format("SELECT name FROM pragma_table_info('{}')", table));
}

std::string dump(db::Connection& conn) {
  std::string out;
  auto objects = conn.prepare("SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name");
  std::vector<std::string> tables;
  while (objects && objects->step().value_or(false)) {
    std::string type = objects->column_text(0), name = objects->column_text(1), sql = objects->column_text(2);
    out += fmt::format("{} {} {}\n", type, name, sql);
    if (type == "table" && sql.find("VIRTUAL") == std::string::npos) tables.push_back(name);
  }
  for (const auto& table : tables) {
    auto rows = conn.prepare(fmt::format("SELECT * FROM \"{}\" ORDER BY rowid", table));
    if (!rows) rows = conn.prepare(fmt::format("SELECT * FROM \"{}\"", table));  // WITHOUT ROWID
    if (!rows) continue;
    while (rows->step().value_or(false)) {
      out += table + ":";
      for (int c = 0; c < rows->column_count(); ++c) out += "|" + (rows->is_null(c) ? "<null>" : rows->column_text(c));
      out += "\n";
    }
  }
  return out;
}

std::vector<std::string> segments_index_terms(db::Connection& conn) {
  exec(conn, "CREATE VIRTUAL TABLE IF NOT EXISTS temp.segments_terms USING fts5vocab(main, segments_fts, row)");
  return column(conn, "SELECT term FROM temp.segments_terms ORDER BY term");
}

}  // namespace quil::testing
