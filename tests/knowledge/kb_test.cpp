#include "knowledge/kb.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "knowledge/commands.hpp"
#include "shell/core.hpp"
#include "support/broken_lock.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::knowledge {
namespace {

using quil::testing::exec;
using quil::testing::scalar;

class KnowledgeBaseCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    register_commands(table_);
    app_.manage_new<db::DbState>(quil::testing::open_store(dir_.path()));
    app_.manage_new<KnowledgeBaseState>(dir_.path());
  }
  Reply run(std::string_view name, nlohmann::json args) {
    CallContext context(app_, name, args);
    try {
      return table_.find(name)->handler(context);
    } catch (const ArgError& e) {
      return std::unexpected(e.text);
    }
  }
  std::string upload(const std::string& filename, const std::string& content) {
    auto id = run("upload_document", {{"filename", filename}, {"content", content}});
    EXPECT_TRUE(id) << id.error();
    return id ? id->get<std::string>() : "";
  }
  std::vector<std::string> titles_found(const std::string& query) {
    auto found = run("search_knowledge", {{"query", query}});
    EXPECT_TRUE(found) << query << ": " << found.error();
    std::vector<std::string> titles;
    if (found) {
      for (const auto& e : *found) titles.push_back(e["title"]);
    }
    std::ranges::sort(titles);
    return titles;
  }
  quil::testing::TempDir dir_;
  shell::App app_;
  CommandTable table_;
};

TEST_F(KnowledgeBaseCommands, JapaneseDocumentsAreFoundByShortAndLongWords) {
  upload("予算.md", "来期の予算について検討した。承認は来週。");
  upload("計画.txt", "来週のプロジェクト計画と予算配分を決めた");
  upload("議事録.txt", "営業会議で新製品のProjectを紹介した");
  struct Case {
    std::string query;
    std::vector<std::string> titles;
  };
  const Case cases[] = {
      {"予算", {"予算.md", "計画.txt"}},           // two characters, inside running text
      {"\"予算\"", {"予算.md", "計画.txt"}},       // the same as a string
      {"プロジェクト", {"計画.txt"}},              // longer word inside running text
      {"予算 承認", {"予算.md"}},                  // every word has to occur
      {"予算 プロジェクト", {"計画.txt"}},         // a short and an indexed word
      {"議事", {"議事録.txt"}},                    // found in the title
      {"project", {"議事録.txt"}},                 // ASCII case does not matter
      {"人事", {}},
      {"予算 \"\"", {}},                         // an empty string matches nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(titles_found(c.query), c.titles);
  }
}

TEST_F(KnowledgeBaseCommands, ALikeWildcardInAShortWordIsMatchedLiterally) {
  upload("a.txt", "達成率は5%でした");
  upload("b.txt", "達成率は50でした");
  EXPECT_EQ(titles_found("\"5%\""), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(titles_found("a_"), std::vector<std::string>{});
}

TEST_F(KnowledgeBaseCommands, UploadStoresTheDocumentAndItsEntryWithTheContentType) {
  const std::pair<const char*, const char*> types[] = {
      {"Report.PDF", "pdf"}, {"archive.tar.gz", "gz"}, {"README", "readme"}, {"notes.", ""}, {"メモ.ＴＸＴ", "ｔｘｔ"}};
  auto conn = quil::testing::open_store(dir_.path());
  for (const auto& [name, type] : types) {
    SCOPED_TRACE(name);
    const std::string id = upload(name, "本文");
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(scalar(conn, "SELECT content_type FROM documents WHERE id = '" + id + "'"), type);
    EXPECT_EQ(scalar(conn, "SELECT source_type || '|' || title || '|' || content FROM knowledge_entries WHERE "
                           "source_id = '" + id + "'"),
              std::string("document|") + name + "|本文");
    EXPECT_NE(scalar(conn, "SELECT id FROM knowledge_entries WHERE source_id = '" + id + "'"), id);
  }
}

TEST_F(KnowledgeBaseCommands, TheSameFileUploadedTwiceIsTwoDocumentsBothFound) {
  const std::string first = upload("仕様.md", "認証方式の仕様");
  const std::string second = upload("仕様.md", "認証方式の仕様");
  EXPECT_NE(first, second);
  auto found = run("search_knowledge", {{"query", "認証方式"}});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 2u);
  std::vector<std::string> keys;
  for (auto it = (*found)[0].begin(); it != (*found)[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "source_type", "source_id", "title", "content", "created_at"}));
  EXPECT_EQ((*found)[0]["content"], "認証方式の仕様");
}

TEST_F(KnowledgeBaseCommands, TheLimitIsTenWhenAbsentAndZeroFindsNothing) {
  for (int i = 0; i < 12; ++i) upload(fmt::format("doc{}.txt", i), "共通の語句を含む文書");
  struct Case {
    nlohmann::json args;
    size_t count;
  };
  for (const Case& c : {Case{{{"query", "共通"}}, 10}, Case{{{"query", "共通"}, {"limit", nullptr}}, 10},
                        Case{{{"query", "共通"}, {"limit", 0}}, 0}, Case{{{"query", "共通の語句"}, {"limit", 3}}, 3},
                        Case{{{"query", "共通の語句"}}, 10}}) {
    SCOPED_TRACE(c.args.dump());
    auto found = run("search_knowledge", c.args);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->size(), c.count);
  }
  EXPECT_FALSE(run("search_knowledge", {{"query", "共通"}, {"limit", -1}}));
}

