// What every action of the marketing pack repeats, so that an action file
// holds only its evidence, its prompts and its report: its parameter
// record, its own store connection, the first provider of its quality
// tier, the cleaning and strict reading of a JSON reply, and the result
// the pages receive. Pure functions and plain values; thread-safe.
//
// An action is a function of the context and its params; marketing_pack.cpp
// holds the table of them (actions.hpp declares them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "llm/code_fences.hpp"
#include "llm/provider.hpp"
#include "packs/action_kit.hpp"
#include "packs/base.hpp"

namespace quil::packs::marketing {

// ---- parameters ------------------------------------------------------------

// The action's parameter record (an object by key or an array in field
// order, as packs::read_params reads it). Failure: InvalidParams
// "expected <shape>: <reader's explanation>", shape being the action's own
// text ("{topic, tone?}", "playbook params").
using packs::read_params;

// ---- the model -------------------------------------------------------------

// The quality tier an action asks for: Standard is tier 0 (Fast), Gold is
// tier 2 (Best). used_tier shows the name.
enum class Tier { Standard, Gold };
std::string_view tier_name(Tier tier);
llm::QualityTier quality_tier(Tier tier);

// What an action answers when its tier has no provider:
//   NoLlmProvider   Llm "no LLM provider"          (blog, trends, campaign)
//   NoStandardTier  ConnectorMissing "no Standard tier LLM" (competitor)
//   NoGoldTier      ConnectorMissing "no Gold tier LLM"     (every Gold action)
enum class WhenNoProvider { NoLlmProvider, NoStandardTier, NoGoldTier };

struct Provider {
  std::shared_ptr<llm::LlmProvider> provider;
  std::string model;  // its model id, read when chosen
};

// The first provider of the tier's chain; never a later one.
std::expected<Provider, PackError> choose_provider(const PackContext& context, Tier tier, WhenNoProvider missing);

// One call of the provider, no retry. Failure: Llm with the provider's
// error unchanged.
std::expected<std::string, PackError> generate(const Provider& provider, std::string_view system,
                                               std::string_view user, uint32_t max_tokens);

// choose_provider then generate: the reply and the model id.
std::expected<ModelAnswer, PackError> ask(const PackContext& context, Tier tier, WhenNoProvider missing,
                                          std::string_view system, std::string_view user, uint32_t max_tokens);

// ---- the reply ---------------------------------------------------------------

using llm::strip_code_fences;

// The first 500 characters (Unicode scalar values) of a cleaned reply, as
// parse failures show it.
inline constexpr size_t kRawExcerptChars = 500;
std::string raw_excerpt(std::string_view cleaned);

// Storage "<prefix>: <explanation>\nraw: <first 500 characters of cleaned>".
// The usual prefix is "LLM JSON parse failed"; some actions say "LLM parse".
inline constexpr std::string_view kJsonParseFailed = "LLM JSON parse failed";
inline constexpr std::string_view kLlmParse = "LLM parse";
PackError parse_failure(std::string_view explanation, std::string_view cleaned,
                        std::string_view prefix = kJsonParseFailed);

// The reply cleaned by strip_code_fences and read strictly as one record
// (unknown keys passed over; a key given twice, a value of another type
// such as 2.5 for a whole number, or anything but white space after the
// value refused). Failure: parse_failure with prefix.
std::expected<nlohmann::json, PackError> read_reply(std::string_view reply, const RecordSchema& schema,
                                                    std::string_view prefix = kJsonParseFailed);
// The same for a reply that is a list of records.
std::expected<nlohmann::json, PackError> read_reply_list(std::string_view reply, const RecordSchema& schema,
                                                         std::string_view prefix = kJsonParseFailed);

// ---- evidence ----------------------------------------------------------------

// A read-only connection of the action's own to the context's store (with
// the field key of the moment), or Storage "open db: <why>".
std::expected<db::Connection, PackError> open_db(const PackContext& context);
// A read-write connection of the action's own to the context's store file,
// which must exist (a missing file is an error, never a new empty store),
// with the store's busy timeout; or Storage "open db: <why>".
std::expected<db::Connection, PackError> open_db_for_writing(const PackContext& context);

// Storage "<step>: <the store's error>" for a step after the open
// ("prepare", "query", "query notes", "insert snapshot").
PackError storage_failure(std::string_view step, const db::DbError& error);

// The "anime-ip" vertical of the context, or ConnectorMissing
// "anime-ip vertical not enabled" when the call did not ask for it.
std::expected<std::shared_ptr<const verticals::Vertical>, PackError> require_anime_vertical(const PackContext& context);

// Outside text for a prompt cut to its first max characters (Unicode
// scalar values), with "…" after a cut; a prompt never carries more of one
// piece of outside text than its action allows.
std::string capped(std::string_view text, size_t max_chars);

// ---- the result ----------------------------------------------------------------

// The report as the pages receive it: data's objects keep their keys in
// name order (nlohmann::json sorts them), the action's fixed cost, the
// tier's name and the model that wrote it.
PackResult make_result(nlohmann::json data, double estimated_cost_jpy, Tier tier, std::string model);

}  // namespace quil::packs::marketing
