/*
 * Reclaims deleted storage from renterd contracts in small passes, at most one contract's prune
 * per pass, and keeps a JSON journal in the settings so that a restart can carry on. A request or
 * the live accounting writes the journal, a maintenance job is scheduled from its retry date, and
 * the job reads the journal again before it acts. The pass holds the operation gate, refreshes the
 * live state, weighs the reclaimable bytes against a threshold, prunes, then either clears the
 * journal or stores the next retry. A journal must be saved before its job is scheduled, since
 * scheduling reads only what is stored. The rest guards the daemon's own pruning setting, which
 * this code switches off before it prunes by itself.
 */
#include "renterd/livestate/RenterdWorthwhilePruning.h"

#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumSettingsProviding.h"
#include "core/runtime/Cancellation.h"
#include "platform/Plist.h"
#include "platform/TimeSource.h"
#include "platform/process/ChildProcess.h"
#include "renterd/RenterdServiceCollaborators.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/configuration/RenterdConfigurationPolicy.h"
#include "renterd/configuration/RenterdNetworkUsageAndSpending.h"
#include "renterd/configuration/TessellariumRedundancySettingsStore.h"
#include "renterd/records/RenterdContractRecords.h"
#include "renterd/seedrecovery/RenterdRecoveredMetadataRestore.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <stdexcept>

namespace tess {

using namespace std::chrono_literals;
using Condition = RenterdWorthwhilePruningPresentationCondition;
using Journal = RenterdWorthwhilePruningJournal;

namespace {

// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC, the journal's reference date.
constexpr double kReferenceDateOffset = 978307200.0;

// Journal dates count from the reference date above, so Unix second 978307200 becomes 0.0 and
// anything earlier is negative.
double referenceSeconds(Journal::Time time)
{
    return std::chrono::duration<double>(time.time_since_epoch()).count() - kReferenceDateOffset;
}

// The way back from referenceSeconds. The cast cuts off whatever is finer than the clock's tick,
// so a date that went out and came back may differ slightly from the one in memory. Code that
// compares or orders stored dates has to allow for that.
Journal::Time fromReferenceSeconds(double seconds)
{
    return Journal::Time(std::chrono::duration_cast<Journal::Time::duration>(
        std::chrono::duration<double>(seconds + kReferenceDateOffset)));
}

// Text of nothing but blanks comes back empty. Validation uses this to refuse a blank reason, and
// the prune uses it to ignore a blank error from the daemon.
std::string trimmedJournalText(std::string_view text)
{
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return std::string(text.substr(first, last - first + 1));
}

// The pointer must hold an exception, because rethrowing a null one is undefined. The callers pass
// either the exception being handled or one they have tested first.
std::string pruningFailureDescription(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "An unknown error occurred.";
    }
}

// These three texts finish a log sentence in setContractPruningEnabled, such as "Paused renterd
// contract pruning ... .", so they start in lower case and carry no full stop.
constexpr const char* kPruneReasonForBoundedPass = "while Tessellarium runs one bounded idle cleanup";
constexpr const char* kPruneReasonForSmallBatch = "until the cleanup batch is worthwhile";
constexpr const char* kPruneReasonForLegacyCleanup = "after adopting a legacy background cleanup";
// Unlike the three above, this one is stored as the journal's reason, which must not be blank or
// the journal is refused.
constexpr const char* kAccountingReason = "reclaimable deleted storage detected by live accounting";

} // namespace

// ---- The journal record ----

std::string Journal::encode() const
{
    // The JSON library keeps object members sorted by key, so equal journals give equal bytes. The
    // byte comparison after a save rests on the text being stored exactly as written here.
    nlohmann::json json = nlohmann::json::object();
    json["version"] = version;
    json["requestedAt"] = referenceSeconds(requestedAt);
    json["updatedAt"] = referenceSeconds(updatedAt);
    json["reason"] = reason;
    json["phase"] = phase;
    json["observedPrunableBytes"] = observedPrunableBytes;
    json["thresholdBytes"] = thresholdBytes;
    // Values that are absent are left out instead of written as null; decode reads a missing
    // member and a null one alike as none.
    if (retryNotBefore)
        json["retryNotBefore"] = referenceSeconds(*retryNotBefore);
    if (lastAttemptReclaimedBytes)
        json["lastAttemptReclaimedBytes"] = *lastAttemptReclaimedBytes;
    if (lastAttemptedContractID)
        json["lastAttemptedContractID"] = *lastAttemptedContractID;
    return json.dump();
}

// One set of rules for both directions: a save asks before it writes and decode asks after it has
// read. None means the journal may be used; otherwise the text says why not.
std::optional<std::string> Journal::validationFailure() const
{
    const auto finite = [](Time time) { return std::isfinite(referenceSeconds(time)); };
    // An update dated before its request, a blank reason, a phase other than the two named, or a
    // threshold of 0 refuses the journal. One requested at second 100 and updated at 99 fails; 100
    // and 100 passes. A contract ID may be absent but not empty.
    const bool safe = finite(requestedAt) && finite(updatedAt) && requestedAt <= updatedAt &&
                      (!retryNotBefore || finite(*retryNotBefore)) &&
                      (!lastAttemptedContractID || !lastAttemptedContractID->empty()) && !trimmedJournalText(reason).empty() &&
                      (phase == "pending" || phase == "running") && thresholdBytes != 0;
    // The version is reported first, so a journal that fails on both counts is described as
    // unsupported.
    if (version != kVersion)
        return "Unsupported worthwhile-pruning journal version.";
    if (!safe)
        return "Worthwhile-pruning journal values are not safe to resume.";
    return std::nullopt;
}

