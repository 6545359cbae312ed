#include "action_items/item_views.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <unordered_map>

#include <fmt/chrono.h>

#include <sqlite3.h>

#include "db/protected_text.hpp"
#include "meetings/segment_blocks.hpp"
#include "util/byte_pack.hpp"
#include "util/text_case.hpp"

namespace quil::action_items {
namespace {

// The meeting-side columns come through the views the meetings and
// knowledge modules publish (meeting_basics, entity_meeting_links): SQLite
// folds each into the statement, so the plans and index choices below are
// those of the tables under them.
// The item's own text (task, description, sub-tasks) and its assignee may
// be encrypted: the assignee's nonce and then the text are selected last,
// each value beside its nonce, and opened per row.
constexpr std::string_view kItemsHead =
    "SELECT a.id, a.meeting_id, a.meeting_title, a.assignee,\n"
    "a.deadline, a.done, m.date AS meeting_date,\n"
    "a.priority, a.project, a.scheduled_at, m.title, {}, {}\n"
    "FROM action_items_tracker a\n"
    "LEFT JOIN meeting_basics m ON a.meeting_id = m.id\n"
    "WHERE {}\n";
// Every list leaves out the items of meetings in the trash, except the
// list of one meeting, which shows its items whatever the meeting's state.
constexpr std::string_view kNotTrashed = "m.deleted_at IS NULL";
constexpr std::string_view kOfMeeting = "a.meeting_id = ?{}";
constexpr std::string_view kMeetingOrder = "ORDER BY a.rowid ASC";
// The meeting's current title: a renamed meeting shows its new one; the
// title copied into the row stands only where the meeting row is missing
// or has no title.
constexpr int kCurrentTitle = 10;
constexpr int kAssigneeNonce = 11;
constexpr int kFirstProtected = 12;
// {} is empty for a read that stops early: the order index
// (idx_action_items_order) then yields the items already in order. A read
// of every item gets "+", which keeps the index out: a scan and one sort
// cost less than visiting the table in index order.
constexpr std::string_view kItemsOrder =
    "ORDER BY\n"
    "{}CASE WHEN a.deadline IS NULL THEN 1 ELSE 0 END,\n"
    "a.deadline ASC,\n"
    "m.date DESC,\n"
    "a.created_at DESC";
// A NULL done stays in, so reading it still reports the broken row.
constexpr std::string_view kDoneScope = "AND (a.done IS NULL OR (a.done != 0) = ?{})\n";
constexpr std::string_view kEntityScope =
    "AND a.meeting_id IN (SELECT meeting_id FROM entity_meeting_links WHERE entity_id = ?{})\n";
// A row whose assignee is not text stays, so reading it still reports the broken row.
// A read that stops early tests the rows as it meets them in order. A read
// of every item picks its rows from the assignee index
// (idx_action_items_assignee), which holds the assignee beside each row id:
// a pass over it reads a fraction of what a pass over the table reads, and
// the rows still come in row order.
// {1} adds the encrypted rows, which only the caller can match.
constexpr std::string_view kAssigneeScope = "AND (typeof(a.assignee) != 'text' OR instr(a.assignee, ?{0}) > 0{1})\n";
constexpr std::string_view kAssigneeScopeFromIndex =
    "AND a.rowid IN (SELECT rowid FROM action_items_tracker\n"
    " WHERE typeof(assignee) != 'text' OR instr(assignee, ?{0}) > 0{1})\n";

// As with the assignee, a row whose task or title is not text stays, so
// reading it still reports the broken row; {1} adds the encrypted rows,
// which only the caller can match. The title matched is the one the item
// shows (kCurrentTitle). Every term reads the item's own row or a look-up
// made once per read, so the meeting is joined only for the rows that pass:
// the titles that hold the text are picked from the meetings once (from
// the title index, idx_meetings_title, where the store has it), and the
// copied title counts only for an item whose meeting has none.
constexpr std::string_view kTextScope =
    "AND (instr(a.task, ?{0}) > 0 OR instr(a.description, ?{0}) > 0\n"
    " OR a.meeting_id IN (SELECT id FROM meeting_basics WHERE title IS title AND instr(title, ?{0}) > 0)\n"
    " OR (instr(a.meeting_title, ?{0}) > 0\n"
    "     AND NOT EXISTS (SELECT 1 FROM meeting_basics WHERE id = a.meeting_id AND title IS NOT NULL))\n"
    " OR typeof(a.task) != 'text' OR typeof(a.meeting_title) != 'text'{1})\n";

// " OR a.task_nonce IS NOT NULL ...": the sealed columns among text's task
// and description (its first two), or nothing on a file without them.
std::string sealed_rows(const db::ProtectedFields& text) {
  std::string sealed;
  for (size_t i = 0; i < 2; ++i) {
    if (text[i].has_nonce_column()) sealed += fmt::format(" OR a.{} IS NOT NULL", text[i].nonce_column());
  }
  return sealed;
}

// The statement for the scope, its values bound; kept prepared on the
// connection (a scope gives one of a few texts).
db::Result<db::CachedStatement> scoped_statement(db::Connection& conn, const ItemScope& scope,
                                                 const db::ProtectedText& assignee, const db::ProtectedFields& text) {
  int next = 1;
  const std::string where = scope.meeting_id ? fmt::format(fmt::runtime(kOfMeeting), next++) : std::string(kNotTrashed);
  std::string sql = fmt::format(fmt::runtime(kItemsHead), assignee.nonce_or_null(), text.selected(), where);
  if (scope.done) sql += fmt::format(fmt::runtime(kDoneScope), next++);
  if (scope.mentioned_entity) sql += fmt::format(fmt::runtime(kEntityScope), next++);
  if (scope.assignee_holds) {
    std::string sealed;
    if (assignee.has_nonce_column()) {
      sealed = fmt::format(" OR {}{} IS NOT NULL", scope.stops_early ? "a." : "", assignee.nonce_column());
    }
    sql += fmt::format(fmt::runtime(scope.stops_early ? kAssigneeScope : kAssigneeScopeFromIndex), next++, sealed);
  }
  if (scope.text_holds) sql += fmt::format(fmt::runtime(kTextScope), next++, sealed_rows(text));
  sql += scope.meeting_id ? std::string(kMeetingOrder) : fmt::format(fmt::runtime(kItemsOrder), scope.stops_early ? "" : "+");
  auto stmt = conn.prepare_cached(sql);
  if (!stmt) return stmt;
  next = 1;
  if (scope.meeting_id) (*stmt)->bind(next++, *scope.meeting_id);
  if (scope.done) (*stmt)->bind(next++, *scope.done);
  if (scope.mentioned_entity) (*stmt)->bind(next++, *scope.mentioned_entity);
  if (scope.assignee_holds) (*stmt)->bind(next++, *scope.assignee_holds);
  if (scope.text_holds) (*stmt)->bind(next++, *scope.text_holds);
  return stmt;
}

std::vector<meetings::SubTask> parse_subtasks(const std::optional<std::string>& text) {
  if (!text) return {};
  auto subtasks = meetings::read_subtasks(*text);
  return subtasks ? std::move(*subtasks) : std::vector<meetings::SubTask>{};
}

std::string today_utc() {
  const auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%d}", std::chrono::sys_days(today));
}

// is_overdue against a given day, so a read of many items formats the date once.
bool overdue_on(const std::optional<std::string>& deadline, bool done, std::string_view today) {
  return !done && deadline && !deadline->empty() && *deadline < today;
}

// One row of the items statement (kItemsHead) as the item it lists.
std::expected<ActionItemView, std::string> read_item_row(const db::Statement& stmt, const db::ProtectedText& assignee,
                                                         const db::ProtectedFields& text, std::string_view today) {
  auto opened = text.open(stmt, kFirstProtected);
  if (!opened) return std::unexpected("Failed to read row: " + opened.error().message());
  db::RowReader r(stmt);
  auto who = assignee.open(r.text(3), stmt.column_opt_text(kAssigneeNonce));
  if (!who) return std::unexpected("Failed to read row: " + who.error().message());
  ActionItemView item{
      .id = r.text(0),
      .meeting_id = r.text(1),
      .meeting_title = r.text(2),
      .meeting_date = r.opt_text(6),
      .assignee = std::move(*who),
      .task = (*opened)[0].value_or(""),
      .deadline = r.opt_text(4),
      .done = r.integer(5) != 0,
      .priority = r.text(7),
      .project = r.opt_text(8),
      .description = std::move((*opened)[1]),
      .subtasks = parse_subtasks((*opened)[2]),
      .scheduled_at = r.opt_text(9),
  };
  if (r.failed()) return std::unexpected("Failed to read row: " + r.error().message());
  item.overdue = overdue_on(item.deadline, item.done, today);
  // The title copied into the row is the one the meeting had when its
  // notes were stored.
  if (auto current = stmt.column_opt_text(kCurrentTitle)) item.meeting_title = std::move(*current);
  return item;
}

}  // namespace

