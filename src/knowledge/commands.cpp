#include "knowledge/commands.hpp"

#include "db/db.hpp"
#include "knowledge/aliases.hpp"
#include "knowledge/kb_commands.hpp"
#include "util/json_fields.hpp"

namespace quil::knowledge {
namespace {

template <class Work>
CommandResult with_entity_conn(CallContext& c, Work&& work) {
  auto held = c.state<db::DbState>().lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  return work(**held);
}

CommandResult entity_list(const std::expected<std::vector<Entity>, std::string>& entities) {
  if (!entities) return std::unexpected(entities.error());
  OrderedJson out = OrderedJson::array();
  for (const Entity& e : *entities) out.push_back(to_json(e));
  return out;
}

CommandResult text_list(const std::expected<std::vector<std::string>, std::string>& texts) {
  if (!texts) return std::unexpected(texts.error());
  return OrderedJson(*texts);
}

CommandResult entity_null_or_error(const std::expected<void, std::string>& done) {
  if (!done) return std::unexpected(done.error());
  return OrderedJson(nullptr);
}

}  // namespace

OrderedJson to_json(const Entity& e) {
  OrderedJson out = QUIL_JSON_FIELDS(e, id, name);
  out["entity_type"] = to_string(e.entity_type);
  QUIL_JSON_ADD_FIELDS(out, e, role, mention_count, first_seen, last_seen, aliases, crm_url);
  return out;
}

void register_commands(CommandTable& table) {
  register_kb_commands(table);  // documents, correction learning, dashboard
  table.at_once("cmd_get_top_entities", kStore, [](CallContext& c) {
    auto limit = c.arg<std::optional<uint32_t>>("limit").value_or(20);
    return with_entity_conn(c, [&](db::Connection& conn) { return entity_list(get_top_entities(conn, limit)); });
  });
  table.at_once("cmd_get_meeting_entities", kStore, [](CallContext& c) {
    auto meeting_id = c.arg<std::string>("meetingId");
    return with_entity_conn(c, [&](db::Connection& conn) { return entity_list(get_meeting_entities(conn, meeting_id)); });
  });
  table.at_once("cmd_get_meeting_ids_for_entity", kStore, [](CallContext& c) {
    auto entity_id = c.arg<std::string>("entityId");
    return with_entity_conn(c, [&](db::Connection& conn) { return text_list(get_meeting_ids_for_entity(conn, entity_id)); });
  });
  table.at_once("cmd_get_entity_aliases", kStore, [](CallContext& c) {
    auto entity_id = c.arg<std::string>("entityId");
    return with_entity_conn(c, [&](db::Connection& conn) { return text_list(get_entity_aliases(conn, entity_id)); });
  });
  table.at_once("cmd_add_entity_alias", kStore, [](CallContext& c) {
    auto [entity_id, alias] = c.args<std::string, std::string>("entityId", "alias");
    return with_entity_conn(c, [&](db::Connection& conn) { return entity_null_or_error(add_entity_alias(conn, entity_id, alias)); });
  });
  table.at_once("cmd_remove_entity_alias", kStore, [](CallContext& c) {
    auto [entity_id, alias] = c.args<std::string, std::string>("entityId", "alias");
    return with_entity_conn(c,
                     [&](db::Connection& conn) { return entity_null_or_error(remove_entity_alias(conn, entity_id, alias)); });
  });
  table.at_once("cmd_merge_entities", kStore, [](CallContext& c) {
    auto [primary, secondary] = c.args<std::string, std::string>("primaryId", "secondaryId");
    return with_entity_conn(c, [&](db::Connection& conn) { return entity_null_or_error(merge_entities(conn, primary, secondary)); });
  });
  table.at_once("cmd_get_company_domains", kStore, [](CallContext& c) {
    auto entity_id = c.arg<std::string>("entityId");
    return with_entity_conn(c, [&](db::Connection& conn) { return text_list(get_company_domains_for_entity(conn, entity_id)); });
  });
}

}  // namespace quil::knowledge
