// A test campaign's cleanup checkpoint may only be written on the capacity that already exists: the
// readiness check before it, and the confirmation after its upload that the campaign's upload settings
// were left as they were.

#include "renterd/objects/RenterdObjectTransfer.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumSharedConstants.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "platform/base/AsciiText.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdAPIPassword.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdRoutes.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace tess {

namespace {

// Stage name for the failures built by sealFailure; the owner freeze reports under its own stage.
constexpr const char* kSealStage = "Campaign cleanup recovery seal";
// Five minutes, applied only to the checkpoint's PUT and not to the checks around it.
constexpr double kCheckpointUploadTimeoutSeconds = 300;

// Builds the error without throwing it; the throw stays visible at each caller.
BackupEngineError sealFailure(const char* message)
{
    return BackupEngineError::stageFailed(kSealStage, message);
}

BackupEngineError freezeFailure()
{
    return BackupEngineError::stageFailed(
        "Fresh Installation owner freeze",
        "Sealing campaign cleanup recovery state is unavailable while the exact Fresh Installation transaction "
        "preserves owner state.");
}

// Accepts nothing but a JSON boolean: {"enabled": false} gives false, while "false" in quotes, 0
// or a missing field throws. An unclear answer thus never passes for a disabled autopilot.
bool autopilotEnabledIn(const std::string& body)
{
    const auto json = nlohmann::json::parse(body);
    // The order matters: the value must be an object and hold the field before it is indexed,
    // because indexing a const json with a missing key is undefined.
    if (!json.is_object() || !json.contains("enabled") || !json["enabled"].is_boolean())
        throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
    return json["enabled"].get<bool>();
}

// An account counts only when all its flags fit and its balance is a finite number above zero; a
// balance of "0" does not count.
bool isReadyWorkerAccount(const RenterdWorkerAccountResponse& account)
{
    if (account.owner != "worker" || account.requiresSync != false || account.cleanShutdown != true ||
        !account.balance)
        return false;
    // Read as std::stod would in the "C" locale: the daemon writes "." whatever the user's locale.
    const char* text = account.balance->c_str();
    char* end = nullptr;
    // Cleared first because a successful conversion need not reset errno, and an old ERANGE would
    // otherwise reject a good balance.
    errno = 0;
    const double balance = asciiStrtod(text, &end);
    // An unchanged end pointer means no number was read, as with empty text.
    return end != text && errno != ERANGE && std::isfinite(balance) && balance > 0;
}

} // namespace

// A hook, when set, replaces the real state completely. Every fence check here goes through this
// method, so they all see the same source.
RenterdObjectTransfer::CampaignFenceState RenterdObjectTransfer::campaignFence() const
{
    return campaignFenceStateHook ? campaignFenceStateHook() : needs_.campaignFenceState();
}

// Any one of the three suspension flags is enough, but the environment switch and the armed fence
// are both required. The state is fetched once, so the flags tested belong to one reading.
bool RenterdObjectTransfer::campaignFenceHolds() const
{
    const auto fence = campaignFence();
    return isMCPEnabledByEnvironment() &&
           (fence.isAutomaticSchedulingExplicitlySuspendedForMCPTests ||
            fence.isCampaignCleanupRecoverySealSuspensionPinned ||
            fence.suspendsAutomaticBackupSchedulingUntilCampaignAdmission) &&
           fence.isArmed;
}