// What people type is text, never index syntax: every query finds the
// entry that holds it literally, and none fails.
TEST_F(KnowledgeBaseCommands, TypedPunctuationAndOperatorWordsAreMatchedLiterally) {
  upload("memo.txt",
         "会議メモ: 予算は承認されましたか? \"見積もり\" の件は *重要* で -削除- 予定。NEAR(承認) の表記 (来期) "
         "予算 OR 承認 title:案 ^先頭 予算（来期）は、承認済み？「はい」。");
  upload("other.txt", "採用の候補者について");
  const std::string queries[] = {
      "予算は承認されましたか?", "\"見積もり\" の件", "*重要*",  "-削除-",   "NEAR(承認)",
      "(来期)",                  "会議メモ:",          "予算 OR 承認", "title:案", "^先頭",
      "予算（来期）は、承認済み？「はい」。", "\"予算 OR 承認\"",
  };
  for (const std::string& query : queries) {
    SCOPED_TRACE(query);
    EXPECT_EQ(titles_found(query), std::vector<std::string>{"memo.txt"});
    auto context = run("ask_question", {{"question", query}});
    ASSERT_TRUE(context) << context.error();
    EXPECT_NE(context->get<std::string>().find("] memo.txt ("), std::string::npos) << *context;
  }
  // An operator word means itself, a word that has to occur like the others.
  EXPECT_EQ(titles_found("候補者 OR 承認済み"), std::vector<std::string>{});
  EXPECT_EQ(titles_found("承認済み NOT 候補者"), std::vector<std::string>{});
}

TEST_F(KnowledgeBaseCommands, AskQuestionBuildsTheContextOfTheBestEntries) {
  auto empty = run("ask_question", {{"question", "予算"}});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(*empty, "関連するナレッジが見つかりませんでした。");

  // 3,000 bytes where byte 2,000 falls inside a three-byte character.
  const std::string long_text = std::string(1999, 'a') + "予" + std::string(998, 'b');
  const std::string exact = "予算" + std::string(1994, 'c');  // 2,000 bytes
  ASSERT_EQ(exact.size(), 2000u);
  upload("long.txt", long_text);
  upload("exact.txt", exact);
  auto conn = quil::testing::open_store(dir_.path());
  auto context = run("ask_question", {{"question", "予算"}});
  ASSERT_TRUE(context) << context.error();
  const std::string text = *context;
  EXPECT_TRUE(text.starts_with("【ナレッジベースからの関連情報】\n\n")) << text.substr(0, 80);
  // Only exact.txt holds 予算; long.txt holds 予 alone.
  const std::string created = scalar(conn, "SELECT created_at FROM knowledge_entries WHERE title = 'exact.txt'");
  EXPECT_EQ(text, "【ナレッジベースからの関連情報】\n\n--- [document #1] exact.txt (" + created + ")\n" + exact + "\n\n");

  auto both = run("ask_question", {{"question", "予"}});
  ASSERT_TRUE(both) << both.error();
  const std::string cut = std::string(1999, 'a') + "…";
  EXPECT_NE(both->get<std::string>().find("\n" + cut + "\n\n"), std::string::npos);
  EXPECT_NE(both->get<std::string>().find("--- [document #1] "), std::string::npos);
  EXPECT_NE(both->get<std::string>().find("--- [document #2] "), std::string::npos);
  EXPECT_NE(both->get<std::string>().find("\n" + exact + "\n\n"), std::string::npos);
}

TEST_F(KnowledgeBaseCommands, EveryCommandAnswersLockErrorWhenTheKnowledgeBaseIsBroken) {
  quil::testing::break_lock(*app_.try_state<KnowledgeBaseState>());
  const std::pair<const char*, nlohmann::json> calls[] = {
      {"upload_document", {{"filename", "a"}, {"content", "b"}}},
      {"search_knowledge", {{"query", "予算"}}},
      {"ask_question", {{"question", "予算"}}},
  };
  for (const auto& [name, args] : calls) {
    SCOPED_TRACE(name);
    auto reply = run(name, args);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().text().starts_with("Lock error: ")) << reply.error();
  }
}

TEST(KnowledgeIndexUpgrade, AnOldIndexIsRebuiltWithTrigramsAndFindsEarlierEntries) {
  quil::testing::TempDir dir;
  {
    auto conn = db::Connection::open((dir.path() / db::kDbFileName).string());
    ASSERT_TRUE(conn);
    // The shape earlier versions made: the default tokenizer.
    exec(*conn,
         "CREATE TABLE knowledge_entries (id TEXT PRIMARY KEY, source_type TEXT NOT NULL, source_id TEXT, title TEXT, "
         "content TEXT NOT NULL, embedding BLOB, created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP);"
         "CREATE VIRTUAL TABLE knowledge_fts USING fts5(title, content, content='knowledge_entries', "
         "content_rowid='rowid');"
         "CREATE TRIGGER knowledge_ai AFTER INSERT ON knowledge_entries BEGIN "
         "INSERT INTO knowledge_fts(rowid, title, content) VALUES (new.rowid, new.title, new.content); END;"
         "INSERT INTO knowledge_entries (id, source_type, title, content) VALUES ('k1', 'document', '旧.txt', "
         "'新製品の価格戦略を議論した');");
  }
  auto conn = quil::testing::open_store(dir.path());
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'knowledge_fts' AND sql LIKE '%trigram%'"),
            "1");
  auto found = search_entries(conn, "価格戦略", 10);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, "k1");
  // The triggers still feed the new index.
  exec(conn, "INSERT INTO knowledge_entries (id, source_type, title, content) VALUES ('k2', 'document', 't', "
             "'価格戦略の続き')");
  EXPECT_EQ(search_entries(conn, "価格戦略", 10)->size(), 2u);
}

}  // namespace
}  // namespace quil::knowledge
