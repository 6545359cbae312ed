// X without X's own API: profiles and posts through the public JSON API of
// the fxtwitter embed service, and the X mentions source, which answers
// from Threads.
//
// TwitterIndirectClient (user agent "Quil/0.1 (anime-ip-sentinel)",
// 15-second limit) reads, on the API base (QUIL_FXTWITTER_BASE_URL,
// default https://api.fxtwitter.com):
//   a profile  <base>/<handle>
//   a post     <base>/<user>/status/<digits>
// For a topic, gather_for_topic reads the official accounts of the titles
// the topic (and its alias) names in a built-in table, then the posts whose
// addresses (http or https on twitter.com, x.com, fxtwitter.com or
// fixupx.com, "/<user>/status/<digits>") occur in the two texts: both
// lists together, sorted, each once, at most 20. It never fails: a failed
// profile logs at debug level "twitter_indirect path1 {}: {}", a failed
// post is dropped.
//
// Errors of the single reads (plain texts), in this order:
//   "fxtw profile http: {}"  "fxtw profile status: {}"  "fxtw profile body: {}"
//   "fxtw profile parse: {}" "fxtw profile non-ok: <message, else non-200>"
//   "fxtw profile: missing user"
//   the same with "tweet" for posts ("fxtw tweet: missing tweet"), and
//   "not a recognized tweet URL: {}" for an address of another form.
//
// TwitterClient::search_mentions removes every space of the query and
// answers ThreadsClient::fetch_tag of that tag on its own Threads client.
//
// Both clients keep no state; any thread may use them. Operations block
// their thread for their requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signals/fetch.hpp"
#include "signals/social.hpp"
#include "signals/social_records.hpp"
#include "signals/threads.hpp"

namespace quil::signals {

struct TwitterIndirectResult {
  std::vector<TwitterProfileSnapshot> profiles;
  std::vector<TwitterTweetSnapshot> tweets;
  uint32_t path1_attempts = 0;  // handles tried
  uint32_t path2_attempts = 0;  // post addresses in the first text, repeats counted
  uint32_t path3_attempts = 0;  // the same in the second text
};

struct TwitterIndirectOptions {
  SourceAddress address = SourceAddress::from_env(kFxTwitterBaseEnv, kFxTwitterDefaultBase);
};

class TwitterIndirectClient {
 public:
  explicit TwitterIndirectClient(TwitterIndirectOptions options = {});

  const std::string& base() const { return endpoint_.base(); }

  TwitterIndirectResult gather_for_topic(std::string_view topic, const std::optional<std::string>& alias,
                                         std::string_view first_text, std::string_view second_text) const;
  SourceResult<TwitterProfileSnapshot> fetch_profile(std::string_view handle) const;
  SourceResult<TwitterTweetSnapshot> fetch_tweet(std::string_view address) const;

 private:
  SourceEndpoint endpoint_;
};

class TwitterClient {
 public:
  explicit TwitterClient(ThreadsOptions threads = {});

  SourceResult<std::vector<ThreadsPost>> search_mentions(std::string_view query) const;

 private:
  ThreadsClient threads_;
};

// The official handles of the titles the lower-cased topic names, then
// those the alias adds; each once, at most six.
std::vector<std::string> handles_for_topic(std::string_view topic, const std::optional<std::string>& alias);
// Every post address in the text, in order, repeats kept.
std::vector<std::string> extract_tweet_urls(std::string_view text);
// <base>/<user>/status/<digits> of the first post address in the address.
std::optional<std::string> rewrite_to_fxtwitter(std::string_view address, std::string_view base);
SourceResult<TwitterTweetSnapshot> parse_tweet(std::string_view body);
SourceResult<TwitterProfileSnapshot> parse_profile(std::string_view body);

}  // namespace quil::signals