// Only collects; campaignEvidenceIsReady judges. The flag selects which of two requests supplies
// the autopilot setting, and both answers go through the same strict parser. The requests run one
// after another, so the values do not describe a single instant.
QCoro::Task<RenterdObjectTransfer::CampaignReadinessEvidence>
RenterdObjectTransfer::readCampaignReadinessEvidence(bool fromAutopilotState, RenterdLaunchConfiguration configuration,
                                                     std::string password, std::int64_t requiredShardCount,
                                                     std::stop_token token)
{
    auto& client = needs_.client;
    CampaignReadinessEvidence evidence;
    // Stored with the readings so that the later judgment compares them with the count this
    // reading was made for.
    evidence.requiredShardCount = requiredShardCount;
    if (fromAutopilotState) {
        const std::string get = "GET";
        const std::string route = "/api/autopilot/state";
        const auto answer = co_await client.sendDaemonRequest(get, route, std::nullopt, std::nullopt,
                                                              configuration.httpAddress, password, std::nullopt, token);
        evidence.autopilotEnabled = autopilotEnabledIn(answer.body);
    } else {
        const auto body = co_await client.getData(configuration.httpAddress, password, token);
        evidence.autopilotEnabled = autopilotEnabledIn(body);
    }
    const auto consensus = co_await client.getConsensusState(configuration.httpAddress, password, token);
    const auto wallet = co_await client.getWalletState(configuration.httpAddress, password, token);
    const auto contracts = co_await client.getContracts(configuration.httpAddress, password, token);
    const auto accounts = co_await client.getWorkerAccounts(configuration.httpAddress, password, token);
    // Both heights are converted to the same signed type, so the comparison between them does not
    // mix signedness.
    evidence.consensusBlockHeight = static_cast<std::int64_t>(consensus.blockHeight);
    evidence.consensusSynced = consensus.synced;
    evidence.walletScanHeight = static_cast<std::int64_t>(wallet.scanHeight);
    evidence.goodContractCount = std::count_if(contracts.begin(), contracts.end(), [](const auto& c) {
        // A contract without a state counts if its usability is good; one that reports a state
        // must report "active".
        return c.usability == "good" && (!c.state || *c.state == "active");
    });
    evidence.readyWorkerAccountCount = std::count_if(accounts.begin(), accounts.end(), isReadyWorkerAccount);
    co_return evidence;
}

// The operation gate and the fence are read live at the time of the call, so good evidence still
// fails if either changed meanwhile. The wallet must have reached the block height: 99 against 100
// is not ready. With 30 shards required, 29 good contracts or 29 ready accounts are too few.
bool RenterdObjectTransfer::campaignEvidenceIsReady(const CampaignReadinessEvidence& evidence) const
{
    return needs_.operationGateState().activeKind == TessellariumOperationKind::storageMaintenance &&
           campaignFenceHolds() && !evidence.autopilotEnabled && evidence.consensusSynced &&
           evidence.walletScanHeight >= evidence.consensusBlockHeight &&
           evidence.goodContractCount >= evidence.requiredShardCount &&
           evidence.readyWorkerAccountCount >= evidence.requiredShardCount;
}

// Takes two complete readings and requires both to pass, with the autopilot setting coming from a
// different request each time. The second, more recent reading is returned as the evidence.
QCoro::Task<RenterdObjectTransfer::CampaignReadinessEvidence>
RenterdObjectTransfer::verifyCampaignCheckpointCreationReadiness(std::int64_t requiredShardCount, std::stop_token token)
{
    if (needs_.isOwnerFreezeActive())
        throw freezeFailure();
    const auto fence = campaignFence();
    // Stricter than campaignFenceHolds: here the suspension until campaign admission must itself
    // be set, and the other two flags cannot stand in for it. A required count of 0 is refused
    // because any capacity would satisfy it.
    if (!isMCPEnabledByEnvironment() || !fence.suspendsAutomaticBackupSchedulingUntilCampaignAdmission ||
        !fence.isArmed ||
        needs_.operationGateState().activeKind != TessellariumOperationKind::storageMaintenance ||
        needs_.isRenterdStateReplacementActive() || requiredShardCount <= 0)
        throw sealFailure("Existing-capacity creation is unavailable without the exact suspended campaign fence and "
                          "exclusive operation ownership.");
    // The read-only forms: a seal that only checks creates no password file either.
    const auto configuration = needs_.existingLaunchConfiguration();
    const auto password = existingAPIPassword(configuration);

    // Both readings use the same configuration and password, so they are addressed to the same
    // daemon.
    const auto first = co_await readCampaignReadinessEvidence(true, configuration, password, requiredShardCount, token);
    if (!campaignEvidenceIsReady(first))
        throw sealFailure("Existing Ziz3 Oreve capacity is not authoritative and ready for the captured recovery "
                          "redundancy while autopilot remains disabled.");
    const auto second = co_await readCampaignReadinessEvidence(false, configuration, password, requiredShardCount, token);
    // The freeze may have begun while the readings were awaited, so it is tested again, and before
    // the evidence, to be reported as a freeze rather than as lost capacity.
    if (needs_.isOwnerFreezeActive())
        throw freezeFailure();
    if (!campaignEvidenceIsReady(second))
        throw sealFailure("Existing-capacity authorization changed before checkpoint creation; automatic owner "
                          "mutation remains suspended.");
    co_return second;
}

