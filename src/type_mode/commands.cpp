#include "type_mode/commands.hpp"

#include <atomic>
#include <optional>
#include <string>

#include "audio/convert.hpp"
#include "audio/virtual_mic.hpp"
#include "command/command.hpp"
#include "db/db.hpp"
#include "nc/enrollment.hpp"
#include "type_mode/dictation_history.hpp"
#include "type_mode/paste_again.hpp"
#include "type_mode/settings.hpp"
#include "type_mode/settings_commands.hpp"
#include "type_mode/voice_enrollment.hpp"
#include "util/log.hpp"

namespace quil::type_mode {
namespace {

template <class E>
CommandResult type_mode_done(std::expected<void, E> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return OrderedJson(nullptr);
}

// A switch with its getter and a setter that logs "<text> {}" with the new
// value: true or false, or the words given as on and off.
void type_mode_switch(CommandTable& table, const char* getter, const char* setter, std::atomic<bool>& value,
                      const char* log_text, const char* on_word = "true", const char* off_word = "false") {
  table.at_once(getter, kLive, [&value](CallContext&) -> CommandResult { return OrderedJson(value.load()); });
  table.at_once(setter, kLive, [&value, log_text, on_word, off_word](CallContext& c) -> CommandResult {
    bool enabled = c.arg<bool>("enabled");
    value.store(enabled);
    util::logger("quil::type_mode")->info(fmt::runtime(log_text), enabled ? on_word : off_word);
    return OrderedJson(nullptr);
  });
}

// The recogniser's mode and language, noise cancellation, and the output's
// style and language.
void register_recogniser_output_commands(CommandTable& table) {
  auto& s = voice_typing_settings();
  table.at_once("get_asr_mode", kLive, [&s](CallContext&) -> CommandResult { return OrderedJson(s.get_asr_mode()); });
  table.at_once("set_asr_mode", kLive,
                [&s](CallContext& c) { return type_mode_done(s.set_asr_mode(c.arg<std::string>("mode"))); });
  table.at_once("get_asr_language", kLive,
                [&s](CallContext&) -> CommandResult { return OrderedJson(s.get_asr_language()); });
  table.at_once("set_asr_language", kLive, [&s](CallContext& c) -> CommandResult {
    s.set_asr_language(c.arg<std::string>("languageCode"));
    return OrderedJson(nullptr);
  });
  table.at_once("get_nc_enabled", kLive, [](CallContext&) -> CommandResult { return OrderedJson(get_nc_enabled()); });
  table.at_once("set_nc_enabled", kStore | kLive, [](CallContext& c) {
    return type_mode_done(set_nc_enabled(c.arg<bool>("enabled"), c.state<db::DbState>("state")));
  });
  table.at_once("get_output_style", kLive,
                [&s](CallContext&) -> CommandResult { return OrderedJson(s.get_output_style()); });
  table.at_once("set_output_style", kLive, [&s](CallContext& c) -> CommandResult {
    s.set_output_style(c.arg<std::string>("style"));
    return OrderedJson(nullptr);
  });
  table.at_once("get_type_mode_style", kLive,
                [&s](CallContext&) -> CommandResult { return OrderedJson(s.get_type_mode_style()); });
  table.at_once("set_type_mode_style", kLive,
                [&s](CallContext& c) { return type_mode_done(s.set_type_mode_style(c.arg<std::string>("style"))); });
  table.at_once("get_voice_typing_mode", kLive,
                [&s](CallContext&) -> CommandResult { return OrderedJson(s.get_voice_typing_mode()); });
  table.at_once("set_voice_typing_mode", kLive,
                [&s](CallContext& c) { return type_mode_done(s.set_voice_typing_mode(c.arg<std::string>("mode"))); });
  table.at_once("get_voice_output_language", kLive,
                [&s](CallContext&) -> CommandResult { return OrderedJson(s.get_voice_output_language()); });
  table.at_once("set_voice_output_language", kLive, [&s](CallContext& c) -> CommandResult {
    s.set_voice_output_language(c.arg<std::string>("language"));
    return OrderedJson(nullptr);
  });
}

// The on-off switches, the virtual microphone and the whisper mode.
void register_voice_switch_commands(CommandTable& table) {
  auto& s = voice_typing_settings();
  type_mode_switch(table, "get_voice_isolation", "set_voice_isolation", nc::voice_isolation_enabled(),
                   "voice isolation set to {}");
  type_mode_switch(table, "get_type_mode_polish", "set_type_mode_polish", s.polish_enabled,
                   "type-mode polish mode set to {}");
  type_mode_switch(table, "get_markdown_enabled", "set_markdown_enabled", s.markdown_enabled, "markdown output: {}",
                   "enabled", "disabled");
  type_mode_switch(table, "get_screen_context", "set_screen_context", s.screen_context_enabled,
                   "screen context set to {}");
  table.at_once("set_virtual_mic_enabled", kLive, [](CallContext& c) -> CommandResult {
    bool enabled = c.arg<bool>("enabled");
    audio::virtual_mic_enabled().store(enabled);
    util::logger("quil::type_mode")->info("virtual microphone IPC set to {}", enabled);
    return OrderedJson(nullptr);
  });
  table.at_once("get_whisper_mode", kLive,
                [&s](CallContext&) -> CommandResult { return OrderedJson(s.whisper_mode()); });
  table.at_once("set_whisper_mode", kLive, [&s](CallContext& c) -> CommandResult {
    bool on = c.arg<bool>("enabled");
    s.set_whisper_mode(on);
    util::logger("quil::type_mode")->info("whisper mode: {} (gain={}x)", on ? "ON" : "OFF", s.whisper_gain());
    return OrderedJson(nullptr);
  });
}

// The voice enrollment, pasting again and the dictation history.
void register_enrollment_history_commands(CommandTable& table) {
  auto& s = voice_typing_settings();
  table.at_once("get_voice_enrolled", kFiles,
                [](CallContext&) -> CommandResult { return OrderedJson(nc::get_voice_enrolled()); });
  table.at_once("delete_voice_enrollment", kFiles, [](CallContext&) -> CommandResult {
    nc::delete_voice_enrollment();
    return OrderedJson(nullptr);
  });
  table.when_done("enroll_voice", kFiles, [](CallContext& c) -> CommandResult {
    return type_mode_done(run_voice_enrollment(c.state<pal::AudioSystem>("audio"), c.arg<uint32_t>("seconds")));
  });

  table.when_done("paste_last_transcript", kNothing, [&s](CallContext& c) -> CommandResult {
    auto pasted = paste_last_transcript(s, c.state<hotkeys::Paster>("paster"));
    if (!pasted) return std::unexpected(std::move(pasted.error()));
    return OrderedJson(std::move(*pasted));
  });

  table.at_once("get_dictation_history", kStore, [](CallContext& c) -> CommandResult {
    auto rows = get_dictation_history(c.arg<std::optional<int64_t>>("limit"), c.state<db::DbState>("state"));
    if (!rows) return std::unexpected(std::move(rows.error()));
    OrderedJson out = OrderedJson::array();
    for (const auto& row : *rows) out.push_back(to_json(row));
    return out;
  });
  table.at_once("get_dictation_stats", kStore, [](CallContext& c) -> CommandResult {
    auto stats = get_dictation_stats(c.state<db::DbState>("state"));
    if (!stats) return std::unexpected(std::move(stats.error()));
    return to_json(*stats);
  });
  table.at_once("delete_dictation", kStore, [](CallContext& c) {
    return type_mode_done(delete_dictation(c.arg<int64_t>("id"), c.state<db::DbState>("state")));
  });
  table.at_once("clear_dictation_history", kStore,
                [](CallContext& c) { return type_mode_done(clear_dictation_history(c.state<db::DbState>("state"))); });
}

}  // namespace

void register_commands(CommandTable& table) {
  register_settings_commands(table);
  register_recogniser_output_commands(table);
  register_voice_switch_commands(table);
  register_enrollment_history_commands(table);
}

}  // namespace quil::type_mode
