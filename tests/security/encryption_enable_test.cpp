#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audit/audit.hpp"
#include "db/db.hpp"
#include "db/protected_text.hpp"
#include "meetings/notes.hpp"
#include "meetings/segments.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "security/encryption.hpp"
#include "support/broken_lock.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rows.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::security {
namespace {

using quil::testing::column;
using quil::testing::dump;
using quil::testing::exec;
using quil::testing::scalar;

constexpr const char* kEnablePoisoned = "poisoned lock: another task failed inside";

const std::vector<std::string> kSegmentTexts = {"本日の議題は予算です。", "", "承認されました"};
const std::string kEnableDictation = "メールを送っておいて";
const std::string kEnableSummary = "予算案を承認し、来週に見積もりを提出する。";
const std::string kActions = R"([{"task":"見積もり提出","owner":"田中"}])";

class EnableEncryption : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = quil::testing::open_store(dir.path());
    ASSERT_TRUE(audit::create_audit_table(conn));
    quil::testing::insert_meeting_row(conn, {.id = "m1"});
    quil::testing::insert_meeting_row(conn, {.id = "m2"});
    for (const std::string& text : kSegmentTexts) {
      ASSERT_TRUE(conn.execute("INSERT INTO segments (meeting_id, text) VALUES ('m1', ?1)", text));
    }
    exec(conn, "INSERT INTO segments (meeting_id, text) VALUES ('m1', NULL)");
    ASSERT_TRUE(conn.execute("INSERT INTO dictation_history (text) VALUES (?1)", kEnableDictation));
    ASSERT_TRUE(conn.execute("INSERT INTO notes (id, meeting_id, summary, action_items) VALUES ('n1', 'm1', ?1, ?2)",
                             kEnableSummary, kActions));
    ASSERT_TRUE(conn.execute("INSERT INTO notes (id, meeting_id, summary) VALUES ('n2', 'm2', ?1)", kEnableSummary));
    db = std::make_unique<db::DbState>(std::move(conn));
  }

  // Every (ciphertext, nonce) pair of a protected column, decrypted.
  std::vector<std::string> decrypted(const db::EncryptionKey& key, const std::string& table, const std::string& col) {
    auto held = db->lock();
    auto stmt = (*held)->prepare("SELECT " + col + ", " + col + "_nonce FROM " + table + " WHERE " + col +
                                 " IS NOT NULL ORDER BY rowid");
    std::vector<std::string> out;
    while (*stmt->step()) {
      EXPECT_FALSE(stmt->is_null(1)) << table << "." << col;
      auto plain = db::decrypt_field(key, stmt->column_text(0), stmt->column_text(1));
      out.push_back(plain ? *plain : "<" + plain.error() + ">");
    }
    return out;
  }

  std::string query(std::string_view sql) {
    auto held = db->lock();
    return scalar(**held, sql);
  }

  quil::testing::TempDir dir;
  std::unique_ptr<db::DbState> db;
  EncryptionState state;
  std::shared_ptr<pal::FakeSecretStore> secret_store = std::make_shared<pal::FakeSecretStore>();
};

db::EncryptionKey stored_key(pal::FakeSecretStore& secret_store) {
  auto key = db::EncryptionKey::from_base64(secret_store.item("quil-db-key", "com.quil.desktop").value_or(""));
  EXPECT_TRUE(key) << key.error();
  return std::move(*key);
}

