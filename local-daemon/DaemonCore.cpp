#include "local-daemon/DaemonCore.h"

#include "platform/base/DaemonBuildIdentity.h"
#include "platform/base/Paths.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <regex>

namespace tess::localdaemon {

namespace {

constexpr Hastings kSiacoin = static_cast<Hastings>(1000000000000ULL) * 1000000000000ULL;

Blob blobOf(const std::array<std::uint8_t, 32>& bytes)
{
    return Blob(bytes.begin(), bytes.end());
}

PublicKey keyOf(const Blob& blob)
{
    PublicKey key{};
    if (blob.size() == key.size())
        std::memcpy(key.data(), blob.data(), key.size());
    return key;
}

std::filesystem::path defaultNetworkFolder()
{
    return tess::paths::root() / "Tessellarium-LocalNetwork";
}

// The metadata holds every object's encryption keys: folders the daemon creates are the owner's alone.
std::filesystem::path privateFolder(const std::filesystem::path& folder)
{
    if (!std::filesystem::exists(folder)) {
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace);
    }
    return folder;
}

Json defaultAutopilotDocument()
{
    return Json{
        {"enabled", false},
        {"contracts",
         {{"amount", 50},
          {"period", 6048},
          {"renewWindow", 2016},
          {"download", 1000000000000ULL},
          {"upload", 1000000000000ULL},
          {"storage", 4000000000000ULL},
          {"prune", false}}},
        {"hosts",
         {{"maxConsecutiveScanFailures", 10}, {"maxDowntimeHours", 336}, {"minProtocolVersion", "1.6.0"}}}};
}

[[noreturn]] void decodeFailure(const std::string& type, const std::string& detail)
{
    throw ApiError(400, "couldn't decode request type (" + type + "): " + detail);
}

std::uint64_t requireUnsigned(const Json& object, const char* key, const std::string& type)
{
    if (!object.contains(key) || object[key].is_null())
        return 0;
    const Json& v = object[key];
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
        decodeFailure(type, std::string("json: cannot unmarshal ") + v.type_name() + " into field " + key +
                                " of type uint64");
    return v.get<std::uint64_t>();
}

std::int64_t requireSigned(const Json& object, const char* key, const std::string& type)
{
    if (!object.contains(key) || object[key].is_null())
        return 0;
    const Json& v = object[key];
    if (!v.is_number_integer())
        decodeFailure(type, std::string("json: cannot unmarshal ") + v.type_name() + " into field " + key +
                                " of type int64");
    return v.get<std::int64_t>();
}

bool requireBool(const Json& object, const char* key, const std::string& type)
{
    if (!object.contains(key) || object[key].is_null())
        return false;
    if (!object[key].is_boolean())
        decodeFailure(type, std::string("json: cannot unmarshal ") + object[key].type_name() +
                                " into field " + key + " of type bool");
    return object[key].get<bool>();
}

Hastings requireCurrency(const Json& object, const char* key, const std::string& type)
{
    if (!object.contains(key) || object[key].is_null())
        return 0;
    const Json& v = object[key];
    if (!v.is_string())
        decodeFailure(type, std::string("json: cannot unmarshal ") + v.type_name() + " into field " + key +
                                " of type types.Currency");
    auto parsed = parseHastings(v.get<std::string>());
    if (!parsed)
        decodeFailure(type, "invalid currency \"" + v.get<std::string>() + "\"");
    return *parsed;
}

double roundUp2(double value)
{
    return std::ceil(value * 100.0) / 100.0;
}

} // namespace

std::string objectKeyText(const Blob& key)
{
    if (key.size() != 33)
        return {};
    const std::string hex = crypto::lowerHex(std::span<const std::uint8_t>(key.data() + 1, 32));
    return (key[0] == 2 ? "skey:" : "key:") + hex;
}

std::optional<Key256> parseKeyText(const std::string& text)
{
    std::string hex = text;
    if (hex.rfind("skey:", 0) == 0)
        hex = hex.substr(5);
    else if (hex.rfind("key:", 0) == 0)
        hex = hex.substr(4);
    if (!isHex(hex, 32))
        return std::nullopt;
    const auto bytes = fromHex(hex);
    Key256 key{};
    std::memcpy(key.data(), bytes.data(), key.size());
    return key;
}

std::string currencyFromDb(const DbValue& value)
{
    const std::string text = value.asText();
    return parseHastings(text) ? text : "0";
}

