// Base addresses of outside services, overridable from the environment so
// the whole program can run against loopback fakes.
#pragma once

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace quil::http {

// The value of the environment variable env_name (for example
// "QUIL_OPENAI_BASE_URL") when it is set and not empty, otherwise
// default_url; trailing slashes removed. The address must be https, or http
// whose host is a loopback address (127.0.0.0/8, ::1, localhost), so
// credentials never travel in clear text to another machine.
// Errors name the variable, never its value:
//   "<env_name> is not a valid URL"
//   "<env_name> must be an https URL, or an http URL on a loopback address"
// Thread-safe as long as nobody changes the environment meanwhile.
std::expected<std::string, std::string> base_url(std::string_view env_name, std::string_view default_url);

// The same for a WebSocket service (for example "QUIL_SONIOX_WS_URL"): the
// address must be wss, or ws whose host is a loopback address. Errors:
//   "<env_name> is not a valid URL"
//   "<env_name> must be a wss URL, or a ws URL on a loopback address"
std::expected<std::string, std::string> ws_base_url(std::string_view env_name, std::string_view default_url);

// An application/x-www-form-urlencoded body: "k1=v1&k2=v2", each value
// percent-encoded as util::percent_encode does by default (a space as
// "%20"), the names as given.
std::string form_urlencode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);

// True for "localhost", 127.0.0.0/8 and [::1] (host as a URL writes it).
bool is_loopback_host(std::string_view host);

}  // namespace quil::http
