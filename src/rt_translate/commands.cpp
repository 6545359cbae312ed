#include "rt_translate/commands.hpp"

#include "rt_translate/subtitles.hpp"

namespace quil::rt_translate {

void register_commands(CommandTable& table) {
  // Start waits for the service (up to its connect time-out), so it runs by
  // itself: no command that reads a secret waits behind it.
  table.when_done("rt_translate_start", kSecrets, [](CallContext& c) -> CommandResult {
    auto [source, target] = c.args<std::string, std::string>("source", "target");
    std::optional<security::KeyManager> manager;
    {
      auto keys = c.state<security::KeyManagerState>().lock();
      if (!keys) return std::unexpected("keychain error: " + keys.error().message());
      manager.emplace(**keys);
    }
    if (auto started = c.state<RtTranslateState>().start(source, target, *manager, c.events()); !started) {
      return std::unexpected(started.error());
    }
    return OrderedJson(nullptr);
  });
  table.at_once("rt_translate_stop", kSecrets, [](CallContext& c) -> CommandResult {
    c.state<RtTranslateState>().stop();
    return OrderedJson(nullptr);
  });
  // A page opened or reloaded mid-session shows it as running; a session
  // the service ended is no longer counted.
  table.at_once("rt_translate_status", kNothing, [](CallContext& c) -> CommandResult {
    const auto languages = c.state<RtTranslateState>().languages();
    OrderedJson status = OrderedJson::object();
    status["active"] = languages.has_value();
    status["source"] = languages ? OrderedJson(languages->source) : OrderedJson(nullptr);
    status["target"] = languages ? OrderedJson(languages->target) : OrderedJson(nullptr);
    return status;
  });
}

}  // namespace quil::rt_translate
