// The JSON library's reader and writer, compiled once for the whole program.
//
// nlohmann::json instantiates its parser, lexer and serializer in every
// translation unit that parses or dumps a document, and the compiler then
// builds the same large functions again in every unity batch. Declared
// extern here (the precompiled header and util/json.hpp include this file),
// they are instantiated only in json_instances.cpp; calls still inline where
// the optimiser wants them to.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quil::util::json_instances {

// The inputs the code parses from: a std::string, and a pointer range
// (std::string_view, const char*).
using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using PointerInput = nlohmann::detail::iterator_input_adapter<const char*>;

}  // namespace quil::util::json_instances

extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;
extern template class nlohmann::detail::lexer<nlohmann::json, quil::util::json_instances::StringInput>;
extern template class nlohmann::detail::lexer<nlohmann::json, quil::util::json_instances::PointerInput>;
extern template class nlohmann::detail::lexer<nlohmann::ordered_json, quil::util::json_instances::StringInput>;
extern template class nlohmann::detail::lexer<nlohmann::ordered_json, quil::util::json_instances::PointerInput>;
extern template class nlohmann::detail::parser<nlohmann::json, quil::util::json_instances::StringInput>;
extern template class nlohmann::detail::parser<nlohmann::json, quil::util::json_instances::PointerInput>;
extern template class nlohmann::detail::parser<nlohmann::ordered_json, quil::util::json_instances::StringInput>;
extern template class nlohmann::detail::parser<nlohmann::ordered_json, quil::util::json_instances::PointerInput>;
