// The pieces of competitor_research that tests reach directly: a page's
// text, its fingerprint, what of a text the model sees, and the fetch of a
// page. Pure functions except fetch_page; all thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace quil::packs::marketing {

// HTML as plain text: script and style elements with their content, then
// every other tag, become one blank each; runs of Unicode white space
// become one blank; the ends are trimmed. Character references stay.
std::string html_to_text(std::string_view html);

// SipHash-1-3 under the all-zero key over the text's bytes and one 0xFF
// byte, as 16 lower-case hexadecimal digits ("abc": "ef09e0f4895a251d").
std::string hash_text(std::string_view text);

// A text of at most 12,000 characters whole; a longer one as its first
// 6,000, "\n... [truncated] ...\n" and its last 6,000.
std::string sample(std::string_view text);

// The reply with "\"url\":<url as JSON>," inserted after its first "{";
// unchanged without one.
std::string add_url_to_json(std::string_view reply, std::string_view url);

// body (bytes in the charset that content_type names, UTF-8 when it names
// none or one this system cannot convert) as UTF-8, every byte that does
// not decode as U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type);

// What a page fetch gives the run: the page's text when it answered 2xx.
struct FetchedPage {
  std::string text;
};

// Limits of one page: the whole request, and the bytes of its body.
inline constexpr uint64_t kPageTimeoutSecs = 15;
inline constexpr size_t kMaxPageBytes = size_t{5} << 20;

// GET of an http or https page on client (built with kPageTimeoutSecs) through the outbound guard, redirects
// followed by the guard one hop at a time, with the user agent
// "Quil/competitor-research". Errors: the guard's refusal, the client's
// text, or "HTTP <status>" for an answer outside 2xx (an error page is
// not the page).
std::expected<FetchedPage, std::string> fetch_page(const http::Client& client, std::string_view url);

}  // namespace quil::packs::marketing