// Throws std::runtime_error with a readable text when a member is missing, of the wrong kind or
// out of the rules. loadWorthwhilePruningJournal catches it and shows that text to the user.
Journal Journal::decode(std::string_view bytes)
{
    // With exceptions turned off, malformed JSON gives a discarded value, which is not an object
    // and so falls into the check below.
    const auto json = nlohmann::json::parse(bytes, nullptr, false);
    if (!json.is_object())
        throw std::runtime_error("The worthwhile-pruning journal is not a JSON object.");
    const auto versionMember = json.find("version");
    // The version is checked before any other member is read, so a journal of another layout is
    // refused for its version and not for some field it lacks. A version written with a fraction
    // is refused too, as it is no integer.
    if (versionMember == json.end() || !versionMember->is_number_integer() || versionMember->get<std::int64_t>() != kVersion)
        throw std::runtime_error("Unsupported worthwhile-pruning journal version.");
    // A null counts as missing. The reference points into the parsed document, which lives until
    // decode returns.
    const auto required = [&](const char* key) -> const nlohmann::json& {
        const auto found = json.find(key);
        if (found == json.end() || found->is_null())
            throw std::runtime_error(std::string("The worthwhile-pruning journal has no value for \"") + key + "\".");
        return *found;
    };
    // Gives null for a missing or null member, so the caller can leave its optional field unset.
    const auto optional = [&](const char* key) -> const nlohmann::json* {
        const auto found = json.find(key);
        return found == json.end() || found->is_null() ? nullptr : &*found;
    };
    const auto number = [](const nlohmann::json& value, const char* key) {
        if (!value.is_number())
            throw std::runtime_error(std::string("The worthwhile-pruning journal's \"") + key + "\" is not a number.");
        return value.get<double>();
    };
    // Takes whole numbers from 0 upward: 5 passes, while -5 and 5.0 are refused. Without the test,
    // the conversion to an unsigned type would turn a negative number into a huge byte count.
    const auto count = [](const nlohmann::json& value, const char* key) {
        if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
            throw std::runtime_error(std::string("The worthwhile-pruning journal's \"") + key +
                                     "\" is not a byte count.");
        return value.get<std::uint64_t>();
    };
    const auto text = [](const nlohmann::json& value, const char* key) {
        if (!value.is_string())
            throw std::runtime_error(std::string("The worthwhile-pruning journal's \"") + key + "\" is not a text.");
        return value.get<std::string>();
    };
    Journal journal;
    journal.requestedAt = fromReferenceSeconds(number(required("requestedAt"), "requestedAt"));
    journal.updatedAt = fromReferenceSeconds(number(required("updatedAt"), "updatedAt"));
    journal.reason = text(required("reason"), "reason");
    journal.phase = text(required("phase"), "phase");
    journal.observedPrunableBytes = count(required("observedPrunableBytes"), "observedPrunableBytes");
    journal.thresholdBytes = count(required("thresholdBytes"), "thresholdBytes");
    if (const auto* retry = optional("retryNotBefore"))
        journal.retryNotBefore = fromReferenceSeconds(number(*retry, "retryNotBefore"));
    if (const auto* reclaimed = optional("lastAttemptReclaimedBytes"))
        journal.lastAttemptReclaimedBytes = count(*reclaimed, "lastAttemptReclaimedBytes");
    if (const auto* contract = optional("lastAttemptedContractID"))
        journal.lastAttemptedContractID = text(*contract, "lastAttemptedContractID");
    // Members of the right kind can still break the journal's rules, for instance with an unknown
    // phase, so the values are judged together once all are read.
    if (const auto failure = journal.validationFailure())
        throw std::runtime_error(*failure);
    return journal;
}

// ---- Candidates and threshold ----

RenterdSharedContractsRecord
withContractsAnotherComputerMayHold(RenterdSharedContractsRecord record,
                                    std::optional<std::int64_t> newestOtherComputersGeneration,
                                    const std::vector<RenterdContractResponse>& contracts)
{
    // A generation newer than the recorded one means that the other computer may hold any contract
    // listed now, so they all join the record. With 3 recorded, a newest of 4 adds every listed
    // contract and moves the record to 4; a second call with 4 adds only renewals.
    if (newestOtherComputersGeneration && *newestOtherComputersGeneration > record.otherComputersGeneration) {
        for (const auto& contract : contracts)
            record.contractIDs.insert(normalizedContractID(contract.id));
        record.otherComputersGeneration = *newestOtherComputersGeneration;
    }
    // A chain of renewals may be listed in any order: go round until no renewal joins.
    for (bool joined = true; joined;) {
        // Say A is recorded and the list reads C (renewed from B), then B (renewed from A). The
        // first round passes over C and adds B, the second adds C, and the third adds nothing and
        // ends. Only an ID that was not yet in the set asks for another round, so the loop must
        // finish.
        joined = false;
        for (const auto& contract : contracts)
            if (contract.renewedFrom &&
                record.contractIDs.count(normalizedContractID(*contract.renewedFrom)) &&
                record.contractIDs.insert(normalizedContractID(contract.id)).second)
                joined = true;
    }
    return record;
}

std::string sharedContractsHeldDescription(std::int64_t otherComputersGeneration)
{
    return "another computer recovered from this account's words keeps its backups, up to recovery "
           "checkpoint "
           "generation " +
           std::to_string(otherComputersGeneration) +
           ", in the storage contracts this computer holds too, so none of them is pruned";
}

// Joins the two listings by contract ID and returns the contracts worth a prune, largest first.
// The IDs are matched exactly as given, and a contract that appears in only one listing is
// dropped.
std::vector<RenterdWorthwhilePruningCandidate>
worthwhilePruningCandidates(const std::vector<RenterdContractResponse>& activeContracts,
                            const std::vector<RenterdPrunableContractResponse>& prunableContracts)
{
    std::map<std::string, std::uint64_t> usableSizes;
    // A contract without a state counts as active; one with a state must say so. Anything not
    // rated good is left out here and so can never become a target.
    for (const auto& contract : activeContracts)
        if (contract.usability == "good" && (!contract.state || *contract.state == "active"))
            usableSizes.emplace(contract.id, contract.size); // the first entry of an ID counts
    std::map<std::string, std::uint64_t> bytesByID;
    for (const auto& entry : prunableContracts) {
        const auto usable = usableSizes.find(entry.id);
        if (usable == usableSizes.end())
            continue;
        // The smallest of the three figures is taken, so that no contract promises more than it
        // holds: sizes of 100 and 80 with 90 prunable give 80. A result of 0 is no candidate.
        const auto bytes = std::min({usable->second, entry.size, entry.prunable});
        if (bytes == 0)
            continue;
        // A new entry starts at 0. When an ID is listed twice the larger figure stays and the two
        // are not added up: 30 and 50 give 50.
        auto& kept = bytesByID[entry.id];
        kept = std::max(kept, bytes);
    }
    std::vector<RenterdWorthwhilePruningCandidate> candidates;
    for (const auto& [id, bytes] : bytesByID)
        candidates.push_back({id, bytes});
    // Equal sizes fall back to the ID, which makes the order the same for the same input. The
    // rotation in selectWorthwhilePruningCandidate counts on an order that does not shift by
    // chance.
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return a.prunableBytes != b.prunableBytes ? a.prunableBytes > b.prunableBytes : a.contractID < b.contractID;
    });
    return candidates;
}

// Takes the candidate after the previously attempted one, so that a contract which makes no
// progress does not hold up the others. With A, B, C in order, a previous B gives C and a previous
// C goes round to A. Without a previous ID, or when it is no longer listed, the largest is taken;
// a lone candidate is chosen again.
std::optional<RenterdWorthwhilePruningCandidate>
selectWorthwhilePruningCandidate(const std::vector<RenterdWorthwhilePruningCandidate>& candidates,
                                 const std::optional<std::string>& previousContractID)
{
    if (candidates.empty())
        return std::nullopt;
    if (previousContractID) {
        const auto previous = std::find_if(candidates.begin(), candidates.end(),
                                           [&](const auto& c) { return c.contractID == *previousContractID; });
        if (previous != candidates.end()) {
            const auto next = std::next(previous);
            return next == candidates.end() ? candidates.front() : *next;
        }
    }
    return candidates.front();
}

