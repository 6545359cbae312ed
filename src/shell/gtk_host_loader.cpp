#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "shell/gtk_host.hpp"

namespace quil::shell {

namespace {

using RunHost = int (*)(App*, GtkHostOptions*, int, char**);

constexpr const char* kModuleName = "quil-gtk-host.so";

std::filesystem::path executable_dir() {
  std::array<char, 4096> buffer{};
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  return std::filesystem::path(std::string(buffer.data(), static_cast<size_t>(n))).parent_path();
}

}  // namespace

std::expected<int, std::string> run_gtk_host_module(App& app, GtkHostOptions options, int argc, char** argv) {
  std::filesystem::path dir = executable_dir();
  if (dir.empty()) return std::unexpected("failed to load the window shell: the program's own path is unknown");
  std::string path = (dir / kModuleName).string();
  // Loaded once and kept for the life of the process.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* reason = ::dlerror();
    return std::unexpected(fmt::format("failed to load the window shell: {}", reason ? reason : path));
  }
  auto run = reinterpret_cast<RunHost>(::dlsym(module, "quil_run_gtk_host"));
  if (run == nullptr) {
    return std::unexpected(fmt::format("failed to load the window shell: {} has no entry", path));
  }
  return run(&app, &options, argc, argv);
}

}  // namespace quil::shell
