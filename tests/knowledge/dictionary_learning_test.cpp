#include "knowledge/dictionary_learning.hpp"

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "knowledge/commands.hpp"
#include "security/encryption.hpp"
#include "shell/core.hpp"
#include "support/broken_lock.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::knowledge {
namespace {

using quil::testing::column;
using quil::testing::exec;
using quil::testing::scalar;

class CorrectionLearning : public ::testing::Test {
 protected:
  void SetUp() override {
    register_commands(table_);
    app_.manage_new<db::DbState>(quil::testing::open_store(dir_.path()));
  }
  Reply run(std::string_view name, nlohmann::json args) {
    CallContext context(app_, name, args);
    try {
      return table_.find(name)->handler(context);
    } catch (const ArgError& e) {
      return std::unexpected(e.text);
    }
  }
  Reply correct(const std::string& id, const std::string& field, const std::string& original,
                const std::string& corrected, const std::string& meeting = "m1") {
    return run("cmd_record_correction", {{"id", id},
                                         {"meetingId", meeting},
                                         {"field", field},
                                         {"original", original},
                                         {"corrected", corrected}});
  }
  // What a test checks of the store, read through a second connection.
  std::string sql(const std::string& query) {
    auto conn = quil::testing::open_store(dir_.path());
    return scalar(conn, query);
  }
  std::vector<std::string> learned() {
    auto conn = quil::testing::open_store(dir_.path());
    return column(conn,
                  "SELECT term || '|' || COALESCE(user_id, 'null') || '|' || COALESCE(reading, 'null') || '|' || "
                  "context FROM dictionary WHERE source = 'auto_correction' ORDER BY id");
  }
  quil::testing::TempDir dir_;
  shell::App app_;
  CommandTable table_;
};

TEST_F(CorrectionLearning, TheSecondEqualCorrectionTeachesTheTermOnce) {
  struct Step {
    const char* field;
    const char* original;
    const char* corrected;
    const char* meeting;
    size_t learned_after;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> learned;
    const char* applied;  // the applied flags, in the order of the steps
  };
  const Case cases[] = {
      {"two term corrections in two meetings",
       {{"term", "くいる", "Quil", "m1", 0}, {"term", "くいる", "Quil", "m2", 1}},
       {"Quil|null|null|Auto-learned from correction of 'くいる'"},
       "11"},
      {"a speaker name and a term of the same pair together",
       {{"speaker_name", "たなか", "田中", "m1", 0}, {"term", "たなか", "田中", "m1", 1}},
       {"田中|null|null|Auto-learned from correction of 'たなか'"},
       "11"},
      {"other fields never teach",
       {{"summary", "くいる", "Quil", "m1", 0}, {"title", "くいる", "Quil", "m1", 0}},
       {},
       "00"},
      {"an equal pair of another field is consumed with a learned one",
       {{"summary", "くいる", "Quil", "m1", 0}, {"term", "くいる", "Quil", "m1", 0}, {"term", "くいる", "Quil", "m2", 1}},
       {"Quil|null|null|Auto-learned from correction of 'くいる'"},
       "111"},
      {"case and surrounding spaces make other pairs",
       {{"term", "くいる", "Quil", "m1", 0}, {"term", "くいる", "quil", "m1", 0}, {"term", "くいる ", "Quil", "m1", 0}},
       {},
       "000"},
      {"a further equal correction waits for a partner, then only marks",
       {{"term", "くいる", "Quil", "m1", 0},
        {"term", "くいる", "Quil", "m1", 1},
        {"term", "くいる", "Quil", "m1", 1},
        {"term", "くいる", "Quil", "m1", 1}},
       {"Quil|null|null|Auto-learned from correction of 'くいる'"},
       "1111"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(*app_.try_state<db::DbState>()->lock().value(), "DELETE FROM corrections; DELETE FROM dictionary;");
    std::string applied;
    for (const Step& s : c.steps) {
      auto reply = correct(fmt::format("c{}", ++n), s.field, s.original, s.corrected, s.meeting);
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_TRUE(reply->is_null());
      EXPECT_EQ(learned().size(), s.learned_after);
    }
    EXPECT_EQ(learned(), c.learned);
    EXPECT_EQ(sql("SELECT group_concat(applied, '') FROM (SELECT applied FROM corrections ORDER BY rowid)"),
              c.applied);
  }
  // After the fourth step of the last case the third one waited unapplied
  // until the fourth joined it: both are marked, still one term.
}

TEST_F(CorrectionLearning, ATermTheDictionaryHoldsIsNotAddedButItsCorrectionsAreConsumed) {
  exec(*app_.try_state<db::DbState>()->lock().value(),
       "INSERT INTO users (id, email) VALUES ('u2', 'b@example.com');"
       "INSERT INTO dictionary (user_id, term, reading, source) VALUES ('u2', 'Quil', 'くいる', 'manual')");
  ASSERT_TRUE(correct("c1", "term", "くいる", "Quil"));
  ASSERT_TRUE(correct("c2", "speaker_name", "くいる", "Quil"));
  EXPECT_EQ(learned(), std::vector<std::string>{});
  EXPECT_EQ(sql("SELECT COUNT(*) FROM dictionary"), "1");
  EXPECT_EQ(sql("SELECT SUM(applied) FROM corrections"), "2");
}

TEST_F(CorrectionLearning, EncryptedTermsAreComparedByTheirTextAndLearnedOnesAreSealed) {
  {
    auto conn = app_.try_state<db::DbState>()->lock();
    ASSERT_TRUE(security::migrate_encryption_columns(**conn));
    exec(**conn, "INSERT INTO dictionary (term, source) VALUES ('Quil', 'manual')");
    auto key = db::EncryptionKey::generate();
    ASSERT_TRUE(key);
    security::install_field_key(**conn, std::move(*key));
    ASSERT_TRUE(security::encrypt_plaintext_column(*(*conn)->field_key(), **conn, "dictionary", "term"));
  }
  ASSERT_TRUE(correct("c1", "term", "くいる", "Quil"));
  ASSERT_TRUE(correct("c2", "term", "くいる", "Quil"));
  EXPECT_EQ(sql("SELECT COUNT(*) || '|' || SUM(applied) FROM corrections"), "2|2");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM dictionary"), "1");  // the encrypted 'Quil' was found

  ASSERT_TRUE(correct("c3", "speaker_name", "すずき", "鈴木"));
  ASSERT_TRUE(correct("c4", "speaker_name", "すずき", "鈴木"));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM dictionary WHERE source = 'auto_correction' AND term_nonce IS NOT NULL "
                "AND term <> '鈴木' AND reading IS NULL AND user_id IS NULL"),
            "1");
}