DaemonCore::DaemonCore(DaemonOptions options, WalletSeed wallet, DaemonLog& log)
    : options_(std::move(options)), wallet_(std::move(wallet)), log_(log),
      dataDirectory_(std::filesystem::absolute(options_.dataDirectory).lexically_normal()),
      network_(options_.networkDirectory.empty() ? defaultNetworkFolder()
                                                 : std::filesystem::absolute(options_.networkDirectory)),
      db_(privateFolder(dataDirectory_ / "db") / "db.sqlite"), startTime_(nowSeconds())
{
    createSchema(db_);
    {
        // The metrics database exists beside the main one, as the real daemon keeps it.
        Database metrics(dataDirectory_ / "db" / "metrics.sqlite");
        metrics.execScript(
            "CREATE TABLE IF NOT EXISTS contracts (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "created_at datetime, timestamp integer, fcid blob, host blob, remaining_collateral text, "
            "remaining_funds text, revision_number integer, upload_spending text, "
            "fund_account_spending text, delete_spending text, list_spending text);"
            "CREATE TABLE IF NOT EXISTS contract_prunes (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "created_at datetime, timestamp integer, fcid blob, host blob, host_version text, "
            "pruned integer, remaining integer, duration integer);"
            "CREATE TABLE IF NOT EXISTS wallets (id INTEGER PRIMARY KEY AUTOINCREMENT, "
            "created_at datetime, timestamp integer, confirmed text, spendable text, unconfirmed text, "
            "immature text);");
    }
    privateFolder(dataDirectory_ / "partial_slabs");
    if (!db_.one("SELECT id FROM consensus_infos WHERE id = 1"))
        db_.q("INSERT INTO consensus_infos (id, created_at, height, block_id) VALUES (1, ?, 0, ?)",
              sqlTime(nowSeconds()), Blob(32, 0));
    if (!db_.one("SELECT id FROM autopilot_documents WHERE id = 1"))
        db_.q("INSERT INTO autopilot_documents (id, value) VALUES (1, ?)", defaultAutopilotDocument().dump());
    if (!db_.one("SELECT id FROM autopilot_config WHERE id = 1")) {
        db_.q("INSERT INTO autopilot_config (id, created_at, enabled, contracts_amount, contracts_period, "
              "contracts_renew_window, contracts_download, contracts_upload, contracts_storage, "
              "contracts_prune, "
              "hosts_max_downtime_hours, hosts_min_protocol_version, hosts_max_consecutive_scan_failures) "
              "VALUES (1, ?, 0, 50, 6048, 2016, 1000000000000, 1000000000000, 4000000000000, 0, 336, "
              "'1.6.0', 10)",
              sqlTime(nowSeconds()));
    }
    // Accounts that were not shut down cleanly must be synced with their hosts before use.
    db_.q(
        "UPDATE ephemeral_accounts SET requires_sync = 1 WHERE clean_shutdown IS NULL OR clean_shutdown = 0");
    db_.q("UPDATE ephemeral_accounts SET clean_shutdown = 0");
    ensureHostsKnown();
    startChain();
    loadBuffers();
    if (autopilotRunning())
        formContracts();
}

DaemonCore::~DaemonCore()
{
    shutdown();
}

void DaemonCore::startBackgroundWork()
{
    std::lock_guard guard(backgroundMutex_);
    if (background_.joinable())
        return;
    background_ = std::thread([this] { backgroundLoop(); });
}

void DaemonCore::beginStopping()
{
    {
        std::lock_guard guard(hooksMutex_);
        draining_ = true;
        ++stallGeneration_;
    }
    stallReleased_.notify_all();
    {
        std::lock_guard guard(bandwidthMutex_);
        paused_ = false;
    }
    bandwidthChanged_.notify_all();
}

