#include "llm/notes_checks.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::llm {
namespace {

constexpr size_t kMinTranscriptChars = 100;

// The first code point of each run of ten decimal digits (general category
// Nd) in Unicode; Unicode keeps every such run contiguous, 0 to 9.
constexpr char32_t kDigitZeros[] = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,
    0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,
    0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,
    0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0,
    0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50,
    0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0,
    0x1E950, 0x1FBF0,
};

bool is_decimal_digit(char32_t cp) {
  if (cp >= '0' && cp <= '9') return true;
  if (cp < 0x0660) return false;
  auto in_run = [cp](char32_t zero) { return cp >= zero && cp < zero + 10; };
  return std::any_of(std::begin(kDigitZeros), std::end(kDigitZeros), in_run);
}

// Byte length of the decimal digit starting at text[i], or 0 when the
// character there is something else (or not valid UTF-8).
size_t decimal_digit_at(std::string_view text, size_t i) {
  if (i >= text.size()) return 0;
  auto byte = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  unsigned lead = byte(i);
  if (lead < 0x80) return lead >= '0' && lead <= '9' ? 1 : 0;
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  char32_t cp = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    unsigned next = byte(i + k);
    if ((next & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (next & 0x3F);
  }
  return is_decimal_digit(cp) ? length : 0;
}

size_t skip_decimal_digits(std::string_view text, size_t i) {
  while (size_t n = decimal_digit_at(text, i)) i += n;
  return i;
}

bool holds_refusal(std::string_view text) {
  return std::any_of(std::begin(kRefusalPhrases), std::end(kRefusalPhrases),
                     [text](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

std::string number_without_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ',') out.push_back(c);
  }
  return out;
}

}  // namespace

bool is_transcript_too_short(std::string_view transcript) {
  return util::utf8_length(util::trim_white_space(transcript)) < kMinTranscriptChars;
}

bool is_hallucinated_notes(const meetings::MeetingNotes& notes) {
  if (util::trim_white_space(notes.summary).empty()) return true;
  if (holds_refusal(notes.summary)) return true;
  return !notes.decisions.empty() && holds_refusal(notes.decisions.front().content);
}

std::vector<std::string> extract_number_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  for (size_t i = 0; i < text.size();) {
    if (decimal_digit_at(text, i) == 0) {
      ++i;
      continue;
    }
    size_t end = skip_decimal_digits(text, i);
    while (end < text.size() && (text[end] == '.' || text[end] == ',') && decimal_digit_at(text, end + 1) > 0) {
      end = skip_decimal_digits(text, end + 1);
    }
    tokens.push_back(number_without_commas(text.substr(i, end - i)));
    i = end;
  }
  return tokens;
}

std::vector<NumericFinding> find_numeric_hallucinations(const meetings::MeetingNotes& notes, std::string_view transcript) {
  const std::string plain = number_without_commas(transcript);
  std::vector<NumericFinding> findings;
  auto check = [&](std::string path, std::string_view field) {
    for (std::string& token : extract_number_tokens(field)) {
      if (token.size() < 2 || plain.find(token) != std::string::npos) continue;
      findings.push_back({path, std::move(token)});
    }
  };
  check("title", notes.title);
  check("summary", notes.summary);
  for (size_t i = 0; i < notes.action_items.size(); ++i) {
    const meetings::ActionItem& item = notes.action_items[i];
    check(fmt::format("action_items[{}].task", i), item.task);
    if (item.description) check(fmt::format("action_items[{}].description", i), *item.description);
  }
  for (size_t i = 0; i < notes.decisions.size(); ++i) {
    const meetings::Decision& decision = notes.decisions[i];
    check(fmt::format("decisions[{}].content", i), decision.content);
    if (decision.context) check(fmt::format("decisions[{}].context", i), *decision.context);
  }
  for (size_t i = 0; i < notes.key_numbers.size(); ++i) {
    check(fmt::format("key_numbers[{}].value", i), notes.key_numbers[i].value);
    check(fmt::format("key_numbers[{}].context", i), notes.key_numbers[i].context);
  }
  for (size_t i = 0; i < notes.discussions.size(); ++i) {
    const meetings::Discussion& discussion = notes.discussions[i];
    check(fmt::format("discussions[{}].topic", i), discussion.topic);
    for (size_t k = 0; k < discussion.key_points.size(); ++k) {
      check(fmt::format("discussions[{}].key_points[{}]", i, k), discussion.key_points[k]);
    }
  }
  return findings;
}

std::vector<meetings::Entity> filter_hallucinated_entities(std::vector<meetings::Entity> entities, std::string_view transcript,
                                                 const std::vector<std::string>& roster,
                                                 const std::optional<std::string>& memo) {
  std::erase_if(entities, [&](const meetings::Entity& entity) {
    std::string_view name = util::trim_white_space(entity.name);
    if (name.empty()) return true;
    if (transcript.find(name) != std::string_view::npos) return false;
    if (memo && memo->find(name) != std::string::npos) return false;
    return std::none_of(roster.begin(), roster.end(),
                        [name](const std::string& person) { return util::trim_white_space(person) == name; });
  });
  return entities;
}

}  // namespace quil::llm
