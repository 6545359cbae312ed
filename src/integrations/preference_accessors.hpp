// Typed reads and writes of the preference keys this module owns, each with
// its own default (db/preference_accessors.hpp: how their rows read, and
// the "<accessor> failed: <db error>" of a store failure).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/preference_accessors.hpp"

namespace quil::integrations {

using db::PrefResult;

// Default false.
PrefResult<bool> get_notes_email_enabled(db::Connection& conn);
PrefResult<void> set_notes_email_enabled(db::Connection& conn, bool enabled);

// Addresses of the notes e-mail. Default: empty list.
PrefResult<std::vector<std::string>> get_notes_email_recipients(db::Connection& conn);
// Every address is checked (util::plausible_email) before anything is
// written; the first that fails ends the call with "invalid email address:
// <address as given>". Addresses are stored as given, white space and order
// kept.
PrefResult<void> set_notes_email_recipients(db::Connection& conn, const std::vector<std::string>& recipients);

// Default false.
PrefResult<bool> get_notion_auto_post_action_items(db::Connection& conn);
PrefResult<void> set_notion_auto_post_action_items(db::Connection& conn, bool enabled);

}  // namespace quil::integrations
