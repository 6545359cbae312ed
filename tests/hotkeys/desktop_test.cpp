// The hotkeys and pasting on a real X server (a private Xvfb): keys sent
// with xdotool reach Quil's grabs and raw key listener, and a GTK entry of
// this process is the application text is pasted into and copied from.
#include <gdk/gdkx.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "audit/audit.hpp"
#include "hotkeys/hotkeys.hpp"
#include "hotkeys/paste.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/recorded_events.hpp"
#include "support/scoped_env.hpp"
#include "support/sql.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace quil::hotkeys {
namespace {

using namespace std::chrono_literals;

bool xdotool(const std::string& args) { return std::system(("xdotool " + args + " >/dev/null 2>&1").c_str()) == 0; }

bool has(const testing::RecordedEvents& events, const std::string& line) {
  auto all = events.events();
  return std::ranges::find(all, line) != all.end();
}

// Runs each task on a thread of its own, as the task runtime would, and
// joins them all at the end of the test.
class Threads {
 public:
  ~Threads() {
    std::lock_guard lock(mutex_);
    for (auto& t : threads_) t.join();
  }
  void operator()(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    threads_.emplace_back(std::move(task));
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread> threads_;
};


// ---- the clipboard as another application holds and reads it (GTK)

// One form another application offers: its target, and its bytes, which
// GTK hands over with the target as their type.
struct HeldClipboardForm {
  std::string target;
  std::string bytes;
};

// What an application pasting sees: the targets as the TARGETS answer
// lists them, and the type and bytes of each form asked for.
struct SeenClipboard {
  std::vector<std::string> targets;
  std::map<std::string, std::pair<std::string, std::string>> forms;
  friend bool operator==(const SeenClipboard&, const SeenClipboard&) = default;
};

void give_held_form(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
  const auto& form = (*static_cast<const std::vector<HeldClipboardForm>*>(user))[info];
  if (form.target == "image/x-slow") std::this_thread::sleep_for(3s);  // past a reader's 1 s wait
  gtk_selection_data_set(data, gdk_atom_intern(form.target.c_str(), FALSE), 8,
                         reinterpret_cast<const guchar*>(form.bytes.data()), static_cast<gint>(form.bytes.size()));
}

// GTK owns the clipboard with these forms (they must outlive it).
void hold_with_gtk(const std::vector<HeldClipboardForm>& forms) {
  std::vector<GtkTargetEntry> entries;
  for (size_t i = 0; i < forms.size(); ++i) {
    entries.push_back({const_cast<gchar*>(forms[i].target.c_str()), 0, static_cast<guint>(i)});
  }
  ASSERT_TRUE(gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), entries.data(),
                                          static_cast<guint>(entries.size()), give_held_form,
                                          [](GtkClipboard*, gpointer) {}, const_cast<void*>(static_cast<const void*>(&forms))));
}

SeenClipboard read_with_gtk(const std::vector<std::string>& wanted) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  SeenClipboard seen;
  // Asked as a form of its own: GTK keeps no copy of it, unlike the list
  // gtk_clipboard_wait_for_targets gives.
  GtkSelectionData* listed = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern("TARGETS", FALSE));
  if (listed == nullptr) return seen;
  GdkAtom* atoms = nullptr;
  gint count = 0;
  const bool any = gtk_selection_data_get_targets(listed, &atoms, &count);
  gtk_selection_data_free(listed);
  if (!any) return seen;
  for (gint i = 0; i < count; ++i) {
    gchar* name = gdk_atom_name(atoms[i]);
    seen.targets.emplace_back(name);
    g_free(name);
  }
  g_free(atoms);
  for (const std::string& target : wanted) {
    GtkSelectionData* data = gtk_clipboard_wait_for_contents(clipboard, gdk_atom_intern(target.c_str(), FALSE));
    if (data == nullptr) continue;
    if (gtk_selection_data_get_length(data) >= 0) {
      gchar* type = gdk_atom_name(gtk_selection_data_get_data_type(data));
      seen.forms[target] = {type, std::string(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                                              static_cast<size_t>(gtk_selection_data_get_length(data)))};
      g_free(type);
    }
    gtk_selection_data_free(data);
  }
  return seen;
}

