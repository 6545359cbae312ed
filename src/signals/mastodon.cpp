#include "signals/mastodon.hpp"

#include <cstdlib>

#include "http/outbound_guard.hpp"
#include "signals/extract.hpp"
#include "signals/json_in.hpp"
#include "util/utf8.hpp"
#include "util/white_space.hpp"

namespace quil::signals {
namespace {

constexpr uint64_t kMastodonTimeoutSecs = 15;

const StepTexts kMastodonTexts{.send = "mastodon http: {}", .status = "mastodon status: {}", .body = "mastodon parse: {}"};

std::string mastodon_text_or_empty(const JsonIn& o, std::string_view key) {
  auto m = present_member(o, key);
  return m ? m->str() : std::string();
}

int64_t mastodon_count(const JsonIn& o, std::string_view key) {
  auto m = present_member(o, key);
  return m ? m->i64() : 0;
}

MastodonPost mastodon_read_status(const JsonIn& raw) {
  MastodonPost post;
  post.id = raw.req_str("id");
  post.content = cut_chars(strip_tags(raw.req_str("content")), 600);
  const JsonIn account = raw.required("account");
  post.username = account.req_str("username");
  post.author = mastodon_text_or_empty(account, "display_name");
  post.replies_count = mastodon_count(raw, "replies_count");
  post.reblogs_count = mastodon_count(raw, "reblogs_count");
  post.favourites_count = mastodon_count(raw, "favourites_count");
  post.url = mastodon_text_or_empty(raw, "url");
  post.created_at = mastodon_text_or_empty(raw, "created_at");
  return post;
}

}  // namespace

SourceAddress mastodon_address_from_env() {
  if (const char* base = std::getenv(std::string(kMastodonBaseEnv).c_str()); base != nullptr && *base != '\0') {
    return SourceAddress::from_env(kMastodonBaseEnv, "");
  }
  std::string instance(kMastodonDefaultInstance);
  if (const char* value = std::getenv(std::string(kMastodonInstanceEnv).c_str());
      value != nullptr && util::is_valid_utf8(value) && !util::trim_white_space(value).empty()) {
    instance = value;
  }
  // The instance must be a host name (and port), nothing that would change
  // the address around it.
  const std::string base = "https://" + instance;
  auto parsed = http::parse_web_url(base);
  if (!parsed || parsed->href != util::ascii_lower(base) + "/") {
    return SourceAddress{.base = base, .error = std::string(kMastodonInstanceEnv) + " is not a host name"};
  }
  return SourceAddress::at(base);
}

MastodonClient::MastodonClient(MastodonOptions options)
    : endpoint_(std::move(options.address), SourceHttp::own(kMastodonTimeoutSecs, kApiUserAgent)) {}

SourceResult<std::vector<MastodonPost>> MastodonClient::fetch_tag(std::string_view tag) const {
  auto text = endpoint_.get("/api/v1/timelines/tag/" + urlencoding_simple(tag) + "?limit=20");
  if (!text) return std::unexpected(source_error(text.error(), kMastodonTexts));
  std::vector<MastodonPost> posts;
  auto done = read_answer(*text, [&](const JsonIn& root) {
    for (const JsonIn& raw : root.items()) posts.push_back(mastodon_read_status(raw));
  });
  if (!done) return std::unexpected(SourceError{.text = "mastodon parse: " + done.error(), .kind = ErrorKind::ServiceFailed});
  return posts;
}

}  // namespace quil::signals