TEST_F(EnableEncryption, EncryptsStoredTextThatDecryptsBackAndRecordsIt) {
  quil::testing::LogCapture logs({"quil::security::encryption", "quil::security::audit"});
  EXPECT_EQ(cmd::is_encryption_enabled(state), OrderedJson(false));
  auto result = cmd::enable_encryption(state, *db, secret_store);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, OrderedJson(nullptr));
  EXPECT_EQ(cmd::is_encryption_enabled(state), OrderedJson(true));

  db::EncryptionKey key = stored_key(*secret_store);
  {
    auto held = state.lock();
    ASSERT_NE((*held)->key, nullptr);
    EXPECT_TRUE(*(*held)->key == key);
  }
  EXPECT_EQ(decrypted(key, "segments", "text"), kSegmentTexts);
  EXPECT_EQ(decrypted(key, "dictation_history", "text"), std::vector<std::string>{kEnableDictation});
  EXPECT_EQ(decrypted(key, "notes", "summary"), (std::vector<std::string>{kEnableSummary, kEnableSummary}));
  EXPECT_EQ(decrypted(key, "notes", "action_items"), std::vector<std::string>{kActions});
  EXPECT_EQ(query("SELECT COUNT(*) FROM segments WHERE text IS NULL AND text_nonce IS NULL"), "1");
  EXPECT_EQ(query("SELECT COUNT(*) FROM notes WHERE action_items IS NULL AND action_items_nonce IS NULL"), "1");
  EXPECT_EQ(query("SELECT COUNT(*) FROM segments WHERE text = '承認されました'"), "0");

  EXPECT_EQ(query("SELECT value FROM preferences WHERE key = 'encryption_enabled'"), "true");
  EXPECT_EQ(query("SELECT COUNT(*) || '|' || user_id || '|' || action || '|' || resource_type || '|' || "
                  "resource_id || '|' || details FROM audit_log"),
            R"(1||settings_changed|encryption|field_level|{"action":"enabled"})");
  std::string key_text = key.to_base64();
  EXPECT_FALSE(logs.contains(key_text));
  EXPECT_FALSE(logs.contains(kEnableSummary));
}

// The pass works on a connection of its own, so a command that keeps the
// shared connection meanwhile holds none of it up, and none waits for it.
TEST_F(EnableEncryption, ThePassNeverWaitsForTheSharedConnection) {
  std::promise<void> started, holding;
  std::shared_future<void> held_by_test = holding.get_future().share();
  std::promise<std::expected<void, std::string>> result;
  auto done = result.get_future();
  std::thread pass([&] {
    bool first = true;
    result.set_value(enable_encryption(state, *db, secret_store, [&](const EncryptionProgress&) {
      if (!std::exchange(first, false)) return;
      started.set_value();
      held_by_test.wait();
    }));
  });
  started.get_future().wait();
  {
    auto held = db->lock();
    holding.set_value();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the pass waited for the shared connection";
  }
  pass.join();
  auto finished = done.get();
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(decrypted(stored_key(*secret_store), "segments", "text"), kSegmentTexts);
  EXPECT_EQ(query("SELECT COUNT(*) FROM preferences WHERE key = 'encryption_pending'"), "0");
}

TEST_F(EnableEncryption, ASecondCallTouchesNothing) {
  ASSERT_TRUE(enable_encryption(state, *db, secret_store));
  std::string before = [&] { auto held = db->lock(); return dump(**held); }();
  auto calls = secret_store->calls();
  ASSERT_TRUE(enable_encryption(state, *db, secret_store));
  std::string after = [&] { auto held = db->lock(); return dump(**held); }();
  EXPECT_EQ(after, before);
  EXPECT_EQ(secret_store->calls().get, calls.get);
}

