#include "signals/commands.hpp"

#include <fmt/format.h>

#include "command/command.hpp"
#include "security/key_manager.hpp"
#include "signals/amiami.hpp"
#include "signals/anilist.hpp"
#include "signals/animesuki.hpp"
#include "signals/ann.hpp"
#include "signals/google_news.hpp"
#include "signals/jikan.hpp"
#include "signals/mal_forum.hpp"
#include "signals/social_commands.hpp"
#include "util/query_text.hpp"

namespace quil::signals {
namespace {

using Signals = std::vector<ExternalSignal>;

// The first `most` hits as signals of one source, each with its url.
template <class Hit, class UrlOf>
Signals first_as_signals(std::string_view source, std::string_view topic, const std::vector<Hit>& hits, size_t most,
                         UrlOf url_of) {
  Signals out;
  for (size_t i = 0; i < hits.size() && i < most; ++i) {
    out.push_back(make_signal(std::string(source), std::string(topic), record_json(hits[i]), url_of(hits[i]),
                              std::nullopt, system_now()));
  }
  return out;
}

// The AniList client with the token of the shared secret store; the
// store's lock is held only to copy its handle, never over the request.
AniListClient anilist_client(CallContext& c) {
  std::optional<security::KeyManager> keys;
  if (auto* state = c.try_state<security::KeyManagerState>()) {
    if (auto held = state->lock()) keys = **held;
  }
  return AniListClient::from_env(keys ? &*keys : nullptr);
}

CommandResult forum_post_signals(std::string_view topic) {
  auto hits = MalClient().search_anime(topic);
  if (!hits) return std::unexpected(command_error(hits.error()));
  Signals out;
  if (!hits->empty()) {
    MalForumClient forum;
    auto topics = forum.scrape_anime_forum(hits->front().mal_id);
    if (!topics) return std::unexpected(command_error(topics.error()));
    for (const auto& [meta, posts] : *topics) {
      for (const MalForumPost& post : posts) {
        out.push_back(make_signal("mal-forum-post", std::string(topic), forum_post_json(meta, post),
                                  fmt::format("{}/forum/?topicid={}#msg{}", forum.base(), meta.topic_id, post.message_id),
                                  std::nullopt, system_now()));
      }
    }
  }
  return OrderedJson::parse(signals_json(out));
}

CommandResult search_source(CallContext& c, const std::string& source, const std::string& topic) {
  Signals out;
  if (source == "anilist") {
    auto hits = anilist_client(c).search_anime(topic);
    if (!hits) return std::unexpected(command_error(hits.error()));
    out = first_as_signals(source, topic, *hits, 5, [](const AnimeHit& h) { return h.site_url; });
  } else if (source == "mal") {
    auto hits = MalClient().search_anime(topic);
    if (!hits) return std::unexpected(command_error(hits.error()));
    out = first_as_signals(source, topic, *hits, 3, [](const MalAnimeHit& h) { return std::optional(h.url); });
  } else if (source.starts_with("news-")) {
    auto hits = GoogleNewsClient().search(topic, std::string_view(source).substr(5));
    if (!hits) return std::unexpected(command_error(hits.error()));
    out = first_as_signals(source, topic, *hits, 10, [](const NewsHit& h) { return std::optional(h.url); });
  } else if (source == "ann") {
    auto hits = AnnClient().search(topic);
    if (!hits) return std::unexpected(command_error(hits.error()));
    out = first_as_signals(source, topic, *hits, 20, [](const AnnHit& h) { return std::optional(h.url); });
  } else if (source == "animesuki") {
    auto hits = AnimeSukiClient().search(topic);
    if (!hits) return std::unexpected(command_error(hits.error()));
    out = first_as_signals(source, topic, *hits, 15, [](const AnimeSukiHit& h) { return std::optional(h.url); });
  } else if (source == "amiami") {
    auto hits = AmiAmiClient().search(topic);
    if (!hits) return std::unexpected(command_error(hits.error()));
    out = first_as_signals(source, topic, *hits, 20, [](const AmiAmiHit& h) { return std::optional(h.url); });
  } else if (source == "mal-forum-post") {
    return forum_post_signals(topic);
  } else if (auto social = search_social_source(c, source, topic)) {
    return std::move(*social);
  } else {
    return std::unexpected(CommandError{ErrorKind::InvalidInput, "unknown signal source: " + source});
  }
  return OrderedJson::parse(signals_json(out));
}

}  // namespace

void register_commands(CommandTable& table) {
  table.when_done("signals_search_source", kSecrets, [](CallContext& c) -> CommandResult {
    auto [source, topic] = c.args<std::string, std::string>("source", "topic");
    if (auto ok = util::check_query_length(topic); !ok) return std::unexpected(std::move(ok.error()));
    return search_source(c, source, topic);
  });
}

}  // namespace quil::signals
