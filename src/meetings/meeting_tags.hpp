// Tags and the meetings they label (tables tags and meeting_tags). Each
// runs on the caller's connection, statement by statement (no transaction),
// so a concurrent reader may see a state between two of them. Errors are
// the store's own texts.
//
// A link records who made it: "user" (the tag commands) or "auto" (tags
// the notes chose). A meeting carries a tag at most once, whatever the
// source; an existing link is never changed by an insert.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "util/json.hpp"

namespace quil::meetings {

// The default tags put into an empty dictionary, in order; their ids are
// "seed-tag-0" ... "seed-tag-5".
inline constexpr std::string_view kDefaultTagNames[] = {"商談", "採用", "定例", "1on1", "社内", "顧客対応"};

struct Tag {
  std::string id;
  std::string name;
  std::string created_at;
  bool operator==(const Tag&) const = default;
};

// One link with its tag's name; created_at is the link's.
struct MeetingTag {
  std::string meeting_id;
  std::string tag_id;
  std::string source;  // "user" or "auto"
  std::string created_at;
  std::string name;
  bool operator==(const MeetingTag&) const = default;
};

// {"id","name","created_at"} and {"meeting_id","tag_id","source","created_at","name"}.
OrderedJson to_json(const Tag& tag);
OrderedJson to_json(const MeetingTag& link);

// Every tag's name, oldest first; a failed read ends the list (a statement
// that cannot be prepared gives none).
std::vector<std::string> tag_names_oldest_first(db::Connection& conn);

// Every tag, oldest first; rows that cannot be read are left out.
db::Result<std::vector<Tag>> list_tags(db::Connection& conn);

// Inserts a tag with this (already trimmed) name, a fresh UUID and now.
// A name that exists fails with SQLite's uniqueness error.
db::Result<Tag> insert_tag(db::Connection& conn, std::string_view name);

// Removes the tag's links, then the tag; an unknown id is no error. When
// the second statement fails the links are already gone.
db::Result<void> delete_tag(db::Connection& conn, std::string_view tag_id);

// Puts the default tags (one created_at for all six) into a dictionary
// that holds no tag; a dictionary with any tag is left alone, so tags the
// user deleted come back only once every tag is gone. Error: "seed tags
// failed: <db error>" (the rows inserted before it stay).
std::expected<void, std::string> seed_default_tags(db::Connection& conn);

// The meeting's links joined to their tags (links to a missing tag are not
// shown), by the link's created_at; unreadable rows are left out.
db::Result<std::vector<MeetingTag>> get_tags_for_meeting_conn(db::Connection& conn, std::string_view meeting_id);

// Makes tag_ids the meeting's user tags: deletes its "user" links, keeps its
// "auto" ones, then links each id (one created_at) unless already linked.
// Ids are not looked up in tags. The first failing statement ends it.
db::Result<void> replace_user_tags_for_meeting(db::Connection& conn, std::string_view meeting_id,
                                               const std::vector<std::string>& tag_ids);

// Removes one link whatever its source; a missing link is no error.
db::Result<void> remove_meeting_tag(db::Connection& conn, std::string_view meeting_id, std::string_view tag_id);

// Meetings linked to the tag of exactly this name (no trimming, letter case
// counts), either source, in no particular order.
db::Result<std::vector<std::string>> get_meeting_ids_by_tag(db::Connection& conn, std::string_view tag_name);

// Distinct meetings linked to the tag id, either source, in no order.
db::Result<std::vector<std::string>> get_meeting_ids_by_tag_id(db::Connection& conn, std::string_view tag_id);

// Tags a meeting with what its notes chose: walks the candidates in order,
// trimmed, keeping those equal to an existing tag's name (byte for byte)
// until two are kept, and links each as "auto" unless the meeting carries
// it already. Never creates a tag and never fails: a failed insert is
// logged ("[tags] apply_auto_tags_from_notes insert failed: <db error>")
// and the next name tried; when something was kept it logs "[tags] applied
// from notes for <meeting>: <names joined by ", ">".
void apply_auto_tags_from_notes(db::Connection& conn, std::string_view meeting_id,
                                const std::vector<std::string>& candidates);

}  // namespace quil::meetings

namespace quil::meetings {

// The names of the tags labelling one meeting, oldest label first.
db::Result<std::vector<std::string>> tag_names_of_meeting(db::Connection& conn, std::string_view meeting_id);

}  // namespace quil::meetings
