// The tag commands for the pages. Each opens its own connection to the
// store (init_db on the data folder) for the call and closes it after;
// none uses the shared connection. Errors: "app_data_dir: <reason>" without
// a data folder, otherwise the store's text, and the user's mistakes in
// Japanese:
//   get_tags                {}                      -> [Tag], oldest first
//   create_tag              {name}                  -> Tag ("タグ名が空です",
//                                                      "タグ「<name>」はすでに存在します")
//   delete_tag              {tagId}                 -> null
//   get_tags_for_meeting    {meetingId}             -> [MeetingTag]
//   set_meeting_tags        {meetingId, tagIds}     -> [MeetingTag] after the change
//   remove_meeting_tag      {meetingId, tagId}      -> [MeetingTag] after the change
//   set_meeting_tags_bulk   {meetingIds, tagIds}    -> {"total","succeeded","results":
//                                                      [{"meeting_id","success","error"}]}
//                                                      in the order of meetingIds; at most
//                                                      kMaxBulkTagMeetings ids, a longer
//                                                      list refused whole (InvalidInput)
//   get_meeting_ids_by_tag  {tagName}               -> [meeting id]
// Records are meetings/meeting_tags.hpp's. Safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace quil {
class CommandTable;
}

namespace quil::tags {

void register_commands(CommandTable& table);

// The meetings one set_meeting_tags_bulk call may name, and how many of
// them share one transaction: each batch holds the store only for its own
// rows, and the writers that began waiting for the store meanwhile go
// before the next batch (db::let_waiting_writers_in). Within a batch each
// meeting's change is whole or not made: a meeting the store refuses keeps
// its tags and carries the store's text, and the others go on.
inline constexpr size_t kMaxBulkTagMeetings = 1000;
inline constexpr size_t kBulkTagBatch = 100;

namespace cmd {
CommandResult get_tags(const std::filesystem::path& data_dir);
CommandResult create_tag(const std::filesystem::path& data_dir, std::string_view name);
CommandResult delete_tag(const std::filesystem::path& data_dir, std::string_view tag_id);
CommandResult get_tags_for_meeting(const std::filesystem::path& data_dir, std::string_view meeting_id);
CommandResult set_meeting_tags(const std::filesystem::path& data_dir, std::string_view meeting_id,
                               const std::vector<std::string>& tag_ids);
CommandResult remove_meeting_tag(const std::filesystem::path& data_dir, std::string_view meeting_id,
                                 std::string_view tag_id);
CommandResult set_meeting_tags_bulk(const std::filesystem::path& data_dir, const std::vector<std::string>& meeting_ids,
                                    const std::vector<std::string>& tag_ids);
CommandResult get_meeting_ids_by_tag(const std::filesystem::path& data_dir, std::string_view tag_name);
}  // namespace cmd

}  // namespace quil::tags
