#include "meetings/linked_documents.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <stdexcept>

#include "app/store.hpp"
#include "db/db.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "util/utf8.hpp"

namespace quil::meetings {
namespace {

using quil::testing::exec;
using quil::testing::scalar;
using quil::testing::TempDir;

bool is_uuid_v4(const std::string& id) {
  static const std::regex pattern("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(id, pattern);
}

NewTargetDoc new_doc(std::string user_id, std::string notion_doc_id,
                     NotionDocType type = NotionDocType::Page) {
  return NewTargetDoc{.user_id = std::move(user_id),
                      .workspace_id = "ws-1",
                      .notion_doc_id = std::move(notion_doc_id),
                      .notion_doc_type = type,
                      .title = "週次定例ノート",
                      .url = "https://www.notion.so/page",
                      .icon_emoji = std::nullopt,
                      .last_updated_at = std::nullopt};
}

NewDocSection new_section(std::string target_doc_id, std::string block_id, int64_t position) {
  return NewDocSection{.target_doc_id = std::move(target_doc_id),
                       .block_id = std::move(block_id),
                       .level = 2,
                       .title = "進捗",
                       .preview = std::nullopt,
                       .semantic_category = std::nullopt,
                       .position = position};
}

class LinkedDocuments : public ::testing::Test {
 protected:
  LinkedDocuments() {
    auto opened = app::open_store(dir_.path());
    if (!opened) throw std::runtime_error("init_db failed: " + opened.error().message());
    conn_ = std::move(*opened);
  }

  std::string add_doc(std::string user_id, std::string notion_doc_id, NotionDocType type = NotionDocType::Page) {
    auto id = insert_target_doc(conn_, new_doc(std::move(user_id), std::move(notion_doc_id), type));
    if (!id) throw std::runtime_error(id.error().message());
    return *id;
  }

  std::string add_section(const std::string& doc, std::string block_id, int64_t position) {
    auto id = insert_section(conn_, new_section(doc, std::move(block_id), position));
    if (!id) throw std::runtime_error(id.error().message());
    return *id;
  }

  std::string rule_row(const std::string& doc, const std::string& source_type) {
    return scalar(conn_, fmt::format("SELECT id || '|' || COALESCE(dest_section_id, '<null>') || '|' || "
                                     "COALESCE(dest_doc_id, '<null>') || '|' || created_at FROM byod_mapping_rules "
                                     "WHERE target_doc_id = '{}' AND source_type = '{}'",
                                     doc, source_type));
  }

  TempDir dir_;
  db::Connection conn_;
};

TEST_F(LinkedDocuments, RegisteredDocumentReadsBackWithEveryField) {
  NewTargetDoc doc = new_doc("local", "notion-1", NotionDocType::Database);
  doc.icon_emoji = "📒";
  doc.last_updated_at = "2025-03-01T09:00:00.000Z";
  auto id = insert_target_doc(conn_, doc);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(is_uuid_v4(*id)) << *id;

  auto read = get_target_doc(conn_, *id);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_TRUE(read->has_value());
  const TargetDoc& got = **read;
  EXPECT_EQ(got.created_at, scalar(conn_, "SELECT created_at FROM byod_target_documents"));
  EXPECT_EQ(got.updated_at, got.created_at);
  EXPECT_EQ(compact_json(to_json(got)),
            fmt::format(R"({{"id":"{}","user_id":"local","workspace_id":"ws-1","notion_doc_id":"notion-1",)"
                        R"("notion_doc_type":"database","title":"週次定例ノート","url":"https://www.notion.so/page",)"
                        R"("icon_emoji":"📒","last_updated_at":"2025-03-01T09:00:00.000Z","created_at":"{}",)"
                        R"("updated_at":"{}"}})",
                        *id, got.created_at, got.updated_at));
  auto plain = get_target_doc(conn_, add_doc("local", "notion-2"));
  ASSERT_TRUE(plain && plain->has_value());
  auto plain_json = to_json(**plain);
  EXPECT_EQ(plain_json["notion_doc_type"], "page");
  EXPECT_TRUE(plain_json["icon_emoji"].is_null());
  EXPECT_TRUE(plain_json["last_updated_at"].is_null());
}

TEST_F(LinkedDocuments, UnknownIdIsAbsentNotAnError) {
  auto read = get_target_doc(conn_, "no-such-id");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_FALSE(read->has_value());
}

TEST_F(LinkedDocuments, OneRegistrationPerUserAndNotionDocument) {
  std::string mine = add_doc("local", "notion-1");
  std::string theirs = add_doc("someone-else", "notion-1");
  EXPECT_NE(mine, theirs);
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM byod_target_documents WHERE notion_doc_id = 'notion-1'"), "2");

  auto again = insert_target_doc(conn_, new_doc("local", "notion-1"));
  ASSERT_FALSE(again);
  // The Notion integration recognises this case by the word "unique".
  EXPECT_NE(util::ascii_lower(again.error().message()).find("unique"), std::string::npos)
      << again.error().message();
}

TEST_F(LinkedDocuments, ListHoldsOnlyTheUsersDocumentsNewestFirst) {
  std::string older = add_doc("local", "notion-1");
  std::string newer = add_doc("local", "notion-2");
  add_doc("someone-else", "notion-3");
  exec(conn_, fmt::format("UPDATE byod_target_documents SET created_at = '2025-01-01 00:00:00' WHERE id = '{}';"
                          "UPDATE byod_target_documents SET created_at = '2025-02-01 00:00:00' WHERE id = '{}'",
                          older, newer));
  auto docs = list_target_docs(conn_, "local");
  ASSERT_TRUE(docs) << docs.error().message();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].id, newer);
  EXPECT_EQ((*docs)[1].id, older);