void DaemonCore::shutdown()
{
    beginStopping();
    {
        std::lock_guard guard(backgroundMutex_);
        if (stopping_)
            return;
        stopping_ = true;
    }
    backgroundWake_.notify_all();
    if (background_.joinable())
        background_.join();
    try {
        db_.q("UPDATE ephemeral_accounts SET clean_shutdown = 1");
        db_.execScript("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception& e) {
        log_.warn("bus", std::string("failed to record the accounts' clean shutdown: ") + e.what());
    }
}

void DaemonCore::backgroundLoop()
{
    std::unique_lock lock(backgroundMutex_);
    while (!stopping_) {
        backgroundWake_.wait_for(lock, std::chrono::seconds(2));
        if (stopping_)
            break;
        lock.unlock();
        try {
            chain_->mineIfDue(std::chrono::duration_cast<std::chrono::seconds>(options_.blockInterval));
            syncChain();
            if (!holdAccountSync_)
                syncAccounts();
            if (autopilotRunning())
                formContracts();
            if (!holdBuffers_) {
                std::vector<std::int64_t> ready;
                {
                    std::lock_guard guard(buffersMutex_);
                    for (const auto& [id, buffer] : buffers_)
                        if (buffer.complete() && !buffer.locked)
                            ready.push_back(id);
                }
                for (std::int64_t id : ready)
                    uploadBuffer(id);
            }
        } catch (const std::exception& e) {
            log_.error("worker", std::string("background maintenance failed: ") + e.what());
        }
        lock.lock();
    }
}

void DaemonCore::afterUpload()
{
    backgroundWake_.notify_all();
}

// ---------------------------------------------------------------------------------------------------
// Identity, chain, wallet, syncer

Json DaemonCore::busState()
{
    return Json{{"startTime", formatInternetDate(startTime_)},
                {"network", "mainnet"},
                {"version", std::string(daemonbuild::kVersion)},
                {"commit", std::string(daemonbuild::kBuildIdentifier)},
                {"os", "linux"},
                {"buildTime", formatInternetDate(startTime_)},
                {"explorer", {{"enabled", false}}}};
}

Json DaemonCore::syncerPeers()
{
    Json peers = Json::array();
    std::lock_guard guard(backgroundMutex_);
    for (const auto& p : peers_)
        peers.push_back(p);
    return peers;
}

void DaemonCore::syncerConnect(const std::string& address)
{
    static const std::regex pattern(R"(^[A-Za-z0-9.\-]+:[0-9]{1,5}$|^\[[0-9A-Fa-f:.]+\]:[0-9]{1,5}$)");
    if (!std::regex_match(address, pattern))
        throw ApiError(500, "couldn't connect to peer: invalid peer address \"" + address + "\"");
    std::lock_guard guard(backgroundMutex_);
    peers_.insert(address);
}

// ---------------------------------------------------------------------------------------------------
// Settings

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

void DaemonCore::putGougingSettings(const Json& body)
{
    const std::string type = "api.GougingSettings";
    if (!body.is_object())
        decodeFailure(type, "json: cannot unmarshal " + std::string(body.type_name()) +
                                " into Go value of type api.GougingSettings");
    Json settings = Json::object();
    for (const char* key : {"maxRPCPrice", "maxContractPrice", "maxDownloadPrice", "maxUploadPrice",
                            "maxStoragePrice", "minMaxEphemeralAccountBalance"})
        settings[key] = hastingsText(requireCurrency(body, key, type));
    settings["hostBlockHeightLeeway"] = requireSigned(body, "hostBlockHeightLeeway", type);
    settings["minPriceTableValidity"] = requireSigned(body, "minPriceTableValidity", type);
    settings["minAccountExpiry"] = requireSigned(body, "minAccountExpiry", type);
    std::string problem;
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
}

Redundancy DaemonCore::defaultRedundancy()
{
    const Json s = uploadSettingsJson();
    return Redundancy{s["redundancy"]["minShards"].get<int>(), s["redundancy"]["totalShards"].get<int>()};
}

bool DaemonCore::packingEnabled()
{
    return uploadSettingsJson()["packing"]["enabled"].get<bool>();
}

Json DaemonCore::uploadSettingsJson()
{
    return readSetting("upload",
                       Json{{"packing", {{"enabled", true}, {"slabBufferMaxSizeSoft", 4294967296LL}}},
                            {"redundancy", {{"minShards", 10}, {"totalShards", 30}}}});
}

void DaemonCore::putUploadSettings(const Json& body)
{
    const std::string type = "api.UploadSettings";
    if (!body.is_object())
        decodeFailure(type, "json: cannot unmarshal " + std::string(body.type_name()) +
                                " into Go value of type api.UploadSettings");
    const Json packing = body.value("packing", Json::object());
    const Json redundancy = body.value("redundancy", Json::object());
    if (!packing.is_object() || !redundancy.is_object())
        decodeFailure(type, "json: cannot unmarshal into Go struct field of type object");
    const bool enabled = requireBool(packing, "enabled", type);
    const std::int64_t softMax = requireSigned(packing, "slabBufferMaxSizeSoft", type);
    const std::int64_t minShards = requireSigned(redundancy, "minShards", type);
    const std::int64_t totalShards = requireSigned(redundancy, "totalShards", type);
    std::string problem;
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
    const Json upload = uploadSettingsJson();
    return Json{{"CurrentHeight", tip().height},
                {"UploadPacking", upload["packing"]["enabled"]},
                {"ConsensusState", consensusState()},
                {"GougingSettings", gougingSettings()},
                {"RedundancySettings", upload["redundancy"]}};
}

// ---------------------------------------------------------------------------------------------------
// Autopilot

Json DaemonCore::autopilotDocument()
{
    if (auto row = db_.one("SELECT value FROM autopilot_documents WHERE id = 1")) {
        try {
            return Json::parse((*row)[0].asText());
        } catch (const Json::exception&) {
        }
    }
    return defaultAutopilotDocument();
}

bool DaemonCore::autopilotRunning()
{
    return options_.autopilotEnabled && autopilotDocument().value("enabled", false) == true;
}

Json DaemonCore::autopilotConfig()
{
    return autopilotDocument();
}

void DaemonCore::putAutopilotConfig(const Json& body)
{
    const std::string type = "api.UpdateAutopilotRequest";
    if (!body.is_object())
        decodeFailure(type, "json: cannot unmarshal " + std::string(body.type_name()) +
                                " into Go value of type " + type);
    if (body.empty())
        throw ApiError(400, "request body is empty");
    if (body.contains("enabled") && !body["enabled"].is_boolean())
        decodeFailure(type, "json: cannot unmarshal into field enabled of type bool");
    if (body.contains("contracts")) {
        const Json& c = body["contracts"];
        if (!c.is_object())
            decodeFailure(type, "json: cannot unmarshal into field contracts of type api.ContractsConfig");
        for (const char* key : {"amount", "period", "renewWindow", "download", "upload", "storage"})
            requireUnsigned(c, key, type);
        requireBool(c, "prune", type);
        if (requireUnsigned(c, "period", type) == 0)
            throw ApiError(400, "period must be greater than 0");
        if (requireUnsigned(c, "renewWindow", type) == 0)
            throw ApiError(400, "renewWindow must be greater than 0");
    }
    if (body.contains("hosts")) {
        const Json& h = body["hosts"];
        if (!h.is_object())
            decodeFailure(type, "json: cannot unmarshal into field hosts of type api.HostsConfig");
        if (requireUnsigned(h, "maxDowntimeHours", type) > 99ULL * 365 * 24)
            throw ApiError(400, "maxDowntimeHours is too high, exceeds max value of 867240");
        requireUnsigned(h, "maxConsecutiveScanFailures", type);
        if (h.contains("minProtocolVersion")) {
            static const std::regex version(R"(^v?[0-9]+\.[0-9]+\.[0-9]+$)");
            if (!h["minProtocolVersion"].is_string() ||
                !std::regex_match(h["minProtocolVersion"].get<std::string>(), version))
                throw ApiError(400, "invalid min protocol version");
        }
    }
    // The document is kept as sent, top-level keys merged, so keys this daemon does not know survive.
    Json document = autopilotDocument();
    for (auto it = body.begin(); it != body.end(); ++it)
        document[it.key()] = it.value();
    {
        Database::Transaction tx(db_);
        db_.q("UPDATE autopilot_documents SET value = ? WHERE id = 1", document.dump());
        const Json c = document.value("contracts", Json::object());
        const Json h = document.value("hosts", Json::object());
        db_.q("UPDATE autopilot_config SET enabled = ?, contracts_amount = ?, contracts_period = ?, "
              "contracts_renew_window = ?, contracts_download = ?, contracts_upload = ?, contracts_storage = "
              "?, "
              "contracts_prune = ?, hosts_max_downtime_hours = ?, hosts_min_protocol_version = ?, "
              "hosts_max_consecutive_scan_failures = ? WHERE id = 1",
              document.value("enabled", false), c.value("amount", 0ULL), c.value("period", 0ULL),
              c.value("renewWindow", 0ULL), c.value("download", 0ULL), c.value("upload", 0ULL),
              c.value("storage", 0ULL), c.value("prune", false), h.value("maxDowntimeHours", 0ULL),
              h.value("minProtocolVersion", std::string()), h.value("maxConsecutiveScanFailures", 0ULL));
        tx.commit();
    }
    if (autopilotRunning())
        formContracts();
}

Json DaemonCore::autopilotState()
{
    return Json{{"enabled", autopilotDocument().value("enabled", false) == true},
                {"migrating", false},
                {"migratingLastStart", formatInternetDate(startTime_)},
                {"pruning", false},
                {"pruningLastStart", formatInternetDate(startTime_)},
                {"scanning", false},
                {"scanningLastStart", formatInternetDate(startTime_)},
                {"uptimeMs",
                 std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - startTime_).count()},
                {"startTime", formatInternetDate(startTime_)},
                {"buildTime", formatInternetDate(startTime_)},
                {"version", std::string(daemonbuild::kVersion)},
                {"commit", std::string(daemonbuild::kBuildIdentifier)},
                {"os", "linux"}};
}

