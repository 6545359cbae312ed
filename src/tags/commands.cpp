#include "tags/commands.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "command/command.hpp"
#include "db/db.hpp"
#include "db/lock_waits.hpp"
#include "meetings/meeting_tags.hpp"
#include "util/white_space.hpp"

namespace quil::tags::cmd {
namespace {

std::expected<db::Connection, std::string> open_tag_store(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return std::unexpected(std::string("app_data_dir: no application-data folder is known"));
  auto conn = db::init_db(data_dir);
  if (!conn) return std::unexpected(conn.error().message());
  return std::move(*conn);
}

template <class T>
OrderedJson list_json(const std::vector<T>& list) {
  OrderedJson out = OrderedJson::array();
  for (const auto& element : list) out.push_back(meetings::to_json(element));
  return out;
}

CommandResult links_of(db::Connection& conn, std::string_view meeting_id) {
  auto links = meetings::get_tags_for_meeting_conn(conn, meeting_id);
  if (!links) return std::unexpected(links.error().message());
  return list_json(*links);
}

// One batch of set_meeting_tags_bulk in one transaction, the write lock
// taken up front; each meeting in a savepoint of its own, so a refused one
// keeps its links. Appends each meeting's failure (nullopt when it was
// set) to failures; a transaction that cannot begin or commit fails the
// whole batch with its text.
void tag_batch(db::Connection& conn, std::span<const std::string> meeting_ids, const std::vector<std::string>& tag_ids,
               std::vector<std::optional<std::string>>& failures) {
  const size_t first = failures.size();
  auto fail_all = [&](const std::string& why) {
    failures.resize(first);
    failures.insert(failures.end(), meeting_ids.size(), why);
  };
  auto tx = db::Transaction::begin(conn, db::Transaction::Mode::Immediate);
  if (!tx) return fail_all(tx.error().message());
  for (const std::string& meeting_id : meeting_ids) {
    auto one = db::Savepoint::begin(conn);
    if (!one) {
      failures.emplace_back(one.error().message());
      continue;
    }
    auto done = meetings::replace_user_tags_for_meeting(conn, meeting_id, tag_ids);
    if (done) {
      auto kept = one->release();
      failures.push_back(kept ? std::nullopt : std::optional<std::string>(kept.error().message()));
    } else if (!conn.in_transaction()) {
      return fail_all(done.error().message());  // the store rolled back the whole batch
    } else {
      failures.emplace_back(done.error().message());  // the savepoint rolls back as it goes
    }
  }
  if (auto committed = tx->commit(); !committed) fail_all(committed.error().message());
}

}  // namespace

CommandResult get_tags(const std::filesystem::path& data_dir) {
  auto conn = open_tag_store(data_dir);
  if (!conn) return std::unexpected(conn.error());
  auto tags = meetings::list_tags(*conn);
  if (!tags) return std::unexpected(tags.error().message());
  return list_json(*tags);
}

CommandResult create_tag(const std::filesystem::path& data_dir, std::string_view name) {
  std::string_view trimmed = util::trim_white_space(name);
  if (trimmed.empty()) return std::unexpected(CommandError{ErrorKind::InvalidInput, "タグ名が空です"});
  auto conn = open_tag_store(data_dir);
  if (!conn) return std::unexpected(conn.error());
  auto tag = meetings::insert_tag(*conn, trimmed);
  if (!tag) {
    if (tag.error().duplicate()) {
      return std::unexpected(CommandError{ErrorKind::Conflict, fmt::format("タグ「{}」はすでに存在します", trimmed)});
    }
    return std::unexpected(tag.error().message());
  }
  return meetings::to_json(*tag);
}

CommandResult delete_tag(const std::filesystem::path& data_dir, std::string_view tag_id) {
  auto conn = open_tag_store(data_dir);
  if (!conn) return std::unexpected(conn.error());
  if (auto done = meetings::delete_tag(*conn, tag_id); !done) return std::unexpected(done.error().message());
  return OrderedJson(nullptr);
}

CommandResult get_tags_for_meeting(const std::filesystem::path& data_dir, std::string_view meeting_id) {
  auto conn = open_tag_store(data_dir);
  if (!conn) return std::unexpected(conn.error());
  return links_of(*conn, meeting_id);
}

CommandResult set_meeting_tags(const std::filesystem::path& data_dir, std::string_view meeting_id,
                               const std::vector<std::string>& tag_ids) {
  auto conn = open_tag_store(data_dir);
  if (!conn) return std::unexpected(conn.error());
  if (auto done = meetings::replace_user_tags_for_meeting(*conn, meeting_id, tag_ids); !done) {
    return std::unexpected(done.error().message());
  }
  return links_of(*conn, meeting_id);
}

CommandResult remove_meeting_tag(const std::filesystem::path& data_dir, std::string_view meeting_id,
                                 std::string_view tag_id) {
  auto conn = open_tag_store(data_dir);
  if (!conn) return std::unexpected(conn.error());
  if (auto done = meetings::remove_meeting_tag(*conn, meeting_id, tag_id); !done) {
    return std::unexpected(done.error().message());
  }
  return links_of(*conn, meeting_id);
}

CommandResult set_meeting_tags_bulk(const std::filesystem::path& data_dir, const std::vector<std::string>& meeting_ids,
                                    const std::vector<std::string>& tag_ids) {
  auto conn = open_tag_store(data_dir);
  if (!conn) return std::unexpected(conn.error());
  std::vector<std::optional<std::string>> failures;  // per meeting, in order
  failures.reserve(meeting_ids.size());
  for (size_t at = 0; at < meeting_ids.size(); at += kBulkTagBatch) {
    if (at > 0) db::let_waiting_writers_in();
    const auto batch = std::span(meeting_ids).subspan(at, std::min(kBulkTagBatch, meeting_ids.size() - at));
    tag_batch(*conn, batch, tag_ids, failures);
  }
  OrderedJson results = OrderedJson::array();
  size_t succeeded = 0;
  for (size_t i = 0; i < meeting_ids.size(); ++i) {
    if (!failures[i]) ++succeeded;
    results.push_back(OrderedJson{{"meeting_id", meeting_ids[i]},
                                  {"success", !failures[i].has_value()},
                                  {"error", failures[i] ? OrderedJson(*failures[i]) : OrderedJson(nullptr)}});
  }
  return OrderedJson{{"total", meeting_ids.size()}, {"succeeded", succeeded}, {"results", std::move(results)}};
}

CommandResult get_meeting_ids_by_tag(const std::filesystem::path& data_dir, std::string_view tag_name) {
  auto conn = open_tag_store(data_dir);
  if (!conn) return std::unexpected(conn.error());
  auto ids = meetings::get_meeting_ids_by_tag(*conn, tag_name);
  if (!ids) return std::unexpected(ids.error().message());
  return OrderedJson(*ids);
}

}  // namespace quil::tags::cmd

