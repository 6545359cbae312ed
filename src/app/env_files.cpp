#include "app/env_files.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "util/white_space.hpp"

namespace quil::app {

std::filesystem::path default_env_dir() {
#ifdef QUIL_ENV_FILES_DIR
  std::filesystem::path dir(QUIL_ENV_FILES_DIR);
  if (!dir.empty()) return dir;
#endif
  return std::filesystem::path(".");
}

namespace {

constexpr std::string_view kExportPrefix = "export ";

std::string_view strip_quotes(std::string_view value) {
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return value;
}

}  // namespace

EnvPairs parse_env_text(std::string_view text) {
  EnvPairs pairs;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = util::trim_white_space(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= kExportPrefix.size() && line.starts_with(kExportPrefix)) line.remove_prefix(kExportPrefix.size());
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = util::trim_white_space(line.substr(0, eq));
    std::string_view value = strip_quotes(util::trim_white_space(line.substr(eq + 1)));
    if (name.empty() || name.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
      continue;
    }
    pairs.emplace_back(name, value);
  }
  return pairs;
}

void load_env_files(const std::filesystem::path& dir) {
  for (std::string_view file_name : kEnvFileNames) {
    std::ifstream in(dir / file_name, std::ios::binary);
    if (!in) continue;
    std::ostringstream content;
    content << in.rdbuf();
    for (const auto& [name, value] : parse_env_text(content.str())) ::setenv(name.c_str(), value.c_str(), 1);
  }
}

}  // namespace quil::app
