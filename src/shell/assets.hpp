// The pages' files (ui/), compiled into the program Brotli-compressed and
// served by both hosts from the application's own origin.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quil::shell {

struct AssetData {
  std::string mime;  // e.g. "text/html; charset=utf-8"
  std::string body;  // decompressed bytes
};

// Looks a file up by its absolute path ("/index.html"); "/" means
// "/index.html". nullopt when there is no such file. Thread-safe.
using AssetProvider = std::function<std::optional<AssetData>(std::string_view path)>;

// The files of ui/ embedded at build time.
AssetProvider embedded_assets();

// The content security policy every page is served with.
std::string_view content_security_policy();

}  // namespace quil::shell