// A clipboard that refuses to be written, as one does when another
// application will not let go; everything else is the real one's.
class WriteRefusingClipboard final : public pal::Clipboard {
 public:
  explicit WriteRefusingClipboard(std::unique_ptr<pal::Clipboard> real) : real_(std::move(real)) {}
  std::expected<std::optional<std::string>, std::string> read_text() override { return real_->read_text(); }
  std::expected<void, std::string> write_text(std::string_view) override {
    return std::unexpected("could not take the clipboard");
  }
  std::expected<void, std::string> clear() override { return real_->clear(); }
  std::expected<pal::ClipboardContents, std::string> save() override { return real_->save(); }
  std::expected<void, std::string> offer(const pal::ClipboardContents& c) override { return real_->offer(c); }
  bool wait_read(std::chrono::milliseconds within) override { return real_->wait_read(within); }
  bool wait_taken(std::chrono::milliseconds within) override { return real_->wait_taken(within); }

 private:
  std::unique_ptr<pal::Clipboard> real_;
};

// An X server without XTest refuses the key press after the clipboard was
// written: this sender answers as that one does.
struct XTestlessKeys : pal::KeySender {
  std::expected<void, std::string> press(const pal::KeyChord&, std::chrono::milliseconds) override {
    return std::unexpected("the X server has no XTest extension");
  }
};

class X11Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::Xvfb::installed() || std::system("command -v xdotool >/dev/null 2>&1") != 0) return;
    xvfb_ = new testing::Xvfb();
    if (xvfb_->display().empty()) return;
    env_ = new testing::ScopedEnv();
    env_->set("DISPLAY", xvfb_->display());
    env_->set("NO_AT_BRIDGE", "1");
    // Xvfb resets, and refuses clients for a moment, whenever its last
    // client leaves: one connection stays open between the tests.
    auto keeper = pal::open_x11_clipboard();
    if (keeper) keeper_ = keeper->release();
  }
  static void TearDownTestSuite() {
    if (window_ != nullptr) {
      gtk_widget_destroy(window_);
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
    delete keeper_;
    delete env_;
    delete xvfb_;
  }

  void SetUp() override {
    if (xvfb_ == nullptr || xvfb_->display().empty()) GTEST_SKIP() << "no Xvfb or xdotool";
  }

  HotkeyServices services() {
    HotkeyServices s;
    s.events = &events_;
    s.spawn = std::ref(threads_);
    s.type_mode_start = [] { return HotkeyServices::Outcome(); };
    s.type_mode_stop = [] { return HotkeyServices::Outcome(); };
    return s;
  }

  // A GTK window with a text entry that has the keyboard focus.
  static GtkEntry* entry() {
    if (window_ == nullptr) {
      if (!gtk_init_check(nullptr, nullptr)) {
        ADD_FAILURE() << "GTK did not start on " << std::getenv("DISPLAY");
        return nullptr;
      }
      window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      entry_ = gtk_entry_new();
      gtk_container_add(GTK_CONTAINER(window_), entry_);
      gtk_widget_show_all(window_);
      while (!gtk_widget_get_mapped(window_)) g_main_context_iteration(nullptr, TRUE);
      pump_for(200ms);
      // No window manager: the pointer over the window and the X focus on it.
      auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(window_));
      xdotool(fmt::format("mousemove --window {} 5 5", xid));
      xdotool(fmt::format("windowfocus {}", xid));
      gtk_widget_grab_focus(entry_);
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!gtk_window_has_toplevel_focus(GTK_WINDOW(window_)) && std::chrono::steady_clock::now() < deadline) {
        pump_for(10ms);
      }
      pump_for(50ms);
    }
    return GTK_ENTRY(entry_);
  }

  // Runs GTK's loop until the work on another thread is done.
  template <class T>
  static T pumped(std::future<T> work) {
    while (work.wait_for(0s) != std::future_status::ready) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(1ms);
    }
    return work.get();
  }
  static void pump_for(std::chrono::milliseconds d) {
    const auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  // Made through make(): it goes after the threads its key events started.
  Hotkeys& make(HotkeyServices s) {
    keys_ = std::make_unique<Hotkeys>(std::move(s));
    return *keys_;
  }

  testing::RecordedEvents events_;
  std::unique_ptr<Hotkeys> keys_;
  Threads threads_;

  static inline testing::Xvfb* xvfb_ = nullptr;
  static inline testing::ScopedEnv* env_ = nullptr;
  static inline pal::Clipboard* keeper_ = nullptr;
  static inline GtkWidget* window_ = nullptr;
  static inline GtkWidget* entry_ = nullptr;
};

