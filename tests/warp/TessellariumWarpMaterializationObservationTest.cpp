/*
 * Checks how the materialization state that is stored under the warp root becomes what the program
 * shows. Each fixture test writes such a state with a chosen age, calls
 * `applyFileProviderMaterializationState`, and then reads the published state, the operation gate,
 * the recorded failures or the cue count. A fresh active state is reflected in both the published
 * state and the gate, while a stale or inactive one takes that reflection away again. Work that
 * the program itself is doing takes precedence and stays as it is. The last test checks the phase
 * titles alone, without the fixture.
 */
#include "warp/controller/TessellariumWarpMaterializationObservation.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "platform/TimeSource.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/warp/WarpTestGate.h"

#include <gtest/gtest.h>

namespace tess {
namespace {

using Phase = TessellariumWarpSharedMaterializationPhase;
using GateKind = TessellariumOperationKind;

// `gate` is a reference to the pointer inside `gating`, so `gating` has to be declared before it.
// `observation` comes last and is destroyed first, before the state and the gate it works on.
struct WarpMaterializationObservation : ::testing::Test {
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    test::TemporaryDirectory folder;
    test::WarpTestGate gating{folder.path()};
    test::MemorySettings& settings = gating.settings;
    std::unique_ptr<TessellariumOperationGate>& gate = gating.gate;
    Published<TessellariumWarpRuntimeState> state;
    std::vector<std::string> recorded;
    int cues = 0;
    std::unique_ptr<TessellariumWarpMaterializationObservation> observation;

    std::filesystem::path warpRoot() const { return folder.path() / "Zira"; }

    void SetUp() override
    {
        // The needs are given by position, and the two `{}` leave those callbacks empty. The
        // failure callback rethrows the error because an `exception_ptr` gives up its text only
        // that way.
        observation = std::make_unique<TessellariumWarpMaterializationObservation>(
            TessellariumWarpMaterializationObservation::Needs{
                state,
                *gate,
                [this] { return warpRoot(); },
                {},
                [this](const std::exception_ptr& error, TessellariumWarpForegroundFailureKind) {
                    try {
                        std::rethrow_exception(error);
                    } catch (const std::exception& e) {
                        recorded.push_back(e.what());
                    }
                },
                [] { return std::optional<std::string>("An earlier failure."); },
                {},
                [this](const TessellariumWarpSharedMaterializationState&) { ++cues; }});
    }

