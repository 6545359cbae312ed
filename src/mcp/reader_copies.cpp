#include "mcp/reader_copies.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>
#include <utility>

#include "action_items/item_views.hpp"
#include "db/db.hpp"
#include "mcp/entity_tools.hpp"
#include "mcp/meeting_tools.hpp"
#include "mcp/store.hpp"
#include "util/log.hpp"

namespace quil::mcp {
namespace {

struct Copy {
  std::string_view name;
  std::optional<std::string> (*save)(db::Connection&);
  bool (*restore)(db::Connection&, std::string_view);
};

std::optional<std::string> save_entities(db::Connection& conn) { return save_entity_copy(conn, kEntitiesKept); }

// Each name carries its bytes' layout: a build that packs a copy otherwise
// names it anew, so it neither reads another build's copy nor takes one for
// its own current copy (the application then writes its own).
constexpr std::array kCopies = {
    Copy{"meeting_titles.1", save_title_copy, restore_title_copy},
    Copy{"entity_meetings.3", save_entities, restore_entity_copy},
    Copy{"action_item_texts.1", action_items::save_item_copy, action_items::restore_item_copy},
};

// The copy each tool's answer reads, by tool.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kCopyOfTool = {{
    {"search_meetings", "meeting_titles.1"},
    {"find_profiles", "entity_meetings.3"},
    {"find_companies", "entity_meetings.3"},
    {"search_action_items", "action_item_texts.1"},
}};

// Which kept copies a connection took (or looked for in vain), at which
// store version.
struct TakenCopies {
  std::optional<ReaderCopiesVersion> at;
  std::vector<std::string_view> names;

  bool holds(const ReaderCopiesVersion& version, std::string_view name) const {
    return at == version && std::ranges::find(names, name) != names.end();
  }
  void note(const ReaderCopiesVersion& version, std::string_view name) {
    if (at != version) names.clear();
    at = version;
    if (std::ranges::find(names, name) == names.end()) names.push_back(name);
  }
};

constexpr std::string_view kVersionSql =
    "SELECT COALESCE((SELECT version FROM reader_copies_version WHERE id = 0), 0), "
    "(SELECT schema_version FROM pragma_schema_version)";

constexpr std::string_view kKeptAtSql =
    "SELECT name, data FROM reader_copies WHERE version = ?1 AND schema_version = ?2";
constexpr std::string_view kOneKeptAtSql =
    "SELECT name, data FROM reader_copies WHERE version = ?1 AND schema_version = ?2 AND name = ?3";

// Hands each copy kept at this version to take, by name, its bytes valid
// for the call only; how many take accepted.
// With only, that copy alone.
db::Result<size_t> each_kept_at(db::Connection& conn, const ReaderCopiesVersion& version,
                                const std::function<bool(std::string_view, std::string_view)>& take,
                                std::optional<std::string_view> only = std::nullopt) {
  auto stmt = conn.prepare_cached(only ? kOneKeptAtSql : kKeptAtSql);
  if (!stmt) return std::unexpected(stmt.error());
  (*stmt)->bind_all(version.copies, version.schema);
  if (only) (*stmt)->bind(3, *only);
  size_t taken = 0;
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    sqlite3_stmt* raw = (*stmt)->raw();
    const auto* data = static_cast<const char*>(sqlite3_column_blob(raw, 1));
    const std::string_view bytes(data == nullptr ? "" : data, static_cast<size_t>(sqlite3_column_bytes(raw, 1)));
    if (take((*stmt)->column_view(0), bytes)) ++taken;
  }
  return taken;
}

}  // namespace

db::Result<std::optional<ReaderCopiesVersion>> reader_copies_version(db::Connection& conn) {
  if (!db::sqlite_table_exists(conn, "reader_copies_version") || !db::sqlite_table_exists(conn, "reader_copies")) {
    return std::optional<ReaderCopiesVersion>();
  }
  auto stmt = conn.prepare_cached(kVersionSql);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = (*stmt)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ReaderCopiesVersion>();
  ReaderCopiesVersion version{.copies = (*stmt)->column_int(0), .schema = (*stmt)->column_int(1)};
  (*stmt)->reset();
  return std::optional(version);
}

