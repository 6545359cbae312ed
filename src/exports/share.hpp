// Text helpers of the export and share commands, for other modules too
// (the weekly digest's and the notes e-mail's HTML). Pure; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace quil::exports {

// &, <, >, " and ' as entities (&amp; first, so "&amp;" becomes
// "&amp;amp;"); the apostrophe too, so the text is safe inside an
// attribute quoted either way.
std::string escape_html(std::string_view text);

// "mailto:<to>?subject=<subject>&body=<body>", all three percent-encoded as
// query values (util::percent_encode);
// "@" stays readable in the recipient. A recipient holding "?", "&", "#"
// or "," therefore stays one recipient and cannot add headers or change
// the body.
std::string mailto_link(std::string_view to, std::string_view subject, std::string_view body);

// "quil://meeting/<id>", the id unchanged.
std::string meeting_link(std::string_view meeting_id);

}  // namespace quil::exports
