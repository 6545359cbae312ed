#include "signals/bluesky.hpp"

#include <fmt/format.h>

#include "signals/extract.hpp"
#include "signals/json_in.hpp"

namespace quil::signals {
namespace {

constexpr uint64_t kBlueskyTimeoutSecs = 15;

const StepTexts kBlueskyTexts{.send = "bsky http: {}", .status = "bsky status: {}", .body = "bsky parse: {}"};

int64_t bluesky_count(const JsonIn& post, std::string_view key) {
  auto member = present_member(post, key);
  return member ? member->i64() : 0;
}

BlueskyPost bluesky_read_post(const JsonIn& raw) {
  BlueskyPost post;
  post.uri = raw.req_str("uri");
  const JsonIn author = raw.required("author");
  post.handle = author.req_str("handle");
  if (auto name = present_member(author, "displayName")) post.display_name = name->str();
  const JsonIn record = raw.required("record");
  std::string text;
  if (auto t = present_member(record, "text")) text = t->str();
  post.text = cut_chars(text, 500);
  post.like_count = bluesky_count(raw, "likeCount");
  post.reply_count = bluesky_count(raw, "replyCount");
  post.repost_count = bluesky_count(raw, "repostCount");
  post.indexed_at = raw.req_str("indexedAt");
  const size_t slash = post.uri.rfind('/');
  const std::string key = slash == std::string::npos ? post.uri : post.uri.substr(slash + 1);
  if (!key.empty()) post.url = fmt::format("{}/profile/{}/post/{}", kBlueskyWebBase, post.handle, key);
  return post;
}

}  // namespace

BlueskyClient::BlueskyClient(BlueskyOptions options)
    : endpoint_(std::move(options.address), SourceHttp::own(kBlueskyTimeoutSecs, kSafariUserAgent)) {}

SourceResult<std::vector<BlueskyPost>> BlueskyClient::search(std::string_view query) const {
  auto text = endpoint_.get("/xrpc/app.bsky.feed.searchPosts?q=" + form_urlencode(query) + "&limit=25");
  if (!text) return std::unexpected(source_error(text.error(), kBlueskyTexts));
  std::vector<BlueskyPost> posts;
  auto done = read_answer(*text, [&](const JsonIn& root) {
    for (const JsonIn& raw : root.required("posts").items()) posts.push_back(bluesky_read_post(raw));
  });
  if (!done) return std::unexpected(SourceError{.text = "bsky parse: " + done.error(), .kind = ErrorKind::ServiceFailed});
  return posts;
}

}  // namespace quil::signals
