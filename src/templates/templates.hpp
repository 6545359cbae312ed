// Meeting templates: a fixed, compiled-in list of five meeting types, each
// with an English and a Japanese name, an English instruction line and its
// section keys. Constant data: thread-safe, no store, no failure.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "util/json.hpp"

namespace quil::templates {

struct MeetingTemplate {
  std::string_view id;
  std::string_view name;
  std::string_view name_ja;
  std::string_view prompt_additions;
  std::span<const std::string_view> sections;
};

// The JSON form: keys id, name, name_ja, prompt_additions, sections (an
// array of texts), in that order.
OrderedJson to_json(const MeetingTemplate& meeting_template);

// The five built-in templates, always in the same order: weekly_standup,
// client_meeting, one_on_one, brainstorm, sales_call.
std::span<const MeetingTemplate> builtin_templates();

// The built-in template whose id equals id exactly (letter case and length
// included), or nullopt.
std::optional<MeetingTemplate> get_template(std::string_view id);

}  // namespace quil::templates

// Page commands; they use no store and cannot fail.
namespace quil::templates::cmd {

// cmd_list_templates (no arguments): the array of the five templates.
CommandResult cmd_list_templates();

// cmd_get_template (argument id: text): the template, or null when none has
// that id.
CommandResult cmd_get_template(std::string_view id);

}  // namespace quil::templates::cmd
