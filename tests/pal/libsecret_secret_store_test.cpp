// The libsecret back-end on machines without a Secret Service: it must say
// so promptly and never hang, whether there is no bus, a bus without the
// service, or a bus that never answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "support/pal/fake_secret_store.hpp"
#include "pal/secret_store.hpp"
#include "private_bus.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

extern char** environ;

namespace quil::pal {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kService = "com.quil.desktop.openai_api_key";
constexpr std::string_view kAccount = "com.quil.desktop";

class ScopedEnv {
 public:
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Runs f on a thread of its own; nullopt when it has not finished in time.
// A hung call is then left behind, as the test has failed anyway.
template <class F>
std::optional<std::invoke_result_t<F>> finishes_within(std::chrono::seconds limit, F f) {
  auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F>()>>(std::move(f));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// available() and the three operations, all answering "unavailable".
void expect_unavailable(const std::shared_ptr<SecretStore>& secret_store) {
  auto available = finishes_within(20s, [secret_store] { return secret_store->available(); });
  ASSERT_TRUE(available) << "available() did not return";
  EXPECT_FALSE(*available);
  auto got = finishes_within(20s, [secret_store] { return secret_store->get(kService, kAccount); });
  ASSERT_TRUE(got) << "get() did not return";
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), kSecretStoreUnavailable);
  EXPECT_EQ(secret_store->set(kService, kAccount, "sk").error(), kSecretStoreUnavailable);
  EXPECT_EQ(secret_store->remove(kService, kAccount).error(), kSecretStoreUnavailable);
}

class LogLines {
 public:
  LogLines() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) { util::add_log_sink(sink_); }
  ~LogLines() { util::remove_log_sink(sink_); }
  std::string text() {
    sink_->flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Callers tell an unavailable store by the same answers from the fake as
// from libsecret; its items stay where they were.
TEST(FakeSecretStore, UnavailableAnswersAsLibsecretDoes) {
  auto fake = std::make_shared<FakeSecretStore>();
  fake->put(kService, kAccount, "kept");
  fake->set_available(false);
  expect_unavailable(fake);
  EXPECT_EQ(fake->item(kService, kAccount), "kept");
}

TEST(LibsecretSecretStore, WithoutASessionBusItIsUnavailable) {
  quil::testing::TempDir runtime;  // no "bus" socket inside
  ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  LogLines logs;
  expect_unavailable(make_libsecret_secret_store());
  EXPECT_NE(logs.text().find("keychain: Secret Service unavailable (no session bus)"), std::string::npos)
      << logs.text();
}

TEST(LibsecretSecretStore, ABusThatNeverAnswersIsGivenUpOn) {
  quil::testing::TempDir dir;
  std::string path = (dir.path() / "bus").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof addr.sun_path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);  // connections queue up; nobody ever answers
  ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path);
  LogLines logs;
  expect_unavailable(make_libsecret_secret_store({.probe_timeout = 300ms, .operation_timeout = 300ms}));
  EXPECT_NE(logs.text().find("keychain: Secret Service unavailable (session bus did not answer)"),
            std::string::npos)
      << logs.text();
  ::close(listener);
}

TEST(LibsecretSecretStore, ABusWithoutTheSecretServiceIsUnavailable) {
  if (!std::filesystem::exists(PrivateBus::kDaemon)) GTEST_SKIP() << "dbus-daemon is not installed";
  quil::testing::TempDir dir;
  PrivateBus bus(dir.path(), /*answers=*/true);
  ASSERT_TRUE(bus.ready());
  ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  LogLines logs;
  expect_unavailable(make_libsecret_secret_store());
  EXPECT_NE(logs.text().find("keychain: Secret Service unavailable (org.freedesktop.secrets not provided)"),
            std::string::npos)
      << logs.text();
}

TEST(LibsecretSecretStore, ABusThatAcceptsButNeverRepliesIsGivenUpOn) {
  if (!std::filesystem::exists(PrivateBus::kDaemon)) GTEST_SKIP() << "dbus-daemon is not installed";
  quil::testing::TempDir dir;
  PrivateBus bus(dir.path(), /*answers=*/false);
  ASSERT_TRUE(bus.ready());
  ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  LogLines logs;
  expect_unavailable(make_libsecret_secret_store({.probe_timeout = 300ms, .operation_timeout = 300ms}));
  EXPECT_NE(logs.text().find("keychain: Secret Service unavailable (session bus did not answer)"),
            std::string::npos)
      << logs.text();
}

}  // namespace
}  // namespace quil::pal
