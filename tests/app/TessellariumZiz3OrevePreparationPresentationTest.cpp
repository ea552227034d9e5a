// The Ziz3 Oreve preparation: the record built from the daemon's and the Recovery Lab's states, its
// estimate and duration words, and the card's texts in the chosen language, as tables of cases.
#include "app/presentation/TessellariumZiz3OrevePreparationPresentation.h"
#include "app/presentation/TessellariumZiz3OrevePreparationCard.h"
#include "core/Bundle.h"
#include "tests/app/PresentationDefaults.h"
#include "tests/support/UploadReadyLiveState.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tess;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::system_clock;
using Preparation = TessellariumZiz3OrevePreparationPresentation;
using tess::test::kNow;

// A recovered setup's daemon catching up from height 1000 to 2000, now at 1500, started 10 minutes
// ago, with no cancel on offer (360 minutes allowed).
RenterdLiveState catchingUp()
{
    RenterdLiveState s;
    // This flag, not the heights, selects the recovery phase: a case below drops the target height
    // and still expects "recovery".
    s.isPreparingConsensusForRecoveredMetadata = true;
    s.recoveredMetadataStartConsensusHeight = 1000;
    s.recoveredMetadataTargetConsensusHeight = 2000;
    s.blockHeight = 1500;
    // The start is set relative to kNow, the same instant the tests pass as the current time, so
    // estimates do not depend on the real clock.
    s.recoveredMetadataPreparationStartedAt = kNow - 10min;
    return s;
}

// Builds the expected record for a preparation that shows, hence the leading true; cases where
// nothing shows compare with Preparation{} instead. The values are positional, so they must stay
// in the order of the record's fields.
Preparation shown(std::string phase, std::optional<double> fraction, std::optional<int> percent,
                  std::optional<std::int64_t> minutes, std::string detail)
{
    return {true, std::move(phase), fraction, percent, minutes, std::move(detail)};
}

} // namespace