std::expected<bool, std::string> store_reader_copies(const std::string& path, db::Connection& writer) {
  auto reader = open_db_readonly(path);
  if (!reader) return std::unexpected(reader.error());
  std::vector<std::pair<std::string_view, std::string>> made;
  ReaderCopiesVersion version;
  {
    auto snapshot = db::ReadSnapshot::begin(*reader);
    if (!snapshot) return std::unexpected(snapshot.error().message());
    auto read = reader_copies_version(*reader);
    if (!read) return std::unexpected(read.error().message());
    if (!*read) return false;  // a store older than the copies
    version = **read;
    auto kept = each_kept_at(*reader, version, [](std::string_view name, std::string_view) {
      return std::ranges::any_of(kCopies, [&](const Copy& copy) { return copy.name == name; });
    });
    if (!kept) return std::unexpected(kept.error().message());
    if (*kept == kCopies.size()) return false;  // current
    for (const Copy& copy : kCopies) {
      if (auto bytes = copy.save(*reader)) made.emplace_back(copy.name, std::move(*bytes));
    }
  }
  if (made.empty()) return false;  // none could be made: those kept stay as they are
  auto written = [&]() -> db::Result<bool> {
    auto savepoint = db::Savepoint::begin(writer);
    if (!savepoint) return std::unexpected(savepoint.error());
    // Under the write lock: the version the copies were read at is the
    // store's still, or they are not written.
    auto now = reader_copies_version(writer);
    if (!now) return std::unexpected(now.error());
    if (!*now || **now != version) return false;
    if (auto emptied = writer.execute("DELETE FROM reader_copies"); !emptied) return std::unexpected(emptied.error());
    for (const auto& [name, bytes] : made) {
      auto stmt = writer.prepare(
          "INSERT INTO reader_copies (name, version, schema_version, data) VALUES (?1, ?2, ?3, ?4)");
      if (!stmt) return std::unexpected(stmt.error());
      stmt->bind(1, name);
      stmt->bind(2, version.copies);
      stmt->bind(3, version.schema);
      stmt->bind(4, db::Blob(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
      if (auto step = stmt->step(); !step) return std::unexpected(step.error());
    }
    if (auto released = savepoint->release(); !released) return std::unexpected(released.error());
    return true;
  }();
  if (!written) return std::unexpected(written.error().message());
  return *written;
}

ReaderCopiesKeeper::Outcome ReaderCopiesKeeper::check(const std::string& path, db::Connection& writer) {
  if (!mcp_enabled(writer)) return Outcome::Off;
  auto version = reader_copies_version(writer);
  if (!version) {
    util::logger("quil::mcp")->warn("reader copies not checked: {}", version.error().message());
    return Outcome::Failed;
  }
  if (!*version) return Outcome::NoCopies;
  const bool settled = first_ || last_seen_ == *version;
  first_ = false;
  last_seen_ = *version;
  if (!settled) return Outcome::Unsettled;
  if (written_at_ == *version) return Outcome::Current;
  auto stored = store_reader_copies(path, writer);
  if (!stored) {
    util::logger("quil::mcp")->warn("reader copies not stored: {}", stored.error());
    return Outcome::Failed;
  }
  written_at_ = *version;
  return *stored ? Outcome::Written : Outcome::Current;
}

namespace {

// The copy of that name, restored from bytes; false when none is named so
// or the bytes do not read.
bool restore_named(db::Connection& conn, std::string_view name, std::string_view bytes) {
  return std::ranges::any_of(kCopies, [&](const Copy& copy) { return copy.name == name && copy.restore(conn, bytes); });
}

}  // namespace

size_t restore_reader_copies(db::Connection& conn) {
  auto snapshot = db::ReadSnapshot::begin(conn);
  if (!snapshot) return 0;
  auto version = reader_copies_version(conn);
  if (!version || !*version) return 0;
  TakenCopies& taken = conn.attachment<TakenCopies>();
  auto restored = each_kept_at(conn, **version, [&](std::string_view name, std::string_view bytes) {
    if (!restore_named(conn, name, bytes)) return false;
    for (const Copy& copy : kCopies) {
      if (copy.name == name) taken.note(**version, copy.name);
    }
    return true;
  });
  return restored.value_or(0);
}

bool take_reader_copy_for(db::Connection& conn, std::string_view tool) {
  const auto* entry = std::ranges::find_if(kCopyOfTool, [&](const auto& e) { return e.first == tool; });
  if (entry == kCopyOfTool.end()) return false;
  auto version = reader_copies_version(conn);
  if (!version || !*version) return false;
  TakenCopies& taken = conn.attachment<TakenCopies>();
  if (taken.holds(**version, entry->second)) return false;
  taken.note(**version, entry->second);  // looked for once a version, found or not
  auto restored = each_kept_at(
      conn, **version, [&](std::string_view name, std::string_view bytes) { return restore_named(conn, name, bytes); },
      entry->second);
  return restored.value_or(0) > 0;
}

}  // namespace quil::mcp
