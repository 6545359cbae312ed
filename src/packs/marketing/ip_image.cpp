#include "packs/marketing/ip_image.hpp"

#include <set>

#include <fmt/format.h>

#include "security/key_manager.hpp"
#include "util/text_case.hpp"
#include "util/white_space.hpp"

namespace quil::packs::marketing {
namespace {

std::set<std::string_view> cover_words_of(std::string_view normalised) {
  std::set<std::string_view> out;
  for (std::string_view word : util::split_white_space(normalised)) out.insert(word);
  return out;
}

// The page shows the address as an image source: only https is taken.
bool cover_usable_image(const std::optional<std::string>& url) {
  return url && url->size() > 8 && util::ascii_lower(url->substr(0, 8)) == "https://";
}

}  // namespace

std::string strip_suffix(std::string_view title) {
  std::string_view text = util::trim_white_space(title);
  const size_t open = text.rfind('(');
  if (open == std::string_view::npos) return std::string(text);
  return std::string(util::trim_white_space(text.substr(0, open)));
}

std::string normalize(std::string_view title) { return util::comparable_words(strip_suffix(title)); }

bool title_close_enough(std::string_view target, std::string_view candidate) {
  const std::string other = normalize(candidate);
  if (target.empty() || other.empty()) return false;
  if (target == other) return true;
  if (other.find(target) != std::string::npos || target.find(other) != std::string_view::npos) return true;
  const auto a = cover_words_of(target);
  const auto b = cover_words_of(other);
  size_t shared = 0;
  for (std::string_view word : a) shared += b.count(word);
  const size_t either = a.size() + b.size() - shared;
  return either > 0 && static_cast<double>(shared) / static_cast<double>(either) >= 0.6;
}

CoverCatalogues cover_catalogues(const security::KeyManager* keys) {
  return CoverCatalogues{signals::MalClient(), signals::AniListClient::from_env(keys)};
}

std::optional<std::string> lookup(std::string_view title, const CoverCatalogues& catalogues) {
  const std::string target = normalize(title);
  if (target.empty()) return std::nullopt;
  const std::string search = strip_suffix(title);
  if (auto hits = catalogues.mal.search_anime(search)) {
    for (const signals::MalAnimeHit& hit : *hits) {
      if (!cover_usable_image(hit.image_url)) continue;
      if (title_close_enough(target, hit.title) || (hit.title_english && title_close_enough(target, *hit.title_english))) {
        return hit.image_url;
      }
    }
  }
  auto hits = catalogues.anilist.search_anime(search);
  if (!hits) return std::nullopt;
  for (const signals::AnimeHit& hit : *hits) {
    if (!cover_usable_image(hit.image_url)) continue;
    for (const auto* name : {&hit.title_romaji, &hit.title_english, &hit.title_native}) {
      if (*name && title_close_enough(target, **name)) return hit.image_url;
    }
  }
  return std::nullopt;
}

std::vector<std::optional<std::string>> lookup_batch(const std::vector<std::string>& titles,
                                                     const CoverCatalogues& catalogues) {
  std::vector<std::optional<std::string>> out;
  out.reserve(titles.size());
  for (const std::string& title : titles) out.push_back(lookup(title, catalogues));
  return out;
}

void register_ip_image_commands(CommandTable& table) {
  table.when_done("ip_image_lookup", kNothing, [](CallContext& c) -> CommandResult {
    auto titles = c.arg<std::vector<std::string>>("titles");
    if (titles.size() > kMaxCoverTitles) {
      return std::unexpected(CommandError{
          ErrorKind::InvalidInput, fmt::format("カバー画像を一度に調べられる作品は {} 件までです（{} 件が指定されました）",
                                               kMaxCoverTitles, titles.size())});
    }
    std::optional<security::KeyManager> keys;
    if (auto* state = c.try_state<security::KeyManagerState>()) {
      if (auto held = state->lock()) keys = **held;
    }
    OrderedJson out = OrderedJson::array();
    if (titles.empty()) return out;
    const CoverCatalogues catalogues = cover_catalogues(keys ? &*keys : nullptr);
    for (const auto& image : lookup_batch(titles, catalogues)) out.push_back(or_null(image));
    return out;
  });
}

}  // namespace quil::packs::marketing
