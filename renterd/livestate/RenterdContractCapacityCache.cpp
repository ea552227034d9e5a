#include "renterd/livestate/RenterdContractCapacityCache.h"

#include "core/TessellariumSettingsProviding.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <stdexcept>

namespace tess {

namespace {

// Dates are seconds since 2001-01-01 00:00:00 UTC, with a fraction.
constexpr double kReferenceDateUnixSeconds = 978'307'200.0;

std::chrono::system_clock::time_point dateFrom(const nlohmann::json& value)
{
    if (!value.is_number())
        throw std::invalid_argument("A contract capacity date is not a number.");
    const double seconds = value.get<double>();
    // Bounded so that the clock's nanoseconds cannot overflow.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e9)
        throw std::invalid_argument("A contract capacity date is out of range.");
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(seconds + kReferenceDateUnixSeconds)));
}

} // namespace

RenterdContractCapacityCache RenterdContractCapacityCache::decode(std::string_view json)
{
    const auto document = nlohmann::json::parse(json, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        throw std::invalid_argument("The contract capacity cache is not a JSON object.");
    RenterdContractCapacityCache cache;
    const auto version = document.find("version");
    if (version == document.end() || !version->is_number_integer())
        throw std::invalid_argument("The contract capacity cache has no version.");
    cache.version = version->get<std::int64_t>();
    const auto entries = document.find("entriesByContractID");
    if (entries == document.end() || !entries->is_object())
        throw std::invalid_argument("The contract capacity cache has no entries.");
    for (const auto& [contractID, value] : entries->items()) {
        if (!value.is_object())
            throw std::invalid_argument("A contract capacity entry is not an object.");
        const auto capacity = value.find("capacityBytes");
        if (capacity == value.end() || !capacity->is_number_unsigned())
            throw std::invalid_argument("A contract capacity entry has no capacity.");
        RenterdContractCapacityCacheEntry entry;
        entry.capacityBytes = capacity->get<std::uint64_t>();
        if (const auto verified = value.find("verifiedAt"); verified != value.end() && !verified->is_null())
            entry.verifiedAt = dateFrom(*verified);
        if (const auto attempted = value.find("lastAttemptAt");
            attempted != value.end() && !attempted->is_null())
            entry.lastAttemptAt = dateFrom(*attempted);
        cache.entriesByContractID.emplace(contractID, entry);
    }
    return cache;
}

RenterdContractCapacityCache RenterdContractCapacityCache::loadSaved(TessellariumSettingsProviding& settings)
{
    const auto data = settings.data(kRenterdContractCapacityCacheSettingsKey);
    if (!data)
        return empty();
    try {
        auto cache = decode(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
        if (cache.version != kVersion)
            return empty();
        cache.normalizeEntries();
        return cache;
    } catch (const std::exception&) {
        return empty();
    }
}

bool RenterdContractCapacityCache::normalizeEntries()
{
    bool changed = false;
    for (auto& [contractID, entry] : entriesByContractID) {
        if (!entry.verifiedAt && entry.lastAttemptAt) {
            entry.lastAttemptAt.reset();
            changed = true;
        }
    }
    return changed;
}

} // namespace tess
