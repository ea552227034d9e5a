#pragma once

#include "renterd/account/TessellariumAccountUsageSnapshot.h"
#include "app/presentation/TessellariumTrayStatusPresentation.h"
#include "core/TessellariumInternetUsagePolicy.h"
#include "core/TessellariumLanguage.h"
#include "engine/retention/BackupEngineRetentionPolicy.h"
#include "renterd/configuration/TessellariumRedundancyPreset.h"
#include "warp/model/TessellariumWarpRuntimeState.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tess {

enum class TessellariumConsumerExpansion;
struct BackupEngineLiveState;
struct RenterdLiveState;

// ---- Guidance issues ----
// What needs doing, in a short ordered list: each entry names the lower-island section and the action
// that resolves it, a colour and one help sentence.
struct TessellariumConsumerGuidanceIssue {
    enum class Reason {
        setupIncomplete,
        macAccessNeeded,
        sourcesNeeded,
        backupsPaused,
        internetPaused,
        backupNeedsRetry,
        commonDocumentsNeedsRetry,
        warpNeedsRetry,
        ziz3OreveNeedsRetry,
        localFundingNeeded,
        protectionOverdue,
        protectionExpired,
        firstBackupNeeded
    };
    enum class TargetAction {
        finishSetup,
        reviewSetup,
        chooseSources,
        resumeBackups,
        resumeInternet,
        scanNow,
        warpFolder,
        manageAccount
    };
    Reason reason = Reason::setupIncomplete;
    TessellariumConsumerExpansion section{};
    TargetAction action = TargetAction::finishSetup;
    TessellariumTrayStatusPresentation::ColorRole colorRole =
        TessellariumTrayStatusPresentation::ColorRole::yellow;
    std::string helpText;
    bool operator==(const TessellariumConsumerGuidanceIssue&) const = default;
};

struct TessellariumGuidanceInputs {
    bool isGuidedSetupComplete = false;
    // Of the four access checks the setup asks for.
    int satisfiedAccessCheckCount = 4;
    bool hasAnyProtectedSource = false;
    bool isEnginePaused = false;
    TessellariumInternetUsagePolicy internetPolicy = TessellariumInternetUsagePolicy::automatic;
    TessellariumTrayStatusPresentation::Condition trayCondition =
        TessellariumTrayStatusPresentation::Condition::general;
    TessellariumSourceProtectionPresentation::State protectionState =
        TessellariumSourceProtectionPresentation::State::setupNeeded;
    bool isCommonDocumentsSourceEnabled = false;
    std::optional<std::string> commonDocumentsLastError;
    bool isCommonDocumentsRunningBackup = false;
    bool isCommonDocumentsRestoring = false;
    std::optional<std::string> warpLastError;
    bool isWarping = false;
    bool isWarpRestoring = false;
    bool isWarpMaintainingCache = false;
    std::size_t knownWarpedFolderCount = 0;
    std::size_t savedSourceFolderCount = 0;
    std::string walletConfirmedBalanceHastings = "0";
    std::string walletSpendableBalanceHastings = "0";
    // The backup engine runs a backup (its scan or its upload) or a restore: Scan now cannot start one.
    bool isEngineRunningBackupOrRestore = false;
};

// In order, no reason twice; help texts translated into `selection`.
std::vector<TessellariumConsumerGuidanceIssue> guidanceIssues(const TessellariumGuidanceInputs& in,
                                                              TessellariumLanguage selection);

// One word ("Check", "Syncing", "Connected") and one sentence of the daemon's state, in English; the
// window translates them.
std::string ziz3OreveStatusLabel(const RenterdLiveState& daemon);
std::string ziz3OreveStatusSentence(const RenterdLiveState& daemon);

// ---- Network activity ----
// Which way data moves between this computer and Ziz3 Oreve and how fast; it never contradicts the
// consumer activity shown above it. Texts are English.
struct TessellariumNetworkActivityPresentation {
    enum class State { idle, localTransfer, downloadTransfer, ziz3OreveUpload, bufferedLocal, unavailable };
    State state = State::idle;
    std::string label;
    std::string speedText;
    std::string detail;
    std::optional<std::string> localTransferSpeedText;
    std::string ziz3OreveUploadSpeedText;
    std::string ziz3OreveDownloadSpeedText;
    bool isZiz3OreveUploadActive = false;
    bool isZiz3OreveDownloadActive = false;
    bool isActive = false;
    TessellariumTrayStatusPresentation::ColorRole colorRole =
        TessellariumTrayStatusPresentation::ColorRole::green;