TEST_F(CorrectionLearning, ARecordedIdIsRefusedAndChangesNothing) {
  ASSERT_TRUE(correct("c1", "term", "くいる", "Quil"));
  auto again = correct("c1", "term", "くいる", "Quil", "m2");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("Failed to record correction: ")) << again.error();
  EXPECT_NE(again.error().text().find("UNIQUE constraint failed: corrections.id"), std::string::npos) << again.error().text();
  EXPECT_EQ(sql("SELECT COUNT(*) || '|' || SUM(applied) FROM corrections"), "1|0");
  EXPECT_EQ(learned(), std::vector<std::string>{});
}

TEST_F(CorrectionLearning, TheRateIsTheShareOfRecentMeetingsCorrectedInThePeriod) {
  exec(*app_.try_state<db::DbState>()->lock().value(),
       "INSERT INTO users (id, email) VALUES ('u1', 'a@example.com'), ('u2', 'b@example.com');"
       "INSERT INTO meetings (id, user_id, title, created_at) VALUES "
       "('new1', 'u1', 'a', datetime('now', '-1 days')), ('new2', 'u1', 'b', datetime('now', '-2 days')),"
       "('new3', 'u1', 'c', datetime('now', '-3 days')), ('new4', 'u1', 'd', datetime('now', '-20 days')),"
       "('old1', 'u1', 'e', datetime('now', '-60 days')), ('old2', 'u1', 'f', datetime('now', '-61 days')),"
       "('old3', 'u1', 'g', datetime('now', '-62 days')), ('old4', 'u1', 'h', datetime('now', '-63 days')),"
       "('old5', 'u1', 'i', datetime('now', '-64 days')),"
       "('other', 'u2', 'j', datetime('now', '-1 days'));"
       "INSERT INTO meetings (id, user_id, title, created_at, deleted_at) VALUES "
       "('gone', 'u1', 'k', datetime('now', '-1 days'), datetime('now'));"
       "INSERT INTO corrections (id, meeting_id, field, original, corrected, created_at) VALUES "
       "('x1', 'new1', 'term', 'a', 'b', datetime('now')), ('x2', 'new1', 'term', 'c', 'd', datetime('now')),"
       "('x3', 'new4', 'term', 'a', 'b', datetime('now', '-40 days')),"  // before the 30-day period
       "('x4', 'gone', 'term', 'a', 'b', datetime('now')), ('x5', 'other', 'term', 'a', 'b', datetime('now'));");
  struct Case {
    nlohmann::json args;
    double rate;
  };
  const Case cases[] = {
      {{{"userId", "u1"}}, 1.0 / 4},                      // new1 of new1..new4; default 30 days
      {{{"userId", "u1"}, {"days", nullptr}}, 1.0 / 4},
      {{{"userId", "u1"}, {"days", 50}}, 2.0 / 4},        // x3 falls in the period too
      {{{"userId", "u2"}, {"days", 30}}, 1.0},
      {{{"userId", "nobody"}}, 0.0},
      {{{"userId", "u1"}, {"days", -5}}, 0.0},            // the period is invalid in the store
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto rate = run("cmd_get_correction_rate", c.args);
    ASSERT_TRUE(rate) << rate.error();
    ASSERT_TRUE(rate->is_number_float()) << rate->dump();
    EXPECT_DOUBLE_EQ(rate->get<double>(), c.rate);
  }
  // Corrections made now to meetings created before the period count above
  // only: the rate passes 1.
  exec(*app_.try_state<db::DbState>()->lock().value(),
       "INSERT INTO corrections (id, meeting_id, field, original, corrected) VALUES "
       "('y1', 'old1', 'term', 'a', 'b'), ('y2', 'old2', 'term', 'a', 'b'), ('y3', 'old3', 'term', 'a', 'b'),"
       "('y4', 'old4', 'term', 'a', 'b'), ('y5', 'old5', 'term', 'a', 'b')");
  auto above = run("cmd_get_correction_rate", {{"userId", "u1"}});
  ASSERT_TRUE(above) << above.error();
  EXPECT_DOUBLE_EQ(above->get<double>(), 6.0 / 4);
}

TEST_F(CorrectionLearning, BothCommandsAnswerLockErrorOnABrokenStore) {
  quil::testing::break_lock(*app_.try_state<db::DbState>());
  for (auto reply : {correct("c1", "term", "a", "b"), run("cmd_get_correction_rate", {{"userId", "u1"}})}) {
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().text().starts_with("Lock error: ")) << reply.error();
  }
}

}  // namespace
}  // namespace quil::knowledge