TEST_F(EnableEncryption, AFailedPassStaysOnAndARetryFinishesWithTheSameKey) {
  {
    auto held = db->lock();
    exec(**held, "CREATE TRIGGER notes_frozen BEFORE UPDATE ON notes BEGIN SELECT RAISE(ABORT, 'notes frozen'); END");
  }
  std::vector<std::string> phases;
  auto failed = enable_encryption(state, *db, secret_store, [&](const EncryptionProgress& p) {
    phases.push_back(std::string(p.phase));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "encrypt_plaintext update (notes.summary): notes frozen");
  EXPECT_EQ(phases.back(), "failed");
  // Switched on before the pass: what is done stays encrypted, nothing new
  // is written plain, and the pass is marked to be finished.
  EXPECT_EQ(is_encryption_enabled(state), true);
  EXPECT_EQ(query("SELECT group_concat(key || '=' || value) FROM preferences WHERE key LIKE 'encryption_%' "
                  "ORDER BY key"),
            "encryption_enabled=true,encryption_pending=true");
  EXPECT_EQ(query("SELECT COUNT(*) FROM audit_log"), "1");
  EXPECT_EQ(query("SELECT COUNT(*) FROM notes WHERE summary_nonce IS NOT NULL"), "0");
  db::EncryptionKey key = stored_key(*secret_store);
  EXPECT_EQ(decrypted(key, "segments", "text"), kSegmentTexts);

  {
    auto held = db->lock();
    exec(**held, "DROP TRIGGER notes_frozen");
  }
  ASSERT_TRUE(enable_encryption(state, *db, secret_store));
  EXPECT_EQ(secret_store->calls().set, 1);
  EXPECT_EQ(decrypted(key, "segments", "text"), kSegmentTexts);
  EXPECT_EQ(decrypted(key, "notes", "summary"), (std::vector<std::string>{kEnableSummary, kEnableSummary}));
  EXPECT_EQ(query("SELECT group_concat(key || '=' || value) FROM preferences WHERE key LIKE 'encryption_%'"),
            "encryption_enabled=true");
  EXPECT_EQ(query("SELECT COUNT(*) FROM audit_log"), "1");
}

TEST_F(EnableEncryption, AnUnusableKeyStoreChangesNothing) {
  std::string before = [&] { auto held = db->lock(); return dump(**held); }();
  secret_store->set_available(false);
  auto failed = cmd::enable_encryption(state, *db, secret_store);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "keychain read failed: Secret Service unavailable");
  EXPECT_EQ([&] { auto held = db->lock(); return dump(**held); }(), before);
  EXPECT_EQ(is_encryption_enabled(state), false);
}

