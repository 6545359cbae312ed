#include "type_mode/settings.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "audio/convert.hpp"
#include "preferences/preferences.hpp"
#include "type_mode/transcript.hpp"
#include "util/log.hpp"
#include "util/white_space.hpp"

namespace quil::type_mode {
namespace {

auto settings_log() { return util::logger("quil::type_mode"); }

// Whether a TCP connection to host:port opens within timeout. The socket
// is closed at once; nothing is sent.
bool settings_can_connect(const ReachabilityProbe& probe) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(probe.host.c_str(), probe.port.c_str(), &hints, &found) != 0 || found == nullptr) return false;
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, freeaddrinfo);
  int fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
  if (fd < 0) return false;
  bool open = false;
  if (connect(fd, found->ai_addr, found->ai_addrlen) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(probe.timeout.count())) == 1) {
      int error = 0;
      socklen_t len = sizeof error;
      open = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
  }
  close(fd);
  return open;
}

}  // namespace

std::string_view name_of(AsrMode mode) {
  switch (mode) {
    case AsrMode::Auto: return "auto";
    case AsrMode::Cloud: return "cloud";
    case AsrMode::Scribe: return "scribe";
    case AsrMode::Ondevice: return "ondevice";
  }
  return "auto";
}

std::string_view name_of(OutputStyle style) {
  switch (style) {
    case OutputStyle::Natural: return "natural";
    case OutputStyle::Keigo: return "keigo";
    case OutputStyle::FormalKeigo: return "formal_keigo";
  }
  return "natural";
}

std::string_view name_of(PolishMode mode) {
  switch (mode) {
    case PolishMode::Speed: return "speed";
    case PolishMode::Balance: return "balance";
    case PolishMode::Quality: return "quality";
  }
  return "balance";
}

std::string VoiceTypingSettings::get_asr_mode() { return std::string(name_of(asr_mode_.load())); }

std::expected<void, std::string> VoiceTypingSettings::set_asr_mode(std::string_view mode) {
  for (AsrMode m : {AsrMode::Auto, AsrMode::Cloud, AsrMode::Scribe, AsrMode::Ondevice}) {
    if (name_of(m) != mode) continue;
    asr_mode_.store(m);
    settings_log()->info("ASR mode set to: {}", mode);
    return {};
  }
  return std::unexpected(fmt::format("unknown ASR mode: {}", mode));
}

std::string VoiceTypingSettings::get_asr_language() {
  auto held = asr_language_.lock();
  if (!held || !**held) return "ja";
  return ***held;
}

void VoiceTypingSettings::set_asr_language(std::string_view language) {
  settings_log()->info("ASR language set to: {}", language);
  if (auto held = asr_language_.lock()) **held = std::string(language);
}

std::string VoiceTypingSettings::get_output_style() { return std::string(name_of(output_style_.load())); }

void VoiceTypingSettings::set_output_style(std::string_view style) {
  output_style_.store(style == "formal_keigo" ? OutputStyle::FormalKeigo
                      : style == "keigo"      ? OutputStyle::Keigo
                                              : OutputStyle::Natural);
  settings_log()->info("output style set to: {}", style);
}

std::string VoiceTypingSettings::get_type_mode_style() { return hands_free_.load() ? "HandsFree" : "HoldToTalk"; }

std::expected<void, std::string> VoiceTypingSettings::set_type_mode_style(std::string_view style) {
  if (style != "HandsFree" && style != "HoldToTalk") return std::unexpected(fmt::format("unknown style: {}", style));
  hands_free_.store(style == "HandsFree");
  settings_log()->info("type-mode style set to {}", style);
  return {};
}

std::string VoiceTypingSettings::get_voice_typing_mode() { return std::string(name_of(polish_mode_.load())); }

std::expected<void, std::string> VoiceTypingSettings::set_voice_typing_mode(std::string_view mode) {
  for (PolishMode m : {PolishMode::Speed, PolishMode::Balance, PolishMode::Quality}) {
    if (name_of(m) != mode) continue;
    polish_mode_.store(m);
    settings_log()->info("voice typing mode set to: {}", mode);
    return {};
  }
  return std::unexpected(fmt::format("unknown voice typing mode: {}", mode));
}

std::string VoiceTypingSettings::get_voice_output_language() {
  auto held = output_language_.lock();
  return held ? **held : std::string("off");
}

void VoiceTypingSettings::set_voice_output_language(std::string_view language) {
  std::string value(util::trim_white_space(language));
  if (value.empty()) value = "off";
  if (auto held = output_language_.lock()) **held = value;
  settings_log()->info("voice output language set to '{}'", value);
}

std::string VoiceTypingSettings::translate_rule_fragment() {
  return translate_rule_fragment_for(get_voice_output_language());
}

AsrMode VoiceTypingSettings::resolve_asr_engine(const ReachabilityProbe& probe) {
  switch (asr_mode_.load()) {
    case AsrMode::Ondevice: return AsrMode::Ondevice;
    case AsrMode::Cloud:
    case AsrMode::Scribe: return AsrMode::Scribe;
    case AsrMode::Auto: break;
  }
  if (settings_can_connect(probe)) {
    settings_log()->info("auto ASR: internet available, using Scribe v2");
    return AsrMode::Scribe;
  }
  settings_log()->info("auto ASR: no internet, using on-device (Kotoba-Whisper)");
  return AsrMode::Ondevice;
}

std::expected<std::string, std::string> VoiceTypingSettings::last_transcript() {
  auto held = last_transcript_.lock();
  if (!held) return std::unexpected(held.error().message());
  return **held;
}

void VoiceTypingSettings::set_last_transcript(std::string text) {
  if (auto held = last_transcript_.lock()) **held = std::move(text);
}

VoiceTypingSettings& voice_typing_settings() {
  static VoiceTypingSettings settings;
  return settings;
}

std::expected<void, CommandError> set_nc_enabled(bool enabled, db::DbState& state) {
  audio::nc_enabled().store(enabled);
  settings_log()->info("noise cancellation set to {}", enabled);
  auto conn = state.lock();
  if (!conn) return std::unexpected(CommandError{ErrorKind::Storage, "nc pref lock: " + conn.error().message()});
  if (auto done = preferences::update_single_preference(**conn, "noise_cancellation", enabled ? "true" : "false"); !done) {
    return std::unexpected(done.error());
  }
  return {};
}

bool get_nc_enabled() { return audio::nc_enabled().load(); }

}  // namespace quil::type_mode
