#include "tray/status_notifier.hpp"

#include <fstream>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "pal/lazy_library.hpp"
#include "shell/assets.hpp"
#include "util/log.hpp"
#include "util/private_files.hpp"

namespace quil::tray {
namespace {

// GTK and the indicator library are opened when the tray is made: the
// desktop loads GTK anyway, the rest of the program never does.
#define QUIL_TRAY_CALLS(X) \
  X(app_indicator_new_with_path) \
  X(app_indicator_set_icon_full) \
  X(app_indicator_set_label) \
  X(app_indicator_set_menu) \
  X(app_indicator_set_secondary_activate_target) \
  X(app_indicator_set_status) \
  X(app_indicator_set_title) \
  X(gdk_device_get_position) \
  X(gdk_display_get_default) \
  X(gdk_display_get_default_seat) \
  X(gdk_seat_get_pointer) \
  X(gtk_check_menu_item_get_type) \
  X(gtk_check_menu_item_new_with_label) \
  X(gtk_check_menu_item_set_active) \
  X(gtk_menu_get_type) \
  X(gtk_menu_item_get_type) \
  X(gtk_menu_item_new_with_label) \
  X(gtk_menu_item_set_submenu) \
  X(gtk_menu_new) \
  X(gtk_menu_shell_append) \
  X(gtk_menu_shell_get_type) \
  X(gtk_separator_menu_item_new) \
  X(gtk_widget_hide) \
  X(gtk_widget_set_sensitive) \
  X(gtk_widget_show_all)
QUIL_LAZY_LIBRARY(TrayCalls, QUIL_TRAY_CALLS, "libayatana-appindicator3.so.1", "libgtk-3.so.0")
#define app_indicator_new_with_path (TrayCalls_load()->app_indicator_new_with_path)
#define app_indicator_set_icon_full (TrayCalls_load()->app_indicator_set_icon_full)
#define app_indicator_set_label (TrayCalls_load()->app_indicator_set_label)
#define app_indicator_set_menu (TrayCalls_load()->app_indicator_set_menu)
#define app_indicator_set_secondary_activate_target (TrayCalls_load()->app_indicator_set_secondary_activate_target)
#define app_indicator_set_status (TrayCalls_load()->app_indicator_set_status)
#define app_indicator_set_title (TrayCalls_load()->app_indicator_set_title)
#define gdk_device_get_position (TrayCalls_load()->gdk_device_get_position)
#define gdk_display_get_default (TrayCalls_load()->gdk_display_get_default)
#define gdk_display_get_default_seat (TrayCalls_load()->gdk_display_get_default_seat)
#define gdk_seat_get_pointer (TrayCalls_load()->gdk_seat_get_pointer)
#define gtk_check_menu_item_get_type (TrayCalls_load()->gtk_check_menu_item_get_type)
#define gtk_check_menu_item_new_with_label (TrayCalls_load()->gtk_check_menu_item_new_with_label)
#define gtk_check_menu_item_set_active (TrayCalls_load()->gtk_check_menu_item_set_active)
#define gtk_menu_get_type (TrayCalls_load()->gtk_menu_get_type)
#define gtk_menu_item_get_type (TrayCalls_load()->gtk_menu_item_get_type)
#define gtk_menu_item_new_with_label (TrayCalls_load()->gtk_menu_item_new_with_label)
#define gtk_menu_item_set_submenu (TrayCalls_load()->gtk_menu_item_set_submenu)
#define gtk_menu_new (TrayCalls_load()->gtk_menu_new)
#define gtk_menu_shell_append (TrayCalls_load()->gtk_menu_shell_append)
#define gtk_menu_shell_get_type (TrayCalls_load()->gtk_menu_shell_get_type)
#define gtk_separator_menu_item_new (TrayCalls_load()->gtk_separator_menu_item_new)
#define gtk_widget_hide (TrayCalls_load()->gtk_widget_hide)
#define gtk_widget_set_sensitive (TrayCalls_load()->gtk_widget_set_sensitive)
#define gtk_widget_show_all (TrayCalls_load()->gtk_widget_show_all)

constexpr const char* kIdleIcon = "quil-tray-idle";
constexpr const char* kRecordingIcon = "quil-tray-recording";
constexpr const char* kRecordingSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"22\" height=\"22\" viewBox=\"0 0 22 22\">"
    "<circle cx=\"11\" cy=\"11\" r=\"8\" fill=\"#e5484d\"/></svg>\n";
constexpr const char* kIdFlag = "quil-menu-id";

auto sni_log() { return util::logger("quil::tray::menu"); }

void write_icon(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class StatusNotifierView final : public TrayIconView {
 public:
  StatusNotifierView(const std::filesystem::path& icon_dir, StatusNotifierHandlers handlers)
      : handlers_(std::move(handlers)) {
    std::error_code ec;
    std::filesystem::create_directories(icon_dir, ec);
    (void)util::restrict_to_owner(icon_dir);
    auto idle = shell::embedded_assets()("/icon.svg");
    write_icon(icon_dir / (std::string(kIdleIcon) + ".svg"), idle ? std::string_view(idle->body) : kRecordingSvg);
    write_icon(icon_dir / (std::string(kRecordingIcon) + ".svg"), kRecordingSvg);
    indicator_ = app_indicator_new_with_path(std::string(kTrayId).c_str(), kIdleIcon,
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
    app_indicator_set_title(indicator_, "Quil");
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(&StatusNotifierView::on_connection),
                     this);
    set_menu({});
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  ~StatusNotifierView() override {
    g_signal_handlers_disconnect_by_data(indicator_, this);
    g_object_unref(indicator_);
  }

  void set_menu(const std::vector<MenuEntry>& entries) override {
    // The old target goes with the old menu.
    app_indicator_set_secondary_activate_target(indicator_, nullptr);
    GtkWidget* menu = gtk_menu_new();
    fill(GTK_MENU_SHELL(menu), entries);
    // The middle click's target: the pop-up, not shown as an entry.
    GtkWidget* popup = gtk_menu_item_new_with_label("Quil");
    g_signal_connect(popup, "activate", G_CALLBACK(&StatusNotifierView::on_popup), this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), popup);
    gtk_widget_show_all(menu);
    gtk_widget_hide(popup);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(indicator_, popup);
  }

  void set_title(const std::string& title) override { app_indicator_set_label(indicator_, title.c_str(), ""); }

  void set_look(bool recording, std::string_view tooltip) override {
    std::string text(tooltip);
    app_indicator_set_icon_full(indicator_, recording ? kRecordingIcon : kIdleIcon, text.c_str());
    app_indicator_set_title(indicator_, text.c_str());
  }

  bool shown() const override { return connected_; }

 private:
  void fill(GtkMenuShell* shell, const std::vector<MenuEntry>& entries) {
    for (const auto& e : entries) {
      GtkWidget* widget = nullptr;
      switch (e.kind) {
        case MenuEntry::Kind::Separator: widget = gtk_separator_menu_item_new(); break;
        case MenuEntry::Kind::Check:
          widget = gtk_check_menu_item_new_with_label(e.label.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), e.checked);
          break;
        case MenuEntry::Kind::Submenu: {
          widget = gtk_menu_item_new_with_label(e.label.c_str());
          GtkWidget* sub = gtk_menu_new();
          fill(GTK_MENU_SHELL(sub), e.children);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
          break;
        }
        case MenuEntry::Kind::Disabled:
        case MenuEntry::Kind::Item:
          widget = gtk_menu_item_new_with_label(e.label.c_str());
          gtk_widget_set_sensitive(widget, e.kind == MenuEntry::Kind::Item);
          break;
      }
      if (!e.id.empty() && e.kind != MenuEntry::Kind::Disabled) {
        // Connected after the check state is set, so building fires nothing.
        g_object_set_data_full(G_OBJECT(widget), kIdFlag, g_strdup(e.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(&StatusNotifierView::on_activate), this);
      }
      gtk_menu_shell_append(shell, widget);
    }
  }

  static void on_activate(GtkMenuItem* item, gpointer self) {
    auto* view = static_cast<StatusNotifierView*>(self);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdFlag));
    if (id == nullptr || !view->handlers_.on_entry) return;
    try {
      view->handlers_.on_entry(id);
    } catch (const std::exception& e) {
      sni_log()->error("tray: menu entry {} failed: {}", id, e.what());
    }
  }

