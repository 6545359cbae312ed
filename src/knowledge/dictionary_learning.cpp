#include "knowledge/dictionary_learning.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "meetings/feature_rows.hpp"
#include "voice_dictionary/dictionary_entries.hpp"

namespace quil::knowledge {

std::expected<void, std::string> record_correction(db::Connection& conn, const Correction& c) {
  auto done = conn.execute(
      "INSERT INTO corrections (id, meeting_id, field, original, corrected) VALUES (?1, ?2, ?3, ?4, ?5)", c.id,
      c.meeting_id, c.field, c.original, c.corrected);
  if (!done) return std::unexpected("Failed to record correction: " + done.error().message());
  return {};
}

std::expected<int64_t, std::string> apply_corrections_to_dictionary(db::Connection& conn) {
  std::vector<std::pair<std::string, std::string>> pairs;
  {
    auto stmt = conn.prepare(
        "SELECT original, corrected, COUNT(*) FROM corrections "
        "WHERE applied = 0 AND field IN ('speaker_name', 'term') "
        "GROUP BY original, corrected HAVING COUNT(*) >= 2");
    if (!stmt) return std::unexpected("Failed to query correction patterns: " + stmt.error().message());
    for (;;) {
      auto more = stmt->step();
      if (!more) return std::unexpected("Failed to read correction patterns: " + more.error().message());
      if (!*more) break;
      db::RowReader r(*stmt);
      std::pair<std::string, std::string> pair{r.text(0), r.text(1)};
      if (!r.failed()) pairs.push_back(std::move(pair));
    }
  }
  int64_t added = 0;
  for (const auto& [original, corrected] : pairs) {
    auto present = voice_dictionary::dictionary_has_term(conn, corrected);
    if (!present || !*present) {
      auto inserted = voice_dictionary::insert_dictionary_term(
          conn, corrected, fmt::format("Auto-learned from correction of '{}'", original), "auto_correction");
      if (!inserted) return std::unexpected("Failed to insert corrected term: " + inserted.error());
      ++added;
    }
    auto marked = conn.execute(
        "UPDATE corrections SET applied = 1 WHERE original = ?1 AND corrected = ?2 AND applied = 0", original,
        corrected);
    if (!marked) return std::unexpected("Failed to mark corrections as applied: " + marked.error().message());
  }
  return added;
}

std::expected<double, std::string> get_correction_rate(db::Connection& conn, std::string_view user_id, int64_t days) {
  const std::string period = fmt::format("-{} days", days);
  auto total = meetings::count_user_meetings_created_since(conn, user_id, period);
  if (!total) return std::unexpected("Failed to count meetings: " + total.error().message());
  if (*total == 0) return 0.0;
  // The corrected meetings here; whose they are and whether they lie in
  // the trash, from their owner.
  auto corrected = conn.prepare("SELECT DISTINCT meeting_id FROM corrections WHERE created_at >= datetime('now', ?1)");
  if (!corrected) return std::unexpected("Failed to count corrected meetings: " + corrected.error().message());
  corrected->bind(1, period);
  std::vector<std::string> ids;
  for (;;) {
    auto row = corrected->step();
    if (!row) return std::unexpected("Failed to count corrected meetings: " + row.error().message());
    if (!*row) break;
    if (auto id = corrected->required_text(0)) ids.push_back(std::move(*id));
  }
  auto among = meetings::count_user_meetings_among(conn, user_id, ids);
  if (!among) return std::unexpected("Failed to count corrected meetings: " + among.error().message());
  return static_cast<double>(*among) / static_cast<double>(*total);
}

}  // namespace quil::knowledge
