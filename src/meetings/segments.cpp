#include "meetings/segments.hpp"

#include <algorithm>
#include <unordered_map>

#include <sqlite3.h>

#include <array>
#include <cmath>
#include <iterator>
#include <limits>
#include <algorithm>
#include <unordered_map>
#include <vector>

#include "db/change_journal.hpp"
#include "db/protected_text.hpp"
#include "meetings/record_events.hpp"
#include "util/json_fields.hpp"
#include "util/json_writer.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"
#include "util/white_space.hpp"

namespace quil::meetings {
namespace {

using Json = nlohmann::json;

// Segments whose cleaned texts agree on this many leading characters and
// whose times overlap count as one: the audio two neighbouring recogniser
// chunks share is heard twice. The same words said again later (a second
// 「はい。」) are a new turn and are kept; before this rule looked at the
// times, every repeat of a short answer anywhere in a meeting was lost.
constexpr size_t kDedupKeyChars = 100;

struct Span {
  double start;
  double end;
};

// Whether two segments cover the same stretch of the recording; a segment
// without length covers its start.
bool same_stretch(Span a, Span b) {
  if (a.start == b.start) return true;
  return std::max(a.start, b.start) < std::min(std::max(a.end, a.start), std::max(b.end, b.start));
}

constexpr std::string_view kIdeographicComma = "、";
constexpr std::string_view kIdeographicFullStop = "。";

// Each pair is applied once, in this order, as one left-to-right pass.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kPunctuationFolds = {{
    {"。。", "。"},
    {"、、", "、"},
    {"、。", "。"},
    {"。、", "。"},
    {"！！！", "！！"},
    {"？？？", "？？"},
}};

// Unicode White_Space, UTF-8 encoded.

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t hit = text.find(from);
  if (hit == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (; hit != std::string::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos).append(to);
    pos = hit + from.size();
  }
  out.append(text, pos);
  text = std::move(out);
}

std::string clean_text(std::string_view raw) {
  std::string text(raw);
  for (const auto& [from, to] : kPunctuationFolds) replace_all(text, from, to);
  std::string_view rest = text;
  while (rest.starts_with(kIdeographicComma) || rest.starts_with(kIdeographicFullStop)) rest.remove_prefix(3);
  return std::string(rest);
}

// "Speaker 1", "speaker_2", "SPEAKER_00", "話者1", "話者 3": a recogniser's
// placeholder rather than a name somebody chose.
bool is_generic_speaker_label(std::string_view name) {
  std::string_view s = util::trim_white_space(name);
  constexpr std::string_view kSpeaker = "speaker";
  constexpr std::string_view kWasha = "話者";
  if (s.size() >= kSpeaker.size() && util::ascii_lower(s.substr(0, kSpeaker.size())) == kSpeaker) {
    s.remove_prefix(kSpeaker.size());
  } else if (s.starts_with(kWasha)) {
    s.remove_prefix(kWasha.size());
  } else {
    return false;
  }
  while (s.starts_with(' ')) s.remove_prefix(1);
  if (s.empty()) return false;
  return s.find_first_not_of("0123456789_") == std::string_view::npos;
}

std::optional<std::string> words_json(const meetings::TranscriptSegment& segment) {
  if (!segment.words) return std::nullopt;
  return compact_json(meetings::to_json(*segment.words));
}

// A number as our JSON writer writes a double: the shortest text that reads
// back the same value, ".0" after a whole number (so it stays a floating
// value when read back); null for what JSON cannot hold.
void append_json_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  const size_t start = out.size();
  fmt::format_to(std::back_inserter(out), "{}", value);
  if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
}

// The queued change of a new segment as members in name order, their
// values written as JSON text into one buffer (one per stored segment, so
// no JSON value is built for it).
class InsertPayload {
 public:
  std::span<const db::PayloadMember> members(std::string_view meeting_id, const meetings::TranscriptSegment& segment,
                                             const std::string& text) {
    // Each value's text ends where the next one starts.
    values_.clear();
    append_json_number(values_, segment.end_sec);
    const size_t end_sec = values_.size();
    util::append_json_string(values_, meeting_id);
    const size_t meeting = values_.size();
    if (segment.speaker) {
      util::append_json_string(values_, *segment.speaker);
    } else {
      values_ += "null";
    }
    const size_t speaker = values_.size();
    append_json_number(values_, segment.start_sec);
    const size_t start_sec = values_.size();
    util::append_json_string(values_, text);
    const size_t text_at = values_.size();
    const std::string_view all = values_;
    auto value = [&](size_t from, size_t to) { return all.substr(from, to - from); };
    members_ = {{{"end_sec", value(0, end_sec)},
                 {"is_edited", "false"},
                 {"meeting_id", value(end_sec, meeting)},
                 {"speaker", value(meeting, speaker)},
                 {"start_sec", value(speaker, start_sec)},
                 {"text", value(start_sec, text_at)}}};
    return members_;
  }

