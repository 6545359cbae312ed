#include "integrations/notion_drafts.hpp"

#include <fmt/format.h>
#include <utility>

#include "http/status.hpp"
#include "util/json.hpp"
#include "util/json_writer.hpp"

namespace quil::integrations {
namespace {

nlohmann::json draft_review_callout() {
  return {{"object", "block"},
          {"type", "callout"},
          {"callout",
           {{"rich_text", rich_text(kDraftReviewNotice, true)},
            {"icon", {{"emoji", "\u2709\uFE0F"}}},
            {"color", "blue_background"}}}};
}

std::string draft_recipients(const std::vector<std::string>& to) {
  if (to.empty()) return "参加者";
  std::string joined;
  for (const auto& r : to) {
    if (!joined.empty()) joined += ", ";
    joined += r;
  }
  return joined;
}

}  // namespace

std::vector<nlohmann::json> draft_blocks(const FollowupEmailDraft& draft) {
  std::vector<nlohmann::json> blocks;
  blocks.push_back(heading2("件名"));
  // paragraph() spreads a text over several rich-text pieces where one
  // would pass the service's 2,000-character limit, so a long subject
  // still arrives as one block.
  blocks.push_back(paragraph(draft.subject));
  blocks.push_back(heading2("宛先"));
  blocks.push_back(paragraph(draft_recipients(draft.to)));
  blocks.push_back(heading2("本文"));
  for (const auto& piece : chunk_text(draft.body, kDraftBodyPieceChars)) blocks.push_back(paragraph(piece));
  blocks.push_back(draft_review_callout());
  return blocks;
}

std::expected<std::string, CommandError> save_draft_to_notion(const NotionClient& client, const FollowupEmailDraft& draft,
                                                              std::string_view meeting_title,
                                                              std::string_view meeting_date) {
  if (!client.token) return std::unexpected(CommandError{ErrorKind::NotConfigured, "Notion integration token not configured"});
  const std::string title = fmt::format("[下書き] {} Follow-up メール ({})", meeting_title, meeting_date);
  std::vector<nlohmann::json> blocks = draft_blocks(draft);
  if (!client.database_id) {
    return std::unexpected(
        CommandError{ErrorKind::NotConfigured, "Notion database ID not configured (Settings → Notion で設定してください)"});
  }
  nlohmann::json body = {{"parent", {{"database_id", *client.database_id}}},
                         {"properties", {{"Name", {{"title", rich_text(title, false)}}}}},
                         {"children", nlohmann::json::array()}};
  // A body too long for one request goes on in appends, like a meeting page.
  auto runs = block_runs(std::move(blocks), util::json_text(body).size());
  for (auto& b : runs.front()) body["children"].push_back(std::move(b));
  // A busy service is waited out, so a drafted mail is not lost to it, and
  // a draft Notion made despite a failed reply is not made twice.
  auto reply = client.create_page_reply(body, "Name", title);
  if (!reply) return std::unexpected(reply.error());
  if (!reply->success()) {
    return std::unexpected(
        status_error(reply->status, fmt::format("Notion API error {}: {}", http::status_text(reply->status), reply->body)));
  }
  auto read = util::parse_json(reply->body);
  if (!read) {
    return std::unexpected(CommandError{ErrorKind::ServiceFailed, fmt::format("Failed to parse Notion response: {}", read.error())});
  }
  const nlohmann::json& parsed = *read;
  std::string url(kNotionSiteUrl);
  if (parsed.is_object()) {
    const auto address = parsed.find("url");
    if (address != parsed.end() && address->is_string()) url = address->get<std::string>();
  }
  if (runs.size() > 1) {
    const auto id = parsed.is_object() ? parsed.find("id") : parsed.end();
    if (id == parsed.end() || !id->is_string()) {
      return std::unexpected(CommandError{ErrorKind::ServiceFailed, "Notion response missing page ID"});
    }
    if (auto appended = client.append_runs(id->get_ref<const std::string&>(), runs, 1); !appended) {
      return std::unexpected(appended.error());
    }
  }
  return url;
}

}  // namespace quil::integrations
