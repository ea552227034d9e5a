#include "renterd/livestate/RenterdContractCapacityCache.h"

#include "core/TessellariumSettingsProviding.h"

#include "renterd/records/RenterdWireCoding.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace tess {

namespace {

// Dates are seconds since 2001-01-01 00:00:00 UTC, with a fraction.
constexpr double kReferenceDateUnixSeconds = 978'307'200.0;

std::chrono::system_clock::time_point dateFrom(const nlohmann::json& value, const std::string& path)
{
    const double seconds = wire::asDouble(value, path);
    // Bounded so that the clock's nanoseconds cannot overflow.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e9)
        throw RenterdDecodingError(RenterdDecodingError::Kind::outOfRange, path);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(seconds + kReferenceDateUnixSeconds)));
}

double secondsSinceReferenceDate(std::chrono::system_clock::time_point date)
{
    return std::chrono::duration<double>(date.time_since_epoch()).count() - kReferenceDateUnixSeconds;
}

} // namespace

std::string RenterdContractCapacityCache::encode() const
{
    auto entries = nlohmann::json::object();
    for (const auto& [contractID, entry] : entriesByContractID) {
        nlohmann::json record = {{"capacityBytes", entry.capacityBytes}};
        if (entry.verifiedAt)
            record["verifiedAt"] = secondsSinceReferenceDate(*entry.verifiedAt);
        if (entry.lastAttemptAt)
            record["lastAttemptAt"] = secondsSinceReferenceDate(*entry.lastAttemptAt);
        entries[contractID] = std::move(record);
    }
    return nlohmann::json{{"entriesByContractID", std::move(entries)}, {"version", version}}.dump();
}

RenterdContractCapacityCache RenterdContractCapacityCache::decode(std::string_view json)
{
    const auto document = wire::parse(json);
    const wire::ObjectReader object(document, "");
    RenterdContractCapacityCache cache;
    cache.version = object.requiredInt64("version");
    const auto entriesPath = object.pathOf("entriesByContractID");
    const auto& entries = object.required("entriesByContractID");
    if (!entries.is_object())
        throw RenterdDecodingError(RenterdDecodingError::Kind::wrongType, entriesPath);
    for (const auto& [contractID, value] : entries.items()) {
        const wire::ObjectReader record(value, wire::join(entriesPath, contractID));
        RenterdContractCapacityCacheEntry entry;
        entry.capacityBytes = record.requiredUInt64("capacityBytes");
        entry.verifiedAt = record.optionalWith<std::chrono::system_clock::time_point>("verifiedAt", dateFrom);
        entry.lastAttemptAt =
            record.optionalWith<std::chrono::system_clock::time_point>("lastAttemptAt", dateFrom);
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
