#include "quil_home.hpp"

#include <thread>

#include "pipeline/pipeline_fixture.hpp"
#include "support/fake_llm_services.hpp"

namespace quil::faults {

namespace {

using namespace std::chrono_literals;
using quil::testing::FakeRequest;
using quil::testing::FakeResponse;

// Speaker ids the speech service gives, one per utterance in turn.
constexpr const char* kStandInSpeakers[] = {"speaker_0", "speaker_1", "speaker_0", "speaker_1"};

std::string stand_in_notes_json() {
  return nlohmann::json{{"title", kStandInNotesTitle},
                        {"tags", {"予算"}},
                        {"overview", {"来期の予算配分を確認した", "採用計画は次回に持ち越した"}},
                        {"topics", {{{"title", "予算"}, {"bullets", {"各部署の要望を確認した"}}}}},
                        {"decisions", {{{"content", "優先順位は来週までに決める"}, {"owner", "田中"}}}}}
      .dump();
}

}  // namespace

const std::vector<std::string>& stand_in_utterances() {
  static const std::vector<std::string> utterances = {
      "来期の予算配分について各部署からの要望を確認していきましょう",
      "営業部からは展示会の費用を増やしてほしいという要望が出ています",
      "開発部は検証用の機材を更新したいと言っていましたね",
      "では優先順位は来週までに決めて採用計画は次回に持ち越しましょう",
  };
  return utterances;
}

PipelineServices::PipelineServices() {
  std::vector<std::pair<std::string, std::string>> words;
  for (size_t i = 0; i < stand_in_utterances().size(); ++i) words.emplace_back(kStandInSpeakers[i], stand_in_utterances()[i]);
  const std::string transcript = quil::pipeline::testing::scribe_reply(words);
  speech.on("POST", "/v1/speech-to-text", [this, transcript](const FakeRequest&) {
    std::shared_ptr<quil::testing::Gate> hold;
    {
      std::lock_guard lock(mutex_);
      hold = hold_;
    }
    if (hold) (void)hold->pass();
    return FakeResponse{.body = transcript, .delay = next_delay()};
  });
  const std::string reply = quil::testing::openai_reply(stand_in_notes_json());
  notes.on("POST", "/v1/chat/completions",
           [this, reply](const FakeRequest&) { return FakeResponse{.body = reply, .delay = next_delay()}; });
}

PipelineServices::~PipelineServices() { release_speech(); }

std::vector<std::string> PipelineServices::env() const {
  return {"QUIL_ELEVENLABS_BASE_URL=" + speech.url(), "ELEVENLABS_API_KEY=xi-fault-test",
          "QUIL_OPENAI_BASE_URL=" + notes.url(), "OPENAI_API_KEY=sk-fault-test"};
}

void PipelineServices::hold_speech() {
  std::lock_guard lock(mutex_);
  hold_ = std::make_shared<quil::testing::Gate>();
}

void PipelineServices::release_speech() {
  std::lock_guard lock(mutex_);
  if (hold_) hold_->open();
  hold_.reset();
}

bool PipelineServices::await_speech_requests(size_t n, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (speech.requests().size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void PipelineServices::delay_answers_up_to(std::chrono::milliseconds most, uint32_t seed) {
  std::lock_guard lock(mutex_);
  most_ = most;
  delays_.seed(seed);
}

std::chrono::milliseconds PipelineServices::next_delay() {
  std::lock_guard lock(mutex_);
  if (most_.count() <= 0) return 0ms;
  return std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, most_.count())(delays_));
}

std::filesystem::path QuilHome::data_dir() const { return dir_.path() / "data" / "com.quil.desktop"; }

std::filesystem::path QuilHome::recordings_dir() const { return data_dir() / "recordings"; }

RunningQuil start_quil(const std::vector<std::string>& env) {
  auto app = quil::testing::HeadlessApp::start(quil::testing::quil_binary(), {"--headless"}, env);
  if (!app) {
    ADD_FAILURE() << "quil did not start: " << app.error();
    return {};
  }
  auto url = (*app)->wait_for_url(20s);
  if (!url) {
    ADD_FAILURE() << "no bridge:\n" << (*app)->output();
    return {};
  }
  return {std::move(*app), *url};
}

nlohmann::json call_ok(const RunningQuil& quil, const std::string& cmd, const nlohmann::json& args) {
  auto answer = quil::testing::invoke_bridge(quil.url, cmd, args);
  if (!answer || (*answer)["ok"] != true) {
    ADD_FAILURE() << cmd << " " << args.dump() << ": " << (answer ? answer->dump() : answer.error());
    return nullptr;
  }
  return (*answer)["value"];
}

void RealProgramTest::SetUp() {
  if (!quil::testing::have_program("espeak-ng") || !quil::testing::have_program("sox")) {
    GTEST_SKIP() << "espeak-ng and sox are needed";
  }
  auto started = quil::testing::PulseDaemon::start();
  if (!started) GTEST_SKIP() << started.error();
  daemon_ = std::move(*started);
  speech_ = home_.home() / "speech.wav";
  const std::string words = home_.home() / "words.wav";
  ASSERT_EQ(daemon_->run("espeak-ng", {"-w", words, "the budget for the next quarter is agreed by everyone here"}), 0);
  ASSERT_EQ(daemon_->run("sox", {words, "-r", "16000", "-c", "1", speech_.string(), "repeat", "12", "trim", "0",
                                 std::to_string(spoken_seconds_)}),
            0);
  env_ = {"HOME=" + home_.home().string(), "XDG_DATA_HOME=" + (home_.home() / "data").string(),
          "PULSE_SERVER=" + daemon_->server()};
  for (auto& e : services_.env()) env_.push_back(e);
}

}  // namespace quil::faults
