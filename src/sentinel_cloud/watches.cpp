#include "sentinel_cloud/watches.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "team_share/workspaces.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"

namespace quil::sentinel_cloud {
namespace {

constexpr std::string_view kLocalUser = "local";
constexpr std::string_view kWatchUpsert = "/rest/v1/workspace_watches?on_conflict=workspace_id,vertical,topic";

std::expected<int64_t, std::string> int64_member(const nlohmann::json& row, const char* name) {
  const auto& value = row.at(name);
  if (value.is_number_unsigned() && value.get<uint64_t>() > uint64_t{INT64_MAX}) {
    return std::unexpected(fmt::format("invalid value: field `{}` out of range for i64", name));
  }
  if (!value.is_number_integer()) return std::unexpected(fmt::format("invalid type: field `{}` expects an i64", name));
  return value.get<int64_t>();
}

std::expected<CloudWatch, std::string> read_watch(const nlohmann::json& row) {
  if (!row.is_object()) return std::unexpected(std::string("invalid type: expected struct CloudWatch"));
  for (const char* name : {"id", "workspace_id", "vertical", "topic", "watch_type", "enabled"}) {
    if (!row.contains(name)) return std::unexpected(fmt::format("missing field `{}`", name));
  }
  CloudWatch w;
  auto id = int64_member(row, "id");
  if (!id) return std::unexpected(id.error());
  w.id = *id;
  for (auto [name, field] : {std::pair{"workspace_id", &w.workspace_id}, std::pair{"vertical", &w.vertical},
                             std::pair{"topic", &w.topic}, std::pair{"watch_type", &w.watch_type}}) {
    if (!row[name].is_string()) return std::unexpected(fmt::format("invalid type: field `{}` expects a string", name));
    *field = row[name].get<std::string>();
  }
  if (!row["enabled"].is_boolean()) return std::unexpected(std::string("invalid type: field `enabled` expects a boolean"));
  w.enabled = row["enabled"].get<bool>();
  if (auto mal = row.find("mal_id"); mal != row.end() && !mal->is_null()) {
    auto value = int64_member(row, "mal_id");
    if (!value) return std::unexpected(value.error());
    w.mal_id = *value;
  }
  return w;
}

std::string upsert_body(std::string_view user_id, const NewCloudWatch& watch, bool with_mal_id) {
  // Keys in ascending byte order.
  OrderedJson body = OrderedJson::object();
  body["created_by"] = user_id;
  if (with_mal_id) body["mal_id"] = watch.mal_id ? OrderedJson(*watch.mal_id) : OrderedJson(nullptr);
  QUIL_JSON_ADD_FIELDS(body, watch, topic, vertical, watch_type, workspace_id);
  return compact_json(body);
}

team_share::BackendCall upsert_call(std::string body) {
  return {.method = "POST", .target = std::string(kWatchUpsert), .json_body = std::move(body),
          .prefer = team_share::kPreferUpsert};
}

std::string by_id(int64_t watch_id) { return fmt::format("/rest/v1/workspace_watches?id=eq.{}", watch_id); }

}  // namespace

OrderedJson to_json(const CloudWatch& w) {
  return QUIL_JSON_FIELDS(w, id, workspace_id, vertical, topic, watch_type, enabled, mal_id);
}

std::expected<std::vector<CloudWatch>, std::string> read_cloud_watches(std::string_view body) {
  auto parsed = util::parse_json_unique_keys(body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
  std::vector<CloudWatch> out;
  for (const auto& row : *parsed) {
    auto watch = read_watch(row);
    if (!watch) return std::unexpected(watch.error());
    out.push_back(std::move(*watch));
  }
  return out;
}

std::expected<std::vector<CloudWatch>, CommandError> cloud_list_watches(const SentinelCloudCtx& ctx,
                                                                        std::string_view workspace_id) {
  const std::string target =
      fmt::format("/rest/v1/workspace_watches?workspace_id={}&select={}&order={}",
                  team_share::urlencoded(fmt::format("eq.{}", workspace_id)),
                  team_share::urlencoded("id,workspace_id,vertical,topic,watch_type,enabled,mal_id"),
                  team_share::urlencoded("topic.asc"));
  auto reply = send_checked(ctx, "list_watches", {.method = "GET", .target = target});
  if (!reply) return std::unexpected(reply.error());
  auto watches = read_cloud_watches(reply->body);
  if (!watches) return std::unexpected(parse_failure("list_watches", watches.error()));
  return watches;
}

std::expected<void, CommandError> cloud_add_watch(const SentinelCloudCtx& ctx, const NewCloudWatch& watch) {
  auto reply = send_checked(ctx, "add_watch", upsert_call(upsert_body(ctx.user_id, watch, true)));
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<void, CommandError> cloud_toggle_watch(const SentinelCloudCtx& ctx, int64_t watch_id, bool enabled) {
  OrderedJson body = {{"enabled", enabled}};
  auto reply = send_checked(ctx, "toggle_watch",
                            {.method = "PATCH", .target = by_id(watch_id), .json_body = compact_json(body),
                             .prefer = team_share::kPreferMinimal});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<void, CommandError> cloud_remove_watch(const SentinelCloudCtx& ctx, int64_t watch_id) {
  auto reply = send_checked(ctx, "remove_watch", {.method = "DELETE", .target = by_id(watch_id)});
  if (!reply) return std::unexpected(reply.error());
  return {};
}

OrderedJson to_json(const MigrateReport& r) {
  return QUIL_JSON_FIELDS(r, workspace_id, migrated, total);
}

std::expected<MigrateReport, CommandError> cloud_migrate_local_watches(auth::AuthState& auth,
                                                                       const security::KeyManager& keys,
                                                                       const SentinelCloudCtx& ctx,
                                                                       const std::string& db_path,
                                                                       std::string_view local_user,
                                                                       const std::optional<std::string>& workspace_id) {
  auto local = sentinel::list_watches(db_path, local_user);
  if (!local) {
    return std::unexpected(
        CommandError{ErrorKind::Other, fmt::format("read local watches: {}", local.error().message())});
  }
  // Watches kept before signing in (and those of the background crawl) sit
  // under "local": they are this computer's watches too. A vertical and
  // topic the signed-in user also watches goes up once.
  if (local_user != kLocalUser) {
    auto offline = sentinel::list_watches(db_path, kLocalUser);
    if (!offline) {
      return std::unexpected(
          CommandError{ErrorKind::Other, fmt::format("read local watches: {}", offline.error().message())});
    }
    for (sentinel::Watch& w : *offline) {
      const bool known = std::any_of(local->begin(), local->end(), [&](const sentinel::Watch& mine) {
        return mine.vertical == w.vertical && mine.topic == w.topic;
      });
      if (!known) local->push_back(std::move(w));
    }
  }
  MigrateReport report{.total = local->size()};
  if (workspace_id) {
    report.workspace_id = *workspace_id;
  } else {
    auto listed = team_share::cloud_list_workspaces(auth, keys);
    if (!listed) return std::unexpected(listed.error());
    auto found = std::find_if(listed->begin(), listed->end(),
                              [](const auto& w) { return w.name == kDefaultWorkspaceName; });
    if (found != listed->end()) {
      report.workspace_id = found->id;
    } else {
      auto created = team_share::cloud_create_workspace(auth, keys, kDefaultWorkspaceName);
      if (!created) return std::unexpected(created.error());
      report.workspace_id = std::move(*created);
    }
  }
  for (const sentinel::Watch& w : *local) {
    const NewCloudWatch watch{.workspace_id = report.workspace_id, .vertical = w.vertical, .topic = w.topic,
                              .watch_type = w.watch_type};
    auto reply = team_share::send(ctx, upsert_call(upsert_body(ctx.user_id, watch, false)));
    if (!reply) {
      return std::unexpected(
          CommandError{http::error_kind(reply.error()), fmt::format("migrate watch req: {}", reply.error().message())});
    }
    if (reply->success()) {
      ++report.migrated;
    } else {
      util::logger("quil::sentinel_cloud")->warn("migrate watch '{}' failed: {}", w.topic, err_body(*reply));
    }
  }
  return report;
}

}  // namespace quil::sentinel_cloud