TEST_F(X11Desktop, AShortcutQuilGrabbedFiresWhenXdotoolSendsItWhateverTheLockKeys) {
  std::atomic<int> toggles = 0;
  auto s = services();
  s.toggle_recording = [&]() -> std::expected<std::optional<std::string>, CommandError> {
    ++toggles;
    return std::optional<std::string>("m-1");
  };
  Hotkeys& keys = make(std::move(s));
  auto registered = keys.register_hotkeys();
  ASSERT_TRUE(registered) << registered.error();
  ASSERT_TRUE(xdotool("key ctrl+shift+l"));
  EXPECT_TRUE(testing::eventually([&] { return has(events_, "type-mode://stopped \"hold\""); }));
  EXPECT_TRUE(has(events_, "type-mode://started \"hold\""));

  ASSERT_TRUE(xdotool("key Caps_Lock"));
  ASSERT_TRUE(xdotool("key ctrl+shift+r"));
  ASSERT_TRUE(xdotool("key Caps_Lock"));
  EXPECT_TRUE(testing::eventually([&] { return toggles == 1; }));
  EXPECT_TRUE(testing::eventually([&] { return keys.capture_active(); }));
}

TEST_F(X11Desktop, AShortcutHeldPastTheAutoRepeatDelayIsOnePressAndOneRelease) {
  std::atomic<int> starts = 0, stops = 0;
  auto s = services();
  s.type_mode_start = [&] {
    ++starts;
    return HotkeyServices::Outcome();
  };
  s.type_mode_stop = [&] {
    ++stops;
    return HotkeyServices::Outcome();
  };
  Hotkeys& keys = make(std::move(s));
  ASSERT_TRUE(keys.register_hotkeys());
  ASSERT_TRUE(xdotool("keydown ctrl+shift+l"));
  std::this_thread::sleep_for(1500ms);  // the server repeats the held key meanwhile
  EXPECT_TRUE(keys.type_mode_held());
  ASSERT_TRUE(xdotool("keyup l shift ctrl"));
  EXPECT_TRUE(testing::eventually([&] { return stops == 1; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(stops, 1);
}

TEST_F(X11Desktop, ARebindToKeysAnotherApplicationHoldsKeepsThePreviousShortcutWorking) {
  auto other = pal::open_x11_key_grabber([](const pal::KeyChord&, bool) {});
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE((*other)->grab({pal::kKeyControl, 0xff0d}));  // Control+Enter
  Hotkeys& keys = make(services());
  ASSERT_TRUE(keys.register_hotkeys());

  auto refused = keys.update_hotkey("type_mode", "Ctrl+Enter");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "Failed to register hotkey 'Control+Enter': x11-grab=the key combination is taken by another application, "
            "nsevent=NSEvent fallback: cannot parse keycode for 'Control+Enter'");
  // The page tells the person to choose other keys by this kind alone.
  EXPECT_EQ(refused.error().kind, ErrorKind::Conflict);
  EXPECT_EQ(keys.hotkey_config()["type_mode"], "CommandOrControl+Shift+L");
  ASSERT_TRUE(xdotool("key ctrl+shift+l"));
  EXPECT_TRUE(testing::eventually([&] { return has(events_, "type-mode://started \"hold\""); }));
  // The release is told apart from auto-repeat first; rebinding before it
  // arrives would leave it unmatched.
  EXPECT_TRUE(testing::eventually([&] { return has(events_, "type-mode://stopped \"hold\""); }));

  ASSERT_TRUE(keys.update_hotkey("type_mode", "Ctrl+Alt+J"));
  ASSERT_TRUE(xdotool("key ctrl+alt+j"));
  EXPECT_TRUE(testing::eventually([&] { return events_.events().size() >= 4; }));
  // The old keys are free again: another application can have them.
  EXPECT_TRUE((*other)->grab({pal::kKeyControl | pal::kKeyShift, 'l'}));
}

TEST_F(X11Desktop, ABareFunctionKeyIsSeenByTheTap) {
  Hotkeys& keys = make(services());
  ASSERT_TRUE(keys.update_hotkey("type_mode", "F5"));
  ASSERT_TRUE(keys.update_hotkey("hands_free", "F6"));
  ASSERT_TRUE(keys.start_event_tap());
  EXPECT_EQ(keys.start_event_tap().error(), "cgeventtap: tap already running");
  ASSERT_TRUE(xdotool("key F5"));
  EXPECT_TRUE(testing::eventually([&] { return has(events_, "type-mode://stopped \"F5\""); }));
  EXPECT_TRUE(has(events_, "type-mode://started \"F5\""));
  ASSERT_TRUE(xdotool("key F6 F6"));
  EXPECT_TRUE(testing::eventually([&] {
    return std::ranges::count(events_.events(), std::string("hotkey://hands-free-toggle \"cgeventtap\"")) == 2;
  }));
  ASSERT_TRUE(xdotool("key shift+F5"));  // not the binding
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(std::ranges::count(events_.events(), std::string("type-mode://started \"F5\"")), 1);
}

TEST_F(X11Desktop, KeysNoGrabCanHoldAreServedByTheFallbackMonitor) {
  auto other = pal::open_x11_key_grabber([](const pal::KeyChord&, bool) {});
  ASSERT_TRUE(other) << other.error();
  ASSERT_TRUE((*other)->grab({pal::kKeyControl | pal::kKeyAlt, 'k'}));
  Hotkeys& keys = make(services());
  ASSERT_TRUE(keys.update_hotkey("hands_free", "Control+Option+K"));
  ASSERT_EQ(keys.fallback_bindings().bindings().size(), 1u);
  ASSERT_TRUE(keys.start_key_monitors());
  ASSERT_TRUE(xdotool("key ctrl+alt+k"));
  EXPECT_TRUE(testing::eventually([&] { return has(events_, "hotkey://hands-free-toggle \"nsevent\""); }));
  ASSERT_TRUE(xdotool("key ctrl+alt+shift+k"));  // an extra Shift: no match
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events_.events().size(), 1u);
}

TEST_F(X11Desktop, HoldingTheRightSuperKeyDictatesUntilItIsReleased) {
  Hotkeys& keys = make(services());
  ASSERT_TRUE(keys.set_cmd_hold_binding("right", "type_mode"));
  auto monitors = keys.start_key_monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_TRUE(xdotool("keydown Super_R sleep 0.4 keyup Super_R"));
  EXPECT_TRUE(testing::eventually([&] { return has(events_, "type-mode://stopped \"rcmd-hold\""); }));
  EXPECT_EQ(events_.events().front(), "type-mode://started \"rcmd-hold\"");
}

TEST_F(X11Desktop, PastingPutsTheTextIntoTheFocusedEntryAndGivesTheClipboardBack) {
  GtkEntry* target = entry();
  ASSERT_NE(target, nullptr);
  gtk_entry_set_text(target, "");
  auto other = pal::open_x11_clipboard();  // another application's copy
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->write_text("前のテキスト"));
  Paster paster;
  auto pasted = pumped(std::async(std::launch::async, [&] { return paster.paste_text_at_cursor("貼り付け Quil"); }));
  ASSERT_TRUE(pasted) << pasted.error().message();
  pump_for(100ms);
  EXPECT_STREQ(gtk_entry_get_text(target), "貼り付け Quil");
  auto now = pumped(std::async(std::launch::async, [&] { return (*other)->read_text(); }));
  ASSERT_TRUE(now) << now.error();
  EXPECT_EQ(*now, std::optional<std::string>("前のテキスト"));
}

