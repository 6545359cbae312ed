// The structure scan: a registered target document read from Notion into
// the sections the living-document features point at. Every heading of
// levels 1 to 3 and every embedded database is a section, with up to 80
// characters of the text that follows it as its preview and, when the
// language model answers, one of seven semantic categories. Each section
// keeps the block it sits in (the page, a toggle, a column), since an
// append after it must be sent to that block.
//
// Page commands:
//   notion_scan_structure      {targetDocId} -> [DocSection] (waits on Notion and the model)
//   notion_list_doc_sections   {targetDocId} -> [DocSection], by position
//   notion_clear_doc_sections  {targetDocId} -> number of sections removed
// A scan replaces the document's sections in one transaction, after every
// request is done: a failure at any point leaves the earlier sections and
// the mapping rules that point at them as they were. A successful rescan
// gives the sections new ids, so the rules that pointed at old ones go.
//
// The reading is bounded: blocks down to grandchildren of the page
// (kScanDepth), at most kScanMaxBlocks blocks and kScanMaxRequests
// requests; a larger document fails the scan with a clear error. A 429 is
// waited out as the client waits (notion.hpp).
//
// Errors: "Failed to load target doc: <db>", "Target document not found:
// <id>", "Notion is not connected. Please connect in Settings first.",
// "blocks response missing 'results'", "Document is too large to scan:
// more than <n> blocks|requests", "invalid Notion id \"<v>\" (expected 32
// hexadecimal digits)", "Failed to clear prior sections: <db>", "Failed to
// insert section: <db>", "Failed to list sections: <db>", "Failed to clear
// sections: <db>", "DB lock poisoned: <lock>", and the client's texts.
// A classification that cannot be had only logs a warning
// ("[Structure scan] ...") and the sections go without categories.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "integrations/notion.hpp"
#include "integrations/notion_commands.hpp"
#include "util/json.hpp"

namespace quil::integrations {

inline constexpr size_t kScanDepth = 2;
inline constexpr size_t kScanMaxBlocks = 20'000;
inline constexpr size_t kScanMaxRequests = 1'000;
inline constexpr size_t kSectionPreviewChars = 80;
inline constexpr std::string_view kUntitledSection = "(無題)";

// The seven categories a section may get.
inline constexpr std::array<std::string_view, 7> kSectionCategories = {"progress", "decision", "issue", "plan",
                                                                       "metric",   "summary",  "appendix"};

// A language model that answers a system prompt and one user message with
// a JSON value (llm::SonnetClient::complete_json), and how the features
// get one: nothing when no key is configured. Called off the store's lock.
using JsonModel = std::function<std::expected<nlohmann::json, CommandError>(std::string_view system,
                                                                          std::string_view user)>;
using JsonModelMaker = std::function<std::optional<JsonModel>()>;

struct ScanLimits {
  size_t max_blocks = kScanMaxBlocks;
  size_t max_requests = kScanMaxRequests;
};

// A block as the API returned it, with the id of the block whose children
// it was listed among.
struct ScannedBlock {
  nlohmann::json block;
  std::string parent_id;
};

// A section found in a document, before it is stored.
struct RawSection {
  std::string block_id;  // empty when the block has no text id
  std::string parent_block_id;
  std::string title;
  std::optional<std::string> preview;  // at most 80 characters
  std::optional<std::string> semantic_category;
  int64_t level = 0;  // 1 to 3 for headings, 0 for databases
  uint64_t position = 0;
};

// Every block under block_id in document order, a block's descendants
// right after it: block_id's children, and below each child that has some
// `depth` more levels (the scan's depth 2: a page's blocks, their children
// and their grandchildren; a grandchild's own children are not read). Requests one at a time; a block's children are read only when
// it says it has some and its id is a Notion id. Fails with the first
// request's error, "blocks response missing 'results'", or the limit's
// error; nothing collected is returned then.
std::expected<std::vector<ScannedBlock>, CommandError> fetch_recurse(const NotionClient& client,
                                                                    std::string_view block_id, size_t depth,
                                                                    const ScanLimits& limits = {});

// The plain_text of every element of a rich-text array, joined; nothing
// when that is empty or value is no array.
std::optional<std::string> extract_rich_text(const nlohmann::json& value);

// The sections of a flattened block list, positions from 0. Pure.
std::vector<RawSection> extract_sections(const std::vector<ScannedBlock>& blocks);

// The fixed system prompt of the classification (13 lines, 684 bytes).
extern const std::string_view kClassifySystemPrompt;
// The classification's user message: {"sections":[{"id":"0","preview":...,"title":...}]}.
std::string classify_user_message(const std::vector<RawSection>& sections);

// Asks the model once for every section's category and sets those it
// names correctly; elements of the reply that name no section or no known
// category are skipped. No sections: no request. Fails with the model's
// error or "classification response missing 'sections'".
std::expected<void, CommandError> classify_sections_via_sonnet(const JsonModel& model,
                                                              std::vector<RawSection>& sections);

namespace cmd {
CommandResult notion_scan_structure(db::DbState& state, std::string_view target_doc_id,
                                    const NotionClientMaker& make_client, const JsonModelMaker& make_model,
                                    const ScanLimits& limits = {});
CommandResult notion_list_doc_sections(db::DbState& state, std::string_view target_doc_id);
CommandResult notion_clear_doc_sections(db::DbState& state, std::string_view target_doc_id);
}  // namespace cmd

}  // namespace quil::integrations
