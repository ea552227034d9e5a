/*
 * Serves typed settings reads from one public map of plist values. Text, list and data reads copy
 * the entry through object() and give nullopt when it is absent or of another type, while
 * boolean(), integer() and doubleValue() share number(), so they start from the same numeric
 * reading. Writes and removals change that same map and show in the next read.
 */
#pragma once

#include "core/TessellariumSettingsProviding.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tess::test {

// Settings held in memory, read with the same conversions as user defaults: numbers and Booleans
// convert into one another, anything else reads as false or 0. `refuseWrites` makes every write and
// removal a silent no-op, as the settings store behaves under an owner-mutation freeze.
class MemorySettings final : public TessellariumSettingsProviding {
public:
    // Open to direct edits, which refuseWrites does not stop, so entries can still be seeded while
    // writes are refused.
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
        std::vector<std::string> strings;
        for (const auto& element : *value->asArray()) {
            // One element that is not a string voids the whole list instead of being dropped; an
            // empty array still gives an empty list, not nullopt.
            if (!element.asString())
                return std::nullopt;
            strings.push_back(*element.asString());
        }
        return strings;
    }
    std::optional<plist::Data> data(const std::string& key) override
    {
        const auto value = object(key);
        return value && value->asData() ? std::optional<plist::Data>(*value->asData()) : std::nullopt;
    }
    bool boolean(const std::string& key) override { return number(key) != 0; }
    // The cast drops the fraction: a stored 2.9 gives 2. boolean() compares before any cast, so
    // 0.5 reads as true there and as 0 here.
    std::int64_t integer(const std::string& key) override { return static_cast<std::int64_t>(number(key)); }
    double doubleValue(const std::string& key) override { return number(key); }
    void setValue(const std::optional<plist::Value>& value, const std::string& key) override
    {
        if (refuseWrites)
            return;
        // An empty optional removes the key, so a later object() gives nullopt for it.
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
    // The one call that reports a refusal, since setValue and removeValue return nothing.
    bool synchronize() override { return !refuseWrites; }

private:
    double number(const std::string& key) const
    {
        const auto found = values.find(key);
        if (found == values.end())
            return 0;
        const auto& value = found->second;
        if (const auto* flag = value.asBool())
            return *flag ? 1 : 0;
        if (const auto* integer = value.asInteger())
            return static_cast<double>(*integer);
        if (const auto* real = value.asReal())
            return *real;
        return 0;
    }
};

} // namespace tess::test