Json DaemonCore::autopilotTrigger(bool)
{
    if (!autopilotRunning())
        return Json{{"triggered", false}};
    formContracts();
    if (!holdAccountSync_)
        syncAccounts();
    backgroundWake_.notify_all();
    return Json{{"triggered", true}};
}

Json DaemonCore::hostChecks(const SimulatedHost& host, const Json& gouging)
{
    auto limit = [&](const char* key) {
        return parseHastings(gouging.value(key, std::string("0"))).value_or(0);
    };
    std::string uploadErr;
    std::string downloadErr;
    std::string gougingErr;
    if (host.storagePrice > limit("maxStoragePrice"))
        uploadErr = "storage price exceeds max storage price: " + hastingsText(host.storagePrice) + " > " +
                    hastingsText(limit("maxStoragePrice"));
    // The limits for upload and download are per TB; the host's ingress and egress prices are per byte.
    if (host.ingressPrice * 1000000000000ULL > limit("maxUploadPrice")) {
        if (!uploadErr.empty())
            uploadErr += ", ";
        uploadErr +=
            "ingress price exceeds max upload price: " + hastingsText(host.ingressPrice * 1000000000000ULL) +
            " > " + hastingsText(limit("maxUploadPrice"));
    }
    if (host.egressPrice * 1000000000000ULL > limit("maxDownloadPrice"))
        downloadErr = "egress price exceeds max download price";
    if (host.contractPrice > limit("maxContractPrice"))
        gougingErr = "contract price exceeds max contract price";
    const bool gougingFlag = !uploadErr.empty() || !downloadErr.empty() || !gougingErr.empty();
    return Json{{"gougingBreakdown",
                 {{"downloadErr", downloadErr},
                  {"gougingErr", gougingErr},
                  {"pruneErr", ""},
                  {"uploadErr", uploadErr}}},
                {"scoreBreakdown",
                 {{"age", 1},
                  {"collateral", 1},
                  {"interactions", 1},
                  {"storageRemaining", 1},
                  {"uptime", 1},
                  {"version", 1},
                  {"prices", 1}}},
                {"usabilityBreakdown",
                 {{"blocked", false},
                  {"offline", false},
                  {"lowMaxDuration", false},
                  {"lowScore", false},
                  {"redundantIP", false},
                  {"gouging", gougingFlag},
                  {"notAcceptingContracts", !host.acceptingContracts},
                  {"notAnnounced", false},
                  {"notCompletingScan", false}}},
                {"score", 1},
                {"usable", !gougingFlag && host.acceptingContracts}};
}

