// Voice typing's user choices and shared session values. They live in
// memory for the life of the process; only the noise-cancelling switch is
// stored (preference noise_cancellation, read back at start-up). Sessions
// and captures read them when they need them: the recognition mode and the
// noise-cancelling and isolation switches at a session's start, the
// whisper gain on every audio buffer.
//
// The process has one instance (voice_typing_settings()); tests make
// their own. Thread-safe: the switches and the enumerated choices are
// atomics (so they never fail to read), each text value sits behind a lock
// held for one read or one write. A text lock left broken by a failing
// holder makes its getter give the initial value and its setter change
// nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "util/guarded.hpp"

namespace quil::type_mode {

enum class AsrMode : uint8_t { Auto = 0, Cloud = 1, Scribe = 2, Ondevice = 3 };
enum class OutputStyle : uint8_t { Natural = 0, Keigo = 1, FormalKeigo = 2 };
enum class PolishMode : uint8_t { Speed = 0, Balance = 1, Quality = 2 };

std::string_view name_of(AsrMode mode);       // "auto", "cloud", "scribe", "ondevice"
std::string_view name_of(OutputStyle style);  // "natural", "keigo", "formal_keigo"
std::string_view name_of(PolishMode mode);    // "speed", "balance", "quality"

// Where resolve_asr_engine looks for the internet: a host that answers
// TCP on port 443.
struct ReachabilityProbe {
  std::string host = "www.google.com";
  std::string port = "443";
  std::chrono::milliseconds timeout{2000};
};

class VoiceTypingSettings {
 public:
  std::string get_asr_mode();
  // "auto", "cloud", "scribe" or "ondevice", case-sensitive; logs "ASR mode
  // set to: {}". Error: "unknown ASR mode: {}".
  std::expected<void, std::string> set_asr_mode(std::string_view mode);
  // The stored language, "ja" when none.
  std::string get_asr_language();
  void set_asr_language(std::string_view language);  // unchecked
  std::string get_output_style();
  // "keigo", "formal_keigo"; anything else is natural.
  void set_output_style(std::string_view style);
  std::string get_type_mode_style();  // "HandsFree" or "HoldToTalk"
  std::expected<void, std::string> set_type_mode_style(std::string_view style);
  bool hands_free() const { return hands_free_.load(); }
  std::string get_voice_typing_mode();
  PolishMode polish_mode() const { return polish_mode_.load(); }
  std::expected<void, std::string> set_voice_typing_mode(std::string_view mode);
  std::string get_voice_output_language();
  // Trimmed; "" becomes "off".
  void set_voice_output_language(std::string_view language);
  // The translation section of the polish prompt for the current output
  // language (empty when "off").
  std::string translate_rule_fragment();

  // The engine a session uses: ondevice for "ondevice", scribe for "cloud"
  // and "scribe"; "auto" opens a TCP connection to the probe (at most its
  // time-out) and gives scribe when it connects, ondevice otherwise.
  // Blocks: run it on a worker.
  AsrMode resolve_asr_engine(const ReachabilityProbe& probe = {});

  // Whisper gain: 4.0 when on, 1.0 when off. Read on every audio buffer.
  void set_whisper_mode(bool on) { whisper_gain_.store(on ? 4.0f : 1.0f); }
  bool whisper_mode() const { return whisper_gain_.load() > 1.5f; }
  float whisper_gain() const { return whisper_gain_.load(); }

  std::atomic<bool> polish_enabled{true};
  std::atomic<bool> markdown_enabled{false};
  std::atomic<bool> screen_context_enabled{false};
  std::atomic<bool> voice_ask_active{false};

  // The last dictation, for pasting it again. Error of the getter: the
  // broken lock's text.
  std::expected<std::string, std::string> last_transcript();
  void set_last_transcript(std::string text);

 private:
  std::atomic<AsrMode> asr_mode_{AsrMode::Auto};
  util::Guarded<std::optional<std::string>> asr_language_;
  std::atomic<OutputStyle> output_style_{OutputStyle::Natural};
  std::atomic<bool> hands_free_{false};
  std::atomic<PolishMode> polish_mode_{PolishMode::Balance};
  util::Guarded<std::string> output_language_{"off"};
  util::Guarded<std::string> last_transcript_;
  std::atomic<float> whisper_gain_{1.0f};
};

// The process's settings.
VoiceTypingSettings& voice_typing_settings();

// The noise-cancelling switch (shared with meeting recordings): changes it
// at once (log "noise cancellation set to {}"), then stores the preference
// noise_cancellation as "true" or "false". Errors: "nc pref lock: poisoned
// lock: ..." (Storage) when the store's lock is broken (the switch is
// already changed), else the preference write's error (with its kind).
std::expected<void, CommandError> set_nc_enabled(bool enabled, db::DbState& state);
bool get_nc_enabled();

}  // namespace quil::type_mode
