#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "shell_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace quil::shell::test {
namespace {

namespace fs = std::filesystem;

class PluginsTest : public ShellTest {};

TEST_F(PluginsTest, ShellOpensOnlyWebMailAndPhoneLinks) {
  struct Case {
    std::string link;
    bool opens;
  };
  const Case cases[] = {
      {"https://example.com/path?q=1", true},
      {"http://localhost:5173/", true},
      {"HTTP://EXAMPLE.COM", true},
      {"mailto:team@example.com?subject=議事録", true},
      {"tel:+81-3-1234-5678", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"smb://server/share", false},
      {"/usr/bin/xterm", false},
      {"example.com", false},
      {"", false},
      {"https://example.com/\nrm -rf", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto answer = call("plugin:shell|open", {{"path", c.link}});
    if (c.opens) {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_TRUE(answer->is_null());
    } else {
      ASSERT_FALSE(answer);
      EXPECT_TRUE(answer.error().text().starts_with("shell open refused: ")) << answer.error();
    }
  }
  EXPECT_EQ(launches(), (std::vector<std::string>{"https://example.com/path?q=1", "http://localhost:5173/",
                                                  "HTTP://EXAMPLE.COM", "mailto:team@example.com?subject=議事録",
                                                  "tel:+81-3-1234-5678"}));
  EXPECT_EQ(call("plugin:shell|open", {{"path", "file:///etc/passwd"}}).error().text(),
            "shell open refused: file links are not allowed (only http, https, mailto and tel links open)");
}

TEST_F(PluginsTest, ShellOpenNeedsAPathAndReportsTheLauncherError) {
  auto missing = call("plugin:shell|open");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "invalid args `path` for command `plugin:shell|open`: command plugin:shell|open missing required key path");
  launcher_->fail_with("failed to open https link: no browser");
  EXPECT_EQ(call("plugin:shell|open", {{"path", "https://example.com"}}).error().text(),
            "failed to open https link: no browser");
}

TEST(DesktopExecArgument, QuotesAndEscapesLikeTheDesktopEntryFormat) {
  const std::pair<std::string, std::string> cases[] = {
      {"/usr/bin/quil", "/usr/bin/quil"},
      {"/opt/My Apps/quil", R"("/opt/My Apps/quil")"},
      {R"(/opt/a"b/quil)", R"("/opt/a\\"b/quil")"},
      {R"(/opt/a\b/quil)", R"("/opt/a\\\\b/quil")"},
      {"/opt/$HOME/quil", R"("/opt/\\$HOME/quil")"},
      {"/opt/`x`/quil", R"("/opt/\\`x\\`/quil")"},
      {"/opt/100%/quil", "/opt/100%%/quil"},
      {"/opt/a b%/quil", R"("/opt/a b%%/quil")"},
      {"/opt/tab\there", R"("/opt/tab\there")"},
      {"/opt/クイル/quil", "/opt/クイル/quil"},
  };
  for (const auto& [arg, exec] : cases) EXPECT_EQ(desktop_exec_argument(arg), exec) << arg;
}

// The login item is the application's own business (its settings and tray
// menu); no page may switch it.
class AutostartTest : public PluginsTest {
 protected:
  void SetUp() override { env_.set("XDG_CONFIG_HOME", config_.path().string()); }
  fs::path entry() const { return config_.path() / "autostart" / "com.quil.desktop.desktop"; }
  Reply call(const std::string& cmd) { return ShellTest::call(cmd, nlohmann::json::object(), CallOrigin::from_application()); }

