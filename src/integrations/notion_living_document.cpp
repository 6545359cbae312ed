#include "integrations/notion_living_document.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <optional>
#include <utility>

#include "command/command.hpp"
#include "http/base_url.hpp"
#include "integrations/notion_documents.hpp"
#include "integrations/notion_settings.hpp"
#include "meetings/linked_documents.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"
#include "util/percent_encoding.hpp"
#include "util/utf8.hpp"

namespace quil::integrations {
namespace {

auto living_log() { return util::logger("quil::integrations::notion_living_document"); }

constexpr std::string_view kAppendFailed = "append_after_block failed: ";

// The blocks of one request and the texts they carry.
struct LivingRun {
  nlohmann::json blocks = nlohmann::json::array();
  std::vector<std::string> texts;
  size_t bytes = 0;
};

std::vector<LivingRun> living_runs(const std::vector<std::string>& items) {
  constexpr size_t kShell = std::string_view(R"({"after":"00000000-0000-0000-0000-000000000000","children":[]})").size();
  std::vector<LivingRun> runs(1);
  for (const std::string& item : items) {
    nlohmann::json block = bulleted_list_block(item);
    const size_t size = util::json_text(block).size() + 1;
    LivingRun& last = runs.back();
    if (!last.texts.empty() && (last.texts.size() == kNotionMaxBlocks || kShell + last.bytes + size > kAppendMaxBodyBytes)) {
      runs.emplace_back();
    }
    runs.back().blocks.push_back(std::move(block));
    runs.back().texts.push_back(item);
    runs.back().bytes += size;
  }
  return runs;
}

std::string living_text(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return "";
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Notion ids compare without their hyphens and letter case.
bool living_same_id(std::string a, std::string b) {
  std::erase(a, '-');
  std::erase(b, '-');
  return util::ascii_lower(a) == util::ascii_lower(b);
}

// Whether the blocks right after `after` inside parent are bullets with
// exactly these texts: the id of the last of them when they are, nothing
// when they are not. Fails when the children cannot be read, or `after`
// is not among the first pages of them.
std::expected<std::optional<std::string>, CommandError> living_landed(const NotionClient& client,
                                                                     const std::string& parent,
                                                                     const std::string& after,
                                                                     const std::vector<std::string>& texts) {
  std::optional<std::string> cursor;
  bool found = false;
  size_t matched = 0;
  for (size_t page = 0; page < kAppendCheckMaxPages; ++page) {
    auto children = fetch_block_children(client, parent, cursor);
    if (!children) return std::unexpected(std::move(children.error()));
    const auto results = children->is_object() ? children->find("results") : children->end();
    if (!children->is_object() || results == children->end() || !results->is_array()) {
      return std::unexpected(std::string("blocks response missing 'results'"));
    }
    for (const auto& block : *results) {
      const std::string id = living_text(block, "id");
      if (!found) {
        found = living_same_id(id, after);
        continue;
      }
      if (living_text(block, "type") != "bulleted_list_item" || block_plain_text(block) != texts[matched]) {
        return std::optional<std::string>();
      }
      if (++matched == texts.size()) return std::optional<std::string>(id);
    }
    const auto more = children->find("has_more");
    const auto next = children->find("next_cursor");
    if (more == children->end() || *more != true || next == children->end() || !next->is_string()) {
      if (found) return std::optional<std::string>();
      break;
    }
    cursor = next->get<std::string>();
  }
  return std::unexpected(fmt::format("block {} not found among the children of {}", after, parent));
}

// The id of the last block a successful append reply lists.
std::string living_last_created(const nlohmann::json& reply) {
  if (!reply.is_object()) return "";
  const auto results = reply.find("results");
  if (results == reply.end() || !results->is_array() || results->empty()) return "";
  return living_text(results->back(), "id");
}

// One request of bullets after `after`: the id of the last block it
// added (empty when the reply does not say), or the last attempt's error.
std::expected<std::string, CommandError> living_append_run(const NotionClient& client, const std::string& parent,
                                                          const std::string& after, const LivingRun& run) {
  const std::string url = client.url("/blocks/" + util::percent_encode(parent) + "/children");
  const nlohmann::json body = {{"after", after}, {"children", run.blocks}};
  CommandError error;
  for (int attempt = 1; attempt <= kAppendMaxAttempts; ++attempt) {
    if (attempt > 1) {
      if (client.transport.sleep) client.transport.sleep(kAppendRetryPause);
      // The failed request may have gone through (a time-out after Notion
      // wrote, a gateway error in front of a write): look before sending
      // the same bullets again.
      auto landed = living_landed(client, parent, after, run.texts);
      if (!landed) {
        living_log()->warn("[Notion] append after {}: could not check what arrived, not sending again: {}", after,
                           landed.error().text());
        return std::unexpected(std::move(error));
      }
      if (*landed) {
        living_log()->info("[Notion] append after {} had arrived despite the error; not sending it again", after);
        return std::move(**landed);
      }
    }
    auto reply = client.patch_json_once(url, body);
    if (reply) return living_last_created(*reply);
    error = std::move(reply.error());
    if (!is_retryable(error)) return std::unexpected(std::move(error));
    if (attempt < kAppendMaxAttempts) {
      living_log()->info("[Notion] append after {} failed, trying once more: {}", after, error.text());
    }
  }
  return std::unexpected(std::move(error));
}

}  // namespace

nlohmann::json bulleted_list_block(std::string_view text) { return bullet(text); }

bool is_retryable(const CommandError& error) {
  return error.kind == ErrorKind::ServiceDown || error.kind == ErrorKind::Network;
}

std::expected<size_t, CommandError> append_after_block(const NotionClient& client, std::string_view parent,
                                                      std::string_view after, const std::vector<std::string>& items) {
  if (items.empty()) return 0;
  const std::string parent_id(parent);
  std::string anchor(after);
  const std::vector<LivingRun> runs = living_runs(items);
  for (size_t i = 0; i < runs.size(); ++i) {
    auto last = living_append_run(client, parent_id, anchor, runs[i]);
    if (!last) return std::unexpected(last.error().prefixed(kAppendFailed));
    if (i + 1 == runs.size()) break;
    // The next request goes after the last bullet of this one.
    if (!is_notion_id(*last)) {
      auto landed = living_landed(client, parent_id, anchor, runs[i].texts);
      if (!landed || !*landed) {
        return std::unexpected(
            CommandError{ErrorKind::ServiceFailed, std::string(kAppendFailed) + "Notion's reply does not name the blocks it added"});
      }
      *last = std::move(**landed);
    }
    anchor = std::move(*last);
  }
  return items.size();
}

namespace cmd {

CommandResult notion_append_to_section(db::DbState& state, std::string_view target_doc_id, std::string_view section_id,
                                       const std::vector<std::string>& items, const NotionClientMaker& make_client) {
  NotionClient client;
  std::string parent;
  std::string after;
  {
    auto held = state.lock();
    if (!held) return std::unexpected(db_lock_poisoned(held.error()));
    auto doc = meetings::get_target_doc(**held, target_doc_id);
    if (!doc) return std::unexpected("Failed to load target doc: " + doc.error().message());
    if (!*doc) {
      return std::unexpected(CommandError{ErrorKind::NotFound, fmt::format("Target document not found: {}", target_doc_id),
                                          "document_not_found"});
    }
    auto sections = meetings::sections::list_by_target_doc(**held, target_doc_id);
    if (!sections) return std::unexpected("Failed to load sections: " + sections.error().message());
    const auto section = std::find_if(sections->begin(), sections->end(),
                                      [&](const meetings::DocSection& s) { return s.id == section_id; });
    if (section == sections->end()) {
      return std::unexpected(CommandError{ErrorKind::NotFound, fmt::format("Section not found: {}", section_id), "section_not_found"});
    }
    client = make_client(**held);
    if (!client.configured()) return std::unexpected(notion_not_connected());
    // Sections scanned before their block was recorded sit on the page.
    parent = section->parent_block_id && !section->parent_block_id->empty() ? *section->parent_block_id
                                                                            : (*doc)->notion_doc_id;
    after = section->block_id;
  }
  for (const std::string* id : {&parent, &after}) {
    if (!is_notion_id(*id)) {
      return std::unexpected(CommandError{ErrorKind::InvalidInput,
                                         fmt::format("invalid Notion id {} (expected 32 hexadecimal digits)",
                                                     util::quote_for_display(*id)),
                                         "invalid_id"});
    }
  }
  auto appended = append_after_block(client, parent, after, items);
  if (!appended) {
    return std::unexpected(std::move(appended.error()));
  }
  return OrderedJson(static_cast<uint64_t>(*appended));
}

}  // namespace cmd
}  // namespace quil::integrations
