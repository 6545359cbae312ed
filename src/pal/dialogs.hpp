// Native dialogs for the pages: a message box, and file pickers to open and
// to save. The product shows GTK dialogs; without a display every dialog
// fails with kDialogsNeedDisplay.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quil::pal {

inline constexpr std::string_view kDialogsNeedDisplay = "dialogs are not available without a display";

enum class MessageKind { Info, Warning, Error };
enum class MessageButtons { Ok, OkCancel, YesNo, YesNoCancel };

struct MessageDialog {
  std::string message;
  std::optional<std::string> title;
  MessageKind kind = MessageKind::Info;
  MessageButtons buttons = MessageButtons::Ok;
  std::optional<std::string> ok_label;  // replaces the text of the OK button
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
};

struct OpenDialog {
  std::optional<std::string> title;
  std::optional<std::string> default_path;  // a folder to start in, or a file to select
  bool multiple = false;
  bool directory = false;
  std::vector<FileFilter> filters;
};

struct SaveDialog {
  std::optional<std::string> title;
  std::optional<std::string> default_path;  // a folder, or a suggested file path
  std::vector<FileFilter> filters;
};

// Each operation shows a modal dialog and waits for the user, so it blocks:
// call it from the task runtime, never from the main thread.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The button chosen: "Ok", "Cancel", "Yes" or "No". Closing the dialog
  // counts as "Cancel" ("No" for YesNo, "Ok" for a lone OK button).
  virtual std::expected<std::string, std::string> message(const MessageDialog& dialog) = 0;
  // The chosen paths; empty when the user cancelled.
  virtual std::expected<std::vector<std::string>, std::string> open(const OpenDialog& dialog) = 0;
  // The chosen path; nullopt when the user cancelled.
  virtual std::expected<std::optional<std::string>, std::string> save(const SaveDialog& dialog) = 0;
};

// Every operation fails with kDialogsNeedDisplay; but when open_answer is
// not empty, the open dialog answers those paths, as a user picking them
// would (automation of a headless run).
std::shared_ptr<Dialogs> make_headless_dialogs(std::vector<std::string> open_answer = {});

// The thread that owns the windows (the GTK host's main loop), as the
// window shell lends it: whether the caller runs on it, and a way to run a
// function there later. A function the thread will never run is dropped.
struct MainThread {
  std::function<bool()> is_current;
  std::function<void(std::function<void()>)> post;
};

// GTK dialogs, built and shown on the main thread while the caller waits.
// Without a GDK display they fail like the headless ones. Must not be
// called on the main thread: that call fails at once.
std::shared_ptr<Dialogs> make_gtk_dialogs(MainThread main_thread);

}  // namespace quil::pal