  auto none = list_target_docs(conn_, "nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(LinkedDocuments, StoredUnknownDocTypeFailsEveryReadThatMeetsIt) {
  std::string id = add_doc("local", "notion-1");
  // Only a file written around the table's check can hold such a row.
  exec(conn_, fmt::format("PRAGMA ignore_check_constraints = ON;"
                          "UPDATE byod_target_documents SET notion_doc_type = 'wiki' WHERE id = '{}';"
                          "PRAGMA ignore_check_constraints = OFF",
                          id));
  auto single = get_target_doc(conn_, id);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().message(), "invalid notion_doc_type: wiki");
  auto list = list_target_docs(conn_, "local");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "invalid notion_doc_type: wiki");
}

TEST_F(LinkedDocuments, SectionsListByPositionAndNeedAnExistingDocument) {
  std::string doc = add_doc("local", "notion-1");
  NewDocSection full = new_section(doc, "block-b", 5);
  full.level = 0;
  full.preview = "前回の決定事項";
  full.semantic_category = "decision";
  auto full_id = insert_section(conn_, full);
  ASSERT_TRUE(full_id) << full_id.error().message();
  EXPECT_TRUE(is_uuid_v4(*full_id));
  std::string first = add_section(doc, "block-a", 1);
  std::string tie_a = add_section(doc, "block-c", 7);
  std::string tie_b = add_section(doc, "block-d", 7);

  auto list = sections::list_by_target_doc(conn_, doc);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].id, first);
  EXPECT_EQ((*list)[1].id, *full_id);
  // Equal positions: both present, in whichever order the database gives.
  EXPECT_EQ((std::set<std::string>{(*list)[2].id, (*list)[3].id}), (std::set<std::string>{tie_a, tie_b}));
  EXPECT_EQ(compact_json(to_json((*list)[1])),
            fmt::format(R"({{"id":"{}","target_doc_id":"{}","block_id":"block-b","level":0,"title":"進捗",)"
                        R"("preview":"前回の決定事項","semantic_category":"decision","position":5,"created_at":"{}"}})",
                        *full_id, doc, (*list)[1].created_at));
  EXPECT_TRUE(to_json((*list)[0])["preview"].is_null());

  auto orphan = insert_section(conn_, new_section("no-such-doc", "block-x", 1));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), "FOREIGN KEY constraint failed");
  NewDocSection too_deep = new_section(doc, "block-y", 1);
  too_deep.level = 4;
  auto rejected = insert_section(conn_, too_deep);
  ASSERT_FALSE(rejected);
  EXPECT_NE(rejected.error().message().find("CHECK constraint failed"), std::string::npos);
}

