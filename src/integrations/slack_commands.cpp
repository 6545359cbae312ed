#include "integrations/slack_commands.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <ctime>

#include "integrations/notion.hpp"
#include "integrations/slack_sensitive.hpp"
#include "meetings/meetings.hpp"
#include "meetings/notes_rows.hpp"
#include "security/key_manager.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/white_space.hpp"

namespace quil::integrations {
namespace {

constexpr std::string_view kSlackUntitledMeeting = "無題の会議";

auto slack_log() { return util::logger("quil::integrations::slack"); }

// What a stored meeting posts: its header and its notes.
struct SlackMeetingPost {
  std::string title;
  std::string date;
  meetings::MeetingNotes notes;
};

// The meeting's time as the reader's clock shows it, in Japanese: a stored
// RFC 3339 stamp (any fraction, any offset) as "2026年12月29日 14:05" in
// this machine's time zone, a calendar date as "2026年12月29日"; any other
// text as stored.
std::string slack_local_date(const std::string& stored) {
  if (auto at = util::parse_rfc3339(stored)) {
    const std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*at));
    std::tm local{};
    if (localtime_r(&t, &local) == nullptr) return stored;
    return fmt::format("{}年{}月{}日 {:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour, local.tm_min);
  }
  unsigned y = 0, m = 0, d = 0;
  char tail = 0;
  if (stored.size() == 10 && std::sscanf(stored.c_str(), "%4u-%2u-%2u%c", &y, &m, &d, &tail) == 3 && m >= 1 &&
      m <= 12 && d >= 1 && d <= 31) {
    return fmt::format("{}年{}月{}日", y, m, d);
  }
  return stored;
}

// The meeting and its (only, hence newest) notes row, refused when the
// title is sensitive.
std::expected<SlackMeetingPost, CommandError> slack_read_meeting(db::Connection& conn, std::string_view meeting_id) {
  auto meeting = meetings::get_meeting(conn, meeting_id);
  if (!meeting) return std::unexpected(CommandError{ErrorKind::NotFound, "Meeting not found: " + meeting.error().message()});
  if (title_is_sensitive(conn, meeting->title)) return std::unexpected(std::string(kSlackSensitiveTitle));
  auto notes = meetings::load_notes(conn, meeting_id);
  if (!notes) return std::unexpected(notes_error_in_own_words(notes.error()));
  return SlackMeetingPost{.title = meeting->title.value_or(std::string(kSlackUntitledMeeting)),
                          .date = slack_local_date(meeting->date.value_or(local_today())),
                          .notes = std::move(*notes)};
}

}  // namespace

std::expected<SlackOnce, CommandError> post_meeting_once(const std::function<db::Result<db::Connection>()>& open,
                                                       const SlackClient& client, std::string_view meeting_id,
                                                       meetings::EffectSource source) {
  SlackMeetingPost post;
  meetings::EffectClaim claim;
  {
    auto conn = open();
    if (!conn) {
      slack_log()->warn("[Slack] DB init failed: {}", conn.error().message());
      return std::unexpected(CommandError{ErrorKind::Storage, "DB init failed: " + conn.error().message()});
    }
    auto read = slack_read_meeting(*conn, meeting_id);
    if (!read) {
      if (read.error().text() != kSlackSensitiveTitle) {
        slack_log()->warn("[Slack] Failed to load meeting {}: {}", meeting_id, read.error().text());
      }
      return std::unexpected(read.error());
    }
    post = std::move(*read);
    auto claimed = meetings::claim_effect(*conn, meeting_id, meetings::kEffectSlackMessage, source);
    if (!claimed) {
      slack_log()->warn("[Slack] Post of {} not claimed: {}", meeting_id, claimed.error().message());
      return std::unexpected(CommandError{ErrorKind::Storage, "Failed to record the Slack post: " + claimed.error().message()});
    }
    if (claimed->held) {
      slack_log()->info("[Slack] Meeting {} already posted from these notes ({}), not posted again", meeting_id,
                        meetings::effect_source_name(claimed->held->source));
      return SlackOnce{.held = std::move(claimed->held)};
    }
    // The notes were read above, so a claim is there.
    if (claimed->claim) claim = std::move(*claimed->claim);
  }
  auto posted = client.post_meeting_summary(post.title, post.date, post.notes);
  if (!claim.meeting_id.empty()) {
    auto conn = open();
    auto settled = conn ? meetings::settle_effect(*conn, claim, posted.has_value())
                        : db::Result<void>(std::unexpected(conn.error()));
    if (!settled) slack_log()->warn("[Slack] Post of {} not recorded: {}", meeting_id, settled.error().message());
  }
  if (!posted) {
    slack_log()->warn("[Slack] Post failed for {}: {}", meeting_id, posted.error().text());
    return std::unexpected(posted.error());
  }
  slack_log()->info("[Slack] Posted meeting {}", meeting_id);
  return SlackOnce{};
}

