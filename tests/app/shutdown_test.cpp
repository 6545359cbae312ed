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
#include "support/own_threads.hpp"
#include "support/sql.hpp"
#include "util/owned_threads.hpp"
#include "asr/scribe_stream.hpp"
#include "asr/soniox.hpp"
#include "calendar/eds_calendar.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_fake.hpp"
#include <sys/socket.h>
#include <sys/un.h>

namespace quil::app::test {
namespace {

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
  const size_t before = quil::testing::own_thread_count();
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
  EXPECT_TRUE(quil::testing::own_threads_settle_to(before))
      << quil::testing::own_thread_count() << " threads, " << before << " before";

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
    const size_t before = quil::testing::own_thread_count();
    auto clean_up = c.start();
    EXPECT_EQ(util::helper_threads().running(), 1u);
    const auto quit_at = std::chrono::steady_clock::now();
    util::helper_threads().stop_and_join();
    EXPECT_LT(std::chrono::steady_clock::now() - quit_at, std::chrono::seconds(5));
    EXPECT_EQ(util::helper_threads().running(), 0u);
    clean_up();
    clean_up = nullptr;
    EXPECT_TRUE(quil::testing::own_threads_settle_to(before))
        << quil::testing::own_thread_count() << " threads, " << before << " before";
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

// A session bus that takes connections and never answers them: a call to
// the desktop calendar waits on it until it is cancelled.
struct SilentBusForShutdownTest {
  quil::testing::TempDir dir;
  int fd = -1;
  SilentBusForShutdownTest() {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir.path() / "bus").string();
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  ~SilentBusForShutdownTest() { ::close(fd); }
  std::string address() const { return "unix:path=" + (dir.path() / "bus").string(); }
};

// What an open realtime session or a desktop calendar read leaves running
// when the application quits: the shutdown's join ends each at once, and
// no thread of its kind is left.
TEST(HelperThreads, OpenSessionsAndReadsInFlightEndAtTheQuit) {
  struct Case {
    const char* kind;
    std::vector<std::string> names;  // threads of this kind
    // Starts the work and waits until it is under way; answers what must
    // stay alive through the join (the open session, the waiting caller).
    std::function<std::shared_ptr<void>()> start;
  };
  const Case cases[] = {
      {"soniox session",
       {"quil-soniox-rt", "quil-ws-io"},
       [] {
         auto fake = std::make_shared<quil::testing::WsFakeServer>();
         asr::SonioxOptions options;
         options.ws_url = fake->url();
         auto session = asr::SonioxClient("soniox-test-key", std::move(options)).start_streaming();
         EXPECT_TRUE(session);
         EXPECT_TRUE(fake->wait([](const quil::testing::WsFakeServer& f) { return !f.frames(0).empty(); },
                                std::chrono::seconds(30)));
         auto open = std::make_shared<std::optional<asr::SonioxSession>>();
         if (session) open->emplace(std::move(*session));
         return std::shared_ptr<void>(std::make_shared<std::pair<decltype(fake), decltype(open)>>(fake, open));
       }},
      {"scribe session",
       {"quil-scribe-tx", "quil-scribe-rx", "quil-ws-io"},
       [] {
         auto fake = std::make_shared<quil::testing::WsFakeServer>();
         asr::ScribeStreamOptions options;
         options.ws_url = fake->url();
         auto session = asr::ScribeStreamClient("scribe-test-key", std::move(options)).start_streaming("ja");
         EXPECT_TRUE(session) << (session ? "" : session.error());
         EXPECT_TRUE(fake->wait([](const quil::testing::WsFakeServer& f) { return f.connections() == 1; },
                                std::chrono::seconds(30)));
         auto open = std::make_shared<std::optional<asr::ScribeStreamSession>>();
         if (session) open->emplace(std::move(*session));
         return std::shared_ptr<void>(std::make_shared<std::pair<decltype(fake), decltype(open)>>(fake, open));
       }},
      {"desktop calendar read",
       {"quil-desktopcal"},
       [] {
         struct Read {
           SilentBusForShutdownTest bus;
           quil::testing::ScopedEnv env;
           std::thread caller;
           ~Read() {
             if (caller.joinable()) caller.join();
           }
         };
         auto read = std::make_shared<Read>();
         read->env.set("DBUS_SESSION_BUS_ADDRESS", read->bus.address());
         read->caller = std::thread([] {
           const auto now = calendar::SystemClock::now();
           (void)calendar::make_eds_calendar_backend(std::chrono::seconds(60))
               ->events_starting_between(now, now + std::chrono::hours(24));
         });
         EXPECT_TRUE(quil::testing::eventually(
             [] { return quil::testing::own_thread_names().contains("quil-desktopcal"); }, std::chrono::seconds(30)));
         return std::shared_ptr<void>(read);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    util::helper_threads().stop_and_join();  // what earlier tests left
    auto kept = c.start();
    const auto quit_at = std::chrono::steady_clock::now();
    util::helper_threads().stop_and_join_within(std::chrono::seconds(20));
    EXPECT_EQ(util::helper_threads().running(), 0u);  // the shared WebSocket I/O thread included
    EXPECT_LT(std::chrono::steady_clock::now() - quit_at, std::chrono::seconds(5));
    for (const auto& name : c.names) EXPECT_TRUE(quil::testing::no_own_thread_named(name)) << name;
    kept.reset();
  }
}

}  // namespace
}  // namespace quil::app::test
