#include "meetings/transcript.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <set>

#include "util/json_fields.hpp"

namespace quil::meetings {
namespace {

using Json = nlohmann::json;

std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string wrong_type(std::string_view name, std::string_view expected) {
  return fmt::format("invalid type: field `{}` expects {}", name, expected);
}

std::expected<std::string, std::string> required_text_field(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return std::unexpected(missing_field(name));
  if (!it->is_string()) return std::unexpected(wrong_type(name, "a string"));
  return it->get_ref<const std::string&>();
}

std::expected<double, std::string> required_number_field(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return std::unexpected(missing_field(name));
  if (!it->is_number()) return std::unexpected(wrong_type(name, "a number"));
  return it->get<double>();
}

std::expected<std::optional<std::string>, std::string> optional_string(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(wrong_type(name, "a string or null"));
  return std::optional<std::string>(it->get_ref<const std::string&>());
}

// The parser keeps the last of repeated keys silently; this callback notes
// the first repeat so the reader can refuse it.
class DuplicateKeyWatch {
 public:
  bool operator()(int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open_.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open_.empty()) open_.pop_back();
        break;
      case Json::parse_event_t::key: note_key(parsed); break;
      default: break;
    }
    return true;
  }
  const std::optional<std::string>& duplicate() const { return duplicate_; }

 private:
  void note_key(const Json& key) {
    const auto* name = key.get_ptr<const std::string*>();
    if (name == nullptr || open_.empty() || duplicate_) return;
    if (!open_.back().insert(*name).second) duplicate_ = *name;
  }
  std::vector<std::set<std::string>> open_;
  std::optional<std::string> duplicate_;
};

}  // namespace

OrderedJson to_json(const WordTiming& word) {
  OrderedJson out = QUIL_JSON_FIELDS(word, text, start, end);
  if (word.speaker_id) out["speaker_id"] = *word.speaker_id;
  return out;
}

OrderedJson to_json(const std::vector<WordTiming>& words) {
  OrderedJson out = OrderedJson::array();
  for (const auto& word : words) out.push_back(to_json(word));
  return out;
}

OrderedJson to_json(const TranscriptSegment& segment) {
  OrderedJson out = QUIL_JSON_FIELDS(segment, speaker, start_sec, end_sec, text);
  if (segment.words) out["words"] = to_json(*segment.words);
  return out;
}

std::expected<WordTiming, std::string> word_timing_from_json(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type: expected a word object");
  auto text = required_text_field(value, "text");
  if (!text) return std::unexpected(text.error());
  auto start = required_number_field(value, "start");
  if (!start) return std::unexpected(start.error());
  auto end = required_number_field(value, "end");
  if (!end) return std::unexpected(end.error());
  auto speaker_id = optional_string(value, "speaker_id");
  if (!speaker_id) return std::unexpected(speaker_id.error());
  return WordTiming{std::move(*text), *start, *end, std::move(*speaker_id)};
}

std::expected<std::vector<WordTiming>, std::string> word_timings_from_json(const Json& value) {
  if (!value.is_array()) return std::unexpected("invalid type: expected an array of words");
  std::vector<WordTiming> words;
  words.reserve(value.size());
  for (const auto& element : value) {
    auto word = word_timing_from_json(element);
    if (!word) return std::unexpected(word.error());
    words.push_back(std::move(*word));
  }
  return words;
}

std::expected<std::vector<WordTiming>, std::string> parse_word_timings(std::string_view json_text) {
  DuplicateKeyWatch watch;
  auto value = util::parse_json(json_text, std::ref(watch));
  if (!value) return std::unexpected("invalid JSON");
  if (watch.duplicate()) return std::unexpected(fmt::format("duplicate field `{}`", *watch.duplicate()));
  return word_timings_from_json(*value);
}

std::vector<TranscriptSegment> segments_from_timed_texts(const std::vector<TimedText>& results, double offset_sec,
                                                         double duration_sec) {
  std::vector<TranscriptSegment> out;
  out.reserve(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    double start = offset_sec + static_cast<double>(r.start_ms) / 1000;
    double end = start;
    if (r.end_ms != 0) {
      end = offset_sec + static_cast<double>(r.end_ms) / 1000;
    } else if (i + 1 == results.size()) {
      end = offset_sec + duration_sec;
    }
    out.push_back(TranscriptSegment{std::nullopt, start, end, r.text, std::nullopt});
  }
  return out;
}

std::filesystem::path default_model_dir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) home = std::getenv("USERPROFILE");
  return std::filesystem::path(home != nullptr ? home : ".") / ".quil" / "models";
}

}  // namespace quil::meetings
