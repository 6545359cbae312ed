// The GTK dialogs on a private X server: the calling task waits while the
// main thread shows the dialog, and gets the user's answer. The test plays
// the user from a timer on the main loop.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <future>
#include <thread>

#include "pal/dialogs.hpp"
#include "shell/core.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace quil::shell {
namespace {

using pal::MessageButtons;
using pal::MessageDialog;
using pal::MessageKind;
using pal::OpenDialog;
using pal::SaveDialog;

// What the simulated user does with each dialog on screen, every 20 ms
// until it is gone (a file chooser may hold back an answer until it has
// read its folder).
struct User {
  std::function<void(GtkWindow*)> act;
};

gboolean look_for_dialog(gpointer data) {
  auto* user = static_cast<User*>(data);
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w != nullptr; w = w->next) {
    auto* window = static_cast<GtkWindow*>(w->data);
    if (gtk_widget_get_visible(GTK_WIDGET(window)) && GTK_IS_DIALOG(window)) user->act(window);
  }
  g_list_free(windows);
  return G_SOURCE_CONTINUE;
}

// Runs the main loop until the task's answer is there.
template <class T>
T answer_of(std::future<T>& task, User& user) {
  guint timer = g_timeout_add(20, look_for_dialog, &user);
  while (task.wait_for(std::chrono::seconds(0)) != std::future_status::ready) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(timer);
  return task.get();
}

std::string message_text(GtkWindow* dialog) {
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

std::string button_label(GtkWindow* dialog, GtkResponseType response) {
  GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
  return button != nullptr ? gtk_button_get_label(GTK_BUTTON(button)) : "";
}

// GTK opens its display once per process and keeps it to the end, so the
// server lives as long as the process: a repeated run finds it still there.
const quil::testing::Xvfb& process_server() {
  static const quil::testing::Xvfb server;
  return server;
}

TEST(GtkDialogs, AnswersComeBackToTheCallingTask) {
  if (!quil::testing::Xvfb::installed()) GTEST_SKIP() << "Xvfb is not installed";
  const quil::testing::Xvfb& server = process_server();
  ASSERT_FALSE(server.display().empty());
  quil::testing::ScopedEnv env;
  env.set("DISPLAY", server.display());
  env.set("GDK_BACKEND", "x11");
  env.set("NO_AT_BRIDGE", "1");
  env.set("GSETTINGS_BACKEND", "memory");
  env.set("GTK_USE_PORTAL", "0");
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

  App app;
  app.set_main_executor(
      [](std::function<void()> f) {
        g_main_context_invoke(
            nullptr,
            [](gpointer data) {
              std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(data));
              (*f)();
              return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(f)));
      },
      std::this_thread::get_id());
  auto dialogs = pal::make_gtk_dialogs({.is_current = [&app] { return app.on_main_thread(); },
                                        .post = [&app](std::function<void()> f) { app.post_main(std::move(f)); }});

  EXPECT_EQ(dialogs->message(MessageDialog{.message = "x"}).error(), "dialogs cannot be shown from the main thread");

  {
    SCOPED_TRACE("message");
    std::string seen, ok_label;
    User user{[&](GtkWindow* dialog) {
      seen = message_text(dialog);
      ok_label = button_label(dialog, GTK_RESPONSE_OK);
      gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    }};
    auto task = std::async(std::launch::async, [&] {
      return dialogs->message(MessageDialog{.message = "削除しますか？\n元に戻せません",
                                            .title = "Quil",
                                            .kind = MessageKind::Warning,
                                            .buttons = MessageButtons::OkCancel,
                                            .ok_label = "削除"});
    });
    auto answer = answer_of(task, user);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "Ok");
    EXPECT_EQ(seen, "削除しますか？\n元に戻せません");
    EXPECT_EQ(ok_label, "削除");
  }
  {
    SCOPED_TRACE("message closed without a button");
    User user{[](GtkWindow* dialog) { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT); }};
    auto task = std::async(std::launch::async, [&] {
      return dialogs->message(MessageDialog{.message = "続けますか？", .buttons = MessageButtons::YesNo});
    });
    EXPECT_EQ(answer_of(task, user), "No");
  }

  quil::testing::TempDir folder;
  {
    SCOPED_TRACE("save with a suggested path");
    User user{[](GtkWindow* dialog) { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT); }};
    auto suggested = (folder.path() / "議事録.md").string();
    auto task = std::async(std::launch::async, [&] {
      return dialogs->save(SaveDialog{.title = "保存", .default_path = suggested, .filters = {{"Markdown", {"md"}}}});
    });
    auto answer = answer_of(task, user);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, suggested);
  }
  {
    SCOPED_TRACE("open, cancelled");
    User user{[](GtkWindow* dialog) { gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL); }};
    auto task = std::async(std::launch::async, [&] {
      return dialogs->open(OpenDialog{.default_path = folder.path().string(), .multiple = true});
    });
    auto answer = answer_of(task, user);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(answer->empty());
  }
}

}  // namespace
}  // namespace quil::shell
