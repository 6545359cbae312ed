// The Mastodon client: the public hashtag timeline of one Mastodon
// instance, which needs no account.
//
// The instance is QUIL_MASTODON_INSTANCE (a host name, optionally with a
// port; used as given when it is not blank, else mastodon.social), read at
// https://<instance>; QUIL_MASTODON_BASE_URL, when set, replaces that whole
// address. A value that is not a plain host name (a scheme, a path,
// blanks) makes every call fail with "mastodon http: ...".
//
// fetch_tag sends one GET, with the user agent "Quil/0.1
// (overseas-sentinel)" and a 15-second limit, of
//   <base>/api/v1/timelines/tag/<urlencoding_simple(tag)>?limit=20
// (the tag as given: no "#" removed, no case changed) and reads the newest
// page only. Each status's HTML content becomes plain text: every tag
// replaced by a blank, white space folded, cut to 600 characters;
// character references stay as written.
//
// Errors (plain texts): "mastodon http: <the HTTP client's text>",
// "mastodon status: 404 Not Found", "mastodon parse: <where the answer
// broke>". An answer that is not an array, a status without id, content or
// account (or account.username), or any member of the wrong type (null
// included), fails the page.
//
// The client keeps no state; any thread may use it. fetch_tag blocks its
// thread for one request.
#pragma once

#include <string_view>
#include <vector>

#include "signals/fetch.hpp"
#include "signals/social.hpp"
#include "signals/social_records.hpp"

namespace quil::signals {

// The address the environment gives (see above).
SourceAddress mastodon_address_from_env();

struct MastodonOptions {
  SourceAddress address = mastodon_address_from_env();
};

class MastodonClient {
 public:
  explicit MastodonClient(MastodonOptions options = {});

  SourceResult<std::vector<MastodonPost>> fetch_tag(std::string_view tag) const;

 private:
  SourceEndpoint endpoint_;
};

}  // namespace quil::signals
