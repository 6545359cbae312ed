#include "shell/plugins.hpp"

#include <array>
#include <cstdlib>

#include "util/private_files.hpp"
#include "util/utf8.hpp"

namespace quil::shell {
namespace {

namespace fs = std::filesystem;
using pal::FileFilter;
using pal::MessageButtons;
using pal::MessageDialog;
using pal::MessageKind;
using pal::OpenDialog;
using pal::SaveDialog;

constexpr std::array<std::string_view, 4> kOpenableSchemes = {"http", "https", "mailto", "tel"};
constexpr std::string_view kAutostartFile = "com.quil.desktop.desktop";

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  return std::all_of(scheme.begin(), scheme.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

// Only links to the web, to mail and to the phone leave the application;
// anything else (file:, javascript:, data:, custom handlers) could run or
// reveal something on this machine.
std::expected<void, std::string> check_openable(std::string_view link) {
  auto colon = link.find(':');
  std::string_view scheme = link.substr(0, colon);
  if (colon == std::string_view::npos || !valid_scheme(scheme)) {
    return std::unexpected(std::string("shell open refused: not a link (only http, https, mailto and tel links open)"));
  }
  std::string lower = util::ascii_lower(scheme);
  if (std::find(kOpenableSchemes.begin(), kOpenableSchemes.end(), lower) == kOpenableSchemes.end()) {
    return std::unexpected(
        fmt::format("shell open refused: {} links are not allowed (only http, https, mailto and tel links open)", lower));
  }
  for (char ch : link) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return std::unexpected(std::string("shell open refused: the link holds control characters"));
  }
  return {};
}

std::string autostart_entry(const fs::path& program) {
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Version=1.0\n"
      "Name=Quil\n"
      "Exec={}\n"
      "Terminal=false\n",
      desktop_exec_argument(program.string()));
}

CommandResult null_or_error(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return OrderedJson(nullptr);
}

// ---- dialog arguments: the pages send the dialog plug-in's JSON shapes.

[[noreturn]] void bad_arg(std::string_view cmd, std::string_view key, std::string_view message) {
  throw ArgError{fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, message)};
}

// Reads the optional object "options" of an open or save call.
class Options {
 public:
  explicit Options(CallContext& c) : cmd_(c.command()) {
    auto options = c.arg<std::optional<nlohmann::json>>("options");
    if (options && !options->is_object()) bad_arg(cmd_, "options", "expected an object");
    if (options) value_ = std::move(*options);
  }

  std::optional<std::string> text(std::string_view key) const {
    const auto* v = find(key);
    if (v == nullptr) return std::nullopt;
    return unwrap(key, quil::detail::decode_string(*v));
  }
  bool flag(std::string_view key) const {
    const auto* v = find(key);
    return v != nullptr && unwrap(key, quil::detail::decode_bool(*v));
  }
  std::vector<FileFilter> filters() const {
    std::vector<FileFilter> out;
    const auto* v = find("filters");
    if (v == nullptr) return out;
    if (!v->is_array()) bad_arg(cmd_, "options", "field `filters`: expected a sequence");
    for (const auto& f : *v) {
      if (!f.is_object() || !f.contains("name") || !f.contains("extensions") || !f["extensions"].is_array()) {
        bad_arg(cmd_, "options", "field `filters`: each filter needs `name` and `extensions`");
      }
      FileFilter filter{.name = unwrap("filters", quil::detail::decode_string(f["name"])), .extensions = {}};
      for (const auto& ext : f["extensions"]) filter.extensions.push_back(unwrap("filters", quil::detail::decode_string(ext)));
      out.push_back(std::move(filter));
    }
    return out;
  }

 private:
  const nlohmann::json* find(std::string_view key) const {
    auto it = value_.find(key);
    return it == value_.end() || it->is_null() ? nullptr : &*it;
  }
  template <class T>
  T unwrap(std::string_view key, std::expected<T, std::string> decoded) const {
    if (!decoded) bad_arg(cmd_, "options", fmt::format("field `{}`: {}", key, decoded.error()));
    return std::move(*decoded);
  }

  std::string_view cmd_;
  nlohmann::json value_ = nlohmann::json::object();
};

MessageDialog message_dialog(CallContext& c) {
  auto [message, title, kind, ok_label, buttons] =
      c.args<std::string, std::optional<std::string>, std::optional<std::string>, std::optional<std::string>,
             std::optional<std::string>>("message", "title", "kind", "okButtonLabel", "buttons");
  MessageDialog dialog{.message = std::move(message), .title = std::move(title), .ok_label = std::move(ok_label)};
  if (kind) {
    if (*kind == "info") dialog.kind = MessageKind::Info;
    else if (*kind == "warning") dialog.kind = MessageKind::Warning;
    else if (*kind == "error") dialog.kind = MessageKind::Error;
    else bad_arg(c.command(), "kind", fmt::format("unknown variant {}, expected one of `info`, `warning`, `error`",
                                                 util::quote_for_display(*kind)));
  }
  if (buttons) {
    if (*buttons == "Ok") dialog.buttons = MessageButtons::Ok;
    else if (*buttons == "OkCancel") dialog.buttons = MessageButtons::OkCancel;
    else if (*buttons == "YesNo") dialog.buttons = MessageButtons::YesNo;
    else if (*buttons == "YesNoCancel") dialog.buttons = MessageButtons::YesNoCancel;
    else bad_arg(c.command(), "buttons",
                 fmt::format("unknown variant {}, expected one of `Ok`, `OkCancel`, `YesNo`, `YesNoCancel`",
                             util::quote_for_display(*buttons)));
  }
  return dialog;
}

