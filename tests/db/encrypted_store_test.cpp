// The store's read and write paths over encrypted columns: what the pages
// read through the commands, what lands on disk, and what the search
// indexes hold, before and after field encryption is turned on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "action_items/item_views.hpp"
#include "action_items/tracker.hpp"
#include "app/store.hpp"
#include "asr/dictionary.hpp"
#include "audit/audit.hpp"
#include "db/protected_text.hpp"
#include "meetings/notes_store.hpp"
#include "meetings/meetings.hpp"
#include "meetings/notes_fixture.hpp"
#include "meetings/segments.hpp"
#include "search/search.hpp"
#include "support/pal/fake_secret_store.hpp"
#include "security/encryption.hpp"
#include "util/utf8.hpp"
#include "type_mode/dictation_history.hpp"
#include "voice_dictionary/dictionary_entries.hpp"
#include "voice_dictionary/meeting_vocabulary.hpp"
#include "voice_dictionary/voice_formatter.hpp"

namespace quil::db {
namespace {

using quil::testing::exec;
using quil::testing::scalar;
using quil::testing::segments_index_terms;
using quil::testing::TempDir;

const std::vector<meetings::TranscriptSegment> kFirstTranscript = {
    {.speaker = "佐藤", .start_sec = 1, .end_sec = 4, .text = "来期の予算を承認します"},
    {.speaker = "田中", .start_sec = 5, .end_sec = 9, .text = "見積もりはACME社から届きました"},
    {.speaker = "佐藤", .start_sec = 10, .end_sec = 12, .text = "納期は<来週>です"},
};

// Index tokens found in none of the given plain texts: ciphertext, or the
// text of a row that should not be indexed.
std::vector<std::string> foreign_terms(Connection& conn, const std::vector<std::string>& plain_texts) {
  std::vector<std::string> foreign;
  for (const std::string& term : segments_index_terms(conn)) {
    bool known = std::any_of(plain_texts.begin(), plain_texts.end(), [&](const std::string& text) {
      return util::ascii_lower(text).find(term) != std::string::npos;
    });
    if (!known) foreign.push_back(term);
  }
  return foreign;
}

std::vector<std::string> texts_of(const CommandResult& result) {
  std::vector<std::string> out;
  if (!result) return {"<" + result.error().text() + ">"};
  for (const auto& item : *result) {
    out.push_back(item.at(item.contains("segment_text") ? "segment_text" : "text").get<std::string>());
  }
  return out;
}

class EncryptedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    Connection conn = meetings::open_notes_store(dir_);
    ASSERT_TRUE(audit::create_audit_table(conn));
    ASSERT_TRUE(security::migrate_encryption_columns(conn));  // as start-up does
    exec(conn, "UPDATE meetings SET date = '2025-03-01T09:00:00+00:00' WHERE id = 'm1';"
               "UPDATE meetings SET date = '2025-04-01T09:00:00+00:00' WHERE id = 'm2';");
    ASSERT_TRUE(meetings::insert_segments(conn, "m1", kFirstTranscript));
    ASSERT_TRUE(meetings::store_notes(conn, "m1", meetings::sample_notes(), "claude"));
    db_ = std::make_unique<DbState>(std::move(conn));
  }

  void enable() {
    auto enabled = security::enable_encryption(state_, *db_, secret_store_);
    ASSERT_TRUE(enabled) << enabled.error();
  }

  db::EncryptionKey stored_key() {
    auto stored = secret_store_->item("quil-db-key", "com.quil.desktop");
    auto key = db::EncryptionKey::from_base64(stored.value_or(""));
    EXPECT_TRUE(key) << key.error();
    return std::move(*key);
  }

  // Each stored (value, nonce) pair of the query, decrypted with the stored
  // key; a row without a nonce shows as "<plain>".
  std::vector<std::string> decrypted(std::string_view sql) {
    db::EncryptionKey key = stored_key();
    auto held = db_->lock();
    auto stmt = (*held)->prepare(sql);
    EXPECT_TRUE(stmt);
    std::vector<std::string> out;
    while (*stmt->step()) {
      if (stmt->is_null(1)) {
        out.push_back("<plain>");
        continue;
      }
      auto plain = db::decrypt_field(key, stmt->column_text(0), stmt->column_text(1));
      out.push_back(plain ? *plain : "<" + plain.error() + ">");
    }
    return out;
  }

