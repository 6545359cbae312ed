// Saving a page's export (a report's text or a file's bytes) into the
// user's Downloads folder, under the name the page gives. The name is one
// plain file name: never empty, ".", "..", nor holding "/", "\" or NUL;
// any other control or bidirectional character in it is replaced by "_"
// (util::safe_file_name).
// An existing file is never replaced: the save takes the first free name
// of "name (2).ext", "name (3).ext", ... The file is created 0600 and never
// through a symbolic link.
#pragma once

#include <expected>
#include "util/error_kind.hpp"
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quil::benchmark {

// The folder saves go to: $HOME/Downloads. Nothing without HOME.
std::optional<std::filesystem::path> downloads_folder();

// Writes content into folder (created 0700 with its parents when missing)
// and answers the saved file's full path. Errors: "invalid filename: {}",
// "create_dir Downloads failed: {}", "write {} failed: {}".
std::expected<std::string, CommandError> save_into_folder(const std::filesystem::path& folder, std::string_view filename,
                                                         std::string_view content);

// save_into_folder with downloads_folder(); "HOME env not set: environment
// variable not found" without HOME.
std::expected<std::string, CommandError> save_to_downloads(std::string_view filename, std::string_view content);

}  // namespace quil::benchmark
