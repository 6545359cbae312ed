// Attendees' names and photos from Google's People API: for every connected
// account its own contacts and its organisation's directory, merged into one
// map keyed by e-mail address (ASCII letters lowered, nothing else
// changed), kept for six hours.
//
// Earlier sources win field by field: earlier persons, pages, the contacts
// listing before the directory, earlier accounts before later ones; a
// later source only fills a field still empty. A listing reads at most 20
// pages of 1000 and stops at its first failure (logged: "people {label}:
// request failed: {}", "people {label}: HTTP {status}", "people {label}:
// parse failed: {}"). A fetch never fails; it is kept only when at least
// one request was answered with a 2xx status. The service's address is
// QUIL_GOOGLE_PEOPLE_BASE_URL when set (https, or http on loopback).
//
// Thread-safe: the cache holds its lock only to copy a map out or swap one
// in, never across a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/client.hpp"

namespace quil::calendar {

inline constexpr int64_t kContactCacheSeconds = 21600;
inline constexpr int kPeopleMaxPages = 20;
inline constexpr uint64_t kPeopleTimeoutSeconds = 30;
inline constexpr std::string_view kPeopleDefaultBaseUrl = "https://people.googleapis.com";

struct ContactInfo {
  std::optional<std::string> display_name;
  std::optional<std::string> photo_url;

  bool operator==(const ContactInfo&) const = default;
};

using ContactMap = std::unordered_map<std::string, ContactInfo>;

// One process-wide slot: nothing, or a map with the Unix second it was stored.
class ContactCache {
 public:
  // A copy of the map when one is stored and now is less than six hours after it.
  std::optional<ContactMap> cached_fresh(int64_t now) const;
  void store(int64_t stored_at, ContactMap map);

 private:
  mutable std::mutex mutex_;
  std::optional<std::pair<int64_t, ContactMap>> slot_;
};

// The application's cache.
ContactCache& contact_cache();

// One listing of the People API.
struct PeopleListing {
  std::string_view label;  // "connections" or "directory", for the log
  std::string_view path;
  std::vector<std::pair<std::string_view, std::string_view>> params;
};
const PeopleListing& contacts_listing();
const PeopleListing& directory_listing();

// Pages through one listing of one account into map; true when at least
// one request was answered with a 2xx status.
bool fetch_into(const http::Client& client, std::string_view access_token, std::string_view base_url,
                const PeopleListing& listing, ContactMap& map);

// The map for these accounts' access tokens: the cached one while fresh
// (no request), else both listings of every account, in turn.
ContactMap fetch_contact_info_map(const std::vector<std::string>& access_tokens, ContactCache& cache = contact_cache(),
                                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The entry's name or photo for an address, whatever its ASCII letter case.
std::optional<std::string> name_for(const ContactMap& map, std::string_view email);
std::optional<std::string> photo_for(const ContactMap& map, std::string_view email);

}  // namespace quil::calendar
