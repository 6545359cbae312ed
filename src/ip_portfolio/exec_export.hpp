// The one-page Japanese management report over the portfolio's built-in
// snapshot, in Markdown: this week's one approval, the overview with health
// scores and opportunity losses, this week's and this month's actions, the
// return-on-investment basis, constraints and risks, and a footer. The
// reader sets the owner beside each action and the closing call. The other
// formats answer a later-phase note. Pure but for the clock; writes no file.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/time.hpp"

namespace quil::ip_portfolio {

enum class ReaderType { Executive, BusinessHead, SnsManager };
enum class ExportFormat { Markdown, Ppt, Pdf, Notion };

struct ExportRequest {
  std::vector<std::string> ip_ids;  // ids or Japanese titles; empty: all
  uint16_t period_days = 0;
  ReaderType reader = ReaderType::Executive;
  ExportFormat format = ExportFormat::Markdown;
};

struct ExportResult {
  ExportFormat format = ExportFormat::Markdown;
  std::string content;  // the Markdown; empty for the other formats
  std::string note;     // empty for Markdown
};

// One title of the snapshot the report is made from.
struct IpSnapshot {
  std::string_view ip_id;
  std::string_view name_ja;
  std::string_view status;  // "Healthy", "Warning" or "Critical"
  std::string_view top_action;
  float opportunity_loss_100m_yen = 0;
  float action_roi = 0;
  uint8_t health_score = 0;
};

// The built-in snapshot: the portfolio's five titles in their fixed order.
std::span<const IpSnapshot> portfolio_snapshots();

// Object of the four keys or a four-element array; reader and format by
// their strings ("executive", "business_head", "sns_manager"; "markdown",
// "ppt", "pdf", "notion"). "struct ExportRequest" names it in errors.
std::expected<ExportRequest, std::string> read_export_request(std::string_view json_text);

// The report of the built-in snapshot as of now.
ExportResult generate_export(const ExportRequest& request);
// The report of the given snapshot as of the given time.
ExportResult generate_export(const ExportRequest& request, std::span<const IpSnapshot> snapshots, util::SystemTime now);

// "markdown", "ppt", "pdf", "notion".
std::string_view format_name(ExportFormat format);

OrderedJson to_json(const ExportResult& result);

}  // namespace quil::ip_portfolio
