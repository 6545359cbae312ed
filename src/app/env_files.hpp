// Development environment files: ".env.soniox", ".env.local" and ".env" in
// the checkout the program was built from, read at start-up so a developer's
// keys and switches reach the process without exporting them by hand. An
// installed copy normally has no such folder, and then nothing is read.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quil::app {

// The files, in the order they are read; a later one wins.
inline constexpr std::string_view kEnvFileNames[] = {".env.soniox", ".env.local", ".env"};

// The folder recorded at build time (the repository root); the current
// folder when the build recorded none.
std::filesystem::path default_env_dir();

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The settings of one file's text, in line order. Per line (ended by a line
// feed, one carriage return before it dropped): trimmed of Unicode white
// space; empty lines and lines starting with "#" skipped; a leading
// "export " dropped; split at the first "=" (no "=": skipped); the name is
// the trimmed text before it, the value the trimmed text after it with every
// leading and trailing double quote removed, nothing else unquoted. A line
// whose name is empty or whose name or value holds a NUL cannot be put into
// the environment and is skipped.
EnvPairs parse_env_text(std::string_view text);

// Reads the files of dir in kEnvFileNames order and sets every pair in the
// process environment, replacing what is there, so a later line or file
// wins over an earlier one and over the inherited environment. Missing or
// unreadable files are passed over. Not thread-safe (setenv): call before
// other threads read the environment.
void load_env_files(const std::filesystem::path& dir);

}  // namespace quil::app