OrderedJson to_json(const ActionItemView& item) {
  OrderedJson subtasks = OrderedJson::array();
  for (const meetings::SubTask& subtask : item.subtasks) subtasks.push_back(meetings::to_json(subtask));
  return {
      {"id", item.id},
      {"meeting_id", item.meeting_id},
      {"meeting_title", item.meeting_title},
      {"meeting_date", or_null(item.meeting_date)},
      {"assignee", item.assignee},
      {"task", item.task},
      {"deadline", or_null(item.deadline)},
      {"done", item.done},
      {"overdue", item.overdue},
      {"priority", item.priority},
      {"project", or_null(item.project)},
      {"description", or_null(item.description)},
      {"subtasks", std::move(subtasks)},
      {"scheduled_at", or_null(item.scheduled_at)},
  };
}

bool is_overdue(const std::optional<std::string>& deadline, bool done) {
  if (done || !deadline || deadline->empty()) return false;
  return overdue_on(deadline, done, today_utc());
}

std::expected<void, std::string> for_each_item(db::Connection& conn, const ItemScope& scope,
                                               const std::function<bool(ActionItemView&&)>& visit) {
  const db::ProtectedText assignee(conn, db::ProtectedColumn::TrackerAssignee);
  const db::ProtectedFields text(
      conn, {db::ProtectedColumn::TrackerTask, db::ProtectedColumn::TrackerDescription,
             db::ProtectedColumn::TrackerSubtasks});
  auto cached = scoped_statement(conn, scope, assignee, text);
  if (!cached) return std::unexpected("Failed to prepare query: " + cached.error().message());
  db::Statement& stmt = **cached;
  const std::string today = today_utc();
  for (;;) {
    auto row = stmt.step();
    if (!row) return std::unexpected("Failed to read row: " + row.error().message());
    if (!*row) return {};
    auto item = read_item_row(stmt, assignee, text, today);
    if (!item) return std::unexpected(std::move(item.error()));
    if (!visit(std::move(*item))) return {};
  }
}


