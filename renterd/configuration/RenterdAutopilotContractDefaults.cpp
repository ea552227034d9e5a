// The autopilot configuration carries the contract defaults and the autopilot on; host-price safety
// then tunes the storage-price ceiling, and the autopilot is woken when anything changed.
#include "renterd/configuration/RenterdConfigurationPolicy.h"

#include "platform/TimeSource.h"
#include "platform/base/AsciiText.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/client/RenterdDaemonClient.h"
#include "renterd/client/RenterdFailureClassification.h"
#include "renterd/configuration/RenterdDaemonValueHelpers.h"
#include "renterd/configuration/RenterdJSONDocument.h"
#include "renterd/livestate/RenterdLiveState.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace tess {

namespace {

// The interval runs from the start of the previous attempt, whether or not it succeeded; a
// "database is closed" failure or forgetAutomaticAutopilotConfigurationAttempt clears it.
constexpr auto kAutopilotConfigurationAttemptInterval = std::chrono::seconds(60);

// The daemon's autopilot document keeps its contract settings under "contracts".
constexpr const char* kContractsKey = "contracts";

// These are enforced values, not just fallbacks: a member that differs in either direction is
// overwritten, so a period of 1000 becomes 13104 on the next pass.
constexpr std::array<std::pair<const char*, std::int64_t>, 6> kContractDefaults = {{
    {"amount", 30},
    {"period", 13104},
    {"renewWindow", 4032},
    {"download", 64000000000LL},
    {"upload", 128000000000LL},
    {"storage", 256000000000LL},
}};

} // namespace

