#include "asr/dictionary.hpp"

#include <gtest/gtest.h>

#include "app/store.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::asr::dictionary_test {
namespace {

using quil::testing::exec;
using quil::testing::scalar;

class DictionaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = app::open_store(dir_.path());
    ASSERT_TRUE(conn);
    state_ = std::make_unique<db::DbState>(std::move(*conn));
  }
  db::Connection reader() const { return std::move(*db::Connection::open((dir_.path() / "quil.db").string())); }

  quil::testing::TempDir dir_;
  std::unique_ptr<db::DbState> state_;
};

TEST_F(DictionaryTest, AddedTermsAreListedNewestFirstWithNullsAndTheManualSource) {
  auto first = cmd::add_dictionary_term(*state_, "Kubernetes", std::nullopt, std::nullopt);
  auto second = cmd::add_dictionary_term(*state_, "Kubernetes", "くーばねてぃす", "基盤");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second) << "the same term twice makes two rows";
  auto listed = cmd::get_dictionary_terms(*state_);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  const auto& newest = (*listed)[0];
  EXPECT_EQ(newest["id"], *second);
  EXPECT_EQ(newest["reading"], "くーばねてぃす");
  const auto& oldest = (*listed)[1];
  std::vector<std::string> keys;
  for (const auto& [key, _] : oldest.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "user_id", "term", "reading", "context", "source", "created_at"}));
  EXPECT_TRUE(oldest["user_id"].is_null());
  EXPECT_TRUE(oldest["reading"].is_null());
  EXPECT_TRUE(oldest["context"].is_null());
  EXPECT_EQ(oldest["source"], "manual");
  EXPECT_EQ(oldest["created_at"].get<std::string>().size(), 19u);
}

TEST_F(DictionaryTest, ListingShowsOwnerlessRowsOfEverySourceAndOwnersSeeTheirOwn) {
  auto conn = reader();
  exec(conn, "INSERT INTO users (id, email) VALUES ('u1', 'a@example.com');"
             "INSERT INTO dictionary (term, source) VALUES ('音声入力', 'calendar');"
             "INSERT INTO dictionary (user_id, term, source) VALUES ('u1', 'Owned', 'auto_correction');");
  auto listed = cmd::get_dictionary_terms(*state_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["source"], "calendar");
  auto held = state_->lock();
  auto owned = get_terms(**held, std::string("u1"));
  ASSERT_TRUE(owned);
  ASSERT_EQ(owned->size(), 1u);
  EXPECT_EQ(owned->at(0).term, "Owned");
}

TEST_F(DictionaryTest, RemovingAMissingIdFailsAndChangesNothingAndBadRowsAreReported) {
  ASSERT_TRUE(cmd::add_dictionary_term(*state_, "Quil", std::nullopt, std::nullopt));
  EXPECT_EQ(cmd::remove_dictionary_term(*state_, 42), CommandResult(std::unexpected(CommandError{ErrorKind::NotFound, "No dictionary term found with id 42"})));
  auto conn = reader();
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM dictionary"), "1");
  auto id = scalar(conn, "SELECT id FROM dictionary");
  EXPECT_EQ(cmd::remove_dictionary_term(*state_, std::stoll(id)), CommandResult(OrderedJson(nullptr)));
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM dictionary"), "0");

  exec(conn, "INSERT INTO dictionary (term, source) VALUES ('x', NULL)");
  auto listed = cmd::get_dictionary_terms(*state_);
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().text().starts_with("Failed to read row: ")) << listed.error();
}

TEST_F(DictionaryTest, ABrokenLockIsReported) {
  try {
    state_->with([](auto&) { throw std::runtime_error("crash inside a store operation"); });
  } catch (const std::runtime_error&) {
  }
  auto added = cmd::add_dictionary_term(*state_, "x", std::nullopt, std::nullopt);
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().text().starts_with("Lock error: ")) << added.error();
}

}  // namespace
}  // namespace quil::asr::dictionary_test