Json DaemonCore::evaluateConfig(const Json& body)
{
    const std::string type = "api.ConfigEvaluationRequest";
    if (!body.is_object())
        decodeFailure(type, "json: cannot unmarshal " + std::string(body.type_name()) +
                                " into Go value of type " + type);
    Json gouging = body.value("gougingSettings", Json::object());
    if (!gouging.is_object())
        decodeFailure(type, "json: cannot unmarshal into field gougingSettings");
    const Json defaults = defaultGouging();
    for (auto it = defaults.begin(); it != defaults.end(); ++it)
        if (!gouging.contains(it.key()))
            gouging[it.key()] = it.value();
    std::uint64_t usable = 0, gougingCount = 0, notAccepting = 0;
    Json unusableGouging = {{"contract", 0}, {"download", 0}, {"gouging", 0}, {"pruning", 0}, {"upload", 0}};
    for (const auto& h : network_.hosts()) {
        const Json checks = hostChecks(h, gouging);
        if (checks["usable"].get<bool>()) {
            ++usable;
            continue;
        }
        if (!h.acceptingContracts)
            ++notAccepting;
        if (checks["usabilityBreakdown"]["gouging"].get<bool>()) {
            ++gougingCount;
            const Json& g = checks["gougingBreakdown"];
            if (!g["uploadErr"].get<std::string>().empty())
                unusableGouging["upload"] = unusableGouging["upload"].get<int>() + 1;
            if (!g["downloadErr"].get<std::string>().empty())
                unusableGouging["download"] = unusableGouging["download"].get<int>() + 1;
            if (!g["gougingErr"].get<std::string>().empty())
                unusableGouging["gouging"] = unusableGouging["gouging"].get<int>() + 1;
        }
    }
    return Json{{"hosts", network_.hosts().size()},
                {"usable", usable},
                {"unusable",
                 {{"blocked", 0},
                  {"gouging", unusableGouging},
                  {"lowMaxDuration", 0},
                  {"notAcceptingContracts", notAccepting},
                  {"notScanned", 0}}}};
}

// ---------------------------------------------------------------------------------------------------
// Hosts and contracts

void DaemonCore::ensureHostsKnown()
{
    const Json gouging = gougingSettings();
    Database::Transaction tx(db_);
    for (const auto& h : network_.hosts()) {
        const Blob key = blobOf(h.publicKey);
        Json v2 = {{"protocolVersion", {1, 0, 0}},
                   {"release", "hostd v2.0.0"},
                   {"acceptingContracts", h.acceptingContracts},
                   {"maxContractDuration", h.maxContractDuration},
                   {"totalStorage", h.totalStorage},
                   {"remainingStorage", h.totalStorage}};
        db_.q("INSERT INTO hosts (created_at, public_key, settings, v2_settings, total_scans, last_scan, "
              "last_scan_success, second_to_last_scan_success, scanned, uptime, downtime, recent_downtime, "
              "recent_scan_failures, successful_interactions, failed_interactions, lost_sectors, "
              "last_announcement) "
              "VALUES (?, ?, '{}', ?, 1, ?, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, ?) ON CONFLICT(public_key) DO "
              "NOTHING",
              sqlTime(h.knownSince), key, v2.dump(), Clock::to_time_t(h.knownSince), sqlTime(h.knownSince));
        auto row = db_.one("SELECT id FROM hosts WHERE public_key = ?", key);
        if (!row)
            continue;
        const std::int64_t hostId = (*row)[0].asInt();
        if (db_.one("SELECT id FROM host_addresses WHERE db_host_id = ?", hostId) == std::nullopt)
            db_.q("INSERT INTO host_addresses (created_at, db_host_id, net_address, protocol) VALUES (?, ?, "
                  "?, 1)",
                  sqlTime(h.knownSince), hostId, h.netAddress);
        const Json checks = hostChecks(h, gouging);
        const Json& g = checks["gougingBreakdown"];
        db_.q(
            "INSERT INTO host_checks (created_at, db_host_id, usability_gouging, "
            "usability_not_accepting_contracts, "
            "score_age, score_collateral, score_interactions, score_storage_remaining, score_uptime, "
            "score_version, "
            "score_prices, gouging_download_err, gouging_gouging_err, gouging_prune_err, gouging_upload_err) "
            "VALUES (?, ?, ?, ?, 1, 1, 1, 1, 1, 1, 1, ?, ?, ?, ?) ON CONFLICT(db_host_id) DO UPDATE SET "
            "usability_gouging = excluded.usability_gouging, gouging_download_err = "
            "excluded.gouging_download_err, "
            "gouging_gouging_err = excluded.gouging_gouging_err, gouging_upload_err = "
            "excluded.gouging_upload_err",
            sqlTime(nowSeconds()), hostId, checks["usabilityBreakdown"]["gouging"].get<bool>(),
            !h.acceptingContracts, g["downloadErr"].get<std::string>(), g["gougingErr"].get<std::string>(),
            g["pruneErr"].get<std::string>(), g["uploadErr"].get<std::string>());
    }
    tx.commit();
}

