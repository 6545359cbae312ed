// The marketing action "overseas_sentiment_research": how audiences
// outside Japan talk about one title. Every outside signal the anime
// vertical finds now goes to the model (fenced as outside text, capped in
// length), which reports sentiment overall and per language region,
// themes, quotes and recommendations. The action fills in the topic, the
// distinct sources and the number of signals itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "packs/base.hpp"
#include "packs/marketing/actions.hpp"

namespace quil::packs::marketing {

// The signals text reaches the model cut to this many characters (Unicode
// scalar values), " ... [truncated]" marking a cut.
inline constexpr size_t kMaxSentimentSignalChars = 60000;
std::string capped_signals_text(std::string_view text);


}  // namespace quil::packs::marketing