TEST_F(X11Desktop, SelectionCaptureReadsTheSelectedTextAndGivesTheClipboardBack) {
  GtkEntry* target = entry();
  ASSERT_NE(target, nullptr);
  auto other = pal::open_x11_clipboard();
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->write_text("前のテキスト"));
  Paster paster;

  gtk_entry_set_text(target, "  選択した文  ");
  gtk_editable_select_region(GTK_EDITABLE(target), 0, -1);
  auto selected = pumped(std::async(std::launch::async, [&] { return paster.get_selected_text(); }));
  ASSERT_TRUE(selected) << selected.error().message();
  EXPECT_EQ(*selected, std::optional<std::string>("  選択した文  "));
  EXPECT_EQ(pumped(std::async(std::launch::async, [&] { return (*other)->read_text(); })).value_or(std::nullopt),
            std::optional<std::string>("前のテキスト"));

  gtk_editable_select_region(GTK_EDITABLE(target), 0, 0);  // nothing selected
  auto none = pumped(std::async(std::launch::async, [&] { return paster.get_selected_text(); }));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(pumped(std::async(std::launch::async, [&] { return (*other)->read_text(); })).value_or(std::nullopt),
            std::optional<std::string>("前のテキスト"));
}

TEST_F(X11Desktop, AFailedKeyPressStillGivesTheClipboardBack) {
  auto other = pal::open_x11_clipboard();
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->write_text("前のテキスト"));
  Paster paster({.open_keys = []() -> std::expected<std::unique_ptr<pal::KeySender>, std::string> {
    return std::make_unique<XTestlessKeys>();
  }});
  auto pasted = paster.paste_text_at_cursor("消えるはずのテキスト");
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error().message(), "key simulation failed: the X server has no XTest extension");
  EXPECT_EQ(command_error(pasted.error()), (CommandError{ErrorKind::Other, pasted.error().message()}))
      << "a key sender that was opened failed: the desktop gives one";
  EXPECT_EQ((*other)->read_text().value_or(std::nullopt), std::optional<std::string>("前のテキスト"));
  auto selected = paster.get_selected_text();
  ASSERT_FALSE(selected);
  EXPECT_EQ((*other)->read_text().value_or(std::nullopt), std::optional<std::string>("前のテキスト"));
}

