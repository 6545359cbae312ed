#include "verticals/anime/title_names.hpp"

#include <array>
#include <utility>

#include "util/text_case.hpp"
#include "util/white_space.hpp"

namespace quil::verticals {
namespace {

// Tracked client works: the Japanese title a watch is kept under, and the
// English title the overseas sources know it by. Two rows hold the full and
// the short title of one work.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kTrackedTitles = {{
    {"葬送のフリーレン", "Frieren: Beyond Journey's End"},
    {"【推しの子】", "Oshi no Ko"},
    {"推しの子", "Oshi no Ko"},
}};

constexpr std::array<std::string_view, 16> kTextFilteredSources = {
    "ann",     "tumblr",   "reddit",    "amiami",      "bluesky",        "threads",       "youtube", "news-en",
    "news-ko", "news-zh",  "news-es",   "mastodon",    "animesuki",      "crunchyroll",   "reddit-comment",
    "mal-forum-post"};

constexpr std::array<std::string_view, 9> kSearchedKeys = {"title",   "body",    "description", "text",    "summary",
                                                           "review",  "comment", "headline",    "selftext"};

constexpr std::array<std::string_view, 4> kSeasonSuffixes = {" season 1", " season 2", " season 3", " season 4"};
constexpr std::array<std::string_view, 8> kShortSuffixes = {" s1", " s2", " s3", " s4", " 1", " 2", " 3", " 4"};

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The text before each suffix it ends with, trimmed, when not empty.
void add_without_suffixes(std::vector<std::string>& out, std::string_view lower, auto const& suffixes) {
  for (std::string_view suffix : suffixes) {
    if (!lower.ends_with(suffix)) continue;
    std::string_view rest = util::trim_white_space(lower.substr(0, lower.size() - suffix.size()));
    if (!rest.empty()) out.emplace_back(rest);
  }
}

}  // namespace

std::optional<std::string> table_english_alias(std::string_view topic) {
  const std::string_view trimmed = util::trim_white_space(topic);
  for (const auto& [japanese, english] : kTrackedTitles) {
    if (trimmed == japanese) return std::string(english);
  }
  return std::nullopt;
}

std::optional<std::string> alias_after_anilist(std::string_view topic, const std::optional<std::string>& current,
                                               const std::optional<std::string>& first_hit_english) {
  if (!first_hit_english) return current;
  if (util::trim_white_space(*first_hit_english).empty()) return current;
  if (equal_ignoring_ascii_case(*first_hit_english, util::trim_white_space(topic))) return current;
  return first_hit_english;
}

std::vector<std::string> title_aliases(std::string_view topic, const std::optional<std::string>& english_alias) {
  std::vector<std::string> out{std::string(topic)};
  if (english_alias) out.push_back(*english_alias);
  return out;
}

std::string without_spaces(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c != ' ') out += c;
  }
  return out;
}

std::vector<std::string> hashtag_forms(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    std::string tag = util::unicode_lower(without_spaces(name));
    if (!tag.empty()) out.push_back(std::move(tag));
  }
  return out;
}

bool is_text_filtered_source(std::string_view source) {
  for (std::string_view id : kTextFilteredSources) {
    if (id == source) return true;
  }
  return false;
}

std::string signal_searchable_text(const nlohmann::json& value) {
  if (!value.is_object()) return "";
  std::string text;
  for (std::string_view key : kSearchedKeys) {
    auto found = value.find(key);
    if (found == value.end()) continue;
    if (found->is_string()) {
      text += found->get_ref<const std::string&>();
      text += ' ';
    } else if (found->is_object()) {
      // nlohmann's objects iterate in ascending byte order of their keys.
      for (const auto& member : found->items()) {
        if (!member.value().is_string()) continue;
        text += member.value().get_ref<const std::string&>();
        text += ' ';
      }
    }
  }
  return util::unicode_lower(text);
}

NameTerms name_terms(std::string_view topic, const std::optional<std::string>& english_alias) {
  NameTerms out{util::unicode_lower(topic), {}};
  if (english_alias) {
    std::string en_lower = util::unicode_lower(*english_alias);
    out.terms.push_back(en_lower);
    add_without_suffixes(out.terms, en_lower, kSeasonSuffixes);
    add_without_suffixes(out.terms, en_lower, kShortSuffixes);
  }
  add_without_suffixes(out.terms, out.topic_lower, kShortSuffixes);
  return out;
}

bool names_title(std::string_view lower_text, const NameTerms& terms) {
  if (lower_text.find(terms.topic_lower) != std::string_view::npos) return true;
  for (const std::string& term : terms.terms) {
    if (lower_text.find(term) != std::string_view::npos) return true;
  }
  return false;
}

std::string signal_filter_text(const signals::ExternalSignal& signal) {
  std::string text = signal_searchable_text(signal.value);
  if (signal.source == "mastodon" && signal.value.is_object()) {
    auto content = signal.value.find("content");
    if (content != signal.value.end() && content->is_string()) {
      text += util::unicode_lower(content->get_ref<const std::string&>());
      text += ' ';
    }
  }
  return text;
}

void filter_signals(std::vector<signals::ExternalSignal>& signals, const NameTerms& terms) {
  std::erase_if(signals, [&](const signals::ExternalSignal& s) {
    return is_text_filtered_source(s.source) && !names_title(signal_filter_text(s), terms);
  });
}

}  // namespace quil::verticals
