#include "packs/marketing/frame.hpp"

#include <fmt/format.h>

#include <vector>

#include "llm/registry.hpp"
#include "util/utf8.hpp"
#include "verticals/anime/anime_vertical.hpp"

namespace quil::packs::marketing {
namespace {

// Read and write, but never creating the file: an action that writes a
// snapshot must not leave a fresh empty store where the user's was missing.
constexpr int kMarketingWriteNoCreateFlags = db::Connection::kDefaultFlags & ~0x00000004;

}  // namespace

std::string_view tier_name(Tier tier) { return tier == Tier::Gold ? "Gold" : "Standard"; }

llm::QualityTier quality_tier(Tier tier) { return tier == Tier::Gold ? llm::QualityTier::Best : llm::QualityTier::Fast; }

std::expected<Provider, PackError> choose_provider(const PackContext& context, Tier tier, WhenNoProvider missing) {
  std::vector<std::shared_ptr<llm::LlmProvider>> chain;
  if (context.llm) chain = context.llm->chain_for(quality_tier(tier));
  if (chain.empty()) {
    switch (missing) {
      case WhenNoProvider::NoLlmProvider: return std::unexpected(PackError::no_provider());
      case WhenNoProvider::NoStandardTier: return std::unexpected(PackError::connector_missing("no Standard tier LLM"));
      case WhenNoProvider::NoGoldTier: return std::unexpected(PackError::connector_missing("no Gold tier LLM"));
    }
  }
  Provider chosen{chain.front(), {}};
  chosen.model = chosen.provider->model_id();
  return chosen;
}

std::expected<std::string, PackError> generate(const Provider& provider, std::string_view system,
                                               std::string_view user, uint32_t max_tokens) {
  auto text = provider.provider->generate_text(system, user, max_tokens);
  if (!text) return std::unexpected(PackError::from_llm(std::move(text.error())));
  return std::move(*text);
}

std::expected<ModelAnswer, PackError> ask(const PackContext& context, Tier tier, WhenNoProvider missing,
                                          std::string_view system, std::string_view user, uint32_t max_tokens) {
  auto provider = choose_provider(context, tier, missing);
  if (!provider) return std::unexpected(provider.error());
  auto text = generate(*provider, system, user, max_tokens);
  if (!text) return std::unexpected(text.error());
  return ModelAnswer{std::move(*text), std::move(provider->model)};
}

std::string raw_excerpt(std::string_view cleaned) { return util::utf8_truncate(cleaned, kRawExcerptChars); }

PackError parse_failure(std::string_view explanation, std::string_view cleaned, std::string_view prefix) {
  return PackError::storage(fmt::format("{}: {}\nraw: {}", prefix, explanation, raw_excerpt(cleaned)),
                            ErrorKind::ServiceFailed);
}

std::expected<nlohmann::json, PackError> read_reply(std::string_view reply, const RecordSchema& schema,
                                                    std::string_view prefix) {
  const std::string cleaned = strip_code_fences(reply);
  auto record = read_record_text(cleaned, schema);
  if (!record) return std::unexpected(parse_failure(record.error().text, cleaned, prefix));
  return std::move(*record);
}

std::expected<nlohmann::json, PackError> read_reply_list(std::string_view reply, const RecordSchema& schema,
                                                         std::string_view prefix) {
  const std::string cleaned = strip_code_fences(reply);
  auto records = read_record_list_text(cleaned, schema);
  if (!records) return std::unexpected(parse_failure(records.error().text, cleaned, prefix));
  return std::move(*records);
}

std::expected<db::Connection, PackError> open_db(const PackContext& context) { return open_pack_store(context); }

std::expected<db::Connection, PackError> open_db_for_writing(const PackContext& context) {
  auto conn = db::Connection::open(context.db_path.string(), kMarketingWriteNoCreateFlags);
  if (!conn) return std::unexpected(PackError::storage("open db: " + conn.error().message()));
  return std::move(*conn);
}

PackError storage_failure(std::string_view step, const db::DbError& error) {
  return PackError::storage(fmt::format("{}: {}", step, error.message()));
}

std::expected<std::shared_ptr<const verticals::Vertical>, PackError> require_anime_vertical(const PackContext& context) {
  auto vertical = context.vertical(verticals::kAnimeVerticalName);
  if (!vertical) return std::unexpected(PackError::connector_missing("anime-ip vertical not enabled"));
  return vertical;
}

std::string capped(std::string_view text, size_t max_chars) {
  if (util::utf8_length(text) <= max_chars) return std::string(text);
  return util::utf8_truncate(text, max_chars) + "…";
}

PackResult make_result(nlohmann::json data, double estimated_cost_jpy, Tier tier, std::string model) {
  return PackResult{std::move(data), estimated_cost_jpy, std::string(tier_name(tier)), std::move(model)};
}

}  // namespace quil::packs::marketing