// The batch size that makes a pass worthwhile: a base for the preset, or a twentieth of the
// storage used if that is more, and never above 1073741824 bytes. With 10737418240 bytes used the
// share is 536870912, which is above all three bases and is returned.
std::uint64_t worthwhilePruningThresholdBytes(TessellariumRedundancyPreset preset, std::uint64_t used)
{
    std::uint64_t base = 251658240;
    if (preset == TessellariumRedundancyPreset::balanced)
        base = 335544320;
    else if (preset == TessellariumRedundancyPreset::maximum)
        base = 503316480;
    // With nothing used, or no usage known yet, the base alone decides. The result is thus never
    // 0, which the journal would refuse.
    if (used == 0)
        return base;
    // Rounds up without adding to the full figure first, which could overflow near the top of the
    // range: 21 gives 1 + 1 = 2, and 40 gives 2.
    const std::uint64_t share = used / 20 + (used % 20 != 0 ? 1 : 0);
    if (share > 1073741824)
        return 1073741824;
    return std::max(base, share);
}

// ---- The component ----

RenterdWorthwhilePruning::RenterdWorthwhilePruning(Needs needs) : needs_(std::move(needs)) {}

// Any one of the three flags is enough. Resuming, reconciling, scheduling and running all ask
// here. A request does not: it still stores its journal, and the scheduling that follows cancels
// the job instead of starting one.
bool RenterdWorthwhilePruning::isBackgroundSchedulingSuspended() const
{
    const auto fence = needs_.campaignFenceState();
    return fence.isAutomaticSchedulingExplicitlySuspendedForMCPTests ||
           fence.isCampaignCleanupRecoverySealSuspensionPinned ||
           fence.suspendsAutomaticBackupSchedulingUntilCampaignAdmission;
}

// A foreground operation that is still waiting counts as busy even while the gate is idle, so
// cleanup does not slip in ahead of it.
bool RenterdWorthwhilePruning::isGateBusy() const
{
    const auto gate = needs_.operationGateState();
    return gate.activeKind != TessellariumOperationKind::idle || gate.pendingForegroundKind.has_value();
}

// Worked out from the present preset and usage at every call, so it can differ from the threshold
// stored in a journal, which is the figure of the moment it was written.
std::uint64_t RenterdWorthwhilePruning::currentThreshold() const
{
    return worthwhilePruningThresholdBytes(needs_.selectedRedundancyPreset(),
                                           needs_.liveState.get().networkStorageBytesUsed);
}

// None has two meanings: no journal is stored, or the stored one cannot be read.
// hasUnreadableJournal_ tells them apart, and a caller about to write a new journal must look at
// it first, or it would overwrite the damaged one.
std::optional<Journal> RenterdWorthwhilePruning::loadWorthwhilePruningJournal()
{
    const auto data = needs_.settings.data(kJournalSettingsKey);
    if (!data) {
        hasUnreadableJournal_ = false;
        return std::nullopt;
    }
    try {
        auto journal = Journal::decode(std::string_view(reinterpret_cast<const char*>(data->data()), data->size()));
        hasUnreadableJournal_ = false;
        didReportUnreadableJournal_ = false;
        return journal;
    } catch (const std::exception& error) {
        hasUnreadableJournal_ = true;
        // The state stays marked as pending although nothing will run, so that the trouble remains
        // visible.
        needs_.updateLiveState([](RenterdLiveState& state) {
            state.isWorthwhilePruningPending = true;
            state.worthwhilePruningStatus = "Cleanup journal needs attention";
            state.worthwhilePruningPresentationCondition = Condition::needsAttention;
        });
        // Loading happens on many paths, so the activity entry is made once and the flag is
        // lowered only after a good load, a save, a clearing or a reset.
        if (!didReportUnreadableJournal_) {
            didReportUnreadableJournal_ = true;
            needs_.appendActivity(
                "renterd", "error",
                std::string("Storage cleanup stopped because its persisted ownership journal is "
                            "unreadable. No cleanup was started: ") +
                    error.what());
        }
        return std::nullopt;
    }
}

// Raises the same flag as an unreadable journal, which makes reconciling stand still. The next
// load judges the stored bytes afresh and may lower it again. Callers of a failed save need only
// return, as the user has been told here.
void RenterdWorthwhilePruning::failSave(const std::string& description)
{
    hasUnreadableJournal_ = true;
    needs_.updateLiveState([](RenterdLiveState& state) {
        state.isWorthwhilePruningPending = true;
        state.worthwhilePruningStatus = "Cleanup journal could not be saved";
        state.worthwhilePruningPresentationCondition = Condition::needsAttention;
    });
    needs_.appendActivity(
        "renterd", "error",
        "Storage cleanup stopped because its ownership journal could not be saved exactly: " + description);
}

// Writes the journal, reads it back and returns true only if what is stored matches. Pruning and
// scheduling go ahead only after a true, because a pass without a stored journal could not be
// picked up after a restart.
bool RenterdWorthwhilePruning::saveWorthwhilePruningJournal(const Journal& journal)
{
    // A journal that would not load is refused before anything is written: the stored one stays the
    // last journal that can be resumed from.
    if (const auto failure = journal.validationFailure()) {
        failSave(*failure);
        return false;
    }
    const auto bytes = journal.encode();
    // Stored as raw bytes and not as a string, because loading asks the settings for data.
    needs_.settings.setValue(plist::Value(std::vector<std::uint8_t>(bytes.begin(), bytes.end())),
                             kJournalSettingsKey);
    const auto stored = needs_.settings.data(kJournalSettingsKey);
    std::string failure;
    // A missing value and a changed one are treated the same: neither can be relied on to resume
    // from.
    if (!stored || std::string(stored->begin(), stored->end()) != bytes) {
        failure = RenterdServiceError::withText(RenterdServiceError::Kind::persistedStateUnreadable,
                                                "Storage cleanup ownership journal did not persist exactly.")
                      .what();
    } else {
        // Dates are stored as seconds with a fraction: the journal as stored is the journal as its own
        // encoding reads back, which is what a load will find.
        try {
            // Compares two decoded journals and never the one in memory, whose dates may carry a
            // finer tick than the stored text and would then seem different.
            const auto readBack = Journal::decode(std::string(stored->begin(), stored->end()));
            if (readBack != Journal::decode(bytes))
                failure = RenterdServiceError::withText(RenterdServiceError::Kind::persistedStateUnreadable,
                                                        "Storage cleanup ownership journal did not persist exactly.")
                              .what();
        } catch (const std::exception& error) {
            failure = error.what();
        }
    }
    if (!failure.empty()) {
        failSave(failure);
        return false;
    }
    hasUnreadableJournal_ = false;
    didReportUnreadableJournal_ = false;
    return true;
}