QCoro::Task<void> RenterdConfigurationPolicy::applyAutopilotContractDefaults(
    std::string configurationBytes, RenterdLaunchConfiguration configuration, std::string apiPassword,
    std::stop_token token, AutopilotWriters writers)
{
    // Checked before anything else, so that a suspended pass neither starts the suppression nor
    // uses up the minute.
    if (needs_.isAutomaticSchedulingSuspended())
        co_return;
    // The suppression waits for the document's writers: one the caller holds would never come.
    const bool writersHeld = writers == AutopilotWriters::heldByCaller;
    bool suppressed = false;
    if (writersHeld) {
        // This check can still mark the recovery mode, but it leaves switching the autopilot off
        // to the caller.
        suppressed = isRecoveryLabSuppressionDue(configuration);
    } else {
        try {
            auto suppression = enforceRecoveryLabSuppressionIfNeeded(configuration, token);
            suppressed = co_await std::move(suppression);
        } catch (...) {
            // A failed suppression counts as suppressed, because going on would switch on the
            // autopilot that the suppression is meant to keep off.
            suppressed = true;
        }
    }
    if (suppressed)
        co_return;
    // The date starts at the clock's epoch, so the first call passes. After an attempt at
    // 12:00:00, a call at 12:00:59 returns here and one at 12:01:00 goes on.
    if (now() - lastAutomaticAutopilotConfigurationAttemptDate_ < kAutopilotConfigurationAttemptInterval)
        co_return;
    // Set before the first request, so that failed attempts are throttled too and a second call
    // arriving while this one is suspended is turned away.
    lastAutomaticAutopilotConfigurationAttemptDate_ = now();

    nlohmann::json document;
    bool changed = false;
    try {
        document = parseRenterdDocument(configurationBytes);
        if (!document.is_object())
            throw RenterdServiceError::plain(RenterdServiceError::Kind::invalidResponse);
        // An absent, non-Boolean or false member counts as off. The type test must come before
        // get<bool>(), which throws on another type.
        if (!(document.contains("enabled") && document["enabled"].is_boolean() && document["enabled"].get<bool>())) {
            document["enabled"] = true;
            changed = true;
        }
        // Starts from the daemon's own settings when they form an object, so contract members
        // without a default here survive; anything else is replaced by a fresh object.
        nlohmann::json contracts = nlohmann::json::object();
        if (document.contains(kContractsKey) && document[kContractsKey].is_object())
            contracts = document[kContractsKey];
        for (const auto& [key, value] : kContractDefaults) {
            // The contains test comes first because operator[] on a mutable JSON object would
            // insert a null member for an absent key.
            const nlohmann::json* present = contracts.contains(key) ? &contracts[key] : nullptr;
            if (integerFromJSONValue(present) != value) {
                contracts[key] = value;
                changed = true;
            }
        }
        // Here the wanted value is false, so true, an absent member and a non-Boolean all lead to
        // a write.
        if (!(contracts.contains("prune") && contracts["prune"].is_boolean() && !contracts["prune"].get<bool>())) {
            contracts["prune"] = false;
            changed = true;
        }
        // Put back even when nothing changed, since the host-price evaluation below receives this
        // same document.
        document[kContractsKey] = std::move(contracts);

        if (changed) {
            // Scheduling may have been suspended while the suppression was awaited, so it is asked
            // again right before the write.
            if (needs_.isAutomaticSchedulingSuspended())
                co_return;
            const std::string method = "PUT";
            const std::string route = "/api/bus/autopilot";
            // The whole document goes back, including the members not touched here, rather than
            // only the edited ones.
            auto put = needs_.client.sendDaemonRequest(
                method, route, serializeRenterdDocument(document), RenterdDaemonClient::kAPIRequestTimeout,
                configuration.httpAddress, apiPassword, std::nullopt, token);
            co_await std::move(put);
            // The defaults are already written at this point; returning only leaves out the price
            // evaluation and the wake.
            if (needs_.isAutomaticSchedulingSuspended())
                co_return;
        }
    } catch (...) {
        // A cancelled request yields no description and ends the pass without a log entry or a
        // recorded error.
        const auto description = errorDescriptionUnlessCancelled(std::current_exception());
        if (!description)
            co_return;
        const auto trimmed = asciiTrimmed(*description);
        if (asciiLowercased(trimmed).find("database is closed") != std::string::npos) {
            // Clearing the date lets the next call retry at once instead of waiting out the
            // minute.
            lastAutomaticAutopilotConfigurationAttemptDate_ = {};
            needs_.logAction(
                "Skipped renterd autopilot defaults during renterd restart; will retry after the "
                "database reopens.");
        } else {
            needs_.recordLastError("Failed to apply renterd autopilot defaults: " + trimmed);
        }
        // Ends the pass after any failure, so prices are never evaluated against a document the
        // daemon may not have accepted.
        co_return;
    }
    // A pass that wrote nothing skipped the checks around the PUT, so it makes its own here.
    if (!changed && needs_.isAutomaticSchedulingSuspended())
        co_return;

    bool ceilingChanged = false;
    // Captured before the evaluation suspends, so that a failure can be compared with the daemon
    // it was started against.
    const auto lifetime = needs_.serviceLifetime;
    const auto databaseGeneration = needs_.liveStateDatabaseGeneration;
    const auto replacementGeneration =
        needs_.renterdStateReplacementGeneration ? needs_.renterdStateReplacementGeneration() : 0;
    try {
        auto evaluation = evaluateHostPriceSafety(document, configuration, apiPassword, token);
        ceilingChanged = co_await std::move(evaluation);
    } catch (...) {
        const auto failure = std::current_exception();
        // A check cut short because its pass was cancelled, or because the daemon it asked was stopped
        // or replaced meanwhile (a recovery relaunches it), found nothing wrong: the daemon that answers
        // next gets a pass of its own.
        if (lifetime.expired())
            co_return;
        // An unset callback reads as false; calling an empty std::function would throw.
        const auto holds = [](const std::function<bool()>& flag) { return flag && flag(); };
        // Must follow the lifetime check, since the database generation is a reference to a
        // counter kept outside this class.
        if (token.stop_requested() || needs_.liveStateDatabaseGeneration != databaseGeneration ||
            (needs_.renterdStateReplacementGeneration &&
             needs_.renterdStateReplacementGeneration() != replacementGeneration) ||
            holds(needs_.isRenterdStateReplacementActive) ||
            holds(needs_.didPrepareForApplicationTermination) || holds(needs_.didRequestTermination))
            co_return;
        // Not recorded as the last error: the pass continues, and defaults written above still
        // lead to a wake.
        needs_.updateLiveState([](RenterdLiveState& state) {
            state.hostPriceSafetyStatus = "Evaluation unavailable; existing limits kept";
        });
        needs_.logAction(
            "Host-price safety evaluation kept the existing settings because the read-only quality "
            "check failed: " +
            localizedDescription(failure));
    }
    // A daemon that already matched and kept its ceiling gets no state update and no wake.
    if (!changed && !ceilingChanged)
        co_return;
    needs_.updateLiveState([](RenterdLiveState& state) {
        state.isAutopilotEnabled = true;
        state.isContractPruningEnabled = false;
        state.currentOperationDescription = kFormingContractsDescription;
    });
    // The wake's own suppression would wait for the writers too; a marker found meanwhile leaves the
    // wake to the caller's suppression.
    if (writersHeld && isRecoveryLabSuppressionDue(configuration))
        co_return;
    // The forced scan selects the 20-second wake throttle instead of the 300-second one, and the
    // automatic flag makes the wake check the suspension again.
    auto wake = triggerAutopilot(configuration, apiPassword, true, true, token);
    co_await std::move(wake);
}

} // namespace tess
