#include "app/command_registry.hpp"

#include "action_items/commands.hpp"
#include "asr/commands.hpp"
#include "audio/commands.hpp"
#include "auth/commands.hpp"
#include "calendar/commands.hpp"
#include "detection/commands.hpp"
#include "diagnostics/commands.hpp"
#include "exports/commands.hpp"
#include "google/commands.hpp"
#include "health/commands.hpp"
#include "hotkeys/commands.hpp"
#include "imports/commands.hpp"
#include "insights/commands.hpp"
#include "instructions/commands.hpp"
#include "knowledge/ask_commands.hpp"
#include "knowledge/commands.hpp"
#include "library/commands.hpp"
#include "mcp/commands.hpp"
#include "pipeline/commands.hpp"
#include "preferences/commands.hpp"
#include "rag/commands.hpp"
#include "replacements/commands.hpp"
#include "reward/commands.hpp"
#include "rt_translate/commands.hpp"
#include "scheduler/commands.hpp"
#include "screen_recorder/commands.hpp"
#include "screen_recorder/video_cloud_commands.hpp"
#include "security/commands.hpp"
#include "shell/core.hpp"
#include "shell/plugins.hpp"
#include "shell/window_commands.hpp"
#include "sync/commands.hpp"
#include "tags/commands.hpp"
#include "team_share/commands.hpp"
#include "templates/commands.hpp"
#include "translation/commands.hpp"
#include "tray/menu.hpp"
#include "type_mode/commands.hpp"
#include "type_mode/session_commands.hpp"
#include "updates/commands.hpp"
#include "voice_dictionary/commands.hpp"

namespace quil::app {

void register_all_commands(CommandTable& table) {
  library::register_commands(table);
  preferences::register_commands(table);
  audio::register_commands(table);
  security::register_commands(table);
  replacements::register_commands(table);
  templates::register_commands(table);
  instructions::register_commands(table);
  health::register_commands(table);
  asr::register_commands(table);
  scheduler::register_commands(table);
  diagnostics::register_commands(table);
  mcp::register_commands(table);
  pipeline::register_commands(table);
  auth::register_commands(table);
  detection::register_commands(table);
  screen_recorder::register_commands(table);
  screen_recorder::register_video_cloud_commands(table);
  action_items::register_commands(table);
  reward::register_commands(table);
  insights::register_commands(table);
  hotkeys::register_commands(table);
  google::register_commands(table);
  calendar::register_commands(table);
  shell::register_commands(table);
  sync::register_commands(table);
  shell::register_plugin_commands(table);
  updates::register_commands(table);
  tray::register_commands(table);
  rag::register_commands(table);
  knowledge::register_commands(table);
  knowledge::register_ask_commands(table);
  translation::register_commands(table);
  rt_translate::register_commands(table);
  voice_dictionary::register_commands(table);
  type_mode::register_commands(table);
  type_mode::register_session_commands(table);
  tags::register_commands(table);
  exports::register_commands(table);
  imports::register_commands(table);
  team_share::register_commands(table);
}

}  // namespace quil::app
