// What the business packs' actions share, so that each action is only its
// prompts and its records: one reader for parameter records and model
// replies, the code-fence stripping of replies, the fencing of outside text
// in prompts, the one model call of an action, and the read of a meeting's
// newest notes summary. Pure functions and plain values; thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/code_fences.hpp"
#include "packs/base.hpp"
#include "util/json_reader.hpp"

namespace quil::packs {

// ---- records ----------------------------------------------------------------

// A field's value: text, text or null, whole numbers of a range (u8 0-255,
// u32 0-4294967295, i64), a number held as a 32-bit float, lists of text or
// of u32, any JSON value, a nested record, or a list of records; then a
// whole number of i32, and an i64, a number or a boolean that may be null.
enum class FieldKind {
  Text, OptText, U8, U32, I64, F32, TextList, U32List, Any, Record, RecordList,
  I32, OptI64, OptF64, OptBool
};

// Required: missing fails ("missing field `x`"). Nullable: missing from an
// object reads as null, but an array form must still hold it. Defaulted:
// missing reads as the field's fallback (text_fallback for Text, null for
// OptText), and an array form may leave it off at its end.
enum class Presence { Required, Nullable, Defaulted };

struct RecordSchema;

struct FieldSpec {
  std::string_view key;
  FieldKind kind;
  Presence presence = Presence::Required;
  int64_t fallback = 0;                   // Defaulted numbers
  const RecordSchema* record = nullptr;   // Record, RecordList
  std::string_view text_fallback{};       // Defaulted Text
};

// A record: its name in errors ("struct IntentSignal") and its fields in
// order. It is read from an object (keys matched exactly, unknown keys
// passed over, a key given twice refused: "duplicate field `x`") or from
// an array of its fields in order ("invalid length 1, expected struct X
// with 3 elements"). Numbers outside their range, fractions for whole
// numbers and values of another kind fail ("invalid value: integer `256`,
// expected u8", "invalid type: floating point `3.5`, expected u8").
struct RecordSchema {
  std::string_view name;
  std::span<const FieldSpec> fields;
};

// The record as a JSON object holding every field (absent Nullable fields
// as null, absent Defaulted ones as their fallback); errors end with
// " at line L column C".
util::JsonRead<nlohmann::json> read_record(util::JsonReader& in, const RecordSchema& schema);
// A whole text as one record, or as an array of records; only white space
// may follow.
util::JsonRead<nlohmann::json> read_record_text(std::string_view text, const RecordSchema& schema);
util::JsonRead<nlohmann::json> read_record_list_text(std::string_view text, const RecordSchema& schema);

// An action's parameter record from the action's params. Failure:
// InvalidParams "expected {<keys>}: <reader's message>", expected being
// the "{a, b?}" text of the action; a text field longer than
// kMaxParamChars is refused as check_param_length says.
std::expected<nlohmann::json, PackError> read_params(const nlohmann::json& params, const RecordSchema& schema,
                                                     std::string_view expected);

// ---- model replies -----------------------------------------------------------

// The reply without a surrounding Markdown code fence, as every reader of
// a JSON reply strips it (llm/code_fences.hpp).
using llm::strip_code_fences;

// Storage "<what>: <reader's message>; raw=<first 200 characters of raw>",
// raw being the reply as it came from the model. Shown to the page as a
// service failure.
PackError unreadable_reply(std::string_view what, const util::JsonReadError& error, std::string_view raw);

// ---- prompts ----------------------------------------------------------------

// Outside text (meeting titles and summaries, a received message) goes into
// a prompt only between markers that carry a nonce fresh for the request,
// as in the notes prompts, so instructions hidden in it cannot pose as part
// of the prompt. A prompt that fences anything begins with header().
class PromptFence {
 public:
  PromptFence();  // a fresh nonce from the system's secure random source
  explicit PromptFence(std::string nonce) : nonce_(std::move(nonce)) {}
  // "【セッション設定】..." naming the nonce, ending in a blank line.
  std::string header() const;
  // "<<LABEL_START_NONCE>>\n" content "\n<<LABEL_END_NONCE>>\n"; a copy of
  // the end marker inside content is redacted.
  std::string fence(std::string_view label, std::string_view content) const;
  const std::string& nonce() const { return nonce_; }

 private:
  std::string nonce_;
};

// Bounds on what one prompt carries: a notes summary is cut to its first
// kMaxSummaryChars characters (then "…"); a free-text parameter longer
// than kMaxParamChars characters is refused.
inline constexpr size_t kMaxSummaryChars = 3000;
inline constexpr size_t kMaxParamChars = 20000;
std::string capped_summary(std::string_view summary);
// InvalidParams "<key> is longer than 20000 characters".
std::expected<void, PackError> check_param_length(std::string_view key, std::string_view value);

// ---- the model call ----------------------------------------------------------

struct ModelAnswer {
  std::string text;
  std::string model;  // the provider's model id, read before the call
};

// One call of the first provider of quality tier 0, with the output cap;
// no retry and no other provider. Errors: Llm "no LLM provider" for an
// empty chain, Llm with the provider's error.
std::expected<ModelAnswer, PackError> ask_model(const PackContext& context, std::string_view system,
                                                std::string_view user, uint32_t max_tokens);

// data with the cost, "Standard" and the model.
PackResult standard_result(nlohmann::json data, double estimated_cost_jpy, std::string model);

// ---- the store -----------------------------------------------------------------

// The newest notes summary of the meeting, over a read-only connection of
// the call's own that is closed before this returns. Errors: Storage
// "open db: <why>" when the store cannot be opened, and Storage with the
// store's text when an encrypted summary cannot be opened. A failed query,
// no row and a NULL summary are nullopt.
std::expected<std::optional<std::string>, PackError> read_meeting_summary(const PackContext& context,
                                                                          std::string_view meeting_id);

// The summary an action cannot do without: no summary is NotFound
// "<missing_prefix><meeting id>".
std::expected<std::string, PackError> required_meeting_summary(const PackContext& context, std::string_view meeting_id,
                                                               std::string_view missing_prefix);

// The one model call of an action over a meeting's required summary: the
// fence's header, "<heading>\n", the fenced, capped summary, then the
// instruction.
std::expected<ModelAnswer, PackError> ask_over_meeting_summary(const PackContext& context, std::string_view meeting_id,
                                                               std::string_view missing_prefix, std::string_view heading,
                                                               std::string_view instruction, std::string_view system,
                                                               uint32_t max_tokens);

// The prompt block of an optional past meeting: "\n<heading>\n" and the
// fenced, capped summary when meeting_id is a text whose meeting has notes,
// empty otherwise.
std::expected<std::string, PackError> optional_summary_block(const PackContext& context, const nlohmann::json& meeting_id,
                                                             std::string_view heading, const PromptFence& fence);

// The store's read-only connection for the context, or Storage "open db: <why>".
std::expected<db::Connection, PackError> open_pack_store(const PackContext& context);

// Now minus back, as RFC 3339 UTC text with "+00:00" (a fraction only when
// not zero).
std::string window_start(std::chrono::nanoseconds back);

}  // namespace quil::packs
