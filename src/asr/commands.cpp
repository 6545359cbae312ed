#include "asr/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "asr/benchmark.hpp"
#include "asr/dictionary.hpp"
#include "asr/scribe_commands.hpp"
#include "command/command.hpp"
#include "db/db.hpp"
#include "security/key_manager.hpp"

namespace quil::asr {
namespace {

// A handle on the shared secret store; the process's own when the managed
// one's lock is broken, since reading a key does not need that lock.
security::KeyManager keychain_of(CallContext& c) {
  auto held = c.state<security::KeyManagerState>("keychain").lock();
  if (!held) return security::KeyManager(pal::libsecret_secret_store(), std::make_shared<security::SecretCache>());
  return **held;
}

// On-device recognition is not in this build: what needs it is no work of
// this version.
CommandError on_device_unavailable() { return CommandError{ErrorKind::UnknownCommand, std::string(kOnDeviceUnavailable)}; }

recordings::RecordingFolders folders_of(const CallContext& c) {
  const auto& dir = c.paths().app_data;
  return dir.empty() ? recordings::RecordingFolders() : recordings::RecordingFolders(dir);
}

}  // namespace

void register_commands(CommandTable& table) {
  table.when_done("scribe_has_key", kSecrets, [](CallContext& c) { return cmd::scribe_has_key(keychain_of(c)); });
  table.when_done("scribe_transcribe_wav", kSecrets | kFiles, [](CallContext& c) {
    auto [wav_path, language_hint] = c.args<std::optional<std::string>, std::optional<std::string>>("wavPath", "languageHint");
    return cmd::scribe_transcribe_wav(keychain_of(c), folders_of(c), std::move(wav_path), std::move(language_hint));
  });

  table.at_once("asr_transcribe", kNothing, [](CallContext& c) -> CommandResult {
    (void)c.args<std::vector<int16_t>, uint32_t>("audio", "sampleRate");
    return std::unexpected(on_device_unavailable());
  });
  table.at_once("asr_download_model", kNothing,
                [](CallContext&) -> CommandResult { return std::unexpected(on_device_unavailable()); });
  table.at_once("asr_model_available", kNothing, [](CallContext&) -> CommandResult { return OrderedJson(false); });
  table.when_done("asr_recommended_mode", kNothing, [](CallContext&) -> CommandResult {
    return OrderedJson(json_name(auto_benchmark().recommended_mode));
  });
  table.when_done("asr_benchmark", kNothing, [](CallContext&) -> CommandResult { return to_json(auto_benchmark()); });

  table.at_once("add_dictionary_term", kStore, [](CallContext& c) {
    auto& state = c.state<db::DbState>("state");
    auto [term, reading, context] =
        c.args<std::string, std::optional<std::string>, std::optional<std::string>>("term", "reading", "context");
    return cmd::add_dictionary_term(state, std::move(term), std::move(reading), std::move(context));
  });
  table.at_once("get_dictionary_terms", kStore,
                [](CallContext& c) { return cmd::get_dictionary_terms(c.state<db::DbState>("state")); });
  table.at_once("remove_dictionary_term", kStore, [](CallContext& c) {
    auto& state = c.state<db::DbState>("state");
    return cmd::remove_dictionary_term(state, c.arg<int64_t>("id"));
  });
}

}  // namespace quil::asr
