#include "translation/commands.hpp"

#include "translation/manager.hpp"
#include "util/json_fields.hpp"

namespace quil::translation {

void register_commands(CommandTable& table) {
  // Start waits for the service (up to the connect time-out), so it runs by
  // itself: no command that reads a secret, and no second start (which the
  // manager answers at once), waits behind it. The manager orders start and
  // stop.
  table.when_done("translation_start_bidirectional", kSecrets, [](CallContext& c) -> CommandResult {
    StartRequest request;
    request.user_id = c.arg<std::string>("userId");
    request.user_lang = c.arg<std::string>("userLang");
    request.counterpart_lang = c.arg<std::string>("counterpartLang");
    request.source = c.arg_with("listenerSource", parse_listener_source);
    request.target_app = c.arg<std::optional<std::string>>("targetApp");
    auto& manager = c.state<BidirectionalManagerState>().manager;
    auto id = manager.start(request, c.state<security::KeyManagerState>(), c.state<audio::VirtualMicState>(),
                            &c.events());
    if (!id) return std::unexpected(id.error());
    OrderedJson out;
    out["session_id"] = *id;
    return out;
  });
  table.at_once("translation_bidirectional_status", kNothing, [](CallContext& c) -> CommandResult {
    const auto status = c.state<BidirectionalManagerState>().manager.status();
    return QUIL_JSON_FIELDS(status, active, session_id);
  });
  table.at_once("translation_stop_bidirectional", kSecrets, [](CallContext& c) -> CommandResult {
    auto summary = c.state<BidirectionalManagerState>().manager.stop(c.state<audio::VirtualMicState>());
    if (!summary) return std::unexpected(summary.error());
    OrderedJson out;
    out["speaker_session_id"] = summary->speaker;
    out["listener_session_id"] = summary->listener;
    return out;
  });
}

}  // namespace quil::translation
