/*
 * Provides the explicit instantiations behind the header's extern declarations, which stop
 * including files from instantiating these classes themselves. The two lists must match: a class
 * declared extern there but not instantiated here can leave unresolved symbols at link time.
 */
#include "platform/base/JSONInstances.h"

#include <type_traits>

// The containers named here must be the document's own, or the copies compiled here would serve nothing.
static_assert(std::is_same_v<nlohmann::json::array_t, std::vector<nlohmann::json>>);
// The comparator is part of the map's type, so naming another one would instantiate an unrelated
// map.
static_assert(
    std::is_same_v<nlohmann::json::object_t,
                   std::map<std::string, nlohmann::json, nlohmann::json::default_object_comparator_t>>);

template class nlohmann::basic_json<>;
template class nlohmann::detail::iter_impl<const nlohmann::json>;
template class nlohmann::detail::serializer<nlohmann::json>;
template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
// The input adapter is a template argument of both lexer and parser, so each input needs its own
// pair, here and in the header.
template class nlohmann::detail::lexer<nlohmann::json,
                                       nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
template class nlohmann::detail::parser<
    nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
template class nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;
template class nlohmann::detail::parser<nlohmann::json,
                                        nlohmann::detail::iterator_input_adapter<const char*>>;
template class nlohmann::detail::lexer<
    nlohmann::json, nlohmann::detail::iterator_input_adapter<std::span<const std::uint8_t>::iterator>>;
template class nlohmann::detail::parser<
    nlohmann::json, nlohmann::detail::iterator_input_adapter<std::span<const std::uint8_t>::iterator>>;
template class std::vector<nlohmann::json>;
template class std::map<std::string, nlohmann::json, nlohmann::json::default_object_comparator_t>;
