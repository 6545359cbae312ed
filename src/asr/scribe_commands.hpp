// The batch speech service's page commands: whether a key is configured,
// and one WAV file sent to the service with its raw result and timing, for
// checking the key and the service from the settings page. Neither touches
// the meeting store. Both build their client from the secret store per call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "recordings/folders.hpp"
#include "util/json.hpp"

namespace quil::security {
class KeyManager;
}

namespace quil::asr::cmd {

// scribe_has_key: true when the secret store (or ELEVENLABS_API_KEY) holds a key.
CommandResult scribe_has_key(const security::KeyManager& keychain);

// scribe_transcribe_wav: {"text", "language_code", "words_count",
// "elapsed_ms"}. The file is wav_path, or ~/.quil/debug/1_RAW.wav without
// one; it must lie inside the recordings folders or that debug folder once
// links are resolved, so a page cannot have any other file uploaded.
// Errors: "HOME: environment variable not found", "WAV not found: {path}"
// (NotFound), "WAV outside the recordings folders: {path}" and "WAV
// refused: {path}: {why}" (NotPermitted), "read {path}: {error}",
// "ELEVENLABS_API_KEY not configured (~/.quil/secrets.toml or env)"
// (NotConfigured), "scribe: {the client's error}" (its kind). Blocks until
// the service answers.
CommandResult scribe_transcribe_wav(const security::KeyManager& keychain,
                                    const recordings::RecordingFolders& folders, std::optional<std::string> wav_path,
                                    std::optional<std::string> language_hint);

}  // namespace quil::asr::cmd