 private:
  std::string values_;
  std::array<db::PayloadMember, 6> members_;
};

// Inserts one cleaned segment with the statement prepared for the call and
// queues its change when sync is on; the caller's transaction holds both.
db::Result<void> insert_one(db::Statement& insert, const db::ProtectedFields& protect,
                            std::string_view meeting_id, const meetings::TranscriptSegment& segment,
                            const std::string& text, db::ChangeJournal& journal, InsertPayload& payload) {
  const std::string sync_id = util::new_uuid_v4();
  const std::optional<std::string> words = words_json(segment);
  insert.reset();
  const std::string updated_at = util::now_rfc3339();
  insert.bind_all(meeting_id, segment.start_sec, segment.end_sec, sync_id, updated_at);
  std::optional<std::string_view> speaker;
  if (segment.speaker) speaker = *segment.speaker;
  if (auto bound = protect.bind(insert, 6, {text, words, speaker}); !bound) return bound;
  if (auto done = insert.run(); !done) return done;
  if (!journal.enabled()) return {};
  auto queued = journal.enqueue_members("segments", db::SyncOp::Insert, sync_id,
                                        payload.members(meeting_id, segment, text), updated_at);
  if (!queued) util::logger("quil::db")->warn("device sync enqueue (insert_segments) failed: {}", queued.error());
  return {};
}

std::expected<void, std::string> insert_all(db::Connection& conn, std::string_view meeting_id,
                                            std::span<const meetings::TranscriptSegment> segments) {
  const db::ProtectedFields protect(conn, {db::ProtectedColumn::SegmentText, db::ProtectedColumn::SegmentWords,
                                       db::ProtectedColumn::SegmentSpeaker});
  auto insert = conn.prepare(fmt::format(
      "INSERT INTO segments (meeting_id, start_sec, end_sec, sync_id, updated_at, {}) "
      "VALUES (?1, ?2, ?3, ?4, ?5, {})",
      protect.columns(), protect.placeholders(6)));
  if (!insert) return std::unexpected("Failed to insert segment: " + insert.error().message());
  // The switch cannot change while this transaction holds the write lock,
  // so one look serves every segment of the call.
  db::ChangeJournal journal(conn);
  InsertPayload payload;
  std::unordered_map<std::string, std::vector<Span>> seen;
  for (const auto& segment : segments) {
    std::string text = clean_text(segment.text);
    const Span span{segment.start_sec, segment.end_sec};
    auto& earlier = seen[util::utf8_truncate(text, kDedupKeyChars)];
    const bool repeat = std::ranges::any_of(earlier, [&](Span e) { return same_stretch(e, span); });
    if (!repeat) earlier.push_back(span);
    if (repeat) {
      util::logger("quil::db")->debug("insert_segments: skipping duplicate segment for meeting {}", meeting_id);
      continue;
    }
    if (auto done = insert_one(*insert, protect, meeting_id, segment, text, journal, payload); !done) {
      return std::unexpected("Failed to insert segment: " + done.error().message());
    }
  }
  return {};
}

std::expected<std::string, std::string> required_string(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", name));
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type: field `{}` expects a string", name));
  return it->get_ref<const std::string&>();
}

std::expected<double, std::string> required_number(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", name));
  if (!it->is_number()) return std::unexpected(fmt::format("invalid type: field `{}` expects a number", name));
  return it->get<double>();
}

std::expected<int64_t, std::string> required_int64(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", name));
  bool fits = it->is_number_integer() &&
              !(it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()));
  if (!fits) return std::unexpected(fmt::format("invalid type: field `{}` expects a 64-bit integer", name));
  return it->get<int64_t>();
}

