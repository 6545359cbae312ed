// Telling the user about what happens in the background: a user
// notification goes to every page as "quil://notification" ({"title",
// "body"}) and to the desktop as a system notification whose click opens
// the main window on the page it is about; an administrator notice is the
// system notification alone. Fire and forget: the caller never waits for
// the system notification, and nothing here fails.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "command/events.hpp"

namespace quil::pal {
class NotificationSender;
}

namespace quil::detection {

// The page of the main window a notification opens: a "navigate" name
// ("home", "settings", ...) or "meeting:<id>" for one meeting.
using NotificationTarget = std::string;

inline constexpr const char* kNotificationEvent = "quil://notification";
// The label of the action that opens the page.
inline constexpr const char* kOpenActionLabel = "開く";

class Notifier {
 public:
  // sender may be null (no system notifications); spawn runs a task in the
  // background (the application's task runtime); open shows the main window
  // on a target, on the thread the click arrives on.
  Notifier(EventSink& events, pal::NotificationSender* sender, std::function<void(std::function<void()>)> spawn,
           std::function<void(const NotificationTarget&)> open);

  // The page event, then the system notification in the background (its
  // failure is logged as a warning: "notification failed: {}").
  void send_notification(std::string_view title, std::string_view body, std::optional<NotificationTarget> target = {});

  // "ノート完成" / "「{title}」のAIノートが完成しました"; opens the meeting.
  void notify_notes_ready(std::string_view title, std::string_view meeting_id);
  // "自動録音を開始しました" / "「{title}」の録音を自動で開始しました。AI議事録を作成しています。",
  // with " 社外の参加者が含まれています。" appended when external; opens the meeting.
  void notify_autorecord_started(std::string_view title, bool external, std::string_view meeting_id);
  // The system notification only, no page event.
  void send_admin_notification(std::string_view title, std::string_view body);

 private:
  void show(std::string title, std::string body, std::optional<NotificationTarget> target);

  EventSink& events_;
  pal::NotificationSender* sender_;
  std::function<void(std::function<void()>)> spawn_;
  std::function<void(const NotificationTarget&)> open_;
};

// The body of notify_autorecord_started.
std::string autorecord_started_body(std::string_view title, bool external);

}  // namespace quil::detection
