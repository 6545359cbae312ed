#include "share/commands.hpp"

#include "auth/session.hpp"
#include "db/db.hpp"
#include "security/key_manager.hpp"
#include "share/handoff.hpp"
#include "share/links.hpp"
#include "team_share/rows.hpp"

namespace quil::share {
namespace {

// A copy of the secret store for one call, taken under its lock and let go
// at once: a link command waits on the backend for up to its time-out, and
// every command that reads a key (get_api_key_status, the team commands)
// would otherwise wait behind it. A broken lock answers the lock's text.
std::expected<security::KeyManager, CommandError> share_keys(CallContext& c) {
  auto keys = c.state<security::KeyManagerState>("keychain").lock();
  if (!keys) return std::unexpected(CommandError(keys.error().message()));
  return **keys;
}

std::expected<team_share::Page, CommandError> link_page_args(CallContext& c) {
  auto [limit, offset] = c.args<std::optional<int64_t>, std::optional<int64_t>>("limit", "offset");
  return team_share::page_of(limit, offset);
}

}  // namespace

void register_commands(CommandTable& table) {
  table.when_done("share_link_publish", kStore, [](CallContext& c) -> CommandResult {
    auto meeting_id = c.arg<std::string>("meetingId");
    auto& db = c.state<db::DbState>();
    auto& auth = c.state<auth::AuthState>("authState");
    auto keys = share_keys(c);
    if (!keys) return std::unexpected(keys.error());
    auto url = share_link_publish(ShareStates{db, auth, *keys}, meeting_id);
    if (!url) return std::unexpected(url.error());
    return OrderedJson(*url);
  });
  table.when_done("share_link_list", kNothing, [](CallContext& c) -> CommandResult {
    auto meeting_id = c.arg<std::string>("meetingId");
    auto page = link_page_args(c);
    if (!page) return std::unexpected(page.error());
    auto& auth = c.state<auth::AuthState>("authState");
    auto keys = share_keys(c);
    if (!keys) return std::unexpected(keys.error());
    auto links = share_link_list(auth, *keys, meeting_id, *page);
    if (!links) return std::unexpected(links.error());
    OrderedJson out = OrderedJson::array();
    for (const auto& link : *links) out.push_back(to_json(link));
    return out;
  });
  table.when_done("share_link_revoke", kNothing, [](CallContext& c) -> CommandResult {
    auto token = c.arg<std::string>("token");
    auto& auth = c.state<auth::AuthState>("authState");
    auto keys = share_keys(c);
    if (!keys) return std::unexpected(keys.error());
    if (auto done = share_link_revoke(auth, *keys, token); !done) return std::unexpected(done.error());
    return OrderedJson(nullptr);
  });
  table.at_once("copy_to_clipboard", kNothing, [](CallContext& c) -> CommandResult {
    if (auto done = share_via_clipboard(c.arg<std::string>("text")); !done) return std::unexpected(done.error());
    return OrderedJson(nullptr);
  });
}

}  // namespace quil::share
