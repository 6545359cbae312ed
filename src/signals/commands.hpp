// The page command of the market signal sources: one source asked about
// one title, its hits answered as signals in their JSON form.
//
//   signals_search_source {source, topic} -> [ExternalSignal]
//
// source is a signal source id: "anilist" (the first 5 search hits), "mal"
// (the first 3 Jikan hits), "news-<lang>" (the first 10 Google News items
// in that language), "ann" (20), "animesuki" (15), "amiami" (20) or
// "mal-forum-post" (every post of the forum pages of the first Jikan hit;
// nothing when the search finds none), or one of the social sources of
// social_commands.hpp (some with an argument of their own: subreddit,
// permalink, handle, channelId, alias, text). Each signal carries the topic as
// given, the hit's record as its value and the hit's address as its url.
// Errors: "unknown signal source: <source>" and a topic over the query
// limit (invalid input); a failed source answers its own text with its
// kind. Runs on the task runtime; one call waits for its source's requests
// and pauses.
#pragma once

namespace quil {
class CommandTable;
}

namespace quil::signals {

void register_commands(CommandTable& table);

}  // namespace quil::signals
