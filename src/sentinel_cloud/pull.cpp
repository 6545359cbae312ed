#include "sentinel_cloud/pull.hpp"

#include <map>
#include <set>

#include <fmt/format.h>

#include "db/sqlite.hpp"
#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace quil::sentinel_cloud {
namespace {

constexpr uint64_t kPullTimeoutSecs = 60;
constexpr size_t kPullErrorChars = 300;

std::optional<int64_t> id_of(const nlohmann::json& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find("id");
  if (it == row.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t{INT64_MAX}) return std::nullopt;
  return it->get<int64_t>();
}

std::expected<std::string, std::string> text_field(const nlohmann::json& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end()) return std::unexpected(fmt::format("missing field `{}`", name));
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type: field `{}` expects a string", name));
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text(const nlohmann::json& row, const char* name) {
  auto it = row.find(name);
  if (it == row.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type: field `{}` expects a string", name));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<GlobalSignal, std::string> read_signal(const nlohmann::json& row) {
  if (!row.is_object()) return std::unexpected(std::string("invalid type: expected struct GlobalSignal"));
  auto id = id_of(row);
  if (!id) return std::unexpected(row.contains("id") ? std::string("invalid type: field `id` expects an i64")
                                                     : std::string("missing field `id`"));
  GlobalSignal s{.id = *id};
  for (auto [name, field] : {std::pair{"vertical", &s.vertical}, std::pair{"topic", &s.topic},
                             std::pair{"signal_kind", &s.signal_kind}, std::pair{"title", &s.title},
                             std::pair{"captured_at", &s.captured_at}, std::pair{"updated_at", &s.updated_at}}) {
    auto value = text_field(row, name);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  for (auto [name, field] : {std::pair{"body", &s.body}, std::pair{"url", &s.url}, std::pair{"language", &s.language},
                             std::pair{"origin_user_id", &s.origin_user_id},
                             std::pair{"post_created_at", &s.post_created_at}}) {
    auto value = optional_text(row, name);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  return s;
}

// One topic: page after page until a short one; the rows newly stored.
std::expected<uint64_t, std::string> pull_topic(const CloudSignalsClient& client, const std::string& db_path,
                                                std::string_view workspace_id, std::string_view topic) {
  uint64_t count = 0;
  for (;;) {
    int64_t watermark = 0;
    {
      auto conn = db::Connection::open(db_path);
      if (!conn) return std::unexpected(fmt::format("open db: {}", conn.error().message()));
      auto read = get_watermark(*conn, workspace_id, topic);
      if (!read) return std::unexpected(read.error());
      watermark = *read;
    }  // closed before the request
    auto page = client.pull_topic_page(topic, watermark);
    if (!page) return std::unexpected(page.error());
    if (page->received == 0) return count;
    const std::string pulled_at = util::now_rfc3339();
    auto conn = db::Connection::open(db_path);
    if (!conn) return std::unexpected(fmt::format("open db: {}", conn.error().message()));
    // A page and the watermark past it are stored together: a pull that
    // ends early (killed, or a failed write) leaves the cache as it was.
    auto tx = db::Transaction::begin(*conn);
    if (!tx) return std::unexpected(fmt::format("begin page: {}", tx.error().message()));
    auto stored = upsert_cache(*conn, workspace_id, page->rows, pulled_at);
    if (!stored) return std::unexpected(stored.error());
    if (auto raised = set_watermark(*conn, workspace_id, topic, *page->max_id, pulled_at); !raised) {
      return std::unexpected(raised.error());
    }
    if (auto committed = tx->commit(); !committed) {
      return std::unexpected(fmt::format("commit page: {}", committed.error().message()));
    }
    count += *stored;
    // A page at or past the limit may have more behind it; an id that did not
    // move would ask for the same page for ever.
    if (page->received < kPageRows || *page->max_id <= watermark) return count;
  }
}

}  // namespace

std::expected<SignalPage, std::string> read_signal_page(std::string_view body, std::string_view topic) {
  // A key given twice spoils only the row that holds it: the rows of the
  // page are told apart while reading, so one such row is skipped like any
  // other bad row instead of stopping the topic at it on every pull.
  std::vector<std::set<std::string>> open_objects;
  size_t depth = 0;
  std::optional<size_t> row_index;
  size_t rows_seen = 0;
  std::map<size_t, std::string> repeated;  // row index -> the key given twice
  nlohmann::json::parser_callback_t watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start || event == Event::array_start) {
      if (depth == 1 && event == Event::object_start) row_index = rows_seen;
      if (depth == 1) ++rows_seen;
      ++depth;
      if (event == Event::object_start) open_objects.emplace_back();
    } else if (event == Event::object_end || event == Event::array_end) {
      if (depth > 0) --depth;
      if (event == Event::object_end && !open_objects.empty()) open_objects.pop_back();
    } else if (event == Event::value && depth == 1) {
      ++rows_seen;  // a bare value in the array: read_signal refuses it
    } else if (event == Event::key && !open_objects.empty()) {
      auto key = parsed.get<std::string>();
      if (!open_objects.back().insert(key).second) {
        if (depth >= 2 && row_index) {
          repeated.try_emplace(*row_index, std::move(key));
        } else {
          repeated.try_emplace(SIZE_MAX, std::move(key));
        }
      }
    }
    return true;
  };
  auto parsed = util::parse_json(body, watch, util::kMaxJsonDepth);
  if (!parsed) return std::unexpected(parsed.error());
  if (auto top = repeated.find(SIZE_MAX); top != repeated.end()) {
    return std::unexpected(fmt::format("duplicate key \"{}\"", top->second));
  }
  if (!parsed->is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
  SignalPage page{.received = parsed->size()};
  for (size_t index = 0; index < parsed->size(); ++index) {
    const auto& row = (*parsed)[index];
    const auto id = id_of(row);
    if (id && (!page.max_id || *id > *page.max_id)) page.max_id = id;
    std::expected<GlobalSignal, std::string> signal = std::unexpected(std::string());
    if (auto twice = repeated.find(index); twice != repeated.end()) {
      signal = std::unexpected(fmt::format("duplicate key \"{}\"", twice->second));
    } else {
      signal = read_signal(row);
    }
    if (signal) {
      page.rows.push_back(std::move(*signal));
    } else {
      util::logger("quil::sentinel_cloud")
          ->warn("cloud_sync: topic '{}' skipped row {}: {}", topic, id ? std::to_string(*id) : "without id",
                 signal.error());
    }
  }
  if (page.received > 0 && !page.max_id) {
    return std::unexpected(std::string("no row of the page has an id"));
  }
  return page;
}

CloudSignalsClient::CloudSignalsClient(std::string base_url, std::string anon_key, std::string access_token) {
  while (base_url.ends_with('/')) base_url.pop_back();
  ctx_.base_url = std::move(base_url);
  ctx_.anon_key = std::move(anon_key);
  ctx_.access_token = std::move(access_token);
}

std::expected<SignalPage, std::string> CloudSignalsClient::pull_topic_page(std::string_view topic,
                                                                           int64_t last_id) const {
  const std::string target =
      fmt::format("/rest/v1/sentinel_signals_global?topic={}&id={}&order={}&limit={}",
                  team_share::urlencoded(fmt::format("eq.{}", topic)), team_share::urlencoded(fmt::format("gt.{}", last_id)),
                  team_share::urlencoded("id.asc"), kPageRows);
  auto reply = team_share::send(ctx_, {.method = "GET", .target = target, .timeout_secs = kPullTimeoutSecs});
  if (!reply) return std::unexpected(fmt::format("cloud pull req: {}", reply.error().message()));
  if (!reply->success()) {
    return std::unexpected(fmt::format("cloud pull HTTP {}", team_share::err_body(*reply, kPullErrorChars)));
  }
  auto page = read_signal_page(reply->body, topic);
  if (!page) return std::unexpected(fmt::format("cloud pull parse: {}", page.error()));
  return page;
}

uint64_t sync_workspace_topics(const CloudSignalsClient& client, const std::string& db_path,
                               std::string_view workspace_id, const std::vector<std::string>& topics) {
  uint64_t total = 0;
  for (const std::string& topic : topics) {
    auto pulled = pull_topic(client, db_path, workspace_id, topic);
    if (pulled) {
      total += *pulled;
    } else {
      util::logger("quil::sentinel_cloud")->warn("cloud_sync: topic '{}' failed: {}", topic, pulled.error());
    }
  }
  return total;
}

OrderedJson to_json(const CloudSyncReport& r) {
  return QUIL_JSON_FIELDS(r, workspace_id, topics, pulled);
}

}  // namespace quil::sentinel_cloud
