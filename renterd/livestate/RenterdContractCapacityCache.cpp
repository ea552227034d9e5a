/*
 * Keeps a map from contract ID to paid capacity and turns it into JSON bytes in the settings and
 * back. loadSaved decodes and normalises a saved copy, syncWithActiveContracts then fits the map
 * to a contract list, and the const queries read capacities and due verifications from it. Changes
 * live in memory until save is called. Capacities only grow while a contract stays listed.
 */
#include "renterd/livestate/RenterdContractCapacityCache.h"

#include "core/TessellariumSettingsProviding.h"

#include "renterd/records/RenterdContractRecords.h"
#include "renterd/records/RenterdWireCoding.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace tess {

namespace {

// Dates are seconds since 2001-01-01 00:00:00 UTC, with a fraction.
constexpr double kReferenceDateUnixSeconds = 978'307'200.0;

// Shifts the stored count to the Unix epoch, so 0 becomes second 978307200. The cast drops any
// fraction finer than the clock's tick.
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

// A double holds a present-day count to a fraction of a microsecond, so a date read back may
// differ slightly from the one written.
double secondsSinceReferenceDate(std::chrono::system_clock::time_point date)
{
    return std::chrono::duration<double>(date.time_since_epoch()).count() - kReferenceDateUnixSeconds;
}

} // namespace

// Absent dates are left out, not written as null. dump throws when a contract ID is not valid
// UTF-8.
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

// Any version number is accepted here; the comparison with kVersion is left to loadSaved.
RenterdContractCapacityCache RenterdContractCapacityCache::decode(std::string_view json)
{
    const auto document = wire::parse(json);
    const wire::ObjectReader object(document, "");
    RenterdContractCapacityCache cache;
    cache.version = object.requiredInt64("version");
    const auto entriesPath = object.pathOf("entriesByContractID");
    const auto& entries = object.required("entriesByContractID");
    // items() would also walk an array, with the indexes as keys, so the type is checked first.
    if (!entries.is_object())
        throw RenterdDecodingError(RenterdDecodingError::Kind::wrongType, entriesPath);
    for (const auto& [contractID, value] : entries.items()) {
        // The joined path lets a decoding error name the contract's entry.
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
        // An older layout that fails to decode never gets this far; it ends in the catch below
        // with the same empty result.
        if (cache.version != kVersion)
            return empty();
        // The cleaned entries are not written back here.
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
        // With an attempt at 12:00 and no verification, the attempt is cleared, so
        // contractsDueForVerification lists the contract at once instead of waiting out the
        // interval. Verified entries keep their attempt date.
        if (!entry.verifiedAt && entry.lastAttemptAt) {
            entry.lastAttemptAt.reset();
            changed = true;
        }
    }
    return changed;
}

void RenterdContractCapacityCache::save(TessellariumSettingsProviding& settings) const
{
    // Encoding sits inside the try because it can throw as well.
    try {
        const auto json = encode();
        settings.setValue(plist::Value(std::vector<std::uint8_t>(json.begin(), json.end())),
                          kRenterdContractCapacityCacheSettingsKey);
    } catch (const std::exception&) {
        // The copy in memory stays; the next save writes it.
    }
}

// Rebuilds the map from the list, so unlisted contracts drop out and an empty list clears it. A
// new contract starts unverified at its listed size.
bool RenterdContractCapacityCache::syncWithActiveContracts(const std::vector<RenterdContractResponse>& contracts)
{
    const auto before = entriesByContractID;
    std::map<std::string, RenterdContractCapacityCacheEntry> kept;
    for (const auto& contract : contracts) {
        // A contract listed twice updates the same entry twice.
        RenterdContractCapacityCacheEntry entry{contract.size, {}, {}};
        if (const auto again = kept.find(contract.id); again != kept.end())
            entry = again->second;
        else if (const auto found = entriesByContractID.find(contract.id); found != entriesByContractID.end())
            entry = found->second;
        // A cached 100 stays 100 when the list says 80 and becomes 120 when it says 120;
        // verifiedAt is kept in both cases.
        entry.capacityBytes = std::max(entry.capacityBytes, contract.size);
        kept[contract.id] = entry;
    }
    entriesByContractID = std::move(kept);
    return entriesByContractID != before;
}

RenterdContractPaidCapacity RenterdContractCapacityCache::paidCapacity(const std::vector<RenterdContractResponse>& contracts) const
{
    RenterdContractPaidCapacity result;
    for (const auto& contract : contracts) {
        const auto found = entriesByContractID.find(contract.id);
        const bool known = found != entriesByContractID.end();
        // The listed size wins when it has outgrown the cached capacity since the last sync.
        const auto capacity = known ? std::max(found->second.capacityBytes, contract.size) : contract.size;
        result.capacityByContractID[contract.id] = capacity;
        // Comparing with the remaining room avoids wrapping: a total of UINT64_MAX - 5 plus 10
        // gives UINT64_MAX.
        result.totalCapacityBytes =
            result.totalCapacityBytes > UINT64_MAX - capacity ? UINT64_MAX : result.totalCapacityBytes + capacity;
        // One unknown or unverified contract makes the whole total inexact; an empty list stays
        // exact.
        if (!known || !found->second.verifiedAt)
            result.exact = false;
    }
    return result;
}

std::vector<std::string>
RenterdContractCapacityCache::contractsDueForVerification(const std::vector<RenterdContractResponse>& contracts,
                                                          std::chrono::system_clock::time_point now,
                                                          std::chrono::seconds retryInterval) const
{
    std::vector<std::string> due;
    for (const auto& contract : contracts) {
        const auto found = entriesByContractID.find(contract.id);
        // Contracts without an entry are skipped, so a new one becomes due only after
        // syncWithActiveContracts has added it.
        if (found == entriesByContractID.end() || found->second.verifiedAt)
            continue;
        const auto& attempted = found->second.lastAttemptAt;
        // An attempt dated in the future is not due either.
        if (!attempted || (now >= *attempted && now - *attempted >= retryInterval))
            due.push_back(contract.id);
    }
    return due;
}

// An unknown ID is ignored and creates no entry. verifiedAt is untouched, so the contract falls
// due again after the interval.
void RenterdContractCapacityCache::markVerificationAttempt(const std::string& contractID,
                                                           std::chrono::system_clock::time_point at)
{
    if (const auto found = entriesByContractID.find(contractID); found != entriesByContractID.end())
        found->second.lastAttemptAt = at;
}

} // namespace tess
