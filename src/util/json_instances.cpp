// The one instantiation of the JSON library's reader and writer
// (util/json_instances.hpp).
#include "util/json_instances.hpp"

template class nlohmann::detail::serializer<nlohmann::json>;
template class nlohmann::detail::serializer<nlohmann::ordered_json>;
template class nlohmann::detail::lexer<nlohmann::json, quil::util::json_instances::StringInput>;
template class nlohmann::detail::lexer<nlohmann::json, quil::util::json_instances::PointerInput>;
template class nlohmann::detail::lexer<nlohmann::ordered_json, quil::util::json_instances::StringInput>;
template class nlohmann::detail::lexer<nlohmann::ordered_json, quil::util::json_instances::PointerInput>;
template class nlohmann::detail::parser<nlohmann::json, quil::util::json_instances::StringInput>;
template class nlohmann::detail::parser<nlohmann::json, quil::util::json_instances::PointerInput>;
template class nlohmann::detail::parser<nlohmann::ordered_json, quil::util::json_instances::StringInput>;
template class nlohmann::detail::parser<nlohmann::ordered_json, quil::util::json_instances::PointerInput>;
template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
template class nlohmann::detail::iter_impl<const nlohmann::json>;
template class nlohmann::detail::iter_impl<const nlohmann::ordered_json>;
template class nlohmann::detail::json_ref<nlohmann::json>;
template class nlohmann::detail::json_ref<nlohmann::ordered_json>;
template class std::vector<nlohmann::json>;
template class std::vector<nlohmann::ordered_json>;
template class std::map<std::string, nlohmann::json, std::less<>>;
template class nlohmann::detail::lexer<nlohmann::json, quil::util::json_instances::StreamInput>;
template class nlohmann::detail::parser<nlohmann::json, quil::util::json_instances::StreamInput>;
template class nlohmann::detail::lexer<nlohmann::ordered_json, quil::util::json_instances::StreamInput>;
template class nlohmann::detail::parser<nlohmann::ordered_json, quil::util::json_instances::StreamInput>;
template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
template class nlohmann::detail::json_sax_dom_parser<nlohmann::ordered_json>;
template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::ordered_json>;
