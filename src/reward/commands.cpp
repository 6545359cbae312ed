#include "reward/commands.hpp"

#include "command/command.hpp"
#include "reward/rewards.hpp"

namespace quil::reward {
namespace {

template <class T>
CommandResult reward_answer(const std::expected<T, CommandError>& value) {
  if (!value) return std::unexpected(value.error());
  return to_json(*value);
}

template <class T>
CommandResult reward_answer_list(const std::expected<std::vector<T>, CommandError>& values) {
  if (!values) return std::unexpected(values.error());
  OrderedJson out = OrderedJson::array();
  for (const T& value : *values) out.push_back(to_json(value));
  return out;
}

// Visit photos are copies kept here, inside the data folder.
std::filesystem::path visit_photo_dir(const CallContext& c) { return c.paths().app_data / "goshuin_photos"; }

}  // namespace

void register_commands(CommandTable& table) {
  table.at_once("get_companion", kStore, [](CallContext& c) { return reward_answer(get_companion(c.state<db::DbState>())); });
  table.at_once("set_companion_kind", kStore, [](CallContext& c) {
    auto& state = c.state<db::DbState>();
    return reward_answer(set_companion_kind(state, c.arg<std::string>("kind")));
  });
  table.at_once("get_pilgrimage_state", kStore,
                [](CallContext& c) { return reward_answer(get_pilgrimage_state(c.state<db::DbState>())); });
  table.at_once("get_shrines", kStore, [](CallContext& c) { return reward_answer_list(get_shrines(c.state<db::DbState>())); });
  table.at_once("get_goshuin", kStore, [](CallContext& c) { return reward_answer_list(get_goshuin(c.state<db::DbState>())); });
  table.at_once("set_goshuin_photo", kStore | kFiles, [](CallContext& c) -> CommandResult {
    auto& state = c.state<db::DbState>();
    auto [shrine_id, photo] = c.args<std::string, std::string>("shrineId", "photoPath");
    if (auto set = set_goshuin_photo(state, visit_photo_dir(c), shrine_id, photo); !set) return std::unexpected(set.error());
    return OrderedJson(nullptr);
  });
  table.at_once("award_task_completion", kStore, [](CallContext& c) {
    auto& state = c.state<db::DbState>();
    return reward_answer(award_task_completion(state, c.arg<std::string>("actionItemId")));
  });
}

}  // namespace quil::reward
