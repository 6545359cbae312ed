#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "integrations/hubspot_loop.hpp"
#include "integrations/linear_loop.hpp"
#include "integrations/salesforce_loop.hpp"

namespace quil::integrations {
namespace {

using std::chrono::minutes;
using std::chrono::steady_clock;

// A clock that moves only when a request is made: each recorded request
// takes `step`, so a test decides how many fit into a loop's budget.
struct RequestClock {
  steady_clock::time_point now{};
  steady_clock::duration step = std::chrono::seconds(1);
  LoopLimits limits(steady_clock::duration budget = minutes(5)) {
    return LoopLimits{budget, [this] { return now; }};
  }
  void tick() { now += step; }
};

// Answers are scripted per e-mail: a contact id, "" for no contact, or an
// error text prefixed with "!". Writes fail for contacts listed in
// failing_writes.
struct RecordingContacts : hubspot::ContactNoteWriter, salesforce::ContactTaskWriter {
  RequestClock& clock;
  std::map<std::string, std::string> answers;
  std::set<std::string> failing_writes;
  std::vector<std::string> calls;
  std::vector<std::int64_t> stamps;
  std::vector<std::string> texts;

  explicit RecordingContacts(RequestClock& c) : clock(c) {}

  std::expected<std::optional<std::string>, CommandError> search_contact_by_email(const std::string& email) override {
    clock.tick();
    calls.push_back("search " + email);
    const std::string& answer = answers.at(email);
    if (answer.starts_with("!")) return std::unexpected(answer.substr(1));
    if (answer.empty()) return std::optional<std::string>{};
    return answer;
  }
  std::expected<std::string, CommandError> write(const std::string& contact_id, const std::string& text) {
    clock.tick();
    calls.push_back("write " + contact_id);
    texts.push_back(text);
    if (failing_writes.contains(contact_id)) return std::unexpected("write refused for " + contact_id);
    return "new-" + contact_id;
  }
  std::expected<std::string, CommandError> create_note_for_contact(const std::string& contact_id,
                                                                   const std::string& note_text,
                                                                   std::int64_t timestamp_ms) override {
    stamps.push_back(timestamp_ms);
    return write(contact_id, note_text);
  }
  std::expected<std::string, CommandError> create_task_for_contact(const std::string& contact_id,
                                                                   const std::string& title,
                                                                   const std::string& description,
                                                                   const std::string& date) override {
    return write(contact_id, title + "|" + date + "|" + description);
  }
};

struct ContactRecord {
  std::string email;
  std::optional<std::string> contact_id;
  std::optional<std::string> error;
  bool written;
  bool operator==(const ContactRecord&) const = default;
};

template <typename Outcome>
std::vector<ContactRecord> plain_records(const std::vector<Outcome>& outcomes) {
  std::vector<ContactRecord> out;
  for (const Outcome& o : outcomes) {
    out.push_back({o.email, o.contact_id, o.error ? std::optional(o.error->text()) : std::nullopt, o.written});
  }
  return out;
}

// Both contact loops follow the same steps; each case runs through both.
std::vector<ContactRecord> run_contact_loop(bool salesforce_loop, RecordingContacts& client,
                                            const std::vector<std::string>& emails, const LoopLimits& limits) {
  if (salesforce_loop)
    return plain_records(
        salesforce::log_meeting_to_contacts(client, emails, "定例", "2025-01-02", "要約", {}, {}, limits));
  return plain_records(hubspot::log_meeting_to_contacts(client, emails, "定例", "2025-01-02", "要約", limits));
}

struct ContactLoopCase {
  const char* name;
  std::vector<std::string> emails;
  std::map<std::string, std::string> answers;
  std::set<std::string> failing_writes;
  std::vector<ContactRecord> records;
  std::vector<std::string> calls;
};

TEST(WorkToolContactLoops, RecordsEveryAddressedEntryInOrderAndGoesOnAfterFailures) {
  const std::vector<ContactLoopCase> cases = {
      {"search fails, no contact, written",
       {"a@x.com", "b@x.com", "c@x.com"},
       {{"a@x.com", "!search down"}, {"b@x.com", ""}, {"c@x.com", "C3"}},
       {},
       {{"a@x.com", std::nullopt, "search down", false},
        {"b@x.com", std::nullopt, std::nullopt, false},
        {"c@x.com", "C3", std::nullopt, true}},
       {"search a@x.com", "search b@x.com", "search c@x.com", "write C3"}},
      {"same address twice writes twice",
       {"dup@x.com", "dup@x.com"},
       {{"dup@x.com", "D1"}},
       {},
       {{"dup@x.com", "D1", std::nullopt, true}, {"dup@x.com", "D1", std::nullopt, true}},
       {"search dup@x.com", "write D1", "search dup@x.com", "write D1"}},
      {"blank and @-less addresses get nothing; blanks are trimmed",
       {"", " \u3000", "no-at-sign", "  ok@x.com\t"},
       {{"ok@x.com", "K"}},
       {},
       {{"ok@x.com", "K", std::nullopt, true}},
       {"search ok@x.com", "write K"}},
      {"a failed write keeps the contact and the earlier writes",
       {"a@x.com", "b@x.com", "c@x.com"},
       {{"a@x.com", "A"}, {"b@x.com", "B"}, {"c@x.com", "C"}},
       {"B"},
       {{"a@x.com", "A", std::nullopt, true},
        {"b@x.com", "B", "write refused for B", false},
        {"c@x.com", "C", std::nullopt, true}},
       {"search a@x.com", "write A", "search b@x.com", "write B", "search c@x.com", "write C"}},
  };
  for (bool salesforce_loop : {false, true}) {
    for (const ContactLoopCase& c : cases) {
      SCOPED_TRACE(std::string(salesforce_loop ? "salesforce: " : "hubspot: ") + c.name);
      RequestClock clock;
      RecordingContacts client(clock);
      client.answers = c.answers;
      client.failing_writes = c.failing_writes;
      EXPECT_EQ(run_contact_loop(salesforce_loop, client, c.emails, clock.limits()), c.records);
      EXPECT_EQ(client.calls, c.calls);
    }
  }
}

TEST(WorkToolContactLoops, StopSendingOnceTheBudgetIsSpent) {
  // Each request takes two minutes of a five-minute budget: the first
  // e-mail's search and write fit, the second's search starts at minute
  // four and its write at minute six, and the third sends nothing.
  for (bool salesforce_loop : {false, true}) {
    SCOPED_TRACE(salesforce_loop ? "salesforce" : "hubspot");
    RequestClock clock;
    clock.step = minutes(2);
    RecordingContacts client(clock);
    client.answers = {{"a@x.com", "A"}, {"b@x.com", "B"}, {"c@x.com", "C"}};
    auto records = run_contact_loop(salesforce_loop, client, {"a@x.com", "b@x.com", "c@x.com"}, clock.limits());
    const std::vector<ContactRecord> expected = {{"a@x.com", "A", std::nullopt, true},
                                                 {"b@x.com", "B", "deadline exceeded", false},
                                                 {"c@x.com", std::nullopt, "deadline exceeded", false}};
    EXPECT_EQ(records, expected);
    EXPECT_EQ(client.calls, (std::vector<std::string>{"search a@x.com", "write A", "search b@x.com"}));
  }
}

TEST(WorkToolContactLoops, HubSpotNotesOfOneCallShareOneTimeStampAndText) {
  RequestClock clock;
  RecordingContacts client(clock);
  client.answers = {{"a@x.com", "A"}, {"b@x.com", "B"}, {"c@x.com", "C"}};
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  hubspot::log_meeting_to_contacts(client, {"a@x.com", "b@x.com", "c@x.com"}, "週次", "", "  ", clock.limits());
  ASSERT_EQ(client.stamps.size(), 3u);
  EXPECT_GE(client.stamps[0], before);
  EXPECT_EQ(client.stamps[1], client.stamps[0]);
  EXPECT_EQ(client.stamps[2], client.stamps[0]);
  const std::string note = "【Quil 会議メモ】週次\n\n(要約なし)\n\n— Quil により自動記録";
  EXPECT_EQ(client.texts, (std::vector<std::string>{note, note, note}));
}

TEST(WorkToolTexts, NoteAndTaskBodies) {
  EXPECT_EQ(hubspot::build_note_body("定例", "2025-01-02", "  決めたこと \n"),
            "【Quil 会議メモ】定例\n日付: 2025-01-02\n\n決めたこと\n\n— Quil により自動記録");
  EXPECT_EQ(hubspot::build_note_body("定例", " ", ""), "【Quil 会議メモ】定例\n\n(要約なし)\n\n— Quil により自動記録");
  EXPECT_EQ(salesforce::build_task_description("定例", "2025-01-02", "要約", {"A案", "B案"}, {"見積り"}),
            "【Quil 会議メモ】定例\n日付: 2025-01-02\n\n要約\n\n決定事項:\n- A案\n- B案\n\n"
            "アクションアイテム:\n- 見積り\n\n— Quil により自動記録");
  EXPECT_EQ(salesforce::build_task_description("定例", "", "", {}, {"見積り"}),
            "【Quil 会議メモ】定例\n\n(要約なし)\n\nアクションアイテム:\n- 見積り\n\n— Quil により自動記録");
}

TEST(WorkToolTexts, WithoutSecretTakesOutIssuedKeysOnly) {
  struct Case {
    std::string text, secret, expected;
  };
  const Case cases[] = {
      {"key lin_api_abc123 refused; lin_api_abc123 again", "lin_api_abc123", "key *** refused; *** again"},
      {"xxxxxxxxxxxxxxxx", "xxxxxxxx", "******"},
      // What was typed into a field but is too short to be an issued key
      // leaves the sentence readable.
      {"Salesforce トークンリクエストに失敗しました: the instance address is not allowed", "s",
       "Salesforce トークンリクエストに失敗しました: the instance address is not allowed"},
      {"abc1234 abc1234", "abc1234", "abc1234 abc1234"},
      {"nothing", "", "nothing"},
  };
  for (const Case& c : cases) EXPECT_EQ(without_secret(c.text, c.secret), c.expected) << c.text;
}

TEST(WorkToolContactLoops, SalesforceWritesTitleDateAndTheDescriptionBuiltOnce) {
  RequestClock clock;
  RecordingContacts client(clock);
  client.answers = {{"a@x.com", "A"}};
  salesforce::log_meeting_to_contacts(client, {"a@x.com"}, "定例", "2025-01-02", "要約", {"A案"}, {},
                                      clock.limits());
  ASSERT_EQ(client.texts.size(), 1u);
  EXPECT_EQ(client.texts[0], "定例|2025-01-02|" + salesforce::build_task_description("定例", "2025-01-02", "要約",
                                                                                    {"A案"}, {}));
}

// Issues are scripted by title: a title starting with "fail" is refused.
struct RecordingIssues : linear::IssueWriter {
  RequestClock& clock;
  std::optional<std::string> members_error;
  std::vector<linear::LinearUser> users;
  struct Call {
    std::string team, title, description;
    std::optional<std::string> assignee;
  };
  std::vector<Call> creates;
  int member_calls = 0;

