// The fixed texts of the dictation polish and of voice-ask.
#pragma once

#include <string_view>

namespace quil::type_mode {

extern const std::string_view kFormatSystemPrompt;    // the main prompt, 56 lines
extern const std::string_view kLegacyFormatPrompt;    // QUIL_TYPE_MODE_PROMPT=legacy, 13 lines
extern const std::string_view kLlamaFormatPrompt;     // Groq's, 43 lines and a line feed
extern const std::string_view kAppGuidance;           // "{}": the application's name
extern const std::string_view kVoiceAskSystemPrompt;  // 734 bytes

}  // namespace quil::type_mode