  std::string query(std::string_view sql) {
    auto held = db_->lock();
    return scalar(**held, sql);
  }

  std::vector<std::string> foreign_segments_index_terms(const std::vector<std::string>& plain_texts) {
    auto held = db_->lock();
    return foreign_terms(**held, plain_texts);
  }

  // A second connection to the file, as another writer opens it.
  Connection other_connection() {
    auto conn = app::open_store(dir_.path());
    EXPECT_TRUE(conn);
    return std::move(*conn);
  }

  int64_t segment_id(std::string_view meeting_id, double start_sec) {
    return std::stoll(query(fmt::format("SELECT id FROM segments WHERE meeting_id = '{}' AND start_sec = {}",
                                        meeting_id, start_sec)));
  }

  TempDir dir_;
  std::unique_ptr<DbState> db_;
  security::EncryptionState state_;
  std::shared_ptr<pal::FakeSecretStore> secret_store_ = std::make_shared<pal::FakeSecretStore>();
};

TEST_F(EncryptedStore, RowsStoredBeforeTurningOnReadBackUnchangedAndLeaveTheIndexes) {
  const CommandResult segments_before = meetings::cmd::get_segments_for_meeting(*db_, "m1");
  const CommandResult notes_before = meetings::cmd::get_notes_for_meeting(*db_, "m1");
  ASSERT_TRUE(segments_before && notes_before);
  ASSERT_EQ(texts_of(segments_before).size(), 3u);
  ASSERT_FALSE(segments_index_terms(**db_->lock()).empty());

  enable();

  EXPECT_EQ(meetings::cmd::get_segments_for_meeting(*db_, "m1"), segments_before);
  EXPECT_EQ(meetings::cmd::get_notes_for_meeting(*db_, "m1"), notes_before);
  EXPECT_EQ(decrypted("SELECT text, text_nonce FROM segments ORDER BY start_sec"),
            (std::vector<std::string>{"来期の予算を承認します", "見積もりはACME社から届きました", "納期は<来週>です"}));
  EXPECT_EQ(query("SELECT COUNT(*) FROM segments WHERE text LIKE '%予算%' OR text LIKE '%ACME%'"), "0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM notes WHERE summary LIKE '%予算%' OR action_items LIKE '%見積もり%'"), "0");
  EXPECT_EQ(segments_index_terms(**db_->lock()), std::vector<std::string>{});
  EXPECT_EQ(query("SELECT title || '|' || content FROM minutes_fts WHERE meeting_id = 'm1'"), "週次定例|");
}

TEST_F(EncryptedStore, WritesWhileOnAreStoredEncryptedAndReadBackPlain) {
  enable();
  const std::vector<meetings::TranscriptSegment> second = {
      {.speaker = "鈴木", .start_sec = 2, .end_sec = 3, .text = "新しい会議の発言"},
  };
  {
    auto held = db_->lock();
    ASSERT_TRUE(meetings::insert_segments(**held, "m2", second));
    meetings::MeetingNotes notes = meetings::sample_notes();
    notes.summary = "二回目の要約";
    ASSERT_TRUE(meetings::store_notes(**held, "m2", notes, "claude"));
  }
  ASSERT_TRUE(meetings::cmd::update_segment(*db_, segment_id("m1", 5), "見積もりは修正済み"));
  ASSERT_TRUE(meetings::cmd::update_note_field(*db_, "m1", "summary", "編集した要約"));
  ASSERT_TRUE(meetings::cmd::update_note_field(*db_, "m1", "action_items", "資料送付\n日程調整"));

  EXPECT_EQ(decrypted("SELECT text, text_nonce FROM segments ORDER BY meeting_id, start_sec"),
            (std::vector<std::string>{"来期の予算を承認します", "見積もりは修正済み", "納期は<来週>です",
                                      "新しい会議の発言"}));
  EXPECT_EQ(decrypted("SELECT summary, summary_nonce FROM notes ORDER BY meeting_id"),
            (std::vector<std::string>{"編集した要約", "二回目の要約"}));
  EXPECT_EQ(decrypted("SELECT action_items, action_items_nonce FROM notes WHERE meeting_id = 'm1'"),
            std::vector<std::string>{R"([{"due":null,"owner":null,"task":"資料送付"},)"
                                     R"({"due":null,"owner":null,"task":"日程調整"}])"});

  EXPECT_EQ(texts_of(meetings::cmd::get_segments_for_meeting(*db_, "m2")), std::vector<std::string>{"新しい会議の発言"});
  auto notes = meetings::get_notes_for_meeting(*db_, "m1");
  ASSERT_TRUE(notes && *notes) << (notes ? "" : notes.error());
  EXPECT_EQ((*notes)->summary, std::vector<std::string>{"編集した要約"});
  EXPECT_EQ((*notes)->action_items,
            (std::vector<meetings::FrontendActionItem>{{.task = "資料送付"}, {.task = "日程調整"}}));
  auto second_notes = meetings::get_notes_for_meeting(*db_, "m2");
  ASSERT_TRUE(second_notes && *second_notes);
  EXPECT_EQ((*second_notes)->summary, std::vector<std::string>{"二回目の要約"});

  EXPECT_EQ(segments_index_terms(**db_->lock()), std::vector<std::string>{});
  EXPECT_EQ(query("SELECT title || '|' || content FROM minutes_fts WHERE meeting_id = 'm2'"), "無題の会議|");
}

