// The table of page files that the build generates from ui/ (see
// tools/embed_assets.cpp): one entry per file, Brotli-compressed, sorted by
// path. Only assets.cpp reads it; everyone else goes through
// embedded_assets() in assets.hpp.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace quil::shell::detail {

struct EmbeddedFile {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  const unsigned char* data;  // Brotli stream
  std::size_t size;
  std::size_t original_size;
};

// Defined in the generated source.
std::span<const EmbeddedFile> embedded_files();

}  // namespace quil::shell::detail