  quil::testing::TempDir config_;
  quil::testing::ScopedEnv env_;
};

TEST_F(AutostartTest, EnableWritesAPrivateEntryThatStartsThisProgram) {
  EXPECT_EQ(*call("plugin:autostart|is_enabled"), OrderedJson(false));
  auto enabled = call("plugin:autostart|enable");
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_TRUE(enabled->is_null());
  EXPECT_EQ(*call("plugin:autostart|is_enabled"), OrderedJson(true));

  struct stat st{};
  ASSERT_EQ(::stat(entry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(entry());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::string program = fs::read_symlink("/proc/self/exe").string();
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
  EXPECT_NE(text.find("\nExec=" + desktop_exec_argument(program) + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Quil\n"), std::string::npos) << text;

  ASSERT_TRUE(call("plugin:autostart|enable"));  // again: replaced, still one entry
  EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(call("plugin:autostart|disable"));
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(*call("plugin:autostart|is_enabled"), OrderedJson(false));
  auto again = call("plugin:autostart|disable");
  ASSERT_TRUE(again) << again.error();
}

TEST_F(AutostartTest, ARelativeConfigHomeFallsBackToHome) {
  quil::testing::TempDir home;
  env_.set("XDG_CONFIG_HOME", "relative/config");
  env_.set("HOME", home.path().string());
  ASSERT_TRUE(call("plugin:autostart|enable"));
  EXPECT_TRUE(fs::exists(home.path() / ".config/autostart/com.quil.desktop.desktop"));
  EXPECT_FALSE(fs::exists("relative"));

  env_.unset("HOME");
  auto answer = call("plugin:autostart|is_enabled");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), "cannot find the autostart folder: neither XDG_CONFIG_HOME nor HOME is set");
}

TEST_F(AutostartTest, NoPageMaySwitchTheLoginItem) {
  std::vector<CallOrigin> pages = {CallOrigin{}};  // a host that names no window: the main window
  for (const auto& entry : window_table()) pages.push_back(CallOrigin::page(entry.label));
  for (const CallOrigin& page : pages) {
    SCOPED_TRACE(page.window);
    for (std::string cmd : {"plugin:autostart|enable", "plugin:autostart|disable", "plugin:autostart|is_enabled"}) {
      auto answer = ShellTest::call(cmd, nlohmann::json::object(), page);
      ASSERT_FALSE(answer) << cmd;
      EXPECT_EQ(answer.error().text(), "Command " + cmd + " not allowed");
    }
  }
  EXPECT_FALSE(fs::exists(entry().parent_path())) << "a refused call still wrote the entry";
}

TEST_F(PluginsTest, PagesReachOnlyTheirWindowsPluginCommands) {
  for (const auto& entry : window_table()) {
    SCOPED_TRACE(entry.label);
    // Allowed plug-in commands run, and so do the application's own commands.
    auto opened = call("plugin:shell|open", {{"path", "https://example.com/" + entry.label}},
                       CallOrigin::page(entry.label));
    EXPECT_TRUE(opened) << opened.error();
    auto saved = call("plugin:dialog|save", nlohmann::json::object(), CallOrigin::page(entry.label));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), "dialogs are not available without a display");  // it ran
  }
  // A window without an entry gets no plug-in command at all.
  auto stranger = call("plugin:shell|open", {{"path", "https://example.com/x"}}, CallOrigin::page("devtools"));
  ASSERT_FALSE(stranger);
  EXPECT_EQ(stranger.error().text(), "Command plugin:shell|open not allowed");
  EXPECT_EQ(launches().size(), window_table().size());
  // The application's own commands are never restricted.
  auto own = call("hide_floating_bar", nlohmann::json::object(), CallOrigin::page("devtools"));
  EXPECT_TRUE(own) << own.error();
}

TEST_F(PluginsTest, HeadlessDialogsSayThereIsNoDisplay) {
  for (auto [cmd, args] : {std::pair{"plugin:dialog|message", nlohmann::json{{"message", "hello"}}},
                           std::pair{"plugin:dialog|open", nlohmann::json::object()},
                           std::pair{"plugin:dialog|save", nlohmann::json{{"options", nullptr}}}}) {
    auto answer = call(cmd, args);
    ASSERT_FALSE(answer) << cmd;
    EXPECT_EQ(answer.error().text(), "dialogs are not available without a display");
  }
}

TEST_F(PluginsTest, DialogArgumentsAndAnswers) {
  auto dialogs = std::make_shared<pal::FakeDialogs>();
  dialogs->answer_message(std::string("Cancel"));
  platform_->dialogs = dialogs;

  auto answer = call("plugin:dialog|message", {{"message", "削除しますか？"},
                                               {"title", "Quil"},
                                               {"kind", "warning"},
                                               {"buttons", "OkCancel"},
                                               {"okButtonLabel", "削除"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, OrderedJson("Cancel"));
  ASSERT_EQ(dialogs->messages().size(), 1u);
  EXPECT_EQ(dialogs->messages()[0].message, "削除しますか？");
  EXPECT_EQ(dialogs->messages()[0].title, "Quil");
  EXPECT_EQ(dialogs->messages()[0].kind, pal::MessageKind::Warning);
  EXPECT_EQ(dialogs->messages()[0].buttons, pal::MessageButtons::OkCancel);
  EXPECT_EQ(dialogs->messages()[0].ok_label, "削除");

  nlohmann::json options = {{"title", "録音を選択"},
                            {"defaultPath", "/home/user/Music"},
                            {"multiple", true},
                            {"filters", {{{"name", "Audio"}, {"extensions", {"wav", "m4a"}}}}}};
  dialogs->answer_open(std::vector<std::string>{"/home/user/Music/a.wav", "/home/user/Music/b.m4a"});
  EXPECT_EQ(*call("plugin:dialog|open", {{"options", options}}),
            OrderedJson({"/home/user/Music/a.wav", "/home/user/Music/b.m4a"}));
  const auto open = dialogs->opens().back();
  EXPECT_EQ(open.title, "録音を選択");
  EXPECT_EQ(open.default_path, "/home/user/Music");
  EXPECT_TRUE(open.multiple);
  EXPECT_FALSE(open.directory);
  ASSERT_EQ(open.filters.size(), 1u);
  EXPECT_EQ(open.filters[0].name, "Audio");
  EXPECT_EQ(open.filters[0].extensions, (std::vector<std::string>{"wav", "m4a"}));

  dialogs->answer_open(std::vector<std::string>{"/home/user/notes"});
  dialogs->answer_save(std::optional<std::string>("/home/user/notes"));
  EXPECT_EQ(*call("plugin:dialog|open", {{"options", {{"directory", true}}}}), OrderedJson("/home/user/notes"));
  EXPECT_TRUE(dialogs->opens().back().directory);
  EXPECT_EQ(*call("plugin:dialog|save", {{"options", {{"defaultPath", "/tmp/議事録.md"}}}}),
            OrderedJson("/home/user/notes"));
  EXPECT_EQ(dialogs->saves().back().default_path, "/tmp/議事録.md");

  // the user cancelled
  dialogs->answer_open(std::vector<std::string>{});
  dialogs->answer_save(std::optional<std::string>());
  EXPECT_EQ(*call("plugin:dialog|open", {{"options", {{"multiple", true}}}}), OrderedJson(nullptr));
  EXPECT_EQ(*call("plugin:dialog|save"), OrderedJson(nullptr));
}

TEST_F(PluginsTest, MalformedDialogArgumentsAreRejected) {
  platform_->dialogs = std::make_shared<pal::FakeDialogs>();
  const std::pair<std::pair<const char*, nlohmann::json>, std::string> cases[] = {
      {{"plugin:dialog|message", nlohmann::json::object()},
       "invalid args `message` for command `plugin:dialog|message`: command plugin:dialog|message missing required "
       "key message"},
      {{"plugin:dialog|message", {{"message", "x"}, {"kind", "fatal"}}},
       "invalid args `kind` for command `plugin:dialog|message`: unknown variant \"fatal\", expected one of `info`, "
       "`warning`, `error`"},
      {{"plugin:dialog|open", {{"options", "all"}}},
       "invalid args `options` for command `plugin:dialog|open`: expected an object"},
      {{"plugin:dialog|open", {{"options", {{"multiple", "yes"}}}}},
       "invalid args `options` for command `plugin:dialog|open`: field `multiple`: invalid type: string \"yes\", "
       "expected a boolean"},
      {{"plugin:dialog|save", {{"options", {{"filters", {{{"name", "Text"}}}}}}}},
       "invalid args `options` for command `plugin:dialog|save`: field `filters`: each filter needs `name` and "
       "`extensions`"},
  };
  for (const auto& [request, error] : cases) {
    auto answer = call(request.first, request.second);
    ASSERT_FALSE(answer) << request.second.dump();
    EXPECT_EQ(answer.error().text(), error);
  }
}

}  // namespace
}  // namespace quil::shell::test