// Ends the request altogether: the stored journal, both error flags and the scheduled job go. The
// published fields are left alone, so the callers follow up with resetPruningFields and a status
// of their own.
void RenterdWorthwhilePruning::clearWorthwhilePruningJournal()
{
    // An error while removing the value is swallowed so that the flags and the job below are still
    // dealt with.
    try {
        needs_.settings.removeValue(kJournalSettingsKey);
    } catch (...) {
    }
    hasUnreadableJournal_ = false;
    didReportUnreadableJournal_ = false;
    TessellariumMaintenanceCoordinator::shared().cancel(TessellariumMaintenanceJobKind::worthwhileStoragePruning);
}

// Returns the component to its starting state in memory. The stored journal is not removed, and
// because didResumeJournal_ is lowered, a later resume can read it again.
void RenterdWorthwhilePruning::resetWorthwhilePruningState()
{
    TessellariumMaintenanceCoordinator::shared().cancel(
        TessellariumMaintenanceJobKind::worthwhileStoragePruning);
    isLeaseActive_ = false;
    didResumeJournal_ = false;
    hasUnreadableJournal_ = false;
    didReportUnreadableJournal_ = false;
    lastOutcome_.reset();
    resetPruningFields("Idle", 0);
}

// Changes only the live state and stores nothing. A journal without an earlier attempt shows 0
// bytes reclaimed.
void RenterdWorthwhilePruning::publishWorthwhilePruningJournal(const Journal& journal, const std::string& status,
                                                               Condition condition)
{
    needs_.updateLiveState([&](RenterdLiveState& state) {
        state.isWorthwhilePruningPending = true;
        state.worthwhilePruningThresholdBytes = journal.thresholdBytes;
        state.worthwhilePruningObservedBytes = journal.observedPrunableBytes;
        state.worthwhilePruningStatus = status;
        state.worthwhilePruningPresentationCondition = condition;
        state.worthwhilePruningRequestedAt = journal.requestedAt;
        state.worthwhilePruningRetryNotBefore = journal.retryNotBefore;
        state.worthwhilePruningLastReclaimedBytes = journal.lastAttemptReclaimedBytes.value_or(0);
    });
}

// The counterpart of publishing, for when no request is left: everything goes back to idle except
// the status text and the last reclaimed amount, which the caller supplies.
void RenterdWorthwhilePruning::resetPruningFields(const std::string& status, std::uint64_t lastReclaimedBytes)
{
    needs_.updateLiveState([&](RenterdLiveState& state) {
        state.isWorthwhilePruningPending = false;
        state.worthwhilePruningThresholdBytes = 0;
        state.worthwhilePruningObservedBytes = 0;
        state.worthwhilePruningStatus = status;
        state.worthwhilePruningPresentationCondition = Condition::idle;
        state.worthwhilePruningRequestedAt.reset();
        state.worthwhilePruningRetryNotBefore.reset();
        state.worthwhilePruningLastReclaimedBytes = lastReclaimedBytes;
    });
}

// The save comes first, so the display never promises a cleanup whose journal did not persist. On
// false the needs-attention state set by failSave must stand, which is why nothing is published
// over it.
bool RenterdWorthwhilePruning::saveAndPublish(const Journal& journal, const std::string& status, Condition condition)
{
    if (!saveWorthwhilePruningJournal(journal))
        return false;
    publishWorthwhilePruningJournal(journal, status, condition);
    return true;
}

// Creates a request or renews the stored one, then schedules it. Nothing runs at once: a new
// request waits six hours, which lets more deleted storage gather into one batch.
void RenterdWorthwhilePruning::requestWorthwhilePruning(const std::string& reason)
{
    if (needs_.isOwnerFreezeActive())
        return;
    // A stored journal that cannot be read ends the request here, so the damaged one is kept and
    // not replaced.
    const auto stored = loadWorthwhilePruningJournal();
    if (hasUnreadableJournal_)
        return;
    const auto at = now();
    const auto sixHours = at + 21600s;
    Time retry = sixHours;
    // A request still untried may be brought forward but not put off: a retry two hours away
    // stays, and one five days away becomes six hours. After an attempt, or in the running phase,
    // the stored date stands even if later, so that repeated requests cannot cut short the wait
    // set after a pass.
    if (stored && stored->retryNotBefore) {
        if (stored->lastAttemptReclaimedBytes || stored->phase == "running")
            retry = *stored->retryNotBefore;
        else
            retry = std::min(*stored->retryNotBefore, sixHours);
    }
    Journal journal;
    // The first request date is kept, because the seven-day limit in runWorthwhilePruningJob
    // counts from it. A fresh date at each request could postpone a small batch for ever.
    journal.requestedAt = stored ? stored->requestedAt : at;
    // The stored request date comes back from seconds with a fraction and the clock may step back: an
    // update never dates before its request, or the journal would be refused as unsafe to resume.
    journal.updatedAt = std::max(at, journal.requestedAt);
    journal.reason = reason;
    journal.phase = "pending";
    journal.observedPrunableBytes = needs_.liveState.get().networkReclaimablePrunableBytes;
    journal.thresholdBytes = currentThreshold();
    journal.retryNotBefore = retry;
    // The results of the last attempt are carried over, or the rotation would begin again at the
    // largest contract and the retry rule above would take the request for an untried one.
    if (stored) {
        journal.lastAttemptReclaimedBytes = stored->lastAttemptReclaimedBytes;
        journal.lastAttemptedContractID = stored->lastAttemptedContractID;
    }
    if (saveAndPublish(journal, "Waiting for a worthwhile idle cleanup batch", Condition::waitingForEfficientBatch))
        scheduleWorthwhilePruningJob();
}

// Picks up a journal left by an earlier run. It acts once until the state is reset; a call made
// during suspension does not count, so a later call can still resume.
void RenterdWorthwhilePruning::resumeWorthwhilePruningJournal()
{
    if (isBackgroundSchedulingSuspended() || didResumeJournal_)
        return;
    // Set before loading, so a missing or unreadable journal also uses up the one attempt.
    didResumeJournal_ = true;
    const auto stored = loadWorthwhilePruningJournal();
    if (!stored)
        return;
    // With no stored retry date one is derived. A pass cut off in the running phase is tried 900
    // seconds after its last update. A pending journal updated at least 30 seconds after its
    // request waits 432000 seconds (five days) from that update, and anything else six hours from
    // now.
    Time candidate;
    if (stored->retryNotBefore)
        candidate = *stored->retryNotBefore;
    else if (stored->phase == "running")
        candidate = stored->updatedAt + 900s; // a pass the process did not live to finish
    else if (stored->phase == "pending" && stored->updatedAt - stored->requestedAt >= 30s)
        candidate = stored->updatedAt + 432000s;
    else
        candidate = now() + 21600s;
    // This holds whenever a retry date was stored. The journal is then right as it is and need not
    // be written again.
    if (stored->retryNotBefore && candidate == *stored->retryNotBefore) {
        publishWorthwhilePruningJournal(*stored, "Resuming deferred cleanup", Condition::waitingForIdle);
        scheduleWorthwhilePruningJob();
        return;
    }
    // The derived date has to be stored, because the scheduler loads the journal anew and would
    // take a missing date to mean a delay of 0.
    auto journal = *stored;
    journal.retryNotBefore = candidate;
    if (saveAndPublish(journal, "Resuming deferred cleanup", Condition::waitingForIdle))
        scheduleWorthwhilePruningJob();
}

