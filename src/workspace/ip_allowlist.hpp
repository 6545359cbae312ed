// The permitted address ranges of a local workspace (workspace_ip_allowlist):
// IPv4 or IPv6 networks in CIDR notation, each with an optional label. Owners
// and admins add and remove entries; anyone may list them. The list is
// administrative data: nothing compares an address with it, and an empty
// list means every address is permitted.
//
// A range is stored in one canonical text, so the same range typed two ways
// is one entry: the address as typed (bits after the prefix are kept, not
// zeroed), a slash and the prefix; a bare address gets /32 or /128; IPv4 in
// dotted decimal, IPv6 in the compressed lower-case form of RFC 5952 (an
// IPv4-mapped address ends in dotted decimal).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session.hpp"
#include "db/db.hpp"
#include "util/error_kind.hpp"
#include "util/json.hpp"

namespace quil::workspace {

// One parsed range.
struct IpNetwork {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4
  int prefix = 0;                   // 0..32 or 0..128
};

// {"id","workspace_id","cidr","label","created_at"} in this order; label
// null when there is none.
struct IpAllowlistEntry {
  std::string id;
  std::string workspace_id;
  std::string cidr;
  std::optional<std::string> label;
  std::string created_at;
};
OrderedJson to_json(const IpAllowlistEntry& entry);

namespace ip_allowlist {

// The typed range, trimmed of white space at both ends. Errors (invalid
// input): "CIDR is required" (nothing left); with a slash, "invalid CIDR:
// invalid IP address syntax" unless it is an address, a slash and a
// decimal prefix of at most 32 or 128; without one, "invalid IP: invalid
// IP address syntax" unless it is one address. A zone suffix ("%eth0"),
// a blank inside, a sign or a prefix longer than the address fails.
std::expected<IpNetwork, CommandError> parse_cidr(std::string_view typed);

// The canonical text of a range.
std::string canonical_text(const IpNetwork& network);

// Parses, then inserts the canonical range with a new UUID v4 id and reads
// the row back. Errors: parse_cidr's, "Failed to insert allowlist entry:
// <store>" (a range the workspace lists already: the uniqueness error,
// kind conflict), "Failed to read back inserted entry: <store>" (the row
// stays).
std::expected<IpAllowlistEntry, CommandError> add_entry(db::Connection& conn, std::string_view workspace_id,
                                                        std::string_view typed,
                                                        const std::optional<std::string>& label);

// Oldest first. Errors: "Failed to prepare allowlist query: <store>",
// "Failed to query allowlist: <store>", "Failed to read allowlist row: <store>".
std::expected<std::vector<IpAllowlistEntry>, CommandError> list_allowlist(db::Connection& conn,
                                                                          std::string_view workspace_id);

// Errors: "Failed to remove allowlist entry: <store>", "Allowlist entry not found".
std::expected<void, CommandError> remove_entry(db::Connection& conn, std::string_view entry_id);

// The entry's workspace; the store's error (no row: "Query returned no rows").
db::Result<std::string> workspace_id_for_entry(db::Connection& conn, std::string_view entry_id);

// The page commands' bodies: add and remove need a signed-in owner or admin
// of the entry's workspace (checked before the range is parsed); remove
// answers "Allowlist entry not found: <store>" for an unknown entry. List
// answers only a signed-in member of the workspace.
std::expected<IpAllowlistEntry, CommandError> cmd_add(db::DbState& db, auth::AuthState& auth,
                                                      std::string_view workspace_id, std::string_view cidr,
                                                      const std::optional<std::string>& label);
std::expected<std::vector<IpAllowlistEntry>, CommandError> cmd_list(db::DbState& db, auth::AuthState& auth,
                                                                    std::string_view workspace_id);
std::expected<void, CommandError> cmd_remove(db::DbState& db, auth::AuthState& auth, std::string_view entry_id);

}  // namespace ip_allowlist
}  // namespace quil::workspace