enum class ClipboardUse { Paste, Capture, WriteRefused, KeysRefused };

struct ClipboardRestoreCase {
  const char* held_name;
  const std::vector<HeldClipboardForm>* held;
  ClipboardUse use;
};

// Whatever the clipboard held (text, an image large enough to come in
// pieces, a file manager's file list, nothing) comes back with every
// target and byte, after a paste, a capture, and each failure.
TEST_F(X11Desktop, PasteAndCaptureGiveBackEveryFormTheClipboardHeld) {
  GtkEntry* target = entry();
  ASSERT_NE(target, nullptr);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::mt19937 random(7);
  while (png.size() < 300 * 1024) png += static_cast<char>(random());
  const std::vector<HeldClipboardForm> text = {{"UTF8_STRING", "前のテキスト"},
                                               {"TEXT", "前のテキスト"},
                                               {"text/plain;charset=utf-8", "前のテキスト"},
                                               {"STRING", "plain"}};
  const std::vector<HeldClipboardForm> image = {{"image/png", png}, {"image/x-quil-note", std::string("a\0b", 3)}};
  const std::vector<HeldClipboardForm> files = {
      {"x-special/gnome-copied-files", "copy\nfile:///home/u/a.txt\nfile:///home/u/b%20c.pdf"},
      {"text/uri-list", "file:///home/u/a.txt\r\nfile:///home/u/b%20c.pdf\r\n"},
      {"UTF8_STRING", "/home/u/a.txt\n/home/u/b c.pdf"},
      {"text/plain;charset=utf-8", "/home/u/a.txt\n/home/u/b c.pdf"}};
  const std::vector<HeldClipboardForm> nothing;
  std::vector<ClipboardRestoreCase> cases;
  for (auto [name, held] : {std::pair{"text", &text}, {"image", &image}, {"files", &files}, {"nothing", &nothing}}) {
    for (ClipboardUse use : {ClipboardUse::Paste, ClipboardUse::Capture, ClipboardUse::WriteRefused,
                             ClipboardUse::KeysRefused}) {
      cases.push_back({name, held, use});
    }
  }
  for (const ClipboardRestoreCase& c : cases) {
    SCOPED_TRACE(std::string(c.held_name) + " / use " + std::to_string(static_cast<int>(c.use)));
    if (c.held->empty()) {
      ASSERT_TRUE(keeper_->clear());
    } else {
      hold_with_gtk(*c.held);
    }
    std::vector<std::string> wanted;
    for (const auto& form : *c.held) wanted.push_back(form.target);
    const SeenClipboard before = read_with_gtk(wanted);
    ASSERT_EQ(before.forms.size(), c.held->size());
    ASSERT_EQ(before.targets.empty(), c.held->empty());

    PasteServices services;
    if (c.use == ClipboardUse::WriteRefused) {
      services.open_clipboard = []() -> std::expected<std::unique_ptr<pal::Clipboard>, std::string> {
        auto real = pal::open_x11_clipboard();
        if (!real) return std::unexpected(real.error());
        return std::make_unique<WriteRefusingClipboard>(std::move(*real));
      };
    }
    if (c.use == ClipboardUse::KeysRefused) {
      services.open_keys = []() -> std::expected<std::unique_ptr<pal::KeySender>, std::string> {
        return std::make_unique<XTestlessKeys>();
      };
    }
    Paster paster(std::move(services));
    if (c.use == ClipboardUse::Capture) {
      gtk_entry_set_text(target, "選択した文");
      gtk_editable_select_region(GTK_EDITABLE(target), 0, -1);
      auto selected = pumped(std::async(std::launch::async, [&] { return paster.get_selected_text(); }));
      ASSERT_TRUE(selected) << selected.error().message();
      EXPECT_EQ(*selected, std::optional<std::string>("選択した文"));
    } else {
      gtk_entry_set_text(target, "");
      auto pasted = pumped(std::async(std::launch::async, [&] { return paster.paste_text_at_cursor("貼り付け Quil"); }));
      switch (c.use) {
        case ClipboardUse::Paste:
          ASSERT_TRUE(pasted) << pasted.error().message();
          pump_for(50ms);
          EXPECT_STREQ(gtk_entry_get_text(target), "貼り付け Quil");
          break;
        case ClipboardUse::WriteRefused:
          EXPECT_EQ(pasted.error().message(), "clipboard write failed: could not take the clipboard");
          break;
        default:
          EXPECT_EQ(pasted.error().message(), "key simulation failed: the X server has no XTest extension");
          break;
      }
    }
    // Read while the paster lives: its connection holds what it gave back.
    pump_for(50ms);
    EXPECT_EQ(read_with_gtk(wanted), before);
  }
}