// Brings the journal into line with the accounting: reclaimable bytes without a journal start a
// request, and a journal without reclaimable bytes is dropped.
void RenterdWorthwhilePruning::reconcileWorthwhilePruningWithAccounting()
{
    // During a pass the figures move under its hands, and a reading of 0 would clear the journal
    // that the pass still has to update. The lease covers the time in which the pass waits on the
    // daemon.
    if (isBackgroundSchedulingSuspended() || isGateBusy() || isLeaseActive_ || hasUnreadableJournal_)
        return;
    const auto state = needs_.liveState.get();
    const auto reclaimable = state.networkReclaimablePrunableBytes;
    const auto stored = loadWorthwhilePruningJournal();
    if (hasUnreadableJournal_)
        return;
    // An existing journal is left untouched, so frequent accounting does not disturb its dates.
    if (reclaimable > 0) {
        if (!stored)
            requestWorthwhilePruning(kAccountingReason);
        return;
    }
    // The status tells apart storage that is gone from storage that cannot be pruned now but still
    // shows in the accounting.
    if (stored) {
        clearWorthwhilePruningJournal();
        resetPruningFields(state.networkUnavailablePrunableBytes > 0 ? "Waiting for unavailable storage to renew"
                                                                      : "No reclaimable storage",
                           0);
    }
}

// Plans the next job from the stored journal alone, so a change must be saved before this is
// called. Suspension or a missing journal cancels the job instead.
void RenterdWorthwhilePruning::scheduleWorthwhilePruningJob()
{
    auto& coordinator = TessellariumMaintenanceCoordinator::shared();
    const auto kind = TessellariumMaintenanceJobKind::worthwhileStoragePruning;
    if (isBackgroundSchedulingSuspended()) {
        coordinator.cancel(kind);
        return;
    }
    const auto journal = loadWorthwhilePruningJournal();
    if (!journal) {
        coordinator.cancel(kind);
        return;
    }
    // A retry date already past is raised to a delay of 0, as is a journal without one, so the job
    // is due at once.
    double delay = 0;
    if (journal->retryNotBefore)
        delay = std::max(0.0, std::chrono::duration<double>(*journal->retryNotBefore - now()).count());
    // The job may fall due after the service has gone, so the lifetime token is tested before this
    // object is used.
    coordinator.schedule(kind, delay,
                         [this, weak = needs_.serviceLifetime](std::stop_token token) -> QCoro::Task<void> {
                             if (!weak.expired())
                                 co_await runWorthwhilePruningJob(token);
                         });
}

// Quietly does nothing on a stop, during termination or under an owner freeze. Callers then go on
// with the live state as last published, so a return from here does not prove that the figures are
// fresh.
QCoro::Task<void> RenterdWorthwhilePruning::refreshLiveStateIfAllowed(std::stop_token token)
{
    if (token.stop_requested() || needs_.didPrepareForApplicationTermination() ||
        needs_.isOwnerFreezeActive())
        co_return;
    auto refreshing = needs_.requestLiveStateRefresh(true, token);
    co_await refreshing;
}