TEST_F(EncryptedStore, SearchDecryptsAndMatchesEncryptedSegments) {
  enable();
  {
    auto held = db_->lock();
    // A row written without the key (before a restart, by another writer):
    // plain and indexed beside the encrypted ones.
    exec(**held, "INSERT INTO segments (meeting_id, start_sec, text) VALUES ('m2', 7, '平文の見積もり予算メモ')");
    exec(**held, "INSERT INTO meetings (id, title, date, deleted_at) VALUES "
                 "('gone', 'ゴミ箱', '2025-05-01', '2025-06-01T00:00:00+00:00')");
    ASSERT_TRUE(meetings::insert_segments(**held, "gone", std::vector<meetings::TranscriptSegment>{{.text = "捨てた見積もり"}}));
  }
  EXPECT_EQ(foreign_segments_index_terms({"平文の見積もり予算メモ"}), std::vector<std::string>{});

  struct Case {
    std::string_view query;
    std::vector<std::string> everywhere;
    std::vector<std::string> in_m1;
  } cases[] = {
      {"見積もり", {"平文の見積もり予算メモ", "見積もりはACME社から届きました"}, {"見積もりはACME社から届きました"}},
      {"予算", {"平文の見積もり予算メモ", "来期の予算を承認します"}, {"来期の予算を承認します"}},  // too short for the index
      {"承認", {"来期の予算を承認します"}, {"来期の予算を承認します"}},  // in no plain segment: only decryption finds it
      {"承認 来期", {"来期の予算を承認します"}, {"来期の予算を承認します"}},
      {"\"acme社\"", {"見積もりはACME社から届きました"}, {"見積もりはACME社から届きました"}},
      {"該当しない語", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(texts_of(search::cmd::search(*db_, c.query, std::nullopt)), c.everywhere) << c.query;
    EXPECT_EQ(texts_of(search::cmd::search_for_meeting(*db_, "m1", c.query, std::nullopt)), c.in_m1) << c.query;
  }
  const std::string ciphertext = query("SELECT substr(text, 5, 12) FROM segments WHERE start_sec = 1");
  EXPECT_EQ(texts_of(search::cmd::search(*db_, ciphertext, std::nullopt)), std::vector<std::string>{}) << ciphertext;
  EXPECT_EQ(texts_of(search::cmd::search_for_meeting(*db_, "m1", ciphertext, std::nullopt)), std::vector<std::string>{});
  EXPECT_EQ(texts_of(search::cmd::search(*db_, "見積もり", 1)), std::vector<std::string>{"平文の見積もり予算メモ"});
  EXPECT_EQ(texts_of(search::cmd::search_for_meeting(*db_, "gone", "見積もり", std::nullopt)),
            std::vector<std::string>{"捨てた見積もり"});

  auto hit = search::cmd::search_for_meeting(*db_, "m1", "来週", std::nullopt);
  ASSERT_TRUE(hit) << hit.error();
  EXPECT_EQ(compact_json(*hit), R"([{"meeting_id":"m1","meeting_title":"週次定例",)"
                                R"("meeting_date":"2025-03-01T09:00:00+00:00","segment_text":"納期は<来週>です",)"
                                R"("snippet":"納期は&lt;来週&gt;です","start_sec":10.0}])");

  auto held = db_->lock();
  const std::vector<std::string> ids = {"m1", "m2", "gone"};
  auto offsets = search::resolve_citation_offsets(**held, ids, "見積もり");
  ASSERT_TRUE(offsets) << offsets.error().message();
  EXPECT_EQ(*offsets, (search::CitationOffsets{{"m1", 5.0}, {"m2", 7.0}, {"gone", 0.0}}));
}

TEST_F(EncryptedStore, AValueThatCannotBeOpenedFailsTheReadWithAClearError) {
  enable();
  auto wrong_key = db::EncryptionKey::generate();
  ASSERT_TRUE(wrong_key);
  auto shared_wrong_key = std::make_shared<const db::EncryptionKey>(std::move(*wrong_key));
  struct Case {
    std::string_view name;
    std::function<void(Connection&)> spoil;  // makes the connection unable to open its rows
    std::string segments_error;
    std::string notes_error;
  } cases[] = {
      {"no key", [](Connection&) {}, "segments.text is encrypted and the field-encryption key is not loaded",
       "notes.summary is encrypted and the field-encryption key is not loaded"},
      {"wrong key", [&](Connection& conn) { conn.set_field_key(shared_wrong_key); },
       "cannot decrypt segments.text: field decryption failed: authentication failed",
       "cannot decrypt notes.summary: field decryption failed: authentication failed"},
      {"altered data",
       [&](Connection& conn) {
         conn.set_field_key((**db_->lock()).field_key());
         // Ciphertexts moved to rows whose nonces do not belong to them.
         exec(conn,
              "UPDATE segments SET text = (SELECT text FROM segments s2 WHERE s2.start_sec = 10) WHERE start_sec = 1;"
              "UPDATE notes SET summary = action_items, action_items = summary");
       },
       "cannot decrypt segments.text: field decryption failed: authentication failed",
       "cannot decrypt notes.summary: field decryption failed: authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DbState other(other_connection());
    c.spoil(**other.lock());
    auto segments = meetings::get_meeting_segments(**other.lock(), "m1");
    ASSERT_FALSE(segments);
    EXPECT_EQ(segments.error().kind, DbError::Kind::Encryption);
    EXPECT_EQ(segments.error().message(), c.segments_error);
    // A value that cannot be opened is this device's store failing.
    EXPECT_EQ(meetings::cmd::get_segments_for_meeting(other, "m1"),
              CommandResult(std::unexpected(CommandError{ErrorKind::Storage, "Failed to get segments: " + c.segments_error})));
    EXPECT_EQ(meetings::cmd::get_notes_for_meeting(other, "m1"),
              CommandResult(std::unexpected(CommandError{ErrorKind::Storage, "Failed to get notes: " + c.notes_error})));
    for (std::string_view query : {"予算", "見積もり"}) {
      EXPECT_EQ(search::cmd::search(other, query, std::nullopt),
                CommandResult(std::unexpected(CommandError{ErrorKind::Storage, "Search failed: " + c.segments_error})));
    }
  }
}

TEST_F(EncryptedStore, AConnectionWithoutTheKeyIsRefusedItsWritesWhileEncryptionIsOn) {
  enable();
  const int64_t id = segment_id("m1", 5);
  Connection keyless = other_connection();
  const std::string before = quil::testing::dump(keyless);
  const std::string refused = "field encryption is on but its key is not loaded";
  EXPECT_EQ(meetings::update_segment_text(keyless, id, "鍵なしで直した文").error().message(),
            "cannot store segments.text: " + refused);
  EXPECT_EQ(meetings::set_meeting_user_notes(keyless, "m1", "鍵なしのメモ").error().message(),
            "cannot store meetings.user_notes: " + refused);
  EXPECT_EQ(action_items::insert_action_item(keyless, "a1", "m1", "週次定例", "", "鍵なしの課題", std::nullopt, "", "",
                                             std::nullopt),
            std::unexpected("Failed to insert action item: cannot store action_items_tracker.task: " + refused));
  EXPECT_EQ(quil::testing::dump(keyless), before);

  // Given the key, the same connection writes encrypted.
  ASSERT_TRUE(security::attach_field_key(state_, keyless));
  ASSERT_TRUE(meetings::update_segment_text(keyless, id, "鍵を付けて直した文"));
  EXPECT_EQ(query(fmt::format("SELECT COUNT(*) FROM segments WHERE id = {} AND text_nonce IS NOT NULL", id)), "1");
  EXPECT_EQ(texts_of(meetings::cmd::get_segments_for_meeting(*db_, "m1")),
            (std::vector<std::string>{"来期の予算を承認します", "鍵を付けて直した文", "納期は<来週>です"}));
}

TEST_F(EncryptedStore, EveryNewlyProtectedColumnRoundTripsThroughTheStore) {
  enable();
  const std::vector<meetings::TranscriptSegment> timed = {
      {.speaker = "鈴木", .start_sec = 1, .end_sec = 2, .text = "語の時刻つき",
       .words = std::vector<meetings::WordTiming>{{.text = "語の", .start = 1, .end = 1.5},
                                             {.text = "時刻つき", .start = 1.5, .end = 2}}},
  };
  {
    auto held = db_->lock();
    meetings::enable_device_sync(**held);
    ASSERT_TRUE(meetings::insert_segments(**held, "m2", timed));
    ASSERT_TRUE(meetings::store_notes(**held, "m2", meetings::sample_notes(), "claude"));
  }
  ASSERT_TRUE(meetings::cmd::update_note_field(*db_, "m2", "decisions", "決定一\n決定二"));
  ASSERT_TRUE(meetings::cmd::update_note_field(*db_, "m2", "suggestions", "提案"));
  ASSERT_TRUE(meetings::cmd::update_note_field(*db_, "m2", "open_topics", "残課題"));
  ASSERT_TRUE(meetings::cmd::set_user_notes(*db_, "m2", "自分のメモ"));
  ASSERT_TRUE(meetings::cmd::update_segment(*db_, segment_id("m2", 1), "直した語"));

  for (const ProtectedColumnInfo& p : protected_columns()) {
    EXPECT_EQ(query(fmt::format("SELECT COUNT(*) FROM {} WHERE {} IS NOT NULL AND {} IS NULL", p.table, p.column,
                                p.nonce)),
              "0")
        << p.table << "." << p.column << " holds plain text";
  }

  // What the pages read...
  auto segments = meetings::cmd::get_segments_for_meeting(*db_, "m2");
  ASSERT_TRUE(segments) << segments.error();
  EXPECT_EQ(compact_json(*segments), R"([{"id":4,"speaker":"鈴木","start_sec":1.0,"text":"直した語","words":[)"
                                     R"({"text":"語の","start":1.0,"end":1.5},{"text":"時刻つき","start":1.5,"end":2.0}]}])");
  auto notes = meetings::get_notes_for_meeting(*db_, "m2");
  ASSERT_TRUE(notes && *notes) << (notes ? "" : notes.error());
  EXPECT_EQ((*notes)->decisions, (std::vector<std::string>{"決定一", "決定二"}));
  EXPECT_EQ((*notes)->suggestions, std::vector<std::string>{"提案"});
  EXPECT_EQ((*notes)->open_topics, std::vector<std::string>{"残課題"});
  EXPECT_EQ((*notes)->topics, (std::vector<meetings::FrontendTopic>{{"予算", {"承認"}}}));  // from raw_json
  EXPECT_EQ(meetings::cmd::get_user_notes(*db_, "m2"), CommandResult(OrderedJson("自分のメモ")));

  // ...and the columns no command reads, opened with the stored key.
  auto one = [&](std::string_view sql) {
    std::vector<std::string> values = decrypted(sql);
    return values.size() == 1 ? values[0] : fmt::format("<{} rows>", values.size());
  };
  EXPECT_THAT(one("SELECT key_numbers, key_numbers_nonce FROM notes WHERE meeting_id = 'm2'"),
              ::testing::HasSubstr("100万円"));
  EXPECT_THAT(one("SELECT entities, entities_nonce FROM notes WHERE meeting_id = 'm2'"), ::testing::HasSubstr("ACME"));
  EXPECT_THAT(decrypted("SELECT task, task_nonce FROM action_items_tracker WHERE meeting_id = 'm2'"),
              ::testing::UnorderedElementsAre("見積もり送付", " 確認 "));
  EXPECT_EQ(one("SELECT description, description_nonce FROM action_items_tracker "
                "WHERE meeting_id = 'm2' AND description IS NOT NULL"),
            "先方へ送る");
  EXPECT_THAT(one("SELECT subtasks_json, subtasks_json_nonce FROM action_items_tracker "
                  "WHERE meeting_id = 'm2' AND subtasks_json IS NOT NULL"),
              ::testing::HasSubstr("作成"));
  // The sync queue merged the segment's edit into its encrypted insert.
  auto change = nlohmann::json::parse(
      one("SELECT data, data_nonce FROM sync_queue WHERE table_name = 'segments' AND operation = 'insert'"));
  EXPECT_EQ(change.value("speaker", ""), "鈴木");
  EXPECT_EQ(change.value("text", ""), "直した語");
  EXPECT_EQ(change.value("is_edited", false), true);
}

// Words lifted from transcripts into the dictionary and the names of the
// people an action item is assigned to are meeting text too: stored
// encrypted, before turning on (by the pass) and after, and read in clear.
TEST_F(EncryptedStore, VoiceTypingWordsAndDictationsAreStoredEncryptedAndReadInClear) {
  enable();
  ASSERT_TRUE(voice_dictionary::add_dictionary_entry(*db_, "くいる", "Quil"));
  ASSERT_TRUE(voice_dictionary::add_dictionary_entry(*db_, "くいる", "Quil")) << "a stored pair is found through its envelope";
  ASSERT_TRUE(type_mode::save_dictation_to_db(**db_->lock(), "くいるで議事録", 2.0, "type"));
  EXPECT_EQ(query("SELECT COUNT(*) FROM dictionary WHERE reading_nonce IS NOT NULL AND term_nonce IS NOT NULL"), "1");
  EXPECT_EQ(query("SELECT COUNT(*) FROM dictation_history WHERE text_nonce IS NOT NULL AND text NOT LIKE '%議事録%'"),
            "1");
  EXPECT_EQ(voice_dictionary::list_dictionary_entries(*db_).value(),
            (std::vector<voice_dictionary::DictionaryEntry>{{"くいる", "Quil", "auto-suggest"}}));
  EXPECT_EQ(voice_dictionary::format_voice_text("くいるです", *db_), "Quilです。");
  auto history = type_mode::get_dictation_history(std::nullopt, *db_);
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->size(), 1u);
  EXPECT_EQ(history->front().text, "くいるで議事録");
  EXPECT_EQ(history->front().word_count, 7);
  ASSERT_TRUE(voice_dictionary::delete_dictionary_entry(*db_, "くいる"));
  EXPECT_EQ(query("SELECT COUNT(*) FROM dictionary"), "0");
}

TEST_F(EncryptedStore, DictionaryWordsAndAssigneesAreStoredEncryptedAndReadInClear) {
  {
    auto held = db_->lock();
    voice_dictionary::extract_meeting_vocabulary(**held, "m1", "次は Kubernetes の移行です");
    ASSERT_TRUE(asr::insert_term(**held, {.term = "見積書", .reading = "みつもりしょ"}));
    ASSERT_TRUE(action_items::insert_action_item(**held, "a1", "m1", "週次定例", "田中", "見積もり提出", std::nullopt,
                                                 "", "", std::nullopt));
  }
  enable();
  {
    auto held = db_->lock();
    voice_dictionary::extract_meeting_vocabulary(**held, "m1", "マーケティングの予算");
    ASSERT_TRUE(action_items::insert_action_item(**held, "a2", "m1", "週次定例", "佐藤", "発注", std::nullopt, "", "",
                                                 std::nullopt));
  }
  for (const auto& [table, column] : {std::pair{"dictionary", "term"}, std::pair{"dictionary", "reading"},
                                      std::pair{"action_items_tracker", "assignee"}}) {
    EXPECT_EQ(query(fmt::format("SELECT COUNT(*) FROM {0} WHERE {1} IS NOT NULL AND {1}_nonce IS NULL", table, column)),
              "0")
        << table << "." << column << " holds plain text";
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM dictionary WHERE term LIKE '%マーケ%' OR reading LIKE '%kube%' "
                  "OR term LIKE '%見積%'"),
            "0");
  EXPECT_EQ(query("SELECT COUNT(*) FROM action_items_tracker WHERE assignee IN ('田中', '佐藤')"), "0");

  auto held = db_->lock();
  auto terms = asr::get_terms(**held, std::nullopt);
  ASSERT_TRUE(terms) << terms.error();
  std::vector<std::string> words;
  for (const auto& t : *terms) words.push_back(t.term + "/" + t.reading.value_or("-"));
  std::sort(words.begin(), words.end());
  EXPECT_EQ(words, (std::vector<std::string>{"Kubernetes/kubernetes", "マーケティング/マーケティング",
                                             "見積書/みつもりしょ"}));
  auto known = voice_dictionary::load_voice_dictionary(**held);
  EXPECT_EQ(known["kubernetes"], "Kubernetes");
  EXPECT_EQ(known.size(), 3u);
  // A word already known is not added again.
  voice_dictionary::extract_meeting_vocabulary(**held, "m1", "Kubernetes とマーケティング");
  EXPECT_EQ(scalar(**held, "SELECT COUNT(*) FROM dictionary"), "3");

  std::vector<std::string> assigned;
  ASSERT_TRUE(action_items::for_each_item(**held, {.assignee_holds = "佐藤"}, [&](action_items::ActionItemView&& item) {
    if (item.assignee.find("佐藤") != std::string::npos) assigned.push_back(item.id + ":" + item.assignee);
    return true;
  }));
  EXPECT_EQ(assigned, std::vector<std::string>{"a2:佐藤"});
}

