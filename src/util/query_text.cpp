#include "util/query_text.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::util {
namespace {

size_t offset_in(std::string_view whole, std::string_view part) {
  return static_cast<size_t>(part.data() - whole.data());
}

// The phrase opened by the quote that starts runs[first]: its text and the
// index of the run its closing quote ends, or nothing when no closing quote
// ends a run (the quote is then an ordinary character).
struct QueryPhrase {
  std::string text;
  size_t last_run = 0;
};

std::optional<QueryPhrase> phrase_at(std::string_view query, const std::vector<std::string_view>& runs,
                                     size_t first) {
  QueryPhrase phrase;
  size_t close = std::string_view::npos;
  for (size_t p = offset_in(query, runs[first]) + 1; p < query.size(); ++p) {
    if (query[p] != '"') {
      phrase.text += query[p];
    } else if (p + 1 < query.size() && query[p + 1] == '"') {
      phrase.text += '"';
      ++p;
    } else {
      close = p;
      break;
    }
  }
  if (close == std::string_view::npos) return std::nullopt;
  size_t run = first;
  while (offset_in(query, runs[run]) + runs[run].size() <= close) ++run;
  if (offset_in(query, runs[run]) + runs[run].size() != close + 1) return std::nullopt;
  phrase.last_run = run;
  return phrase;
}

}  // namespace

std::expected<void, CommandError> check_query_length(std::string_view query) {
  const size_t chars = utf8_length(query);
  if (chars <= kMaxQueryChars) return {};
  return std::unexpected(CommandError{
      ErrorKind::InvalidInput, fmt::format("Search query too long: {} characters, at most {} are accepted", chars, kMaxQueryChars)});
}

std::vector<std::string> query_terms(std::string_view query) {
  const std::vector<std::string_view> runs = split_white_space(query);
  std::vector<std::string> terms;
  for (size_t i = 0; i < runs.size() && terms.size() < kMaxQueryTerms; ++i) {
    std::string term;
    std::optional<QueryPhrase> phrase;
    if (runs[i].starts_with('"')) phrase = phrase_at(query, runs, i);
    if (phrase) {
      term = std::move(phrase->text);
      i = phrase->last_run;
    } else {
      term = std::string(runs[i]);
    }
    if (std::ranges::find(terms, term) == terms.end()) terms.push_back(std::move(term));
  }
  return terms;
}

std::string fts_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + '"';
}

std::string fts_match_all(std::string_view query) {
  std::string out;
  for (const std::string& term : query_terms(query)) {
    if (!out.empty()) out += ' ';
    out += fts_string(term);
  }
  return out;
}

}  // namespace quil::util
