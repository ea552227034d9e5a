#pragma once

#include "core/Bundle.h"
#include "core/TessellariumGuidedSetupStep.h"
#include "core/TessellariumInternetUsagePolicy.h"
#include "core/TessellariumLanguage.h"
#include "core/TessellariumSeedEntryStatus.h"
#include "core/TessellariumSeedRecoveryNoticeKind.h"
#include "core/TessellariumUserInitiatedTransferKind.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tess {

// Labels chosen by a value and formats filled with numbers, amounts, dates and durations, in the
// person's presentation language. Every operation falls back to English; none fails.

enum class TessellariumRecoveryTask { restoreSavedSetup, resetLocalData, startClean, createNewAccount };
enum class TessellariumRecoveryTaskPhase { started, finished, failed };
enum class TessellariumDurationUnit { hour, minute };

enum class TessellariumFundingRunwayKind { monthsOrMore, months, days, lessThanOneDay, check };
struct TessellariumFundingRunway {
    int count = 0;
    TessellariumFundingRunwayKind kind = TessellariumFundingRunwayKind::check;
    bool operator==(const TessellariumFundingRunway&) const = default;
};

// Components from 0 to 1.
struct TessellariumColor {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const TessellariumColor&) const = default;
};

// A colour chosen each time it is drawn: the dark colour under a dark appearance, else the light one.
struct TessellariumAdaptiveColor {
    TessellariumColor dark;
    TessellariumColor light;
    TessellariumColor resolved(bool appearanceIsDark) const { return appearanceIsDark ? dark : light; }
    bool operator==(const TessellariumAdaptiveColor&) const = default;
};

using TessellariumLocaleEnv = TessellariumLocaleEnvironment;

// Labels chosen by a value.
std::string internetPolicyTitle(TessellariumInternetUsagePolicy policy, TessellariumLanguage selection,
                                const Bundle& bundle = Bundle::main(),
                                const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
std::string transferDirectionLabel(bool isUpload, TessellariumLanguage selection,
                                   const Bundle& bundle = Bundle::main(),
                                   const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
std::string setupStepTitle(TessellariumGuidedSetupStep step, TessellariumLanguage selection,
                           const Bundle& bundle = Bundle::main(),
                           const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
std::string seedEntryStatusText(const TessellariumSeedEntryStatus& status, TessellariumLanguage selection,
                                const Bundle& bundle = Bundle::main(),
                                const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
std::string seedRecoveryNoticeText(TessellariumSeedRecoveryNoticeKind kind, TessellariumLanguage selection,
                                   const Bundle& bundle = Bundle::main(),
                                   const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
std::string sourceRowInfoLabel(TessellariumLanguage selection, const Bundle& bundle = Bundle::main(),
                               const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
std::string continueActionLabel(TessellariumLanguage selection, const Bundle& bundle = Bundle::main(),
                                const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
std::string cancelActionLabel(TessellariumLanguage selection, const Bundle& bundle = Bundle::main(),
                              const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
std::string chooseItemsActionLabel(bool excluding, TessellariumLanguage selection,
                                   const Bundle& bundle = Bundle::main(),
                                   const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());

// Formats.
std::string automaticLimitsText(std::string_view uploadText, std::string_view downloadText,
                                TessellariumLanguage selection, const Bundle& bundle = Bundle::main(),
                                const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
std::string meteredApprovalDetailText(TessellariumUserInitiatedTransferKind kind,
                                      TessellariumLanguage selection, const Bundle& bundle = Bundle::main(),
                                      const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
// The task's title in English, as the activity log names it.
std::string recoveryTaskEnglishTitle(TessellariumRecoveryTask task);
std::string recoveryTaskStatusText(TessellariumRecoveryTask task, TessellariumRecoveryTaskPhase phase,
                                   TessellariumLanguage selection, const Bundle& bundle = Bundle::main(),
                                   const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
std::string durationUnitText(std::int64_t count, TessellariumDurationUnit unit,
                             TessellariumLanguage selection, const Bundle& bundle = Bundle::main(),
                             const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
std::string durationText(std::int64_t minutes, TessellariumLanguage selection,
                         const Bundle& bundle = Bundle::main(),
                         const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
// Above 0: the speed in Mbps (one fraction digit below 1); otherwise "Unlimited".
std::string formatBandwidth(double megabitsPerSecond, TessellariumLanguage selection,
                            const Bundle& bundle = Bundle::main(),
                            const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
std::string statusPairText(std::string_view label, std::string_view value, std::string_view percentText,
                           TessellariumLanguage selection, const Bundle& bundle = Bundle::main(),
                           const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
std::string ziz3OreveStepText(int stepIndex, int stepsReached, TessellariumLanguage selection,
                              const Bundle& bundle = Bundle::main(),
                              const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
// How long a balance lasts at a monthly cost, both decimal texts of hastings.
TessellariumFundingRunway fundingRunway(std::string_view balanceHastings,
                                        std::string_view monthlyCostHastings);
std::string fundingRunwayText(std::string_view balanceHastings, std::string_view monthlyCostHastings,
                              TessellariumLanguage selection, const Bundle& bundle = Bundle::main(),
                              const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());

// Numbers, amounts and dates, in the presentation locale.
std::string formatWholeInteger(std::int64_t value, TessellariumLanguage selection,
                               const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
std::string formatPercent(std::int64_t wholePercent, TessellariumLanguage selection,
                          const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
// A decimal number written in plain digits ("12", "-3.75"), rounded half to even to a whole number.
std::string formatWholeDecimal(std::string_view decimal, TessellariumLanguage selection,
                               const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
// Quanta are tenths of the unit, except for the unit "B".
std::string formatStorageQuanta(std::int64_t quanta, std::string_view unitLabel,
                                TessellariumLanguage selection,
                                const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
std::string formatCompactAmount(std::string_view hastings, bool compact, bool withUnit,
                                TessellariumLanguage selection, const Bundle& bundle = Bundle::main(),
                                const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
std::string formatAmountRoundedUp(std::string_view hastings, TessellariumLanguage selection,
                                  const Bundle& bundle = Bundle::main(),
                                  const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
// In the local time zone.
std::string formatMonthDay(std::chrono::system_clock::time_point date, TessellariumLanguage selection,
                           const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
// The presentation locale's medium date and short time, in the local time zone.
std::string formatDateTime(std::chrono::system_clock::time_point date, TessellariumLanguage selection,
                           const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());

// The time of day in the presentation locale's short time style, in the local time zone.
std::string formatShortTime(std::chrono::system_clock::time_point date, TessellariumLanguage selection,
                            const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());
// Millionths of a US dollar as a currency amount of the presentation locale, 2 to 4 fraction digits.
std::string formatUsdMicros(std::uint64_t micros, TessellariumLanguage selection,
                            const TessellariumLocaleEnv& env = TessellariumLocaleEnv::system());

// English only; the copy table's templates translate the result.
std::string relativeDueText(std::chrono::system_clock::time_point due,
                            std::chrono::system_clock::time_point now, std::string_view prefix);
// Runs of white space and line breaks become one blank; leading and trailing ones go.
std::string collapseWhitespace(std::string_view text);
TessellariumAdaptiveColor adaptiveColor(TessellariumColor dark, TessellariumColor light);

} // namespace tess
