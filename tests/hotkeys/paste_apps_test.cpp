// Pasting into other programs on a private Xvfb: GTK, Qt and Tk text
// windows, xterm and a Chromium page each get the text, in full (a large
// one comes in pieces), and the user's clipboard is theirs again afterwards.
// Each program shows what its window holds in a file (Chromium posts it to
// a loopback receiver).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

#include "hotkeys/paste.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace quil::hotkeys {
namespace {

using namespace std::chrono_literals;

bool paste_apps_tool(const std::string& args) {
  return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
}

std::string paste_apps_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    pclose(pipe);
  }
  return out;
}

std::string paste_apps_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

enum class AppKind { Gtk, Qt, Tk, Xterm, Chromium };

struct AppCase {
  AppKind kind;
  const char* name;
  const char* program;  // what must be installed
};

const AppCase kPasteApps[] = {
    {AppKind::Gtk, "gtk", "/usr/bin/python3"},
    {AppKind::Qt, "qt", "/usr/bin/python3"},
    {AppKind::Tk, "tk", "/usr/bin/wish"},
    {AppKind::Xterm, "xterm", "/usr/bin/xterm"},
    {AppKind::Chromium, "chromium", "/usr/bin/chromium"},
};

// One receiving program with a focused text window, and what it holds.
class ReceivingApp {
 public:
  ReceivingApp(const AppCase& app, const std::filesystem::path& dir) : app_(app), dir_(dir) {
    content_ = dir / "content.txt";
    title_ = fmt::format("quil-paste-{}", app.name);
    std::vector<std::string> args;
    std::filesystem::path program = app.program;
    switch (app.kind) {
      case AppKind::Gtk:
        write("app.py", fmt::format(R"(import gi, os
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk, GLib
w = Gtk.Window(title='{0}'); w.set_default_size(400, 200)
v = Gtk.TextView(); w.add(v); w.show_all(); v.grab_focus()
def dump():
    b = v.get_buffer()
    with open('{1}.tmp', 'w', encoding='utf-8') as f: f.write(b.get_text(b.get_start_iter(), b.get_end_iter(), True))
    os.replace('{1}.tmp', '{1}'); return True
GLib.timeout_add(100, dump); Gtk.main()
)", title_, content_.string()));
        args = {(dir / "app.py").string()};
        break;
      case AppKind::Qt:
        write("app.py", fmt::format(R"(import os, sys
from PyQt5.QtWidgets import QApplication, QTextEdit
from PyQt5.QtCore import QTimer
a = QApplication(sys.argv); e = QTextEdit(); e.setWindowTitle('{0}'); e.resize(400, 200); e.show(); e.setFocus()
def dump():
    with open('{1}.tmp', 'w', encoding='utf-8') as f: f.write(e.toPlainText())
    os.replace('{1}.tmp', '{1}')
t = QTimer(); t.timeout.connect(dump); t.start(100); a.exec_()
)", title_, content_.string()));
        args = {(dir / "app.py").string()};
        break;
      case AppKind::Tk:
        write("app.tcl", fmt::format(R"(wm title . {0}
text .t; pack .t; focus -force .t
proc dump {{}} {{
  set f [open {1}.tmp w]; fconfigure $f -encoding utf-8
  puts -nonewline $f [.t get 1.0 end-1c]; close $f
  file rename -force {1}.tmp {1}; after 100 dump
}}
dump
)", title_, content_.string()));
        args = {(dir / "app.tcl").string()};
        break;
      case AppKind::Xterm:
        // Raw mode: cat writes each byte as the terminal gets it.
        args = {"-u8", "-T", title_, "-e", "sh", "-c", fmt::format("stty raw -echo; : > '{0}'; exec cat >> '{0}'", content_.string())};
        break;
      case AppKind::Chromium:
        receiver_ = std::make_unique<testing::FakeHttpServer>();
        receiver_->on("GET", "/", testing::FakeResponse{.body = fmt::format(R"(<!doctype html><meta charset="utf-8">
<title>{}</title><textarea id="t" autofocus rows="10" cols="60"></textarea>
<script>let last = null; setInterval(() => {{ const v = document.getElementById('t').value;
  if (v !== last) fetch('/value', {{method: 'POST', body: v}}).then(() => {{ last = v; }}); }}, 100);</script>)", title_),
                                                                .content_type = "text/html; charset=utf-8"});
        receiver_->on("POST", "/value", [this](const testing::FakeRequest& request) {
          std::lock_guard lock(value_mutex_);
          value_ = request.body;
          return testing::FakeResponse{.body = "{}"};
        });
        args = {"--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--password-store=basic", "--disable-dev-shm-usage",
                "--user-data-dir=" + (dir / "profile").string(), "--app=" + receiver_->url() + "/"};
        break;
    }
    std::vector<std::string> env = {"DISPLAY=" + std::string(std::getenv("DISPLAY")), "HOME=" + dir.string(),
                                    "LANG=C.UTF-8", "LC_ALL=C.UTF-8", "NO_AT_BRIDGE=1",
                                    "XDG_RUNTIME_DIR=" + dir.string(), "QT_QPA_PLATFORM=xcb"};
    int null_fd = open("/dev/null", O_WRONLY);
    auto pid = testing::spawn_program(program, args, env, {.out = null_fd, .err = null_fd});
    close(null_fd);
    if (pid) pid_ = *pid;
  }
  ~ReceivingApp() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // What the window holds now; nullopt before the program shows it.
  std::optional<std::string> content() {
    if (receiver_) {
      std::lock_guard lock(value_mutex_);
      return value_;
    }
    if (!std::filesystem::exists(content_)) return std::nullopt;
    return paste_apps_file(content_);
  }

  // Finds the window, gives it the keyboard and proves it types there: a
  // letter typed shows, and goes again.
  ::testing::AssertionResult focus() {
    if (pid_ <= 0) return ::testing::AssertionFailure() << app_.name << " did not start";
    std::string window;
    if (!testing::eventually([&] {
          window = paste_apps_output(fmt::format("xdotool search --name '^{}$' 2>/dev/null | tail -1", title_));
          return !window.empty() && content().has_value();
        }, 60s, 50ms)) {
      return ::testing::AssertionFailure() << app_.name << " showed no window";
    }
    window.erase(window.find_last_not_of("\n") + 1);
    paste_apps_tool(fmt::format("mousemove --window {} 20 20", window));
    for (int attempt = 0; attempt < 20; ++attempt) {
      paste_apps_tool(fmt::format("windowfocus {}", window));
      paste_apps_tool("key --clearmodifiers q");
      if (testing::eventually([&] { return content() == std::optional<std::string>("q"); }, 2s, 20ms)) break;
    }
    if (content() != std::optional<std::string>("q")) {
      return ::testing::AssertionFailure() << app_.name << " does not take typed keys";
    }
    clear();
    if (!testing::eventually([&] { return content() == std::optional<std::string>(""); }, 10s, 20ms)) {
      return ::testing::AssertionFailure() << app_.name << " kept the typed letter";
    }
    return ::testing::AssertionSuccess();
  }

  // Empties the window for the next paste.
  void clear() {
    if (app_.kind == AppKind::Xterm) {
      std::filesystem::resize_file(content_, 0);  // cat appends: it writes at the start again
      return;
    }
    // Tk's text selects all with Control+/, the others with Control+A.
    paste_apps_tool(app_.kind == AppKind::Tk ? "key --clearmodifiers ctrl+slash BackSpace"
                                             : "key --clearmodifiers ctrl+a BackSpace");
  }

 private:
  void write(const char* name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  AppCase app_;
  std::filesystem::path dir_;
  std::filesystem::path content_;
  std::string title_;
  pid_t pid_ = -1;
  std::unique_ptr<testing::FakeHttpServer> receiver_;
  std::mutex value_mutex_;
  std::optional<std::string> value_;
};

class PasteIntoApplications : public ::testing::TestWithParam<AppCase> {
 protected:
  static void SetUpTestSuite() {
    if (!testing::Xvfb::installed() || std::system("command -v xdotool >/dev/null 2>&1") != 0) return;
    xvfb_ = new testing::Xvfb();
    if (xvfb_->display().empty()) return;
    env_ = new testing::ScopedEnv();
    env_->set("DISPLAY", xvfb_->display());
    // Xvfb resets whenever its last client leaves: one connection stays.
    auto keeper = pal::open_x11_clipboard();
    if (keeper) keeper_ = keeper->release();
  }
  static void TearDownTestSuite() {
    delete keeper_;
    delete env_;
    delete xvfb_;
  }
  void SetUp() override {
    if (xvfb_ == nullptr || xvfb_->display().empty()) GTEST_SKIP() << "no Xvfb or xdotool";
    if (!std::filesystem::exists(GetParam().program)) GTEST_SKIP() << GetParam().program << " is not installed";
  }

  static inline testing::Xvfb* xvfb_ = nullptr;
  static inline testing::ScopedEnv* env_ = nullptr;
  static inline pal::Clipboard* keeper_ = nullptr;
};

// Japanese text well past what one X request carries.
std::string large_paste_text() {
  std::string text;
  for (int i = 0; text.size() < 400 * 1024; ++i) text += fmt::format("{:06}行目の音声入力テキスト。\n", i);
  return text;
}

TEST_P(PasteIntoApplications, TheWindowGetsTheWholeTextAndTheClipboardIsGivenBack) {
  testing::TempDir dir;
  ReceivingApp app(GetParam(), dir.path());
  ASSERT_TRUE(app.focus());
  auto user = pal::open_x11_clipboard();  // the user's own copy, in another program
  ASSERT_TRUE(user);
  ASSERT_TRUE((*user)->write_text("ユーザーのクリップボード"));
  auto user_selection = pal::open_x11_primary_selection();  // and what they last selected
  ASSERT_TRUE(user_selection);
  ASSERT_TRUE((*user_selection)->write_text("ユーザーの選択"));
  pal::Clipboard& user_clipboard = **user;
  pal::Clipboard& user_primary = **user_selection;
  auto user_kept = [&user_clipboard, &user_primary]() -> bool {
    auto clipboard = user_clipboard.read_text();
    auto primary = user_primary.read_text();
    return clipboard && *clipboard == std::optional<std::string>("ユーザーのクリップボード") && primary &&
           *primary == std::optional<std::string>("ユーザーの選択");
  };
  Paster paster;

  // The same short paste several times over: a window that misses the text
  // only now and then must be caught.
  const std::string text = "音声入力の結果 Quil ✓";
  for (int round = 0; round < 5; ++round) {
    // Selecting all to empty the window made it the PRIMARY owner.
    ASSERT_TRUE(user_primary.write_text("ユーザーの選択"));
    auto pasted = paster.paste_text_at_cursor(text);
    ASSERT_TRUE(pasted) << pasted.error().message();
    EXPECT_TRUE(testing::eventually([&] { return app.content() == std::optional<std::string>(text); }, 10s, 20ms))
        << "round " << round << ": " << app.content().value_or("(nothing)");
    EXPECT_TRUE(user_kept()) << "round " << round;
    app.clear();
    ASSERT_TRUE(testing::eventually([&] { return app.content() == std::optional<std::string>(""); }, 10s, 20ms));
  }

  ASSERT_TRUE(user_primary.write_text("ユーザーの選択"));
  std::string large = large_paste_text();
  auto pasted = paster.paste_text_at_cursor(large);
  ASSERT_TRUE(pasted) << pasted.error().message();
  // A terminal types a pasted line end as Return.
  if (GetParam().kind == AppKind::Xterm) std::ranges::replace(large, '\n', '\r');
  EXPECT_TRUE(testing::eventually([&] { return app.content() == std::optional<std::string>(large); }, 60s, 100ms))
      << app.content().value_or("(nothing)").size() << " of " << large.size() << " bytes";
  EXPECT_TRUE(user_kept());
}

INSTANTIATE_TEST_SUITE_P(Kinds, PasteIntoApplications, ::testing::ValuesIn(kPasteApps),
                         [](const ::testing::TestParamInfo<AppCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quil::hotkeys
