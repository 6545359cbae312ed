// Recurring patterns: the title's distinctive words, the hash over title,
// people and card kinds, and approvals that switch automatic approval on
// from the third, for that meeting only.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <optional>
#include <string>
#include <vector>

#include "support/app_data.hpp"
#include "support/broken_lock.hpp"
#include "support/sql.hpp"
#include "workflow/recurring.hpp"

namespace quil::workflow {
namespace {

std::string recurring_sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (unsigned i = 0; i < size; ++i) {
    hex += digits[digest[i] >> 4];
    hex += digits[digest[i] & 15];
  }
  return hex;
}

TEST(RecurringPatterns, TitlesLoseMeetingWordsDatesAndNumbers) {
  const struct {
    const char* title;
    const char* normalised;
    const char* label;
  } cases[] = {
      {"定例MTG 2024/05/13", "", "定例MTG 2024/05/13"},
      {"週次定例会議\u3000" "5/13", "週次", "週次"},
      {"Weekly MTG 2024-05-13", "weekly", "weekly"},
      {"mtgs review", "s review", "s review"},
      {"  Sprint   Review  #12 ", "sprint review #12", "sprint review #12"},
      {"1on1 田中さん 3", "1on1 田中さん", "1on1 田中さん"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalise_title(c.title), c.normalised) << c.title;
    EXPECT_EQ(derive_title_label(c.title), c.label) << c.title;
  }
}

TEST(RecurringPatterns, TheHashCoversTitlePeopleAndKindsInByteOrder) {
  using V = std::vector<std::string>;
  const std::string base = compute_pattern_hash("週次定例 5/13", {"alice", "Bob"}, {"decision_log", "action_items"});
  EXPECT_EQ(base, recurring_sha256_hex(std::string("週次") + '\0' + "Bob,alice" + '\0' + "action_items,decision_log"));
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(compute_pattern_hash("週次定例 5/20", {"Bob", "alice"}, {"action_items", "decision_log"}), base);
  EXPECT_NE(compute_pattern_hash("月次定例", {"alice", "Bob"}, {"decision_log", "action_items"}), base);
  EXPECT_NE(compute_pattern_hash("週次", V{"a", "a"}, V{}), compute_pattern_hash("週次", V{"a"}, V{}));
  EXPECT_NE(compute_pattern_hash("週次", V{"Alice"}, V{}), compute_pattern_hash("週次", V{"alice"}, V{}));
  EXPECT_EQ(compute_pattern_hash("週次", V{"a,b"}, V{}), compute_pattern_hash("週次", V{"a", "b"}, V{}));
  EXPECT_EQ(compute_pattern_hash("", V{}, V{}), recurring_sha256_hex(std::string(2, '\0')));
}

TEST(RecurringPatterns, ThePayloadReadsAsAnObjectOrAnArrayOfThree) {
  auto object = read_approval_payload(nlohmann::json::parse(
      R"({"meeting_title":"週次","participants":["a"],"card_kinds":["action_items"],"other":1})"));
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->meeting_title, "週次");
  auto array = read_approval_payload(nlohmann::json::parse(R"(["週次", ["a"], ["action_items"]])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->card_kinds, std::vector<std::string>{"action_items"});
  EXPECT_EQ(read_approval_payload(nlohmann::json::parse(R"({"meeting_title":"x","participants":[]})")).error(),
            "missing field `card_kinds`");
  EXPECT_EQ(read_approval_payload(nlohmann::json::parse(R"({"meeting_title":1,"participants":[],"card_kinds":[]})")).error(),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(read_approval_payload(nlohmann::json::parse(R"(["x", []])")).error(),
            "invalid length 2, expected an array of 3 elements");
}

class RecurringCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { state_.emplace(quil::testing::open_store(data_.path())); }
  OrderedJson approve(const ApprovalPayload& p) {
    auto row = recurring_record_approval(*state_, p);
    EXPECT_TRUE(row) << row.error().message();
    return row ? *row : OrderedJson();
  }
  OrderedJson list() { return *recurring_list_active(*state_); }

  quil::testing::AppDataDir data_;
  std::optional<db::DbState> state_;
  const ApprovalPayload weekly_{"週次定例 2024/05/13", {"田中", "佐藤"}, {"action_items", "decision_log"}};
};

TEST_F(RecurringCommandsTest, TheThirdApprovalSwitchesAutomaticApprovalOnForThatMeetingOnly) {
  EXPECT_EQ(recurring_check_pattern(*state_, weekly_)->dump(), R"({"known":false,"approval_count":0,"auto_approve":false})");
  EXPECT_EQ(approve(weekly_)["approval_count"], 1);
  const auto second = approve({"週次定例 2024/05/20", {"佐藤", "田中"}, {"decision_log", "action_items"}});
  EXPECT_EQ(second["approval_count"], 2);
  EXPECT_EQ(second["auto_approve_enabled"], false);
  // Another meeting with the same people and cards is a pattern of its own.
  const auto other = approve({"月次レビュー", {"田中", "佐藤"}, {"action_items", "decision_log"}});
  EXPECT_EQ(other["approval_count"], 1);
  EXPECT_EQ(other["auto_approve_enabled"], false);
  const auto third = approve(weekly_);
  EXPECT_EQ(third["approval_count"], 3);
  EXPECT_EQ(third["auto_approve_enabled"], true);
  EXPECT_EQ(third["title_label"], "週次");
  EXPECT_EQ(third["pattern_hash"], compute_pattern_hash(weekly_.meeting_title, weekly_.participants, weekly_.card_kinds));
  EXPECT_EQ(recurring_check_pattern(*state_, weekly_)->dump(), R"({"known":true,"approval_count":3,"auto_approve":true})");
  EXPECT_EQ(recurring_check_pattern(*state_, {"月次レビュー", {"田中", "佐藤"}, {"action_items", "decision_log"}})->dump(),
            R"({"known":true,"approval_count":1,"auto_approve":false})");

  // A rejection takes one back and the switch with it; the next approval
  // switches it on again.
  ASSERT_TRUE(recurring_record_rejection(*state_, weekly_));
  EXPECT_EQ(recurring_check_pattern(*state_, weekly_)->dump(), R"({"known":true,"approval_count":2,"auto_approve":false})");
  EXPECT_EQ(approve(weekly_)["auto_approve_enabled"], true);
  const auto stamps = quil::testing::column(**state_->lock(), "SELECT created_at || ' ' || updated_at FROM recurring_workflow_patterns");
  for (const auto& s : stamps) EXPECT_TRUE(s.find("+00:00 ") != std::string::npos) << s;
}

TEST_F(RecurringCommandsTest, ThePatternKeepsItsFirstLabelAndARejectionCreatesNothing) {
  const ApprovalPayload first{"定例MTG 2024/05/13", {"a"}, {"action_items"}};
  const ApprovalPayload second{"定例MTG 2024/05/20", {"a"}, {"action_items"}};
  ASSERT_TRUE(recurring_record_rejection(*state_, first));
  EXPECT_EQ(list().size(), 0u);
  EXPECT_EQ(approve(first)["title_label"], "定例MTG 2024/05/13");
  EXPECT_EQ(approve(second)["title_label"], "定例MTG 2024/05/13");
  ASSERT_TRUE(recurring_record_rejection(*state_, first));
  ASSERT_TRUE(recurring_record_rejection(*state_, first));
  ASSERT_TRUE(recurring_record_rejection(*state_, first));
  EXPECT_EQ(list()[0]["approval_count"], 0);
}

TEST_F(RecurringCommandsTest, TheSettingsListSwitchAndDeletePatterns) {
  const auto a = approve({"A 会議", {}, {"action_items"}});
  const auto b = approve({"B 会議", {}, {"action_items"}});
  EXPECT_EQ(list()[0]["title_label"], "b");  // the last changed first
  const std::string hash_a = a["pattern_hash"];
  ASSERT_TRUE(recurring_set_auto_approve(*state_, hash_a, true));
  EXPECT_EQ(list()[0]["title_label"], "a");
  EXPECT_EQ(list()[0]["auto_approve_enabled"], true);
  EXPECT_EQ(list()[0]["approval_count"], 1);  // the count is not consulted
  ASSERT_TRUE(recurring_set_auto_approve(*state_, "no-such-hash", true));
  ASSERT_TRUE(recurring_delete_pattern(*state_, hash_a));
  ASSERT_TRUE(recurring_delete_pattern(*state_, hash_a));
  ASSERT_EQ(list().size(), 1u);
  EXPECT_EQ(list()[0]["pattern_hash"], b["pattern_hash"]);
  EXPECT_EQ(list()[0].dump().find("\"pattern_hash\""), 1u);  // keys in table order

  quil::testing::exec(**state_->lock(), "UPDATE recurring_workflow_patterns SET approval_count = 'many'");
  EXPECT_TRUE(recurring_list_active(*state_).error().message().starts_with("Failed to list patterns: "));
  quil::testing::break_lock(*state_);
  EXPECT_EQ(recurring_list_active(*state_).error().message(), "DB lock poisoned: poisoned lock: another task failed inside");
}

}  // namespace
}  // namespace quil::workflow
