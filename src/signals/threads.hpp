// The Threads client: the posts of a hashtag, read from the JSON documents
// that the public Threads tag page embeds for its own scripts. No account,
// key or official interface is used.
//
// fetch_tag sends one GET, with the desktop Safari user agent, a 20-second
// limit and "Accept-Language: en-US,en;q=0.9,ja;q=0.8", of
// <base>/tag/<urlencoding_simple(tag)> (base: QUIL_THREADS_BASE_URL,
// default https://www.threads.net). A refused page (any status outside
// 200-299) is no failure: it logs at debug level "threads tag={} status {}
// — degrading to empty" and answers an empty list.
//
// extract_posts_from_html reads every <script type="application/json">
// block that parses as JSON; in each it tries the arrays at
// /data/data/edges, /data/hashtag/threads/edges and
// /xdt_api__v1__media__hashtag__recent__connection/edges in turn (the
// first 25 edges of an array; the next array only while the block has
// given no post). An edge's node (its "node", else the edge) gives a post
// when its id is a non-empty string: caption text (caption.text or a
// string caption) cut to 600 characters, user.username or "unknown",
// like_count, text_post_app_reply_count (else comment_count), taken_at as
// RFC 3339 "+00:00"; the post's address is <base>/tag/<tag>/<id>. The
// first 25 posts of all blocks are the result.
//
// Errors (plain texts): "threads http: <the HTTP client's text>",
// "threads body: <why>". Page content never fails a call.
//
// The client keeps no state; any thread may use it. fetch_tag blocks its
// thread for one request.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "signals/fetch.hpp"
#include "signals/social.hpp"
#include "signals/social_records.hpp"

namespace quil::signals {

struct ThreadsOptions {
  SourceAddress address = SourceAddress::from_env(kThreadsBaseEnv, kThreadsDefaultBase);
};

class ThreadsClient {
 public:
  explicit ThreadsClient(ThreadsOptions options = {});

  SourceResult<std::vector<ThreadsPost>> fetch_tag(std::string_view tag) const;
  const std::string& base() const { return endpoint_.base(); }

 private:
  SourceEndpoint endpoint_;
};

// The posts of a tag page; base is the site the post addresses are built on.
std::vector<ThreadsPost> extract_posts_from_html(std::string_view html, std::string_view tag, std::string_view base);

// Seconds since 1970 as RFC 3339 "+00:00" without fraction; the decimal
// digits when no calendar date holds them.
std::string threads_time_text(int64_t secs);

}  // namespace quil::signals
