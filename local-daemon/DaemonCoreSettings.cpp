// The bus settings: gouging, upload and their defaults.
#include "local-daemon/DaemonCore.h"

#include <mutex>

#include "local-daemon/DaemonCoreSupport.h"

#include <cstring>

namespace tess::localdaemon {

// Currency limits are decimal strings because amounts such as 1000000000000000000000 do not fit a
// 64-bit integer; counts and durations stay plain numbers. The durations are in milliseconds, the
// unit putGougingSettings checks them in: 300000 is 5 minutes and 86400000 is 24 hours.
Json DaemonCore::defaultGouging() const
{
    return Json{{"maxRPCPrice", "1000000000000000000000"},
                {"maxContractPrice", "15000000000000000000000000"},
                {"maxDownloadPrice", "3000000000000000000000000000"},
                {"maxUploadPrice", "3000000000000000000000000000"},
                {"maxStoragePrice", "1000000000000"},
                {"hostBlockHeightLeeway", 6},
                {"minPriceTableValidity", 300000},
                {"minAccountExpiry", 86400000},
                {"minMaxEphemeralAccountBalance", "1000000000000000000000000"}};
}

// The fallback replaces the whole document, never single fields: it is returned when the key has
// no row and when the stored text does not parse. Text that parses but lacks fields comes back as
// it is.
Json DaemonCore::readSetting(const std::string& key, const Json& fallback)
{
    if (auto row = db_.one("SELECT value FROM settings WHERE key = ?", key)) {
        try {
            return Json::parse((*row)[0].asText());
        } catch (const Json::exception&) {
            return fallback;
        }
    }
    return fallback;
}

// One statement inserts or replaces, which relies on `key` being unique in the table. On a
// conflict just the value changes, so created_at keeps the time of the first write.
void DaemonCore::writeSetting(const std::string& key, const Json& value)
{
    db_.q("INSERT INTO settings (created_at, key, value) VALUES (?, ?, ?) "
          "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
          sqlTime(nowSeconds()), key, value.dump());
}

Json DaemonCore::gougingSettings()
{
    return readSetting("gouging", defaultGouging());
}

// Decodes first, then checks ranges, then stores, so a refused body leaves the stored settings as
// they were. The document is rebuilt from the fields named here; anything else in the body is
// dropped.
void DaemonCore::putGougingSettings(const Json& body)
{
    const std::string type = "api.GougingSettings";
    if (!body.is_object())
        decodeFailure(type, "json: cannot unmarshal " + std::string(body.type_name()) +
                                " into Go value of type api.GougingSettings");
    Json settings = Json::object();
    // Amounts are parsed and written back as text, so the stored form comes from hastingsText and
    // not from the caller's spelling.
    for (const char* key : {"maxRPCPrice", "maxContractPrice", "maxDownloadPrice", "maxUploadPrice",
                            "maxStoragePrice", "minMaxEphemeralAccountBalance"})
        settings[key] = hastingsText(requireCurrency(body, key, type));
    settings["hostBlockHeightLeeway"] = requireSigned(body, "hostBlockHeightLeeway", type);
    settings["minPriceTableValidity"] = requireSigned(body, "minPriceTableValidity", type);
    settings["minAccountExpiry"] = requireSigned(body, "minAccountExpiry", type);
    std::string problem;
    // The first failing check decides the message: a leeway of 2 with an expiry of 0 reports the
    // leeway alone. The bounds are inclusive, so 3 blocks or 3600000 ms pass.
    if (settings["hostBlockHeightLeeway"].get<std::int64_t>() < 3)
        problem = "HostBlockHeightLeeway must be at least 3 blocks";
    else if (settings["minAccountExpiry"].get<std::int64_t>() < 3600000)
        problem = "MinAccountExpiry must be at least 1 hour";
    else if (*parseHastings(settings["minMaxEphemeralAccountBalance"].get<std::string>()) < kSiacoin)
        problem = "MinMaxEphemeralAccountBalance must be at least 1 SC";
    else if (settings["minPriceTableValidity"].get<std::int64_t>() < 10000)
        problem = "MinPriceTableValidity must be at least 10 seconds";
    if (!problem.empty())
        throw ApiError(400, "couldn't update gouging settings, error: " + problem);
    writeSetting("gouging", settings);
    // Comes after the write, so that a refresh reading the gouging settings meets the new limits.
    refreshContractUsability();
}

bool DaemonCore::packingEnabled()
{
    return uploadSettings().packing;
}

namespace {

// Built on the first call and shared from then on; callers take copies before changing anything.
// The LL suffix keeps 4294967296 (4 GiB) in a 64-bit integer.
const Json& defaultUploadSettings()
{
    static const Json defaults{{"packing", {{"enabled", true}, {"slabBufferMaxSizeSoft", 4294967296LL}}},
                               {"redundancy", {{"minShards", 10}, {"totalShards", 30}}}};
    return defaults;
}

// Takes its own copy because the non-const operator[] may insert a null for a missing key. Such a
// null then makes get throw, so minShards, totalShards and enabled must be present. The soft
// maximum alone may be missing: {"enabled": true} yields 4294967296.
DaemonCore::UploadSettings uploadSettingsOf(Json s)
{
    return DaemonCore::UploadSettings{
        Redundancy{s["redundancy"]["minShards"].get<int>(), s["redundancy"]["totalShards"].get<int>()},
        s["packing"]["enabled"].get<bool>(), s["packing"].value("slabBufferMaxSizeSoft", 4294967296LL)};
}

} // namespace

// Reads the row and converts it on each call; uploadSettingsFrom is the variant that remembers its
// last result.
DaemonCore::UploadSettings DaemonCore::uploadSettings()
{
    return uploadSettingsOf(uploadSettingsJson());
}

DaemonCore::UploadSettings DaemonCore::uploadSettingsFrom(const std::optional<std::string>& stored)
{
    // Every upload reads the settings: the last text and what it says are kept, so that a stream of
    // small uploads does not parse the same JSON for each.
    static std::mutex lastMutex;
    // The outer optional says whether anything is remembered, the inner one whether a setting was
    // stored. With a single level, a first call without a stored setting would match and return
    // the unfilled `last`.
    static std::optional<std::optional<std::string>> lastText;
    static UploadSettings last;
    {
        // The lock is dropped before parsing, so a slow parse holds up no other thread. Two
        // threads may parse the same text at once, which costs time but gives the same result.
        std::lock_guard guard(lastMutex);
        if (lastText && *lastText == stored)
            return last;
    }
    // Read as readSetting reads a setting: text that is no JSON counts as none.
    Json settings = defaultUploadSettings();
    if (stored) {
        try {
            settings = Json::parse(*stored);
        } catch (const Json::exception&) {
            settings = defaultUploadSettings();
        }
    }
    const UploadSettings read = uploadSettingsOf(std::move(settings));
    std::lock_guard guard(lastMutex);
    // Text and result change under one lock, so `last` always belongs to `lastText`. No
    // invalidation is needed after putUploadSettings: changed text fails the comparison and is
    // parsed anew. If the conversion above throws, the former pair stays.
    lastText = stored;
    last = read;
    return read;
}

Json DaemonCore::uploadSettingsJson()
{
    return readSetting("upload", defaultUploadSettings());
}

void DaemonCore::putUploadSettings(const Json& body)
{
    const std::string type = "api.UploadSettings";
    if (!body.is_object())
        decodeFailure(type, "json: cannot unmarshal " + std::string(body.type_name()) +
                                " into Go value of type api.UploadSettings");
    // A missing group becomes an empty object and is left to the field readers below, while a
    // group that is present but null or a number is refused here.
    const Json packing = body.value("packing", Json::object());
    const Json redundancy = body.value("redundancy", Json::object());
    if (!packing.is_object() || !redundancy.is_object())
        decodeFailure(type, "json: cannot unmarshal into Go struct field of type object");
    const bool enabled = requireBool(packing, "enabled", type);
    const std::int64_t softMax = requireSigned(packing, "slabBufferMaxSizeSoft", type);
    const std::int64_t minShards = requireSigned(redundancy, "minShards", type);
    const std::int64_t totalShards = requireSigned(redundancy, "totalShards", type);
    std::string problem;
    // A soft maximum of zero or less is accepted while packing is off. The other checks establish
    // 1 <= minShards <= totalShards <= 255, so both counts fit the int that uploadSettingsOf reads
    // them into.
    if (enabled && softMax <= 0)
        problem = "SlabBufferMaxSizeSoft must be greater than zero when upload packing is enabled";
    else if (minShards < 1)
        problem = "MinShards must be greater than 0";
    else if (totalShards < minShards)
        problem = "TotalShards must be at least MinShards";
    else if (totalShards > 255)
        problem = "TotalShards must be less than 256";
    if (!problem.empty())
        throw ApiError(400, "couldn't update upload settings, error: " + problem);
    writeSetting("upload", Json{{"packing", {{"enabled", enabled}, {"slabBufferMaxSizeSoft", softMax}}},
                                {"redundancy", {{"minShards", minShards}, {"totalShards", totalShards}}}});
}

Json DaemonCore::uploadParams()
{
    // Read once, so that packing and redundancy come from the same stored document. This const
    // copy cannot gain missing keys, so "packing", its "enabled" and "redundancy" must exist in
    // it.
    const Json upload = uploadSettingsJson();
    return Json{{"CurrentHeight", tip().height},
                {"UploadPacking", upload["packing"]["enabled"]},
                {"ConsensusState", consensusState()},
                {"GougingSettings", gougingSettings()},
                {"RedundancySettings", upload["redundancy"]}};
}

} // namespace tess::localdaemon
