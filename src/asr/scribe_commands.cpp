#include "asr/scribe_commands.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "asr/scribe.hpp"
#include "security/key_manager.hpp"

namespace quil::asr::cmd {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> debug_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr) return std::nullopt;
  return fs::path(home) / ".quil" / "debug";
}

// A debug folder that is a link (or lies behind one in ~/.quil) could be
// pointed at any folder of the system, whose files would then be sent.
bool is_linked(const fs::path& folder) {
  std::error_code ec;
  for (const fs::path& part : {folder, folder.parent_path()}) {
    if (fs::is_symlink(fs::symlink_status(part, ec))) return true;
  }
  return false;
}

bool lies_under(const fs::path& file, const fs::path& folder) {
  std::error_code ec;
  fs::path root = fs::canonical(folder, ec);
  if (ec) return false;
  auto [end, _] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
  return end == root.end() && file != root;
}

// Whether the path as given is, or passes through, a symbolic link below
// the folder it lies in: each name from the file up to the folder itself
// (reached by its own spelling or as the same folder) must not be a link.
// A link that points back into the folder is refused too: the name sent is
// then not the file the folder holds under that name.
bool wav_passes_through_link(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  const fs::path given = fs::absolute(path, ec).lexically_normal();
  const fs::path root = fs::absolute(folder, ec).lexically_normal();
  for (fs::path at = given; !at.empty() && at != at.parent_path(); at = at.parent_path()) {
    if (at == root) return false;
    if (fs::is_symlink(fs::symlink_status(at, ec))) return true;
    if (fs::equivalent(at, root, ec)) return false;
  }
  return true;  // never reached the folder: not below it as given
}

}  // namespace

CommandResult scribe_has_key(const security::KeyManager& keychain) {
  return OrderedJson(ScribeClient::from_secret_store(keychain).has_value());
}

CommandResult scribe_transcribe_wav(const security::KeyManager& keychain,
                                    const recordings::RecordingFolders& folders, std::optional<std::string> wav_path,
                                    std::optional<std::string> language_hint) {
  fs::path path;
  if (wav_path) {
    path = *wav_path;
  } else {
    auto debug = debug_folder();
    if (!debug) return std::unexpected("HOME: environment variable not found");
    path = *debug / "1_RAW.wav";
  }
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) return std::unexpected(CommandError{ErrorKind::NotFound, "WAV not found: " + path.string()});
  // Resolve links first, then insist on our own folders: the file goes to a
  // third party.
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::unexpected(CommandError{ErrorKind::NotFound, "WAV not found: " + path.string()});
  auto debug = debug_folder();
  std::optional<fs::path> folder;
  if (folders.resolved() && lies_under(real, folders.recordings_dir())) {
    folder = folders.recordings_dir();
  } else if (debug && !is_linked(*debug) && lies_under(real, *debug)) {
    folder = *debug;
  }
  if (!folder || !fs::is_regular_file(real, ec)) {
    return std::unexpected(CommandError{ErrorKind::NotPermitted, "WAV outside the recordings folders: " + path.string()});
  }
  if (wav_passes_through_link(path, *folder)) {
    return std::unexpected(
        CommandError{ErrorKind::NotPermitted, "WAV refused: " + path.string() + ": a symbolic link is not followed"});
  }
  // A hard link in either folder may name a file from anywhere.
  if (fs::hard_link_count(real, ec) != 1) {
    return std::unexpected(CommandError{ErrorKind::NotPermitted,
                                        "WAV refused: " + path.string() + ": " + std::string(recordings::kMoreThanOneLink)});
  }
  if (std::ifstream probe(real, std::ios::binary); !probe) {
    return std::unexpected(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
  }
  auto client = ScribeClient::from_secret_store(keychain);
  if (!client) {
    return std::unexpected(
        CommandError{ErrorKind::NotConfigured, "ELEVENLABS_API_KEY not configured (~/.quil/secrets.toml or env)"});
  }

  auto started = std::chrono::steady_clock::now();
  auto reply = client->transcribe_wav_file(real, std::nullopt, std::move(language_hint));
  if (!reply) return std::unexpected(CommandError{error_kind(reply.error()), "scribe: " + reply.error().message()});
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  OrderedJson out = OrderedJson::object();
  out["text"] = reply->text;
  out["language_code"] = or_null(reply->language_code);
  out["words_count"] = reply->words.size();
  out["elapsed_ms"] = static_cast<uint64_t>(elapsed.count());
  return out;
}

}  // namespace quil::asr::cmd
