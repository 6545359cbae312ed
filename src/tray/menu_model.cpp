#include "tray/menu_model.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "util/json_fields.hpp"

namespace quil::tray {
namespace {

using Kind = MenuEntry::Kind;

MenuEntry item(std::string id, std::string label) { return {.kind = Kind::Item, .id = std::move(id), .label = std::move(label)}; }
MenuEntry disabled(std::string label, std::string id = "") {
  return {.kind = Kind::Disabled, .id = std::move(id), .label = std::move(label)};
}
MenuEntry check(std::string id, std::string label, bool on) {
  return {.kind = Kind::Check, .id = std::move(id), .label = std::move(label), .checked = on};
}
MenuEntry separator() { return {.kind = Kind::Separator}; }
MenuEntry submenu(std::string label, std::vector<MenuEntry> children) {
  return {.kind = Kind::Submenu, .label = std::move(label), .children = std::move(children)};
}

void add_calendar_section(const MenuState& s, std::vector<MenuEntry>& menu) {
  if (!s.calendar_connected) {
    menu.push_back(item("connect-calendar", "カレンダーを接続して予定を表示…"));
    return;
  }
  menu.push_back(disabled("今日"));
  auto today = today_menu_events(s.events, s.now, s.zone, s.prefs.show_no_invitee_events);
  if (today.empty()) menu.push_back(disabled("今日の予定はありません"));
  for (const CalendarEvent* e : today) {
    std::string label = parse_plain_date(e->start) ? fmt::format("終日 ・{}", e->title)
                            : fmt::format("{} ・{}", format_time_range(e->start, e->end, s.zone), e->title);
    menu.push_back(submenu(std::move(label), {item("event-open-" + e->id, "Quil で開く"),
                                              item("event-optout-" + e->id, "自動録音 ON/OFF")}));
    if (e->conference_url && is_https_link(*e->conference_url)) {
      MenuEntry join = item("event-url-" + e->id, "Google Meet に参加");
      join.link_icon = true;
      menu.push_back(std::move(join));
    } else if (e->conference_url && !e->conference_url->empty()) {
      menu.push_back(disabled(*e->conference_url));  // shown, never opened
    }
  }
}

const char* kind_name(Kind kind) {
  switch (kind) {
    case Kind::Item: return "item";
    case Kind::Disabled: return "disabled";
    case Kind::Check: return "check";
    case Kind::Submenu: return "submenu";
    case Kind::Separator: return "separator";
  }
  return "item";
}

}  // namespace

std::string record_label(bool recording, std::optional<Instant> started, Instant now) {
  if (!recording) return "新しい会議";
  if (!started) return "録音を停止";
  auto elapsed = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - *started).count());
  return fmt::format("録音を停止 ({:02}:{:02})", elapsed / 60, elapsed % 60);
}

std::vector<MenuEntry> build_tray_menu(const MenuState& s) {
  std::vector<MenuEntry> menu;
  menu.push_back(item("record-toggle", record_label(s.recording, s.recording_started, s.now)));
  menu.push_back(separator());
  add_calendar_section(s, menu);
  menu.push_back(separator());
  menu.push_back(item("open-app", "Quil を開く"));
  menu.push_back(submenu("音声入力", {item("voice-typing", "音声入力を開始"), item("voice-mic-settings", "マイク設定を開く"),
                                      item("voice-dictionary", "辞書に単語を追加")}));
  menu.push_back(submenu("設定", {check("settings-autostart", "ログイン時に起動", s.autostart),
                                  check("settings-show-name", "会議名を表示", s.prefs.show_meeting_name),
                                  check("settings-show-no-invitee", "参加者なしの予定も表示", s.prefs.show_no_invitee_events),
                                  separator(),
                                  check("settings-detect-meetings", "会議を検出", s.prefs.auto_record_meeting_apps),
                                  check("settings-auto-record", "自動で録音開始", s.prefs.auto_record_calendar),
                                  check("settings-auto-stop-calendar", "自動で録音終了", s.prefs.auto_stop_on_calendar_end),
                                  separator(),
                                  item("settings-open", "詳細設定を開く…")}));
  menu.push_back(separator());
  menu.push_back(item("feedback", "フィードバックを送信"));
  menu.push_back(item("check-update", "アップデートを確認"));
  menu.push_back(disabled(fmt::format("バージョン {}", s.version), "version"));
  menu.push_back(separator());
  menu.push_back(item("quit-app", "終了"));
  return menu;
}

OrderedJson to_json(std::span<const MenuEntry> entries) {
  OrderedJson out = OrderedJson::array();
  for (const auto& e : entries) {
    OrderedJson entry = OrderedJson::object();
    entry["kind"] = kind_name(e.kind);
    QUIL_JSON_ADD_FIELDS(entry, e, id, label, checked);
    entry["children"] = to_json(e.children);
    out.push_back(std::move(entry));
  }
  return out;
}

bool is_https_link(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view scheme = text.substr(0, colon);
  if (scheme.size() != 5) return false;
  for (size_t i = 0; i < 5; ++i) {
    if (std::tolower(static_cast<unsigned char>(scheme[i])) != "https"[i]) return false;
  }
  std::string_view rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  if (host.starts_with('[')) return host.find(']') != std::string_view::npos && host.size() > 2;
  host = host.substr(0, host.find(':'));
  if (host.empty()) return false;
  for (char c : host) {
    bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
    if (!ok) return false;
  }
  return true;
}

PopupPlace popup_position(double icon_x, double icon_y, double icon_w, double icon_h) {
  return {std::max(0.0, icon_x + icon_w / 2 - 156), std::max(28.0, icon_y + icon_h)};
}

}  // namespace quil::tray
