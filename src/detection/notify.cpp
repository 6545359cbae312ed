#include "detection/notify.hpp"

#include <fmt/format.h>

#include "pal/services.hpp"
#include "util/log.hpp"

namespace quil::detection {
namespace {

std::shared_ptr<spdlog::logger> notify_log() { return util::logger("quil::detection::notify"); }

}  // namespace

Notifier::Notifier(EventSink& events, pal::NotificationSender* sender, std::function<void(std::function<void()>)> spawn,
                   std::function<void(const NotificationTarget&)> open)
    : events_(events), sender_(sender), spawn_(std::move(spawn)), open_(std::move(open)) {}

void Notifier::send_notification(std::string_view title, std::string_view body,
                                 std::optional<NotificationTarget> target) {
  events_.emit(kNotificationEvent, nlohmann::ordered_json{{"title", title}, {"body", body}});
  show(std::string(title), std::string(body), std::move(target));
}

void Notifier::show(std::string title, std::string body, std::optional<NotificationTarget> target) {
  if (sender_ == nullptr || !spawn_) return;
  spawn_([sender = sender_, open = open_, title = std::move(title), body = std::move(body),
          target = std::move(target)] {
    pal::NotificationAction action;
    if (target && open) action = {kOpenActionLabel, [open, target = *target] { open(target); }};
    auto sent = action.on_click ? sender->send_with_action(title, body, std::move(action)) : sender->send(title, body);
    if (!sent) notify_log()->warn("notification failed: {}", sent.error().message());
  });
}

void Notifier::notify_notes_ready(std::string_view title, std::string_view meeting_id) {
  send_notification("ノート完成", fmt::format("「{}」のAIノートが完成しました", title),
                    "meeting:" + std::string(meeting_id));
}

void Notifier::notify_autorecord_started(std::string_view title, bool external, std::string_view meeting_id) {
  send_notification("自動録音を開始しました", autorecord_started_body(title, external),
                    "meeting:" + std::string(meeting_id));
}

void Notifier::send_admin_notification(std::string_view title, std::string_view body) {
  show(std::string(title), std::string(body), std::nullopt);
}

std::string autorecord_started_body(std::string_view title, bool external) {
  std::string body = fmt::format("「{}」の録音を自動で開始しました。AI議事録を作成しています。", title);
  if (external) body += " 社外の参加者が含まれています。";
  return body;
}

}  // namespace quil::detection
