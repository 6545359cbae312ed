// Each module's failures reach the page with their kind beside the text:
// the real program through its bridge, against a loopback identity service
// and without any service key.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "app/store.hpp"
#include "db/db.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_llm_services.hpp"
#include "support/headless_app.hpp"
#include "support/temp_dir.hpp"

namespace quil::app {
namespace {

using quil::testing::HeadlessApp;

struct KindCase {
  const char* what;
  const char* cmd;
  const char* args;  // JSON
  const char* kind;
  const char* error;  // the unchanged English text, or "" when it need not be exact
};

TEST(CommandErrorKinds, EachModulesFailureReachesThePageWithItsKind) {
  quil::testing::FakeHttpServer identity;
  identity.on("POST", "/auth/v1/token",
              [](const quil::testing::FakeRequest& request) -> quil::testing::FakeResponse {
                if (request.param("grant_type") != "password") return {.status = 404};
                if (request.body.find("overloaded@") != std::string::npos) return {.status = 503, .body = "{}"};
                return {.status = 400, .body = R"({"error":"invalid_grant"})"};
              });
  quil::testing::TempDir home;
  // A recording the transcription command may read, so it gets as far as
  // asking for its key.
  const auto recordings = home.path() / "data" / "com.quil.desktop" / "recordings";
  std::filesystem::create_directories(recordings);
  std::ofstream(recordings / "kinds.wav", std::ios::binary) << "RIFF";
  const std::string wav_args = nlohmann::json{{"wavPath", (recordings / "kinds.wav").string()}}.dump();
  auto app = HeadlessApp::start(
      quil::testing::quil_binary(), {"--headless"},
      {"HOME=" + home.path().string(), "XDG_DATA_HOME=" + (home.path() / "data").string(),
       "XDG_CONFIG_HOME=" + (home.path() / "config").string(), "XDG_RUNTIME_DIR=" + home.path().string(),
       "QUIL_SUPABASE_BASE_URL=" + identity.url(), "SUPABASE_ANON_KEY=test-anon-key"});
  ASSERT_TRUE(app) << app.error();
  auto url = (*app)->wait_for_url(std::chrono::seconds(60));
  ASSERT_TRUE(url) << (*app)->output();

  const KindCase cases[] = {
      {"library: an unknown meeting", "get_meeting", R"({"meetingId":"no-such"})", "not_found", ""},
      {"pipeline: retrying an unknown meeting", "retry_meeting_processing", R"({"meetingId":"no-such"})", "not_found",
       "Meeting not found: Query returned no rows"},
      {"hotkeys: keys that name no key", "update_hotkey", R"({"target":"type_mode","accelerator":"Ctrl+Nokey"})",
       "invalid_input", ""},
      {"hotkeys: an unknown slot", "update_hotkey", R"({"target":"no_slot","accelerator":"Ctrl+Alt+J"})",
       "invalid_input", "Unknown hotkey target: no_slot"},
      {"translation: no OpenAI key", "translation_start_bidirectional",
       R"({"userId":"u","userLang":"ja","counterpartLang":"en","listenerSource":"system"})", "not_configured",
       "openai api key missing — set via keychain command"},
      {"translation: stopping what never ran", "translation_stop_bidirectional", "{}", "not_found",
       "no active session"},
      {"subtitles: no Soniox key", "rt_translate_start", R"({"source":"en","target":"ja"})", "not_configured",
       "SONIOX_API_KEY not set"},
      {"asr: no ElevenLabs key", "scribe_transcribe_wav", wav_args.c_str(), "not_configured",
       "ELEVENLABS_API_KEY not configured (~/.quil/secrets.toml or env)"},
      {"minutes search: no Gemini key", "rag_hybrid_search", R"({"query":"予算"})", "not_configured",
       "Gemini の API キーが設定されていません。設定 > API キー で登録してください。"},
      {"audio: a silence time-out the setting does not take", "auto_record_silence_timeout_set", R"({"value":45})",
       "invalid_input", "invalid silence_timeout_sec value: 45. Allowed: -1, 30, 60, 120, 300"},
      {"auth: signing out while signed out", "sign_out", "{}", "not_permitted", "not signed in"},
      {"auth: refreshing without a session", "refresh_session", "{}", "not_permitted", "no session to refresh"},
      {"auth: a wrong password", "sign_in", R"({"email":"a@example.com","password":"wrong"})", "key_refused",
       R"(sign_in failed (400 Bad Request): {"error":"invalid_grant"})"},
      {"auth: the identity service down", "sign_in", R"({"email":"overloaded@example.com","password":"pw"})",
       "service_down", ""},
      // What the user typed or chose is refused as such, by the decoders
      // and by the commands' own checks alike.
      {"arguments: a key left out", "get_meeting", "{}", "invalid_input",
       "invalid args `meetingId` for command `get_meeting`: command get_meeting missing required key meetingId"},
      {"action items: a task of blanks only", "create_action_item", R"({"task":" \u3000 "})", "invalid_input",
       "タスク内容が空です"},
      {"tags: a name of blanks only", "create_tag", R"({"name":"  "})", "invalid_input", "タグ名が空です"},
      {"settings: a key the record has not", "update_preference", R"({"key":"Theme","value":"\"dark\""})",
       "invalid_input", "Unknown preference key: Theme"},
      {"settings: a retention not offered", "update_preference", R"({"key":"audio_retention_days","value":"0"})",
       "invalid_input", ""},
      {"calendar: a behaviour not offered", "calendar_default_behavior_set", R"({"value":"sometimes"})",
       "invalid_input", "invalid calendar_default_behavior value: sometimes"},
      {"auto stop: a silence not offered", "auto_record_silence_timeout_set", R"({"value":45})", "invalid_input",
       "invalid silence_timeout_sec value: 45. Allowed: -1, 30, 60, 120, 300"},
      {"exports: a link to no meeting", "share_meeting_link", R"({"meetingId":""})", "invalid_input",
       "meeting_id must not be empty"},
  };
  for (const auto& c : cases) {
    auto reply = quil::testing::invoke_bridge(*url, c.cmd, nlohmann::json::parse(c.args));
    ASSERT_TRUE(reply) << c.what << ": " << reply.error();
    EXPECT_EQ(reply->value("ok", true), false) << c.what << ": " << reply->dump();
    EXPECT_EQ(reply->value("kind", ""), c.kind) << c.what << ": " << reply->dump();
    if (*c.error) {
      EXPECT_EQ(reply->value("error", ""), c.error) << c.what;
    }
  }
  (*app)->stop(SIGTERM);

