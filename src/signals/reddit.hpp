// The Reddit client: searches over all of Reddit, the comment sample of a
// post, whole subreddits through their listings, and the full comment tree
// of a post with the comments Reddit folds away.
//
// Two modes, chosen when the client is built. With an application's client
// id and secret (the secrets "reddit_client_id" and "reddit_client_secret",
// else REDDIT_CLIENT_ID and REDDIT_CLIENT_SECRET; both needed) it logs
// "RedditClient: OAuth2 enabled (600 req/min)" and asks every API request
// with an access token; without them it reads Reddit's public JSON pages.
//
// Addresses. Three bases: the web site (QUIL_REDDIT_BASE_URL, default
// https://www.reddit.com) for the token request, every request of the
// public mode and the comment pages; the OAuth API (QUIL_REDDIT_OAUTH_BASE_URL,
// default https://oauth.reddit.com) for every API request with a token;
// and the links of the records, https://reddit.com (the web base itself
// when QUIL_REDDIT_BASE_URL is set, so a test's links lead to its fake).
//
// The token. POST <web>/api/v1/access_token with basic authorisation (id,
// secret) and grant_type=client_credentials; kept while now + 600 s is
// before its expiry. A failed request logs one warning ("reddit token
// request failed: ...", "reddit token HTTP 401 Unauthorized", "reddit token
// parse: ...") and that operation goes on in the public form. An API
// answer of 401 forgets the kept token, so the next operation asks anew.
// The token travels only as "Authorization: Bearer ..." to the OAuth base:
// never to the web site, never to an address a reply or caller named.
//
// Requests of an operation (the token first, then):
//   search       OAuth: /search?q=..&sort=relevance&t=..&limit=..&restrict_sr=0[&after=..]
//                public: /search.json?... the same
//   listing      <base>/r/<sub>/<sort>.json?limit=100[&t=..][&after=..]
//   about        <base>/r/<sub>/about.json
//   morechildren <base>/api/morechildren?api_type=json&link_id=..&children=a,b&limit_children=false&depth=10&sort=top
//   comments     <web><permalink>.json?limit=50&sort=top&depth=1 (the sample)
//   post score   <link>.json?limit=1 (a post's link from outside: see below)
//                <web><permalink>.json?limit=500&sort=top&depth=10 (the tree)
// Names, sorts, time windows, cursors and ids are checked before they go
// into an address (subreddit ^[A-Za-z0-9_]{2,21}$, sorts and windows of
// lower-case letters, cursors and ids of letters, digits and "_") and
// percent-encoded; a bad one is an InvalidInput error naming it.
//
// Permalinks of the comment reads: trailing "/" removed; a relative one
// must start with "/" ("permalink must start with \"/\"") and is read from
// the web base; an absolute one on the web base or the links' base is read
// as its path from the web base; any other absolute one goes through the
// outbound guard (social.hpp), and none of them carries the token.
//
// Errors (SourceError), each "{}" the HTTP client's text, the status with
// its reason phrase, or where the answer broke:
//   search          "reddit request error: {}"  "reddit HTTP {}"  "reddit JSON parse: {}"
//   sample          "reddit comments request error: {}"  "reddit comments HTTP {}"  "reddit comments JSON parse: {}"
//   listing         "reddit listing req: {}"  "reddit listing HTTP {}"  "reddit listing parse: {}"
//   tree            "fetch_comments_full request: {}"  "fetch_comments_full HTTP {}"  "fetch_comments_full parse: {}"
//   morechildren    "morechildren req: {}"  "morechildren HTTP {}"  "morechildren parse: {}"
//   about           "about req: {}"  "about HTTP {}"  "about parse: {}"
//   post score      "reddit post request: {}"  "reddit post HTTP {}"  "reddit post parse: {}"
// A post whose required members (subreddit, title, permalink) are missing,
// or any listed member of the wrong type (a float score), fails its page.
//
// Pacing (the caller's sleeper): 300 ms between search pages, listing pages
// and folded-comment chunks; 200 ms after each walk of a subreddit crawl.
//
// One client may serve several threads at once; only the token cache
// changes, under its own lock, which is never held over a request. Every
// operation blocks its thread for its requests and pauses.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "signals/fetch.hpp"
#include "signals/social.hpp"
#include "signals/social_records.hpp"
#include "util/guarded.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::signals {

inline constexpr std::string_view kRedditClientIdSecret = "reddit_client_id";
inline constexpr std::string_view kRedditClientSecretSecret = "reddit_client_secret";
inline constexpr std::chrono::milliseconds kRedditPagePause{300};
inline constexpr std::chrono::milliseconds kRedditWalkPause{200};

struct RedditOptions {
  SourceAddress web = SourceAddress::from_env(kRedditBaseEnv, kRedditDefaultBase);
  SourceAddress oauth = SourceAddress::from_env(kRedditOAuthBaseEnv, kRedditOAuthDefaultBase);
  // The links' base; by default as told at the top.
  std::optional<std::string> permalink_base;
  // Both non-empty, or the public mode.
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  util::Sleeper sleep = util::sleep_for_real;
  Clock now = system_now;
};

struct TokenCache {
  std::string access_token;
  uint64_t expires_at = 0;  // seconds since 1970
};

