#include "workspace/ip_allowlist.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "util/json_fields.hpp"
#include "util/log.hpp"
#include "util/uuid.hpp"
#include "util/white_space.hpp"
#include "workspace/permissions.hpp"

namespace quil::workspace {
namespace {

constexpr std::string_view kSyntax = "invalid IP address syntax";
constexpr std::string_view kEntryColumns = "id, workspace_id, cidr, label, created_at";

CommandError allowlist_store_failure(std::string_view what, const db::DbError& error) {
  return CommandError{error.duplicate() ? ErrorKind::Conflict : ErrorKind::Other, fmt::format("{}: {}", what, error.message())};
}

// One address in either family; inet_pton takes no zone suffix, no blank
// and no leading zero in an IPv4 part.
std::optional<IpNetwork> parse_address(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string copy(text);
  IpNetwork network;
  if (inet_pton(AF_INET, copy.c_str(), network.bytes.data()) == 1) {
    network.prefix = 32;
    return network;
  }
  if (inet_pton(AF_INET6, copy.c_str(), network.bytes.data()) == 1) {
    network.v6 = true;
    network.prefix = 128;
    return network;
  }
  return std::nullopt;
}

// A decimal prefix of at most max: digits only, at most three of them.
std::optional<int> parse_prefix(std::string_view text, int max) {
  if (text.empty() || text.size() > 3) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

std::optional<IpNetwork> parse_network(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto network = parse_address(text.substr(0, slash));
  if (!network) return std::nullopt;
  auto prefix = parse_prefix(text.substr(slash + 1), network->v6 ? 128 : 32);
  if (!prefix) return std::nullopt;
  network->prefix = *prefix;
  return network;
}

std::string ipv4_text(const uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first of equal runs) as "::", and an IPv4-mapped
// address (::ffff:0:0/96) with its last 32 bits in dotted decimal.
std::string ipv6_text(const std::array<uint8_t, 16>& b) {
  std::array<unsigned, 8> groups{};
  for (size_t i = 0; i < 8; ++i) groups[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 &&
                      groups[5] == 0xffff;
  if (mapped) return "::ffff:" + ipv4_text(b.data() + 12);
  int best_at = -1;
  int best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best_at = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best_at = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best_at) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && !out.ends_with(':')) out += ':';
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

std::expected<IpAllowlistEntry, db::DbError> entry_of(const db::Statement& stmt) {
  IpAllowlistEntry entry;
  auto read = db::read_row(stmt, entry.id, entry.workspace_id, entry.cidr, entry.label, entry.created_at);
  if (!read) return std::unexpected(read.error());
  return entry;
}

std::expected<IpAllowlistEntry, db::DbError> read_entry(db::Connection& conn, std::string_view id) {
  auto stmt = conn.prepare(fmt::format("SELECT {} FROM workspace_ip_allowlist WHERE id = ?1", kEntryColumns));
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->bind(1, id).step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(db::DbError::no_rows());
  return entry_of(*stmt);
}

CommandError managers_only() {
  return CommandError{ErrorKind::NotPermitted, std::string(permissions::kManagersOnly)};
}

}  // namespace

OrderedJson to_json(const IpAllowlistEntry& entry) {
  return QUIL_JSON_FIELDS(entry, id, workspace_id, cidr, label, created_at);
}

namespace ip_allowlist {

std::expected<IpNetwork, CommandError> parse_cidr(std::string_view typed) {
  const std::string_view text = util::trim_white_space(typed);
  if (text.empty()) return std::unexpected(CommandError{ErrorKind::InvalidInput, "CIDR is required"});
  if (text.find('/') != std::string_view::npos) {
    auto network = parse_network(text);
    if (!network) return std::unexpected(CommandError{ErrorKind::InvalidInput, fmt::format("invalid CIDR: {}", kSyntax)});
    return *network;
  }
  auto address = parse_address(text);
  if (!address) return std::unexpected(CommandError{ErrorKind::InvalidInput, fmt::format("invalid IP: {}", kSyntax)});
  return *address;
}

std::string canonical_text(const IpNetwork& network) {
  return fmt::format("{}/{}", network.v6 ? ipv6_text(network.bytes) : ipv4_text(network.bytes.data()), network.prefix);
}

std::expected<IpAllowlistEntry, CommandError> add_entry(db::Connection& conn, std::string_view workspace_id,
                                                        std::string_view typed,
                                                        const std::optional<std::string>& label) {
  auto network = parse_cidr(typed);
  if (!network) return std::unexpected(network.error());
  const std::string id = util::new_uuid_v4();
  auto done = conn.execute("INSERT INTO workspace_ip_allowlist (id, workspace_id, cidr, label) VALUES (?1, ?2, ?3, ?4)",
                           id, workspace_id, canonical_text(*network), label);
  if (!done) return std::unexpected(allowlist_store_failure("Failed to insert allowlist entry", done.error()));
  auto entry = read_entry(conn, id);
  if (!entry) return std::unexpected(allowlist_store_failure("Failed to read back inserted entry", entry.error()));
  return std::move(*entry);
}

std::expected<std::vector<IpAllowlistEntry>, CommandError> list_allowlist(db::Connection& conn,
                                                                          std::string_view workspace_id) {
  auto stmt = conn.prepare(fmt::format(
      "SELECT {} FROM workspace_ip_allowlist WHERE workspace_id = ?1 ORDER BY created_at ASC", kEntryColumns));
  if (!stmt) return std::unexpected(allowlist_store_failure("Failed to prepare allowlist query", stmt.error()));
  stmt->bind(1, workspace_id);
  std::vector<IpAllowlistEntry> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(allowlist_store_failure("Failed to query allowlist", row.error()));
    if (!*row) return out;
    auto entry = entry_of(*stmt);
    if (!entry) return std::unexpected(allowlist_store_failure("Failed to read allowlist row", entry.error()));
    out.push_back(std::move(*entry));
  }
}

std::expected<void, CommandError> remove_entry(db::Connection& conn, std::string_view entry_id) {
  auto removed = conn.execute("DELETE FROM workspace_ip_allowlist WHERE id = ?1", entry_id);
  if (!removed) return std::unexpected(allowlist_store_failure("Failed to remove allowlist entry", removed.error()));
  if (*removed == 0) return std::unexpected(CommandError{ErrorKind::NotFound, "Allowlist entry not found"});
  return {};
}

db::Result<std::string> workspace_id_for_entry(db::Connection& conn, std::string_view entry_id) {
  auto stmt = conn.prepare("SELECT workspace_id FROM workspace_ip_allowlist WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->bind(1, entry_id).step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(db::DbError::no_rows());
  return stmt->required_text(0);
}

std::expected<IpAllowlistEntry, CommandError> cmd_add(db::DbState& db, auth::AuthState& auth,
                                                      std::string_view workspace_id, std::string_view cidr,
                                                      const std::optional<std::string>& label) {
  auto caller = permissions::require_caller(auth);
  if (!caller) return std::unexpected(caller.error());
  auto held = db.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Other, db::lock_error_text(held.error())});
  if (!permissions::can_manage_workspace(**held, *caller, workspace_id)) return std::unexpected(managers_only());
  auto entry = add_entry(**held, workspace_id, cidr, label);
  if (entry) util::logger("quil::workspace")->info("[team-admin] {} allowed for workspace {}", entry->cidr, workspace_id);
  return entry;
}

std::expected<std::vector<IpAllowlistEntry>, CommandError> cmd_list(db::DbState& db, auth::AuthState& auth,
                                                                    std::string_view workspace_id) {
  auto caller = permissions::require_caller(auth);
  if (!caller) return std::unexpected(caller.error());
  auto held = db.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Other, db::lock_error_text(held.error())});
  if (auto member = permissions::require_member(**held, *caller, workspace_id); !member) {
    return std::unexpected(member.error());
  }
  return list_allowlist(**held, workspace_id);
}

std::expected<void, CommandError> cmd_remove(db::DbState& db, auth::AuthState& auth, std::string_view entry_id) {
  auto caller = permissions::require_caller(auth);
  if (!caller) return std::unexpected(caller.error());
  auto held = db.lock();
  if (!held) return std::unexpected(CommandError{ErrorKind::Other, db::lock_error_text(held.error())});
  auto workspace_id = workspace_id_for_entry(**held, entry_id);
  if (!workspace_id) {
    return std::unexpected(CommandError{ErrorKind::NotFound, "Allowlist entry not found: " + workspace_id.error().message()});
  }
  if (!permissions::can_manage_workspace(**held, *caller, *workspace_id)) return std::unexpected(managers_only());
  return remove_entry(**held, entry_id);
}

}  // namespace ip_allowlist
}  // namespace quil::workspace