namespace {

// What the text and assignee filters of a search test of every item, in
// the list's order: the item's row id, how its done value meets the done
// filter, whether it passes either filter whatever the text (a value that
// is not text, or an encrypted one: the read reports or opens it), and the
// texts the filters look in, lower-cased (util::unicode_lower): a search's
// lower-cased text is then tested as the caller tests each item, and a
// caseless one as the store's read tests it. Kept beside a connection that
// never writes, for as long as no other connection has committed a change
// to the file.
// Each distinct text is kept once (an assignee or a meeting's title stands
// on many items), as its length and bytes at an offset of `texts`.
struct KeptItem {
  int64_t rowid = 0;
  std::array<uint32_t, 4> text{};  // task, description, shown title, assignee
};
constexpr uint8_t kDoneMask = 3;  // 0 not done, 1 done, 2 NULL (passes either way)
constexpr uint8_t kAnyText = 4, kAnyAssignee = 8;

struct KeptItems {
  meetings::FileChangeWatch watch;
  bool filled = false;
  std::vector<KeptItem> items;
  std::vector<uint8_t> flags;  // per item: done and the two any-text marks
  std::string texts;

  std::string_view text_at(uint32_t at) const {
    uint32_t length = 0;
    std::memcpy(&length, texts.data() + at, sizeof length);
    return std::string_view(texts).substr(at + sizeof length, length);
  }
};

// The filters' inputs for every listed item, in the order of the read that
// stops early (the same statement, so ties fall the same way), with the
// same terms the scoped statement tests in SQL.
constexpr std::string_view kKeptItemsHead =
    "SELECT a.rowid,\n"
    "CASE WHEN a.done IS NULL THEN 2 WHEN a.done != 0 THEN 1 ELSE 0 END,\n"
    "typeof(a.task) != 'text' OR typeof(a.meeting_title) != 'text'{},\n"
    "typeof(a.assignee) != 'text'{},\n"
    "a.task, a.description, CASE WHEN m.title IS NOT NULL THEN m.title ELSE a.meeting_title END, a.assignee\n"
    "FROM action_items_tracker a\n"
    "LEFT JOIN meeting_basics m ON a.meeting_id = m.id\n"
    "WHERE m.deleted_at IS NULL\n";

// Copies hold up to this many bytes of texts (their offsets are 32-bit);
// a store with more is searched directly.
constexpr size_t kMaxKeptTextBytes = size_t{1} << 31;

db::Result<bool> fill_kept_items(db::Connection& conn, const db::ProtectedText& assignee, const db::ProtectedFields& text,
                                 KeptItems& kept) {
  const size_t expected = kept.items.size();
  kept.filled = false;
  kept.items.clear();
  kept.flags.clear();
  kept.texts.clear();
  kept.items.reserve(expected);
  kept.flags.reserve(expected);
  const std::string sealed_assignee =
      assignee.has_nonce_column() ? fmt::format(" OR a.{} IS NOT NULL", assignee.nonce_column()) : std::string();
  auto stmt = conn.prepare_cached(fmt::format(fmt::runtime(kKeptItemsHead), sealed_rows(text), sealed_assignee) +
                                  fmt::format(fmt::runtime(kItemsOrder), ""));
  if (!stmt) return std::unexpected(stmt.error());
  std::unordered_map<std::string, uint32_t> known;  // each distinct text's offset
  for (;;) {
    auto row = (*stmt)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const db::Statement& r = **stmt;
    KeptItem item{.rowid = r.column_int(0)};
    for (size_t i = 0; i < item.text.size(); ++i) {
      const std::string_view value = r.column_view(4 + static_cast<int>(i));
      auto [at, added] = known.try_emplace(std::string(value), static_cast<uint32_t>(kept.texts.size()));
      if (added) {
        const std::string lowered = util::unicode_lower(value);
        if (kept.texts.size() + sizeof(uint32_t) + lowered.size() > kMaxKeptTextBytes) return false;
        const auto length = static_cast<uint32_t>(lowered.size());
        kept.texts.append(reinterpret_cast<const char*>(&length), sizeof length);
        kept.texts.append(lowered);
      }
      item.text[i] = at->second;
    }
    kept.items.push_back(item);
    kept.flags.push_back(static_cast<uint8_t>((r.column_int(1) & kDoneMask) | (r.column_int(2) != 0 ? kAnyText : 0) |
                                              (r.column_int(3) != 0 ? kAnyAssignee : 0)));
  }
  kept.texts.shrink_to_fit();
  kept.filled = true;
  return true;
}

bool holds(std::string_view bytes, const std::optional<std::string>& needle) {
  return bytes.find(*needle) != std::string_view::npos;
}

// Whether the scoped statement's filters keep the item, and the
// lower-cased texts (a caseless text lower-cases to itself).
bool passes(const KeptItems& kept, size_t i, const ItemScope& scope) {
  const KeptItem& item = kept.items[i];
  const uint8_t flags = kept.flags[i];
  const uint8_t done = flags & kDoneMask;
  if (scope.done && done != 2 && (done == 1) != *scope.done) return false;
  for (const std::optional<std::string>* assignee : {&scope.assignee_holds, &scope.assignee_lowered}) {
    if (*assignee && (flags & kAnyAssignee) == 0 && !holds(kept.text_at(item.text[3]), *assignee)) return false;
  }
  for (const std::optional<std::string>* text : {&scope.text_holds, &scope.text_lowered}) {
    if (*text && (flags & kAnyText) == 0 && !holds(kept.text_at(item.text[0]), *text) &&
        !holds(kept.text_at(item.text[1]), *text) && !holds(kept.text_at(item.text[2]), *text)) {
      return false;
    }
  }
  return true;
}

// The scopes the kept filters serve: a search that looks for a text (what
// a scan of every row costs most for). One that stops early is read from
// the items that pass, in the copy's order (its read's own); a read of
// every item sorts them, so the copy only tells when none passes.
bool kept_items_serve(const ItemScope& scope) {
  return !scope.meeting_id && !scope.mentioned_entity &&
         (scope.text_holds || scope.assignee_holds || scope.text_lowered || scope.assignee_lowered);
}

}  // namespace

