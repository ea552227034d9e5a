#pragma once

#include "app/presentation/BackupEngineWorkflowPresentation.h"
#include "app/presentation/TessellariumTrayStatusPresentation.h"
#include "core/TessellariumLanguage.h"
#include "renterd/livestate/RenterdMoneyTexts.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tess {

class TessellariumConsumerWindowStateStore;
struct RenterdLiveState;

// A text the window shows: looked up by key when it has one, else translated from its English through
// the copy table.
struct TessellariumLocalizableText {
    std::optional<std::string> key;
    std::string english;
    bool operator==(const TessellariumLocalizableText&) const = default;
};
std::string localize(const TessellariumLocalizableText& text, TessellariumLanguage selection);

// The island-wide hover help: one text at a time, owned by the element that set it, so that leaving an
// element clears only its own help.
class TessellariumIslandHelp {
public:
    void set(const std::string& identifier, const std::string& text, bool hovering);
    const std::optional<std::string>& identifier() const { return identifier_; }
    const std::optional<std::string>& text() const { return text_; }
    void clear();

private:
    std::optional<std::string> identifier_;
    std::optional<std::string> text_;
};

// ---- Schedule row ----
using TessellariumTimeOfDayText = std::function<std::string(std::chrono::system_clock::time_point)>;

// Whether automatic transfers could run on this path now.
bool automaticTransfersArePossible(const TessellariumInternetUsageState& internet);

struct TessellariumScheduleInputs {
    std::size_t sourceFolderCount = 0;
    const BackupEngineLiveState& engine;
    std::optional<std::chrono::system_clock::time_point> commonDocumentsLastSnapshotAt;
    std::int64_t commonDocumentsSnapshotCount = 0;
    bool hasAnyProtectedSource = false;
    const TessellariumInternetUsageState& internet;
    std::chrono::system_clock::time_point now;
};
// English ("Never", "Saved", "Due", "Stale", or "OK " and the time of day).
std::string lastProtectionText(const TessellariumScheduleInputs& in, const TessellariumTimeOfDayText& timeOfDay);
// English "Not set" or "Paused", or the time of day of the next scheduled check (shown as is).
std::string nextCheckText(const TessellariumScheduleInputs& in, const TessellariumTimeOfDayText& timeOfDay);

// ---- Status island and progress ring ----
struct TessellariumStatusIslandInputs {
    bool isGuidedSetupComplete = false;
    // Position of the guided setup step: start 0, macAccess 1, protect 2, protection 3, recovery 4,
    // complete 5.
    int currentStepIndex = 0;
    const TessellariumTrayStatusPresentation& tray;
    const TessellariumConsumerActivityPresentation& activity;
    // Every protected source, Common Documents among them; the resting ring is full when each is confirmed.
    const TessellariumSourceProtectionPresentation& sourceProtection;
    bool hasAnyProtectedSource = false;
    const BackupEngineWorkflowPresentation& workflow;
    std::int64_t manifestCount = 0;
};

struct TessellariumProgressRingState {
    double fraction = 0;
    TessellariumLocalizableText label;
    std::optional<std::int64_t> percent;
    TessellariumLocalizableText meaning;
    TessellariumTrayStatusPresentation::ColorRole accent = TessellariumTrayStatusPresentation::ColorRole::yellow;
    bool operator==(const TessellariumProgressRingState&) const = default;
};

struct TessellariumStatusIslandPresentation {
    TessellariumLocalizableText title;
    std::string detail;
    TessellariumProgressRingState ring;
    bool operator==(const TessellariumStatusIslandPresentation&) const = default;
};

namespace ring {
bool isShowingSetup(const TessellariumStatusIslandInputs& in);
int activityPhase(const TessellariumStatusIslandInputs& in);
TessellariumLocalizableText activityWord(const TessellariumStatusIslandInputs& in);
} // namespace ring

TessellariumStatusIslandPresentation makeStatusIslandPresentation(const TessellariumStatusIslandInputs& in);

// ---- Lower island toggle ----
TessellariumLocalizableText lowerIslandToggleLabel(bool isExpanded);
TessellariumLocalizableText lowerIslandToggleHint(bool isExpanded);
void toggleLowerIsland(TessellariumConsumerWindowStateStore& store);

