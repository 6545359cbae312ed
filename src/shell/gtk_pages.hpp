// What the GTK host puts into its pages and which addresses it lets them
// reach: scripts built from text without splicing it raw into code, and the
// two origins it serves.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quil::shell {

inline constexpr std::string_view kPageOrigin = "quil://localhost";
inline constexpr std::string_view kRecordingOrigin = "quil-rec://localhost";

// The path part of "<origin>/<path>[?query][#fragment]", still
// percent-encoded ("/" for the bare origin); nullopt for any other origin,
// including "<origin>.other/", "<origin>:port/" and user-info forms.
std::optional<std::string_view> path_in_origin(std::string_view uri, std::string_view origin);

// True for an address of the application's own pages (the only ones a page
// may navigate to).
bool is_app_page(std::string_view uri);

// The text as a JavaScript string literal: JSON-quoted, with U+2028 and
// U+2029 escaped as well (older engines end a line there). Invalid UTF-8
// becomes U+FFFD.
std::string js_string_literal(std::string_view text);

// Run at document start in every page: window.__QUIL_INIT__ =
// {transport:"gtk", label, key}, frozen.
std::string init_script(std::string_view label, std::string_view key);

// Hands one event to the page's dispatcher, when the page has one. The
// payload's JSON text travels as a string literal and is parsed in the page,
// so text that is not JSON cannot run as code.
std::string event_script(std::string_view event, std::string_view payload_json);

// True when the page of window `label` must hear `event` even while its
// window is hidden and holds no web view: the page itself acts on it
// (the recording panel shows itself when a recording starts; the floating
// bar starts voice typing asked for from the tray). The host then loads the
// page, hidden, and hands it the event once loaded. Every other event for a
// window without a view is dropped: pages read their state on load.
bool event_wakes_page(std::string_view label, std::string_view event);

}  // namespace quil::shell
