#include "knowledge/aliases.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "meetings/feature_rows.hpp"
#include "util/json_reader.hpp"
#include "util/mail_domains.hpp"
#include "util/text_case.hpp"
#include "util/white_space.hpp"

namespace quil::knowledge {
namespace {

std::vector<std::string> alias_list(std::string_view text) {
  auto aliases = util::read_whole(text, util::read_text_list);
  return aliases ? std::move(*aliases) : std::vector<std::string>{};
}

bool has_alias(const std::vector<std::string>& list, std::string_view value) {
  return std::ranges::find(list, value) != list.end();
}

// The error texts of one collision search.
struct CollisionTexts {
  std::string_view prepare, query, row;
};

// The name of another entity of the kind (not one of the excluded ids)
// whose name or alias is value; empty when none.
std::expected<std::string, std::string> colliding_entity(db::Connection& conn, EntityType kind,
                                                         std::string_view exclude_a, std::string_view exclude_b,
                                                         std::string_view value, const CollisionTexts& texts) {
  auto stmt = conn.prepare("SELECT name, aliases FROM entities WHERE entity_type = ?1 AND id != ?2 AND id != ?3");
  if (!stmt) return std::unexpected(std::string(texts.prepare) + stmt.error().message());
  stmt->bind_all(to_string(kind), exclude_a, exclude_b);
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::string(texts.row) + row.error().message());
    if (!*row) return std::string();
    std::string name;
    std::optional<std::string> aliases;
    if (auto read = db::read_row(*stmt, name, aliases); !read) {
      return std::unexpected(std::string(texts.row) + read.error().message());
    }
    if (name == value || (aliases && has_alias(alias_list(*aliases), value))) return name;
  }
}

// The address's user's own domain: the text after the last "@" of the first
// user's e-mail, lower-cased; none without one.
std::optional<std::string> self_domain(db::Connection& conn) {
  auto stored = meetings::first_user_email(conn);
  if (!stored || !*stored) return std::nullopt;
  std::string email(util::trim_white_space(**stored));
  auto at = email.rfind('@');
  if (at == std::string::npos || at + 1 == email.size()) return std::nullopt;
  return util::unicode_lower(email.substr(at + 1));
}

}  // namespace

std::expected<std::pair<std::string, EntityType>, std::string> entity_name_and_type(db::Connection& conn,
                                                                                  std::string_view entity_id) {
  auto not_found = [&] { return std::unexpected(fmt::format("Entity not found: {}", entity_id)); };
  auto stmt = conn.prepare("SELECT name, entity_type FROM entities WHERE id = ?1");
  if (!stmt) return not_found();
  stmt->bind(1, entity_id);
  auto row = stmt->step();
  if (!row || !*row) return not_found();
  auto name = stmt->required_text(0);
  auto type = stmt->required_text(1);
  if (!name || !type) return not_found();
  return std::pair{std::move(*name), parse_entity_type(*type)};
}

std::expected<std::vector<std::string>, std::string> load_aliases(db::Connection& conn, std::string_view entity_id) {
  auto stmt = conn.prepare("SELECT aliases FROM entities WHERE id = ?1");
  if (!stmt) return std::unexpected("Failed to load aliases: " + stmt.error().message());
  stmt->bind(1, entity_id);
  auto row = stmt->step();
  if (!row) return std::unexpected("Failed to load aliases: " + row.error().message());
  if (!*row) return std::unexpected("Failed to load aliases: " + db::DbError::no_rows().message());
  auto text = stmt->required_opt_text(0);
  if (!text) return std::unexpected("Failed to load aliases: " + text.error().message());
  if (!*text) return std::vector<std::string>{};
  return alias_list(**text);
}

std::expected<void, std::string> save_aliases(db::Connection& conn, std::string_view entity_id,
                                              const std::vector<std::string>& aliases) {
  std::string text;
  try {
    text = nlohmann::json(aliases).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("Failed to serialize aliases: {}", e.what()));
  }
  auto saved = conn.execute("UPDATE entities SET aliases = ?1 WHERE id = ?2", text, entity_id);
  if (!saved) return std::unexpected("Failed to save aliases: " + saved.error().message());
  return {};
}

std::expected<std::vector<std::string>, std::string> get_entity_aliases(db::Connection& conn,
                                                                        std::string_view entity_id) {
  auto stmt = conn.prepare("SELECT COUNT(*) FROM entities WHERE id = ?1");
  if (!stmt) return std::unexpected("Failed to check entity: " + stmt.error().message());
  stmt->bind(1, entity_id);
  auto row = stmt->step();
  if (!row || !*row) {
    return std::unexpected("Failed to check entity: " + (row ? db::DbError::no_rows() : row.error()).message());
  }
  if (stmt->column_int(0) == 0) return std::unexpected(fmt::format("Entity not found: {}", entity_id));
  return load_aliases(conn, entity_id);
}