// Catch-up gives a record even without an active seed, while the other phases need one: the last
// two cases would show "starting" and "uploadCapacity" if a seed were there.
TEST(Ziz3OrevePreparationPresentationTest, TheFirstCaseThatAppliesGivesTheRecord)
{
    struct Case {
        const char* name;
        bool hasActiveSeed;
        bool isRecoveryLabRunning;
        // Receives a default daemon state to change in place. Catch-up cases replace it whole, and
        // the upload cases first make it ready and then spoil one thing.
        std::function<void(RenterdLiveState&)> daemon;
        Preparation expected;
    };
    // Wraps a change so that it runs on a daemon that is otherwise ready for uploads. The change
    // comes last so that it can undo what was just set, as the wallet case does with
    // hasLoadedWalletState. It is captured by value because the returned function is called after
    // this one has ended, when a reference to the parameter would dangle.
    const auto upload = [](std::function<void(RenterdLiveState&)> change) {
        return [change](RenterdLiveState& s) {
            test::makeUploadReady(s);
            s.hasLoadedWalletState = true;
            change(s);
        };
    };
    // The first row sets the pattern: height 1500 between 1000 and 2000 is 0.5, and if half took
    // 10 minutes the other half takes 10 more. Further down, 4 good contracts give 0.4 and 40%,
    // and 5 ready worker accounts of 15 give a third, shown as 33%. Unknown worker readiness
    // leaves fraction and percent empty instead of 0.
    const std::vector<Case> cases = {
        {"catch-up, half way in 10 minutes", false, false, [](RenterdLiveState& s) { s = catchingUp(); },
         shown("recovery", 0.5, 50, 10, "50% ready · about 10 min left. Current setup stays safe.")},
        {"catch-up, start time unknown", true, false,
         [](RenterdLiveState& s) {
             s = catchingUp();
             // Without a start time no pace can be worked out, so the minutes are the full
             // allowance of 360 and the words change from "about ... left" to "allow up to".
             s.recoveredMetadataPreparationStartedAt.reset();
         },
         shown("recovery", 0.5, 50, 360, "50% ready · allow up to 6 hr. Current setup stays safe.")},
        {"catch-up, above the target", false, false,
         [](RenterdLiveState& s) {
             s = catchingUp();
             // 1500 blocks past the start over a span of 1000 would be 1.5; the fraction is held
             // at 1.0, which gives 100% and 0 minutes.
             s.blockHeight = 2500;
         },
         shown("recovery", 1.0, 100, 0, "Ziz3 Oreve preparation is ready. Current setup stays safe.")},
        {"catch-up, start and current height unknown", false, false,
         [](RenterdLiveState& s) {
             s = catchingUp();
             // With the target still known, missing start and current heights count as no
             // progress, so the fraction is 0.0 and not empty. Zero progress gives no pace, hence
             // the allowance of 360 minutes.
             s.recoveredMetadataStartConsensusHeight.reset();
             s.blockHeight.reset();
         },
         shown("recovery", 0.0, 0, 360, "0% ready · allow up to 6 hr. Current setup stays safe.")},
        {"catch-up, target unknown, cancel on offer", false, false,
         [](RenterdLiveState& s) {
             s = catchingUp();
             // Without a target there is nothing to measure against, so fraction and percent are
             // both empty.
             s.recoveredMetadataTargetConsensusHeight.reset();
             // Offering a cancel shortens the allowance from 360 minutes to 30.
             s.canCancelRecoveredMetadataPreparation = true;
         },
         shown("recovery", std::nullopt, std::nullopt, 30,
               "Preparing Ziz3 Oreve · allow up to 30 min. Current setup stays safe.")},
        {"catch-up, a slow start is cut to the allowance", false, false,
         [](RenterdLiveState& s) {
             s = catchingUp();
             // 10 of 1000 blocks is 0.01. At 10 minutes for 1% the other 99% would take 990
             // minutes, which is cut to the 30 allowed when a cancel is on offer.
             s.blockHeight = 1010;
             s.canCancelRecoveredMetadataPreparation = true;
         },
         shown("recovery", 0.01, 1, 30, "1% ready · about 30 min left. Current setup stays safe.")},
        {"contracts still forming", true, false, upload([](RenterdLiveState& s) { s.goodContractCount = 4; }),
         shown("uploadCapacity", 0.4, 40, 60, "Preparing Ziz3 Oreve storage.")},
        {"worker accounts still getting ready", true, false,
         upload([](RenterdLiveState& s) { s.uploadWorkerAccountReadyCount = 5; }),
         shown("uploadPaths", 5.0 / 15, 33, 2, "Finishing Ziz3 Oreve upload setup.")},
        {"worker readiness unknown", true, false,
         upload([](RenterdLiveState& s) { s.isUploadWorkerAccountReadinessKnown = false; }),
         shown("uploadPaths", std::nullopt, std::nullopt, 2, "Finishing Ziz3 Oreve upload setup.")},
        {"daemon not running", true, false, [](RenterdLiveState&) {},
         shown("starting", std::nullopt, std::nullopt, 5,
               "Starting Ziz3 Oreve · usually ready within about 5 min.")},
        {"wallet state not loaded yet", true, false, upload([](RenterdLiveState& s) {
             // An empty wallet alone does not mean "starting": the case with this balance and
             // everything else up expects nothing to show. Here it is the wallet state not being
             // loaded that makes the difference, and in the next case the running Recovery Lab.
             s.walletConfirmedBalanceHastings = "0";
             s.hasLoadedWalletState = false;
         }),
         shown("starting", std::nullopt, std::nullopt, 5,
               "Starting Ziz3 Oreve · usually ready within about 5 min.")},
        {"Recovery Lab running", true, true,
         upload([](RenterdLiveState& s) { s.walletConfirmedBalanceHastings = "0"; }),
         shown("starting", std::nullopt, std::nullopt, 5,
               "Starting Ziz3 Oreve · usually ready within about 5 min.")},
        // Everything answers but there are no funds: nothing is being prepared, so nothing shows.
        {"starting with everything up", true, false,
         upload([](RenterdLiveState& s) { s.walletConfirmedBalanceHastings = "0"; }), Preparation{}},
        {"ready for uploads", true, false, upload([](RenterdLiveState&) {}), Preparation{}},
        {"no seed, daemon not running", false, false, [](RenterdLiveState&) {}, Preparation{}},
        {"no seed, contracts forming", false, false,
         upload([](RenterdLiveState& s) { s.goodContractCount = 4; }), Preparation{}},
    };
    for (const auto& c : cases) {
        // A fresh state for each case, so that one case's changes do not reach the next.
        RenterdLiveState daemon;
        c.daemon(daemon);
        EXPECT_EQ(makeZiz3OrevePreparationPresentation(c.hasActiveSeed, c.isRecoveryLabRunning, daemon, kNow),
                  c.expected)
            << c.name;
    }
    // The default record's phase is "ready" with no detail, so each case above that expects
    // Preparation{} checks for these values too.
    EXPECT_EQ(Preparation{}.phaseIdentifier, "ready");
    EXPECT_TRUE(Preparation{}.detailText.empty());
}

