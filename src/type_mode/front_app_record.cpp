#include "type_mode/front_app_record.hpp"

#include "util/log.hpp"
#include "util/white_space.hpp"

namespace quil::type_mode {

std::string FrontAppRecord::get() {
  auto name = name_.with([](const std::string& value) { return value; });
  return name ? *name : std::string();
}

void FrontAppRecord::set(std::string name) {
  (void)name_.with([&](std::string& value) { value = std::move(name); });
}

void detect_frontmost_app(FrontAppRecord& record, pal::ActiveWindow& window) {
  std::string name(util::trim_white_space(window.name()));
  util::logger("quil::type_mode")->info("frontmost app: {}", name);
  record.set(std::move(name));
}

}  // namespace quil::type_mode
