#include "imports/pasted_text.hpp"

#include <re2/re2.h>

#include <charconv>

#include <fmt/format.h>

#include "command/events.hpp"
#include "db/protected_text.hpp"
#include "meetings/notes_store.hpp"
#include "llm/notes_checks.hpp"
#include "meetings/meeting_tags.hpp"
#include "meetings/feature_rows.hpp"
#include "meetings/meetings.hpp"
#include "meetings/segments.hpp"
#include "pipeline/context_loaders.hpp"
#include "preferences/preferences.hpp"
#include "rag/minutes_index.hpp"
#include "util/log.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"
#include "util/white_space.hpp"

namespace quil::imports {

const std::string_view kPastedTextNote =
    "(注: 以下は、ユーザーが別のツール — Notion やメモアプリなど — からコピーして貼り付けた議事録またはドキュメントの本文です。"
    "話し言葉の書き起こしではなく、既に要約・整形済みの場合があります。実際に書かれている内容のみを整理し直してください。"
    "書かれていない内容を一般知識で補わないでください)";

namespace {

auto import_log() { return util::logger("quil::imports"); }

constexpr std::string_view kDefaultTitle = "インポートされたメモ";

// Digits are any Unicode decimal digits, as the patterns promise; a
// full-width one is then refused when read as a number.
const RE2& iso_date() {
  static const RE2 re(R"((\p{Nd}{4})[-/年](\p{Nd}{1,2})[-/月](\p{Nd}{1,2})\s*日?)");
  return re;
}
// Word boundaries in the Unicode sense: no letter, digit or "_" right
// before the month or right after the year.
const RE2& english_date() {
  static const RE2 re(
      R"((?i)(?:^|[^\p{L}\p{N}_])(jan|feb|mar|apr|may|jun|jul|aug|sep|oct|nov|dec)[a-z]*\.?\s+(\p{Nd}{1,2}),?\s+(\p{Nd}{4})(?:$|[^\p{L}\p{N}_]))");
  return re;
}

std::optional<int> ascii_number(std::string_view digits) {
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::string> noon(int y, int m, int d, bool year_range) {
  if (year_range && (y < 2000 || y > 2100)) return std::nullopt;
  const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  if (m < 1 || m > 12 || d < 1 || d > 31 || !day.ok()) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}T12:00:00+00:00", y, m, d);
}

std::optional<std::string> date_from_hint(std::string_view hint) {
  static const RE2 re(R"(([0-9]{4})([-/])([0-9]{1,2})([-/])([0-9]{1,2}))");
  std::string y, sep1, m, sep2, d;
  if (!RE2::FullMatch(hint, re, &y, &sep1, &m, &sep2, &d) || sep1 != sep2) return std::nullopt;
  return noon(*ascii_number(y), *ascii_number(m), *ascii_number(d), false);
}

int month_number(std::string month) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  month = util::ascii_lower(month);
  for (int i = 0; i < 12; ++i) {
    if (kMonths[i] == month) return i + 1;
  }
  return 0;
}

// The pasted text as the meeting's transcript, one segment a paragraph (a
// run of lines between blank ones), a second apart so they keep their order:
// the meetings search and the transcript view then find and show it as they
// do a recording's.
std::vector<meetings::TranscriptSegment> pasted_paragraphs(std::string_view text) {
  std::vector<meetings::TranscriptSegment> out;
  std::string paragraph;
  auto flush = [&] {
    std::string_view kept = util::trim_white_space(paragraph);
    if (!kept.empty()) {
      const double at = static_cast<double>(out.size());
      out.push_back({.speaker = std::nullopt, .start_sec = at, .end_sec = at + 1.0, .text = std::string(kept)});
    }
    paragraph.clear();
  };
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (util::trim_white_space(line).empty()) {
      flush();
    } else {
      if (!paragraph.empty()) paragraph += '\n';
      paragraph += line;
    }
    start = end + 1;
  }
  flush();
  return out;
}

}  // namespace

std::string resolve_meeting_date(const std::optional<std::string>& hint, std::string_view text,
                                 std::chrono::system_clock::time_point now) {
  if (hint) {
    std::string_view trimmed = util::trim_white_space(*hint);
    if (!trimmed.empty()) {
      if (auto date = date_from_hint(trimmed)) return *date;
    }
  }
  const std::string head = util::utf8_truncate(text, 500);
  const std::string fallback = util::to_rfc3339(now);
  std::string y, m, d;
  if (RE2::PartialMatch(head, iso_date(), &y, &m, &d)) {
    auto year = ascii_number(y), month = ascii_number(m), day = ascii_number(d);
    if (!year || !month || !day) return fallback;
    if (auto date = noon(*year, *month, *day, true)) return *date;
  }
  std::string name;
  if (RE2::PartialMatch(head, english_date(), &name, &d, &y)) {
    auto year = ascii_number(y), day = ascii_number(d);
    if (year && day) {
      if (auto date = noon(*year, month_number(name), *day, true)) return *date;
    }
  }
  return fallback;
}