// A secret-store item that is gone for good used to lock the user out:
// every protected write refused, no way on. A new key takes over; what the
// old key encrypted is kept, marked, and read as unreadable.
TEST_F(EnableEncryption, ALostKeyIsReplacedByANewOneAndItsValuesStayMarkedUnreadable) {
  ASSERT_TRUE(enable_encryption(state, *db, secret_store));
  const std::string encrypted = query(
      "SELECT (SELECT COUNT(*) FROM segments WHERE text_nonce IS NOT NULL) + "
      "(SELECT COUNT(*) FROM notes WHERE summary_nonce IS NOT NULL) + "
      "(SELECT COUNT(*) FROM notes WHERE action_items_nonce IS NOT NULL) + "
      "(SELECT COUNT(*) FROM dictation_history WHERE text_nonce IS NOT NULL)");
  ASSERT_TRUE(secret_store->remove("quil-db-key", "com.quil.desktop"));

  // The next start: the key cannot be loaded.
  db::DbState restarted(quil::testing::open_store(dir.path()));
  EncryptionState lost;
  **lost.lock() = load_field_encryption(**restarted.lock(), secret_store);
  ASSERT_TRUE((*lost.lock())->key_missing);
  const std::vector<meetings::TranscriptSegment> later = {{.speaker = "佐藤", .start_sec = 9, .end_sec = 10, .text = "新しい発言"}};
  EXPECT_FALSE(meetings::insert_segments(**restarted.lock(), "m2", later)) << "refused while the key is missing";

  // Refused while the secret store cannot be read: a new key would
  // replace one that may still be there.
  secret_store->fail_with("the secret service is locked");
  EXPECT_EQ(start_new_field_key(lost, restarted, secret_store),
            std::unexpected(CommandError("keychain read failed: the secret service is locked")));
  secret_store->fail_with(std::nullopt);
  EXPECT_FALSE(secret_store->item("quil-db-key", "com.quil.desktop"));

  auto marked = start_new_field_key(lost, restarted, secret_store);
  ASSERT_TRUE(marked) << marked.error();
  EXPECT_EQ(std::to_string(*marked), encrypted);
  EXPECT_TRUE(secret_store->item("quil-db-key", "com.quil.desktop")) << "the new key is stored";
  auto status = cmd::get_encryption_status(lost);
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["enabled"], true);
  EXPECT_EQ((*status)["key_missing"], false);
  EXPECT_EQ((*status)["unreadable"], *marked);

  // Old values read as unreadable instead of failing the read; new ones
  // are stored under the new key and read back.
  ASSERT_TRUE(meetings::insert_segments(**restarted.lock(), "m2", later));
  {
    auto held = restarted.lock();
    const db::ProtectedFields text(**held, {db::ProtectedColumn::SegmentText});
    auto stmt = (*held)->prepare("SELECT " + text.selected() + " FROM segments WHERE meeting_id = 'm1' "
                                 "AND text IS NOT NULL ORDER BY id");
    ASSERT_TRUE(stmt);
    std::vector<std::string> old_texts;
    while (*stmt->step()) {
      auto opened = text.open(*stmt, 0);
      ASSERT_TRUE(opened) << opened.error().message();
      old_texts.push_back((*opened)[0].value_or("<null>"));
    }
    EXPECT_EQ(old_texts, std::vector<std::string>(kSegmentTexts.size(), std::string(db::kUnreadableText)));
  }
  auto notes = meetings::get_notes_for_meeting(restarted, "m1");
  ASSERT_TRUE(notes && *notes) << (notes ? "" : notes.error());
  EXPECT_EQ((*notes)->summary, std::vector<std::string>{std::string(db::kUnreadableText)});
  auto fresh = meetings::get_meeting_segments(**restarted.lock(), "m2");
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ(fresh->at(0).text, "新しい発言");
  EXPECT_EQ(scalar(**restarted.lock(), "SELECT COUNT(*) FROM segments WHERE meeting_id = 'm2' AND text_nonce IS NULL"),
            "0");
  EXPECT_EQ(scalar(**restarted.lock(),
                   "SELECT details FROM audit_log WHERE resource_type = 'encryption' ORDER BY id DESC LIMIT 1"),
            R"({"action":"new_key","unreadable_values":)" + encrypted + "}");

  // The start after: the new key loads and the count is still told.
  EncryptionState next;
  **next.lock() = load_field_encryption(**restarted.lock(), secret_store);
  EXPECT_FALSE((*next.lock())->key_missing);
  EXPECT_EQ((*next.lock())->unreadable, *marked);
  EXPECT_EQ(start_new_field_key(next, restarted, secret_store),
            std::unexpected(CommandError{ErrorKind::NotPermitted, "the field-encryption key is not missing"}));
}

TEST_F(EnableEncryption, BrokenLocksAnswerTheLockText) {
  quil::testing::break_lock(*db);
  auto failed = enable_encryption(state, *db, secret_store);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kEnablePoisoned);
  EXPECT_EQ(is_encryption_enabled(state), false);

  quil::testing::break_lock(state);
  EXPECT_EQ(cmd::enable_encryption(state, *db, secret_store), CommandResult(std::unexpected(kEnablePoisoned)));
  EXPECT_EQ(cmd::is_encryption_enabled(state), CommandResult(std::unexpected(kEnablePoisoned)));
}

TEST(EncryptPlaintextColumn, TakesOnlyProtectedColumns) {
  quil::testing::TempDir dir;
  auto conn = quil::testing::open_store(dir.path());
  auto key = db::EncryptionKey::generate();
  ASSERT_TRUE(key);
  for (auto [table, col] : {std::pair{"meetings", "title"}, std::pair{"segments", "start_sec"},
                            std::pair{"notes; DROP TABLE notes", "summary"}}) {
    auto result = encrypt_plaintext_column(*key, conn, table, col);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::string("not an encrypted column: ") + table + "." + col);
  }
}

}  // namespace
}  // namespace quil::security