void DaemonCore::formContracts()
{
    const Json document = autopilotDocument();
    const std::uint64_t amount = document.value("contracts", Json::object()).value("amount", 50ULL);
    const std::uint64_t period = document.value("contracts", Json::object()).value("period", 6048ULL);
    const Json gouging = gougingSettings();
    const ChainTip t = tip();
    Database::Transaction tx(db_);
    std::set<Blob> contracted;
    for (const auto& row : db_.q("SELECT host_key FROM contracts WHERE archival_reason IS NULL"))
        contracted.insert(row[0].asBlob());
    std::uint64_t active = contracted.size();
    for (const auto& h : network_.hosts()) {
        if (active >= amount)
            break;
        const Blob key = blobOf(h.publicKey);
        if (contracted.count(key) || !hostChecks(h, gouging)["usable"].get<bool>())
            continue;
        auto hostRow = db_.one("SELECT id FROM hosts WHERE public_key = ?", key);
        if (!hostRow)
            continue;
        const Key256 fcid = randomKey();
        const Hastings funds = kSiacoin * 10;
        db_.q("INSERT INTO contracts (created_at, fcid, host_id, host_key, proof_height, revision_height, "
              "revision_number, size, start_height, state, usability, window_start, window_end, "
              "contract_price, "
              "initial_renter_funds, delete_spending, fund_account_spending, sector_roots_spending, "
              "upload_spending) "
              "VALUES (?, ?, ?, ?, 0, ?, '1', 0, ?, 2, 2, ?, ?, ?, ?, '0', ?, '0', '0')",
              sqlTime(nowSeconds()), blobOf(fcid), (*hostRow)[0].asInt(), key,
              static_cast<std::int64_t>(t.height), static_cast<std::int64_t>(t.height),
              static_cast<std::int64_t>(t.height + period),
              static_cast<std::int64_t>(t.height + period + 144), hastingsText(h.contractPrice),
              hastingsText(funds), hastingsText(kSiacoin));
        db_.q("INSERT INTO contract_capacities (fcid, capacity) VALUES (?, 0)", blobOf(fcid));
        // The worker funds one ephemeral account per host it has a contract with.
        if (!db_.one("SELECT id FROM ephemeral_accounts WHERE host = ? AND owner = 'worker'", key)) {
            db_.q("INSERT INTO ephemeral_accounts (created_at, account_id, clean_shutdown, host, balance, "
                  "drift, "
                  "requires_sync, owner) VALUES (?, ?, 0, ?, ?, '0', 0, 'worker')",
                  sqlTime(nowSeconds()), blobOf(randomKey()), key, hastingsText(kSiacoin));
        }
        contracted.insert(key);
        ++active;
    }
    tx.commit();
}

Json DaemonCore::contractJson(const DbRow& row)
{
    static const char* states[] = {"invalid", "pending", "active", "complete", "failed"};
    const std::int64_t state = row[9].asInt();
    Json j = {{"id", crypto::lowerHex(row[0].asBlob())},
              {"hostKey", "ed25519:" + crypto::lowerHex(row[1].asBlob())},
              {"proofHeight", row[2].asInt()},
              {"renewedFrom", crypto::lowerHex(row[3].isNull() ? Blob(32, 0) : row[3].asBlob())},
              {"revisionHeight", row[4].asInt()},
              {"revisionNumber", static_cast<std::uint64_t>(row[5].asInt())},
              {"size", row[6].asInt()},
              {"startHeight", row[7].asInt()},
              {"state", states[state >= 0 && state <= 4 ? state : 0]},
              {"usability", row[10].asInt() == 2 ? "good" : "bad"},
              {"windowStart", row[11].asInt()},
              {"windowEnd", row[12].asInt()},
              {"contractPrice", currencyFromDb(row[13])},
              {"initialRenterFunds", currencyFromDb(row[14])},
              {"spending",
               {{"deletions", currencyFromDb(row[15])},
                {"fundAccount", currencyFromDb(row[16])},
                {"sectorRoots", currencyFromDb(row[17])},
                {"uploads", currencyFromDb(row[18])}}},
              {"v2", true}};
    if (!row[8].isNull()) {
        j["archivalReason"] = row[8].asText();
        j["renewedTo"] = crypto::lowerHex(row[19].isNull() ? Blob(32, 0) : row[19].asBlob());
    }
    return j;
}

Json DaemonCore::contracts(const std::string& filterMode)
{
    std::string where;
    if (filterMode.empty() || filterMode == "active")
        where = "WHERE archival_reason IS NULL";
    else if (filterMode == "archived")
        where = "WHERE archival_reason IS NOT NULL";
    else if (filterMode == "good")
        where = "WHERE archival_reason IS NULL AND usability = 2";
    else if (filterMode != "all")
        throw ApiError(400, "invalid filter mode: '" + filterMode + "'");
    Json list = Json::array();
    for (const auto& row : db_.q("SELECT fcid, host_key, proof_height, renewed_from, revision_height, "
                                 "revision_number, size, start_height, "
                                 "archival_reason, state, usability, window_start, window_end, "
                                 "contract_price, initial_renter_funds, "
                                 "delete_spending, fund_account_spending, sector_roots_spending, "
                                 "upload_spending, renewed_to FROM contracts " +
                                 where + " ORDER BY id"))
        list.push_back(contractJson(row));
    return list;
}