OpenDialog open_dialog(CallContext& c) {
  Options o(c);
  return OpenDialog{.title = o.text("title"),
                    .default_path = o.text("defaultPath"),
                    .multiple = o.flag("multiple"),
                    .directory = o.flag("directory"),
                    .filters = o.filters()};
}

SaveDialog save_dialog(CallContext& c) {
  Options o(c);
  return SaveDialog{.title = o.text("title"), .default_path = o.text("defaultPath"), .filters = o.filters()};
}

pal::Dialogs& dialogs_of(pal::Platform& platform) {
  static const std::shared_ptr<pal::Dialogs> headless = pal::make_headless_dialogs();
  return platform.dialogs ? *platform.dialogs : *headless;
}

}  // namespace

std::expected<fs::path, std::string> autostart_entry_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return fs::path(config) / "autostart" / kAutostartFile;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    return std::unexpected(std::string("cannot find the autostart folder: neither XDG_CONFIG_HOME nor HOME is set"));
  }
  return fs::path(home) / ".config" / "autostart" / kAutostartFile;
}

std::string desktop_exec_argument(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string quoted;
  if (arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos) {
    quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  } else {
    quoted = arg;
  }
  // Field codes, then the escapes of a string value (read back first).
  std::string out;
  for (char c : quoted) {
    switch (c) {
      case '%': out += "%%"; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

namespace cmd {

CommandResult shell_open(pal::Platform& platform, const std::string& path) {
  if (auto allowed = check_openable(path); !allowed) return std::unexpected(allowed.error());
  if (!platform.launcher) return std::unexpected(std::string("shell open: no link handler is available"));
  return null_or_error(platform.launcher->open_link(path));
}

CommandResult autostart_enable() {
  auto entry = autostart_entry_path();
  if (!entry) return std::unexpected(entry.error());
  std::error_code ec;
  fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(fmt::format("cannot find the running program: {}", ec.message()));
  if (auto folder = util::ensure_private_folder(entry->parent_path()); !folder) return std::unexpected(folder.error());
  return null_or_error(util::write_private_file(*entry, autostart_entry(program)));
}

CommandResult autostart_disable() {
  auto entry = autostart_entry_path();
  if (!entry) return std::unexpected(entry.error());
  std::error_code ec;
  fs::remove(*entry, ec);
  if (ec) return std::unexpected(fmt::format("remove {}: {}", entry->string(), ec.message()));
  return OrderedJson(nullptr);
}

CommandResult autostart_is_enabled() {
  auto entry = autostart_entry_path();
  if (!entry) return std::unexpected(entry.error());
  std::error_code ec;
  return OrderedJson(fs::is_regular_file(*entry, ec));
}

CommandResult dialog_message(pal::Platform& platform, const pal::MessageDialog& dialog) {
  auto answer = dialogs_of(platform).message(dialog);
  if (!answer) return std::unexpected(answer.error());
  return OrderedJson(*answer);
}

CommandResult dialog_open(pal::Platform& platform, const pal::OpenDialog& dialog) {
  auto paths = dialogs_of(platform).open(dialog);
  if (!paths) return std::unexpected(paths.error());
  if (platform.chosen_paths && !dialog.directory) platform.chosen_paths->chose_to_open(*paths);
  if (paths->empty()) return OrderedJson(nullptr);
  if (dialog.multiple) return OrderedJson(*paths);
  return OrderedJson(paths->front());
}

CommandResult dialog_save(pal::Platform& platform, const pal::SaveDialog& dialog) {
  auto path = dialogs_of(platform).save(dialog);
  if (!path) return std::unexpected(path.error());
  if (platform.chosen_paths && *path) platform.chosen_paths->chose_to_save(**path);
  return or_null(*path);
}

}  // namespace cmd

void register_plugin_commands(CommandTable& table) {
  table.when_done("plugin:shell|open", kWindows, [](CallContext& c) {
    auto path = c.arg<std::string>("path");
    return cmd::shell_open(c.state<pal::Platform>("services"), path);
  });
  table.at_once("plugin:autostart|enable", kFiles, [](CallContext&) { return cmd::autostart_enable(); });
  table.at_once("plugin:autostart|disable", kFiles, [](CallContext&) { return cmd::autostart_disable(); });
  table.at_once("plugin:autostart|is_enabled", kFiles, [](CallContext&) { return cmd::autostart_is_enabled(); });
  table.when_done("plugin:dialog|message", kWindows, [](CallContext& c) {
    auto dialog = message_dialog(c);
    return cmd::dialog_message(c.state<pal::Platform>("services"), dialog);
  });
  table.when_done("plugin:dialog|open", kWindows, [](CallContext& c) {
    auto dialog = open_dialog(c);
    return cmd::dialog_open(c.state<pal::Platform>("services"), dialog);
  });
  table.when_done("plugin:dialog|save", kWindows, [](CallContext& c) {
    auto dialog = save_dialog(c);
    return cmd::dialog_save(c.state<pal::Platform>("services"), dialog);
  });
}

}  // namespace quil::shell
