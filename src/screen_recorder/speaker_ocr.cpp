#include "screen_recorder/speaker_ocr.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "meetings/meeting_fields.hpp"
#include "meetings/segment_rows.hpp"
#include "util/text_case.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::screen_recorder {
namespace {

constexpr int64_t kOcrWindowMarginMs = 1'500;
constexpr float kOcrMinHighlight = 0.15f;
constexpr size_t kOcrMinNormalizedChars = 2;
constexpr size_t kOcrMinScreenNameChars = 2;
constexpr size_t kOcrMaxScreenNameChars = 24;
constexpr float kOcrMinScore = 0.6f;
constexpr size_t kOcrCandidatesPerSpeaker = 3;
constexpr std::string_view kOcrUserLabel = "あなた";

// seconds * 1000 cut toward zero, saturated to int64, NaN as 0.
int64_t ocr_millis(double seconds) {
  double ms = std::trunc(seconds * 1000.0);
  if (std::isnan(ms)) return 0;
  if (ms >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (ms <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

int64_t ocr_saturating_add(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return out;
}

struct OcrTally {
  std::string name;
  float score = 0;
  uint32_t sightings = 0;
};

struct OcrSpeakerTally {
  std::string label;
  std::vector<OcrTally> names;  // in order of first sighting
};

}  // namespace

std::vector<std::string> split_participants(std::string_view participants) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= participants.size()) {
    size_t comma = participants.find(',', pos);
    if (comma == std::string_view::npos) comma = participants.size();
    std::string_view piece = util::trim_white_space(participants.substr(pos, comma - pos));
    if (!piece.empty()) out.emplace_back(piece);
    pos = comma + 1;
  }
  return out;
}

std::string normalized_name(std::string_view text) {
  std::string joined;
  for (std::string_view piece : util::split_white_space(text)) joined += piece;
  return util::unicode_lower(joined);
}

SpeakerCandidates correlate_speakers_with_ocr(std::span<const meetings::TranscriptSegment> segments,
                                              std::span<const OcrNamesRow> rows, std::string_view user_label,
                                              const std::optional<std::string>& own_name,
                                              std::span<const std::string> participants) {
  const std::optional<std::string> own = own_name ? std::optional(normalized_name(*own_name)) : std::nullopt;
  std::vector<std::pair<std::string, std::string>> listed;  // (as listed, normalised)
  for (const std::string& p : participants) {
    std::string n = normalized_name(p);
    if (own && n == *own) continue;
    listed.emplace_back(p, std::move(n));
  }
  std::vector<OcrSpeakerTally> tallies;
  for (const meetings::TranscriptSegment& segment : segments) {
    if (!segment.speaker || *segment.speaker == user_label) continue;
    const int64_t from = ocr_saturating_add(ocr_millis(segment.start_sec), -kOcrWindowMarginMs);
    const int64_t to = ocr_saturating_add(ocr_millis(segment.end_sec), kOcrWindowMarginMs);
    for (const OcrNamesRow& row : rows) {
      if (row.t_ms < from || row.t_ms > to) continue;
      for (const OcrItem& item : row.items) {
        if (item.hl < kOcrMinHighlight) continue;
        const std::string seen = normalized_name(item.t);
        if (util::utf8_length(seen) < kOcrMinNormalizedChars) continue;
        std::optional<std::string> name;
        for (const auto& [as_listed, n] : listed) {
          if (n.find(seen) != std::string::npos || seen.find(n) != std::string::npos) {
            name = as_listed;
            break;
          }
        }
        if (!name) {
          std::string_view trimmed = util::trim_white_space(item.t);
          size_t chars = util::utf8_length(trimmed);
          if (chars < kOcrMinScreenNameChars || chars > kOcrMaxScreenNameChars || (own && seen == *own)) continue;
          name = std::string(trimmed);
        }
        auto speaker = std::ranges::find(tallies, *segment.speaker, &OcrSpeakerTally::label);
        if (speaker == tallies.end()) speaker = tallies.insert(tallies.end(), OcrSpeakerTally{*segment.speaker, {}});
        auto tally = std::ranges::find(speaker->names, *name, &OcrTally::name);
        if (tally == speaker->names.end()) tally = speaker->names.insert(speaker->names.end(), OcrTally{*name});
        tally->score += item.hl;
        ++tally->sightings;
      }
    }
  }
  SpeakerCandidates out;
  for (OcrSpeakerTally& speaker : tallies) {
    std::vector<OcrNameCandidate> candidates;
    for (OcrTally& t : speaker.names) {
      if (t.score >= kOcrMinScore) candidates.push_back({std::move(t.name), t.score, t.sightings});
    }
    std::ranges::stable_sort(candidates, [](const auto& a, const auto& b) { return a.score > b.score; });
    if (candidates.size() > kOcrCandidatesPerSpeaker) candidates.resize(kOcrCandidatesPerSpeaker);
    if (!candidates.empty()) out.emplace_back(std::move(speaker.label), std::move(candidates));
  }
  return out;
}

std::expected<SpeakerCandidates, CommandError> get_ocr_speaker_candidates(db::DbState& state,
                                                                          std::string_view meeting_id) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  db::Connection& conn = **held;
  auto meeting = meetings::meeting_audio_and_participants(conn, meeting_id);
  if (!meeting) return std::unexpected(command_error(meeting.error()).prefixed("meeting lookup: "));
  if (!*meeting || !(*meeting)->audio_path) return SpeakerCandidates{};
  auto rows = load_ocr_names_sidecar(*(*meeting)->audio_path);
  if (!rows) return SpeakerCandidates{};
  auto segments = meetings::speaker_turns(conn, meeting_id);
  if (!segments) return std::unexpected(segments.error());
  const std::vector<std::string> participants =
      (*meeting)->participants ? split_participants(*(*meeting)->participants) : std::vector<std::string>{};
  return correlate_speakers_with_ocr(*segments, *rows, kOcrUserLabel, std::nullopt, participants);
}

}  // namespace quil::screen_recorder
