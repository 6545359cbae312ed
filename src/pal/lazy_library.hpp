// System libraries opened where a feature first needs them, not at program
// start. Every library the program records is loaded (with everything it
// depends on) before main runs; the desktop toolkit, the tray, the system
// calendar, OCR and GStreamer bring over a hundred of them, which a start
// that answers the pages first never uses.
//
// A file that calls such a library keeps its calls as written: it lists the
// entry points once, and QUIL_LAZY_LIBRARY declares a table of pointers with
// each entry's own type and a loader for it; defines after it send each name
// through the table. The feature checks the loader where it starts and
// reports the reason when the library is missing.
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace quil::pal {

// Opens each of sonames (kept open for the life of the process) and looks up
// every name through them, first library first (a handle also reaches what
// that library depends on). On failure the reason: "cannot load <soname>:
// <loader's text>" or "<soname> lacks <name>". Safe from any thread.
std::expected<std::vector<void*>, std::string> open_library(std::initializer_list<const char*> sonames,
                                                            std::span<const char* const> names);

}  // namespace quil::pal

#define QUIL_LAZY_FIELD(name) decltype(&::name) name = nullptr;
#define QUIL_LAZY_NAME(name) #name,
#define QUIL_LAZY_ASSIGN(name) calls.name = reinterpret_cast<decltype(calls.name)>(symbols->at(next++));

// Declares struct Type (one pointer per entry of LIST) and
// `const std::expected<Type, std::string>& Type##_load()`, which opens the
// libraries once (thread-safe) and keeps the outcome.
#define QUIL_LAZY_LIBRARY(Type, LIST, ...)                                                  \
  struct Type {                                                                             \
    LIST(QUIL_LAZY_FIELD)                                                                   \
  };                                                                                        \
  const std::expected<Type, std::string>& Type##_load() {                                   \
    static const std::expected<Type, std::string> loaded = []() -> std::expected<Type, std::string> { \
      static constexpr const char* kNames[] = {LIST(QUIL_LAZY_NAME)};                       \
      auto symbols = ::quil::pal::open_library({__VA_ARGS__}, kNames);                      \
      if (!symbols) return std::unexpected(symbols.error());                                \
      Type calls;                                                                           \
      std::size_t next = 0;                                                                 \
      LIST(QUIL_LAZY_ASSIGN)                                                                \
      return calls;                                                                         \
    }();                                                                                    \
    return loaded;                                                                          \
  }
