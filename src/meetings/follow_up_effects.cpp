#include "meetings/follow_up_effects.hpp"

#include <fmt/format.h>

#include "util/time.hpp"
#include "util/uuid.hpp"

namespace quil::meetings {
namespace {

// The meeting's current notes generation: the one set when its notes were
// last stored whole, else (notes stored before generations were kept) the
// stamp and id of its newest notes record. NULL without notes.
constexpr std::string_view kEffectsNewestGeneration =
    "SELECT COALESCE((SELECT generation FROM notes_generations WHERE meeting_id = ?1), "
    "(SELECT COALESCE(CAST(created_at AS TEXT), '') || ' ' || id FROM notes WHERE meeting_id = ?1 "
    "ORDER BY created_at DESC, rowid DESC LIMIT 1)) AS g "
    "WHERE EXISTS (SELECT 1 FROM notes WHERE meeting_id = ?1)";

EffectSource effects_source_of(std::string_view name) {
  return name == "card" ? EffectSource::Card : EffectSource::FollowUp;
}

db::Result<std::optional<FollowUpEffect>> effects_read_one(db::Connection& conn, std::string_view meeting_id,
                                                           std::string_view target) {
  auto stmt = conn.prepare(fmt::format(
      "SELECT e.generation, e.source, e.sent, e.at FROM follow_up_effects e WHERE e.meeting_id = ?1 "
      "AND e.target = ?2 AND e.generation = ({})",
      kEffectsNewestGeneration));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(meeting_id, target);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<FollowUpEffect>();
  FollowUpEffect effect{.meeting_id = std::string(meeting_id), .target = std::string(target)};
  std::string source;
  if (auto read = db::read_row(*stmt, effect.generation, source, effect.sent, effect.at); !read) {
    return std::unexpected(read.error());
  }
  effect.source = effects_source_of(source);
  return std::optional<FollowUpEffect>(std::move(effect));
}

}  // namespace

std::string_view effect_source_name(EffectSource source) {
  return source == EffectSource::Card ? "card" : "follow_up";
}

db::Result<ClaimAnswer> claim_effect(db::Connection& conn, std::string_view meeting_id, std::string_view target,
                                     EffectSource source) {
  // Notes stored anew between the two statements below leave no row for
  // the generation read back: the claim is asked once more.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto insert = conn.prepare(fmt::format(
        "INSERT OR IGNORE INTO follow_up_effects (meeting_id, generation, target, source, sent, at) "
        "SELECT ?1, g, ?2, ?3, 0, ?4 FROM ({}) RETURNING generation",
        kEffectsNewestGeneration));
    if (!insert) return std::unexpected(insert.error());
    insert->bind_all(meeting_id, target, effect_source_name(source), util::now_rfc3339());
    auto row = insert->step();
    if (!row) return std::unexpected(row.error());
    if (*row) {
      EffectClaim claim{.meeting_id = std::string(meeting_id), .generation = insert->column_text(0),
                        .target = std::string(target)};
      if (auto rest = insert->run(); !rest) return std::unexpected(rest.error());
      return ClaimAnswer{.claim = std::move(claim), .held = std::nullopt};
    }
    auto held = effects_read_one(conn, meeting_id, target);
    if (!held) return std::unexpected(held.error());
    if (*held) return ClaimAnswer{.claim = std::nullopt, .held = std::move(*held)};
    // Nothing inserted and nothing held: no notes, or notes just stored anew.
    auto notes = conn.prepare(kEffectsNewestGeneration);
    if (!notes) return std::unexpected(notes.error());
    notes->bind(1, meeting_id);
    auto any = notes->step();
    if (!any) return std::unexpected(any.error());
    if (!*any) return ClaimAnswer{};
  }
  return ClaimAnswer{};
}

db::Result<void> settle_effect(db::Connection& conn, const EffectClaim& claim, bool sent) {
  auto done = sent ? conn.execute("UPDATE follow_up_effects SET sent = 1, at = ?4 WHERE meeting_id = ?1 AND "
                                  "generation = ?2 AND target = ?3",
                                  claim.meeting_id, claim.generation, claim.target, util::now_rfc3339())
                   : conn.execute("DELETE FROM follow_up_effects WHERE meeting_id = ?1 AND generation = ?2 AND "
                                  "target = ?3 AND sent = 0",
                                  claim.meeting_id, claim.generation, claim.target);
  if (!done) return std::unexpected(done.error());
  return {};
}

db::Result<std::vector<FollowUpEffect>> effects_of_newest_notes(db::Connection& conn, std::string_view meeting_id) {
  auto stmt = conn.prepare(fmt::format(
      "SELECT generation, target, source, sent, at FROM follow_up_effects WHERE meeting_id = ?1 "
      "AND generation = ({}) ORDER BY target",
      kEffectsNewestGeneration));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, meeting_id);
  std::vector<FollowUpEffect> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    FollowUpEffect effect{.meeting_id = std::string(meeting_id)};
    std::string source;
    if (auto read = db::read_row(*stmt, effect.generation, effect.target, source, effect.sent, effect.at); !read) {
      return std::unexpected(read.error());
    }
    effect.source = effects_source_of(source);
    out.push_back(std::move(effect));
  }
  return out;
}

db::Result<void> begin_notes_generation(db::Connection& conn, std::string_view meeting_id) {
  auto done = conn.execute(
      "INSERT INTO notes_generations (meeting_id, generation) SELECT ?1, ?2 WHERE EXISTS "
      "(SELECT 1 FROM meetings WHERE id = ?1) ON CONFLICT(meeting_id) DO UPDATE SET generation = excluded.generation",
      meeting_id, util::new_uuid_v4());
  if (!done) return std::unexpected(done.error());
  return {};
}

db::Result<void> drop_unsettled_effects(db::Connection& conn) {
  if (auto done = conn.execute("DELETE FROM follow_up_effects WHERE sent = 0"); !done) {
    return std::unexpected(done.error());
  }
  return {};
}

}  // namespace quil::meetings
