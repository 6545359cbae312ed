// make_gtk_dialogs: GTK 3 dialogs. Only this file sees GTK's headers.
//
// Each dialog is built on the main thread and run there with GTK's own
// modal loop (gtk_dialog_run, gtk_native_dialog_run), which keeps the rest
// of the application responsive; the calling task waits for the answer.
#include <gtk/gtk.h>

#include <future>

#include "pal/dialogs.hpp"
#include "pal/lazy_library.hpp"
#include "util/file_names.hpp"
#include "util/utf8.hpp"

namespace quil::pal {
namespace {

// GTK is opened by the first dialog (the desktop has it loaded already).
// GtkNativeDialog's cast helper is an inline function of GTK's header that
// would bind GTK at link time, so the dialogs cast it plainly.
#define QUIL_DIALOG_CALLS(X) \
  X(gdk_display_get_default) \
  X(gtk_dialog_add_button) \
  X(gtk_dialog_get_type) \
  X(gtk_dialog_run) \
  X(gtk_file_chooser_add_filter) \
  X(gtk_file_chooser_get_filename) \
  X(gtk_file_chooser_get_filenames) \
  X(gtk_file_chooser_get_type) \
  X(gtk_file_chooser_native_new) \
  X(gtk_file_chooser_set_current_folder) \
  X(gtk_file_chooser_set_current_name) \
  X(gtk_file_chooser_set_do_overwrite_confirmation) \
  X(gtk_file_chooser_set_filename) \
  X(gtk_file_chooser_set_select_multiple) \
  X(gtk_file_filter_add_pattern) \
  X(gtk_file_filter_new) \
  X(gtk_file_filter_set_name) \
  X(gtk_message_dialog_new) \
  X(gtk_native_dialog_run) \
  X(gtk_widget_destroy) \
  X(gtk_window_get_type) \
  X(gtk_window_set_keep_above) \
  X(gtk_window_set_position) \
  X(gtk_window_set_title)
QUIL_LAZY_LIBRARY(DialogCalls, QUIL_DIALOG_CALLS, "libgtk-3.so.0")
#define gdk_display_get_default (DialogCalls_load()->gdk_display_get_default)
#define gtk_dialog_add_button (DialogCalls_load()->gtk_dialog_add_button)
#define gtk_dialog_get_type (DialogCalls_load()->gtk_dialog_get_type)
#define gtk_dialog_run (DialogCalls_load()->gtk_dialog_run)
#define gtk_file_chooser_add_filter (DialogCalls_load()->gtk_file_chooser_add_filter)
#define gtk_file_chooser_get_filename (DialogCalls_load()->gtk_file_chooser_get_filename)
#define gtk_file_chooser_get_filenames (DialogCalls_load()->gtk_file_chooser_get_filenames)
#define gtk_file_chooser_get_type (DialogCalls_load()->gtk_file_chooser_get_type)
#define gtk_file_chooser_native_new (DialogCalls_load()->gtk_file_chooser_native_new)
#define gtk_file_chooser_set_current_folder (DialogCalls_load()->gtk_file_chooser_set_current_folder)
#define gtk_file_chooser_set_current_name (DialogCalls_load()->gtk_file_chooser_set_current_name)
#define gtk_file_chooser_set_do_overwrite_confirmation (DialogCalls_load()->gtk_file_chooser_set_do_overwrite_confirmation)
#define gtk_file_chooser_set_filename (DialogCalls_load()->gtk_file_chooser_set_filename)
#define gtk_file_chooser_set_select_multiple (DialogCalls_load()->gtk_file_chooser_set_select_multiple)
#define gtk_file_filter_add_pattern (DialogCalls_load()->gtk_file_filter_add_pattern)
#define gtk_file_filter_new (DialogCalls_load()->gtk_file_filter_new)
#define gtk_file_filter_set_name (DialogCalls_load()->gtk_file_filter_set_name)
#define gtk_message_dialog_new (DialogCalls_load()->gtk_message_dialog_new)
#define gtk_native_dialog_run (DialogCalls_load()->gtk_native_dialog_run)
#define gtk_widget_destroy (DialogCalls_load()->gtk_widget_destroy)
#define gtk_window_get_type (DialogCalls_load()->gtk_window_get_type)
#define gtk_window_set_keep_above (DialogCalls_load()->gtk_window_set_keep_above)
#define gtk_window_set_position (DialogCalls_load()->gtk_window_set_position)
#define gtk_window_set_title (DialogCalls_load()->gtk_window_set_title)

template <class T>
using Result = std::expected<T, std::string>;

// GTK's own translation of a stock button label ("_Cancel" → "キャンセル(_C)").
const char* gtk_label(const char* label) { return g_dgettext("gtk30", label); }

std::string utf8(std::string_view s) { return util::utf8_sanitize(s); }

template <class T, class F>
Result<T> run_on_main(const MainThread& main, F show) {
  if (main.is_current()) return std::unexpected(std::string("dialogs cannot be shown from the main thread"));
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto answer = promise->get_future();
  main.post([promise, show = std::move(show)] {
    if (const auto& lib = DialogCalls_load(); !lib) {
      promise->set_value(std::unexpected("dialogs are unavailable: " + lib.error()));
      return;
    }
    if (gdk_display_get_default() == nullptr) {
      promise->set_value(std::unexpected(std::string(kDialogsNeedDisplay)));
      return;
    }
    promise->set_value(show());
  });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return std::unexpected(std::string("the dialog was closed with the application"));
  }
}

std::string message_answer(MessageButtons buttons, gint response) {
  switch (response) {
    case GTK_RESPONSE_OK: return "Ok";
    case GTK_RESPONSE_CANCEL: return "Cancel";
    case GTK_RESPONSE_YES: return "Yes";
    case GTK_RESPONSE_NO: return "No";
    default: break;  // closed without a button
  }
  switch (buttons) {
    case MessageButtons::Ok: return "Ok";
    case MessageButtons::YesNo: return "No";
    default: return "Cancel";
  }
}

Result<std::string> show_message(const MessageDialog& d) {
  GtkMessageType type = d.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                        : d.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                         : GTK_MESSAGE_INFO;
  std::string text = utf8(d.message);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", text.c_str());
  if (d.title) gtk_window_set_title(GTK_WINDOW(dialog), utf8(*d.title).c_str());
  std::string ok = d.ok_label ? utf8(*d.ok_label) : gtk_label("_OK");
  auto add = [&](const char* label, GtkResponseType response) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), label, response);
  };
  switch (d.buttons) {
    case MessageButtons::Ok: add(ok.c_str(), GTK_RESPONSE_OK); break;
    case MessageButtons::OkCancel:
      add(gtk_label("_Cancel"), GTK_RESPONSE_CANCEL);
      add(ok.c_str(), GTK_RESPONSE_OK);
      break;
    case MessageButtons::YesNo:
      add(gtk_label("_No"), GTK_RESPONSE_NO);
      add(gtk_label("_Yes"), GTK_RESPONSE_YES);
      break;
    case MessageButtons::YesNoCancel:
      add(gtk_label("_Cancel"), GTK_RESPONSE_CANCEL);
      add(gtk_label("_No"), GTK_RESPONSE_NO);
      add(gtk_label("_Yes"), GTK_RESPONSE_YES);
      break;
  }
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return message_answer(d.buttons, response);
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, utf8(f.name).c_str());
    for (const auto& ext : f.extensions) {
      gtk_file_filter_add_pattern(filter, ext == "*" ? "*" : ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// A folder to start in, or a file to preselect (open) or suggest (save).
void apply_default_path(GtkFileChooser* chooser, const std::optional<std::string>& path, bool saving) {
  if (!path || path->empty()) return;
  if (g_file_test(path->c_str(), G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, path->c_str());
    return;
  }
  if (!saving) {
    gtk_file_chooser_set_filename(chooser, path->c_str());
    return;
  }
  gchar* folder = g_path_get_dirname(path->c_str());
  gchar* name = g_path_get_basename(path->c_str());
  if (g_file_test(folder, G_FILE_TEST_IS_DIR)) gtk_file_chooser_set_current_folder(chooser, folder);
  // The suggested name often comes from a meeting title: no control or
  // bidirectional character may disguise it.
  gtk_file_chooser_set_current_name(chooser, util::safe_file_name(name).c_str());
  g_free(folder);
  g_free(name);
}

std::vector<std::string> take_paths(GSList* files) {
  std::vector<std::string> out;
  for (GSList* f = files; f != nullptr; f = f->next) out.push_back(utf8(static_cast<const char*>(f->data)));
  g_slist_free_full(files, g_free);
  return out;
}

Result<std::vector<std::string>> show_open(const OpenDialog& d) {
  GtkFileChooserAction action = d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = d.title ? utf8(*d.title) : "";
  GtkFileChooserNative* native = gtk_file_chooser_native_new(title.c_str(), nullptr, action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_select_multiple(chooser, d.multiple);
  if (!d.directory) add_filters(chooser, d.filters);
  apply_default_path(chooser, d.default_path, false);
  std::vector<std::string> paths;
  if (gtk_native_dialog_run(reinterpret_cast<GtkNativeDialog*>(native)) == GTK_RESPONSE_ACCEPT) {
    paths = take_paths(gtk_file_chooser_get_filenames(chooser));
  }
  g_object_unref(native);
  return paths;
}

Result<std::optional<std::string>> show_save(const SaveDialog& d) {
  std::string title = d.title ? utf8(*d.title) : "";
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, d.filters);
  apply_default_path(chooser, d.default_path, true);
  std::optional<std::string> path;
  if (gtk_native_dialog_run(reinterpret_cast<GtkNativeDialog*>(native)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
      path = utf8(name);
      g_free(name);
    }
  }
  g_object_unref(native);
  return path;
}

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(MainThread main) : main_(std::move(main)) {}

  Result<std::string> message(const MessageDialog& dialog) override {
    return run_on_main<std::string>(main_, [dialog] { return show_message(dialog); });
  }
  Result<std::vector<std::string>> open(const OpenDialog& dialog) override {
    return run_on_main<std::vector<std::string>>(main_, [dialog] { return show_open(dialog); });
  }
  Result<std::optional<std::string>> save(const SaveDialog& dialog) override {
    return run_on_main<std::optional<std::string>>(main_, [dialog] { return show_save(dialog); });
  }

 private:
  MainThread main_;
};

}  // namespace

std::shared_ptr<Dialogs> make_gtk_dialogs(MainThread main_thread) {
  return std::make_shared<GtkDialogs>(std::move(main_thread));
}

}  // namespace quil::pal
