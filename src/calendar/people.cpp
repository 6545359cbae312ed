#include "calendar/people.hpp"

#include <array>

#include "http/base_url.hpp"
#include "http/shared_clients.hpp"
#include "util/json_reader.hpp"
#include "util/log.hpp"
#include "util/percent_encoding.hpp"
#include "util/white_space.hpp"

namespace quil::calendar {
namespace {

using util::assign;
using util::JsonField;
using util::JsonRead;
using util::JsonReader;

auto people_log() { return util::logger("quil::calendar"); }

struct PeopleName {
  std::optional<std::string> display_name;
};
struct PeopleEmail {
  std::optional<std::string> value;
};
struct PeoplePhoto {
  std::optional<std::string> url;
  bool is_default = false;
};
struct PeoplePerson {
  std::vector<PeopleName> names;
  std::vector<PeopleEmail> emails;
  std::vector<PeoplePhoto> photos;
};
struct PeoplePage {
  std::vector<PeoplePerson> persons;
  std::optional<std::string> next_page_token;
};

JsonRead<PeopleName> read_people_name(JsonReader& in) {
  static const std::array<JsonField<PeopleName>, 1> fields = {{
      {"displayName", "", false, util::read_member<&PeopleName::display_name>},
  }};
  return util::read_record(in, fields, util::JsonRecordForm{"struct PersonName", ""});
}

JsonRead<PeopleEmail> read_people_email(JsonReader& in) {
  static const std::array<JsonField<PeopleEmail>, 1> fields = {{
      {"value", "", false, util::read_member<&PeopleEmail::value>},
  }};
  return util::read_record(in, fields, util::JsonRecordForm{"struct EmailAddress", ""});
}

JsonRead<PeoplePhoto> read_people_photo(JsonReader& in) {
  static const std::array<JsonField<PeoplePhoto>, 2> fields = {{
      {"url", "", false, util::read_member<&PeoplePhoto::url>},
      {"default", "", false, util::read_member<&PeoplePhoto::is_default>},
  }};
  return util::read_record(in, fields, util::JsonRecordForm{"struct Photo", ""});
}

JsonRead<PeoplePerson> read_people_person(JsonReader& in) {
  using P = PeoplePerson;
  static const std::array<JsonField<P>, 3> fields = {{
      {"names", "", false,
       [](JsonReader& r, P& p) { return assign(p.names, util::read_list<PeopleName>(r, read_people_name)); }},
      {"emailAddresses", "", false,
       [](JsonReader& r, P& p) { return assign(p.emails, util::read_list<PeopleEmail>(r, read_people_email)); }},
      {"photos", "", false,
       [](JsonReader& r, P& p) { return assign(p.photos, util::read_list<PeoplePhoto>(r, read_people_photo)); }},
  }};
  return util::read_record(in, fields, util::JsonRecordForm{"struct Person", ""});
}

JsonRead<PeoplePage> read_people_page(JsonReader& in) {
  static const std::array<JsonField<PeoplePage>, 2> fields = {{
      {"connections", "people", false,
       [](JsonReader& r, PeoplePage& p) { return assign(p.persons, util::read_list<PeoplePerson>(r, read_people_person)); }},
      {"nextPageToken", "", false, util::read_member<&PeoplePage::next_page_token>},
  }};
  return util::read_record(in, fields, util::JsonRecordForm{"struct PeopleResponse", ""});
}

std::string people_key(std::string_view email) {
  std::string key(email);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

void people_merge(const PeoplePerson& person, ContactMap& map) {
  std::optional<std::string> photo;
  for (const auto& p : person.photos) {
    if (p.is_default) continue;
    photo = p.url;  // the first non-default photo decides, with or without a url
    break;
  }
  std::optional<std::string> name;
  for (const auto& n : person.names) {
    if (!n.display_name) continue;
    if (!util::trim_white_space(*n.display_name).empty()) name = n.display_name;
    break;
  }
  if (!name && !photo) return;
  for (const auto& e : person.emails) {
    if (!e.value) continue;
    ContactInfo& entry = map[people_key(*e.value)];
    if (!entry.display_name) entry.display_name = name;
    if (!entry.photo_url) entry.photo_url = photo;
  }
}

std::string people_url(std::string_view base_url, const PeopleListing& listing, const std::optional<std::string>& page) {
  std::string url = std::string(base_url) + std::string(listing.path);
  char sep = '?';
  auto add = [&](std::string_view key, std::string_view value) {
    url += sep;
    url += key;
    url += '=';
    url += util::percent_encode(value);
    sep = '&';
  };
  for (const auto& [key, value] : listing.params) add(key, value);
  if (page) add("pageToken", *page);
  return url;
}

int64_t people_unix_seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::optional<ContactMap> ContactCache::cached_fresh(int64_t now) const {
  std::lock_guard lock(mutex_);
  if (!slot_ || now - slot_->first >= kContactCacheSeconds) return std::nullopt;
  return slot_->second;
}

void ContactCache::store(int64_t stored_at, ContactMap map) {
  std::lock_guard lock(mutex_);
  slot_ = std::pair{stored_at, std::move(map)};
}

ContactCache& contact_cache() {
  static ContactCache cache;
  return cache;
}

const PeopleListing& contacts_listing() {
  static const PeopleListing listing{"connections",
                                     "/v1/people/me/connections",
                                     {{"personFields", "names,emailAddresses,photos"},
                                      {"pageSize", "1000"},
                                      {"sortOrder", "LAST_MODIFIED_DESCENDING"}}};
  return listing;
}

const PeopleListing& directory_listing() {
  static const PeopleListing listing{"directory",
                                     "/v1/people:listDirectoryPeople",
                                     {{"readMask", "names,emailAddresses,photos"},
                                      {"sources", "DIRECTORY_SOURCE_TYPE_DOMAIN_PROFILE"},
                                      {"pageSize", "1000"}}};
  return listing;
}

bool fetch_into(const http::Client& client, std::string_view access_token, std::string_view base_url,
                const PeopleListing& listing, ContactMap& map) {
  bool answered = false;
  std::optional<std::string> page;
  for (int sent = 0; sent < kPeopleMaxPages; ++sent) {
    auto request = http::Request::get(people_url(base_url, listing, page));
    request.header("Authorization", "Bearer " + std::string(access_token));
    auto response = client.send(request);
    if (!response) {
      people_log()->warn("people {}: request failed: {}", listing.label, response.error().message());
      break;
    }
    if (!response->success()) {
      people_log()->warn("people {}: HTTP {}", listing.label, response->status);
      break;
    }
    answered = true;
    auto parsed = util::read_whole(response->body, read_people_page);
    if (!parsed) {
      people_log()->warn("people {}: parse failed: {}", listing.label, parsed.error().text);
      break;
    }
    for (const auto& person : parsed->persons) people_merge(person, map);
    if (!parsed->next_page_token || parsed->next_page_token->empty()) break;
    page = std::move(parsed->next_page_token);
  }
  return answered;
}

ContactMap fetch_contact_info_map(const std::vector<std::string>& access_tokens, ContactCache& cache,
                                  std::chrono::system_clock::time_point now) {
  const int64_t started = people_unix_seconds(now);
  if (auto fresh = cache.cached_fresh(started)) return std::move(*fresh);
  ContactMap map;
  auto base = http::base_url("QUIL_GOOGLE_PEOPLE_BASE_URL", kPeopleDefaultBaseUrl);
  if (!base) {
    people_log()->warn("people: {}", base.error());
    return map;
  }
  const http::Client client = http::client(kPeopleTimeoutSeconds);
  bool answered = false;
  for (const auto& token : access_tokens) {
    answered = fetch_into(client, token, *base, contacts_listing(), map) || answered;
    answered = fetch_into(client, token, *base, directory_listing(), map) || answered;
  }
  people_log()->info("people: resolved {} attendee photos from {} account(s) (contacts+directory)", map.size(),
                     access_tokens.size());
  if (answered) cache.store(started, map);
  return map;
}

std::optional<std::string> name_for(const ContactMap& map, std::string_view email) {
  auto it = map.find(people_key(email));
  if (it == map.end()) return std::nullopt;
  return it->second.display_name;
}

std::optional<std::string> photo_for(const ContactMap& map, std::string_view email) {
  auto it = map.find(people_key(email));
  if (it == map.end()) return std::nullopt;
  return it->second.photo_url;
}

}  // namespace quil::calendar
