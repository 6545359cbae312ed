// How the field key reaches the store's connections, and how files from
// before the wiring are brought into line (search indexes, key-less files).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "action_items/tracker.hpp"
#include "audit/audit.hpp"
#include "db/db.hpp"
#include "meetings/notes_store.hpp"
#include "meetings/notes.hpp"
#include "meetings/segments.hpp"
#include "search/search.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "security/encryption.hpp"
#include "support/broken_lock.hpp"
#include "support/meeting_rows.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::security {
namespace {

using quil::testing::dump;
using quil::testing::exec;
using quil::testing::scalar;
using quil::testing::segments_index_terms;

constexpr const char* kPoisoned = "poisoned lock: another task failed inside";

const std::vector<meetings::TranscriptSegment> kTranscript = {
    {.start_sec = 1, .end_sec = 2, .text = "予算の承認について"},
    {.start_sec = 3, .end_sec = 4, .text = "見積もりを送ります"},
};

std::vector<std::string> texts(const db::Result<std::vector<meetings::FrontendSegment>>& segments) {
  if (!segments) return {"<" + segments.error().message() + ">"};
  std::vector<std::string> out;
  for (const auto& segment : *segments) out.push_back(segment.text);
  return out;
}

class StoreKey : public ::testing::Test {
 protected:
  db::Connection open() {
    db::Connection conn = quil::testing::open_store(dir.path());
    EXPECT_TRUE(migrate_encryption_columns(conn));
    return conn;
  }

  // A file whose transcript was encrypted by enable_encryption in an
  // earlier run of the program.
  void encrypted_file() {
    db::Connection conn = open();
    ASSERT_TRUE(audit::create_audit_table(conn));
    quil::testing::insert_meeting_row(conn, {.id = "m1"});
    ASSERT_TRUE(meetings::insert_segments(conn, "m1", kTranscript));
    db::DbState db(std::move(conn));
    EncryptionState earlier;
    ASSERT_TRUE(enable_encryption(earlier, db, secret_store));
  }