std::expected<void, CommandError> auto_export_to_slack(const std::function<db::Result<db::Connection>()>& open,
                                                       const security::KeyManager* keys, std::string_view meeting_id) {
  const SlackClient client = SlackClient::from_keychain_or_env(keys);
  if (!client.has_url()) return {};
  auto posted = post_meeting_once(open, client, meeting_id, meetings::EffectSource::FollowUp);
  if (!posted) {
    if (posted.error().text() == kSlackSensitiveTitle) {
      slack_log()->info("[Slack] meeting {} title matches sensitive regex, skipping post", meeting_id);
      return {};
    }
    return std::unexpected(posted.error());
  }
  return {};
}

namespace cmd {

CommandResult slack_connect(const security::KeyManager& keys, std::string_view webhook_url) {
  const std::string url(util::trim_white_space(webhook_url));
  if (url.empty()) return std::unexpected(CommandError{ErrorKind::InvalidInput, "Webhook URL cannot be empty"});
  if (!slack_webhook_address_ok(url)) {
    return std::unexpected(
        CommandError{ErrorKind::InvalidInput, fmt::format("Invalid webhook URL. Must start with {}", kSlackWebhookPrefix)});
  }
  if (auto posted = SlackClient(url).post_text(kSlackConnectionMessage); !posted) return std::unexpected(posted.error());
  if (auto stored = keys.set_key(kSlackWebhookSecret, url); !stored) return std::unexpected(stored.error());
  slack_log()->info("[Slack] Webhook connected");
  return OrderedJson();
}

CommandResult slack_status(const security::KeyManager* keys) {
  return OrderedJson{{"connected", SlackClient::from_keychain_or_env(keys).has_url()}};
}

CommandResult slack_test(const security::KeyManager* keys) {
  const SlackClient client = SlackClient::from_keychain_or_env(keys);
  if (!client.has_url()) return std::unexpected(CommandError{ErrorKind::NotConfigured, "Slack is not connected"});
  if (auto posted = client.post_text(kSlackConnectionMessage); !posted) return std::unexpected(posted.error());
  return OrderedJson();
}

CommandResult slack_disconnect(const security::KeyManager* keys) {
  if (keys != nullptr) (void)keys->delete_key(kSlackWebhookSecret);
  slack_log()->info("[Slack] Disconnected");
  return OrderedJson();
}

CommandResult slack_post_meeting(db::DbState& state, const security::KeyManager* keys, std::string_view meeting_id) {
  SlackClient client;
  SlackMeetingPost post;
  {
    auto held = state.lock();
    if (!held) return std::unexpected(CommandError{ErrorKind::Storage, "Lock error: " + held.error().message()});
    client = SlackClient::from_keychain_or_env(keys);
    if (!client.has_url()) {
      return std::unexpected(CommandError{ErrorKind::NotConfigured, "Slack is not connected. Please configure in Settings."});
    }
    auto read = slack_read_meeting(**held, meeting_id);
    if (!read) return std::unexpected(read.error());
    post = std::move(*read);
  }
  if (auto posted = client.post_meeting_summary(post.title, post.date, post.notes); !posted) {
    return std::unexpected(posted.error());
  }
  return OrderedJson();
}

CommandResult slack_post_markdown(std::string_view webhook_url, std::string_view markdown,
                                  const std::optional<std::string>& channel) {
  if (auto posted = post_markdown(webhook_url, markdown, channel); !posted) return std::unexpected(posted.error());
  return OrderedJson();
}

}  // namespace cmd

void register_slack_commands(CommandTable& table) {
  // A copy of the secret store's handle, so its lock is not held while
  // Slack answers; a broken lock leaves only the environment variable.
  static const auto slack_keys = [](CallContext& c) {
    std::optional<security::KeyManager> keys;
    if (auto held = c.state<security::KeyManagerState>("keychain").lock()) keys = **held;
    return keys;
  };
  table.when_done("slack_connect", kSecrets, [](CallContext& c) -> CommandResult {
    const std::string url = c.arg<std::string>("webhookUrl");
    std::optional<security::KeyManager> keys;
    {
      auto held = c.state<security::KeyManagerState>("keychain").lock();
      if (!held) return std::unexpected("Lock error: " + held.error().message());
      keys = **held;
    }
    return cmd::slack_connect(*keys, url);
  });
  table.at_once("slack_status", kSecrets, [](CallContext& c) {
    auto keys = slack_keys(c);
    return cmd::slack_status(keys ? &*keys : nullptr);
  });
  table.when_done("slack_test", kSecrets, [](CallContext& c) {
    auto keys = slack_keys(c);
    return cmd::slack_test(keys ? &*keys : nullptr);
  });
  table.at_once("slack_disconnect", kSecrets, [](CallContext& c) {
    auto keys = slack_keys(c);
    return cmd::slack_disconnect(keys ? &*keys : nullptr);
  });
  table.when_done("slack_post_meeting", kStore | kSecrets, [](CallContext& c) {
    const std::string meeting_id = c.arg<std::string>("meetingId");
    auto keys = slack_keys(c);
    return cmd::slack_post_meeting(c.state<db::DbState>(), keys ? &*keys : nullptr, meeting_id);
  });
  table.when_done("slack_post_markdown", kNothing, [](CallContext& c) {
    const auto [url, markdown] = c.args<std::string, std::string>("webhookUrl", "markdown");
    return cmd::slack_post_markdown(url, markdown, c.arg<std::optional<std::string>>("channel"));
  });
}

}  // namespace quil::integrations
