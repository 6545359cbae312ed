// Short Japanese timeline labels for benchmark events written by the
// language model: the events of one title (or all) in batches of 60, one
// request each, the labels gathered by event id and stored together at the
// end in one transaction. A label is kept only for an id that was in the
// batch it answers.
#pragma once

#include <cstdint>
#include "util/error_kind.hpp"
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quil::security {
class KeyManager;
}

namespace quil::benchmark {

inline constexpr size_t kLabelBatchSize = 60;

// The labels' system prompt.
extern const std::string_view kLabelSystemPrompt;

// Labels every event of the title (every event when none is given); the
// number of labels saved. Nothing is written unless every batch succeeded.
// With no events it answers 0 without a key or a request. Errors: those of
// list_events, get_anthropic_key and call_messages_api (the labels set),
// "generate_event_summaries: JSON parse failed: {e}", and those of
// batch_save_summaries. Blocks its thread for the requests.
std::expected<size_t, CommandError> generate_event_summaries(const std::string& db_path,
                                                            const std::optional<std::string>& ip_id,
                                                            const security::KeyManager& keys);

}  // namespace quil::benchmark
