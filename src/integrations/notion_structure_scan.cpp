#include "integrations/notion_structure_scan.hpp"

#include <charconv>
#include <fmt/format.h>
#include <utility>

#include "command/command.hpp"
#include "integrations/notion_documents.hpp"
#include "meetings/linked_documents.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace quil::integrations {
namespace {

auto scan_log() { return util::logger("quil::integrations::notion_structure_scan"); }

constexpr std::string_view kPreviewTypes[] = {"paragraph",          "quote",           "to_do", "callout",
                                              "bulleted_list_item", "numbered_list_item"};

const nlohmann::json* scan_member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string scan_text_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* value = scan_member(object, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// What a request or the count of blocks has used so far.
struct ScanBudget {
  const ScanLimits& limits;
  size_t blocks = 0;
  size_t requests = 0;
};

std::expected<void, CommandError> scan_children(const NotionClient& client, const std::string& block_id, size_t depth,
                                               ScanBudget& budget, std::vector<ScannedBlock>& out) {
  std::optional<std::string> cursor;
  for (;;) {
    if (budget.requests >= budget.limits.max_requests) {
      return std::unexpected(CommandError{
            ErrorKind::Other,
            fmt::format("Document is too large to scan: more than {} requests", budget.limits.max_requests), "too_large"});
    }
    ++budget.requests;
    auto page = fetch_block_children(client, block_id, cursor);
    if (!page) return std::unexpected(std::move(page.error()));
    const nlohmann::json* results = scan_member(*page, "results");
    if (results == nullptr || !results->is_array()) {
      return std::unexpected(std::string("blocks response missing 'results'"));
    }
    for (const nlohmann::json& element : *results) {
      if (++budget.blocks > budget.limits.max_blocks) {
        return std::unexpected(CommandError{
            ErrorKind::Other,
            fmt::format("Document is too large to scan: more than {} blocks", budget.limits.max_blocks), "too_large"});
      }
      out.push_back({element, block_id});
      const nlohmann::json* has_children = scan_member(element, "has_children");
      const std::string id = scan_text_member(element, "id");
      // A child id goes into the next request's address: Notion's own form only.
      if (depth > 0 && has_children != nullptr && *has_children == true && is_notion_id(id)) {
        if (auto nested = scan_children(client, id, depth - 1, budget, out); !nested) return nested;
      }
    }
    const nlohmann::json* more = scan_member(*page, "has_more");
    const nlohmann::json* next = scan_member(*page, "next_cursor");
    if (more == nullptr || *more != true || next == nullptr || !next->is_string()) return {};
    cursor = next->get<std::string>();
  }
}

// The level and title of a section block; nothing for any other block.
std::optional<std::pair<int64_t, std::string>> scan_section_of(const nlohmann::json& block, const std::string& type) {
  for (int64_t level = 1; level <= 3; ++level) {
    if (type != fmt::format("heading_{}", level)) continue;
    const nlohmann::json* inner = scan_member(block, type);
    const nlohmann::json* rich = inner != nullptr ? scan_member(*inner, "rich_text") : nullptr;
    auto title = rich != nullptr ? extract_rich_text(*rich) : std::nullopt;
    return std::pair{level, title.value_or(std::string(kUntitledSection))};
  }
  if (type == "child_database") {
    const nlohmann::json* inner = scan_member(block, type);
    const nlohmann::json* title = inner != nullptr ? scan_member(*inner, "title") : nullptr;
    return std::pair{int64_t{0}, title != nullptr && title->is_string() ? title->get<std::string>()
                                                                        : std::string(kUntitledSection)};
  }
  if (type == "database") {
    const nlohmann::json* inner = scan_member(block, type);
    const nlohmann::json* title = inner != nullptr ? scan_member(*inner, "title") : nullptr;
    if (title != nullptr && title->is_array() && !title->empty()) {
      const nlohmann::json* plain = scan_member(title->front(), "plain_text");
      if (plain != nullptr && plain->is_string()) return std::pair{int64_t{0}, plain->get<std::string>()};
    }
    return std::pair{int64_t{0}, std::string(kUntitledSection)};
  }
  return std::nullopt;
}

bool scan_is_preview_type(const std::string& type) {
  for (std::string_view t : kPreviewTypes) {
    if (t == type) return true;
  }
  return false;
}

// An unsigned decimal within 64 bits: digits, a leading plus allowed.
std::optional<uint64_t> scan_index(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool scan_known_category(const std::string& key) {
  for (std::string_view c : kSectionCategories) {
    if (c == key) return true;
  }
  return false;
}

OrderedJson scan_sections_json(const std::vector<meetings::DocSection>& sections) {
  OrderedJson out = OrderedJson::array();
  for (const auto& s : sections) out.push_back(meetings::to_json(s));
  return out;
}

// The document's rows replaced by the scanned ones, all or nothing.
CommandResult scan_store(db::Connection& conn, std::string_view target_doc_id, const std::vector<RawSection>& found) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected("Failed to clear prior sections: " + tx.error().message());
  if (auto cleared = meetings::sections::delete_by_target_doc(conn, target_doc_id); !cleared) {
    return std::unexpected("Failed to clear prior sections: " + cleared.error().message());
  }
  for (const RawSection& s : found) {
    auto inserted = meetings::insert_section(conn, {.target_doc_id = std::string(target_doc_id),
                                                    .block_id = s.block_id,
                                                    .level = s.level,
                                                    .title = s.title,
                                                    .preview = s.preview,
                                                    .semantic_category = s.semantic_category,
                                                    .position = static_cast<int64_t>(s.position),
                                                    .parent_block_id = s.parent_block_id});
    if (!inserted) return std::unexpected("Failed to insert section: " + inserted.error().message());
  }
  auto listed = meetings::sections::list_by_target_doc(conn, target_doc_id);
  if (!listed) return std::unexpected("Failed to list sections: " + listed.error().message());
  if (auto done = tx->commit(); !done) return std::unexpected("Failed to insert section: " + done.error().message());
  return scan_sections_json(*listed);
}

}  // namespace

const std::string_view kClassifySystemPrompt =
    "あなたは Notion ページの構造を分析する AI です。 与えられた heading のリストそれぞれに、 最も適切な "
    "semantic_category を 1 つ割り当ててください。\n"
    "\n"
    "カテゴリ一覧 (この 7 つから 1 つだけ選ぶ):\n"
    "- \"progress\": 進捗 / 状況報告 / アップデート\n"
    "- \"decision\": 決定 / 合意事項\n"
    "- \"issue\": 課題 / リスク / 懸念\n"
    "- \"plan\": 計画 / 予定 / 次のアクション\n"
    "- \"metric\": 数値 / KPI / 指標\n"
    "- \"summary\": 要約 / 概要\n"
    "- \"appendix\": 付録 / 参考資料 / その他\n"
    "\n"
    "出力は必ず次の JSON 形式のみ。 前置きや解説は禁止:\n"
    "{\"sections\":[{\"id\":\"<input id>\",\"category\":\"<one of above>\"}]}";

std::expected<std::vector<ScannedBlock>, CommandError> fetch_recurse(const NotionClient& client,
                                                                    std::string_view block_id, size_t depth,
                                                                    const ScanLimits& limits) {
  std::vector<ScannedBlock> blocks;
  ScanBudget budget{.limits = limits};
  if (auto done = scan_children(client, std::string(block_id), depth, budget, blocks); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return blocks;
}

std::optional<std::string> extract_rich_text(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::string text;
  for (const auto& element : value) {
    const nlohmann::json* plain = scan_member(element, "plain_text");
    if (plain != nullptr && plain->is_string()) text += plain->get_ref<const std::string&>();
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::vector<RawSection> extract_sections(const std::vector<ScannedBlock>& blocks) {
  std::vector<RawSection> sections;
  for (const ScannedBlock& scanned : blocks) {
    const nlohmann::json& block = scanned.block;
    const std::string type = scan_text_member(block, "type");
    if (auto section = scan_section_of(block, type)) {
      sections.push_back({.block_id = scan_text_member(block, "id"),
                          .parent_block_id = scanned.parent_id,
                          .title = std::move(section->second),
                          .preview = std::nullopt,
                          .semantic_category = std::nullopt,
                          .level = section->first,
                          .position = sections.size()});
      continue;
    }
    if (sections.empty() || !scan_is_preview_type(type)) continue;
    std::optional<std::string>& preview = sections.back().preview;
    if (preview && util::utf8_length(*preview) >= kSectionPreviewChars) continue;
    const nlohmann::json* inner = scan_member(block, type);
    const nlohmann::json* rich = inner != nullptr ? scan_member(*inner, "rich_text") : nullptr;
    auto text = rich != nullptr ? extract_rich_text(*rich) : std::nullopt;
    if (!text) continue;
    if (!preview) {
      preview = std::move(*text);
    } else if (!preview->empty()) {
      *preview += ' ';
      *preview += *text;
    } else {
      *preview += *text;
    }
    if (util::utf8_length(*preview) > kSectionPreviewChars) *preview = util::utf8_truncate(*preview, kSectionPreviewChars);
  }
  return sections;
}

std::string classify_user_message(const std::vector<RawSection>& sections) {
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < sections.size(); ++i) {
    // nlohmann's object writes its keys in byte order: id, preview, title.
    list.push_back({{"id", std::to_string(i)},
                    {"title", sections[i].title},
                    {"preview", sections[i].preview.value_or("")}});
  }
  return nlohmann::json{{"sections", std::move(list)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, CommandError> classify_sections_via_sonnet(const JsonModel& model,
                                                              std::vector<RawSection>& sections) {
  if (sections.empty()) return {};
  auto reply = model(kClassifySystemPrompt, classify_user_message(sections));
  if (!reply) return std::unexpected(std::move(reply.error()));
  const nlohmann::json* answers = scan_member(*reply, "sections");
  if (answers == nullptr || !answers->is_array()) {
    return std::unexpected(std::string("classification response missing 'sections'"));
  }
  for (const auto& answer : *answers) {
    const nlohmann::json* id = scan_member(answer, "id");
    const nlohmann::json* category = scan_member(answer, "category");
    if (id == nullptr || !id->is_string() || category == nullptr || !category->is_string()) continue;
    const auto index = scan_index(id->get_ref<const std::string&>());
    if (!index || *index >= sections.size()) continue;
    if (!scan_known_category(category->get_ref<const std::string&>())) continue;
    sections[*index].semantic_category = category->get<std::string>();
  }
  return {};
}

namespace cmd {

CommandResult notion_scan_structure(db::DbState& state, std::string_view target_doc_id,
                                    const NotionClientMaker& make_client, const JsonModelMaker& make_model,
                                    const ScanLimits& limits) {
  NotionClient client;
  std::string notion_doc_id;
  {
    auto held = state.lock();
    if (!held) return std::unexpected(db_lock_poisoned(held.error()));
    auto doc = meetings::get_target_doc(**held, target_doc_id);
    if (!doc) return std::unexpected("Failed to load target doc: " + doc.error().message());
    if (!*doc) {
      return std::unexpected(CommandError{ErrorKind::NotFound, fmt::format("Target document not found: {}", target_doc_id),
                                          "document_not_found"});
    }
    client = make_client(**held);
    if (!client.configured()) return std::unexpected(notion_not_connected());
    notion_doc_id = (*doc)->notion_doc_id;
  }
  if (!is_notion_id(notion_doc_id)) {
    return std::unexpected(CommandError{ErrorKind::InvalidInput,
                                         fmt::format("invalid Notion id {} (expected 32 hexadecimal digits)",
                                                     util::quote_for_display(notion_doc_id)),
                                         "invalid_id"});
  }
  auto blocks = fetch_recurse(client, notion_doc_id, kScanDepth, limits);
  if (!blocks) return std::unexpected(std::move(blocks.error()));
  std::vector<RawSection> sections = extract_sections(*blocks);
  blocks->clear();

  if (std::optional<JsonModel> model = make_model ? make_model() : std::nullopt) {
    if (auto classified = classify_sections_via_sonnet(*model, sections); !classified) {
      scan_log()->warn("[Structure scan] classification failed (continuing without categories): {}",
                       classified.error().text());
    }
  } else {
    scan_log()->warn("[Structure scan] Anthropic API key not configured — skipping classification");
  }

  auto held = state.lock();
  if (!held) return std::unexpected(db_lock_poisoned(held.error()));
  return scan_store(**held, target_doc_id, sections);
}

CommandResult notion_list_doc_sections(db::DbState& state, std::string_view target_doc_id) {
  auto held = state.lock();
  if (!held) return std::unexpected(db_lock_poisoned(held.error()));
  auto listed = meetings::sections::list_by_target_doc(**held, target_doc_id);
  if (!listed) return std::unexpected("Failed to list sections: " + listed.error().message());
  return scan_sections_json(*listed);
}

CommandResult notion_clear_doc_sections(db::DbState& state, std::string_view target_doc_id) {
  auto held = state.lock();
  if (!held) return std::unexpected(db_lock_poisoned(held.error()));
  auto removed = meetings::sections::delete_by_target_doc(**held, target_doc_id);
  if (!removed) return std::unexpected("Failed to clear sections: " + removed.error().message());
  return OrderedJson(static_cast<uint64_t>(*removed));
}

}  // namespace cmd
}  // namespace quil::integrations