Json DaemonCore::prunableContracts()
{
    Json list = Json::array();
    std::uint64_t totalPrunable = 0, totalSize = 0;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> entries;
    for (const auto& row :
         db_.q("SELECT c.fcid, c.size, (SELECT COUNT(*) FROM contract_sectors cs WHERE "
               "cs.db_contract_id = c.id) FROM contracts c WHERE c.archival_reason IS NULL")) {
        const auto size = static_cast<std::uint64_t>(row[1].asInt());
        const auto used = static_cast<std::uint64_t>(row[2].asInt()) * kSectorSize;
        const std::uint64_t prunable = size > used ? size - used : 0;
        totalPrunable += prunable;
        totalSize += size;
        if (prunable > 0)
            entries.emplace_back(prunable, size, crypto::lowerHex(row[0].asBlob()));
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return std::get<0>(a) > std::get<0>(b); });
    for (const auto& [prunable, size, id] : entries)
        list.push_back(Json{{"id", id}, {"prunable", prunable}, {"size", size}});
    // Never null: the program's decoder requires an array here.
    return Json{{"contracts", list}, {"totalPrunable", totalPrunable}, {"totalSize", totalSize}};
}

namespace {
Blob parseContractId(const std::string& id)
{
    std::string hex = id;
    if (hex.rfind("fcid:", 0) == 0)
        hex = hex.substr(5);
    if (!isHex(hex, 32))
        throw ApiError(400,
                       "couldn't parse param \"id\": failed to unmarshal hex string: invalid contract id");
    return fromHex(hex);
}
} // namespace

Json DaemonCore::contractRevision(const std::string& id)
{
    const Blob fcid = parseContractId(id);
    auto row = db_.one(
        "SELECT c.size, c.revision_number, c.initial_renter_funds, c.upload_spending, "
        "COALESCE(cc.capacity, 0) FROM contracts c LEFT JOIN contract_capacities cc ON cc.fcid = c.fcid "
        "WHERE c.fcid = ?",
        fcid);
    if (!row)
        throw ApiError(404, "couldn't find contract");
    const auto size = static_cast<std::uint64_t>((*row)[0].asInt());
    const auto capacity = std::max(size, static_cast<std::uint64_t>((*row)[4].asInt()));
    const Hastings funds = parseHastings((*row)[2].asText()).value_or(0);
    const Hastings spent = parseHastings((*row)[3].asText()).value_or(0);
    return Json{{"contractID", crypto::lowerHex(fcid)},
                {"missedHostValue", "0"},
                {"renterFunds", hastingsText(funds > spent ? funds - spent : 0)},
                {"revisionNumber", static_cast<std::uint64_t>((*row)[1].asInt())},
                {"size", size},
                {"capacity", capacity}};
}

Json DaemonCore::pruneContract(const std::string& id)
{
    const Blob fcid = parseContractId(id);
    auto row = db_.one("SELECT id, size, host_key FROM contracts WHERE fcid = ?", fcid);
    if (!row)
        throw ApiError(404, "couldn't find contract");
    const std::int64_t contractRow = (*row)[0].asInt();
    const auto size = static_cast<std::uint64_t>((*row)[1].asInt());
    std::set<Hash256> used;
    for (const auto& r :
         db_.q("SELECT s.root FROM sectors s JOIN contract_sectors cs ON cs.db_sector_id = s.id "
               "WHERE cs.db_contract_id = ?",
               contractRow)) {
        Hash256 root{};
        const Blob b = r[0].asBlob();
        if (b.size() == root.size())
            std::memcpy(root.data(), b.data(), root.size());
        used.insert(root);
    }
    network_.pruneContractRoots(crypto::lowerHex(fcid), keyOf((*row)[2].asBlob()),
                                [&](const Hash256& root) { return used.count(root) > 0; });
    const std::uint64_t remaining = used.size() * kSectorSize;
    const std::uint64_t newSize = std::min(size, remaining);
    db_.q("UPDATE contracts SET size = ? WHERE id = ?", static_cast<std::int64_t>(newSize), contractRow);
    return Json{{"size", newSize}, {"pruned", size - newSize}, {"remaining", 0}};
}