namespace quil::tags {

void register_commands(CommandTable& table) {
  table.at_once("get_tags", kStore, [](CallContext& c) { return cmd::get_tags(c.paths().app_data); });
  table.at_once("create_tag", kStore,
                [](CallContext& c) { return cmd::create_tag(c.paths().app_data, c.arg<std::string>("name")); });
  table.at_once("delete_tag", kStore,
                [](CallContext& c) { return cmd::delete_tag(c.paths().app_data, c.arg<std::string>("tagId")); });
  table.at_once("get_tags_for_meeting", kStore, [](CallContext& c) {
    return cmd::get_tags_for_meeting(c.paths().app_data, c.arg<std::string>("meetingId"));
  });
  table.at_once("set_meeting_tags", kStore, [](CallContext& c) {
    auto [meeting_id, tag_ids] = c.args<std::string, std::vector<std::string>>("meetingId", "tagIds");
    return cmd::set_meeting_tags(c.paths().app_data, meeting_id, tag_ids);
  });
  table.at_once("remove_meeting_tag", kStore, [](CallContext& c) {
    auto [meeting_id, tag_id] = c.args<std::string, std::string>("meetingId", "tagId");
    return cmd::remove_meeting_tag(c.paths().app_data, meeting_id, tag_id);
  });
  table.at_once("set_meeting_tags_bulk", kStore, [](CallContext& c) {
    auto [meeting_ids, tag_ids] = c.args<std::vector<std::string>, std::vector<std::string>>("meetingIds", "tagIds");
    if (meeting_ids.size() > kMaxBulkTagMeetings) {
      throw ArgError{fmt::format("一度に扱えるミーティングは {} 件までです（{} 件が選ばれました）", kMaxBulkTagMeetings,
                                 meeting_ids.size())};
    }
    return cmd::set_meeting_tags_bulk(c.paths().app_data, meeting_ids, tag_ids);
  });
  table.at_once("get_meeting_ids_by_tag", kStore, [](CallContext& c) {
    return cmd::get_meeting_ids_by_tag(c.paths().app_data, c.arg<std::string>("tagName"));
  });
}

}  // namespace quil::tags