std::expected<void, std::string> add_entity_alias(db::Connection& conn, std::string_view entity_id,
                                                  std::string_view alias) {
  const std::string trimmed(util::trim_white_space(alias));
  if (trimmed.empty()) return {};
  auto entity = entity_name_and_type(conn, entity_id);
  if (!entity) return std::unexpected(entity.error());
  if (trimmed == entity->first) return {};
  auto aliases = load_aliases(conn, entity_id);
  if (!aliases) return std::unexpected(aliases.error());
  if (has_alias(*aliases, trimmed)) return {};
  auto other = colliding_entity(conn, entity->second, entity_id, entity_id, trimmed,
                                {"Failed to prepare collision query: ", "Failed to query collisions: ",
                                 "Failed to read collision row: "});
  if (!other) return std::unexpected(other.error());
  if (!other->empty()) return std::unexpected(fmt::format("別名「{}」は既に「{}」に登録されています", trimmed, *other));
  aliases->push_back(trimmed);
  return save_aliases(conn, entity_id, *aliases);
}

std::expected<void, std::string> remove_entity_alias(db::Connection& conn, std::string_view entity_id,
                                                     std::string_view alias) {
  auto aliases = load_aliases(conn, entity_id);
  if (!aliases) return std::unexpected(aliases.error());
  const size_t before = aliases->size();
  std::erase(*aliases, alias);
  if (aliases->size() == before) return {};
  return save_aliases(conn, entity_id, *aliases);
}

std::expected<void, std::string> merge_entities(db::Connection& conn, std::string_view primary_id,
                                                std::string_view secondary_id) {
  if (primary_id == secondary_id) return {};
  auto primary = entity_name_and_type(conn, primary_id);
  if (!primary) return std::unexpected(primary.error());
  auto secondary = entity_name_and_type(conn, secondary_id);
  if (!secondary) return std::unexpected(secondary.error());
  auto merged = load_aliases(conn, primary_id);
  if (!merged) return std::unexpected(merged.error());
  auto secondary_aliases = load_aliases(conn, secondary_id);
  if (!secondary_aliases) return std::unexpected(secondary_aliases.error());
  std::vector<std::string> candidates{secondary->first};
  candidates.insert(candidates.end(), secondary_aliases->begin(), secondary_aliases->end());
  for (const std::string& candidate : candidates) {
    auto other = colliding_entity(conn, primary->second, primary_id, secondary_id, candidate,
                                  {"Failed to prepare merge-collision query: ", "Failed to query merge collisions: ",
                                   "Failed to read merge-collision row: "});
    if (!other) return std::unexpected(other.error());
    if (!other->empty()) {
      return std::unexpected(fmt::format("統合できません: 名前「{}」は既に「{}」に登録されています", candidate, *other));
    }
    if (candidate != primary->first && !has_alias(*merged, candidate)) merged->push_back(candidate);
  }
  std::string text;
  try {
    text = nlohmann::json(*merged).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(fmt::format("Failed to serialize merged aliases: {}", e.what()));
  }
  if (auto begun = conn.exec_batch("BEGIN IMMEDIATE;"); !begun) {
    return std::unexpected("Failed to begin transaction: " + begun.error().message());
  }
  auto fail = [&](std::string_view what, const db::DbError& error) {
    (void)conn.exec_batch("ROLLBACK;");
    return std::unexpected(std::string(what) + error.message());
  };
  if (auto done = conn.execute("UPDATE entities SET aliases = ?1 WHERE id = ?2", text, primary_id); !done) {
    return fail("Failed to update primary aliases: ", done.error());
  }
  if (auto done = conn.execute("UPDATE entity_mentions SET entity_id = ?1 WHERE entity_id = ?2", primary_id,
                               secondary_id);
      !done) {
    return fail("Failed to reassign mentions: ", done.error());
  }
  if (auto done = conn.execute("DELETE FROM entities WHERE id = ?1", secondary_id); !done) {
    return fail("Failed to delete secondary entity: ", done.error());
  }
  if (auto done = conn.exec_batch("COMMIT;"); !done) return fail("Failed to commit merge: ", done.error());
  return {};
}

std::expected<std::vector<std::string>, std::string> get_company_domains_for_entity(db::Connection& conn,
                                                                                    std::string_view entity_id) {
  const std::optional<std::string> own = self_domain(conn);
  // The mentioning meetings here, their attendees from their owner.
  auto stmt = conn.prepare("SELECT DISTINCT meeting_id FROM entity_mentions WHERE entity_id = ?1");
  if (!stmt) return std::unexpected("Failed to prepare company-domains query: " + stmt.error().message());
  stmt->bind(1, entity_id);
  std::vector<std::string> meeting_ids;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected("Failed to read attendee_emails row: " + row.error().message());
    if (!*row) break;
    if (auto id = stmt->required_text(0)) meeting_ids.push_back(std::move(*id));
  }
  auto attendees = meetings::attendee_emails_of(conn, meeting_ids);
  if (!attendees) return std::unexpected("Failed to read attendee_emails row: " + attendees.error().message());
  std::set<std::string> domains;
  for (const std::string& emails : *attendees) {
    std::string_view rest = emails;
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string address = util::unicode_lower(util::trim_white_space(rest.substr(0, comma)));
      const size_t at = address.rfind('@');
      if (at != std::string::npos && at + 1 < address.size()) {
        std::string domain = address.substr(at + 1);
        if (!util::is_personal_mail_domain(domain) && domain != own) {
          domains.insert(std::move(domain));
        }
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return std::vector<std::string>(domains.begin(), domains.end());
}

}  // namespace quil::knowledge
