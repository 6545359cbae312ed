// Team search: passages of the meetings shared into one cloud workspace,
// found by the backend's server function "team-search". This side sends the
// workspace id and the query and reads back the hits; which meetings match
// and in what order is the backend's business. Nothing local is read or
// written, and nothing is logged.
//
// Request: POST /functions/v1/team-search {"query","workspace_id"} (in this
// order, both sent exactly as given). Reply: {"hits":[{"meeting_id",
// "title","date","excerpt"},...]}; a reply without "hits" has none, unknown
// keys are ignored.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"
#include "security/key_manager.hpp"
#include "util/json.hpp"

namespace quil::team_share {

// One hit: the shared meeting (its row id is the sharer's local meeting
// id), its title and date, and the matching passage.
struct TeamSearchHit {
  std::string meeting_id;
  std::string title;
  std::optional<std::string> date;  // missing or null in the reply: none
  std::string excerpt;

  bool operator==(const TeamSearchHit&) const = default;
};

// {"meeting_id","title","date","excerpt"} in this order; date null when none.
OrderedJson to_json(const TeamSearchHit& hit);

// Reads the function's reply body. Required in each hit: meeting_id, title
// and excerpt as strings; date a string, null or missing. Error: a
// description of what is wrong ("missing field `excerpt` in hit 2",
// "`hits` is not an array", the parser's text).
std::expected<std::vector<TeamSearchHit>, std::string> read_team_search_reply(std::string_view body);

// Every hit of the backend's reply, in its order, uncut. Blocks for up to
// the client's time-out; thread-safe. Errors: resolve_ctx's (nothing sent),
// "チーム検索に失敗しました: <client>", "チーム検索に失敗しました
// (<err_body>)", "チーム検索の応答解析に失敗しました: <description>".
std::expected<std::vector<TeamSearchHit>, CommandError> team_search_hits(auth::AuthState& auth,
                                                                        const security::KeyManager& keys,
                                                                        std::string_view workspace_id,
                                                                        std::string_view query);

}  // namespace quil::team_share
