#pragma once

#include <optional>
#include <ranges>
#include <string_view>
#include <vector>

// An enumeration with raw text values keeps one table from case to text (and whatever else each case
// carries): entries with a `kind` and a `raw` member. These read it both ways.
namespace tess {

template <class Kind> struct RawValueEntry {
    Kind kind;
    std::string_view raw;
};

template <class Table> using RawValueTableKind = decltype(std::ranges::range_value_t<Table>::kind);

// The entry of a case, or null when the table lacks it.
template <class Table>
const std::ranges::range_value_t<Table>* rawValueTableEntry(const Table& table, RawValueTableKind<Table> kind)
{
    for (const auto& entry : table) {
        if (entry.kind == kind)
            return &entry;
    }
    return nullptr;
}

// The case whose raw text is exactly `raw`.
template <class Table>
std::optional<RawValueTableKind<Table>> rawValueTableKind(const Table& table, std::string_view raw)
{
    for (const auto& entry : table) {
        if (entry.raw == raw)
            return entry.kind;
    }
    return std::nullopt;
}

// Every case, in the table's order.
template <class Table> std::vector<RawValueTableKind<Table>> rawValueTableKinds(const Table& table)
{
    std::vector<RawValueTableKind<Table>> kinds;
    for (const auto& entry : table)
        kinds.push_back(entry.kind);
    return kinds;
}

} // namespace tess