// One full pass. The early exits each either drop the journal, store a later retry and schedule
// it, or leave things as they are; only the last part asks for a prune. The pass schedules its own
// successor until nothing reclaimable remains.
QCoro::Task<void> RenterdWorthwhilePruning::runWorthwhilePruningJob(std::stop_token token)
{
    if (isBackgroundSchedulingSuspended() || token.stop_requested())
        co_return;
    // A copy held by the coroutine, as the service may be destroyed while it waits. After an
    // await, this must be tested before any member is used again.
    const auto weak = needs_.serviceLifetime;
    auto stored = loadWorthwhilePruningJournal();
    if (!stored)
        co_return;
    // The journal may have been given a later date since the job was planned. The stored date
    // wins, and the job is planned again.
    if (stored->retryNotBefore && *stored->retryNotBefore > now()) {
        publishWorthwhilePruningJournal(*stored, "Deferred until the next safe cleanup window", Condition::waitingForIdle);
        scheduleWorthwhilePruningJob();
        co_return;
    }
    // Starts from the journal as loaded, so the request date, the reason and the last attempt
    // carry over. The update date is held at or after the request date, as validation demands.
    const auto pendingCopy = [&](std::uint64_t observed, std::uint64_t threshold, std::optional<Time> retry) {
        auto journal = *stored;
        journal.updatedAt = std::max(now(), journal.requestedAt);
        journal.phase = "pending";
        journal.observedPrunableBytes = observed;
        journal.thresholdBytes = threshold;
        journal.retryNotBefore = retry;
        return journal;
    };
    // Puts the pass off by an hour with the old figures, since nothing has been refreshed yet.
    if (isGateBusy()) {
        if (saveAndPublish(pendingCopy(stored->observedPrunableBytes, stored->thresholdBytes, now() + 3600s),
                           "Deferred until Tessellarium has another quiet maintenance window", Condition::waitingForIdle))
            scheduleWorthwhilePruningJob();
        co_return;
    }

    auto& gate = TessellariumOperationGate::shared();
    const auto kind = TessellariumOperationKind::storageMaintenance;
    try {
        auto beginning = gate.beginOperation(kind, "Cleaning Ziz3 Oreve storage that is no longer used.",
                                             std::string("1 of 1: Cleaning unused Ziz3 Oreve storage."), true, true,
                                             token);
        co_await beginning;
    } catch (...) {
        // A busy gate: the coordinator asks again in an hour; nothing else changes.
        if (!weak.expired())
            TessellariumMaintenanceCoordinator::shared().schedule(
                TessellariumMaintenanceJobKind::worthwhileStoragePruning, 3600,
                [this, weak](std::stop_token again) -> QCoro::Task<void> {
                    if (!weak.expired())
                        co_await runWorthwhilePruningJob(again);
                });
        co_return;
    }
    // The operation has begun but the guard below does not exist yet, so it is ended by hand here;
    // otherwise the gate would stay taken.
    if (weak.expired()) {
        gate.finish(kind);
        co_return;
    }
    // Every path from here ends the storage-maintenance operation.
    struct Finish {
        // The guard holds the shared gate and not this component, so its destructor can still run
        // when the service ended during an await.
        TessellariumOperationGate& gate;
        TessellariumOperationKind kind;
        ~Finish() { gate.finish(kind); }
    } finish{gate, kind};

    // Read again at each use, because the launch configuration may change during the awaits. An
    // error in either call becomes none, and each caller decides what to do without credentials.
    const auto credentials = [this]() -> std::optional<std::pair<RenterdLaunchConfiguration, std::string>> {
        try {
            auto configuration = needs_.currentLaunchConfiguration();
            auto password = needs_.localAPIPassword(configuration);
            return std::make_pair(std::move(configuration), std::move(password));
        } catch (...) {
            return std::nullopt;
        }
    };

    auto refreshing = refreshLiveStateIfAllowed(token);
    co_await refreshing;
    if (weak.expired())
        co_return;
    // Taken after the refresh; these two figures, and not the stored ones, decide the rest of the
    // pass.
    const auto threshold = currentThreshold();
    const auto reclaimable = needs_.liveState.get().networkReclaimablePrunableBytes;
    if (reclaimable == 0) {
        clearWorthwhilePruningJournal();
        resetPruningFields("No reclaimable sectors", 0);
        co_return;
    }
    // A batch below the threshold waits at most 604800 seconds (seven days) from the first
    // request. With a threshold of 251658240 and 100000000 reclaimable bytes, day two stores a
    // retry for day seven, and from then on the small batch is pruned all the same.
    if (reclaimable < threshold && now() - stored->requestedAt < 604800s) {
        if (!saveAndPublish(pendingCopy(reclaimable, threshold, stored->requestedAt + 604800s),
                            "Queued until cleanup reaches " + fileStyleByteCount(threshold),
                            Condition::waitingForEfficientBatch))
            co_return;
        // The daemon's own pruning is switched off while the batch grows. Without credentials that
        // step is left out and the wait still stands.
        if (const auto c = credentials()) {
            auto off = setContractPruningEnabled(false, c->first, c->second, kPruneReasonForSmallBatch, token);
            co_await off;
        }
        if (!weak.expired())
            scheduleWorthwhilePruningJob();
        co_return;
    }
    // A prune by the daemon's autopilot is already under way. It is switched off and the pass
    // returns in an hour, so two cleanups do not run side by side.
    if (needs_.liveState.get().isAutopilotPruning) {
        if (const auto c = credentials()) {
            auto off = setContractPruningEnabled(false, c->first, c->second, kPruneReasonForLegacyCleanup, token);
            co_await off;
            if (weak.expired())
                co_return;
        }
        if (saveAndPublish(pendingCopy(reclaimable, threshold, now() + 3600s), "Cleanup continuing in background",
                           Condition::cleaningInBackground))
            scheduleWorthwhilePruningJob();
        co_return;
    }
    // The running journal carries no retry date. Should the process die during the prune, resuming
    // finds this phase and allows 900 seconds from the last update.
    auto running = pendingCopy(reclaimable, threshold, std::nullopt);
    running.phase = "running";
    // Must be stored before the daemon is asked for anything; if the save fails, no prune is
    // started.
    if (!saveWorthwhilePruningJournal(running))
        co_return;
    publishWorthwhilePruningJournal(running, "Reclaiming cleanup-pending storage", Condition::cleaning);
    // Keeps reconciling away during the awaits that follow. It is lowered on every path where the
    // service still exists.
    isLeaseActive_ = true;

    const auto c = credentials();
    // Without credentials or a responsive API the running phase is turned back to pending for an
    // hour; left as it was, the journal would tell of a prune that never began.
    if (!c || !needs_.liveState.get().isApiResponsive) {
        auto waiting = pendingCopy(reclaimable, threshold, now() + 3600s);
        const bool saved = saveAndPublish(waiting, "Waiting for Ziz3 Oreve before cleanup", Condition::waitingForIdle);
        isLeaseActive_ = false;
        if (saved)
            scheduleWorthwhilePruningJob();
        co_return;
    }
    // The answer is not used, because false also means that the setting was already off. The
    // bounded prune goes ahead either way.
    auto off = setContractPruningEnabled(false, c->first, c->second, kPruneReasonForBoundedPass, token);
    co_await off;
    if (weak.expired())
        co_return;
    auto pruning = pruneOneWorthwhileContract(c->first, c->second, stored->lastAttemptedContractID, token);
    const auto outcome = co_await pruning;
    if (weak.expired())
        co_return;
    lastOutcome_ = outcome;
    // Refreshed again so that what remains can be judged by new accounting and not only by
    // subtraction.
    auto after = refreshLiveStateIfAllowed(token);
    co_await after;
    if (weak.expired())
        co_return;

    isLeaseActive_ = false;
    // Capped at the amount counted beforehand, so the subtraction below cannot go under 0. With
    // 500 reclaimable, 200 pruned and 350 in the new accounting, 200 are reclaimed and the smaller
    // of 300 and 350, so 300, remain.
    const auto reclaimed = std::min(reclaimable, outcome.prunedBytes);
    const auto remaining =
        std::min(reclaimable - reclaimed, needs_.liveState.get().networkReclaimablePrunableBytes);
    // When a prune freed bytes and also reported an error, the progress is recorded and the error
    // is not logged here.
    if (outcome.prunedBytes > 0)
        needs_.recordPrunedBytes(reclaimed, remaining);
    else if (outcome.failureDescription)
        needs_.logAction("ZIRE PRUNE deferred one cleanup target without affecting protected data: " +
                         *outcome.failureDescription);
    if (remaining == 0) {
        clearWorthwhilePruningJournal();
        resetPruningFields(needs_.liveState.get().networkUnavailablePrunableBytes > 0
                               ? "Cleanup complete; unavailable storage leaves at renewal"
                               : "Completed",
                           reclaimed);
        needs_.logAction("ZIRE PRUNE completed the journaled worthwhile cleanup batch and reclaimed " +
                         fileStyleByteCount(reclaimed) + ".");
        co_return;
    }
    // Progress earns a quick return in 900 seconds. Without progress, a remainder below the
    // threshold waits 432000 seconds (five days), and a larger one tries another contract after
    // 1800 seconds.
    const auto delay = outcome.prunedBytes > 0 ? 900s : (remaining < threshold ? 432000s : 1800s);
    auto next = pendingCopy(remaining, threshold, now() + delay);
    // Stored even when it is 0, because its presence marks an attempt and stops a new request from
    // shortening the wait.
    next.lastAttemptReclaimedBytes = reclaimed;
    // When no target was chosen, the copied journal keeps the earlier ID and the rotation keeps
    // its place.
    if (outcome.attemptedContractID)
        next.lastAttemptedContractID = outcome.attemptedContractID;
    const std::string status = outcome.prunedBytes > 0
                                   ? "Reclaimed " + fileStyleByteCount(reclaimed) + "; continuing in the next maintenance pass"
                                   : (remaining < threshold ? "Deferred after a no-progress cleanup window"
                                                            : "Large cleanup will try another target in the next idle pass");
    if (saveAndPublish(next, status, Condition::waitingForIdle))
        scheduleWorthwhilePruningJob();
}

