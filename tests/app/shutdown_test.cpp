// Quitting while a start-up back-fill is half-way: the quit returns at
// once, no thread of the start is left, and what was not done yet waits for
// the next start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>

#include "app/run.hpp"
#include "auth/workspace_join.hpp"
#include "app/setup.hpp"
#include "db/db.hpp"
#include "meetings/notes_store.hpp"
#include "setup_fixture.hpp"
#include "support/embedding_fake.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/meeting_rows.hpp"
#include "support/sql.hpp"
#include "util/owned_threads.hpp"

namespace quil::app::test {
namespace {

size_t shutdown_test_thread_count() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// A library whose embedding back-fill takes minutes: one request a second
// over every meeting.
constexpr int kLibraryMeetings = 300;

TEST_F(SetupTest, QuittingDuringTheEmbeddingBackFillReturnsAtOnceAndLeavesNoThread) {
  {
    auto app = make_app();
    ASSERT_TRUE(setup(*app));
    auto held = app->try_state<db::DbState>()->lock();
    ASSERT_TRUE(held);
    for (int i = 0; i < kLibraryMeetings; ++i) {
      const std::string id = "meeting-" + std::to_string(i);
      quil::testing::insert_meeting_row(**held, {.id = id, .title = "Weekly sync " + std::to_string(i)});
      ASSERT_TRUE(meetings::store_notes(**held, id, {.summary = "Summary " + std::to_string(i)}, "test"));
    }
  }
  const size_t before = shutdown_test_thread_count();
  std::optional<quil::testing::FakeEmbeddingService> service(std::in_place);
  auto& gemini = *service;
  env_.set("GEMINI_API_KEY", "gemini-test-key");
  env_.set("QUIL_GEMINI_BASE_URL", gemini.url());

  auto app = make_app();
  SetupOptions opts = options();
  opts.start_thread = {};  // the program's own threads, as in a real start
  ASSERT_TRUE(run_setup(*app, opts));
  // Past the warm-up and into the meetings.
  ASSERT_TRUE(quil::testing::eventually([&] { return gemini.requests().size() >= 2; }, std::chrono::seconds(60)));

  const auto quit_at = std::chrono::steady_clock::now();
  on_exit_requested(*app);
  app->wait_idle();
  join_startup_threads(*app);
  EXPECT_LT(std::chrono::steady_clock::now() - quit_at, std::chrono::seconds(5));
  app.reset();
  service.reset();
  EXPECT_LE(shutdown_test_thread_count(), before);

  // The back-fill stopped part-way, so the next start has the rest to do.
  auto conn = db::Connection::open((data_dir() / db::kDbFileName).string());
  ASSERT_TRUE(conn);
  const auto embedded = quil::testing::column(*conn, "SELECT COUNT(*) FROM minutes_embeddings");
  ASSERT_EQ(embedded.size(), 1u);
  EXPECT_GE(std::stoi(embedded[0]), 1);
  EXPECT_LT(std::stoi(embedded[0]), kLibraryMeetings);
}

// A child program that runs for a minute unless the test ends it; its pid.
pid_t shutdown_test_long_child() {
  std::vector<char*> argv = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// Each kind of helper thread, caught while it would still go on for a long
// while: the shutdown's join returns at once and leaves none behind.
TEST(HelperThreads, EachKindEndsAtShutdownWithoutHoldingTheQuit) {
  struct Case {
    const char* kind;
    // Starts the helper; answers a clean-up for after the join.
    std::function<std::function<void()>()> start;
  };
  const Case cases[] = {
      {"child reaper",
       [] {
         const pid_t child = shutdown_test_long_child();
         EXPECT_GT(child, 0);
         util::reap_child_in_background(child);
         return std::function<void()>([child] {
           ::kill(child, SIGKILL);
           ::waitpid(child, nullptr, 0);
         });
       }},
      {"workspace join",
       [] {
         // A backend that would answer only after a minute.
         auto backend = std::make_shared<quil::testing::FakeHttpServer>();
         backend->on("POST", "/rest/v1/rpc/join_workspace_by_domain",
                     quil::testing::FakeResponse{.body = "null", .delay = std::chrono::seconds(60)});
         auth::spawn_join_workspace_by_domain(backend->url(), "anon-key", "access-token");
         EXPECT_TRUE(quil::testing::eventually([&] { return !backend->requests().empty(); },
                                               std::chrono::seconds(30)));
         return std::function<void()>([backend] {});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    util::helper_threads().stop_and_join();  // what earlier tests left
    const size_t before = shutdown_test_thread_count();
    auto clean_up = c.start();
    EXPECT_EQ(util::helper_threads().running(), 1u);
    const auto quit_at = std::chrono::steady_clock::now();
    util::helper_threads().stop_and_join();
    EXPECT_LT(std::chrono::steady_clock::now() - quit_at, std::chrono::seconds(5));
    EXPECT_EQ(util::helper_threads().running(), 0u);
    clean_up();
    clean_up = nullptr;
    EXPECT_LE(shutdown_test_thread_count(), before);
  }
}

// A child that ends is reaped, so it never lingers as a zombie.
TEST(HelperThreads, AnEndedChildIsReaped) {
  std::vector<char*> argv = {const_cast<char*>("true"), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawnp(&child, "true", nullptr, nullptr, argv.data(), environ), 0);
  util::reap_child_in_background(child);
  EXPECT_TRUE(quil::testing::eventually([&] { return ::waitpid(child, nullptr, WNOHANG) < 0 && errno == ECHILD; },
                                        std::chrono::seconds(30)));
}

}  // namespace
}  // namespace quil::app::test
