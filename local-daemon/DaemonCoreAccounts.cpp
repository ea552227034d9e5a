// Worker state: accounts, memory, transfer statistics and bandwidth.
#include "local-daemon/DaemonCore.h"

#include "local-daemon/DaemonCoreSupport.h"

#include <algorithm>
#include <cstring>

namespace tess::localdaemon {

void DaemonCore::syncAccounts()
{
    db_.q("UPDATE ephemeral_accounts SET requires_sync = 0, drift = '0' WHERE requires_sync = 1");
}

std::string DaemonCore::accounts()
{
    // The exact decimal digits of a stored amount (a drift may be negative); 0 for anything else.
    auto integerText = [](const DbValue& v) -> std::string {
        const std::string text = v.asText();
        const bool negative = !text.empty() && text.front() == '-';
        const auto parsed = parseHastings(std::string_view(text).substr(negative ? 1 : 0));
        if (!parsed)
            return "0";
        std::string digits = hastingsText(*parsed);
        if (negative && *parsed != 0)
            digits.insert(digits.begin(), '-');
        return digits;
    };
    std::string list = "[";
    for (const auto& row :
         db_.q("SELECT account_id, clean_shutdown, host, balance, drift, requires_sync, owner "
               "FROM ephemeral_accounts ORDER BY id")) {
        std::string entry = Json{{"id", crypto::lowerHex(row[0].asBlob())},
                                 {"cleanShutdown", row[1].asInt() != 0},
                                 {"hostKey", "ed25519:" + crypto::lowerHex(row[2].asBlob())},
                                 {"owner", row[6].asText()},
                                 {"requiresSync", row[5].asInt() != 0}}
                                .dump(-1, ' ', false, Json::error_handler_t::replace);
        entry.pop_back(); // the closing brace; the two amounts follow
        entry += ",\"balance\":" + integerText(row[3]) + ",\"drift\":" + integerText(row[4]) + "}";
        list += (list.size() > 1 ? "," : "") + entry;
    }
    return list + "]";
}

void DaemonCore::resetDrift(const std::string& id)
{
    std::string hex = id;
    for (const char* prefix : {"ed25519:", "acct:"})
        if (hex.rfind(prefix, 0) == 0)
            hex = hex.substr(std::strlen(prefix));
    if (!isHex(hex, 32))
        throw ApiError(400, "couldn't parse param \"id\": invalid account id \"" + id + "\"");
    const Blob accountId = fromHex(hex);
    if (!db_.one("SELECT id FROM ephemeral_accounts WHERE account_id = ?", accountId))
        throw ApiError(404, "account not found");
    db_.q("UPDATE ephemeral_accounts SET drift = '0' WHERE account_id = ?", accountId);
}

Json DaemonCore::memory()
{
    return Json{
        {"download", {{"available", options_.downloadMaxMemory}, {"total", options_.downloadMaxMemory}}},
        {"upload", {{"available", options_.uploadMaxMemory}, {"total", options_.uploadMaxMemory}}}};
}

Json DaemonCore::uploadStats()
{
    std::lock_guard guard(statsMutex_);
    Json uploaders = Json::array();
    const auto hostsWithContracts =
        db_.q("SELECT DISTINCT host_key FROM contracts WHERE archival_reason IS NULL");
    for (const auto& row : hostsWithContracts)
        uploaders.push_back(Json{{"hostKey", "ed25519:" + crypto::lowerHex(row[0].asBlob())},
                                 {"avgSectorUploadSpeedMbps", roundUp2(uploadMbps_)}});
    return Json{{"avgSlabUploadSpeedMbps", roundUp2(uploadMbps_)},
                {"avgOverdrivePct", 0},
                {"healthyUploaders", hostsWithContracts.size()},
                {"numUploaders", hostsWithContracts.size()},
                {"uploadersStats", uploaders.empty() ? Json(nullptr) : uploaders}};
}

Json DaemonCore::downloadStats()
{
    std::lock_guard guard(statsMutex_);
    Json downloaders = Json::array();
    const auto hostsWithContracts =
        db_.q("SELECT DISTINCT host_key FROM contracts WHERE archival_reason IS NULL");
    for (const auto& row : hostsWithContracts)
        downloaders.push_back(Json{{"avgSectorDownloadSpeedMbps", roundUp2(downloadMbps_)},
                                   {"hostKey", "ed25519:" + crypto::lowerHex(row[0].asBlob())}});
    return Json{{"avgDownloadSpeedMbps", roundUp2(downloadMbps_)},
                {"avgOverdrivePct", 0},
                {"healthyDownloaders", hostsWithContracts.size()},
                {"numDownloaders", hostsWithContracts.size()},
                {"downloadersStats", downloaders.empty() ? Json(nullptr) : downloaders}};
}

void DaemonCore::recordUploadSpeed(std::uint64_t bytes, std::chrono::nanoseconds elapsed)
{
    if (elapsed.count() <= 0 || bytes == 0)
        return;
    std::lock_guard guard(statsMutex_);
    const double mbps = static_cast<double>(bytes) * 8.0 / 1e6 / (static_cast<double>(elapsed.count()) / 1e9);
    uploadMbps_ = uploadMbps_ == 0 ? mbps : uploadMbps_ * 0.8 + mbps * 0.2;
}

void DaemonCore::recordDownloadSpeed(std::uint64_t bytes, std::chrono::nanoseconds elapsed)
{
    if (elapsed.count() <= 0 || bytes == 0)
        return;
    std::lock_guard guard(statsMutex_);
    const double mbps = static_cast<double>(bytes) * 8.0 / 1e6 / (static_cast<double>(elapsed.count()) / 1e9);
    downloadMbps_ = downloadMbps_ == 0 ? mbps : downloadMbps_ * 0.8 + mbps * 0.2;
}

void DaemonCore::countHostTraffic(std::uint64_t uploaded, std::uint64_t downloaded)
{
    std::lock_guard guard(bandwidthMutex_);
    hostUploadBytes_ += uploaded;
    hostDownloadBytes_ += downloaded;
}

void DaemonCore::throttle(bool upload, std::uint64_t bytes)
{
    std::unique_lock lock(bandwidthMutex_);
    bandwidthChanged_.wait(lock, [&] { return !paused_ || draining_; });
    const std::int64_t rate = upload ? uploadRate_ : downloadRate_;
    if (rate <= 0 || bytes == 0)
        return; // 0 means no limit
    const auto pause = std::chrono::duration<double>(static_cast<double>(bytes) / static_cast<double>(rate));
    bandwidthChanged_.wait_for(lock, pause, [&] { return draining_.load(); });
}

bool DaemonCore::hostReadsMayWait()
{
    std::lock_guard guard(bandwidthMutex_);
    return paused_ || downloadRate_ > 0;
}

Json DaemonCore::bandwidth()
{
    std::lock_guard guard(bandwidthMutex_);
    return Json{{"uploadBytesPerSecond", uploadRate_},
                {"downloadBytesPerSecond", downloadRate_},
                {"paused", paused_},
                {"uploadBytesTransferred", hostUploadBytes_},
                {"downloadBytesTransferred", hostDownloadBytes_}};
}

Json DaemonCore::putBandwidth(const Json& body)
{
    const std::string type = "api.BandwidthSettings";
    if (!body.is_object())
        decodeFailure(type, "json: cannot unmarshal " + std::string(body.type_name()) +
                                " into Go value of type " + type);
    const std::int64_t up = requireSigned(body, "uploadBytesPerSecond", type);
    const std::int64_t down = requireSigned(body, "downloadBytesPerSecond", type);
    const bool paused = requireBool(body, "paused", type);
    if (up < 0 || down < 0)
        throw ApiError(400, "bandwidth rates must not be negative");
    {
        std::lock_guard guard(bandwidthMutex_);
        uploadRate_ = up;
        downloadRate_ = down;
        paused_ = paused;
    }
    bandwidthChanged_.notify_all();
    return bandwidth();
}

} // namespace tess::localdaemon