// Chooses one contract and asks the daemon to prune it. The contracts that another computer may
// use are taken out before the choice, and if that cannot be settled the pass ends without a
// prune. Daemon errors come back as failureDescription, and attemptedContractID stays empty until
// a target is chosen.
QCoro::Task<RenterdWorthwhilePruningOutcome>
RenterdWorthwhilePruning::pruneOneWorthwhileContract(RenterdLaunchConfiguration configuration, std::string apiPassword,
                                                     std::optional<std::string> previousContractID, std::stop_token token)
{
    RenterdWorthwhilePruningOutcome outcome;
    auto& client = needs_.client;
    std::vector<RenterdContractResponse> active;
    RenterdPrunableContractsResponse prunable;
    try {
        auto listing = client.getContracts(configuration.httpAddress, apiPassword, token);
        active = co_await listing;
        auto prunableListing = client.getPrunableContracts(configuration.httpAddress, apiPassword, token);
        prunable = co_await prunableListing;
    } catch (...) {
        outcome.failureDescription = pruningFailureDescription(std::current_exception());
        co_return outcome;
    }
    // Another computer recovered from these words uploads into the contracts both hold, and its sectors
    // there are named only by its own records: a prune of any of them would take its backups, its newest
    // recovery checkpoint among them. A recovery records the contracts it took over; every newer
    // checkpoint of another computer's adds the contracts this one holds then. The contracts formed
    // since are this computer's alone and are pruned as ever.
    const auto record = sharedContractsRecord(configuration.dataDirectoryPath);
    // No record to read means no telling which contracts are shared, so nothing is pruned. A
    // record that is merely empty goes on.
    if (!record) {
        outcome.failureDescription =
            "the record of the storage contracts taken over with a recovery is unreadable";
        co_return outcome;
    }
    std::optional<std::int64_t> otherComputersGeneration;
    // The check is copied so that it lives through the await. When none is set the generation
    // stays none and the stored record alone decides.
    if (const auto check = sharedAccountCheck_) {
        try {
            auto checking = check(token);
            otherComputersGeneration = co_await std::move(checking);
        } catch (...) {
            outcome.failureDescription =
                "whether another computer keeps backups in this account's storage contracts could not be "
                "checked: " +
                pruningFailureDescription(std::current_exception());
            co_return outcome;
        }
    }
    auto shared = *record;
    // The full listing is fetched only when it can matter: a generation was found, or recorded
    // contracts may have been renewed under new IDs.
    if (otherComputersGeneration || !shared.contractIDs.empty()) {
        try {
            auto listing = client.getAllContracts(configuration.httpAddress, apiPassword, token);
            const auto every = co_await std::move(listing);
            shared = withContractsAnotherComputerMayHold(std::move(shared), otherComputersGeneration, every);
        } catch (...) {
            outcome.failureDescription = pruningFailureDescription(std::current_exception());
            co_return outcome;
        }
        // The widened record is stored before any prune. Without that, a later pass could load the
        // old record and take a shared contract for one of this computer's own.
        if (shared != *record && !saveSharedContractsRecord(configuration.dataDirectoryPath, shared)) {
            outcome.failureDescription =
                "the record of the storage contracts another computer of this account may use could not be "
                "saved";
            co_return outcome;
        }
    }
    // Gathered only to explain an empty choice below. It must be filled before the erase, which
    // takes the same contracts out of the active list.
    std::vector<RenterdContractResponse> held;
    if (shared.otherComputersGeneration > 0)
        std::copy_if(active.begin(), active.end(), std::back_inserter(held),
                     [&](const RenterdContractResponse& c) {
                         return shared.contractIDs.count(normalizedContractID(c.id)) > 0;
                     });
    // Both sides use the normalized ID, because the record stores that form; a raw ID written
    // differently would miss its entry and stay open to pruning.
    std::erase_if(active, [&](const RenterdContractResponse& contract) {
        return shared.contractIDs.count(normalizedContractID(contract.id)) > 0;
    });
    const auto target = selectWorthwhilePruningCandidate(worthwhilePruningCandidates(active, prunable.contracts),
                                                         previousContractID);
    if (!target) {
        // Room to reclaim that only the contracts another computer may hold have is held, and said so.
        if (!worthwhilePruningCandidates(held, prunable.contracts).empty())
            outcome.failureDescription = sharedContractsHeldDescription(shared.otherComputersGeneration);
        co_return outcome;
    }
    // Set before the request, so a contract whose prune fails still counts as tried and the next
    // pass moves on to another.
    outcome.attemptedContractID = target->contractID;
    try {
        // The route takes the ID as the daemon gave it; the daemon's IDs are hex text.
        const std::string method = "POST";
        const std::string route = "/api/bus/contract/" + target->contractID + "/prune";
        const std::string body = R"({"timeout":45000})";
        auto request = client.sendDaemonRequest(method, route, body, 60.0, configuration.httpAddress, apiPassword,
                                                std::nullopt, token);
        const auto answer = co_await request;
        const auto json = nlohmann::json::parse(answer.body);
        const auto pruned = json.at("pruned").get<std::uint64_t>();
        // Capped at what the listing promised: an answer of 120 for a target of 100 counts as 100.
        // A missing or mistyped member throws and ends in the handler below.
        outcome.prunedBytes = std::min(target->prunableBytes, pruned);
        outcome.remainingContractBytes = json.at("remaining").get<std::uint64_t>();
        // An error text may accompany a partial result, so it is noted beside the byte counts and
        // does not erase them.
        if (const auto error = json.find("error"); error != json.end() && error->is_string()) {
            const auto text = trimmedJournalText(error->get<std::string>());
            if (!text.empty())
                outcome.failureDescription = text;
        }
    } catch (...) {
        // The answer may fail after the first count was taken, for example when "remaining" is
        // missing, so both are put back to 0 and no half-read result is booked.
        outcome.prunedBytes = 0;
        outcome.remainingContractBytes = 0;
        outcome.failureDescription = pruningFailureDescription(std::current_exception());
    }
    co_return outcome;
}

// ---- The pruning switch ----

QCoro::Task<AsyncMutex::Lock> RenterdWorthwhilePruning::holdAutopilotConfigurationWriters(std::string writer)
{
    // Waits a limited time for the lock. When it runs out, the function given here builds the
    // exception, which names the current holder or, if none is named, "another writer".
    auto holding = autopilotConfigurationWriters_.lockWithin(
        kAutopilotWritersWaitLimit, writer, [writer](const std::string& heldBy) {
            return std::make_exception_ptr(
                std::runtime_error("The daemon's autopilot configuration was still held by " +
                                   (heldBy.empty() ? std::string("another writer") : heldBy) + " after " +
                                   std::to_string(kAutopilotWritersWaitLimit.count()) + " seconds, so " +
                                   writer + " gave up waiting for it."));
        });
    co_return co_await std::move(holding);
}

