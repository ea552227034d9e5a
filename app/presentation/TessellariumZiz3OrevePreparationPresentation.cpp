/*
 * Decides from the daemon's live state whether a preparation is shown, and gives its phase,
 * progress, minutes and English sentence. makeZiz3OrevePreparationPresentation tries the cases in
 * a fixed order: a recovered setup catching up, then upload preparation, then a daemon that is
 * starting. The catch-up case measures progress in block heights and turns the time already spent
 * into an estimate. When no case fits, the default presentation, which is not visible, is
 * returned.
 */
#include "app/presentation/TessellariumZiz3OrevePreparationPresentation.h"

#include "app/presentation/TessellariumOperationTexts.h"

#include <algorithm>
#include <cmath>

namespace tess {

namespace ziz3OrevePreparation {

std::optional<std::int64_t> remainingMinutes(std::optional<std::chrono::system_clock::time_point> startedAt,
                                             std::chrono::system_clock::time_point now, std::int64_t cap,
                                             std::optional<double> fraction)
{
    // Tested before the start time is looked at, so finished work gives 0 even when its start is
    // unknown.
    if (fraction && *fraction >= 1)
        return 0;
    // A fraction of 0 would divide by zero below. A NaN fails both comparisons and ends here too.
    if (!fraction || !(*fraction > 0 && *fraction < 1) || !startedAt)
        return std::nullopt;
    // At least one second counts as elapsed, which also covers a clock that was set back behind
    // the start.
    const double elapsed = std::max(std::chrono::duration<double>(now - *startedAt).count(), 1.0);
    // Assumes the rest goes at the pace so far: 600 seconds spent at 0.25 give 2400 in total, so
    // 1800 are left, which is 30 minutes.
    const double remaining = std::max(elapsed / *fraction - elapsed, 0.0);
    const auto minutes = static_cast<std::int64_t>(std::ceil(remaining / 60));
    // The upper bound is raised to 1 for a smaller cap, because std::clamp needs its lower bound
    // not to exceed the upper one.
    return std::clamp<std::int64_t>(minutes, 1, std::max<std::int64_t>(cap, 1));
}

std::string durationText(std::int64_t minutes)
{
    if (minutes < 60)
        return std::to_string(minutes) + " min";
    if (minutes % 60 == 0)
        return std::to_string(minutes / 60) + " hr";
    return std::to_string(minutes / 60) + " hr " + std::to_string(minutes % 60) + " min";
}

} // namespace ziz3OrevePreparation

namespace {

int wholePercent(double fraction)
{
    // Rounds down so that unfinished work does not read as complete: 0.999 gives 99, not 100.
    return static_cast<int>(std::clamp(std::floor(fraction * 100), 0.0, 100.0));
}

// A recovered setup's daemon catching up with the chain from where its database was taken.
TessellariumZiz3OrevePreparationPresentation recoveryCatchUp(const RenterdLiveState& daemon,
                                                             std::chrono::system_clock::time_point now)
{
    using namespace ziz3OrevePreparation;
    TessellariumZiz3OrevePreparationPresentation p;
    p.isVisible = true;
    p.phaseIdentifier = "recovery";
    // Only a preparation the person may still cancel is expected to be short.
    const std::int64_t allowance = daemon.canCancelRecoveredMetadataPreparation ? 30 : 360;
    // A missing target height and a target of 0 are treated alike: no progress can be measured, so
    // only the allowance is given.
    const std::uint64_t target = daemon.recoveredMetadataTargetConsensusHeight.value_or(0);
    if (target == 0) {
        p.detailText =
            "Preparing Ziz3 Oreve · allow up to " + durationText(allowance) + ". Current setup stays safe.";
        p.expectedMinutes = allowance;
        return p;
    }
    // Keeps start at or below target. The clamp and the unsigned subtractions below depend on that
    // order.
    const std::uint64_t start = std::min(daemon.recoveredMetadataStartConsensusHeight.value_or(0), target);
    // Without a block height the catch-up stands at its start, 0 percent unless start equals
    // target. A known height is held between the two: start 1000, target 5000 and height 2000 give
    // 0.25.
    std::uint64_t current = start;
    if (daemon.blockHeight)
        current = std::clamp<std::uint64_t>(
            static_cast<std::uint64_t>(std::max<std::int64_t>(*daemon.blockHeight, 0)), start, target);
    // Equal heights leave nothing to catch up and would divide by zero, so they count as done.
    const double fraction =
        target == start ? 1.0 : static_cast<double>(current - start) / static_cast<double>(target - start);
    p.fraction = fraction;
    p.percent = wholePercent(fraction);
    const auto estimate =
        remainingMinutes(daemon.recoveredMetadataPreparationStartedAt, now, allowance, fraction);
    if (*p.percent >= 100)
        p.detailText = "Ziz3 Oreve preparation is ready. Current setup stays safe.";
    else if (estimate)
        p.detailText = std::to_string(*p.percent) + "% ready · about " + durationText(*estimate) +
                       " left. Current setup stays safe.";
    else
        p.detailText = std::to_string(*p.percent) + "% ready · allow up to " + durationText(allowance) +
                       ". Current setup stays safe.";
    // A finished catch-up has an estimate of 0, which is kept; the allowance stands in only when
    // there is no estimate.
    p.expectedMinutes = estimate ? *estimate : allowance;
    return p;
}

} // namespace

TessellariumZiz3OrevePreparationPresentation
makeZiz3OrevePreparationPresentation(bool hasActiveSeed, bool isRecoveryLabRunning,
                                     const RenterdLiveState& daemon,
                                     std::chrono::system_clock::time_point now)
{
    // Comes before the seed test, so a catch-up is shown even when there is no active seed.
    if (daemon.isPreparingConsensusForRecoveredMetadata)
        return recoveryCatchUp(daemon, now);
    if (!hasActiveSeed)
        return {};
    const auto code = daemon.uploadReadinessCode();
    if (code == "uploadCapacity" || code == "uploadPaths") {
        TessellariumZiz3OrevePreparationPresentation p;
        p.isVisible = true;
        p.phaseIdentifier = code;
        p.fraction = daemon.uploadReadinessProgressFraction();
        // An unknown fraction leaves percent unset too, which lets the card choose a sentence
        // without an amount.
        if (p.fraction)
            p.percent = wholePercent(*p.fraction);
        p.expectedMinutes = daemon.uploadReadinessExpectedMinutes();
        p.detailText = ziz3OrevePreparationStatusLine(daemon);
        return p;
    }
    // A daemon that ended with a reason (another program holds its address, say) is not starting: the
    // window shows that reason instead of an estimate that will never come true.
    const bool endedWithReason = !daemon.isProcessRunning && daemon.lastErrorDescription &&
                                 daemon.lastErrorDescription->find_first_not_of(" \t\r\n") != std::string::npos;
    // The code alone is not enough: at least one sign of an unfinished start must be present as
    // well, or a recovery lab must be running.
    if (code == "starting" && !endedWithReason && (isRecoveryLabRunning || !daemon.isProcessRunning || !daemon.isApiResponsive ||
                               !daemon.hasLoadedWalletState || !daemon.isConsensusSynced)) {
        TessellariumZiz3OrevePreparationPresentation p;
        p.isVisible = true;
        p.phaseIdentifier = "starting";
        p.detailText = "Starting Ziz3 Oreve · usually ready within about 5 min.";
        p.expectedMinutes = 5;
        return p;
    }
    return {};
}

} // namespace tess
