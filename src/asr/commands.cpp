#include "asr/commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "asr/benchmark.hpp"
#include "asr/dictionary.hpp"
#include "asr/scribe_commands.hpp"
#include "db/db.hpp"
#include "security/keychain.hpp"
#include "shell/core.hpp"

namespace quil::asr {
namespace {

using shell::CallContext;

// A handle on the shared secret store; the process's own when the managed
// one's lock is broken, since reading a key does not need that lock.
security::KeychainManager keychain_of(CallContext& c) {
  auto held = c.state<security::KeychainState>("keychain").lock();
  if (!held) return security::KeychainManager();
  return **held;
}

recordings::RecordingFolders folders_of(const shell::App& app) {
  const auto& dir = app.paths().app_data;
  return dir.empty() ? recordings::RecordingFolders() : recordings::RecordingFolders(dir);
}

}  // namespace

void register_commands(shell::CommandTable& table) {
  table.when_done("scribe_has_key", [](CallContext& c) { return cmd::scribe_has_key(keychain_of(c)); });
  table.when_done("scribe_transcribe_wav", [](CallContext& c) {
    auto [wav_path, language_hint] = c.args<std::optional<std::string>, std::optional<std::string>>("wavPath", "languageHint");
    return cmd::scribe_transcribe_wav(keychain_of(c), folders_of(c.app()), std::move(wav_path), std::move(language_hint));
  });

  table.at_once("asr_transcribe", [](CallContext& c) -> CommandResult {
    (void)c.args<std::vector<int16_t>, uint32_t>("audio", "sampleRate");
    return std::unexpected(std::string(kOnDeviceUnavailable));
  });
  table.at_once("asr_download_model",
                [](CallContext&) -> CommandResult { return std::unexpected(std::string(kOnDeviceUnavailable)); });
  table.at_once("asr_model_available", [](CallContext&) -> CommandResult { return OrderedJson(false); });
  table.when_done("asr_recommended_mode", [](CallContext&) -> CommandResult {
    return OrderedJson(json_name(auto_benchmark().recommended_mode));
  });
  table.when_done("asr_benchmark", [](CallContext&) -> CommandResult { return to_json(auto_benchmark()); });

  table.at_once("add_dictionary_term", [](CallContext& c) {
    auto& state = c.state<db::DbState>("state");
    auto [term, reading, context] =
        c.args<std::string, std::optional<std::string>, std::optional<std::string>>("term", "reading", "context");
    return cmd::add_dictionary_term(state, std::move(term), std::move(reading), std::move(context));
  });
  table.at_once("get_dictionary_terms",
                [](CallContext& c) { return cmd::get_dictionary_terms(c.state<db::DbState>("state")); });
  table.at_once("remove_dictionary_term", [](CallContext& c) {
    auto& state = c.state<db::DbState>("state");
    return cmd::remove_dictionary_term(state, c.arg<int64_t>("id"));
  });
}

}  // namespace quil::asr