  explicit RecordingIssues(RequestClock& c) : clock(c) {}

  std::expected<std::vector<linear::LinearUser>, CommandError> members() override {
    clock.tick();
    ++member_calls;
    if (members_error) return std::unexpected(*members_error);
    return users;
  }
  std::expected<linear::CreatedIssue, CommandError> create_issue(const std::string& team_id, const std::string& title,
                                                                const std::string& description,
                                                                const std::optional<std::string>& assignee_id) override {
    clock.tick();
    creates.push_back({team_id, title, description, assignee_id});
    if (title.starts_with("fail")) return std::unexpected("Linear issueCreate failed: " + title);
    const std::string n = std::to_string(creates.size());
    return linear::CreatedIssue{"id-" + n, "ENG-" + n, "https://linear.app/i/ENG-" + n};
  }
};

meetings::ActionItem linear_item(std::string task, std::optional<std::string> owner = std::nullopt,
                                 std::optional<std::string> deadline = std::nullopt,
                                 std::optional<std::string> description = std::nullopt) {
  meetings::ActionItem item;
  item.task = std::move(task);
  item.owner = std::move(owner);
  item.deadline = std::move(deadline);
  item.description = std::move(description);
  return item;
}

TEST(LinearIssueLoop, AssignsOnlyByMatchingEmailAndNotesOtherOwners) {
  RequestClock clock;
  RecordingIssues client(clock);
  client.users = {{"u1", "Hanako@Example.com"}, {"u2", "taro@example.com"}};
  auto records = linear::create_issues_for_action_items(
      client, "TEAM", "定例",
      {linear_item("見積り", "  TARO@example.COM ", "2025-02-01", "  詳細  "), linear_item("議事録", "佐藤"),
       linear_item("fail this", "hanako@example.com"), linear_item("掃除")},
      clock.limits());
  EXPECT_EQ(client.member_calls, 1);
  ASSERT_EQ(client.creates.size(), 4u);
  EXPECT_EQ(client.creates[0].team, "TEAM");
  EXPECT_EQ(client.creates[0].assignee, "u2");
  EXPECT_EQ(client.creates[0].description,
            "会議「定例」のアクションアイテムから作成されました。\n期限: 2025-02-01\n\n詳細\n\n"
            "— Quil で作成された会議のアクションアイテムです。");
  EXPECT_EQ(client.creates[1].assignee, std::nullopt);
  EXPECT_EQ(client.creates[1].description,
            "会議「定例」のアクションアイテムから作成されました。\n担当（Quil上の記録）: 佐藤\n\n"
            "— Quil で作成された会議のアクションアイテムです。");
  EXPECT_EQ(client.creates[2].assignee, "u1");
  EXPECT_EQ(client.creates[3].description,
            "会議「定例」のアクションアイテムから作成されました。\n\n— Quil で作成された会議のアクションアイテムです。");
  const std::vector<linear::LinearActionItemOutcome> expected = {
      {"見積り", "ENG-1", "https://linear.app/i/ENG-1", std::nullopt, true, true},
      {"議事録", "ENG-2", "https://linear.app/i/ENG-2", std::nullopt, true, false},
      {"fail this", std::nullopt, std::nullopt, "Linear issueCreate failed: fail this", false, false},
      {"掃除", "ENG-4", "https://linear.app/i/ENG-4", std::nullopt, true, false},
  };
  EXPECT_EQ(records, expected);
}

TEST(LinearIssueLoop, FailedUserListingStillCreatesEveryIssueUnassigned) {
  RequestClock clock;
  RecordingIssues client(clock);
  client.members_error = "Linear API error";
  client.users = {{"u1", "a@x.com"}};
  auto records = linear::create_issues_for_action_items(
      client, "T", "定例", {linear_item("一", "a@x.com"), linear_item("二", "a@x.com")}, clock.limits());
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_TRUE(r.created);
    EXPECT_FALSE(r.assigned);
    EXPECT_EQ(r.error, std::nullopt);
  }
  for (const auto& call : client.creates) EXPECT_EQ(call.assignee, std::nullopt);
  // No user was found, so the owner stays visible as a note.
  EXPECT_NE(client.creates[0].description.find("担当（Quil上の記録）: a@x.com"), std::string::npos);
}

TEST(LinearIssueLoop, ItemsAfterTheBudgetGetDeadlineErrorsAndNoRequest) {
  RequestClock clock;
  clock.step = minutes(2);
  RecordingIssues client(clock);
  auto records = linear::create_issues_for_action_items(
      client, "T", "定例", {linear_item("一"), linear_item("二"), linear_item("三")}, clock.limits());
  // members at 0→2, first create 2→4, second starts at 4 → 6; third starts at 6.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[0].created);
  EXPECT_TRUE(records[1].created);
  EXPECT_EQ(records[2], (linear::LinearActionItemOutcome{"三", std::nullopt, std::nullopt, "deadline exceeded",
                                                         false, false}));
  EXPECT_EQ(client.creates.size(), 2u);
}

TEST(LinearIssueLoop, MatchAssigneeByEmail) {
  const std::vector<linear::LinearUser> users = {{"u1", " Ann@Example.com "}, {"u2", "ann@example.com"},
                                                 {"u3", "bob@example.com"}};
  struct Case {
    const char* owner;
    std::optional<std::string> id;
  } cases[] = {
      {"ann@example.com", "u1"},  // the first of equal addresses
      {"\tANN@EXAMPLE.COM  ", "u1"},
      {"bob@example.com", "u3"},
      {"bob", std::nullopt},
      {"", std::nullopt},
      {"carol@example.com", std::nullopt},
      {"bob@example.co", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner);
    auto found = linear::match_assignee_by_email(users, c.owner);
    EXPECT_EQ(found ? std::optional<std::string>(found->id) : std::nullopt, c.id);
  }
}

}  // namespace
}  // namespace quil::integrations
