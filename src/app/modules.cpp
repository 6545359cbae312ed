#include "app/modules.hpp"

#include "audit/module.hpp"
#include "security/module.hpp"
#include "action_items/module.hpp"
#include "detection/module.hpp"
#include "replacements/module.hpp"
#include "insights/module.hpp"
#include "reward/module.hpp"
#include "meetings/module.hpp"
#include "search/module.hpp"
#include "library/module.hpp"
#include "preferences/module.hpp"
#include "audio/module.hpp"
#include "templates/module.hpp"
#include "instructions/module.hpp"
#include "health/module.hpp"
#include "asr/module.hpp"
#include "scheduler/module.hpp"
#include "diagnostics/module.hpp"
#include "mcp/module.hpp"
#include "pipeline/module.hpp"
#include "auth/module.hpp"
#include "screen_recorder/module.hpp"
#include "hotkeys/module.hpp"
#include "google/module.hpp"
#include "calendar/module.hpp"
#include "shell/module.hpp"
#include "sync/module.hpp"
#include "updates/module.hpp"
#include "tray/module.hpp"
#include "rag/module.hpp"
#include "knowledge/module.hpp"
#include "translation/module.hpp"
#include "rt_translate/module.hpp"
#include "voice_dictionary/module.hpp"
#include "type_mode/module.hpp"
#include "tags/module.hpp"
#include "exports/module.hpp"
#include "imports/module.hpp"
#include "team_share/module.hpp"
#include "share/module.hpp"
#include "team_automation/module.hpp"
#include "team_domains/module.hpp"
#include "workspace/module.hpp"
#include "llm/module.hpp"
#include "weekly_digest/module.hpp"
#include "automation/module.hpp"
#include "integrations/module.hpp"
#include "benchmark/module.hpp"
#include "ip_portfolio/module.hpp"
#include "packs/module.hpp"
#include "workflow/module.hpp"
#include "signals/module.hpp"
#include "verticals/module.hpp"
#include "sentinel/module.hpp"
#include "animeip/module.hpp"
#include "sentinel_cloud/module.hpp"

namespace quil::app {

const std::vector<module::Module>& all_modules() {
  static const std::vector<module::Module> modules = {
      audit::descriptor(),
      security::descriptor(),
      action_items::descriptor(),
      detection::descriptor(),
      replacements::descriptor(),
      insights::descriptor(),
      reward::descriptor(),
      meetings::descriptor(),
      // The transcript index and its triggers need the records' segments.
      search::descriptor(),
      library::descriptor(),
      preferences::descriptor(),
      audio::descriptor(),
      templates::descriptor(),
      instructions::descriptor(),
      health::descriptor(),
      asr::descriptor(),
      scheduler::descriptor(),
      diagnostics::descriptor(),
      pipeline::descriptor(),
      auth::descriptor(),
      screen_recorder::descriptor(),
      hotkeys::descriptor(),
      google::descriptor(),
      calendar::descriptor(),
      shell::descriptor(),
      sync::descriptor(),
      updates::descriptor(),
      tray::descriptor(),
      rag::descriptor(),
      knowledge::descriptor(),
      // quil-mcp's copies are made from the meetings, entities and tasks.
      mcp::descriptor(),
      translation::descriptor(),
      rt_translate::descriptor(),
      voice_dictionary::descriptor(),
      type_mode::descriptor(),
      tags::descriptor(),
      exports::descriptor(),
      imports::descriptor(),
      team_share::descriptor(),
      share::descriptor(),
      workspace::descriptor(),
      team_domains::descriptor(),
      llm::descriptor(),
      weekly_digest::descriptor(),
      automation::descriptor(),
      team_automation::descriptor(),
      integrations::descriptor(),
      benchmark::descriptor(),
      ip_portfolio::descriptor(),
      packs::descriptor(),
      workflow::descriptor(),
      signals::descriptor(),
      verticals::descriptor(),
      sentinel::descriptor(),
      animeip::descriptor(),
      sentinel_cloud::descriptor(),
  };
  return modules;
}

}  // namespace quil::app