std::expected<void, std::string> for_each_item_kept(db::Connection& conn, const ItemScope& scope,
                                                    const std::function<bool(ActionItemView&&)>& visit) {
  // A connection that can write reads the store (its own writes would not
  // move the file's version); a read-only one inside its caller's read
  // transaction keeps the copy as in its own.
  if (!kept_items_serve(scope) || sqlite3_db_readonly(conn.raw(), "main") != 1) {
    return for_each_item(conn, scope, visit);
  }
  // One snapshot for the check, the copy and the items read after it; its
  // first statement (data_version's) fixes what every later one sees.
  auto snapshot = db::ReadSnapshot::begin(conn);
  if (!snapshot) return for_each_item(conn, scope, visit);
  const db::ProtectedText assignee(conn, db::ProtectedColumn::TrackerAssignee);
  const db::ProtectedFields text(conn, {db::ProtectedColumn::TrackerTask, db::ProtectedColumn::TrackerDescription,
                                        db::ProtectedColumn::TrackerSubtasks});
  KeptItems& kept = conn.attachment<KeptItems>();
  auto unchanged = kept.watch.unchanged(conn);
  if (!unchanged) {
    kept.watch.forget();
    return for_each_item(conn, scope, visit);
  }
  kept.watch.note();
  // Making the copy costs several searches of the store: a file met for the
  // first time (just opened, or just changed) is searched directly, and the
  // copy is made when a later search finds it unchanged (or ahead of time,
  // keep_item_copy), so no single answer waits for both.
  if (!*unchanged) kept.filled = false;
  if (!*unchanged) return for_each_item(conn, scope, visit);
  if (!kept.filled) {
    if (auto filled = fill_kept_items(conn, assignee, text, kept); !filled || !*filled) {
      kept.filled = false;
      return for_each_item(conn, scope, visit);
    }
  }
  if (!scope.stops_early) {
    for (size_t i = 0; i < kept.items.size(); ++i) {
      if (passes(kept, i, scope)) return for_each_item(conn, scope, visit);
    }
    return {};
  }
  auto one = conn.prepare_cached(fmt::format(fmt::runtime(kItemsHead), assignee.nonce_or_null(), text.selected(),
                                             "m.deleted_at IS NULL AND a.rowid = ?1"));
  if (!one) return std::unexpected("Failed to prepare query: " + one.error().message());
  const std::string today = today_utc();
  for (size_t i = 0; i < kept.items.size(); ++i) {
    if (!passes(kept, i, scope)) continue;
    db::Statement& stmt = **one;
    stmt.reset();
    stmt.bind(1, kept.items[i].rowid);
    auto row = stmt.step();
    if (!row) return std::unexpected("Failed to read row: " + row.error().message());
    if (!*row) continue;
    auto read = read_item_row(stmt, assignee, text, today);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!visit(std::move(*read))) return {};
  }
  return {};
}