// Sets the prune switch in the daemon's autopilot configuration. True means that the daemon was
// given a new value; false covers a setting that already matched, recovery mode, a cancellation
// and a failure, so a caller cannot read false as an error. Failures of the exchange are logged
// here and not thrown.
QCoro::Task<bool> RenterdWorthwhilePruning::setContractPruningEnabled(bool enabled, RenterdLaunchConfiguration configuration,
                                                                      std::string apiPassword, std::string reason,
                                                                      std::stop_token token)
{
    const auto weak = needs_.serviceLifetime;
    // A marker found for this configuration turns recovery mode on before the test below, so the
    // first call already obeys it.
    if (hasRecoveryLabContractFormationMarker(configuration))
        needs_.markRecoveryLabSeedRecoveryMode();
    // In recovery mode the switch is not touched at all, whichever value was asked for. The
    // suppression is applied instead, and an error from it is dropped.
    if (needs_.isRecoveryLabSeedRecoveryMode()) {
        try {
            auto suppression = needs_.enforceSeedRecoveryAutopilotSuppression(token);
            co_await suppression;
        } catch (...) {
        }
        co_return false;
    }
    // Kept outside the try block so that the lock is given up before the failure is sorted and
    // logged.
    std::exception_ptr failure;
    AsyncMutex::Lock held;
    try {
        auto locking = holdAutopilotConfigurationWriters("the contract pruning switch");
        // The lock spans both the read and the write. The whole document is sent back, so a change
        // made by another writer in between would be lost.
        held = co_await std::move(locking);
        auto reading = needs_.client.getData(configuration.httpAddress, apiPassword, token);
        const auto body = co_await reading;
        auto document = nlohmann::json::parse(body);
        if (!document.is_object())
            throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
        // A missing "contracts" member, or one that is no object, is replaced by an empty object;
        // otherwise its other settings are copied and kept.
        auto contracts = document.contains("contracts") && document["contracts"].is_object() ? document["contracts"]
                                                                                             : nlohmann::json::object();
        // The setting already matches, so nothing is written. The live state is still updated, as
        // it may have held an older value.
        if (contracts.contains("prune") && contracts["prune"].is_boolean() && contracts["prune"].get<bool>() == enabled) {
            if (!weak.expired())
                needs_.updateLiveState(
                    [enabled](RenterdLiveState& state) { state.isContractPruningEnabled = enabled; });
            co_return false;
        }
        contracts["prune"] = enabled;
        document["contracts"] = contracts;
        const std::string put = "PUT";
        const std::string route = "/api/bus/autopilot";
        auto writing =
            needs_.client.sendDaemonRequest(put, route, document.dump(), std::nullopt,
                                            configuration.httpAddress, apiPassword, std::nullopt, token);
        co_await writing;
    } catch (...) {
        failure = std::current_exception();
    }
    held.release();
    if (weak.expired())
        co_return false;
    if (!failure) {
        // Switching off also clears the sign of a running autopilot prune. Switching on leaves it
        // alone, since permission to prune does not mean that a prune has begun.
        needs_.updateLiveState([enabled](RenterdLiveState& state) {
            state.isContractPruningEnabled = enabled;
            if (!enabled)
                state.isAutopilotPruning = false;
        });
        needs_.logAction(
            (enabled ? "Resumed renterd contract pruning " : "Paused renterd contract pruning ") + reason +
            ".");
        co_return true;
    }
    // A cancelled call or a network held back by policy is expected, so it leaves neither a log
    // entry nor a change of state.
    if (isCancellationLikeError(failure) || needs_.isNetworkSuspendedByInternetPolicy.get())
        co_return false;
    // A passing connection error is taken as a restart of the local API: the API is marked
    // unresponsive, which makes a cleanup pass wait, and the entry is worded as a delay and not as
    // an error.
    if (isTransientURLError(failure)) {
        needs_.updateLiveState([](RenterdLiveState& state) { state.isApiResponsive = false; });
        needs_.logAction("Deferred renterd contract pruning " + reason +
                         " while the local Ziz3 Oreve API restarts.");
        co_return false;
    }
    needs_.appendActivity("renterd", "error",
                          (enabled ? "Failed to resume renterd contract pruning "
                                   : "Failed to pause renterd contract pruning ") +
                              reason + ": " + pruningFailureDescription(failure));
    co_return false;
}

// Restarts the daemon when its autopilot is pruning, so that an upload does not compete with the
// prune; otherwise it returns after the refresh. Unlike the switch, it throws when the restart
// fails, and the upload must then not go on.
QCoro::Task<void> RenterdWorthwhilePruning::stopActiveContractPruningBeforeBackupUpload(
    RenterdLaunchConfiguration configuration, std::string apiPassword, std::stop_token token)
{
    const auto weak = needs_.serviceLifetime;
    auto refreshing = refreshLiveStateIfAllowed(token);
    co_await refreshing;
    if (weak.expired() || !needs_.liveState.get().isAutopilotPruning)
        co_return;
    needs_.logAction("Restarting renterd to stop active contract pruning before Ziz3 Oreve backup upload.");
    needs_.updateLiveState([](RenterdLiveState& state) {
        state.currentOperationDescription = "Restarting Ziz3 Oreve before backup upload.";
    });
    auto stopping = needs_.stopRenterd(true);
    co_await stopping;
    // The service ended during the stop. An exception is thrown, because a plain return would look
    // to the upload like a finished restart.
    if (weak.expired())
        throw CancellationError();
    // The stop ended every durable session; the upload that asked for this restart still has its own.
    needs_.restoreDurableBackupUploadSessionAfterRestart();
    // The start can be refused without an exception, so the result is tested and the three
    // conditions are put into the error text for whoever reads it.
    if (!needs_.startRenterdIfAllowed(true, false, false)) {
        const std::string flags =
            "(preparing launch: " + std::string(needs_.isPreparingLaunch() ? "yes" : "no") +
            ", stop requested: " + (needs_.didRequestTermination() ? "yes" : "no") +
            ", automatic start suppressed: " + (needs_.isAutomaticStartSuppressed() ? "yes" : "no") + ")";
        throw RenterdServiceError::withText(RenterdServiceError::Kind::databaseMaintenanceFailed,
                                            "Tessellarium could not start Ziz3 Oreve for the backup upload. " + flags);
    }
    // Read after the restart, so the wait asks the daemon with the configuration and password now
    // in force.
    const auto current = needs_.currentLaunchConfiguration();
    const auto password = needs_.localAPIPassword(current);
    auto waiting = needs_.waitForAPIResponse(
        current, password, "Ziz3 Oreve did not restart after stopping active pruning before backup upload.",
        true, 30, token);
    co_await waiting;
    if (weak.expired())
        throw CancellationError();
    // The restart ends the prune under way but does not change the setting, so pruning is switched
    // off as well before the upload goes on.
    auto off = setContractPruningEnabled(false, configuration, apiPassword,
                                         "after restarting Ziz3 Oreve before backup upload", token);
    co_await off;
    if (weak.expired())
        co_return;
    // Publishes the state of the restarted daemon, replacing the figures read before the stop.
    auto after = refreshLiveStateIfAllowed(token);
    co_await after;
}

} // namespace tess
