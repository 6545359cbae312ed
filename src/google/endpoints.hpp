// Where the Google services live, and what every Google request shares.
//
// Three hosts, each overridable from the environment so the whole program
// can run against a loopback fake:
//   QUIL_GOOGLE_AUTH_BASE_URL   the browser's consent page   (accounts.google.com)
//   QUIL_GOOGLE_OAUTH_BASE_URL  token exchange and revocation (oauth2.googleapis.com)
//   QUIL_GOOGLE_API_BASE_URL    user info and Calendar v3     (www.googleapis.com)
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quil::google {

struct GoogleEndpoints {
  std::string auth = "https://accounts.google.com";
  std::string oauth = "https://oauth2.googleapis.com";
  std::string api = "https://www.googleapis.com";

  // The defaults with each environment override applied. Error: the
  // override's text from http::base_url ("<VAR> is not a valid URL", ...).
  static std::expected<GoogleEndpoints, std::string> from_env();
};

// Seconds since the Unix epoch, UTC; injectable so tests set the clock.
using UnixClock = std::function<int64_t()>;
int64_t unix_now();

// Opens a page in the user's browser and returns without waiting for it.
using BrowserOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

// What the user's contacts say of one address (lower-case key).
struct ContactInfo {
  std::optional<std::string> name;
  std::optional<std::string> photo_url;
};
using ContactsMap = std::map<std::string, ContactInfo>;
// Resolves attendee names and photos from the accounts' contacts, given one
// access token per account; never fails (an empty map when nothing is known).
using ContactsLookup = std::function<ContactsMap(const std::vector<std::string>& tokens)>;

// Everything a Google client takes from outside, with production defaults.
struct GoogleServices {
  GoogleEndpoints endpoints;
  UnixClock now = unix_now;
  BrowserOpener open_browser;  // empty: the desktop's default handler
  ContactsLookup contacts;     // empty: no contacts are consulted
  // Time-outs of the two request kinds, in seconds.
  uint64_t request_timeout = 60;
  uint64_t revoke_timeout = 30;
  // Requests in flight at once when events are read across accounts and
  // calendars.
  size_t max_parallel_requests = 8;
  // The whole browser wait and one silent connection's allowance, in ms.
  int64_t callback_wait_ms = 300'000;
  int64_t callback_idle_ms = 2'000;
};

}  // namespace quil::google
