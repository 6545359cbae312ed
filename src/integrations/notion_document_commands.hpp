// The page commands of the living documents: the search and registry
// (notion_documents.hpp), the structure scan (notion_structure_scan.hpp),
// the mapping rules (notion_smart_mapping.hpp) and the appends
// (notion_living_document.hpp). The Notion client and the language model
// are built afresh for every call from the secret store and the
// environment, so a new key takes effect at the next call.
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::integrations {

void register_document_commands(CommandTable& table);

}  // namespace quil::integrations