    // Zira's restore, warp and cache upkeep (from its runtime state, when given) come before the
    // daemon's own work, with Zira's transfer speed.
    static TessellariumNetworkActivityPresentation
    make(const BackupEngineLiveState& engine, const RenterdLiveState& daemon,
         const TessellariumConsumerActivityPresentation& activity, bool hasActiveUploadFlow,
         std::chrono::system_clock::time_point now, const TessellariumWarpRuntimeState* warp = nullptr);
    bool showsUploadActivity() const;
    bool showsDownloadActivity() const;
    std::string detailText() const;
    bool operator==(const TessellariumNetworkActivityPresentation&) const = default;
};

// The internet-permission light: green exactly when automatic transfers are allowed, else red.
TessellariumTrayStatusPresentation::ColorRole
permissionColorRole(const TessellariumInternetUsageState& internet);

// ---- Internet mode card ----
// The only caps the sliders set, in megabits per second, in slider order; 0 is "Unlimited".
const std::vector<double>& internetSpeedSteps();
// The step nearest a stored cap (ties keep the lower step; 0 or less is the last step).
int nearestInternetSpeedStep(double megabitsPerSecond);
// The cap of a slider position, rounded to a step and kept within the steps.
double internetSpeedForSliderValue(double sliderValue);
// The colour of the issues `matches` picks: red when any of them is red, else the first one's colour;
// none when it picks none.
template <typename Matches>
std::optional<TessellariumTrayStatusPresentation::ColorRole>
strongestAttentionRole(const std::vector<TessellariumConsumerGuidanceIssue>& issues, Matches matches)
{
    std::optional<TessellariumTrayStatusPresentation::ColorRole> first;
    for (const auto& issue : issues) {
        if (!matches(issue))
            continue;
        if (issue.colorRole == TessellariumTrayStatusPresentation::ColorRole::red)
            return issue.colorRole;
        if (!first)
            first = issue.colorRole;
    }
    return first;
}
// The colour that marks the control a guidance action points at: red when any issue with that action is
// red, else the first one's colour; none when no issue points there.
std::optional<TessellariumTrayStatusPresentation::ColorRole>
attentionRole(const std::vector<TessellariumConsumerGuidanceIssue>& issues,
              TessellariumConsumerGuidanceIssue::TargetAction action);
// The internet card's highlight: the attention of the issues that ask to resume transfers.
std::optional<TessellariumTrayStatusPresentation::ColorRole>
internetHighlightRole(const std::vector<TessellariumConsumerGuidanceIssue>& issues);

// ---- Protection level card ----
// The redundancy for new data. Once protected data is stored, one change at a time is unlocked first;
// data already stored is never rewritten. Texts are English.
struct TessellariumProtectionLevelInputs {
    TessellariumRedundancyPreset selectedPreset = TessellariumRedundancyPreset::saver;
    bool isApplying = false;
    bool hasPendingError = false;
    // A long operation holds the gate, or a foreground request waits for it.
    bool isGateBusy = false;
    bool isSeedRecoverySubmitted = false;
    bool isChangeUnlocked = false;
    // A backup manifest or a warped folder is on the network.
    bool hasStoredProtectedData = false;
};
bool isProtectionLevelBusy(const TessellariumProtectionLevelInputs& in);
bool isProtectionPresetButtonEnabled(const TessellariumProtectionLevelInputs& in);
bool isProtectionLockButtonEnabled(const TessellariumProtectionLevelInputs& in);
std::string protectionPresetTitle(TessellariumRedundancyPreset preset);
std::string protectionLevelDetail(TessellariumRedundancyPreset preset, bool hasStoredProtectedData);
std::string protectionLevelHelp(TessellariumRedundancyPreset preset,
                                const TessellariumProtectionLevelInputs& in);
std::string protectionLockHelp(bool isChangeUnlocked);
// Shown while the last selection could not be confirmed by the daemon.
std::string protectionLevelWarning();
// What today's protected size costs a month at a preset, in dollars ("$0.42 / mo", translated), or the
// translated "Estimating" while the network's price or a fresh coin price is missing.
std::string monthlyCostEstimateText(std::uint64_t protectedBytes, const RenterdLiveState& daemon,
                                    TessellariumRedundancyPreset preset,
                                    std::chrono::system_clock::time_point now,
                                    TessellariumLanguage selection);

// ---- Action rows ----
// How a full-width command row is drawn: its background, the strength of its text, the warning sign of
// a guidance issue that targets it and the bar of a running operation. The first look that applies
// wins: attention, running, primary (only while emphasized), muted, plain.
struct TessellariumActionRowInputs {
    std::optional<TessellariumTrayStatusPresentation::ColorRole> attention;
    bool isMuted = false;
    bool isEmphasized = false;
    bool isPrimary = false;
    bool isRunning = false;
    bool operator==(const TessellariumActionRowInputs&) const = default;
};
enum class TessellariumActionRowBackground { attention, running, primary, muted, plain };
struct TessellariumActionRowLook {
    TessellariumActionRowBackground background = TessellariumActionRowBackground::plain;
    // The text in the kit's muted colour; else the primary colour at `textOpacity`.
    bool isTextMuted = false;
    double textOpacity = 0.72;
    // An attention background's fill and first stroke, in the attention colour.
    double attentionFillOpacity = 0;
    double attentionStrokeOpacity = 0;
    // The warning sign after the title, read aloud as "Action needed".
    bool showsWarning = false;
    bool showsRunningBar = false;
    bool operator==(const TessellariumActionRowLook&) const = default;
};
TessellariumActionRowLook actionRowLook(const TessellariumActionRowInputs& in);