TEST_F(X11Desktop, AFormThatCouldNotBeSavedIsNamedInTheLogNotClaimedRestored) {
  GtkEntry* target = entry();
  ASSERT_NE(target, nullptr);
  gtk_entry_set_text(target, "");
  const std::vector<HeldClipboardForm> held = {{"UTF8_STRING", "前のテキスト"}, {"image/x-slow", "never saved"}};
  hold_with_gtk(held);
  testing::LogCapture log;
  Paster paster;
  auto pasted = pumped(std::async(std::launch::async, [&] { return paster.paste_text_at_cursor("貼り付け"); }));
  ASSERT_TRUE(pasted) << pasted.error().message();
  EXPECT_TRUE(log.has("info pasted 4 characters at cursor (clipboard partly restored)")) << log.text();
  EXPECT_TRUE(log.has("warning clipboard: the previous content was given back without image/x-slow (clipboard read "
                      "timed out)"))
      << log.text();
  EXPECT_FALSE(log.contains("(clipboard restored)"));
  // What was saved is back; the late form is listed, as it was, but gone.
  const SeenClipboard after = read_with_gtk({"UTF8_STRING", "image/x-slow"});
  EXPECT_EQ(after.forms.at("UTF8_STRING").second, "前のテキスト");
  EXPECT_EQ(after.forms.count("image/x-slow"), 0u);
  EXPECT_NE(std::ranges::find(after.targets, "image/x-slow"), after.targets.end());
}