TEST_F(EncryptedStore, OlderPlainValuesOfTheNewlyProtectedColumnsStillRead) {
  enable();
  const int64_t first = segment_id("m1", 1);
  {
    // Rows as a build that did not protect these columns left them: no nonce.
    auto held = db_->lock();
    meetings::enable_device_sync(**held);
    exec(**held, fmt::format(
        R"(UPDATE notes SET decisions = '[{{"content":"古い決定"}}]', decisions_nonce = NULL,
             suggestions = '["古い提案"]', suggestions_nonce = NULL, open_topics = '["古い課題"]',
             open_topics_nonce = NULL, raw_json = '{{"discussions":[{{"topic":"古い議題","key_points":["要点"]}}]}}',
             raw_json_nonce = NULL WHERE meeting_id = 'm1';
           UPDATE meetings SET user_notes = '古いメモ', user_notes_nonce = NULL WHERE id = 'm1';
           UPDATE segments SET words_json = '[{{"text":"古い","start":1.0,"end":2.0}}]', words_json_nonce = NULL
             WHERE id = {0};
           INSERT INTO sync_queue (id, table_name, operation, data) SELECT 'segments:' || sync_id, 'segments',
             'insert', '{{"speaker":"佐藤","text":"古い"}}' FROM segments WHERE id = {0};)",
        first));
  }
  auto notes = meetings::get_notes_for_meeting(*db_, "m1");
  ASSERT_TRUE(notes && *notes) << (notes ? "" : notes.error());
  EXPECT_EQ((*notes)->decisions, std::vector<std::string>{"古い決定"});
  EXPECT_EQ((*notes)->suggestions, std::vector<std::string>{"古い提案"});
  EXPECT_EQ((*notes)->open_topics, std::vector<std::string>{"古い課題"});
  EXPECT_EQ((*notes)->topics, (std::vector<meetings::FrontendTopic>{{"古い議題", {"要点"}}}));
  EXPECT_EQ(meetings::cmd::get_user_notes(*db_, "m1"), CommandResult(OrderedJson("古いメモ")));
  auto segments = meetings::get_meeting_segments(**db_->lock(), "m1");
  ASSERT_TRUE(segments) << segments.error().message();
  EXPECT_EQ(segments->at(0).words, (std::vector<meetings::WordTiming>{{.text = "古い", .start = 1, .end = 2}}));

  // An edit merges into the plain queued change and stores the result encrypted.
  ASSERT_TRUE(meetings::cmd::update_segment(*db_, first, "新しい"));
  auto change = nlohmann::json::parse(decrypted("SELECT data, data_nonce FROM sync_queue").at(0));
  EXPECT_EQ(change.value("speaker", ""), "佐藤");
  EXPECT_EQ(change.value("text", ""), "新しい");
}

}  // namespace
}  // namespace quil::db