std::expected<std::optional<std::string>, std::string> optional_speaker(const Json& object) {
  auto it = object.find("speaker");
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected("invalid type: field `speaker` expects a string or null");
  return std::optional<std::string>(it->get_ref<const std::string&>());
}

std::expected<std::optional<std::vector<meetings::WordTiming>>, std::string> optional_words(const Json& object) {
  auto it = object.find("words");
  if (it == object.end() || it->is_null()) return std::optional<std::vector<meetings::WordTiming>>();
  auto words = meetings::word_timings_from_json(*it);
  if (!words) return std::unexpected(words.error());
  return std::optional<std::vector<meetings::WordTiming>>(std::move(*words));
}

// id, an unused column (the speaker comes with the protected ones),
// start_sec, then text, words_json and speaker with their nonces
// (ProtectedFields::selected) of one row.
db::Result<FrontendSegment> read_segment(const db::Statement& stmt, const db::ProtectedFields& protect) {
  auto start_sec = stmt.required_double(2);
  if (!start_sec) return std::unexpected(start_sec.error());
  if (auto text = stmt.required_text(3); !text) return std::unexpected(text.error());
  auto opened = protect.open(stmt, 3);
  if (!opened) return std::unexpected(opened.error());
  std::optional<std::string>& text = (*opened)[0];
  std::optional<std::string>& words = (*opened)[1];
  FrontendSegment segment{stmt.column_int(0), std::move((*opened)[2]), *start_sec, std::move(*text), std::nullopt};
  if (words) {
    if (auto parsed = meetings::parse_word_timings(*words)) segment.words = std::move(*parsed);
  }
  return segment;
}

}  // namespace

OrderedJson to_json(const FrontendSegment& segment) {
  OrderedJson out = QUIL_JSON_FIELDS(segment, id, speaker, start_sec, text);
  if (segment.words) out["words"] = meetings::to_json(*segment.words);
  return out;
}

std::expected<FrontendSegment, std::string> frontend_segment_from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type: expected a segment object");
  auto id = required_int64(value, "id");
  if (!id) return std::unexpected(id.error());
  auto speaker = optional_speaker(value);
  if (!speaker) return std::unexpected(speaker.error());
  auto start_sec = required_number(value, "start_sec");
  if (!start_sec) return std::unexpected(start_sec.error());
  auto text = required_string(value, "text");
  if (!text) return std::unexpected(text.error());
  auto words = optional_words(value);
  if (!words) return std::unexpected(words.error());
  return FrontendSegment{*id, std::move(*speaker), *start_sec, std::move(*text), std::move(*words)};
}

std::expected<void, std::string> insert_segments(db::Connection& conn, std::string_view meeting_id,
                                                 std::span<const meetings::TranscriptSegment> segments) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected("insert_segments begin: " + tx.error().message());
  if (auto cleared = conn.execute("DELETE FROM segments WHERE meeting_id = ?1", meeting_id); !cleared) {
    return std::unexpected("insert_segments clear: " + cleared.error().message());
  }
  if (auto inserted = insert_all(conn, meeting_id, segments); !inserted) return inserted;
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected("insert_segments commit: " + committed.error().message());
  }
  announce(conn, RecordChange::SegmentsReplaced, meeting_id);
  return {};
}

db::Result<std::vector<FrontendSegment>> get_meeting_segments(db::Connection& conn, std::string_view meeting_id) {
  const db::ProtectedFields protect(conn, {db::ProtectedColumn::SegmentText, db::ProtectedColumn::SegmentWords,
                                       db::ProtectedColumn::SegmentSpeaker});
  auto stmt = conn.prepare(fmt::format(
      "SELECT id, NULL, start_sec, {} FROM segments WHERE meeting_id = ?1 ORDER BY start_sec ASC", protect.selected()));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, meeting_id);
  std::vector<FrontendSegment> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto segment = read_segment(*stmt, protect);
    if (!segment) return std::unexpected(segment.error());
    out.push_back(std::move(*segment));
  }
}

