// The social sources behind the page command signals_search_source
// (commands.hpp): one source asked about one title, its hits answered as
// signals. Each signal carries the topic as given, the hit's record as its
// value (social_records.hpp) and the hit's address as its url; Reddit's
// posts and comments, and the archive's posts, carry their language.
//
//   source                 asks                                         signals
//   "youtube"              the 5 newest videos (a YouTube key needed)    "youtube"
//   "youtube_channel"      the channel of `handle` or `channelId`        "youtube_channel", then
//                          and its 5 newest uploads                      "youtube_video"
//   "reddit"               the search over all of Reddit (500), first 60 "reddit"
//   "reddit-comment"       the comment samples of its first 5 posts      "reddit-comment"
//   "reddit-post"          every post of `subreddit` (5000)              "reddit-post"
//   "reddit-comment-full"  the whole tree of `permalink` (500)           "reddit-comment-full"
//   "pullpush"             the archive's posts of `subreddit` (5000)     "reddit-post"
//   "tiktok"               the trending hashtags naming the topic        "tiktok"
//   "tiktok-video"         video pages found by the web search (30)      "tiktok-video"
//   "bluesky"              the post search, first 20                     "bluesky"
//   "mastodon"             the tag timeline (topic without spaces), 15   "mastodon"
//   "threads"              the tag page (topic without spaces), 15       "threads"
//   "x-mentions"           the X mentions source (Threads), 15           "threads"
//   "tumblr"               the tag feeds, first 15                       "tumblr"
//   "twitter"              the embed service: the titles' official       "twitter"
//                          profiles (topic and `alias`), then the posts
//                          linked from `text`
//   "x-nitter"             the X mirrors' search (50)                    "x-nitter"
//   "instagram"            posts and reels found by the web search (20)  "instagram"
//
// Errors: a missing YouTube key ("YOUTUBE_API_KEY not set", not
// configured); a missing or malformed subreddit or permalink (invalid
// input); a failed source's own text with its kind. Sources that never
// fail (the subreddit crawl, the embed service) answer what they found.
// Blocks the calling task-runtime thread for the source's requests and
// pauses.
#pragma once

#include <optional>
#include <string>

#include "command/command.hpp"

namespace quil::signals {

// The social source's answer, or nullopt when `source` names none of them.
std::optional<CommandResult> search_social_source(CallContext& c, const std::string& source, const std::string& topic);

}  // namespace quil::signals