TEST_F(LinkedDocuments, SecondUpsertReplacesOnlyTheDestination) {
  std::string doc = add_doc("local", "notion-1");
  std::string rows_db = add_doc("local", "notion-db", NotionDocType::Database);
  std::string section = add_section(doc, "block-a", 1);

  auto first = upsert_rule(conn_, doc, "decision", MappingDest::section(section));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(is_uuid_v4(*first));
  exec(conn_, "UPDATE byod_mapping_rules SET created_at = '2025-01-01 00:00:00'");
  auto second = upsert_rule(conn_, doc, "decision", MappingDest::database(rows_db));
  ASSERT_TRUE(second) << second.error().message();

  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM byod_mapping_rules"), "1");
  EXPECT_EQ(rule_row(doc, "decision"), *first + "|<null>|" + rows_db + "|2025-01-01 00:00:00");
  // The answer names the stored rule, not an id that was never kept.
  EXPECT_EQ(*second, *first);

  auto rules = rules::list_by_target_doc(conn_, doc);
  ASSERT_TRUE(rules) << rules.error().message();
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ(compact_json(to_json(rules->front())),
            fmt::format(R"({{"id":"{}","target_doc_id":"{}","source_type":"decision",)"
                        R"("dest":{{"kind":"database","dest_doc_id":"{}"}},"created_at":"2025-01-01 00:00:00"}})",
                        *first, doc, rows_db));
  EXPECT_EQ(compact_json(to_json(MappingDest::section("s-1"))), R"({"kind":"section","dest_section_id":"s-1"})");
}

TEST_F(LinkedDocuments, RulesListOldestFirstAndNeedExistingDestinations) {
  std::string doc = add_doc("local", "notion-1");
  std::string section = add_section(doc, "block-a", 1);
  auto later = upsert_rule(conn_, doc, "progress", MappingDest::section(section));
  auto earlier = upsert_rule(conn_, doc, "issue", MappingDest::section(section));
  ASSERT_TRUE(later && earlier);
  exec(conn_, fmt::format("UPDATE byod_mapping_rules SET created_at = '2025-02-01 00:00:00' WHERE id = '{}';"
                          "UPDATE byod_mapping_rules SET created_at = '2025-01-01 00:00:00' WHERE id = '{}'",
                          *later, *earlier));
  auto rules = rules::list_by_target_doc(conn_, doc);
  ASSERT_TRUE(rules) << rules.error().message();
  ASSERT_EQ(rules->size(), 2u);
  EXPECT_EQ((*rules)[0].source_type, "issue");
  EXPECT_EQ((*rules)[1].source_type, "progress");
  EXPECT_EQ((*rules)[1].dest.kind, MappingDest::Kind::Section);
  EXPECT_EQ((*rules)[1].dest.id, section);

  for (const MappingDest& missing : {MappingDest::section("no-such-section"), MappingDest::database("no-such-doc")}) {
    auto failed = upsert_rule(conn_, doc, "plan", missing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "FOREIGN KEY constraint failed");
  }
  auto no_doc = upsert_rule(conn_, "no-such-doc", "plan", MappingDest::section(section));
  ASSERT_FALSE(no_doc);
  EXPECT_EQ(no_doc.error().message(), "FOREIGN KEY constraint failed");
}

TEST_F(LinkedDocuments, RescanningSectionsDropsTheRulesThatPointedAtThem) {
  std::string doc = add_doc("local", "notion-1");
  std::string rows_db = add_doc("local", "notion-db", NotionDocType::Database);
  std::string old_section = add_section(doc, "block-a", 1);
  ASSERT_TRUE(upsert_rule(conn_, doc, "progress", MappingDest::section(old_section)));
  ASSERT_TRUE(upsert_rule(conn_, doc, "metric", MappingDest::database(rows_db)));

  // A new structure scan replaces the document's sections.
  exec(conn_, fmt::format("DELETE FROM byod_doc_sections WHERE target_doc_id = '{}'", doc));
  add_section(doc, "block-a", 1);
  auto rules = rules::list_by_target_doc(conn_, doc);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 1u);
  EXPECT_EQ(rules->front().source_type, "metric");

  // Removing the database document removes the rules that send rows to it;
  // removing the document itself removes its sections too.
  exec(conn_, fmt::format("DELETE FROM byod_target_documents WHERE id = '{}'", rows_db));
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM byod_mapping_rules"), "0");
  exec(conn_, fmt::format("DELETE FROM byod_target_documents WHERE id = '{}'", doc));
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM byod_doc_sections"), "0");
}

