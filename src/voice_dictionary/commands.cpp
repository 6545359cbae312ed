#include "voice_dictionary/commands.hpp"

#include <string>
#include <vector>

#include "command/command.hpp"
#include "db/db.hpp"
#include "voice_dictionary/dictionary_entries.hpp"
#include "voice_dictionary/voice_formatter.hpp"

namespace quil::voice_dictionary {
namespace {

template <class T, class E>
CommandResult dictionary_answer(std::expected<T, E> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_void_v<T>) {
    return OrderedJson(nullptr);
  } else {
    return OrderedJson(std::move(*result));
  }
}

OrderedJson dictionary_rows_json(const std::vector<DictionaryEntry>& rows) {
  OrderedJson out = OrderedJson::array();
  for (const auto& [reading, term, source] : rows) out.push_back(OrderedJson::array({reading, term, source}));
  return out;
}

}  // namespace

void register_commands(CommandTable& table) {
  table.at_once("format_voice_text", kStore, [](CallContext& c) {
    return dictionary_answer(format_voice_text(c.arg<std::string>("text"), c.state<db::DbState>("state")));
  });
  table.at_once("add_dictionary_entry", kStore, [](CallContext& c) {
    auto [reading, term] = c.args<std::string, std::string>("reading", "term");
    return dictionary_answer(add_dictionary_entry(c.state<db::DbState>("state"), reading, term));
  });
  table.at_once("delete_dictionary_entry", kStore, [](CallContext& c) {
    return dictionary_answer(delete_dictionary_entry(c.state<db::DbState>("state"), c.arg<std::string>("reading")));
  });
  table.at_once("list_dictionary_entries", kStore, [](CallContext& c) -> CommandResult {
    auto rows = list_dictionary_entries(c.state<db::DbState>("state"));
    if (!rows) return std::unexpected(std::move(rows.error()));
    return dictionary_rows_json(*rows);
  });
  table.at_once("add_calendar_names_to_dictionary", kStore, [](CallContext& c) {
    return dictionary_answer(
        add_calendar_names_to_dictionary(c.state<db::DbState>("state"), c.arg<std::vector<std::string>>("names")));
  });
  table.at_once("get_dictionary_suggestions", kNothing, [](CallContext& c) -> CommandResult {
    auto [local, polished] = c.args<std::string, std::string>("localText", "llmText");
    OrderedJson out = OrderedJson::array();
    for (const auto& [l, p] : extract_dictionary_suggestions(local, polished)) out.push_back(OrderedJson::array({l, p}));
    return out;
  });
}

}  // namespace quil::voice_dictionary
