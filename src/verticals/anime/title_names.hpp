// The names a title is searched and recognised by in one gathering: its
// English alias (from the built-in table of tracked works, then from the
// first AniList hit), the alias list the per-alias sources are asked with
// and the tag forms derived from it, and the name test that drops hits of
// free-text sources that name neither the title nor an alias.
//
// The test lower-cases both sides with full Unicode lower-casing and looks
// for a plain substring: no word boundaries, no width or space folding.
//   topic "Foo Bar S2", no alias      -> terms {"foo bar"}; "Foo Bar ep 3" passes
//   alias "Foo Season 2"              -> terms {"foo season 2", "foo", "foo season"}
//   topic ""                          -> every text passes
// Sources not in the tested list ("anilist", "mal-stats", "tiktok",
// "twitter", news of other languages, ...) always pass.
//
// Pure text work on values of one call; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "signals/signal.hpp"

namespace quil::verticals {

// The English title of a tracked work whose Japanese title equals the
// trimmed topic byte for byte; nullopt otherwise.
std::optional<std::string> table_english_alias(std::string_view topic);

// The English alias after the AniList search: the first hit's English title
// replaces `current` unless it is blank after trimming or equals the
// trimmed topic ignoring ASCII letter case (the title itself untrimmed).
std::optional<std::string> alias_after_anilist(std::string_view topic, const std::optional<std::string>& current,
                                               const std::optional<std::string>& first_hit_english);

// [topic] followed by the alias when there is one; nothing trimmed.
std::vector<std::string> title_aliases(std::string_view topic, const std::optional<std::string>& english_alias);

// Each name without its U+0020 spaces (other white space stays),
// lower-cased; empty results dropped, order kept.
std::vector<std::string> hashtag_forms(const std::vector<std::string>& names);

// The name without its U+0020 spaces, letter case kept (the Mastodon,
// Threads and X-mention tags).
std::string without_spaces(std::string_view name);

// True exactly for the 16 sources whose hits must name the title
// (whole-text, case-sensitive).
bool is_text_filtered_source(std::string_view source);

// The lower-cased text of a hit: the strings of "title", "body",
// "description", "text", "summary", "review", "comment", "headline",
// "selftext" in that order, each followed by one space; of a member that
// is an object, its string members in key order. Anything else adds
// nothing; a value that is not an object gives "".
std::string signal_searchable_text(const nlohmann::json& value);

// What the name test looks for: the lower-cased topic, and the lower-cased
// alias and the names left when a season suffix is cut off.
struct NameTerms {
  std::string topic_lower;
  std::vector<std::string> terms;
};
NameTerms name_terms(std::string_view topic, const std::optional<std::string>& english_alias);

// Whether a hit's lower-cased text names the title.
bool names_title(std::string_view lower_text, const NameTerms& terms);

// The text the name test reads of a signal: its searchable text and, for a
// Mastodon status, whose words stand under "content" alone, that content
// lower-cased and followed by one space; otherwise no Mastodon status
// could ever name the title.
std::string signal_filter_text(const signals::ExternalSignal& signal);

// Drops, in place and keeping order, the signals of tested sources whose
// text names neither the topic nor a term.
void filter_signals(std::vector<signals::ExternalSignal>& signals, const NameTerms& terms);

}  // namespace quil::verticals