namespace {

// The meeting row of an import, "processing" until its notes are stored.
std::expected<void, std::string> create_imported_meeting(db::DbState& db, const std::string& id,
                                                         const std::optional<std::string>& title,
                                                         const std::string& date) {
  auto held = db.lock();
  if (!held) return std::unexpected("DBロックに失敗しました: " + held.error().message());
  meetings::Meeting row{.id = id, .title = title, .date = date, .status = "processing"};
  if (auto made = meetings::insert_meeting(**held, row); !made) {
    return std::unexpected("会議の作成に失敗しました: " + made.error().message());
  }
  if (auto marked = meetings::set_meeting_source(**held, id, "import_text"); !marked) {
    import_log()->warn("import_pasted_text: source marker update failed for {}: {}", id, marked.error().message());
  }
  return {};
}

// The notes of the pasted text, asked for with the store's tags and the
// notes' language (the store is let go before the model is asked).
pipeline::NotesResult generate_pasted_notes(const pipeline::PipelineRuntime& runtime, const std::string& id,
                                            const std::string& transcript) {
  auto conn = runtime.open_store();
  if (!conn) return std::unexpected("DB init failed: " + conn.error());
  pipeline::NotesRequest request{.meeting_id = id, .user_id = "local", .data_dir = runtime.data_dir, .context = {}};
  request.context.transcript = transcript;
  request.context.tag_candidates = pipeline::load_allowed_tag_names(*conn);
  if (auto prefs = preferences::load_preferences(*conn)) request.context.output_language = prefs->notes_output_language;
  conn->close();
  return runtime.services.generate_notes(request);
}

// Stores the notes, the title, the text as the transcript, the minutes
// entry and the tags, then marks the meeting ready.
std::expected<void, std::string> persist_pasted_notes(const pipeline::PipelineRuntime& runtime, const std::string& id,
                                                      const std::optional<std::string>& title,
                                                      const std::string& trimmed, const pipeline::GeneratedNotes& made) {
  const auto& [notes, engine] = made;
  auto conn = runtime.open_store();
  if (!conn) return std::unexpected("DB init failed: " + conn.error());
  if (auto stored = meetings::store_notes(*conn, id, notes, engine); !stored) {
    return std::unexpected("議事録の保存に失敗しました: " + stored.error());
  }
  std::string chosen = title.value_or(std::string(util::trim_white_space(notes.title)));
  if (chosen.empty()) chosen = kDefaultTitle;
  (void)meetings::update_meeting_title(*conn, id, chosen);
  if (auto stored = meetings::insert_segments(*conn, id, pasted_paragraphs(trimmed)); !stored) {
    import_log()->warn("import_pasted_text: storing the text failed for {}: {}", id, stored.error());
  }
  // The minutes entry gets the final title and the pasted words beside the
  // summary; with encryption on, only the title stays in clear.
  const bool sealed = db::ProtectedText(*conn, db::ProtectedColumn::NotesSummary).encrypts();
  const std::string content = sealed ? std::string() : notes.summary + "\n\n" + trimmed;
  if (auto indexed = rag::insert_minutes_fts(*conn, id, chosen, content); !indexed) {
    import_log()->warn("import_pasted_text: minutes index failed for {}: {}", id, indexed.error());
  }
  meetings::apply_auto_tags_from_notes(*conn, id, notes.tags);
  if (auto ready = meetings::update_meeting_status(*conn, id, "ready", {}, {}); !ready) {
    return std::unexpected("ステータス更新に失敗しました: " + ready.error().message());
  }
  return {};
}

}  // namespace

std::expected<std::string, CommandError> import_pasted_text(db::DbState& db, const pipeline::PipelineRuntime& runtime,
                                                            std::string_view text,
                                                            const std::optional<std::string>& title_hint,
                                                            const std::optional<std::string>& date_hint) {
  const std::string trimmed(util::trim_white_space(text));
  if (llm::is_transcript_too_short(trimmed)) {
    return std::unexpected(
        CommandError{ErrorKind::InvalidInput, "貼り付けたテキストが短すぎます（100文字以上のテキストを貼り付けてください）"});
  }
  if (runtime.data_dir.empty()) {
    return std::unexpected(std::string("アプリデータフォルダの取得に失敗しました: no application-data folder is known"));
  }
  const std::string date = resolve_meeting_date(date_hint, trimmed);
  const std::string id = util::new_uuid_v4();
  std::optional<std::string> title;
  if (title_hint) {
    std::string_view hint = util::trim_white_space(*title_hint);
    if (!hint.empty()) title = std::string(hint);
  }
  if (auto made = create_imported_meeting(db, id, title, date); !made) return std::unexpected(std::move(made.error()));

  const std::string transcript = std::string(kPastedTextNote) + "\n\n" + trimmed;
  auto set_error = [&] {
    if (auto conn = runtime.open_store()) (void)meetings::update_meeting_status(*conn, id, "error", {}, {});
  };
  const pipeline::NotesResult generated = generate_pasted_notes(runtime, id, transcript);
  if (!generated) {
    import_log()->warn("import_pasted_text: notes generation failed for {}: {}", id, generated.error().text());
    set_error();
    return std::unexpected(generated.error().prefixed("議事録の生成に失敗しました: "));
  }
  pipeline::log_numeric_hallucination_telemetry(runtime.services, fmt::format("import_pasted_text {}", id),
                                                generated->engine, generated->notes, transcript, std::nullopt, false);
  if (auto done = persist_pasted_notes(runtime, id, title, trimmed, *generated); !done) {
    import_log()->warn("import_pasted_text: persisting notes failed for {}: {}", id, done.error());
    set_error();
    return std::unexpected(std::move(done.error()));
  }
  if (runtime.events != nullptr) runtime.events->emit(pipeline::kEventNotesReady, id);
  return id;
}

}  // namespace quil::imports
