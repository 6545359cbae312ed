#include "type_mode/session_commands.hpp"

#include "command/command.hpp"
#include "hotkeys/paste.hpp"
#include "type_mode/session.hpp"

namespace quil::type_mode {
namespace {

CommandResult session_done(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return OrderedJson(nullptr);
}

CommandResult session_text(std::expected<std::string, std::string> text) {
  if (!text) return std::unexpected(std::move(text.error()));
  return OrderedJson(std::move(*text));
}

}  // namespace

void register_session_commands(CommandTable& table) {
  table.when_done("type_mode_start", kNothing,
                  [](CallContext& c) { return session_done(c.state<VoiceTypingSession>().type_mode_start()); });
  table.when_done("type_mode_stop", kNothing,
                  [](CallContext& c) { return session_text(c.state<VoiceTypingSession>().type_mode_stop()); });
  table.when_done("type_mode_cancel", kNothing,
                  [](CallContext& c) { return session_done(c.state<VoiceTypingSession>().type_mode_cancel()); });
  table.when_done("type_mode_force_reset", kNothing, [](CallContext& c) -> CommandResult {
    c.state<VoiceTypingSession>().type_mode_force_reset();
    return OrderedJson(nullptr);
  });
  table.when_done("voice_ask_start", kNothing, [](CallContext& c) {
    auto* paster = c.try_state<hotkeys::Paster>();
    VoiceTypingSession::SelectionCapture select;
    if (paster != nullptr) {
      select = [paster]() -> std::expected<std::optional<std::string>, std::string> {
        auto selected = paster->get_selected_text();
        if (!selected) return std::unexpected(selected.error().message());
        return *selected;
      };
    }
    return session_done(c.state<VoiceTypingSession>().voice_ask_start(select));
  });
  table.when_done("voice_ask_stop", kNothing,
                  [](CallContext& c) { return session_text(c.state<VoiceTypingSession>().voice_ask_stop()); });
}

}  // namespace quil::type_mode
