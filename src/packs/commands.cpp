#include "packs/commands.hpp"

#include <fmt/format.h>

#include "packs/catalogue.hpp"
#include "packs/result_cache.hpp"
#include "security/encryption.hpp"
#include "verticals/anime/anime_vertical.hpp"

namespace quil::packs {
namespace {

OrderedJson texts_of(std::span<const std::string_view> texts) {
  OrderedJson out = OrderedJson::array();
  for (std::string_view text : texts) out.push_back(text);
  return out;
}

// Read-only connections to the runtime's store, with the field key the
// application holds at the moment of each open.
StoreOpener store_opener(CallContext& c, const llm::AppRuntime& runtime) {
  auto* encryption = c.try_state<security::EncryptionState>();
  if (encryption == nullptr) return read_only_opener(runtime.db_path);
  return read_only_opener(runtime.db_path, [encryption](db::Connection& conn) {
    return security::attach_field_key(*encryption, conn);
  });
}

CommandResult run_pack(CallContext& c, std::string_view pack_id) {
  auto& runtime = c.state<llm::AppRuntime>("runtime");
  auto user_id = c.arg<std::string>("userId");
  PackAction action = c.arg_with("action", read_pack_action);
  auto verticals = c.arg<std::optional<std::vector<std::string>>>("verticals").value_or(std::vector<std::string>{});
  const bool bypass = c.arg<std::optional<bool>>("bypassCache").value_or(false);

  const PackContext context = build_context(runtime, user_id, verticals, store_opener(c, runtime));
  const std::unique_ptr<PackBase> pack = make_pack(pack_id);
  const PackAction copy = action;
  PackOutcome outcome = cached_execute(runtime.db_path, user_id, pack_id, action, std::nullopt, bypass,
                                       [&] { return pack->execute(context, copy); });
  if (!outcome) return std::unexpected(CommandError{error_kind(outcome.error()), outcome.error().message()});
  return to_json(*outcome);
}

}  // namespace

PackContext build_context(const llm::AppRuntime& runtime, std::string user_id, const std::vector<std::string>& verticals,
                          StoreOpener open_store) {
  PackContext context;
  for (const std::string& name : verticals) {
    if (name == verticals::kAnimeVerticalName) context.verticals[name] = verticals::make_anime_vertical();
  }
  const std::filesystem::path db_path(runtime.db_path);
  context.data_dir = std::make_shared<const std::filesystem::path>(db_path.has_parent_path() ? db_path.parent_path() : db_path);
  context.user_id = std::move(user_id);
  context.llm = runtime.llm_registry;
  context.db_path = db_path;
  context.open_store = std::move(open_store);
  return context;
}

void register_commands(CommandTable& table) {
  for (const PackInfo& info : pack_catalogue()) {
    const std::string_view id = info.id;
    table.when_done(fmt::format("pack_{}_execute", id), kNothing, [id](CallContext& c) { return run_pack(c, id); });
    table.at_once(fmt::format("pack_{}_actions", id), kNothing,
                  [actions = info.actions](CallContext&) -> CommandResult { return texts_of(actions); });
  }
  table.at_once("pack_available_packs", kNothing, [](CallContext&) -> CommandResult {
    OrderedJson out = OrderedJson::array();
    for (const PackInfo& info : pack_catalogue()) out.push_back(info.id);
    return out;
  });
  table.at_once("pack_available_verticals", kNothing,
                [](CallContext&) -> CommandResult { return texts_of(available_verticals()); });
}

}  // namespace quil::packs