db::Result<void> update_segment_text(db::Connection& conn, int64_t segment_id, std::string_view new_text) {
  // The nonce is always rewritten with the text: plain text left beside an
  // old nonce would read as altered ciphertext.
  const db::ProtectedFields protect(conn, {db::ProtectedColumn::SegmentText});
  auto stmt = conn.prepare(fmt::format("UPDATE segments SET is_edited = 1, updated_at = ?1, {} WHERE id = ?2",
                                       protect.assignments(3)));
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind_all(util::now_rfc3339(), segment_id);
  if (auto bound = protect.bind(*stmt, 3, {new_text}); !bound) return bound;
  if (auto done = stmt->run(); !done) return done;
  enqueue_segment_update(conn, segment_id, Json{{"text", new_text}, {"is_edited", true}});
  if (auto meeting_id = segment_meeting_id(conn, segment_id); meeting_id && *meeting_id) {
    announce(conn, RecordChange::SegmentsEdited, **meeting_id);
  }
  return {};
}

db::Result<std::optional<std::string>> segment_meeting_id(db::Connection& conn, int64_t segment_id) {
  auto stmt = conn.prepare("SELECT meeting_id FROM segments WHERE id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  stmt->bind(1, segment_id);
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || stmt->is_null(0)) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_text(0));
}

void enqueue_segment_update(db::Connection& conn, int64_t segment_id, const Json& data) {
  auto stmt = conn.prepare("SELECT sync_id FROM segments WHERE id = ?1");
  if (!stmt) return;
  stmt->bind(1, segment_id);
  auto row = stmt->step();
  if (!row || !*row || stmt->is_null(0)) return;
  const std::string sync_id = stmt->column_text(0);
  stmt->reset();
  auto queued = db::enqueue_change(conn, "segments", db::SyncOp::Update, sync_id, data);
  if (!queued) util::logger("quil::db")->warn("device sync enqueue (segment update) failed: {}", queued.error());
}

db::Result<std::vector<std::string>> get_known_speaker_names(db::Connection& conn, size_t limit) {
  // Plain names are grouped by SQL; encrypted ones (each under its own
  // nonce) are opened and counted here, then both are ranked together.
  const db::ProtectedText speaker(conn, db::ProtectedColumn::SegmentSpeaker);
  std::string sql = fmt::format(
      "SELECT speaker, NULL, COUNT(*), MAX(id) FROM segments WHERE speaker IS NOT NULL AND TRIM(speaker) <> '' "
      "{} GROUP BY speaker",
      speaker.has_nonce_column() ? "AND speaker_nonce IS NULL" : "");
  if (speaker.has_nonce_column()) {
    sql += " UNION ALL SELECT speaker, speaker_nonce, 1, id FROM segments WHERE speaker IS NOT NULL "
           "AND speaker_nonce IS NOT NULL";
  }
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  struct Tally {
    int64_t count = 0;
    int64_t newest = 0;
  };
  std::unordered_map<std::string, Tally> tallies;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (stmt->column_type(0) != SQLITE_TEXT) continue;
    auto name = speaker.open(stmt->column_text(0), stmt->column_opt_text(1));
    if (!name) return std::unexpected(name.error());
    // SQL's TRIM takes spaces only; a name of other white space is blank too.
    if (util::trim_white_space(*name).empty() || is_generic_speaker_label(*name)) continue;
    Tally& tally = tallies[std::move(*name)];
    tally.count += stmt->column_int(2);
    tally.newest = std::max(tally.newest, stmt->column_int(3));
  }
  std::vector<std::pair<std::string, Tally>> ranked(tallies.begin(), tallies.end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.second.count != b.second.count ? a.second.count > b.second.count : a.second.newest > b.second.newest;
  });
  std::vector<std::string> names;
  for (auto& [name, tally] : ranked) {
    if (names.size() >= limit) break;
    names.push_back(std::move(name));
  }
  return names;
}

namespace cmd {

CommandResult get_segments_for_meeting(db::DbState& state, std::string_view meeting_id) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  auto segments = get_meeting_segments(**held, meeting_id);
  if (!segments) return std::unexpected(command_error(segments.error()).prefixed("Failed to get segments: "));
  OrderedJson out = OrderedJson::array();
  for (const auto& segment : *segments) out.push_back(to_json(segment));
  return out;
}

CommandResult update_segment(db::DbState& state, int64_t segment_id, std::string_view new_text) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  auto updated = update_segment_text(**held, segment_id, new_text);
  if (!updated) return std::unexpected(command_error(updated.error()).prefixed("Failed to update segment: "));
  return OrderedJson(nullptr);
}

}  // namespace cmd

}  // namespace quil::meetings