// The "Zira folder" row: what it says and whether it can start. Texts are English; the help of the
// first guidance issue that targets warping a folder replaces the row's own.
struct TessellariumWarpFolderRow {
    std::string title;
    std::string help;
    bool isEnabled = false;
    TessellariumActionRowInputs look;
    bool operator==(const TessellariumWarpFolderRow&) const = default;
};
TessellariumWarpFolderRow warpFolderRow(bool isWarping, bool isWarpRestoring, bool isSeedRecoverySubmitted,
                                        const std::vector<TessellariumConsumerGuidanceIssue>& issues);

// ---- Backup level card ----
// How long older backups stay stored: the retention preset in force (the stored policy when it equals
// a preset; "12 months" when it matches none), its sentence, and one chip per preset in the fixed order
// Mirror, Light, 12 months, each with its own sentence as help. Texts are English.
struct TessellariumBackupLevelChip {
    BackupEngineRetentionPolicyPreset preset = BackupEngineRetentionPolicyPreset::year;
    std::string title;
    std::string help;
    bool isDisplayed = false;
    bool operator==(const TessellariumBackupLevelChip&) const = default;
};
struct TessellariumBackupLevelCard {
    BackupEngineRetentionPolicyPreset displayedPreset = BackupEngineRetentionPolicyPreset::year;
    std::string caption;
    std::string title;
    std::string description;
    std::vector<TessellariumBackupLevelChip> chips;
    // No chip reacts while a seed recovery is submitted.
    bool isEnabled = true;
    bool operator==(const TessellariumBackupLevelCard&) const = default;
};
std::string backupLevelTitle(BackupEngineRetentionPolicyPreset preset);
std::string backupLevelDescription(BackupEngineRetentionPolicyPreset preset);
TessellariumBackupLevelCard backupLevelCard(std::optional<BackupEngineRetentionPolicyPreset> selectedPreset,
                                            bool isSeedRecoverySubmitted);

// ---- Cost details ----
// Whether deleted paid space is being cleaned up: a word and a sentence, in English.
struct TessellariumCleanupStatus {
    std::string word;
    std::string sentence;
    bool operator==(const TessellariumCleanupStatus&) const = default;
};
TessellariumCleanupStatus cleanupStatus(const TessellariumAccountUsageSnapshot& usage,
                                        const RenterdLiveState& daemon,
                                        std::chrono::system_clock::time_point now);

// The cost details' fields, translated into `language`.
struct TessellariumCostDetailsView {
    TessellariumLanguage language{TessellariumLanguage::systemDefault};
    std::string totalLogicalStorageText;
    std::string storedStorageText;
    std::string retentionStorageText;
    std::string cleanupPendingStorageText;
    std::string unavailableStorageText;
    std::string freeReservedStorageText;
    bool paidCapacityIsExact = false;
    double storedFraction = 0;
    double retentionFraction = 0;
    double cleanupPendingFraction = 0;
    double unavailableFraction = 0;
    double freeReservedFraction = 0;
    std::string redundancyText;
    bool showsRenewalEstimate = false;
    std::string renewalTimingText;
    std::string renewalTimingHelpText;
    std::string freeReservedCleanupText;
    std::string freeReservedCleanupHelpText;
    std::string nextIdleMaintenanceText;
    std::string maintenanceFrequencyText;
    std::string monthlyCostText;
    std::string monthlyTPText;
    std::string renewalMonthlyCostText;
    std::string renewalMonthlyTPText;
    std::string pricePer100GBText;
    std::string pricePer100GBTPText;
};

struct TessellariumCostDetailsInputs {
    const TessellariumAccountUsageSnapshot& usage;
    const RenterdLiveState& daemon;
    TessellariumRedundancyPreset preset = TessellariumRedundancyPreset::saver;
    std::optional<std::chrono::system_clock::time_point> nextMaintenance;
    std::chrono::system_clock::time_point now;
};
TessellariumCostDetailsView makeCostDetailsView(const TessellariumCostDetailsInputs& in,
                                                TessellariumLanguage selection);

// The dollar text of millionths of a dollar: the translated marker when it is "Estimating", else the
// currency amount (the marker itself when the amount cannot be formatted).
std::string dollarText(std::uint64_t micros, const std::string& marker, TessellariumLanguage selection);

} // namespace tess
