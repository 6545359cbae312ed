// list_action_items and search_action_items: filters, their words, company
// resolution, caps, and items of meetings in the trash.
#include <sqlite3.h>

#include "action_items/item_views.hpp"
#include "mcp_fixture.hpp"
#include "util/text_case.hpp"

namespace quil::mcp {
namespace {

class ActionItemToolsTest : public McpStoreTest {
 protected:
  void SetUp() override {
    meeting({.id = "m1", .title = "週次定例", .date = "2025-03-01T09:00:00+00:00"});
    meeting({.id = "m2", .title = "ACME 商談", .date = "2025-03-02T09:00:00+00:00"});
    meeting({.id = "gone", .title = "内緒", .date = "2025-03-03T09:00:00+00:00"});
    item("a", "m1", "Ärger Tanaka", "見積書を送る", "2025-03-07", false, "先方の予算に合わせる");
    item("b", "m2", "佐藤", "Send the CONTRACT", "2025-03-05", true);
    item("c", "m2", " 佐藤", "議事録をまとめる", std::nullopt, false);
    item("d", "gone", "佐藤", "内緒のタスク", "2025-03-01", false);
    item("e", "orphan", "山田", "会議のない項目", std::nullopt, false);
    trash("gone");
  }

  void item(std::string_view id, std::string_view meeting_id, std::string_view assignee, std::string_view task,
            std::optional<std::string> deadline, bool done, std::optional<std::string> description = std::nullopt) {
    auto title = quil::testing::scalar(writer_, fmt::format("SELECT COALESCE((SELECT title FROM meetings WHERE id = '{}'), '')", meeting_id));
    auto done_row = writer_.execute(
        "INSERT INTO action_items_tracker (id, meeting_id, meeting_title, assignee, task, deadline, done, description) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        id, meeting_id, title, assignee, task, deadline, done, description);
    if (!done_row) ADD_FAILURE() << done_row.error().message();
  }

  // The items of the page a listing answers.
  Json page_items(const Json& args = Json::object()) { return value("list_action_items", args)["items"]; }
  std::vector<std::string> listed(const Json& args) { return ids_of(page_items(args)); }
  std::vector<std::string> searched(const Json& args) { return ids_of(value("search_action_items", args)); }

  void entity(std::string_view id, std::string_view name, std::string_view type, std::string_view aliases,
              std::initializer_list<std::string_view> meetings) {
    auto done = writer_.execute("INSERT INTO entities (id, name, entity_type, aliases) VALUES (?1, ?2, ?3, ?4)", id,
                                name, type, aliases);
    if (!done) ADD_FAILURE() << done.error().message();
    for (std::string_view m : meetings) {
      auto mention = writer_.execute("INSERT INTO entity_mentions (entity_id, meeting_id) VALUES (?1, ?2)", id, m);
      if (!mention) ADD_FAILURE() << mention.error().message();
    }
  }
};

TEST_F(ActionItemToolsTest, ItemsComeInTheTrackersOrderWithoutTheTrash) {
  EXPECT_EQ(listed(Json::object()), (std::vector<std::string>{"b", "a", "c", "e"}));
  const Json all = page_items();
  EXPECT_EQ(compact_json(all[3]),
            R"({"assignee":"山田","deadline":null,"description":null,"done":false,"id":"e","meeting_date":null,)"
            R"("meeting_id":"orphan","meeting_title":"","overdue":false,"priority":"medium","project":null,)"
            R"("scheduled_at":null,"subtasks":[],"task":"会議のない項目"})");
  EXPECT_EQ(all[1]["overdue"], true);   // 2025-03-07 has passed and it is not done
  EXPECT_EQ(all[0]["overdue"], false);  // done
}

TEST_F(ActionItemToolsTest, StatusWordsAndAssigneeFilters) {
  struct Case {
    Json args;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {{{"status", "DONE"}}, {"b"}},
      {{{"status", "Completed"}}, {"b"}},
      {{{"status", "OPEN"}}, {"a", "c", "e"}},
      {{{"status", "pending"}}, {"a", "c", "e"}},
      {{{"status", " done"}}, {"b", "a", "c", "e"}},  // not trimmed: filters nothing
      {{{"status", "finished"}}, {"b", "a", "c", "e"}},
      {{{"status", 1}}, {"b", "a", "c", "e"}},
      {{{"assignee", ""}}, {"b", "a", "c", "e"}},
      {{{"assignee", "ärger"}}, {"a"}},  // letter case ignored beyond ASCII
      {{{"assignee", "TANAKA"}}, {"a"}},
      {{{"assignee", " 佐藤"}}, {"c"}},  // the leading blank is part of the needle
      {{{"assignee", "佐藤"}, {"status", "open"}}, {"c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(listed(c.args), c.ids) << c.args.dump();
}

TEST_F(ActionItemToolsTest, CompanyResolvesByNameThenAliasThenPattern) {
  entity("acme", "ACME", "company", R"(["アクメ"])", {"m2"});
  entity("tanaka", "田中", "person", R"(["Acme Japan"])", {"m1"});
  entity("japan", "acme japan", "company", "[]", {"gone"});
  struct Case {
    std::string company;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"ACME", {"b", "c"}},
      {"アクメ", {"b", "c"}},
      {"acme", {"b", "c"}},          // the LIKE step ignores ASCII letter case
      {"AC", {}},                    // a beginning alone is no match
      {"AC%", {"b", "c"}},           // unless it ends in a wildcard
      {"田中", {"a"}},               // a person resolves too
      {"Acme Japan", {"a"}},         // one entity's alias beats another's name in other case
      {"acme japan", {}},            // a name beats an alias; its only meeting is in the trash
      {"どこにもない", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(listed({{"company", c.company}}), c.ids) << c.company;
}

TEST_F(ActionItemToolsTest, SearchLooksAtTaskTitleAndDescriptionOnly) {
  struct Case {
    Json args;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {{{"query", "contract"}}, {"b"}},
      {{{"query", "acme"}}, {"b", "c"}},        // meeting title
      {{{"query", "予算に"}}, {"a"}},           // description
      {{{"query", "tanaka"}}, {}},              // assignee is not searched
      {{{"query", " \xE3\x80\x80"}}, {"b", "a", "c", "e"}},
      {{{"query", "内緒"}}, {}},
      {{{"query", "acme"}, {"status", "done"}}, {"b"}},
      {{{"query", "acme"}, {"assignee", " 佐"}}, {"c"}},
      {{{"limit", 0}}, {"b"}},
      {{{"limit", -2}}, {"b"}},
      {{{"limit", 2.5}}, {"b", "a", "c", "e"}},
  };
  for (const Case& c : cases) EXPECT_EQ(searched(c.args), c.ids) << c.args.dump();
}

// Items keep the title their meeting had when its notes were stored; the
// search matches the title the item is shown with, the meeting's current
// one, falling back to the copy only where the meeting has none.
TEST_F(ActionItemToolsTest, SearchMatchesTheMeetingsCurrentTitle) {
  exec("UPDATE meetings SET title = '見積もりレビュー' WHERE id = 'm1'");
  meeting({.id = "untitled", .date = "2025-03-04T09:00:00+00:00"});
  exec("INSERT INTO action_items_tracker (id, meeting_id, meeting_title, assignee, task) VALUES "
       "('f', 'lost', '消えた会議', '', '作業'), ('g', 'untitled', '名前のない会議', '', '作業')");
  struct Case {
    Json args;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {{{"query", "見積もりレビュー"}}, {"a"}},   // the new title
      {{{"query", "週次"}}, {}},                  // the copied, old one
      {{{"query", "消えた"}}, {"f"}},             // no meeting row: the copy stands
      {{{"query", "名前のない"}}, {"g"}},         // a meeting without a title: the copy stands
      {{{"query", "レビュー"}, {"status", "open"}}, {"a"}},
      {{{"query", "レビュー"}, {"status", "done"}}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(searched(c.args), c.ids) << c.args.dump();
  const Json found = value("search_action_items", {{"query", "見積もりレビュー"}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["meeting_title"], "見積もりレビュー");
}

// Whatever the store narrows by, the search keeps exactly the listed items
// whose shown task, title or description holds the words, in the listing's order.
TEST_F(ActionItemToolsTest, SearchKeepsWhatTheListingShowsWithTheWords) {
  exec("UPDATE meetings SET title = '週次の予算定例' WHERE id = 'm1'");
  exec("INSERT INTO action_items_tracker (id, meeting_id, meeting_title, assignee, task, description) VALUES "
       "('f', 'lost', '予算の会議', '', '作業', NULL), ('g', 'm2', 'ACME 商談', '', '確認', '予算の確認')");
  auto holds = [](const Json& item, const std::string& word) {
    for (const char* key : {"task", "meeting_title", "description"}) {
      if (item[key].is_string() && item[key].get<std::string>().find(word) != std::string::npos) return true;
    }
    return false;
  };
  for (const std::string word : {"予算", "定例", "週次", "商談", "見積", "確認", "作業", "内緒", "会議"}) {
    for (const Json& status : {Json(), Json("open"), Json("done")}) {
      Json args = {{"query", word}};
      Json list_args = Json::object();
      if (!status.is_null()) args["status"] = list_args["status"] = status;
      std::vector<std::string> expected;
      for (const Json& item : page_items(list_args)) {
        if (holds(item, word)) expected.push_back(item["id"]);
      }
      EXPECT_EQ(searched(args), expected) << args.dump();
    }
  }
}

TEST_F(ActionItemToolsTest, SearchReturnsAtMostFiftyByDefaultAndTwoHundredAtMost) {
  for (int i = 0; i < 230; ++i) item(fmt::format("x{:03}", i), "m1", "", "作業", std::nullopt, false);
  EXPECT_EQ(searched(Json::object()).size(), 50u);
  EXPECT_EQ(searched({{"limit", 1000}}).size(), 200u);
}

// A large tracker is listed a page at a time: by default the first 50
// items, and each answer says where the next page starts until the last.
TEST_F(ActionItemToolsTest, AListingAnswersAPageAndWhereTheNextOneStarts) {
  for (int i = 0; i < 230; ++i) item(fmt::format("x{:03}", i), "m1", i % 3 == 0 ? "佐藤" : "", "作業", std::nullopt, false);
  const Json first = value("list_action_items");
  EXPECT_EQ(first["items"].size(), 50u);
  EXPECT_EQ(first["offset"], 0);
  EXPECT_EQ(first["limit"], 50);
  EXPECT_EQ(first["next_offset"], 50);
  // Paging on with next_offset shows every item once, in the tracker's order.
  struct Paging {
    Json args;
    size_t items;  // that pass the filter
  };
  const Paging pagings[] = {{Json::object(), 234}, {{{"limit", 7}}, 234}, {{{"limit", 200}}, 234},
                            {{{"assignee", "佐藤"}, {"limit", 9}}, 79}};
  for (const Paging& p : pagings) {
    SCOPED_TRACE(p.args.dump());
    std::vector<std::string> paged;
    Json args = p.args;
    for (int pages = 0; pages < 300; ++pages) {
      const Json page = value("list_action_items", args);
      for (const std::string& id : ids_of(page["items"])) paged.push_back(id);
      if (page["next_offset"].is_null()) break;
      EXPECT_EQ(page["next_offset"], page["offset"].get<int64_t>() + page["limit"].get<int64_t>());
      args["offset"] = page["next_offset"];
    }
    EXPECT_EQ(paged.size(), p.items);
    std::vector<std::string> in_order = paged;
    std::ranges::sort(in_order);
    EXPECT_EQ(std::ranges::unique(in_order).begin(), in_order.end()) << "an item shown twice";
    // The same order as one page that holds them all would give.
    Json whole = p.args;
    whole["limit"] = 200;
    std::vector<std::string> expected = ids_of(page_items(whole));
    whole["offset"] = 200;
    for (const std::string& id : ids_of(page_items(whole))) expected.push_back(id);
    EXPECT_EQ(paged, expected);
  }
  // Bounds: the limit within 1..200, the offset from 0; past the end, an empty last page.
  struct Bound {
    Json args;
    size_t items;
    int64_t offset, limit;
    Json next;
  };
  const Bound bounds[] = {
      {{{"limit", 1000}}, 200, 0, 200, 200}, {{{"limit", 0}}, 1, 0, 1, 1},          {{{"limit", -3}}, 1, 0, 1, 1},
      {{{"offset", -5}}, 50, 0, 50, 50},     {{{"offset", 230}}, 4, 230, 50, nullptr}, {{{"offset", 234}}, 0, 234, 50, nullptr},
      {{{"offset", 5000}}, 0, 5000, 50, nullptr}, {{{"limit", "10"}}, 50, 0, 50, 50},
  };
  for (const Bound& b : bounds) {
    const Json page = value("list_action_items", b.args);
    EXPECT_EQ(page["items"].size(), b.items) << b.args.dump();
    EXPECT_EQ(page["offset"], b.offset) << b.args.dump();
    EXPECT_EQ(page["limit"], b.limit) << b.args.dump();
    EXPECT_EQ(page["next_offset"], b.next) << b.args.dump();
  }
}

TEST_F(ActionItemToolsTest, UnreadableSubtasksReadAsNone) {
  exec("UPDATE action_items_tracker SET subtasks_json = '[{\"title\":\"下書き\",\"done\":true}]' WHERE id = 'a';"
       "UPDATE action_items_tracker SET subtasks_json = 'not json' WHERE id = 'b'");
  const Json items = page_items();
  EXPECT_EQ(items[1]["subtasks"], Json::parse(R"([{"done":true,"title":"下書き"}])"));
  EXPECT_EQ(items[0]["subtasks"], Json::array());
}

TEST_F(ActionItemToolsTest, ARowThatCannotBeReadFailsTheListingWhicheverAssigneeIsAsked) {
  exec("INSERT INTO action_items_tracker (id, meeting_id, meeting_title, assignee, task) "
       "VALUES ('x', 'm1', '', X'E4BD90', 'blob')");
  for (std::string_view assignee : {"佐藤", "tanaka", ""}) {
    EXPECT_EQ(error("list_action_items", {{"assignee", assignee}}),
              "Failed to read row: Invalid column type Blob at index: 3, name: assignee")
        << assignee;
  }
}

// Narrowing a search in the database must not hide a broken row: it fails
// the search as it fails the listing, whether the word is matched there or
// only once the rows are read.
TEST_F(ActionItemToolsTest, ARowThatCannotBeReadFailsTheSearchWhicheverWordIsAsked) {
  exec("INSERT INTO action_items_tracker (id, meeting_id, meeting_title, assignee, task) "
       "VALUES ('x', 'm1', X'E4BD90', '佐藤', 'blob')");
  for (std::string_view query : {"見積", "contract"}) {
    EXPECT_EQ(error("search_action_items", {{"query", query}}),
              "Failed to read row: Invalid column type Blob at index: 2, name: meeting_title")
        << query;
  }
}

TEST_F(ActionItemToolsTest, ATrackerThatCannotBeReadIsTheError) {
  exec("DROP TABLE action_items_tracker");
  EXPECT_EQ(error("list_action_items"), "Failed to prepare query: no such table: action_items_tracker");
  EXPECT_EQ(error("search_action_items"), "Failed to prepare query: no such table: action_items_tracker");
}

// The search picks its candidates from a copy of every item's texts that
// the server keeps; it must keep exactly the items a read of the store
// keeps, in the same order, ties beyond the order's keys included, and stop
// where that read stops.
TEST_F(ActionItemToolsTest, KeptSearchKeepsWhatTheStoreReadKeepsInItsOrder) {
  meeting({.id = "m3", .title = "予算会議", .date = "2025-03-01T09:00:00+00:00"});  // m1's date
  meeting({.id = "undated", .title = "週次の確認"});
  exec("UPDATE meetings SET date = NULL WHERE id = 'undated'");
  const char* meetings[] = {"m1", "m3", "orphan", "undated", "gone"};
  for (int i = 0; i < 40; ++i) {
    const char* assignee = i % 9 == 0 ? "Ärger Tanaka" : i % 2 ? "佐藤" : "田中 一郎";
    const char* task = i % 7 == 0 ? "Send the CONTRACT" : i % 4 ? "予算の確認" : "見積";
    item(fmt::format("t{:02}", (i * 7) % 40), meetings[i % 5], assignee, task,
         i % 5 == 0 ? std::nullopt : std::optional<std::string>(fmt::format("2025-03-0{}", 1 + i % 3)), i % 3 == 0,
         i % 6 == 0 ? std::optional<std::string>("先方の予算") : i % 8 == 0 ? std::optional<std::string>("Per the Contract")
                                                                            : std::nullopt);
  }
  exec("UPDATE action_items_tracker SET created_at = '2025-01-01 00:00:00'");  // ties on every key
  db::Connection conn = reader();
  action_items::keep_item_copy(conn);  // as the server's idle time makes it
  struct Case {
    std::optional<std::string> text, assignee;
    // Lower-cased search texts of any letters, which only the copy tests
    // (the caller tests every item it is handed, as search_action_items does).
    std::optional<std::string> lowered_text, lowered_assignee;
    std::optional<bool> done;
    size_t stop_after = 1000;
  };
  const Case cases[] = {{.text = "予算"},         {.text = "見積", .done = false}, {.text = "定例", .done = true},
                        {.text = "会議"},         {.text = "内緒"},                {.text = "確認", .stop_after = 7},
                        {.assignee = "佐藤"},     {.assignee = "一郎", .done = true},
                        {.text = "予算", .assignee = "佐藤", .stop_after = 3},     {.text = "ない"},
                        {.lowered_text = "contract"},                             {.lowered_text = "the c", .stop_after = 2},
                        {.lowered_text = "send", .done = true},                   {.lowered_text = "nothing like it"},
                        {.lowered_assignee = "ärger"},                            {.lowered_assignee = "tanaka", .stop_after = 1},
                        {.text = "予算", .lowered_text = "予算", .lowered_assignee = "佐藤"}};
  for (const Case& c : cases) {
    const action_items::ItemScope scope{.done = c.done,
                                        .assignee_holds = c.assignee,
                                        .text_holds = c.text,
                                        .assignee_lowered = c.lowered_assignee,
                                        .text_lowered = c.lowered_text,
                                        .stops_early = true};
    auto caller_keeps = [&](const action_items::ActionItemView& item) {
      if (c.lowered_assignee && !util::contains_ignoring_case(item.assignee, *c.lowered_assignee)) return false;
      return !c.lowered_text || util::contains_ignoring_case(item.task, *c.lowered_text) ||
             util::contains_ignoring_case(item.meeting_title, *c.lowered_text) ||
             (item.description && util::contains_ignoring_case(*item.description, *c.lowered_text));
    };
    auto read = [&](auto each) {
      std::vector<std::string> ids;
      auto done = each(conn, scope, [&](action_items::ActionItemView&& item) {
        if (caller_keeps(item)) ids.push_back(item.id);
        return ids.size() < c.stop_after;
      });
      EXPECT_TRUE(done.has_value()) << (done ? "" : done.error());
      return ids;
    };
    const std::vector<std::string> stored = read(action_items::for_each_item);
    const std::string name = c.text.value_or("") + " " + c.assignee.value_or("") + " " + c.lowered_text.value_or("") +
                             " " + c.lowered_assignee.value_or("");
    EXPECT_EQ(read(action_items::for_each_item_kept), stored) << name;
    EXPECT_EQ(read(action_items::for_each_item_kept), stored) << "asked again: " << name;
  }
}

int count_steps(void* steps) {
  ++*static_cast<int64_t*>(steps);
  return 0;
}

// A search of a word with letters of either case that no item holds reads
// no item from the store once the copy is made: it is tested against the
// copy's lower-cased texts, as a caseless word is.
TEST_F(ActionItemToolsTest, KeptSearchOfAnyLettersReadsOnlyTheItemsThatHoldThem) {
  for (int i = 0; i < 300; ++i) {
    item(fmt::format("n{:03}", i), "m1", "佐藤", i == 150 ? "Check the Quarterly Report" : "議事録をまとめる",
         std::nullopt, false);
  }
  db::Connection conn = reader();
  action_items::keep_item_copy(conn);
  for (const char* word : {"quarterly", "nothing like it"}) {
    const action_items::ItemScope scope{.text_lowered = std::string(word), .stops_early = true};
    std::vector<std::string> ids;
    int64_t steps = 0;
    sqlite3_progress_handler(conn.raw(), 100, &count_steps, &steps);
    auto done = action_items::for_each_item_kept(conn, scope, [&](action_items::ActionItemView&& item) {
      ids.push_back(item.id);
      return true;
    });
    sqlite3_progress_handler(conn.raw(), 0, nullptr, nullptr);
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(ids, std::string_view(word) == "quarterly" ? std::vector<std::string>{"n150"} : std::vector<std::string>{});
    // Reading the 300 items takes about a hundred hundreds of steps.
    EXPECT_LT(steps, 10) << word;
  }
  // A listing of every item (in an order of its own) is read from the
  // store when an item passes, and not at all when none does.
  for (const char* assignee : {"sato", "佐藤"}) {
    const action_items::ItemScope scope{.assignee_lowered = std::string(assignee)};
    auto read = [&](auto each) {
      std::vector<std::string> ids;
      auto done = each(conn, scope, [&](action_items::ActionItemView&& item) {
        if (util::contains_ignoring_case(item.assignee, *scope.assignee_lowered)) ids.push_back(item.id);
        return true;
      });
      EXPECT_TRUE(done.has_value()) << (done ? "" : done.error());
      return ids;
    };
    int64_t steps = 0;
    sqlite3_progress_handler(conn.raw(), 100, &count_steps, &steps);
    const std::vector<std::string> kept = read(action_items::for_each_item_kept);
    sqlite3_progress_handler(conn.raw(), 0, nullptr, nullptr);
    EXPECT_EQ(kept, read(action_items::for_each_item)) << assignee;
    if (std::string_view(assignee) == "sato") EXPECT_LT(steps, 10);
  }
}

// Every commit the application makes between two searches shows in the
// second, as a server started afresh would answer it.
TEST_F(ActionItemToolsTest, SearchFollowsTheApplicationsWritesBetweenCalls) {
  const Json args[] = {{{"query", "予算"}},        {{"query", "予算"}, {"status", "open"}}, {{"assignee", "佐藤"}},
                       {{"query", "contract"}},    {{"query", "SEND"}, {"status", "done"}}, {{"assignee", "ärger"}},
                       {{"query", "予算表を作る"}}};
  auto fresh_answer = [&](const Json& arguments) {
    Store fresh(path(), secret_store_);
    return handle_tools_call(fresh, {{"name", "search_action_items"}, {"arguments", arguments}});
  };
  const char* writes[] = {
      "SELECT 1",
      ("INSERT INTO action_items_tracker (id, meeting_id, meeting_title, assignee, task) "
       "VALUES ('n', 'm2', 'ACME 商談', '佐藤', '予算表を作る')"),
      "UPDATE action_items_tracker SET done = 1 WHERE id = 'n'",
      "UPDATE meetings SET title = '予算の定例' WHERE id = 'm1'",
      "UPDATE action_items_tracker SET deadline = '2025-01-01' WHERE id = 'c'",
      "UPDATE action_items_tracker SET description = '予算枠' WHERE id = 'e'",
      "UPDATE meetings SET deleted_at = NULL WHERE id = 'gone'",
      "UPDATE action_items_tracker SET assignee = '佐藤' WHERE id = 'a'",
      "DELETE FROM action_items_tracker WHERE id = 'n'",
  };
  for (const char* write : writes) {
    exec(write);
    for (const Json& arguments : args) {
      EXPECT_EQ(call("search_action_items", arguments), fresh_answer(arguments)) << write << " " << arguments.dump();
    }
  }
  EXPECT_EQ(searched({{"query", "予算"}}), (std::vector<std::string>{"a", "e"}));
}

TEST(IsOverdue, OnlyUnfinishedItemsWithAPastDeadline) {
  EXPECT_TRUE(action_items::is_overdue("2000-01-01", false));
  EXPECT_FALSE(action_items::is_overdue("2000-01-01", true));
  EXPECT_FALSE(action_items::is_overdue("2999-12-31", false));
  EXPECT_FALSE(action_items::is_overdue("", false));
  EXPECT_FALSE(action_items::is_overdue(std::nullopt, false));
}

}  // namespace
}  // namespace quil::mcp