Json DaemonCore::host(const std::string& keyText)
{
    if (keyText.rfind("ed25519:", 0) != 0 || !isHex(keyText.substr(8), 32))
        throw ApiError(400, "couldn't parse param \"hostkey\": invalid public key \"" + keyText + "\"");
    const auto bytes = fromHex(keyText.substr(8));
    const PublicKey key = keyOf(Blob(bytes.begin(), bytes.end()));
    const auto h = network_.host(key);
    if (!h || !db_.one("SELECT id FROM hosts WHERE public_key = ?", blobOf(key)))
        throw ApiError(404, "host doesn't exist in hostdb");
    std::uint64_t stored = 0;
    if (auto row =
            db_.one("SELECT COUNT(*) FROM contract_sectors cs JOIN contracts c ON c.id = cs.db_contract_id "
                    "WHERE c.host_key = ?",
                    blobOf(key)))
        stored = static_cast<std::uint64_t>((*row)[0].asInt()) * kSectorSize;
    const ChainTip t = tip();
    return Json{{"publicKey", h->keyText()},
                {"knownSince", formatInternetDate(h->knownSince)},
                {"lastAnnouncement", formatInternetDate(h->knownSince)},
                {"v2Settings",
                 {{"protocolVersion", {1, 0, 0}},
                  {"release", "hostd v2.0.0"},
                  {"walletAddress", std::string(76, '0')},
                  {"acceptingContracts", h->acceptingContracts},
                  {"maxCollateral", hastingsText(kSiacoin * 1000)},
                  {"maxContractDuration", h->maxContractDuration},
                  {"remainingStorage", h->totalStorage - std::min(h->totalStorage, stored)},
                  {"totalStorage", h->totalStorage},
                  {"prices",
                   {{"contractPrice", hastingsText(h->contractPrice)},
                    {"collateral", hastingsText(h->collateral)},
                    {"storagePrice", hastingsText(h->storagePrice)},
                    {"ingressPrice", hastingsText(h->ingressPrice)},
                    {"egressPrice", hastingsText(h->egressPrice)},
                    {"freeSectorPrice", hastingsText(h->freeSectorPrice)},
                    {"tipHeight", t.height},
                    {"validUntil", formatInternetDate(nowSeconds() + std::chrono::minutes(30))},
                    {"signature", std::string(128, '0')}}},
                  {"validity", 1800000}}},
                {"interactions",
                 {{"totalScans", 1},
                  {"lastScan", formatInternetDate(h->knownSince)},
                  {"lastScanSuccess", true},
                  {"lostSectors", 0},
                  {"secondToLastScanSuccess", true},
                  {"uptime", 0},
                  {"downtime", 0},
                  {"successfulInteractions", 1},
                  {"failedInteractions", 0}}},
                {"scanned", true},
                {"blocked", false},
                {"checks", hostChecks(*h, gougingSettings())},
                {"storedData", stored},
                {"v2SiamuxAddresses", {h->netAddress}}};
}

// ---------------------------------------------------------------------------------------------------
// Worker accounts, memory, statistics, bandwidth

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
        return (negative && *parsed != 0 ? "-" : "") + hastingsText(*parsed);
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

// ---------------------------------------------------------------------------------------------------
// Test hooks

void DaemonCore::addRouteHook(RouteHook hook)
{
    std::lock_guard guard(hooksMutex_);
    hooks_.push_back(std::move(hook));
}

void DaemonCore::clearRouteHooks()
{
    {
        std::lock_guard guard(hooksMutex_);
        hooks_.clear();
    }
    releaseStalls();
    holdBuffers_ = false;
    holdAccountSync_ = false;
}

std::optional<RouteHook> DaemonCore::takeRouteHook(const std::string& method, const std::string& path)
{
    std::lock_guard guard(hooksMutex_);
    for (auto it = hooks_.begin(); it != hooks_.end(); ++it) {
        if (!it->method.empty() && it->method != method)
            continue;
        if (path.rfind(it->pathPrefix, 0) != 0)
            continue;
        RouteHook hook = *it;
        if (it->remaining > 0 && --it->remaining == 0)
            hooks_.erase(it);
        return hook;
    }
    return std::nullopt;
}

void DaemonCore::waitWhileStalled()
{
    std::unique_lock lock(hooksMutex_);
    const std::uint64_t generation = stallGeneration_;
    ++stalledCalls_;
    stallReleased_.wait(lock, [&] { return stallGeneration_ != generation || draining_; });
    --stalledCalls_;
}

void DaemonCore::waitForDelay(std::chrono::milliseconds delay)
{
    std::unique_lock lock(hooksMutex_);
    stallReleased_.wait_for(lock, delay, [&] { return draining_.load(); });
}

void DaemonCore::releaseStalls()
{
    {
        std::lock_guard guard(hooksMutex_);
        ++stallGeneration_;
    }
    stallReleased_.notify_all();
}

int DaemonCore::stalledCalls()
{
    std::lock_guard guard(hooksMutex_);
    return stalledCalls_;
}

void DaemonCore::holdSlabBuffers(bool hold)
{
    holdBuffers_ = hold;
    if (!hold)
        backgroundWake_.notify_all();
}

void DaemonCore::markAccountsRequireSync(bool requireSync, bool holdSync)
{
    holdAccountSync_ = holdSync;
    if (requireSync)
        db_.q("UPDATE ephemeral_accounts SET requires_sync = 1");
    else
        syncAccounts();
}

Json DaemonCore::hookState()
{
    std::size_t hooks = 0;
    {
        std::lock_guard guard(hooksMutex_);
        hooks = hooks_.size();
    }
    return Json{{"stalledCalls", stalledCalls()},
                {"routeHooks", hooks},
                {"holdSlabBuffers", holdBuffers_.load()},
                {"holdAccountSync", holdAccountSync_.load()},
                {"blockHeight", tip().height}};
}

} // namespace tess::localdaemon
