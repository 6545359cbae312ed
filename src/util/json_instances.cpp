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
