#include "type_mode/paste_again.hpp"

#include <gtest/gtest.h>

namespace quil::type_mode {
namespace {

TEST(PasteLastTranscript, NeedsADictationAndAnswersThePastesError) {
  VoiceTypingSettings settings;
  hotkeys::Paster paster(hotkeys::PasteServices{
      .open_clipboard = []() -> std::expected<std::unique_ptr<pal::Clipboard>, std::string> {
        return std::unexpected("no desktop in this test");
      }});
  EXPECT_EQ(paste_last_transcript(settings, paster).error(), (CommandError{ErrorKind::NotFound, "直前の書き起こしがありません"}));
  settings.set_last_transcript("明日の会議は十時からです。");
  EXPECT_EQ(paste_last_transcript(settings, paster).error(),
            (CommandError{ErrorKind::NotConfigured, "clipboard access failed: no desktop in this test", "unavailable"}));
  EXPECT_EQ(settings.last_transcript(), "明日の会議は十時からです。") << "kept for the next try";
}

}  // namespace
}  // namespace quil::type_mode
