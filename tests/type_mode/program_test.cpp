// Dictation in the real program on a virtual display: `quil --http-bridge`
// on Xvfb with a private PulseAudio daemon, the ElevenLabs realtime
// recogniser's loopback fake and a Gemini fake. The hotkey is held with
// xdotool while espeak-ng speaks into the microphone; the polished text
// lands in a GTK entry of this test, a cancel pastes nothing, and a dropped
// connection ends the session with an error and frees the microphone.
#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <cstdlib>
#include <thread>

#include "support/bridge_events.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_llm_services.hpp"
#include "support/headless_app.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_fake.hpp"
#include "support/xvfb.hpp"

namespace quil::type_mode {
namespace {

using namespace std::chrono_literals;
using quil::testing::BridgeEvent;
using quil::testing::WsFakeFrame;
using quil::testing::WsFakeServer;
using quil::testing::WsFakeSession;

constexpr const char* kPolished = "明日の会議は10時からです。";

bool program_xdotool(const std::string& display, const std::string& args) {
  return std::system(("DISPLAY=" + display + " xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
}

void program_pump_for(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(2ms);
  }
}

// Pumps GTK (the entry answers the paste) until done() or the limit.
template <class Done>
bool program_pump_until(Done done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    program_pump_for(20ms);
  }
  return true;
}

bool program_has_audio(const WsFakeFrame& f) {
  return f.text && f.data.find("input_audio_chunk") != std::string::npos &&
         f.data.find(R"("audio_base_64":"")") == std::string::npos;
}

bool program_saw(const std::vector<BridgeEvent>& events, const std::string& name) {
  return std::ranges::any_of(events, [&](const BridgeEvent& e) { return e.name == name; });
}

// Recording streams of programs on the daemon (the microphone's own
// remapping module, which has no client, left out).
int source_outputs(const quil::testing::PulseDaemon& daemon, const std::filesystem::path& file) {
  daemon.run("sh", {"-c", "pactl list short source-outputs > " + file.string()});
  int lines = 0;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string index, source, client;
    if (fields >> index >> source >> client && client != "-") ++lines;
  }
  return lines;
}

TEST(DictationInTheProgram, HotkeySpeechPastesThePolishedTextCancelPastesNothingAndADropFreesTheMicrophone) {
  namespace t = quil::testing;
  if (!t::Xvfb::installed() || !t::have_program("xdotool") || !t::have_program("espeak-ng") ||
      !std::filesystem::exists(t::quil_binary())) {
    GTEST_SKIP() << "needs Xvfb, xdotool, espeak-ng and the quil program";
  }
  auto daemon_started = t::PulseDaemon::start();
  if (!daemon_started) GTEST_SKIP() << daemon_started.error();
  auto& daemon = **daemon_started;
  t::TempDir home;
  const std::string speech = (home.path() / "speech.wav").string();
  ASSERT_EQ(daemon.run("espeak-ng", {"-v", "ja", "-w", speech, "あしたのかいぎはじゅうじからです"}), 0);

  // Connections 0 and 1 answer like the service; connection 2 drops.
  WsFakeServer scribe([](WsFakeSession& s) {
    s.send_text(R"({"message_type":"session_started","session_id":"s"})");
    if (!s.read_until(program_has_audio)) return;
    s.send_text(R"({"message_type":"partial_transcript","text":"えーと明日の"})");
    if (s.index() == 2) {
      s.drop();
      return;
    }
    s.read_until([](const WsFakeFrame& f) { return f.data.find(R"("commit":true)") != std::string::npos; });
    s.send_text(R"({"message_type":"committed_transcript","text":"えーと明日の会議は十時からです"})");
    s.close_plain();
  });
  t::FakeHttpServer gemini;
  gemini.on("POST", "/v1beta/models/gemini-2.5-flash:generateContent",
            t::FakeResponse{.body = t::gemini_reply(nlohmann::json::array({{{"text", kPolished}}}))});

  t::Xvfb display;
  ASSERT_FALSE(display.display().empty());
  std::vector<std::string> env = daemon.env();
  std::filesystem::create_directories(home.path() / "home");
  std::erase_if(env, [](const std::string& e) { return e.starts_with("HOME="); });
  env.push_back("HOME=" + (home.path() / "home").string());
  env.push_back("XDG_DATA_HOME=" + (home.path() / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (home.path() / "config").string());
  env.push_back("DISPLAY=" + display.display());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
  env.push_back("NO_AT_BRIDGE=1");
  env.push_back("ELEVENLABS_API_KEY=xi-test");
  env.push_back("QUIL_ELEVENLABS_WS_URL=" + scribe.url());
  env.push_back("GEMINI_API_KEY=gm-test");
  env.push_back("QUIL_GEMINI_BASE_URL=" + gemini.url());
  auto app = t::HeadlessApp::start(t::quil_binary(), {"--http-bridge"}, env);
  ASSERT_TRUE(app) << app.error();
  auto url = (*app)->wait_for_url(60s);
  ASSERT_TRUE(url) << (*app)->output();
  auto invoke = [&](const std::string& cmd, nlohmann::json args = nlohmann::json::object()) {
    auto reply = t::invoke_bridge(*url, cmd, args);
    return reply ? *reply : nlohmann::json{{"ok", false}, {"error", reply.error()}};
  };
  ASSERT_EQ(invoke("set_voice_typing_mode", {{"mode", "quality"}})["ok"], true);
  ASSERT_EQ(invoke("set_asr_mode", {{"mode", "scribe"}})["ok"], true);
  t::BridgeEvents events(*url);
  ASSERT_TRUE(events.subscribed(10s));

  // The text window the user dictates into, with the keyboard focus.
  setenv("DISPLAY", display.display().c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* entry = gtk_entry_new();
  gtk_container_add(GTK_CONTAINER(window), entry);
  gtk_widget_show_all(window);
  ASSERT_TRUE(program_pump_until([&] { return gtk_widget_get_mapped(window); }, 10s));
  program_pump_for(1s);  // the program's own windows appear first
  const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(window));
  // No window manager: the pointer over the window and the X focus on it.
  ASSERT_TRUE(program_pump_until(
      [&] {
        program_xdotool(display.display(), fmt::format("mousemove --window {} 5 5", xid));
        program_xdotool(display.display(), fmt::format("windowfocus {}", xid));
        gtk_widget_grab_focus(entry);
        program_pump_for(200ms);
        return gtk_window_has_toplevel_focus(GTK_WINDOW(window)) == TRUE;
      },
      10s));
  auto entry_text = [&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))); };

  // Hold the hotkey, speak, release: the polished text is pasted.
  ASSERT_TRUE(program_xdotool(display.display(), "keydown ctrl+shift+l"));
  ASSERT_TRUE(program_pump_until([&] { return scribe.connections() >= 1; }, 15s)) << (*app)->output();
  ASSERT_EQ(daemon.run("paplay", {std::string("--device=") + t::PulseDaemon::kMicSink, speech}), 0);
  EXPECT_TRUE(events.wait([](const auto& seen) { return program_saw(seen, "type-mode://partial"); }, 10s))
      << (*app)->output();
  EXPECT_NE((*app)->output().find("floating-window(bar)"), std::string::npos) << "the dictation bar is shown";
  ASSERT_TRUE(program_xdotool(display.display(), "keyup l shift ctrl"));
  EXPECT_TRUE(program_pump_until([&] { return entry_text() == kPolished; }, 20s))
      << "entry: " << entry_text() << "\n" << (*app)->output();
  EXPECT_TRUE(program_pump_until([&] { return (*app)->output().find("floating-bar hidden") != std::string::npos; }, 5s));
  ASSERT_GE(gemini.requests().size(), 1u);
  EXPECT_EQ(gemini.requests()[0].header("x-goog-api-key"), "gm-test");
  EXPECT_EQ(gemini.requests()[0].target.find("key="), std::string::npos) << "the key stays out of the address";
  EXPECT_TRUE(events.wait([](const auto& seen) { return program_saw(seen, "dictation://saved"); }, 5s));
  auto history = invoke("get_dictation_history");
  ASSERT_EQ(history["ok"], true) << history.dump();
  ASSERT_EQ(history["value"].size(), 1u);
  EXPECT_EQ(history["value"][0]["text"], kPolished);

  // Cancel: spoken, but nothing pasted or kept.
  gtk_entry_set_text(GTK_ENTRY(entry), "");
  ASSERT_EQ(invoke("type_mode_start")["ok"], true);
  ASSERT_EQ(daemon.run("paplay", {std::string("--device=") + t::PulseDaemon::kMicSink, speech}), 0);
  ASSERT_TRUE(scribe.wait([](const WsFakeServer& s) {
    if (s.connections() < 2) return false;
    auto frames = s.frames(1);
    return std::ranges::any_of(frames, program_has_audio);
  }));
  ASSERT_EQ(invoke("type_mode_cancel")["ok"], true);
  program_pump_for(500ms);
  EXPECT_EQ(entry_text(), "");
  EXPECT_EQ(invoke("get_dictation_history")["value"].size(), 1u);

  // The connection drops mid-dictation: a clear error, the microphone free.
  ASSERT_EQ(invoke("type_mode_start")["ok"], true);
  EXPECT_TRUE(program_pump_until([&] { return source_outputs(daemon, home.path() / "outputs.txt") == 1; }, 5s))
      << "recording from the microphone";
  ASSERT_EQ(daemon.run("paplay", {std::string("--device=") + t::PulseDaemon::kMicSink, speech}), 0);
  EXPECT_TRUE(events.wait([](const auto& seen) { return program_saw(seen, "type-mode://error"); }, 10s))
      << (*app)->output();
  EXPECT_TRUE(program_pump_until([&] { return source_outputs(daemon, home.path() / "outputs.txt") == 0; }, 5s))
      << "the microphone is still recorded: " << [&] {
           std::ifstream in(home.path() / "outputs.txt");
           return std::string(std::istreambuf_iterator<char>(in), {});
         }();
  EXPECT_EQ(invoke("type_mode_stop")["error"], "type mode is not active");
  ASSERT_EQ(invoke("type_mode_start")["ok"], true) << "the live microphone was released";
  ASSERT_EQ(invoke("type_mode_cancel")["ok"], true);

  gtk_widget_destroy(window);
  program_pump_for(50ms);
  int status = (*app)->stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << (*app)->output();
}

}  // namespace
}  // namespace quil::type_mode
