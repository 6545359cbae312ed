#include "team_domains/commands.hpp"

#include "team_domains/domains.hpp"

namespace quil::team_domains {
namespace {

struct DomainStates {
  auth::AuthState& auth;
  security::KeyManager keys;
};

// The session slot and a copy of the secret store; a broken store lock
// answers its text.
std::expected<DomainStates, CommandError> domain_states(CallContext& c) {
  auto& auth = c.state<auth::AuthState>("authState");
  auto keys = c.state<security::KeyManagerState>("keychain").lock();
  if (!keys) return std::unexpected(CommandError{keys.error().message()});
  return DomainStates{auth, **keys};
}

}  // namespace

void register_commands(CommandTable& table) {
  table.when_done("team_add_domain", kNothing, [](CallContext& c) -> CommandResult {
    auto [workspace_id, domain] = c.args<std::string, std::string>("workspaceId", "domain");
    auto states = domain_states(c);
    if (!states) return std::unexpected(states.error());
    if (auto done = team_add_domain(states->auth, states->keys, workspace_id, domain); !done) {
      return std::unexpected(done.error());
    }
    return OrderedJson(nullptr);
  });
  table.when_done("team_list_domains", kNothing, [](CallContext& c) -> CommandResult {
    auto workspace_id = c.arg<std::string>("workspaceId");
    auto states = domain_states(c);
    if (!states) return std::unexpected(states.error());
    auto domains = team_list_domains(states->auth, states->keys, workspace_id);
    if (!domains) return std::unexpected(domains.error());
    OrderedJson out = OrderedJson::array();
    for (const WorkspaceDomain& domain : *domains) out.push_back(to_json(domain));
    return out;
  });
  table.when_done("team_remove_domain", kNothing, [](CallContext& c) -> CommandResult {
    auto domain_id = c.arg<std::string>("domainId");
    auto states = domain_states(c);
    if (!states) return std::unexpected(states.error());
    if (auto done = team_remove_domain(states->auth, states->keys, domain_id); !done) {
      return std::unexpected(done.error());
    }
    return OrderedJson(nullptr);
  });
}

}  // namespace quil::team_domains
