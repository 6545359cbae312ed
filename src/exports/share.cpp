#include "exports/share.hpp"

#include <fmt/format.h>

#include "http/base_url.hpp"
#include "util/html.hpp"
#include "util/percent_encoding.hpp"

namespace quil::exports {
namespace {

// A recipient keeps "@" readable; everything else is encoded as for a query
// value, so "?", "&", "#" and "," cannot add recipients or change the body.
std::string encode_recipient(std::string_view to) {
  std::string out;
  out.reserve(to.size());
  size_t start = 0;
  for (size_t at = to.find('@'); at != std::string_view::npos; at = to.find('@', start)) {
    out += util::percent_encode(to.substr(start, at - start));
    out += '@';
    start = at + 1;
  }
  out += util::percent_encode(to.substr(start));
  return out;
}

}  // namespace

std::string escape_html(std::string_view text) { return util::html_escape(text); }

std::string mailto_link(std::string_view to, std::string_view subject, std::string_view body) {
  return fmt::format("mailto:{}?subject={}&body={}", encode_recipient(to), util::percent_encode(subject),
                     util::percent_encode(body));
}

std::string meeting_link(std::string_view meeting_id) { return fmt::format("quil://meeting/{}", meeting_id); }

}  // namespace quil::exports