TEST(Ziz3OrevePreparationPresentationTest, TheEstimateAndItsWordsFollowTheirRules)
{
    using namespace ziz3OrevePreparation;
    // The values sit on the edges: 59 and 60 are where hours begin, and whole hours such as 60 and
    // 120 drop the minutes part.
    const std::vector<std::pair<std::int64_t, std::string>> words = {
        {0, "0 min"},        {5, "5 min"},  {59, "59 min"},     {60, "1 hr"},
        {90, "1 hr 30 min"}, {120, "2 hr"}, {361, "6 hr 1 min"}};
    for (const auto& [minutes, text] : words)
        EXPECT_EQ(durationText(minutes), text) << minutes;

    struct Case {
        std::optional<Clock::time_point> startedAt;
        std::int64_t cap;
        std::optional<double> fraction;
        // Empty means that no estimate can be made, which differs from 0, meaning nothing is left.
        std::optional<std::int64_t> expected;
    };
    // The estimate is the elapsed time times the part left over the part done: 90 minutes at 0.25
    // gives 90 × 0.75 / 0.25 = 270, and a cap of 30 cuts that to 30. A fraction of 1 or more gives
    // 0 even without a start time. A fraction of 0 gives no estimate, as it would be a division by
    // zero.
    const std::vector<Case> cases = {
        {kNow - 10min, 360, 0.5, 10},
        {kNow - 10min, 360, 1.0, 0},
        {std::nullopt, 360, 1.2, 0},
        {std::nullopt, 360, 0.5, std::nullopt},
        {kNow - 10min, 360, 0.0, std::nullopt},
        {kNow - 10min, 360, std::nullopt, std::nullopt},
        // 90 minutes for a quarter: 270 to go, within the cap.
        {kNow - 90min, 360, 0.25, 270},
        {kNow - 90min, 30, 0.25, 30},
        // Barely started: at least one second counts, and at least one minute is left.
        {kNow, 360, 0.999, 1},
        // A start in the future counts as one second ago.
        {kNow + 1h, 360, 0.5, 1},
    };
    // In the failure message -1 stands for a missing fraction.
    for (const auto& c : cases)
        EXPECT_EQ(remainingMinutes(c.startedAt, kNow, c.cap, c.fraction), c.expected)
            << (c.fraction ? *c.fraction : -1) << " cap " << c.cap;
}