// One page of a search: its posts and the cursor of the next.
struct RedditPage {
  std::vector<RedditHit> hits;
  std::optional<std::string> after;
};

class RedditClient {
 public:
  explicit RedditClient(RedditOptions options = {});

  // Credentials from the secret store (keys may be null) or the
  // environment, addresses from the environment.
  static RedditClient from_env(const security::KeyManager* keys);

  bool oauth_enabled() const { return credentials_.has_value(); }
  const std::string& permalink_base() const { return permalink_base_; }

  // The kept token, or a new one; none in the public mode or on failure.
  std::optional<std::string> get_oauth_token() const;

  // One page: limit 0 asks for 1, above 100 for 100; after is the cursor
  // (not sent when empty).
  SourceResult<RedditPage> search_with_options(std::string_view query, std::string_view time_window, uint32_t limit,
                                               const std::optional<std::string>& after) const;
  // Pages of 100 over all time, in Reddit's order, until a page is empty,
  // no cursor follows or max_posts are held (the list is cut there). A
  // failed page fails the search.
  SourceResult<std::vector<RedditHit>> search_historical(std::string_view query, size_t max_posts) const;
  // The first 30 qualifying top-level comments of a post.
  SourceResult<std::vector<RedditComment>> fetch_comments(std::string_view permalink) const;
  // The score of the post at link, an address from outside (a file's
  // link): read only when it lies on Reddit's site (the web base or the
  // links' base, scheme included, so https in production), through the
  // outbound guard and without the token; every trailing "/" removed
  // before ".json?limit=1". The answer is an array of listings
  // (data.children[].data); the first post's score, else its ups, else
  // none. An address elsewhere is refused: "reddit post request: address
  // refused: not a page of <web>".
  SourceResult<std::optional<int64_t>> fetch_post_score(std::string_view link) const;

  // Every post the 15 listing walks can give (top and controversial over
  // hour, day, week, month, year, all; new, hot, rising), each permalink
  // once, cut to max_posts; a walk starts only while fewer are held. A
  // failed walk logs "reddit listing sort={} t={}: {}" and is skipped.
  std::vector<RedditHit> crawl_subreddit_full(std::string_view subreddit, size_t max_posts) const;
  // One walk: pages of 100 until empty, without cursor, or max_posts.
  SourceResult<std::vector<RedditHit>> fetch_subreddit_listing(std::string_view subreddit, std::string_view sort,
                                                               std::string_view time_window, size_t max_posts) const;
  // The whole tree (depth 0 to 20) in walk order, then the folded comments
  // in chunks of 100 ids ("fetch_morechildren chunk failed: {}" on a failed
  // chunk); at most max_comments.
  SourceResult<std::vector<RedditComment>> fetch_comments_full(std::string_view permalink, size_t max_comments) const;
  // The folded comments of a post (link_id "t3_..."); their own folded ids
  // are not followed.
  SourceResult<std::vector<RedditComment>> fetch_morechildren(std::string_view link_id,
                                                              const std::vector<std::string>& ids,
                                                              std::string_view post_title,
                                                              std::string_view subreddit) const;
  // data.subscribers of the about page; 0 when it is not a non-negative integer.
  SourceResult<uint64_t> fetch_subreddit_subscribers(std::string_view subreddit) const;

 private:
  struct Credentials {
    std::string id;
    std::string secret;
  };
  // A GET by the authorisation rule: with a token to the OAuth base at
  // oauth_path, else to the web base at public_path.
  std::expected<std::string, FetchError> api_get(const std::string& oauth_path, const std::string& public_path) const;
  // A comment page by the permalink rule, never with the token; errors
  // worded by texts.
  SourceResult<std::string> comment_page(std::string_view permalink, std::string_view suffix,
                                         const StepTexts& texts) const;
  uint64_t now_secs() const;
  void forget_token(const std::string& token) const;

  std::optional<Credentials> credentials_;
  SourceEndpoint web_;
  SourceEndpoint oauth_;
  std::string permalink_base_;
  util::Sleeper sleep_;
  Clock now_;
  std::shared_ptr<util::Guarded<std::optional<TokenCache>>> token_;
};

// The comment walk of a tree's children (normally an array of listing
// entries), depth first: "t1" comments are recorded unless their body is
// "[deleted]" or "[removed]", their author "AutoModerator" or they are
// stickied (their replies are still read); "more" entries add their string
// children to more_ids; nothing below depth 20 and nothing once `most`
// comments are held. Links are permalink_base followed by the comment's
// permalink (a "/" put in front when it has none).
void walk_comment_tree(const nlohmann::json& children, std::vector<RedditComment>& comments,
                       std::vector<std::string>& more_ids, std::string_view post_title, std::string_view subreddit,
                       int32_t depth, size_t most, std::string_view permalink_base);

// The query encoder of the search (extract.hpp's urlencode).
std::string urlencoding(std::string_view text);

// ^[A-Za-z0-9_]{2,21}$
bool valid_subreddit_name(std::string_view name);

// A received permalink path as an absolute link: base, then the path with a
// "/" put in front when it does not start with one, so the link stays on
// the base's host ("" gives the base alone).
std::string reddit_link(std::string_view base, std::string_view path);

}  // namespace quil::signals