void keep_item_copy(db::Connection& conn) {
  if (sqlite3_db_readonly(conn.raw(), "main") != 1) return;
  auto snapshot = db::ReadSnapshot::begin(conn);
  if (!snapshot) return;
  KeptItems& kept = conn.attachment<KeptItems>();
  auto unchanged = kept.watch.unchanged(conn);
  if (!unchanged) {
    kept.watch.forget();
    return;
  }
  kept.watch.note();
  if (*unchanged && kept.filled) return;
  const db::ProtectedText assignee(conn, db::ProtectedColumn::TrackerAssignee);
  const db::ProtectedFields text(conn, {db::ProtectedColumn::TrackerTask, db::ProtectedColumn::TrackerDescription,
                                        db::ProtectedColumn::TrackerSubtasks});
  if (auto filled = fill_kept_items(conn, assignee, text, kept); !filled || !*filled) {
    // Cut short (the reader's next request interrupts it, say): that
    // request searches the store as for a file it meets for the first time.
    kept.filled = false;
    kept.watch.forget();
  }
}

namespace {
constexpr uint32_t kItemCopyFormat = 0x314d5449;  // "ITM1"

// Whether every text offset of the items names a whole text of `texts`.
bool texts_in_bounds(const KeptItems& kept) {
  const size_t size = kept.texts.size();
  return std::ranges::all_of(kept.items, [&](const KeptItem& item) {
    return std::ranges::all_of(item.text, [&](uint32_t at) {
      if (size < sizeof(uint32_t) || at > size - sizeof(uint32_t)) return false;
      uint32_t length = 0;
      std::memcpy(&length, kept.texts.data() + at, sizeof length);
      return length <= size - sizeof(uint32_t) - at;
    });
  });
}
}  // namespace

