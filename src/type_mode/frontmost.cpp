#include "type_mode/frontmost.hpp"

#include "util/guarded.hpp"

namespace quil::type_mode {
namespace {

util::Guarded<std::string>& record() {
  static util::Guarded<std::string> name;
  return name;
}

}  // namespace

std::string get_frontmost_app() {
  auto name = record().with([](const std::string& value) { return value; });
  return name ? *name : std::string();
}

void set_frontmost_app(std::string name) {
  (void)record().with([&](std::string& value) { value = std::move(name); });
}

}  // namespace quil::type_mode
