#include "pal/lazy_library.hpp"

#include <dlfcn.h>

namespace quil::pal {

std::expected<std::vector<void*>, std::string> open_library(std::initializer_list<const char*> sonames,
                                                            std::span<const char* const> names) {
  std::vector<void*> handles;
  for (const char* soname : sonames) {
    // RTLD_LOCAL: the entries are reached through the handle only, so
    // nothing loaded later binds to them by accident.
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* error = ::dlerror();
      return std::unexpected(std::string("cannot load ") + soname + ": " + (error != nullptr ? error : "unknown error"));
    }
    handles.push_back(handle);
  }
  std::vector<void*> symbols;
  symbols.reserve(names.size());
  for (const char* name : names) {
    void* symbol = nullptr;
    for (void* handle : handles) {
      if ((symbol = ::dlsym(handle, name)) != nullptr) break;
    }
    if (symbol == nullptr) return std::unexpected(std::string(*sonames.begin()) + " lacks " + name);
    symbols.push_back(symbol);
  }
  return symbols;
}

}  // namespace quil::pal