// The card's detail sentence by phase, progress, duration and whether setup goes on meanwhile, and the
// card's other rows, in English (the bundle has no table for the language asked).
TEST(Ziz3OrevePreparationPresentationTest, TheCardSaysHowFarThePreparationIsForTheSetupAtHand)
{
    const Bundle none(std::filesystem::path("/nonexistent"));
    const TessellariumLocaleEnvironment us{{"en-US"}, "en_US"};
    struct Case {
        const char* phase;
        std::optional<int> percent;
        std::optional<std::int64_t> minutes;
        // Changes the closing words of the recovery sentences from "Current setup stays safe." to
        // "Setup can continue now.", but not once the percent is 100. The uploadPaths row with
        // true shows no such ending.
        bool setupCanContinue;
        const char* expected;
    };
    // Each phase needs its own values, and the general "Preparing Ziz3 Oreve automatically." steps
    // in when they are missing: recovery at 40% without minutes, uploadCapacity without a percent,
    // starting without minutes. uploadPaths has a sentence of its own for a missing percent.
    // Negative minutes read as 0, and the ready phase gets the general sentence whatever its
    // numbers.
    const std::vector<Case> cases = {
        {"recovery", 100, std::nullopt, true, "Ziz3 Oreve preparation is ready. Current setup stays safe."},
        {"recovery", 40, 90, true, "40% ready · about 1 hr 30 min left. Setup can continue now."},
        {"recovery", std::nullopt, 30, true,
         "Ziz3 Oreve continues automatically for up to 30 min. Setup can continue now."},
        {"recovery", 40, 90, false, "40% ready · about 1 hr 30 min left. Current setup stays safe."},
        {"recovery", std::nullopt, 360, false,
         "Preparing Ziz3 Oreve · allow up to 6 hr. Current setup stays safe."},
        {"recovery", 40, std::nullopt, false, "Preparing Ziz3 Oreve automatically."},
        {"uploadCapacity", 40, 60, false, "40% ready · usually within 1 hr."},
        {"uploadCapacity", std::nullopt, 60, false, "Preparing Ziz3 Oreve automatically."},
        {"uploadPaths", std::nullopt, 2, false, "Checking setup · usually under 2 min."},
        {"uploadPaths", 33, 2, true, "33% ready · usually under 2 min."},
        {"starting", std::nullopt, 5, false, "Starting Ziz3 Oreve · usually ready within about 5 min."},
        {"starting", std::nullopt, -3, false, "Starting Ziz3 Oreve · usually ready within about 0 min."},
        {"starting", std::nullopt, std::nullopt, false, "Preparing Ziz3 Oreve automatically."},
        {"ready", 50, 5, false, "Preparing Ziz3 Oreve automatically."},
    };
    for (const auto& c : cases) {
        // The fraction and the record's own detail text are left empty in every case, so the
        // sentence has to come from the phase, the percent and the minutes.
        Preparation p{true, c.phase, std::nullopt, c.percent, c.minutes, ""};
        EXPECT_EQ(web3PreparationDetailText(p, c.setupCanContinue, TessellariumLanguage::english, none, us),
                  c.expected)
            << c.phase << " " << c.percent.value_or(-1) << " " << c.minutes.value_or(-1);
    }

    // With neither percent nor fraction the card says "Working" and has no number to show. The
    // record's detail is empty here as well, so the last row is composed by the card.
    auto card = ziz3OrevePreparationCard({true, "starting", std::nullopt, std::nullopt, 5, ""}, false,
                                         TessellariumLanguage::english, none, us);
    EXPECT_EQ(card, (TessellariumZiz3OrevePreparationCardContent{
                        "Preparing Ziz3 Oreve", "Working", std::nullopt,
                        "Tessellarium is continuing automatically.",
                        "Starting Ziz3 Oreve · usually ready within about 5 min."}));
    // A percent without a fraction still shows the continuing row; a whole fraction fills the bar.
    card = ziz3OrevePreparationCard({true, "uploadCapacity", std::nullopt, 42, 60, ""}, false,
                                    TessellariumLanguage::english, none, us);
    EXPECT_EQ(card.amount, "42%");
    // The bar follows the fraction alone; it is not worked out from the 42 percent.
    EXPECT_FALSE(card.barFraction);
    EXPECT_FALSE(card.continuingText.empty());
    card = ziz3OrevePreparationCard({true, "recovery", 1.0, 100, 0, ""}, false, TessellariumLanguage::english,
                                    none, us);
    EXPECT_EQ(card.barFraction, 1.0);
    // The row saying that work continues disappears once the preparation is complete.
    EXPECT_TRUE(card.continuingText.empty());
}
