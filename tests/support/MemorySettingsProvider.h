/*
 * Answers typed settings reads from a public in-memory map, each read starting from what object()
 * finds. The numeric reads form a chain: boolean() takes a stored Boolean and doubleValue() a
 * stored real, and both otherwise fall back on integer(), which ends in 0. Writes and removals
 * edit the same map unless refuseWrites is set, and synchronize() then returns false.
 */
#pragma once

#include "core/TessellariumSettingsProviding.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tess::test {

// Settings held in memory with the conversions of the settings interface. `refuseWrites` makes every
// write and removal a silent no-op, as the settings store behaves under an owner-mutation freeze.
class MemorySettingsProvider final : public TessellariumSettingsProviding {
public:
    std::map<std::string, plist::Value> values;
    bool refuseWrites = false;

    std::optional<plist::Value> object(const std::string& key) override
    {
        const auto found = values.find(key);
        return found == values.end() ? std::nullopt : std::optional<plist::Value>(found->second);
    }
    std::optional<std::string> string(const std::string& key) override
    {
        const auto value = object(key);
        return value && value->asString() ? std::optional<std::string>(*value->asString()) : std::nullopt;
    }
    std::optional<std::vector<std::string>> stringArray(const std::string& key) override
    {
        const auto value = object(key);
        if (!value || !value->asArray())
            return std::nullopt;
        std::vector<std::string> texts;
        for (const auto& item : *value->asArray()) {
            // A mixed array gives nullopt as a whole, so a caller never gets a list with elements
            // silently left out.
            if (!item.asString())
                return std::nullopt;
            texts.push_back(*item.asString());
        }
        return texts;
    }
    std::optional<plist::Data> data(const std::string& key) override
    {
        const auto value = object(key);
        return value && value->asData() ? std::optional<plist::Data>(*value->asData()) : std::nullopt;
    }
    bool boolean(const std::string& key) override
    {
        const auto value = object(key);
        // A stored Boolean must be taken here, because integer() reads it as 0. Other values go
        // through integer(), which truncates a real first: 0.5 becomes 0 and reads as false, 1.5
        // becomes 1 and reads as true.
        return value && value->asBool() ? *value->asBool() : integer(key) != 0;
    }
    std::int64_t integer(const std::string& key) override
    {
        const auto value = object(key);
        if (value && value->asInteger())
            return *value->asInteger();
        if (value && value->asReal())
            return static_cast<std::int64_t>(*value->asReal());
        return 0;
    }
    double doubleValue(const std::string& key) override
    {
        const auto value = object(key);
        if (value && value->asReal())
            return *value->asReal();
        // A stored integer 3 gives 3.0; absent keys and other types, Booleans included, give 0.0.
        return static_cast<double>(integer(key));
    }
    void setValue(const std::optional<plist::Value>& value, const std::string& key) override
    {
        if (refuseWrites)
            return;
        // Storing replaces an earlier value whatever its type was; an empty optional erases the
        // key.
        if (value)
            values.insert_or_assign(key, *value);
        else
            values.erase(key);
    }
    void removeValue(const std::string& key) override
    {
        if (!refuseWrites)
            values.erase(key);
    }
    bool synchronize() override { return !refuseWrites; }
};

} // namespace tess::test
