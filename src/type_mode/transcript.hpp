// The running text of a dictation and the guards around its optional
// language-model polish.
//
// TranscriptAccumulator merges the recogniser's provisional and settled
// results: a provisional result replaces the partial text; a settled one
// is appended whole to the committed text. Only when the settled text
// starts by repeating the committed text's last three or more characters
// is that repeat dropped: a shorter overlap is as likely to be speech
// (はは then はい is "はははい"), and losing a real character is worse than
// keeping a doubled one.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "asr/soniox.hpp"

namespace quil::type_mode {

// The shortest repeat at the seam that counts as the service saying the
// same thing twice.
inline constexpr size_t kMinRepeatedOverlap = 3;

// Not thread-safe: the session keeps it behind its own mutex.
class TranscriptAccumulator {
 public:
  using Clock = std::chrono::steady_clock;

  // Empty texts; last_update() is the construction time.
  TranscriptAccumulator();

  // Empties both texts and sets last_update() to now (a session start).
  void reset();

  // Takes one recognition result (its text and final flag): last_update()
  // becomes now; a provisional text replaces partial(); a settled text is
  // appended to committed() (less a repeated seam, see above) and empties
  // partial().
  void update(std::string_view text, bool is_final);
  void update(const asr::TranscriptResult& result) { update(result.text, result.is_final); }

  const std::string& committed() const { return committed_; }
  const std::string& partial() const { return partial_; }
  // committed() followed by partial(): what the user sees and, at the
  // stop, the recognised text.
  std::string live() const { return committed_ + partial_; }
  Clock::time_point last_update() const { return last_update_; }

 private:
  std::string committed_;
  std::string partial_;
  Clock::time_point last_update_;
};

// True when text, trimmed of Unicode white space, has fewer than five
// characters or is exactly one of the noise markers "(noise)", "(crying)",
// "(silence)", "(laughter)", "(効果音)": not worth a language-model call.
bool should_skip_llm(std::string_view text);

// True when the model's answer talks about the request instead of
// returning text: it holds one of the refusal markers ("申し訳",
// "空文字列のみ", "入力されていない", "提供いただ", "処理できる",
// "テキストがない", "コンテンツがありません", "整形対象", "お手伝い").
bool looks_like_hallucination(std::string_view text);

// The prompt section that asks for a translation into language; empty for
// "" and "off". The value is inserted as given.
std::string translate_rule_fragment_for(std::string_view language);

}  // namespace quil::type_mode