  quil::testing::TempDir dir;
  std::shared_ptr<pal::FakeSecretStore> secret_store = std::make_shared<pal::FakeSecretStore>();
};

TEST_F(StoreKey, StartUpInstallsTheLoadedKeyAndOtherConnectionsAttachIt) {
  encrypted_file();
  db::Connection shared = open();
  EXPECT_FALSE(meetings::get_meeting_segments(shared, "m1"));

  auto loaded = load_key_from_secret_store(secret_store);
  ASSERT_TRUE(loaded && *loaded);
  EncryptionState state(FieldEncryption{.key = install_field_key(shared, std::move(**loaded))});
  EXPECT_EQ(is_encryption_enabled(state), true);
  const std::vector<std::string> plain = {"予算の承認について", "見積もりを送ります"};
  EXPECT_EQ(texts(meetings::get_meeting_segments(shared, "m1")), plain);

  db::Connection worker = open();
  ASSERT_TRUE(attach_field_key(state, worker));
  EXPECT_EQ(worker.field_key(), shared.field_key());  // one shared key, not a copy
  quil::testing::insert_meeting_row(worker, {.id = "m2"});
  ASSERT_TRUE(meetings::insert_segments(worker, "m2", kTranscript));
  EXPECT_EQ(scalar(worker, "SELECT COUNT(*) FROM segments WHERE text_nonce IS NULL"), "0");
  EXPECT_EQ(texts(meetings::get_meeting_segments(shared, "m2")), plain);
}

TEST_F(StoreKey, AnEmptyStateAttachesNothingAndBrokenLocksSaySo) {
  EncryptionState state;
  db::Connection conn = open();
  ASSERT_TRUE(attach_field_key(state, conn));
  EXPECT_EQ(conn.field_key(), nullptr);

  quil::testing::break_lock(state);
  EXPECT_EQ(attach_field_key(state, conn), std::unexpected(std::string(kPoisoned)));
  EXPECT_EQ(conn.field_key(), nullptr);
}

TEST_F(StoreKey, AKeyOnAFileWithoutNonceColumnsWritesNothing) {
  db::Connection conn = quil::testing::open_store(dir.path());  // the encryption migration never ran
  ASSERT_TRUE(action_items::create_action_items_table(conn));
  quil::testing::insert_meeting_row(conn, {.id = "m1"});
  auto key = db::EncryptionKey::generate();
  ASSERT_TRUE(key);
  conn.set_field_key(std::make_shared<const db::EncryptionKey>(std::move(*key)));

  auto segments = meetings::insert_segments(conn, "m1", kTranscript);
  EXPECT_EQ(segments, std::unexpected(std::string(
                          "Failed to insert segment: cannot encrypt segments.text: the file has no text_nonce column")));
  auto notes = meetings::store_notes(conn, "m1", meetings::MeetingNotes{.summary = "要約"}, "model");
  EXPECT_EQ(notes, std::unexpected(std::string(
                       "Failed to upsert notes: cannot encrypt notes.summary: the file has no summary_nonce column")));
  EXPECT_EQ(scalar(conn, "SELECT (SELECT COUNT(*) FROM segments) + (SELECT COUNT(*) FROM notes)"), "0");
}

TEST_F(StoreKey, MigrationTakesEncryptedTextOutOfTheIndexesOfAnOlderFile) {
  db::Connection conn = quil::testing::open_store(dir.path());
  quil::testing::insert_meeting_row(conn, {.id = "m1", .title = "定例"});
  ASSERT_TRUE(meetings::insert_segments(conn, "m1", kTranscript));
  // An older build: nonce columns added, one row and one summary encrypted,
  // the old triggers indexing the ciphertext, the minutes index keeping
  // the summary in clear.
  exec(conn, "ALTER TABLE segments ADD COLUMN text_nonce TEXT; ALTER TABLE notes ADD COLUMN summary_nonce TEXT;");
  auto key = db::EncryptionKey::generate();
  ASSERT_TRUE(key);
  auto sealed = db::encrypt_field(*key, "見積もりを送ります");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(conn.execute("UPDATE segments SET text = ?1, text_nonce = ?2 WHERE start_sec = 3", sealed->first,
                           sealed->second));
  auto summary = db::encrypt_field(*key, "秘密の要約");
  ASSERT_TRUE(summary);
  ASSERT_TRUE(conn.execute("INSERT INTO notes (id, meeting_id, summary, summary_nonce) VALUES ('n1', 'm1', ?1, ?2)",
                           summary->first, summary->second));
  exec(conn, "INSERT INTO minutes_fts (meeting_id, title, content) VALUES ('m1', '定例', '秘密の要約')");
  const std::vector<std::string> plain_terms = [] {
    quil::testing::TempDir other;
    db::Connection plain = quil::testing::open_store(other.path());
    exec(plain, "INSERT INTO segments (text) VALUES ('予算の承認について')");
    return segments_index_terms(plain);
  }();
  ASSERT_NE(segments_index_terms(conn), plain_terms);

  ASSERT_TRUE(migrate_encryption_columns(conn));
  EXPECT_EQ(segments_index_terms(conn), plain_terms);
  EXPECT_EQ(scalar(conn, "SELECT title || '|' || content FROM minutes_fts"), "定例|");
  const std::string migrated = dump(conn);
  ASSERT_TRUE(migrate_encryption_columns(conn));
  EXPECT_EQ(dump(conn), migrated);

  conn.set_field_key(std::make_shared<const db::EncryptionKey>(std::move(*key)));
  auto hits = search::search_transcripts(conn, "送ります", 20);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].segment_text, "見積もりを送ります");
  // An edit through the keyed connection encrypts the plain row and takes it out of the index.
  ASSERT_TRUE(meetings::update_segment_text(conn, 1, "予算は承認済み"));
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM segments WHERE text_nonce IS NULL"), "0");
  EXPECT_EQ(segments_index_terms(conn), std::vector<std::string>{});
}

TEST_F(StoreKey, RebuildingAnOldMinutesIndexLeavesEncryptedSummariesOut) {
  {
    db::Connection conn = open();
    ASSERT_TRUE(audit::create_audit_table(conn));
    ASSERT_TRUE(action_items::create_action_items_table(conn));
    quil::testing::insert_meeting_row(conn, {.id = "m1", .title = "定例"});
    ASSERT_TRUE(meetings::store_notes(conn, "m1", meetings::MeetingNotes{.summary = "秘密の要約"}, "model"));
    db::DbState db(std::move(conn));
    EncryptionState state;
    ASSERT_TRUE(enable_encryption(state, db, secret_store));
    auto held = db.lock();
    exec(**held, "DROP TABLE minutes_fts; CREATE VIRTUAL TABLE minutes_fts USING fts5(title, content);");
  }
  db::Connection reopened = quil::testing::open_store(dir.path());
  EXPECT_EQ(scalar(reopened, "SELECT meeting_id || '|' || title || '|' || content FROM minutes_fts"), "m1|定例|");
}

}  // namespace
}  // namespace quil::security
