// Files that belong to the user alone: folders created 0700, files written
// 0600 and replaced in one step, so a crash never leaves half a file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quil::util {

// Creates the folder (and any missing parents) when it does not exist; a
// folder this call creates is made 0700, an existing one is left as it is.
// Errors read "create_dir <path>: <system error>".
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& dir);

// Replaces the file with content: a private temporary file in the same
// folder is written, synced and renamed over it, so readers see the old file
// or the new one, never a part of one. The file ends up 0600. Errors read
// "write <path>: <system error>"; the temporary file is then removed.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view content);

// Removes from the folder (not below it) the temporary files that
// write_private_file calls cut short by the end of the process left behind
// (".<name>.XXXXXX"); the count removed. Only for a folder no other process
// writes to meanwhile.
size_t remove_private_write_leftovers(const std::filesystem::path& dir);

// Takes an existing folder to 0700 or an existing file to 0600, so a place
// made with looser permissions by an older build or by hand becomes the
// user's alone. A symbolic link at path is never followed (nor changed); a
// missing path is fine. Errors: "<path>: a symbolic link is not followed",
// "<path>: <system error>".
std::expected<void, std::string> restrict_to_owner(const std::filesystem::path& path);

// Writes every byte to fd, resuming interrupted and partial writes; false
// at the first other failure. Async-signal-safe.
bool write_all(int fd, std::string_view content);

}  // namespace quil::util