// An older version stored any keys; a bare letter grabbed at start took
// that key from every application, so typing "banana" asked three times.
TEST_F(X11Desktop, AStoredBareLetterIsNotGrabbedAndTypingItReachesTheApplication) {
  GtkEntry* target = entry();
  ASSERT_NE(target, nullptr);
  gtk_entry_set_text(target, "");
  testing::TempDir dir;
  auto conn = testing::open_store(dir.path());
  ASSERT_TRUE(audit::create_audit_table(conn));
  testing::exec(conn, "INSERT INTO preferences (key, value) VALUES ('hotkey_voice_ask_accelerator', '\"A\"')");
  db::DbState db(std::move(conn));
  std::atomic<int> asks = 0;
  auto s = services();
  s.db = &db;
  s.voice_ask_start = [&] {
    ++asks;
    return HotkeyServices::Outcome();
  };
  Hotkeys& keys = make(std::move(s));
  ASSERT_TRUE(keys.register_hotkeys());
  keys.restore_hotkey_bindings();
  ASSERT_TRUE(keys.start_key_monitors());
  EXPECT_EQ(keys.hotkey_config()["voice_ask"], "CommandOrControl+Shift+A");

  ASSERT_TRUE(xdotool("type --delay 20 banana"));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::string_view(gtk_entry_get_text(target)) != "banana" && std::chrono::steady_clock::now() < deadline) {
    pump_for(10ms);
  }
  EXPECT_STREQ(gtk_entry_get_text(target), "banana");
  EXPECT_EQ(asks, 0);
}

TEST(HotkeysWithoutX11, RegistrationAndPastingAnswerThatAnX11SessionIsNeeded) {
  testing::ScopedEnv env;
  env.unset("DISPLAY");
  Hotkeys keys{HotkeyServices{}};
  EXPECT_EQ(keys.register_hotkeys().error(),
            "failed to register global shortcut plugin: global shortcuts need an X11 session (DISPLAY is not set)");
  EXPECT_EQ(keys.start_key_monitors().error(), "global shortcuts need an X11 session (DISPLAY is not set)");
  Paster paster;
  EXPECT_FALSE(paster.can_send_keys());
  EXPECT_EQ(command_error(paster.paste_text_at_cursor("x").error()),
            (CommandError{ErrorKind::NotConfigured,
                          "clipboard access failed: global shortcuts need an X11 session (DISPLAY is not set)", "unavailable"}));
}

}  // namespace
}  // namespace quil::hotkeys
