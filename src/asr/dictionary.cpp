#include "asr/dictionary.hpp"

#include "util/json_fields.hpp"

namespace quil::asr {

OrderedJson to_json(const DictionaryTerm& term) {
  return QUIL_JSON_FIELDS(term, id, user_id, term, reading, context, source, created_at);
}

namespace cmd {

CommandResult add_dictionary_term(db::DbState& state, std::string term, std::optional<std::string> reading,
                                  std::optional<std::string> context) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  auto id = insert_term(**held, DictionaryTerm{.term = std::move(term), .reading = std::move(reading),
                                               .context = std::move(context)});
  if (!id) return std::unexpected(id.error());
  return OrderedJson(*id);
}

CommandResult get_dictionary_terms(db::DbState& state) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  auto terms = get_terms(**held, std::nullopt);
  if (!terms) return std::unexpected(terms.error());
  OrderedJson out = OrderedJson::array();
  for (const auto& t : *terms) out.push_back(to_json(t));
  return out;
}

CommandResult remove_dictionary_term(db::DbState& state, int64_t id) {
  auto held = state.lock();
  if (!held) return std::unexpected(db::lock_error(held.error()));
  if (auto deleted = delete_term(**held, id); !deleted) return std::unexpected(deleted.error());
  return OrderedJson(nullptr);
}

}  // namespace cmd
}  // namespace quil::asr
