// The Bluesky client: public posts that mention a text, from the post
// search of the public Bluesky AppView, which needs no account.
//
// search sends one GET, with the desktop Safari user agent and a 15-second
// limit, of <base>/xrpc/app.bsky.feed.searchPosts?q=<query>&limit=25 (base:
// QUIL_BLUESKY_BASE_URL, default https://public.api.bsky.app; the query
// form-encoded) and reads the first page only. Each post's web address is
// https://bsky.app/profile/<handle>/post/<record key>, the record key being
// the uri's text after its last "/" (no address when that is empty).
//
// Errors (plain texts): "bsky http: <the HTTP client's text>", "bsky
// status: 503 Service Unavailable", "bsky parse: <where the answer
// broke>". A post missing uri, author, author.handle, record or indexedAt,
// or any member of the wrong type (null included), fails the page.
//
// The client keeps no state; any thread may use it. search blocks its
// thread for one request.
#pragma once

#include <string_view>
#include <vector>

#include "signals/fetch.hpp"
#include "signals/social.hpp"
#include "signals/social_records.hpp"

namespace quil::signals {

struct BlueskyOptions {
  SourceAddress address = SourceAddress::from_env(kBlueskyBaseEnv, kBlueskyDefaultBase);
};

class BlueskyClient {
 public:
  explicit BlueskyClient(BlueskyOptions options = {});

  SourceResult<std::vector<BlueskyPost>> search(std::string_view query) const;

 private:
  SourceEndpoint endpoint_;
};

}  // namespace quil::signals
