// Field encryption as the files on disk show it: once encryption is on, no
// text of a meeting may be found in quil.db, its write-ahead log or the
// full-text index tables -- also when the pass that turns it on is killed
// part-way and start-up finishes it -- and while the key cannot be loaded
// nothing is written beside the ciphertext in clear.
//
// Each stored field gets a marker of four characters used nowhere else, so
// a byte search finds it in a row, in a log frame, and in the trigram index
// (whose terms share at most their first character with the term before
// them, so every pair of a marker's characters is stored whole).
#include <sqlite3.h>
#include <unistd.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "audit/audit.hpp"
#include "meetings/notes_store.hpp"
#include "meetings/meetings.hpp"
#include "meetings/notes.hpp"
#include "meetings/segments.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "security/encryption.hpp"
#include "support/killed_child.hpp"
#include "support/meeting_rows.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::security {
namespace {

namespace fs = std::filesystem;
using quil::testing::dump;
using quil::testing::exec;
using quil::testing::scalar;

enum Field {
  kSegment, kWords, kDictation, kSummary, kDecision, kTask, kDescription, kSubtask,
  kKeyNumber, kSuggestion, kEntityType, kOpenTopic, kDiscussion, kUserNotes, kFieldCount,
};
constexpr std::array<const char*, kFieldCount> kFieldNames = {
    "segment", "words", "dictation", "summary", "decision", "task", "description", "subtask",
    "key number", "suggestion", "entity type", "open topic", "discussion", "user notes"};

// Four rare kanji (U+9C00 on) that no other text of the store uses.
std::string marker(int field) {
  std::string out;
  for (int k = 0; k < 4; ++k) {
    char32_t c = 0x9C00 + 4 * field + k;
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The fields whose markers occur in bytes, by name.
std::vector<std::string> found_in(const std::string& bytes) {
  std::vector<std::string> found;
  for (int field = 0; field < kFieldCount; ++field) {
    const std::string m = marker(field);
    for (size_t pair = 0; pair + 6 <= m.size(); pair += 3) {
      if (bytes.find(m.substr(pair, 6)) != std::string::npos) {
        found.push_back(kFieldNames[field]);
        break;
      }
    }
  }
  return found;
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// quil.db and its write-ahead log, as they are on disk now.
std::string store_files(const fs::path& dir) {
  return file_bytes(dir / "quil.db") + file_bytes(dir / "quil.db-wal");
}

// Every value of every table behind the two full-text indexes.
std::string index_tables(db::Connection& conn) {
  std::string bytes;
  for (const std::string& table : quil::testing::column(
           conn, "SELECT name FROM sqlite_master WHERE type = 'table' AND "
                 "(name LIKE 'segments\\_fts\\_%' ESCAPE '\\' OR name LIKE 'minutes\\_fts\\_%' ESCAPE '\\')")) {
    auto stmt = conn.prepare("SELECT * FROM " + table);
    EXPECT_TRUE(stmt) << table;
    while (stmt && *stmt->step()) {
      for (int i = 0; i < stmt->column_count(); ++i) {
        std::vector<unsigned char> value = stmt->column_blob(i);
        bytes.append(value.begin(), value.end());
      }
    }
  }
  return bytes;
}

const std::vector<std::string> kNone;

std::vector<std::string> every_field() {
  return std::vector<std::string>(kFieldNames.begin(), kFieldNames.end());
}

meetings::MeetingNotes marked_notes() {
  return {
      .title = "定例",
      .summary = marker(kSummary) + "を確認した。",
      .decisions = {{.content = marker(kDecision)}},
      .action_items = {{.owner = "田中", .task = marker(kTask), .description = marker(kDescription),
                        .subtasks = {{marker(kSubtask), false}}}},
      .key_numbers = {{.metric = "予算", .value = marker(kKeyNumber), .context = "来期"}},
      .suggestions = {marker(kSuggestion)},
      .entities = {{.name = "ACME", .type = marker(kEntityType)}},
      .open_topics = {marker(kOpenTopic)},
      .discussions = {{.topic = marker(kDiscussion), .key_points = {"承認"}}},
  };
}

std::vector<meetings::TranscriptSegment> marked_transcript(int count) {
  std::vector<meetings::TranscriptSegment> out;
  for (int i = 0; i < count; ++i) {
    out.push_back({.speaker = "佐藤", .start_sec = double(i), .end_sec = i + 0.5,
                   .text = marker(kSegment) + "の発言" + std::to_string(i),
                   .words = std::vector<meetings::WordTiming>{{.text = marker(kWords), .start = double(i), .end = i + 0.5}}});
  }
  return out;
}

// Debian's SQLite overwrites deleted content by default; other builds do
// not, and nothing may depend on it.
void keep_deleted_bytes(db::Connection& conn) { exec(conn, "PRAGMA secure_delete = OFF"); }

// The store as start-up leaves it (device sync on, so its queue holds
// copies too), holding one meeting with every field marked.
void seed_store(const fs::path& dir, int segments) {
  db::Connection conn = quil::testing::open_store(dir);
  keep_deleted_bytes(conn);
  ASSERT_TRUE(audit::create_audit_table(conn));
  ASSERT_TRUE(action_items::create_action_items_table(conn));
  ASSERT_TRUE(migrate_encryption_columns(conn));
  exec(conn, "INSERT INTO preferences (key, value) VALUES ('device_sync_enabled', 'true')");
  quil::testing::insert_meeting_row(conn, {.id = "m1", .title = "週次定例"});
  ASSERT_TRUE(meetings::insert_segments(conn, "m1", marked_transcript(segments)));
  ASSERT_TRUE(meetings::store_notes(conn, "m1", marked_notes(), "claude"));
  ASSERT_TRUE(meetings::set_meeting_user_notes(conn, "m1", marker(kUserNotes)));
  ASSERT_TRUE(conn.execute("INSERT INTO dictation_history (text) VALUES (?1)", marker(kDictation)));
}

class EncryptionAtRest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("QUIL_DEVICE_SYNC");
    auto key = db::EncryptionKey::generate();
    ASSERT_TRUE(key);
    ASSERT_TRUE(store_key_in_secret_store(*key, secret_store));
  }

  // A connection as start-up opens it, with the field encryption it loads.
  std::unique_ptr<db::DbState> start(EncryptionState& state, const std::shared_ptr<pal::SecretStore>& keys) {
    db::Connection conn = quil::testing::open_store(dir.path());
    keep_deleted_bytes(conn);
    EXPECT_TRUE(migrate_encryption_columns(conn));
    {
      auto held = state.lock();
      **held = load_field_encryption(conn, keys);
    }
    return std::make_unique<db::DbState>(std::move(conn));
  }

  // The meeting's text as the pages read it through the commands.
  std::string pages_text(db::DbState& db) {
    std::string text;
    for (const CommandResult& result :
         {meetings::cmd::get_segments_for_meeting(db, "m1"), meetings::cmd::get_notes_for_meeting(db, "m1"),
          meetings::cmd::get_user_notes(db, "m1")}) {
      text += result ? result->dump() : "<" + result.error().text() + ">";
    }
    return text;
  }

  quil::testing::TempDir dir;
  std::shared_ptr<pal::FakeSecretStore> secret_store = std::make_shared<pal::FakeSecretStore>();
};

TEST_F(EncryptionAtRest, NoMarkerIsLeftInTheFileItsLogOrTheIndexes) {
  ASSERT_NO_FATAL_FAILURE(seed_store(dir.path(), 3));
  EncryptionState state;
  auto db = start(state, secret_store);
  const std::string before = pages_text(*db);
  // The search finds every copy while the text is plain.
  ASSERT_EQ(found_in(store_files(dir.path())), every_field());
  ASSERT_EQ(found_in(index_tables(**db->lock())), (std::vector<std::string>{"segment", "summary"}));

  std::vector<std::string> phases;
  auto enabled = enable_encryption(state, *db, secret_store, [&](const EncryptionProgress& p) {
    if (phases.empty() || phases.back() != p.phase) phases.push_back(std::string(p.phase));
  });
  ASSERT_TRUE(enabled) << enabled.error();

  EXPECT_EQ(phases, (std::vector<std::string>{"encrypting", "compacting", "finished"}));
  EXPECT_EQ(found_in(store_files(dir.path())), kNone);
  EXPECT_EQ(found_in(index_tables(**db->lock())), kNone);
  EXPECT_EQ(pages_text(*db), before);
  // Titles stay readable for the lists and the minutes index.
  EXPECT_EQ(scalar(**db->lock(), "SELECT title FROM minutes_fts"), "週次定例");

  // What is written while on goes in encrypted too.
  ASSERT_TRUE(meetings::cmd::set_user_notes(*db, "m1", marker(kUserNotes) + "追記"));
  ASSERT_TRUE(meetings::cmd::update_note_field(*db, "m1", "open_topics", marker(kOpenTopic)));
  EXPECT_EQ(found_in(store_files(dir.path())), kNone);
}

enum class KillPoint { BeforeCommit, AfterCommit };

void PrintTo(KillPoint point, std::ostream* os) {
  *os << (point == KillPoint::BeforeCommit ? "before a batch's commit" : "after a batch's commit");
}

// Shared with the hooks in the child process.
struct Tripwire {
  int report_fd = -1;
  KillPoint point = KillPoint::BeforeCommit;
  int segments_encrypted = 0;  // segment rows updated so far
};

void stop_here(const Tripwire& tripwire) { quil::testing::stop_at_tripwire(tripwire.report_fd); }

// Past the first batch of 500 segments, inside the second.
bool in_second_batch(const Tripwire& tripwire) { return tripwire.segments_encrypted > 500; }

void on_update(void* arg, int op, const char*, const char* table, sqlite3_int64) {
  auto* tripwire = static_cast<Tripwire*>(arg);
  if (op != SQLITE_UPDATE || std::string_view(table) != "segments") return;
  ++tripwire->segments_encrypted;
  // The first row of the third batch: the second one has committed.
  if (tripwire->point == KillPoint::AfterCommit && tripwire->segments_encrypted > 1000) stop_here(*tripwire);
}

int on_commit(void* arg) {
  auto* tripwire = static_cast<Tripwire*>(arg);
  if (tripwire->point == KillPoint::BeforeCommit && in_second_batch(*tripwire)) stop_here(*tripwire);
  return 0;
}

// The child's tripwire, watching every connection it opens: the pass
// writes through a connection of its own. (A WAL hook would not do: opening
// the store sets the auto-checkpoint, which replaces it.)
Tripwire g_tripwire;

void set_tripwire(sqlite3* conn) {
  sqlite3_update_hook(conn, on_update, &g_tripwire);
  sqlite3_commit_hook(conn, on_commit, &g_tripwire);
}

int set_tripwire_on_open(sqlite3* conn, const char**, const sqlite3_api_routines*) {
  set_tripwire(conn);
  return SQLITE_OK;
}

void run_child(const fs::path& dir, const std::shared_ptr<pal::FakeSecretStore>& secret_store, KillPoint point,
               int report_fd) {
  auto conn = app::open_store(dir);
  if (!conn || !migrate_encryption_columns(*conn)) ::_exit(2);
  keep_deleted_bytes(*conn);
  g_tripwire = Tripwire{.report_fd = report_fd, .point = point};
  set_tripwire(conn->raw());
  sqlite3_auto_extension(reinterpret_cast<void (*)()>(&set_tripwire_on_open));
  db::DbState db(std::move(*conn));
  EncryptionState state;
  (void)enable_encryption(state, db, secret_store);
}

class KilledEncryptionPass : public EncryptionAtRest, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(KilledEncryptionPass, StartUpFinishesItAndNoMarkerIsLeft) {
  ASSERT_NO_FATAL_FAILURE(seed_store(dir.path(), 1200));  // three batches of segments
  ASSERT_TRUE(quil::testing::kill_at_tripwire(
      [&](int report_fd) { run_child(dir.path(), secret_store, GetParam(), report_fd); }));

  {
    // Killed part-way: switched on, marked pending, half the transcript done.
    db::Connection conn = quil::testing::open_store(dir.path());
    EXPECT_EQ(scalar(conn, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(scalar(conn, "SELECT group_concat(key || '=' || value) FROM preferences WHERE key LIKE 'encryption_%'"),
              "encryption_enabled=true,encryption_pending=true");
    EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM segments WHERE text_nonce IS NOT NULL"),
              GetParam() == KillPoint::BeforeCommit ? "500" : "1000");
    EXPECT_NE(found_in(store_files(dir.path())), kNone);
  }

  EncryptionState state;
  auto db = start(state, secret_store);
  {
    auto held = state.lock();
    ASSERT_NE((*held)->key, nullptr);
    EXPECT_TRUE((*held)->pending);
  }
  std::vector<EncryptionProgress> steps;
  auto finished = finish_encryption(state, *db, [&](const EncryptionProgress& p) { steps.push_back(p); });
  ASSERT_TRUE(finished) << finished.error();
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back().phase, "finished");
  EXPECT_EQ(steps.back().done, steps.back().total);

  EXPECT_EQ(found_in(store_files(dir.path())), kNone);
  EXPECT_EQ(found_in(index_tables(**db->lock())), kNone);
  auto held = db->lock();
  EXPECT_EQ(scalar(**held, "SELECT group_concat(key || '=' || value) FROM preferences WHERE key LIKE 'encryption_%'"),
            "encryption_enabled=true");
  EXPECT_EQ(scalar(**held, "SELECT COUNT(*) FROM segments WHERE text_nonce IS NULL OR words_json_nonce IS NULL"), "0");
  auto segments = meetings::get_meeting_segments(**held, "m1");
  ASSERT_TRUE(segments) << segments.error().message();
  ASSERT_EQ(segments->size(), 1200u);
  EXPECT_EQ((*segments)[1199].text, marker(kSegment) + "の発言1199");
  EXPECT_EQ((*segments)[1199].words->at(0).text, marker(kWords));
}

INSTANTIATE_TEST_SUITE_P(AtEachSideOfABatchCommit, KilledEncryptionPass,
                         ::testing::Values(KillPoint::BeforeCommit, KillPoint::AfterCommit),
                         [](const auto& info) {
                           return info.param == KillPoint::BeforeCommit ? "BeforeCommit" : "AfterCommit";
                         });

TEST_F(EncryptionAtRest, WithoutItsKeyNothingIsWrittenAndThePagesAreTold) {
  ASSERT_NO_FATAL_FAILURE(seed_store(dir.path(), 3));
  {
    EncryptionState earlier;
    auto db = start(earlier, secret_store);
    ASSERT_TRUE(enable_encryption(earlier, *db, secret_store));
  }
  // A start where the system secret store does not have the key.
  auto empty = std::make_shared<pal::FakeSecretStore>();
  EncryptionState state;
  auto db = start(state, empty);
  EXPECT_EQ(cmd::get_encryption_status(state),
            CommandResult(OrderedJson{{"enabled", false}, {"key_missing", true}, {"encrypting", false},
                                      {"done", 0}, {"total", 0}, {"unreadable", 0}}));
  const std::string before = dump(**db->lock());
  const int64_t segment = std::stoll(scalar(**db->lock(), "SELECT MIN(id) FROM segments"));

  const std::string refused = "field encryption is on but its key is not loaded";
  // The store refusing to write or read without its key is this device's
  // store failing.
  struct Case {
    std::string name;
    CommandResult result;
    std::string error;
    ErrorKind kind = ErrorKind::Storage;
  } cases[] = {
      {"segment edit", meetings::cmd::update_segment(*db, segment, "平文"),
       "Failed to update segment: cannot store segments.text: " + refused},
      {"notes field", meetings::cmd::update_note_field(*db, "m1", "decisions", "平文"),
       "Failed to update note field: cannot store notes.decisions: " + refused},
      {"memo", meetings::cmd::set_user_notes(*db, "m1", "平文"),
       "Failed to update user notes: cannot store meetings.user_notes: " + refused},
      {"notes read", meetings::cmd::get_notes_for_meeting(*db, "m1"),
       "Failed to get notes: notes.summary is encrypted and the field-encryption key is not loaded"},
      {"turning on again", cmd::enable_encryption(state, *db, empty),
       "the field-encryption key is not in the system secret store", ErrorKind::Other},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result, CommandResult(std::unexpected(CommandError{c.kind, c.error}))) << c.name;
  }
  {
    auto held = db->lock();
    EXPECT_EQ(meetings::insert_segments(**held, "m1", marked_transcript(1)),
              std::unexpected("Failed to insert segment: cannot store segments.text: " + refused));
    EXPECT_EQ(meetings::store_notes(**held, "m1", marked_notes(), "claude"),
              std::unexpected("Failed to upsert notes: cannot store notes.summary: " + refused));
    EXPECT_EQ(dump(**held), before);
  }
  EXPECT_TRUE(empty->items().empty()) << "no new key replaces the lost one";
}

TEST_F(EncryptionAtRest, AFileAnOlderBuildLeftHalfEncryptedIsSwitchedOnAndFinished) {
  ASSERT_NO_FATAL_FAILURE(seed_store(dir.path(), 3));
  {
    // That build encrypted row by row and set the preference last.
    db::Connection conn = quil::testing::open_store(dir.path());
    auto key = load_key_from_secret_store(secret_store);
    ASSERT_TRUE(key && *key);
    auto sealed = db::encrypt_field(**key, marker(kSegment) + "の発言0");
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(conn.execute("UPDATE segments SET text = ?1, text_nonce = ?2 WHERE start_sec = 0", sealed->first,
                             sealed->second));
    ASSERT_EQ(scalar(conn, "SELECT value FROM preferences WHERE key = 'encryption_enabled'"), "false");
  }
  for (bool key_found : {false, true}) {
    SCOPED_TRACE(key_found ? "key found" : "key missing");
    EncryptionState state;
    auto db = start(state, key_found ? secret_store : std::make_shared<pal::FakeSecretStore>());
    EXPECT_EQ(scalar(**db->lock(), "SELECT value FROM preferences WHERE key = 'encryption_enabled'"), "true");
    EXPECT_EQ((*state.lock())->key_missing, !key_found);
    if (!key_found) {
      EXPECT_FALSE(meetings::cmd::set_user_notes(*db, "m1", "平文"));
      continue;
    }
    ASSERT_TRUE(finish_encryption(state, *db));
    EXPECT_EQ(found_in(store_files(dir.path())), kNone);
    auto segments = meetings::get_meeting_segments(**db->lock(), "m1");
    ASSERT_TRUE(segments) << segments.error().message();
    EXPECT_EQ(segments->at(0).text, marker(kSegment) + "の発言0");
    EXPECT_EQ(segments->at(2).text, marker(kSegment) + "の発言2");
  }
}

}  // namespace
}  // namespace quil::security
