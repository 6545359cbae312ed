// Short Japanese timeline labels for benchmark events by fixed keyword
// rules over the event's type and title, without a language model, and the
// one-transaction writer of labels that the model-written labels share.
// Labels go to the event's summary_short, replacing what it held.
#pragma once

#include <cstdint>
#include "util/error_kind.hpp"
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quil::benchmark {

// (event id, label) pairs in the order they are written.
using LabelList = std::vector<std::pair<int64_t, std::string>>;

// The text when it has at most max characters (code points), else its
// first max - 1 characters and "…".
std::string truncate_ja(std::string_view text, size_t max);

// The extractors scan the title as given; nullopt when nothing qualifies.
// "S2"/"S3"/"第2期"/"第3期" by the first matching test.
std::optional<std::string> extract_season(std::string_view title);
// The digits after the first "全" that a digit follows (全24巻: "24").
std::optional<std::string> extract_volumes(std::string_view title);
// A run of digits and commas followed by 万 or 億, with 部 when it follows
// the unit (3,200万部, 1億).
std::optional<std::string> extract_jp_number(std::string_view title);
// A run of digits followed by 部 (3部門制覇: "3").
std::optional<std::string> extract_award_count(std::string_view title);

// The label of one event: the rule of its type (case-sensitive) over the
// title trimmed of white space. Never fails.
std::string rule_summary(std::string_view event_type, std::string_view title);

// Writes every pair in one deferred transaction; the first failure rolls
// all back. The number of pairs, matched or not. Errors:
// "batch_save_summaries: open DB failed: {e}", "... tx failed: {e}",
// "... update id={id} failed: {e}", "... commit failed: {e}".
std::expected<size_t, CommandError> batch_save_summaries(const std::string& db_path, const LabelList& labels);

// Labels every event of the title (every event when none is given), read
// first on a connection of its own, then written by batch_save_summaries.
// Unreadable rows are passed over. Errors: "run_rule_summaries: open DB
// failed: {e}", "... ensure_tables failed: {e}", "... prepare failed: {e}",
// "... query failed: {e}", and those of batch_save_summaries.
std::expected<size_t, CommandError> run_rule_summaries(const std::string& db_path,
                                                      const std::optional<std::string>& ip_id);

}  // namespace quil::benchmark