// ---- Hidden diagnostics opener ----
// A run of taps on the schedule row's "Last" label and then on its "Next" label, within 15 s of the
// first tap, opens the engineering diagnostics window, which has no entry of its own in the window.
struct TessellariumDiagnosticsUnlockSequence {
    static constexpr int kLastClickCount = 3;
    static constexpr int kNextClickCount = 2;
    int lastClickCount = 0;
    int nextClickCount = 0;
    std::optional<std::chrono::system_clock::time_point> startedAt;
    bool operator==(const TessellariumDiagnosticsUnlockSequence&) const = default;

    // Counts one tap; true when a tap on "Next" completes the gesture (the sequence starts over then).
    bool advance(bool isNextLabel, std::chrono::system_clock::time_point now);
};

// ---- Sections ----
struct TessellariumIdleInputs {
    const BackupEngineLiveState& engine;
    const TessellariumOperationGateState& gate;
    bool isSeedRecoverySubmitted = false;
};
bool isIdleForUserAction(const TessellariumIdleInputs& in);

// ---- Storage row and cost details ----
// The "Cost / mo" value: the translated "Estimating", or the amount in dollars with a "≥ " kept in front.
std::string monthlyCostChipText(const std::string& monthlyCostText, std::uint64_t monthlyCostMicros,
                                TessellariumLanguage selection);

struct TessellariumStorageRenewalPresentation {
    enum class State { calculating, scheduled, renewingNow };
    State state = State::calculating;
    std::string statusText;
    std::string helpText;
    std::optional<std::chrono::system_clock::time_point> estimatedDate;
    bool operator==(const TessellariumStorageRenewalPresentation&) const = default;
};
TessellariumStorageRenewalPresentation
makeStorageRenewalPresentation(std::optional<std::int64_t> blockHeight, const std::vector<std::int64_t>& startHeights,
                               std::int64_t renewWindowBlocks, std::chrono::system_clock::time_point now);
// The renewal texts in the chosen language: without a date each English text is looked up; with one the
// date is written again as month and day in the presentation locale and put into the translated formats.
TessellariumStorageRenewalPresentation
localizedStorageRenewalPresentation(const TessellariumStorageRenewalPresentation& renewal, TessellariumLanguage selection,
                                    const TessellariumLocaleEnvironment& env = TessellariumLocaleEnvironment::system());
// The storage amounts written again from their quanta in the presentation locale's decimal style.
TessellariumConsumerStorageAmountPresentation
localizedStorageAmountPresentation(const TessellariumConsumerStorageAmountPresentation& amounts,
                                   TessellariumLanguage selection,
                                   const TessellariumLocaleEnvironment& env = TessellariumLocaleEnvironment::system());
// English "When needed", "When app is idle", or the date in the presentation locale.
std::string nextMaintenanceText(std::optional<std::chrono::system_clock::time_point> next,
                                std::chrono::system_clock::time_point now, TessellariumLanguage selection);

// ---- Transfer activity row ----
// How far Ziz3 Oreve is from taking backups, as five dots of which the first `level` are filled, and
// its short English title.
struct TessellariumReadinessChip {
    int level = 1;
    std::string title;
    bool operator==(const TessellariumReadinessChip&) const = default;
};
std::string uploadStageChipTitle(const RenterdLiveState& daemon);
TessellariumReadinessChip ziz3OreveReadinessChip(const RenterdLiveState& daemon);
// The colour of the row's status word: the ready green, the alert red of an empty wallet that has folders
// to protect, the colour of the consumer activity, or the warning yellow.
enum class TessellariumZiz3OreveStatusTone { ready, alert, activity, warning };
TessellariumZiz3OreveStatusTone ziz3OreveStatusTone(const RenterdLiveState& daemon, std::size_t savedSourceFolderCount);

// ---- Confirmation dialogs ----
struct TessellariumConfirmationDialog {
    enum class Which { newAccount, resetChoices, resetMac, resetMacFinal, startClean };
    Which which;
    TessellariumLocalizableText title;
    TessellariumLocalizableText message;
    TessellariumLocalizableText confirm;
    bool isDestructive = true;
};
// In the order the window attaches them.
const std::vector<TessellariumConfirmationDialog>& confirmationDialogs();

} // namespace tess
