#include "integrations/notion_documents.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <utility>

#include "command/command.hpp"
#include "http/base_url.hpp"
#include "integrations/notion_settings.hpp"
#include "meetings/linked_documents.hpp"
#include "util/json_fields.hpp"
#include "util/percent_encoding.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::integrations {
namespace {

constexpr std::string_view kNotionDocUntitled = "Untitled";

std::optional<std::string> notion_doc_string(const nlohmann::json& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The plain_text of the first element of a rich-text array, when it is one.
std::optional<std::string> notion_doc_first_plain(const nlohmann::json& array) {
  if (!array.is_array() || array.empty() || !array.front().is_object()) return std::nullopt;
  return notion_doc_string(array.front(), "plain_text");
}

std::string notion_doc_page_title(const nlohmann::json& hit) {
  const auto properties = hit.find("properties");
  if (properties == hit.end() || !properties->is_object()) return std::string(kNotionDocUntitled);
  // nlohmann's object keeps its members in byte order of their names.
  for (const auto& [name, property] : properties->items()) {
    if (!property.is_object() || notion_doc_string(property, "type") != "title") continue;
    const auto title = property.find("title");
    if (title == property.end()) continue;
    if (auto text = notion_doc_first_plain(*title)) return *text;
  }
  return std::string(kNotionDocUntitled);
}

// A member the page may leave out or send as null: absent either way.
std::expected<std::optional<std::string>, std::string> notion_doc_optional(const nlohmann::json& value,
                                                                          std::string_view key) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = detail::decode<std::string>(value);
  if (!text) return std::unexpected(fmt::format("{} for field `{}`", text.error(), key));
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

OrderedJson to_json(const NotionDoc& d) {
  return QUIL_JSON_FIELDS(d, id, doc_type, title, url, icon_emoji, last_updated_at, workspace_id);
}

std::expected<NotionDoc, std::string> notion_doc_from_json(const nlohmann::json& value) {
  static constexpr std::string_view kKeys[] = {"id", "doc_type", "title", "url", "icon_emoji", "last_updated_at",
                                               "workspace_id"};
  const nlohmann::json null_value;
  std::vector<const nlohmann::json*> members(std::size(kKeys), nullptr);
  if (value.is_array()) {
    if (value.size() != std::size(kKeys)) {
      return std::unexpected(fmt::format("invalid length {}, expected struct NotionDoc with 7 elements", value.size()));
    }
    for (size_t i = 0; i < std::size(kKeys); ++i) members[i] = &value[i];
  } else if (value.is_object()) {
    for (size_t i = 0; i < std::size(kKeys); ++i) {
      const auto found = value.find(kKeys[i]);
      if (found != value.end()) members[i] = &*found;
    }
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected struct NotionDoc", value.dump()));
  }
  std::string required[4];
  for (size_t i = 0; i < 4; ++i) {
    if (members[i] == nullptr) return std::unexpected(fmt::format("missing field `{}`", kKeys[i]));
    auto text = detail::decode<std::string>(*members[i]);
    if (!text) return std::unexpected(fmt::format("{} for field `{}`", text.error(), kKeys[i]));
    required[i] = std::move(*text);
  }
  std::optional<std::string> optional[3];
  for (size_t i = 0; i < 3; ++i) {
    const nlohmann::json* member = members[4 + i];
    auto text = notion_doc_optional(member ? *member : null_value, kKeys[4 + i]);
    if (!text) return std::unexpected(text.error());
    optional[i] = std::move(*text);
  }
  return NotionDoc{.id = std::move(required[0]),
                   .doc_type = std::move(required[1]),
                   .title = std::move(required[2]),
                   .url = std::move(required[3]),
                   .icon_emoji = std::move(optional[0]),
                   .last_updated_at = std::move(optional[1]),
                   .workspace_id = std::move(optional[2])};
}

std::optional<NotionDoc> parse_notion_doc(const nlohmann::json& hit) {
  if (!hit.is_object()) return std::nullopt;
  const auto object = notion_doc_string(hit, "object");
  if (object != "page" && object != "database") return std::nullopt;
  auto id = notion_doc_string(hit, "id");
  auto url = notion_doc_string(hit, "url");
  if (!id || !url) return std::nullopt;
  NotionDoc doc{.id = std::move(*id), .doc_type = *object, .title = {}, .url = std::move(*url)};
  doc.last_updated_at = notion_doc_string(hit, "last_edited_time");
  if (const auto icon = hit.find("icon"); icon != hit.end() && icon->is_object()) {
    doc.icon_emoji = notion_doc_string(*icon, "emoji");
  }
  if (const auto parent = hit.find("parent"); parent != hit.end() && parent->is_object()) {
    doc.workspace_id = notion_doc_string(*parent, "workspace_id");
  }
  if (*object == "page") {
    doc.title = notion_doc_page_title(hit);
  } else {
    const auto title = hit.find("title");
    std::optional<std::string> text = title != hit.end() ? notion_doc_first_plain(*title) : std::nullopt;
    doc.title = text ? std::move(*text) : std::string(kNotionDocUntitled);
  }
  return doc;
}

std::expected<std::vector<NotionDoc>, CommandError> search_docs(const NotionClient& client,
                                                               const std::optional<std::string>& query,
                                                               const std::optional<std::vector<std::string>>& kinds) {
  nlohmann::json body = {{"page_size", kNotionSearchPageSize},
                         {"sort", {{"direction", "descending"}, {"timestamp", "last_edited_time"}}}};
  if (query) {
    const std::string_view trimmed = util::trim_white_space(*query);
    if (!trimmed.empty()) body["query"] = std::string(trimmed);
  }
  if (kinds && kinds->size() == 1 && (kinds->front() == "page" || kinds->front() == "database")) {
    body["filter"] = {{"property", "object"}, {"value", kinds->front()}};
  }
  auto reply = client.post_json(client.url("/search"), body);
  if (!reply) return std::unexpected(reply.error());
  const auto results = reply->is_object() ? reply->find("results") : reply->end();
  if (!reply->is_object() || results == reply->end() || !results->is_array()) {
    return std::unexpected(std::string("Notion search response missing 'results'"));
  }
  std::vector<NotionDoc> found;
  for (const auto& hit : *results) {
    auto doc = parse_notion_doc(hit);
    if (!doc) continue;
    if (kinds && !kinds->empty() && std::find(kinds->begin(), kinds->end(), doc->doc_type) == kinds->end()) continue;
    found.push_back(std::move(*doc));
  }
  return found;
}

std::expected<nlohmann::json, CommandError> fetch_block_children(const NotionClient& client, std::string_view block_id,
                                                                const std::optional<std::string>& cursor) {
  std::string path = "/blocks/" + util::percent_encode(block_id) + "/children?page_size=100";
  if (cursor) path += "&start_cursor=" + util::percent_encode(*cursor);
  return client.get_json(client.url(path));
}

std::string block_plain_text(const nlohmann::json& block) {
  std::string text;
  const auto type = block.is_object() ? notion_doc_string(block, "type") : std::nullopt;
  if (!type) return text;
  const auto inner = block.find(*type);
  if (inner == block.end() || !inner->is_object()) return text;
  const auto rich = inner->find("rich_text");
  if (rich == inner->end() || !rich->is_array()) return text;
  for (const auto& element : *rich) {
    if (!element.is_object()) continue;
    if (auto plain = notion_doc_string(element, "plain_text")) {
      text += *plain;
    } else if (const auto t = element.find("text"); t != element.end() && t->is_object()) {
      text += notion_doc_string(*t, "content").value_or("");
    }
  }
  return text;
}

CommandError notion_not_connected() { return {ErrorKind::NotConfigured, std::string(kNotionNotConnected), "not_connected"}; }

CommandError db_lock_poisoned(const util::LockError& error) {
  return CommandError{ErrorKind::Storage, "DB lock poisoned: " + error.message()};
}

namespace cmd {

CommandResult notion_search_docs(db::DbState& state, const std::optional<std::string>& query,
                                 const std::optional<std::vector<std::string>>& kinds,
                                 const NotionClientMaker& make_client) {
  NotionClient client;
  {
    auto held = state.lock();
    if (!held) return std::unexpected(db_lock_poisoned(held.error()));
    client = make_client(**held);
  }
  if (!client.configured()) return std::unexpected(notion_not_connected());
  auto docs = search_docs(client, query, kinds);
  if (!docs) return std::unexpected(std::move(docs.error()));
  OrderedJson out = OrderedJson::array();
  for (const auto& d : *docs) out.push_back(to_json(d));
  return out;
}

CommandResult notion_list_target_docs(db::DbState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(db_lock_poisoned(held.error()));
  auto docs = meetings::list_target_docs(**held, kLocalUser);
  if (!docs) return std::unexpected("Failed to list target documents: " + docs.error().message());
  OrderedJson out = OrderedJson::array();
  for (const auto& d : *docs) out.push_back(meetings::to_json(d));
  return out;
}

CommandResult notion_register_target_doc(db::DbState& state, const NotionDoc& doc) {
  const auto type = meetings::notion_doc_type_from_str(doc.doc_type);
  if (!type) {
    return std::unexpected(CommandError{
        ErrorKind::InvalidInput,
        fmt::format("invalid doc_type {} (expected page or database)", util::quote_for_display(doc.doc_type))});
  }
  // The id goes into request addresses later: only Notion's own form.
  if (!is_notion_id(doc.id)) {
    return std::unexpected(CommandError{
        ErrorKind::InvalidInput,
        fmt::format("invalid Notion id {} (expected 32 hexadecimal digits)", util::quote_for_display(doc.id)),
        "invalid_id"});
  }
  auto held = state.lock();
  if (!held) return std::unexpected(db_lock_poisoned(held.error()));
  auto id = meetings::insert_target_doc(**held, {.user_id = std::string(kLocalUser),
                                                 .workspace_id = doc.workspace_id.value_or("default"),
                                                 .notion_doc_id = doc.id,
                                                 .notion_doc_type = *type,
                                                 .title = doc.title,
                                                 .url = doc.url,
                                                 .icon_emoji = doc.icon_emoji,
                                                 .last_updated_at = doc.last_updated_at});
  if (!id) {
    const std::string& text = id.error().message();
    // The same document twice: the store's unique index refused the row.
    if (id.error().duplicate()) {
      return std::unexpected(CommandError{ErrorKind::Conflict, "This document is already registered.", "already_registered"});
    }
    return std::unexpected("Failed to register target document: " + text);
  }
  return OrderedJson(*id);
}

CommandResult notion_unregister_target_doc(db::DbState& state, std::string_view id) {
  auto held = state.lock();
  if (!held) return std::unexpected(db_lock_poisoned(held.error()));
  if (auto gone = meetings::delete_target_doc(**held, id); !gone) {
    return std::unexpected("Failed to unregister target document: " + gone.error().message());
  }
  return OrderedJson(nullptr);
}

}  // namespace cmd
}  // namespace quil::integrations