  // The language model's failures: a program with a Gemini key whose
  // loopback service answers each question about a meeting with the status
  // the question names, or is gone.
  quil::testing::FakeHttpServer gemini;
  gemini.on("POST", "/v1beta/models/gemini-2.5-flash:streamGenerateContent",
            [](const quil::testing::FakeRequest& request) -> quil::testing::FakeResponse {
              for (int status : {401, 402, 403, 429, 500, 503}) {
                if (request.body.find(fmt::format("status-{}", status)) != std::string::npos) {
                  return {.status = status, .body = quil::testing::gemini_error(status, "refused")};
                }
              }
              return {.status = 400, .body = quil::testing::gemini_error(400, "bad request")};
            });
  quil::testing::TempDir model_home;
  const auto model_data = model_home.path() / "data" / "com.quil.desktop";
  std::filesystem::create_directories(model_data);
  {
    auto store = app::open_store(model_data);
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE(store->exec_batch("INSERT INTO meetings (id, title, status) VALUES ('m1', '週次定例', 'ready');"
                                  "INSERT INTO notes (id, meeting_id, model, summary) VALUES ('n1', 'm1', 'm', '予算の確認')"));
  }
  struct ModelCase {
    const char* what;
    const char* base;  // "gone": an address nothing listens on
    const char* question;
    const char* kind;
  };
  const ModelCase model_cases[] = {
      {"ask: the key refused", "fake", "status-401", "key_refused"},
      {"ask: the key forbidden", "fake", "status-403", "key_refused"},
      {"ask: payment wanted", "fake", "status-402", "payment_required"},
      {"ask: rate limited", "fake", "status-429", "rate_limited"},
      {"ask: the service failing", "fake", "status-500", "service_down"},
      {"ask: the service overloaded", "fake", "status-503", "service_down"},
      {"ask: a bad request", "fake", "other", "service_failed"},
      {"ask: no service at the address", "gone", "status-401", "network"},
  };
  std::string gone_url;
  {
    quil::testing::FakeHttpServer closed;  // its port is free again once it is gone
    gone_url = closed.url();
  }
  for (const char* base : {"fake", "gone"}) {
    auto model_app = HeadlessApp::start(
        quil::testing::quil_binary(), {"--headless"},
        {"HOME=" + model_home.path().string(), "XDG_DATA_HOME=" + (model_home.path() / "data").string(),
         "XDG_CONFIG_HOME=" + (model_home.path() / "config").string(), "XDG_RUNTIME_DIR=" + model_home.path().string(),
         "GEMINI_API_KEY=kinds-gemini-key",
         "QUIL_GEMINI_BASE_URL=" + (std::string_view(base) == "gone" ? gone_url : gemini.url())});
    ASSERT_TRUE(model_app) << model_app.error();
    auto model_url = (*model_app)->wait_for_url(std::chrono::seconds(60));
    ASSERT_TRUE(model_url) << (*model_app)->output();
    for (const auto& c : model_cases) {
      if (std::string_view(c.base) != base) continue;
      auto reply = quil::testing::invoke_bridge(*model_url, "ask_quil",
                                                {{"query", c.question}, {"meetingId", "m1"}, {"history", nlohmann::json::array()}});
      ASSERT_TRUE(reply) << c.what << ": " << reply.error();
      EXPECT_EQ(reply->value("ok", true), false) << c.what << ": " << reply->dump();
      EXPECT_EQ(reply->value("kind", ""), c.kind) << c.what << ": " << reply->dump();
      EXPECT_TRUE(reply->value("error", "").starts_with("回答生成に失敗しました: ")) << c.what << ": " << reply->dump();
    }
    (*model_app)->stop(SIGTERM);
  }
}

}  // namespace
}  // namespace quil::app