bool item_copy_current(db::Connection& conn) {
  if (sqlite3_db_readonly(conn.raw(), "main") != 1) return false;
  KeptItems& kept = conn.attachment<KeptItems>();
  if (!kept.filled) return false;
  auto snapshot = db::ReadSnapshot::begin(conn);
  if (!snapshot) return false;
  // What it sees is noted only by the searches, which look again.
  auto unchanged = kept.watch.unchanged(conn);
  return unchanged && *unchanged;
}

std::optional<std::string> save_item_copy(db::Connection& conn) {
  keep_item_copy(conn);
  if (sqlite3_db_readonly(conn.raw(), "main") != 1) return std::nullopt;
  auto snapshot = db::ReadSnapshot::begin(conn);
  if (!snapshot) return std::nullopt;
  KeptItems& kept = conn.attachment<KeptItems>();
  auto unchanged = kept.watch.unchanged(conn);
  if (!unchanged || !*unchanged || !kept.filled) return std::nullopt;
  util::BytePacker out;
  out.value(kItemCopyFormat);
  out.array(kept.items);
  out.array(kept.flags);
  out.text(kept.texts);
  return out.take();
}

bool restore_item_copy(db::Connection& conn, std::string_view bytes) {
  if (sqlite3_db_readonly(conn.raw(), "main") != 1) return false;
  util::ByteReader in(bytes);
  if (in.value<uint32_t>() != kItemCopyFormat) return false;
  KeptItems read;
  read.items = in.array<KeptItem>();
  read.flags = in.array<uint8_t>();
  read.texts = std::string(in.text());
  if (!in.done() || read.flags.size() != read.items.size() || !texts_in_bounds(read)) return false;
  return meetings::take_as_current(conn, std::move(read));
}

namespace {

constexpr std::string_view kPrepareFailed = "Failed to prepare query: ";

// The scope's items that keep passes, with the prepare failure named for the list.
std::expected<std::vector<ActionItemView>, std::string> collect(db::Connection& conn, const ItemScope& scope,
                                                                std::string_view prepare_failure,
                                                                const std::function<bool(const ActionItemView&)>& keep) {
  std::vector<ActionItemView> items;
  auto read = for_each_item(conn, scope, [&](ActionItemView&& item) {
    if (!keep || keep(item)) items.push_back(std::move(item));
    return true;
  });
  if (!read) {
    if (read.error().starts_with(kPrepareFailed)) {
      return std::unexpected(std::string(prepare_failure) + read.error().substr(kPrepareFailed.size()));
    }
    return std::unexpected(read.error());
  }
  return items;
}

}  // namespace

std::expected<std::vector<ActionItemView>, std::string> get_all_items(db::Connection& conn) {
  return collect(conn, ItemScope{}, kPrepareFailed, nullptr);
}

std::expected<std::vector<ActionItemView>, std::string> get_items_by_meeting(db::Connection& conn,
                                                                             std::string_view meeting_id) {
  return collect(conn, ItemScope{.meeting_id = std::string(meeting_id)}, "Failed to prepare meeting query: ", nullptr);
}

std::expected<std::vector<ActionItemView>, std::string> get_items_by_company(db::Connection& conn,
                                                                             std::string_view entity_id) {
  return collect(conn, ItemScope{.mentioned_entity = std::string(entity_id)}, "Failed to prepare company-scoped query: ",
                 nullptr);
}

std::expected<std::vector<ActionItemView>, std::string> get_items_by_assignee(db::Connection& conn,
                                                                              std::string_view assignee) {
  // The scope narrows by containment (and lets encrypted names through);
  // the exact match is made here on the opened name.
  return collect(conn, ItemScope{.assignee_holds = std::string(assignee)}, "Failed to prepare assignee query: ",
                 [&](const ActionItemView& item) { return item.assignee == assignee; });
}

std::expected<std::vector<ActionItemView>, std::string> get_overdue_items(db::Connection& conn) {
  return collect(conn, ItemScope{.done = false}, "Failed to prepare overdue query: ",
                 [](const ActionItemView& item) { return item.overdue; });
}

}  // namespace quil::action_items
