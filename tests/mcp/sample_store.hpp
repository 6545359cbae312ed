// A small library written through the store's own insert functions, the way
// the application fills quil.db: three meetings with transcripts and notes
// (minutes index, action items and entity mentions follow from the notes),
// one of them moved to the trash, attendee addresses, and two cached
// calendar events starting in the coming days. The MCP server is switched on.
// Free of GoogleTest, so the SDK test's seeding program shares it.
//
// What each tool finds in it (the trashed meeting "mcp-trashed" must never
// show): search_meetings "予算" -> "mcp-weekly"; get_meeting_notes and
// get_transcript "mcp-weekly"; list_recent_meetings -> "mcp-weekly",
// "mcp-kickoff"; list_action_items/search_action_items "見積" -> the weekly
// meeting's item; find_profiles "佐藤"; find_companies "ACME" (domain
// acme.example); search_calendar "レビュー".
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace quil::mcp::testing {

// Creates dir (0700) and writes dir/quil.db.
std::expected<void, std::string> write_sample_store(const std::filesystem::path& dir);

}  // namespace quil::mcp::testing