    void write(bool active, std::chrono::milliseconds age, std::optional<std::string> error = std::nullopt)
    {
        TessellariumWarpSharedMaterializationState s;
        s.isActive = active;
        s.phase = Phase::opening;
        s.progressFraction = 0.25;
        s.warpID = "w1";
        s.relativePath = "/home/someone/Docs/a.txt";
        s.errorDescription = std::move(error);
        // The file keeps whole seconds: the age is made up by moving the clock on after writing.
        s.updatedAt = std::chrono::time_point_cast<std::chrono::seconds>(now());
        writeMaterializationState(s, warpRoot(), [] {});
        clock->advance(age - std::chrono::duration_cast<std::chrono::milliseconds>(now() - s.updatedAt));
    }
};

TEST_F(WarpMaterializationObservation, AFreshOpenIsShownAndReflectedAndAStaleOneIsCleared)
{
    // A state exactly 12 s old still counts; one millisecond more does not. The fresh case has to
    // run first, so that the stale one finds a reflected open to clear.
    for (const auto& [age, fresh] : {std::pair{std::chrono::milliseconds(12000), true},
                                     std::pair{std::chrono::milliseconds(12001), false}}) {
        write(true, age);
        observation->applyFileProviderMaterializationState();
        EXPECT_EQ(state.get().presentationStage == TessellariumWarpPresentationStage::opening, fresh)
            << age.count();
        EXPECT_EQ(gate->state().activeKind == GateKind::warpMaterialize, fresh) << age.count();
        if (fresh) {
            EXPECT_TRUE(state.get().isRestoring);
            EXPECT_EQ(state.get().currentOperationTitle, "Opening Zira");
            EXPECT_EQ(state.get().currentProgressFraction, 0.25);
            EXPECT_EQ(state.get().currentWarpID, "w1");
            // This text comes from the callback given in `SetUp`; the stored state has no error in
            // this test.
            EXPECT_EQ(state.get().lastErrorDescription, "An earlier failure.");
            EXPECT_TRUE(gate->state().isExternallyReflected);
        } else {
            EXPECT_EQ(state.get().currentOperationTitle, "Idle");
            EXPECT_EQ(state.get().currentOperationDetail, "No Zira operation is running.");
            EXPECT_FALSE(state.get().currentWarpID);
        }
    }
    EXPECT_TRUE(recorded.empty());
}

TEST_F(WarpMaterializationObservation, AnUploadOrAnotherOperationLeavesEverythingAsItIs)
{
    // Fresh and active, so it would be shown if nothing stood in its way.
    write(true, std::chrono::milliseconds(0));
    auto s = state.get();
    s.isWarping = true;
    state.set(s);
    const auto before = state.get();
    observation->applyFileProviderMaterializationState();
    EXPECT_EQ(state.get(), before);
    EXPECT_EQ(cues, 0) << "not even the Finder cue";

    // With the upload flag cleared, the backup in the gate is the only thing left that can hold
    // the state back.
    s.isWarping = false;
    state.set(s);
    const auto held = test::runSync(gate->beginOperation(GateKind::backup, "Backing up."));
    observation->applyFileProviderMaterializationState();
    EXPECT_EQ(state.get().presentationStage, TessellariumWarpPresentationStage::idle);
    EXPECT_EQ(cues, 0);
    gate->finish(held);
}

TEST_F(WarpMaterializationObservation, OnlyAnActiveStatesRealErrorBecomesAFailure)
{
    write(true, std::chrono::milliseconds(0), std::string(" \n\t"));
    observation->applyFileProviderMaterializationState();
    EXPECT_TRUE(recorded.empty()) << "blanks are no error";

    // The stored error is recorded with a prefix that names the failed operation. The exact list
    // also shows that the blank error before it left no entry.
    write(true, std::chrono::milliseconds(0), std::string("The daemon refused the download."));
    observation->applyFileProviderMaterializationState();
    EXPECT_EQ(recorded,
              std::vector<std::string>{"Zira materialize failed. The daemon refused the download."});

    // An inactive state ends the reflected open; its error is not recorded.
    write(false, std::chrono::milliseconds(0), std::string("Another refusal."));
    observation->applyFileProviderMaterializationState();
    EXPECT_EQ(recorded.size(), 1u);
    EXPECT_EQ(gate->state().activeKind, GateKind::idle);
    EXPECT_EQ(state.get().presentationStage, TessellariumWarpPresentationStage::idle);
}

TEST_F(WarpMaterializationObservation, AnInactiveStateLeavesTheProgramsOwnRestoreShown)
{
    // Nothing has been reflected into the gate here; the restore shown was set by the program
    // itself, so the observation has nothing of its own to take back.
    auto s = state.get();
    s.isRestoring = true;
    s.currentManifestKey = "devices/d/manifests/warp_20240101000000_w1.json.lzfse";
    s.presentationStage = TessellariumWarpPresentationStage::opening;
    s.currentOperationTitle = "Restoring Zira";
    state.set(s);
    write(false, std::chrono::milliseconds(0));
    observation->applyFileProviderMaterializationState();
    EXPECT_EQ(state.get().currentOperationTitle, "Restoring Zira");
    // Removes the stored state together with its folder, to cover a missing state as well as an
    // inactive one.
    std::filesystem::remove_all(warpRoot());
    observation->applyFileProviderMaterializationState();
    EXPECT_EQ(state.get().currentOperationTitle, "Restoring Zira")
        << "a missing state clears only a reflected open";
}

// Several phases share a title, so a failure prints the raw phase to tell the rows apart. The
// table is written by hand; a new phase is not covered until it gets a row.
TEST(WarpMaterializationTitles, EachPhaseHasItsTitle)
{
    const std::vector<std::pair<Phase, std::string>> cases = {
        {Phase::opening, "Opening Zira"},
        {Phase::preparingZiz3Oreve, "Opening Zira"},
        {Phase::stillPreparingZiz3Oreve, "Opening Zira"},
        {Phase::openComplete, "Open complete"},
        {Phase::openFailed, "Open failed"},
        {Phase::updating, "Updating Zira"},
        {Phase::updateComplete, "Update complete"},
        {Phase::updateQueued, "Update queued"},
        {Phase::updateFailed, "Changes not saved"},
    };
    for (const auto& [phase, title] : cases)
        EXPECT_EQ(materializationOperationTitle(phase), title) << rawValue(phase);
}

} // namespace
} // namespace tess
