// The JSON library's reader and writer, compiled once for the whole program.
//
// nlohmann::json instantiates its parser, lexer and serializer in every
// translation unit that parses or dumps a document, and the compiler then
// builds the same large functions again in every unity batch. Declared
// extern here (the precompiled header and util/json.hpp include this file),
// they are instantiated only in json_instances.cpp; calls still inline where
// the optimiser wants them to. The same holds for the document types
// themselves (json and ordered_json with their members, const iterators,
// arrays and objects), the stream parser and the tree builders behind
// parse(): each test batch built about two thousand of their functions.
// Member templates (get<T>, at<const char(&)[N]>, the converting
// constructors) still instantiate where they are used.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quil::util::json_instances {

// The inputs the code parses from: a std::string, and a pointer range
// (std::string_view, const char*).
using StringInput = nlohmann::detail::iterator_input_adapter<std::string::const_iterator>;
using PointerInput = nlohmann::detail::iterator_input_adapter<const char*>;
using StreamInput = nlohmann::detail::input_stream_adapter;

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
extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::iter_impl<const nlohmann::json>;
extern template class nlohmann::detail::iter_impl<const nlohmann::ordered_json>;
extern template class nlohmann::detail::json_ref<nlohmann::json>;
extern template class nlohmann::detail::json_ref<nlohmann::ordered_json>;
extern template class std::vector<nlohmann::json>;
extern template class std::vector<nlohmann::ordered_json>;
extern template class std::map<std::string, nlohmann::json, std::less<>>;
extern template class nlohmann::detail::lexer<nlohmann::json, quil::util::json_instances::StreamInput>;
extern template class nlohmann::detail::parser<nlohmann::json, quil::util::json_instances::StreamInput>;
extern template class nlohmann::detail::lexer<nlohmann::ordered_json, quil::util::json_instances::StreamInput>;
extern template class nlohmann::detail::parser<nlohmann::ordered_json, quil::util::json_instances::StreamInput>;
extern template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>;