TEST_F(LinkedDocuments, ASectionKeepsItsParentBlockAndDeletesCountTheirRows) {
  std::string doc = add_doc("local", "notion-1");
  std::string rows_db = add_doc("local", "notion-db", NotionDocType::Database);
  NewDocSection nested = new_section(doc, "block-in-toggle", 0);
  nested.parent_block_id = "toggle-1";
  ASSERT_TRUE(insert_section(conn_, nested));
  std::string top = add_section(doc, "block-top", 1);
  auto listed = sections::list_by_target_doc(conn_, doc);
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ((*listed)[0].parent_block_id, "toggle-1");
  EXPECT_FALSE((*listed)[1].parent_block_id.has_value());
  EXPECT_FALSE(to_json((*listed)[0]).contains("parent_block_id"));

  ASSERT_TRUE(upsert_rule(conn_, doc, "progress", MappingDest::section(top)));
  ASSERT_TRUE(upsert_rule(conn_, doc, "metric", MappingDest::database(rows_db)));
  EXPECT_EQ(rules::delete_by_target_doc(conn_, doc), 2);
  ASSERT_TRUE(upsert_rule(conn_, doc, "progress", MappingDest::section(top)));
  EXPECT_EQ(sections::delete_by_target_doc(conn_, doc), 2);
  EXPECT_EQ(scalar(conn_, "SELECT COUNT(*) FROM byod_mapping_rules"), "0");
  EXPECT_EQ(delete_target_doc(conn_, doc), 1);
  EXPECT_EQ(delete_target_doc(conn_, doc), 0);
}

TEST(LinkedDocumentsStore, AnOlderFileGainsTheParentBlockOfItsSections) {
  TempDir dir;
  {
    auto old = db::Connection::open((dir.path() / "quil.db").string());
    ASSERT_TRUE(old);
    exec(*old,
         "CREATE TABLE byod_doc_sections (id TEXT PRIMARY KEY, target_doc_id TEXT NOT NULL, block_id TEXT NOT NULL, "
         "level INTEGER NOT NULL, title TEXT NOT NULL, preview TEXT, semantic_category TEXT, position INTEGER NOT NULL, "
         "created_at TIMESTAMP DEFAULT CURRENT_TIMESTAMP); "
         "INSERT INTO byod_doc_sections (id, target_doc_id, block_id, level, title, position) "
         "VALUES ('s1', 'd1', 'b1', 2, '進捗', 0)");
  }
  auto conn = app::open_store(dir.path());
  ASSERT_TRUE(conn) << conn.error().message();
  auto listed = sections::list_by_target_doc(*conn, "d1");
  ASSERT_TRUE(listed) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE(listed->front().parent_block_id.has_value());
}

TEST_F(LinkedDocuments, RuleRowWithoutExactlyOneDestinationFailsTheList) {
  std::string doc = add_doc("local", "notion-1");
  std::string section = add_section(doc, "block-a", 1);
  struct Case {
    std::string dest_section_id;
    std::string dest_doc_id;
    std::string error;
  } cases[] = {
      {"NULL", "NULL", "invalid mapping rule destination: neither dest_section_id nor dest_doc_id is set"},
      {"'" + section + "'", "'" + doc + "'",
       "invalid mapping rule destination: both dest_section_id and dest_doc_id are set"},
  };
  for (const auto& c : cases) {
    exec(conn_, fmt::format("DELETE FROM byod_mapping_rules; PRAGMA ignore_check_constraints = ON;"
                            "INSERT INTO byod_mapping_rules (id, target_doc_id, source_type, dest_section_id, "
                            "dest_doc_id) VALUES ('r1', '{}', 'plan', {}, {});"
                            "PRAGMA ignore_check_constraints = OFF",
                            doc, c.dest_section_id, c.dest_doc_id));
    auto rules = rules::list_by_target_doc(conn_, doc);
    ASSERT_FALSE(rules) << c.error;
    EXPECT_EQ(rules.error().message(), c.error);
  }
}

TEST_F(LinkedDocuments, OperationsReturnTheDatabaseErrorUnchanged) {
  exec(conn_, "DROP TABLE byod_mapping_rules; DROP TABLE byod_doc_sections; DROP TABLE byod_target_documents");
  auto inserted = insert_target_doc(conn_, new_doc("local", "notion-1"));
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().message(), "no such table: byod_target_documents");
  auto got = get_target_doc(conn_, "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no such table: byod_target_documents");
  auto listed = sections::list_by_target_doc(conn_, "x");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "no such table: byod_doc_sections");
  auto upserted = upsert_rule(conn_, "x", "plan", MappingDest::section("s"));
  ASSERT_FALSE(upserted);
  EXPECT_EQ(upserted.error().message(), "no such table: byod_mapping_rules");
}

}  // namespace
}  // namespace quil::meetings
