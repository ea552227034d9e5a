// The autopilot: its configuration, state, evaluation and contract formation.
#include "local-daemon/DaemonCore.h"

#include "local-daemon/DaemonCoreSupport.h"
#include "platform/base/DaemonBuildIdentity.h"
#include "platform/base/TextPattern.h"

#include <algorithm>
#include <cstring>

namespace tess::localdaemon {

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
            static const TextPattern version(R"(^v?[0-9]+\.[0-9]+\.[0-9]+$)");
            if (!h["minProtocolVersion"].is_string() ||
                !version.matches(h["minProtocolVersion"].get<std::string>()))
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
    wakeBackground();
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
    std::uint64_t usable = 0, notAccepting = 0;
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

} // namespace tess::localdaemon
