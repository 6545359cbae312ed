// The real program with start-up work against services that never answer:
// the pages are still answered, a quit is quick, and without a notes key
// nothing is tried at all.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/audio_fixtures.hpp"
#include "support/eventually.hpp"
#include "support/headless_app.hpp"
#include "support/meeting_rows.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"

namespace quil::app {
namespace {

using namespace std::chrono_literals;
using quil::testing::HeadlessApp;

// A loopback service that takes every connection and never says a word,
// as a notes or speech service does when it hangs.
class SilentService {
 public:
  SilentService() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;  // shut down
        std::lock_guard lock(mutex_);
        held_.push_back(fd);
      }
    });
  }
  ~SilentService() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    for (int fd : held_) ::close(fd);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t connections() {
    std::lock_guard lock(mutex_);
    return held_.size();
  }
  bool await_connections(size_t n, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (connections() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<int> held_;
};

// Over 100 characters, so notes are asked for (a shorter one is refused
// before any request).
const std::string kTranscriptLine = "来期の予算配分について各部署からの要望を確認して優先順位を決めました。"
                                    "営業部からは展示会の費用を増やしてほしいという要望が出ています。"
                                    "開発部は検証用の機材を更新したいと言っていました。"
                                    "採用計画については人事部と相談したうえで次回の会議に持ち越すことにしました。";

class BackgroundWork : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return home_.path() / "data" / "com.quil.desktop"; }

  // Ready meetings without notes, each with a transcript long enough to
  // be worth notes, and meetings left processing with audio to transcribe.
  void seed(int ready_without_notes, int processing) {
    std::filesystem::create_directories(data_dir() / "recordings");
    auto conn = quil::testing::open_store(data_dir());
    for (int i = 0; i < ready_without_notes; ++i) {
      std::string id = "ready-" + std::to_string(i);
      quil::testing::insert_meeting_row(conn, {.id = id, .status = "ready", .title = "定例 " + std::to_string(i)});
      quil::testing::exec(conn, "INSERT INTO segments (meeting_id, speaker, start_sec, end_sec, text) VALUES ('" + id +
                              "', '田中', 0, 30, '" + kTranscriptLine + "')");
    }
    for (int i = 0; i < processing; ++i) {
      std::string id = "processing-" + std::to_string(i);
      auto audio = data_dir() / "recordings" / (id + ".wav");
      quil::testing::write_audio(audio, quil::testing::AudioFormat::Wav, quil::testing::sine(440, 3, 16000), 16000);
      quil::testing::insert_meeting_row(conn, {.id = id, .status = "processing", .audio_path = audio.string()});
    }
  }

  std::vector<std::string> environment() const {
    return {"HOME=" + home_.path().string(), "XDG_DATA_HOME=" + (home_.path() / "data").string()};
  }

  quil::testing::TempDir home_;
};

// Lines of the program's output holding fragment.
size_t lines_holding(const std::string& output, std::string_view fragment) {
  size_t n = 0;
  for (size_t at = output.find(fragment); at != std::string::npos; at = output.find(fragment, at + 1)) ++n;
  return n;
}

TEST_F(BackgroundWork, PagesAreAnsweredAndSigtermEndsTheProgramWhileEveryRunWaitsOnASilentService) {
  seed(24, 4);
  SilentService silent;
  auto env = environment();
  for (std::string entry : {"QUIL_OPENAI_BASE_URL=", "QUIL_ELEVENLABS_BASE_URL=", "QUIL_GEMINI_BASE_URL="}) {
    env.push_back(entry + silent.url());
  }
  env.push_back("OPENAI_API_KEY=sk-silent");
  env.push_back("ELEVENLABS_API_KEY=xi-silent");
  auto app = HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, env);
  ASSERT_TRUE(app) << app.error();
  auto url = (*app)->wait_for_url(20s);
  ASSERT_TRUE(url) << (*app)->output();
  // The long work is under way: runs and notes wait on the silent service.
  ASSERT_TRUE(silent.await_connections(4, 20s)) << (*app)->output();
  // The notes pass starts beside the runs, a moment later on a busy machine.
  ASSERT_TRUE(quil::testing::eventually(
      [&] { return (*app)->output().find("auto-regenerate notes: meeting_id=") != std::string::npos; }, 20s))
      << (*app)->output();

  // The service never answers, so any answer at all came past the stuck
  // work; the bound only keeps a regression from looking like a pass.
  for (const char* cmd : {"get_meetings", "get_preferences", "get_meetings"}) {
    auto asked = std::chrono::steady_clock::now();
    auto reply = quil::testing::invoke_bridge(*url, cmd, nlohmann::json::object());
    auto waited = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(reply) << cmd << ": " << reply.error();
    EXPECT_EQ((*reply)["ok"], true) << reply->dump();
    EXPECT_LT(waited, 5s) << cmd;
  }

  auto signalled = std::chrono::steady_clock::now();
  int status = (*app)->stop(SIGTERM);
  auto quit_took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(quit_took, 5s) << (*app)->output();
  ASSERT_TRUE(WIFEXITED(status)) << (*app)->output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // What was cut short is taken up again by the next start.
  auto conn = quil::testing::open_store(data_dir());
  EXPECT_EQ(quil::testing::scalar(conn, "SELECT count(*) FROM meetings WHERE status = 'processing'"), "4")
      << quil::testing::scalar(conn, "SELECT group_concat(id || '=' || status, ', ') FROM meetings WHERE id LIKE 'processing-%'")
      << "\n"
      << (*app)->output();
  EXPECT_EQ(quil::testing::scalar(conn, "SELECT count(*) FROM notes"), "0");
}

TEST_F(BackgroundWork, WithoutANotesKeyStartUpLeavesMeetingsWithoutNotesAloneAndSaysSoOnce) {
  seed(30, 0);
  auto app = HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, environment());
  ASSERT_TRUE(app) << app.error();
  auto url = (*app)->wait_for_url(20s);
  ASSERT_TRUE(url) << (*app)->output();
  auto reply = quil::testing::invoke_bridge(*url, "get_meetings", nlohmann::json::object());
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*app)->stop(SIGTERM), 0);

  std::string output = (*app)->output();
  EXPECT_EQ(lines_holding(output, "found 30 ready meeting(s) with no notes at startup — no notes engine has a key, "
                                  "not regenerating"),
            1u)
      << output;
  EXPECT_EQ(lines_holding(output, "auto-regenerate notes"), 0u) << output;
  EXPECT_EQ(lines_holding(output, "[ADMIN NOTIFICATION]"), 0u) << output;
}

}  // namespace
}  // namespace quil::app
