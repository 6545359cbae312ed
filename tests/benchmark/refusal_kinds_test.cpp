// The benchmark review's refusals reach the page with their kind, through
// the application's dispatcher: an outcome or a clean-up state the review
// does not offer is the user's input, a store that cannot be opened is the
// device's storage.
#include <gtest/gtest.h>

#include "benchmark/commands.hpp"
#include "benchmark/store.hpp"
#include "benchmark_fixture.hpp"
#include "llm/runtime.hpp"
#include "support/refusal_kinds.hpp"
#include "support/sql.hpp"

namespace quil::benchmark {
namespace {

class BenchmarkRefusalKinds : public fixture::BenchmarkStoreTest {
 protected:
  void serve(std::string db_path) {
    app_.manage_new<llm::AppRuntime>(llm::AppRuntime{.db_path = std::move(db_path), .llm_registry = nullptr});
    register_commands(app_.commands());
  }
  shell::App app_;
};

TEST_F(BenchmarkRefusalKinds, AnOutcomeOrStateNotOfferedIsTheUsersInput) {
  const std::vector<BenchmarkEvent> events = {fixture::event_of("frieren_s1", "2024-03-01", "PV", "https://x/1")};
  ASSERT_TRUE(bulk_insert_events(db_path(), events).has_value());
  serve(db_path());
  quil::testing::expect_refusal_kinds(
      app_, {
                {"an outcome in capitals", "record_event_validation", {{"eventId", 1}, {"status", "Valid"}},
                 ErrorKind::InvalidInput},
                {"no state to clean up", "delete_unverifiable_events", {{"statusIn", nlohmann::json::array()}},
                 ErrorKind::InvalidInput},
                {"only states kept on clean-up", "delete_unverifiable_events", {{"statusIn", {"valid", "VALID"}}},
                 ErrorKind::InvalidInput},
            });
  auto conn = open();
  EXPECT_EQ(quil::testing::scalar(conn, "SELECT quote(validation_status) FROM benchmark_timeline_events"), "NULL");
}

TEST_F(BenchmarkRefusalKinds, AStoreThatCannotBeOpenedIsStorage) {
  serve((dir_.path() / "missing" / "quil.db").string());
  quil::testing::expect_refusal_kinds(
      app_, {
                {"the list to review", "list_unvalidated_events", nlohmann::json::object(), ErrorKind::Storage},
                {"an outcome", "record_event_validation", {{"eventId", 1}, {"status", "valid"}}, ErrorKind::Storage},
                {"a clean-up", "delete_unverifiable_events", {{"statusIn", {"mismatch"}}, {"dryRun", true}},
                 ErrorKind::Storage},
            });
}

}  // namespace
}  // namespace quil::benchmark
