#include "pipeline/context_loaders.hpp"

#include "db/protected_text.hpp"
#include "asr/dictionary.hpp"
#include "meetings/meeting_fields.hpp"
#include "meetings/meeting_tags.hpp"
#include "meetings/notes_rows.hpp"

#include "pipeline/runtime.hpp"
#include "screen_recorder/screen_text.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/time.hpp"

namespace quil::pipeline {
namespace {

auto loaders_log() { return util::logger("quil::pipeline"); }

constexpr size_t kScreenTextBudget = 6000;

// The first five elements of a JSON array text; none for anything else.
std::optional<nlohmann::json> loader_first_five(const std::string& text) {
  auto value = util::parse_json(text);
  if (!value || !value->is_array()) return std::nullopt;
  nlohmann::json out = nlohmann::json::array();
  for (size_t i = 0; i < value->size() && i < 5; ++i) out.push_back((*value)[i]);
  return out;
}

std::string loader_string_or_empty(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void append_previous_block(std::string& out, int k, const std::string& decisions, const std::string& actions) {
  if (k > 1) out += "\n";
  out += fmt::format("前回会議{}:\n", k);
  if (auto list = loader_first_five(decisions)) {
    for (const auto& d : *list) {
      if (d.is_object() && d.contains("content") && d["content"].is_string()) {
        out += fmt::format("  決定: {}\n", d["content"].get<std::string>());
      }
    }
  }
  if (auto list = loader_first_five(actions)) {
    for (const auto& a : *list) {
      if (!a.is_object()) continue;
      std::string task = loader_string_or_empty(a, "task");
      std::string owner = a.contains("owner") ? loader_string_or_empty(a, "owner") : loader_string_or_empty(a, "assignee");
      auto status = a.find("status");
      bool completed = status != a.end() && status->is_string() && status->get<std::string>() == "completed";
      if (completed || task.empty()) continue;
      out += fmt::format("  未完了タスク: {} ({})\n", task, owner);
    }
  }
}

}  // namespace

std::vector<llm::DictionaryTerm> load_dictionary(db::Connection& conn, std::string_view meeting_id) {
  std::vector<llm::DictionaryTerm> terms;
  auto user = meetings::meeting_user_id_of(conn, meeting_id);
  if (!user) return terms;
  for (auto& t : asr::readable_terms_of_user(conn, *user)) {
    terms.push_back({std::move(t.term), std::move(t.reading), std::move(t.context)});
  }
  return terms;
}

std::string load_previous_context(db::Connection& conn, std::string_view meeting_id) {
  auto project = meetings::meeting_project_of(conn, meeting_id);
  if (!project || project->empty()) return {};
  // A meeting's notes are final once it is "ready" (the pipeline's end) or
  // "done" (older rows).
  std::string out;
  int k = 0;
  for (const auto& lists : meetings::recent_project_notes_lists(conn, *project, meeting_id)) {
    ++k;
    if (!lists) continue;
    append_previous_block(out, k, lists->first, lists->second);
  }
  return out;
}

std::vector<std::string> load_allowed_tag_names(db::Connection& conn) {
  return meetings::tag_names_oldest_first(conn);
}

std::chrono::system_clock::time_point meeting_recording_start(db::Connection& conn, std::string_view meeting_id) {
  auto date = meetings::meeting_date_of(conn, meeting_id);
  if (date) {
    if (auto at = util::parse_rfc3339(*date)) return *at;
  }
  return std::chrono::system_clock::now();
}

std::optional<std::string> build_screen_text_context_for_pipeline(const std::filesystem::path& recording) {
  auto rows = screen_recorder::load_screen_text_sidecar(recording);
  if (!rows) return std::nullopt;
  auto context = screen_recorder::build_screen_text_context(*rows, kScreenTextBudget);
  float dedup = context.frames_total == 0
                    ? 0.0f
                    : 1.0f - static_cast<float>(context.frames_kept) / static_cast<float>(context.frames_total);
  loaders_log()->info("screen-ocr: frames_total={} frames_kept={} chars_kept={} dedup_ratio={:.2f}",
                      context.frames_total, context.frames_kept, context.chars_kept, dedup);
  return std::move(context.text);
}

std::string meeting_user_id(db::Connection& conn, std::string_view meeting_id) {
  auto user = meetings::meeting_user_id_of(conn, meeting_id);
  return user ? *user : std::string("local");
}

std::optional<uint32_t> meeting_duration(db::Connection& conn, std::string_view meeting_id) {
  auto value = meetings::meeting_duration_sec_of(conn, meeting_id);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(static_cast<uint64_t>(*value) & 0xffffffffu);
}

void log_numeric_hallucination_telemetry(const PipelineServices& services, std::string_view label,
                                         std::string_view engine, const meetings::MeetingNotes& notes,
                                         std::string_view transcript, const std::optional<std::string>& memo,
                                         bool text_protected) {
  std::string text(transcript);
  if (memo) text += "\n" + *memo;
  auto findings = services.find_numeric_hallucinations(notes, text);
  if (findings.empty()) return;
  if (text_protected) {
    loaders_log()->warn(
        "{}: numeric hallucination telemetry (non-blocking, engine={}) — {} token(s) not found verbatim in transcript",
        label, engine, findings.size());
    return;
  }
  std::string listed = "[";
  for (size_t i = 0; i < findings.size(); ++i) {
    listed += fmt::format("{}(\"{}\", \"{}\")", i ? ", " : "", findings[i].first, findings[i].second);
  }
  listed += "]";
  loaders_log()->warn(
      "{}: numeric hallucination telemetry (non-blocking, engine={}) — {} token(s) not found verbatim in transcript: {}",
      label, engine, findings.size(), listed);
}

}  // namespace quil::pipeline
