#include "integrations/notion_document_commands.hpp"

#include <optional>
#include <string>
#include <vector>

#include "command/command.hpp"
#include "integrations/notion_documents.hpp"
#include "integrations/notion_living_document.hpp"
#include "integrations/notion_smart_mapping.hpp"
#include "integrations/notion_structure_scan.hpp"
#include "llm/sonnet.hpp"
#include "security/key_manager.hpp"

namespace quil::integrations {
namespace {

// The secret store as it is now; a broken lock leaves the environment.
std::optional<security::KeyManager> document_keys(CallContext& c) {
  if (auto* state = c.try_state<security::KeyManagerState>()) {
    if (auto held = state->lock()) return **held;
  }
  return std::nullopt;
}

NotionClientMaker document_client_maker(CallContext& c) {
  return [keys = document_keys(c)](db::Connection& conn) {
    return NotionClient::from_keychain_or_env(conn, keys ? &*keys : nullptr);
  };
}

JsonModelMaker document_model_maker(CallContext& c) {
  return [keys = document_keys(c)]() -> std::optional<JsonModel> {
    auto client = keys ? llm::SonnetClient::from_keychain_or_env(*keys) : llm::SonnetClient::from_env();
    if (!client) return std::nullopt;
    return [client = std::move(*client)](std::string_view system, std::string_view user) {
      return client.complete_json(system, user);
    };
  };
}

}  // namespace

void register_document_commands(CommandTable& table) {
  table.when_done("notion_search_docs", kStore | kSecrets, [](CallContext& c) {
    return cmd::notion_search_docs(c.state<db::DbState>(), c.arg<std::optional<std::string>>("query"),
                                   c.arg<std::optional<std::vector<std::string>>>("kinds"), document_client_maker(c));
  });
  table.at_once("notion_list_target_docs", kStore,
                [](CallContext& c) { return cmd::notion_list_target_docs(c.state<db::DbState>()); });
  table.at_once("notion_register_target_doc", kStore, [](CallContext& c) {
    return cmd::notion_register_target_doc(c.state<db::DbState>(), c.arg_with("doc", notion_doc_from_json));
  });
  table.at_once("notion_unregister_target_doc", kStore, [](CallContext& c) {
    return cmd::notion_unregister_target_doc(c.state<db::DbState>(), c.arg<std::string>("id"));
  });

  table.when_done("notion_scan_structure", kStore | kSecrets, [](CallContext& c) {
    return cmd::notion_scan_structure(c.state<db::DbState>(), c.arg<std::string>("targetDocId"),
                                      document_client_maker(c), document_model_maker(c));
  });
  table.at_once("notion_list_doc_sections", kStore, [](CallContext& c) {
    return cmd::notion_list_doc_sections(c.state<db::DbState>(), c.arg<std::string>("targetDocId"));
  });
  table.at_once("notion_clear_doc_sections", kStore, [](CallContext& c) {
    return cmd::notion_clear_doc_sections(c.state<db::DbState>(), c.arg<std::string>("targetDocId"));
  });

  table.when_done("notion_parse_mapping", kStore | kSecrets, [](CallContext& c) {
    auto [target, instruction] = c.args<std::string, std::string>("targetDocId", "instruction");
    return cmd::notion_parse_mapping(c.state<db::DbState>(), target, instruction, document_model_maker(c));
  });
  table.at_once("notion_list_mapping_rules", kStore, [](CallContext& c) {
    return cmd::notion_list_mapping_rules(c.state<db::DbState>(), c.arg<std::string>("targetDocId"));
  });
  table.at_once("notion_save_mapping_rules", kStore, [](CallContext& c) {
    const std::string target = c.arg<std::string>("targetDocId");
    return cmd::notion_save_mapping_rules(c.state<db::DbState>(), target, c.arg_with("rules", proposed_rules_from_json));
  });

  table.when_done("notion_append_to_section", kStore | kSecrets, [](CallContext& c) {
    auto [target, section, items] =
        c.args<std::string, std::string, std::vector<std::string>>("targetDocId", "sectionId", "items");
    return cmd::notion_append_to_section(c.state<db::DbState>(), target, section, items, document_client_maker(c));
  });
}

}  // namespace quil::integrations