  static void on_popup(GtkMenuItem*, gpointer self) {
    auto* view = static_cast<StatusNotifierView*>(self);
    if (!view->handlers_.on_popup) return;
    std::optional<std::pair<double, double>> pointer;
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* device = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (device != nullptr) {
      int x = 0, y = 0;
      gdk_device_get_position(device, nullptr, &x, &y);
      pointer = std::pair<double, double>(x, y);
    }
    view->handlers_.on_popup(pointer);
  }

  static void on_connection(AppIndicator*, gboolean connected, gpointer self) {
    static_cast<StatusNotifierView*>(self)->connected_ = connected;
    sni_log()->info("tray: {}", connected ? "shown by the desktop's tray" : "no tray on the desktop shows the icon");
  }

  StatusNotifierHandlers handlers_;
  AppIndicator* indicator_ = nullptr;
  bool connected_ = false;
};

}  // namespace

std::shared_ptr<TrayIconView> make_status_notifier_view(const std::filesystem::path& icon_dir,
                                                        StatusNotifierHandlers handlers) {
  if (const auto& lib = TrayCalls_load(); !lib) {
    sni_log()->warn("tray: the status notifier is unavailable: {}", lib.error());
    return nullptr;
  }
  if (gdk_display_get_default() == nullptr) return nullptr;
  return std::make_shared<StatusNotifierView>(icon_dir, std::move(handlers));
}

}  // namespace quil::tray
