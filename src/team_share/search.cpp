#include "team_share/search.hpp"

#include <fmt/format.h>

#include "team_share/cloud.hpp"
#include "util/json_fields.hpp"

namespace quil::team_share {
namespace {

// A required text member of hit number `index` (from 1).
std::expected<std::string, std::string> required_text(const nlohmann::json& hit, const char* name, size_t index) {
  auto it = hit.find(name);
  if (it == hit.end()) return std::unexpected(fmt::format("missing field `{}` in hit {}", name, index));
  if (!it->is_string()) {
    return std::unexpected(fmt::format("invalid type: field `{}` in hit {} expects a string", name, index));
  }
  return it->get<std::string>();
}

}  // namespace

OrderedJson to_json(const TeamSearchHit& hit) {
  return QUIL_JSON_FIELDS(hit, meeting_id, title, date, excerpt);
}

std::expected<std::vector<TeamSearchHit>, std::string> read_team_search_reply(std::string_view body) {
  auto parsed = util::parse_json(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_object()) return std::unexpected(std::string("invalid type: the reply is not an object"));
  std::vector<TeamSearchHit> hits;
  auto list = parsed->find("hits");
  if (list == parsed->end()) return hits;
  if (!list->is_array()) return std::unexpected(std::string("invalid type: `hits` is not an array"));
  hits.reserve(list->size());
  size_t index = 0;
  for (const auto& item : *list) {
    ++index;
    if (!item.is_object()) return std::unexpected(fmt::format("invalid type: hit {} is not an object", index));
    TeamSearchHit hit;
    auto meeting_id = required_text(item, "meeting_id", index);
    if (!meeting_id) return std::unexpected(meeting_id.error());
    auto title = required_text(item, "title", index);
    if (!title) return std::unexpected(title.error());
    auto excerpt = required_text(item, "excerpt", index);
    if (!excerpt) return std::unexpected(excerpt.error());
    if (auto date = item.find("date"); date != item.end() && !date->is_null()) {
      if (!date->is_string()) {
        return std::unexpected(fmt::format("invalid type: field `date` in hit {} expects a string", index));
      }
      hit.date = date->get<std::string>();
    }
    hit.meeting_id = std::move(*meeting_id);
    hit.title = std::move(*title);
    hit.excerpt = std::move(*excerpt);
    hits.push_back(std::move(hit));
  }
  return hits;
}

std::expected<std::vector<TeamSearchHit>, CommandError> team_search_hits(auth::AuthState& auth,
                                                                        const security::KeyManager& keys,
                                                                        std::string_view workspace_id,
                                                                        std::string_view query) {
  auto ctx = resolve_ctx(auth, keys);
  if (!ctx) return std::unexpected(ctx.error());
  OrderedJson body = OrderedJson::object();
  body["query"] = query;
  body["workspace_id"] = workspace_id;
  constexpr std::string_view kPhrase = "チーム検索に失敗しました";
  auto reply = send(*ctx, {.method = "POST", .target = "/functions/v1/team-search", .json_body = compact_json(body)});
  if (!reply) return std::unexpected(transport_failure(kPhrase, reply.error()));
  if (!reply->success()) return std::unexpected(status_failure(kPhrase, *reply));
  auto hits = read_team_search_reply(reply->body);
  if (!hits) {
    return std::unexpected(CommandError{ErrorKind::ServiceFailed, fmt::format("チーム検索の応答解析に失敗しました: {}", hits.error())});
  }
  return hits;
}

}  // namespace quil::team_share
