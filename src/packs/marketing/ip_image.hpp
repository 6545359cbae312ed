// Cover images of anime titles from the public catalogues: MyAnimeList (the
// Jikan service) first, then AniList. A hit counts only when its title is
// close enough to the title asked for, so a search that finds another work
// gives no image rather than a wrong one, and only an https address is
// taken, since the page shows it as it is. Never fails: nothing found, or
// no catalogue reachable, is no image. Nothing is stored.
//
// Look-ups block their thread for the catalogue requests (the Jikan client
// pauses 350 ms before each); call them from the task runtime. The clients
// are immutable, so one CoverCatalogues may serve any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command/command.hpp"
#include "signals/anilist.hpp"
#include "signals/jikan.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::packs::marketing {

// The title trimmed, without what follows its last ASCII "(" (then trimmed
// at the end again): "Name (Season 2) (2024)" -> "Name (Season 2)".
std::string strip_suffix(std::string_view title);

// strip_suffix, lower-cased by the full Unicode mapping, only letters,
// digits and white space kept, words joined by single blanks.
std::string normalize(std::string_view title);

// Whether a raw catalogue title names the normalised target: equal once
// normalised, one contained in the other, or at least 0.6 of their
// distinct words shared (intersection over union). Empty is never close.
bool title_close_enough(std::string_view target, std::string_view candidate);

struct CoverCatalogues {
  signals::MalClient mal;
  signals::AniListClient anilist;
};

// The catalogues at their configured addresses; AniList with the token of
// the secret store (keys may be null) or its variable.
CoverCatalogues cover_catalogues(const security::KeyManager* keys);

// The image address of the first close-enough hit with an https image:
// MyAnimeList's hits in order, then AniList's (romaji, English, native
// title tested in that order). A title that normalises to nothing asks no
// catalogue.
std::optional<std::string> lookup(std::string_view title, const CoverCatalogues& catalogues);

// One answer per title, in order, one look-up after the other.
std::vector<std::optional<std::string>> lookup_batch(const std::vector<std::string>& titles,
                                                     const CoverCatalogues& catalogues);

// ip_image_lookup {titles: [text]} -> [address or null], one per title;
// at most kMaxCoverTitles titles a call (each look-up waits on two paced
// catalogues), more are refused before any is asked (InvalidInput).
inline constexpr size_t kMaxCoverTitles = 20;
void register_ip_image_commands(CommandTable& table);

}  // namespace quil::packs::marketing
