#include "verticals/commands.hpp"

#include "command/command.hpp"
#include "db/db.hpp"
#include "security/key_manager.hpp"
#include "util/query_text.hpp"
#include "verticals/anime/anime_vertical.hpp"
#include "verticals/signals_cache.hpp"

namespace quil::verticals {
namespace {

// A copy of the shared key manager; its lock is held only for the copy.
std::optional<security::KeyManager> vertical_keys(CallContext& c) {
  if (auto* state = c.try_state<security::KeyManagerState>()) {
    if (auto held = state->lock()) return **held;
  }
  return std::nullopt;
}

}  // namespace

void register_commands(CommandTable& table) {
  table.when_done("signals_for_title", kSecrets, [](CallContext& c) -> CommandResult {
    const auto title = c.arg<std::string>("title");
    const auto max_age = c.arg<std::optional<int64_t>>("maxAgeSecs");
    if (auto ok = util::check_query_length(title); !ok) return std::unexpected(std::move(ok.error()));
    if (max_age && *max_age < 0) {
      return std::unexpected(CommandError{ErrorKind::InvalidInput, "maxAgeSecs must be 0 or more"});
    }
    const auto keys = vertical_keys(c);
    auto* lane = c.try_state<GatherLane>();
    // Built per call, so a key saved a moment ago is used at once.
    auto vertical = make_anime_vertical(keys ? &*keys : nullptr, lane != nullptr ? lane->lane : nullptr);
    const std::string db_path = (c.paths().app_data / db::kDbFileName).string();
    auto found = cached_external_signals(db_path, *vertical, title, max_age);
    if (!found) return std::unexpected(command_error(found.error()));
    return OrderedJson::parse(signals::signals_json(*found));
  });
}

}  // namespace quil::verticals
