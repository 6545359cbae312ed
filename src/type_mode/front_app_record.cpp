#include "type_mode/front_app_record.hpp"

namespace quil::type_mode {

std::string FrontAppRecord::get() {
  auto name = name_.with([](const std::string& value) { return value; });
  return name ? *name : std::string();
}

void FrontAppRecord::set(std::string name) {
  (void)name_.with([&](std::string& value) { value = std::move(name); });
}

}  // namespace quil::type_mode
