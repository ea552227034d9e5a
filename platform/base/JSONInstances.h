#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>

// The JSON library is all templates, and every translation unit that parses or writes a document
// would otherwise compile its own copy of the document type, its parser and its writer, to be thrown
// away by the linker but one. They are compiled once, in JSONInstances.cpp; everything that includes
// this header (the precompiled headers do) uses that copy. The member templates (get, value, the
// converting constructors) are instantiated where they are used, as before.
//
// The parser and lexer are named for the inputs the program parses: a std::string's characters, a
// pointer range (a C string, a std::string_view) and a byte span's (journals, manifests, daemon
// answers). Any other input still instantiates its own.
extern template class nlohmann::basic_json<>;
extern template class nlohmann::detail::iter_impl<const nlohmann::json>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
extern template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
extern template class nlohmann::detail::lexer<
    nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
extern template class nlohmann::detail::parser<
    nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
extern template class nlohmann::detail::lexer<nlohmann::json,
                                              nlohmann::detail::iterator_input_adapter<const char*>>;
extern template class nlohmann::detail::parser<nlohmann::json,
                                               nlohmann::detail::iterator_input_adapter<const char*>>;
extern template class nlohmann::detail::lexer<
    nlohmann::json, nlohmann::detail::iterator_input_adapter<std::span<const std::uint8_t>::iterator>>;
extern template class nlohmann::detail::parser<
    nlohmann::json, nlohmann::detail::iterator_input_adapter<std::span<const std::uint8_t>::iterator>>;
extern template class std::vector<nlohmann::json>;
extern template class std::map<std::string, nlohmann::json, nlohmann::json::default_object_comparator_t>;