// The shard counts are the redundancy the daemon must already have, not settings to apply.
// Ownership and settings are checked before the bucket is touched and the data sent; the result is
// the metadata read back afterwards.
QCoro::Task<RenterdObjectMetadata>
RenterdObjectTransfer::uploadCampaignCleanupRecoveryCheckpoint(std::string key, std::string data, std::int64_t minShards,
                                                               std::int64_t totalShards, std::stop_token token)
{
    if (needs_.isOwnerFreezeActive())
        throw BackupEngineError::stageFailed(
            "Fresh Installation owner freeze",
            "Uploading the campaign cleanup recovery checkpoint is unavailable while the exact Fresh Installation "
            "transaction preserves owner state.");
    // Repeats the fence and gate checks at the start of the upload, because an earlier readiness
    // result says nothing about the state now.
    if (!campaignFenceHolds() ||
        needs_.operationGateState().activeKind != TessellariumOperationKind::storageMaintenance)
        throw sealFailure("The suspended campaign authorization was lost before recovery-bundle upload.");

    auto& client = needs_.client;
    auto configuration = needs_.currentLaunchConfiguration();
    auto password = needs_.localAPIPassword(configuration);
    // The seal only checks: switching the autopilot or packing here would change the owner's daemon.
    const auto autopilot = co_await client.getAutopilotState(configuration.httpAddress, password, token);
    const auto settings = co_await getUploadSettings(configuration, password, token);
    // Both counts must match exactly: with 10 of 30 captured, a daemon set to 10 of 20 is refused,
    // and so is one set to 10 of 40.
    if (autopilot.enabled || settings.uploadPackingEnabled || settings.redundancy.minShards != minShards ||
        settings.redundancy.totalShards != totalShards)
        throw sealFailure("Existing-capacity upload requires autopilot and packing already disabled with exact "
                          "captured redundancy; the campaign seal will not mutate global settings.");

    const auto trimmed = trimmedRenterdObjectKey(key);
    const std::string bucket = kBackupBucket;
    // The awaited checks above leave time for the configuration to change, so address and password
    // are read again for the bucket step.
    configuration = needs_.currentLaunchConfiguration();
    password = needs_.localAPIPassword(configuration);
    co_await ensureBucket(bucket, configuration, password, token);
    // Must be taken before data is moved into the request below; afterwards the string no longer
    // reliably holds its length.
    const auto uploadedBytes = static_cast<std::int64_t>(data.size());
    ObjectRequest upload;
    // Appending with "&" relies on the route already carrying a query. The slash of the type is
    // written as %2F because it stands inside a query value.
    upload.route = renterdWorkerObjectRoute(trimmed, bucket) + "&mimetype=application%2Foctet-stream";
    upload.method = "PUT";
    upload.body = std::move(data);
    upload.contentType = "application/octet-stream";
    upload.timeout = kCheckpointUploadTimeoutSeconds;
    upload.statusRule = ObjectRequestStatusRule::exactly200WithoutText;
    // If this throws, the confirmation below does not run and no metadata is returned.
    co_await sendObjectRequest(std::move(upload), token);

    auto confirmation = confirmCampaignCleanupRecoveryCheckpointUpload(trimmed, uploadedBytes, minShards, totalShards,
                                                                       token);
    co_return co_await std::move(confirmation);
}

// Reads the object back once, then polls the upload settings until they match. A failure here
// comes after the upload and does not remove the stored object.
QCoro::Task<RenterdObjectMetadata>
RenterdObjectTransfer::confirmCampaignCleanupRecoveryCheckpointUpload(std::string key, std::int64_t uploadedBytes,
                                                                      std::int64_t minShards, std::int64_t totalShards,
                                                                      std::stop_token token)
{
    // Runs before the deadline is set, so a slow read-back takes nothing from the five seconds
    // allowed for the settings.
    const auto metadata = co_await readBackStoredObject(std::move(key), kBackupBucket, uploadedBytes, token);
    const auto deadline = tess::now() + std::chrono::seconds(5);
    for (;;) {
        // Read in each round, so a change of address or password during the polling is followed.
        const auto configuration = needs_.currentLaunchConfiguration();
        const auto password = needs_.localAPIPassword(configuration);
        const auto settings = co_await getUploadSettings(configuration, password, token);
        if (!settings.uploadPackingEnabled && settings.redundancy.minShards == minShards &&
            settings.redundancy.totalShards == totalShards)
            co_return metadata;
        // Tested after a reading, so the settings are read at least once. With instant answers and
        // 250 ms pauses that makes about 21 readings. Wrong redundancy ends in this same error,
        // not only packing that is still enabled.
        if (tess::now() >= deadline)
            throw RenterdServiceError::uploadPackingStateDidNotApply(false);
        co_await sleepFor(std::chrono::milliseconds(250), token);
    }
}

} // namespace tess
