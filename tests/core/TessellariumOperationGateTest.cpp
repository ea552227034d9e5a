#include "core/TessellariumOperationGate.h"

#include "core/BackupEngineError.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/TessellariumSettingsProviding.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/Sleep.h"
#include "core/runtime/TaskHandle.h"
#include "platform/TimeSource.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <qcoro/qcorotask.h>

namespace operation_gate_test {

using namespace std::chrono_literals;
using tess::BackupEngineError;
using tess::CancellationError;
using tess::TessellariumOperationGate;
using tess::TessellariumOperationReservation;
using tess::VirtualClock;
using Kind = tess::TessellariumOperationKind;
using State = tess::TessellariumOperationGateState;
using tess::test::runSync;

namespace {

constexpr const char* kValidNonce = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// The refusal a call gave, as "stage: message", or "" when it was admitted.
template <class F> std::string refusalOf(F&& call)
{
    try {
        call();
        return "";
    } catch (const BackupEngineError& error) {
        return error.stageTitle() + ": " + error.message();
    }
}

class OperationGate : public ::testing::Test {
protected:
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    tess::test::TemporaryDirectory home;
    tess::test::MemorySettings settings;
    std::optional<tess::TessellariumOwnerMutationFreezeGate> freeze{std::in_place,
                                                                    home.path() / "settings" / ".marker"};
    int immediateReliefs = 0;
    int deferredReliefs = 0;
    std::optional<tess::TessellariumIdleMemoryReliefCoordinator> idleRelief{std::in_place,
                                                                            [this] { ++deferredReliefs; }};
    std::filesystem::path folder = home.path() / "Application Support" / "Tessellarium";
    std::optional<TessellariumOperationGate> gate;

    void SetUp() override { makeGate(); }
    void TearDown() override { tess::test::drainEventLoop(); }

    void makeGate()
    {
        TessellariumOperationGate::Environment environment;
        environment.settings = &settings;
        environment.freezeGate = &*freeze;
        environment.idleRelief = &*idleRelief;
        environment.relieveMemory = [this] { ++immediateReliefs; };
        environment.runtimeFolder = [this] { return std::optional<std::filesystem::path>(folder); };
        environment.bundlePath = "/opt/Tessellarium/bundle";
        environment.verifyAuthorization =
            [](const tess::TessellariumFreshInstallationOwnerMutationAuthorization& a) {
                if (a.transactionNonce != kValidNonce || a.expectedConfirmedRecoveryGeneration != 1)
                    throw BackupEngineError::stageFailed("Fresh Installation owner freeze",
                                                         "The authorization does not match.");
            };
        gate.emplace(std::move(environment));
        // The daemon's network check, allowing; tests of the check install their own.
        gate->setNetworkOperationCheck([](Kind) -> QCoro::Task<void> { co_return; });
    }

    std::filesystem::path snapshotFile() const
    {
        return folder / tess::RuntimeCoordinationSnapshot::kFileName;
    }

    nlohmann::json snapshot() const
    {
        std::ifstream in(snapshotFile());
        return nlohmann::json::parse(in);
    }

    std::string snapshotBytes() const
    {
        std::ifstream in(snapshotFile(), std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

    Kind begin(Kind kind, bool background = false, bool visible = true)
    {
        return runSync(gate->beginOperation(kind, "Working.", std::nullopt, background, visible));
    }
};

} // namespace

TEST(OperationKind, RawValuesTitlesClassesAndNetworkChecks)
{
    struct Row {
        Kind kind;
        const char* raw;
        const char* title;
        bool foreground;
        bool network;
    };
    const std::vector<Row> rows{
        {Kind::idle, "idle", "Idle", false, false},
        {Kind::backup, "backup", "Backing up", true, true},
        {Kind::backupRestore, "backupRestore", "Restoring backup", true, true},
        {Kind::storageMaintenance, "storageMaintenance", "Maintaining storage", false, true},
        {Kind::storageCompaction, "storageCompaction", "Compacting storage", false, true},
        {Kind::ziz3OreveDatabaseMaintenance, "ziz3OreveDatabaseMaintenance", "Maintaining Ziz3 Oreve", false,
         false},
        {Kind::seedRecovery, "seedRecovery", "Recovering from seed", true, true},
        {Kind::commonDocumentsBackup, "iCloudBackup", "Backing up Common Documents", true, false},
        {Kind::commonDocumentsRestore, "iCloudRestore", "Restoring Common Documents", true, false},
        {Kind::commonDocumentsMaintenance, "commonDocumentsMaintenance", "Maintaining Common Documents",
         false, false},
        {Kind::dataDeletion, "dataDeletion", "Deleting protected data", true, false},
        {Kind::warpUpload, "warpUpload", "Warping folder", true, true},
        {Kind::warpRestore, "warpRestore", "Restoring warped files", true, true},
        {Kind::warpMaterialize, "warpMaterialize", "Opening warped file", true, true},
        {Kind::warpCacheMaintenance, "warpCacheMaintenance", "Updating warped file cache", false, true},
    };
    std::vector<Kind> declared;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.raw);
        declared.push_back(row.kind);
        EXPECT_EQ(tess::rawValue(row.kind), row.raw);
        EXPECT_EQ(tess::tessellariumOperationKind(row.raw), row.kind);
        EXPECT_EQ(TessellariumOperationGate::operationTitle(row.kind), row.title);
        EXPECT_EQ(TessellariumOperationGate::isForegroundKind(row.kind), row.foreground);
        EXPECT_EQ(TessellariumOperationGate::usesNetworkCheck(row.kind), row.network);
    }
    EXPECT_EQ(tess::allTessellariumOperationKinds(), declared);
    EXPECT_FALSE(tess::tessellariumOperationKind("commonDocumentsBackup").has_value());
    EXPECT_FALSE(tess::tessellariumOperationKind("Backup").has_value());
}

TEST_F(OperationGate, AdmissionAndRefusal)
{
    enum class Holder {
        idle,
        backgroundMaintenance,
        dataDeletion,
        backup,
        pendingRestore,
        startupSafety,
        frozen
    };
    struct Case {
        const char* name;
        Holder holder;
        Kind request;
        bool canBegin;
        std::string ensureRefusal;
        std::string reserveRefusal;
    };
    const std::string b1 = "Tessellarium busy: ";
    const std::string later = " is already running. Finish that operation before starting ";
    const std::string frozen =
        " is unavailable while the exact Fresh Installation transaction preserves owner state.";
    const std::vector<Case> cases{
        {"idle admits a foreground kind", Holder::idle, Kind::backup, true, "", ""},
        {"idle admits a background kind", Holder::idle, Kind::storageCompaction, true, "", ""},
        {"a foreground kind waits for background maintenance", Holder::backgroundMaintenance, Kind::backup,
         true, b1 + "Maintaining storage" + later + "backing up.", ""},
        {"a background kind never waits", Holder::backgroundMaintenance, Kind::storageCompaction, false,
         b1 + "Maintaining storage" + later + "compacting storage.",
         b1 + "Maintaining storage" + later + "compacting storage."},
        {"warping waits for a data deletion", Holder::dataDeletion, Kind::warpUpload, true,
         b1 + "Deleting protected data" + later + "warping folder.", ""},
        {"a backup does not wait for a data deletion", Holder::dataDeletion, Kind::backup, false,
         b1 + "Deleting protected data" + later + "backing up.",
         b1 + "Deleting protected data" + later + "backing up."},
        {"a backup meets a running backup", Holder::backup, Kind::backup, false,
         b1 + "Backing up" + later + "backing up.", b1 + "Backing up" + later + "backing up."},
        {"a second request while one is pending", Holder::pendingRestore, Kind::backup, false,
         b1 + "Restoring backup" + later + "backing up.", b1 + "Restoring backup is already preparing."},
        {"a foreground kind waits for start-up safety", Holder::startupSafety, Kind::warpRestore, true,
         b1 + "Maintaining storage" + later + "restoring warped files.", ""},
        {"the freeze refuses every begin", Holder::frozen, Kind::backup, true,
         "Fresh Installation owner freeze: Backing up" + frozen,
         "Fresh Installation owner freeze: Backing up" + frozen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gate.reset();
        freeze.emplace(home.path() / "settings" / ".marker");
        if (c.holder == Holder::frozen)
            freeze->activate();
        makeGate();
        std::optional<TessellariumOperationReservation> held;
        switch (c.holder) {
        case Holder::backgroundMaintenance:
            begin(Kind::storageMaintenance, true);
            break;
        case Holder::dataDeletion:
            begin(Kind::dataDeletion);
            break;
        case Holder::backup:
            begin(Kind::backup);
            break;
        case Holder::pendingRestore:
            held = gate->reserve(Kind::backupRestore, "Preparing the selected restore safely.");
            break;
        case Holder::startupSafety:
            gate->beginStartupSafetyReconciliation("Checking removed Zira data.", std::nullopt, true);
            break;
        default:
            break;
        }
        const State before = gate->state();
        EXPECT_EQ(gate->canBegin(c.request), c.canBegin);
        EXPECT_EQ(refusalOf([&] { gate->ensureCanBegin(c.request); }), c.ensureRefusal);
        EXPECT_EQ(refusalOf([&] { runSync(gate->ensureCanBeginWithNetworkCheck(c.request)); }),
                  c.ensureRefusal);
        std::string reserveRefusal = refusalOf([&] {
            auto token = gate->reserve(c.request, "Preparing.");
            EXPECT_EQ(gate->state().pendingForegroundKind, c.request);
            gate->finishReservation(token);
        });
        EXPECT_EQ(reserveRefusal, c.reserveRefusal);
        if (!c.reserveRefusal.empty()) {
            // A refused begin changes nothing.
            EXPECT_EQ(refusalOf([&] { begin(c.request); }), c.reserveRefusal);
            EXPECT_EQ(gate->state(), before);
        }
    }
}

TEST_F(OperationGate, AForegroundRequestWaitsForBackgroundMaintenanceAndStartsAtItsRequestTime)
{
    begin(Kind::storageMaintenance, /*background*/ true, /*visible*/ false);
    clock->advance(5s);
    const auto requestedAt = tess::now();
    auto waiting = tess::startTask([this](std::stop_token token) {
        return gate->beginOperation(Kind::backup, "Scanning.", "1 of 3: Scanning.", false, true, token);
    });
    tess::test::drainEventLoop();
    ASSERT_FALSE(waiting.isFinished());

    const State& shown = gate->state();
    EXPECT_EQ(shown.activeKind, Kind::storageMaintenance);
    EXPECT_EQ(shown.pendingForegroundKind, Kind::backup);
    EXPECT_EQ(shown.pendingForegroundRequestedAt, requestedAt);
    EXPECT_TRUE(shown.isBusy());
    EXPECT_EQ(shown.customerVisibleKind(), Kind::backup);
    EXPECT_EQ(shown.customerVisibleDetail(), "1 of 3: Scanning.");
    EXPECT_EQ(snapshot()["activeKind"], "storageMaintenance");
    EXPECT_EQ(snapshot()["pendingForegroundKind"], "backup");

    clock->advance(1s);
    gate->finish(Kind::storageMaintenance);
    EXPECT_EQ(gate->state().activeKind, Kind::idle);
    EXPECT_EQ(gate->state().title, "Backing up");
    EXPECT_EQ(gate->state().detail, "Scanning.");
    EXPECT_EQ(gate->state().startedAt, requestedAt);
    EXPECT_EQ(snapshot()["activeKind"], "idle");
    EXPECT_TRUE(snapshot()["isBusy"].get<bool>());
    EXPECT_FALSE(gate->lastForegroundOperationFinishedAt().has_value()) << "maintenance is a background kind";

    clock->advance(100ms);
    tess::test::drainEventLoop();
    ASSERT_TRUE(waiting.isFinished());
    EXPECT_EQ(runSync(waiting.result()), Kind::backup);
    EXPECT_EQ(gate->state().activeKind, Kind::backup);
    EXPECT_EQ(gate->state().startedAt, requestedAt);
    EXPECT_FALSE(gate->state().pendingForegroundKind.has_value());
    EXPECT_EQ(snapshot()["activeKind"], "backup");
    EXPECT_FALSE(snapshot().contains("pendingForegroundKind"));

    gate->finish(Kind::backup);
    EXPECT_EQ(gate->lastForegroundOperationFinishedAt(), tess::now());
    EXPECT_EQ(gate->state(), State::idleState());
}

TEST_F(OperationGate, CancellingAWaitingBeginEndsAtOnceAndDropsTheRequest)
{
    begin(Kind::warpCacheMaintenance, true);
    auto waiting = tess::startTask([this](std::stop_token token) {
        return gate->beginOperation(Kind::warpRestore, "Restoring.", std::nullopt, false, true, token);
    });
    tess::test::drainEventLoop();
    ASSERT_EQ(gate->state().pendingForegroundKind, Kind::warpRestore);
    // No time passes: the 0.1 s poll must not hold the cancellation back.
    waiting.cancel();
    EXPECT_TRUE(waiting.isFinished());
    EXPECT_THROW(runSync(waiting.result()), CancellationError);
    EXPECT_FALSE(gate->state().pendingForegroundKind.has_value());
    EXPECT_EQ(gate->state().activeKind, Kind::warpCacheMaintenance);
    EXPECT_EQ(clock->pendingWakes(), 0u);
    EXPECT_FALSE(snapshot().contains("pendingForegroundKind"));
}

TEST_F(OperationGate, ACancelledRequestDoesNotTakeAGateThatJustBecameFree)
{
    begin(Kind::storageMaintenance, true);
    auto token = gate->reserve(Kind::backup, "Preparing.");
    gate->finish(Kind::storageMaintenance);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(
        runSync(gate->beginReserved(token, Kind::backup, "Backing up.", std::nullopt, stop.get_token())),
        CancellationError);
    EXPECT_EQ(gate->state().activeKind, Kind::idle);
    gate->finishReservation(token);
    EXPECT_EQ(gate->state(), State::idleState());
}

TEST_F(OperationGate, BeginReservedRefusesARequestThatIsGoneOrMeetsAnotherOperation)
{
    auto token = gate->reserve(Kind::backup, "Preparing.");
    gate->finishReservation(token);
    EXPECT_EQ(refusalOf([&] { runSync(gate->beginReserved(token, Kind::backup, "x")); }),
              "Tessellarium operation: The prepared backing up request is no longer available.");

    // A request admitted behind maintenance whose finish hands the gate to the held seed recovery.
    begin(Kind::storageMaintenance, true);
    auto backup = gate->reserve(Kind::backup, "Preparing.");
    settings.values.insert_or_assign(TessellariumOperationGate::kSeedRecoverySubmittedKey,
                                     tess::plist::Value(true));
    gate->finish(Kind::storageMaintenance);
    EXPECT_EQ(gate->state().activeKind, Kind::seedRecovery);
    EXPECT_FALSE(gate->state().pendingForegroundKind.has_value()) << "the held state shows no request";
    EXPECT_EQ(
        refusalOf([&] { runSync(gate->beginReserved(backup, Kind::backup, "x")); }),
        "Tessellarium busy: Recovering from seed is still running. Finish it before starting backing up.");
    gate->finishReservation(backup);
    EXPECT_EQ(gate->state().activeKind, Kind::seedRecovery);
    EXPECT_EQ(refusalOf([&] { runSync(gate->beginReserved(backup, Kind::backup, "x")); }),
              "Tessellarium operation: The prepared backing up request is no longer available.");
}

TEST_F(OperationGate, FinishReservationWithAStaleTokenChangesNothing)
{
    auto first = gate->reserve(Kind::backup, "Preparing.");
    EXPECT_EQ(runSync(gate->beginReserved(first, Kind::backup, "Backing up.")), Kind::backup);
    gate->finish(Kind::backup);
    auto second = gate->reserve(Kind::dataDeletion, "Preparing.");
    const State before = gate->state();
    gate->finishReservation(first);
    EXPECT_EQ(gate->state(), before);
    gate->finishReservation(second);
    EXPECT_EQ(gate->state(), State::idleState());
}

TEST_F(OperationGate, FinishOfAKindThatIsNotRunningChangesNothing)
{
    begin(Kind::storageCompaction);
    const State before = gate->state();
    gate->finish(Kind::backup);
    gate->finishReflectedOperation(Kind::storageCompaction); // not reflected
    EXPECT_EQ(gate->state(), before);
    EXPECT_EQ(immediateReliefs, 1) << "one relief when the operation started";
    EXPECT_EQ(idleRelief->requestedGeneration(), 0);
}

TEST_F(OperationGate, ANetworkRefusalOrAFreezeDuringTheCheckReturnsTheGate)
{
    struct Case {
        const char* name;
        bool heldSetting;
        bool networkFails;
        bool freezeDuringCheck;
        std::string refusal;
        Kind kindAfter;
    };
    const std::vector<Case> cases{
        {"network refusal to idle", false, true, false, "Internet usage: Backup waits for Wi-Fi.",
         Kind::idle},
        {"network refusal to the held recovery", true, true, false, "Internet usage: Backup waits for Wi-Fi.",
         Kind::seedRecovery},
        {"freeze during the check", false, false, true,
         "Fresh Installation owner freeze: Backing up is unavailable while the exact Fresh Installation "
         "transaction "
         "preserves owner state.",
         Kind::idle},
        {"network allows", false, false, false, "", Kind::backup},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gate.reset();
        freeze.emplace(home.path() / "settings" / ".marker");
        settings.values.clear();
        makeGate();
        gate->setNetworkOperationCheck([&](Kind) -> QCoro::Task<void> {
            co_await tess::sleepFor(0s);
            if (c.freezeDuringCheck)
                freeze->activate();
            if (c.networkFails)
                throw BackupEngineError::stageFailed("Internet usage", "Backup waits for Wi-Fi.");
        });
        // The held state comes only from a release once the gate was free.
        settings.values.insert_or_assign(TessellariumOperationGate::kSeedRecoverySubmittedKey,
                                         tess::plist::Value(c.heldSetting));
        const int reliefsBefore = idleRelief->requestedGeneration();
        EXPECT_EQ(refusalOf([&] { begin(Kind::backup); }), c.refusal);
        EXPECT_EQ(gate->state().activeKind, c.kindAfter);
        EXPECT_EQ(gate->isHoldingSubmittedSeedRecovery(), c.kindAfter == Kind::seedRecovery);
        EXPECT_FALSE(gate->lastForegroundOperationFinishedAt().has_value());
        EXPECT_EQ(idleRelief->requestedGeneration(), reliefsBefore) << "the undo starts no idle relief";
    }
}

TEST_F(OperationGate, NetworkKindsAreRefusedUntilANetworkCheckIsInstalled)
{
    makeGate();
    gate->setNetworkOperationCheck({});
    const std::string refusal = "Ziz3 Oreve could not become ready for backup. Ziz3 Oreve is not yet usable.";
    const auto refusalOf = [](const std::function<void()>& call) -> std::string {
        try {
            call();
        } catch (const BackupEngineError& error) {
            EXPECT_EQ(error.kind(), BackupEngineError::Kind::renterdNotReady);
            return error.what();
        }
        return "";
    };
    for (const Kind kind : {Kind::backup, Kind::backupRestore, Kind::seedRecovery, Kind::warpUpload,
                            Kind::storageMaintenance}) {
        SCOPED_TRACE(TessellariumOperationGate::operationTitle(kind));
        ASSERT_TRUE(TessellariumOperationGate::usesNetworkCheck(kind));
        EXPECT_EQ(refusalOf([&] { begin(kind); }), refusal);
        EXPECT_EQ(gate->state().activeKind, Kind::idle) << "a refused begin leaves the gate free";
        EXPECT_EQ(refusalOf([&] { runSync(gate->ensureCanBeginWithNetworkCheck(kind)); }), refusal);
    }
    // A kind that does not use the network still begins.
    ASSERT_FALSE(TessellariumOperationGate::usesNetworkCheck(Kind::commonDocumentsBackup));
    EXPECT_EQ(begin(Kind::commonDocumentsBackup), Kind::commonDocumentsBackup);
}

TEST_F(OperationGate, TheSubmittedSeedRecoveryIsHeldAcrossReleases)
{
    settings.values.insert_or_assign(TessellariumOperationGate::kSeedRecoverySubmittedKey,
                                     tess::plist::Value(true));
    makeGate();
    EXPECT_TRUE(gate->isHoldingSubmittedSeedRecovery());
    EXPECT_EQ(gate->state().activeKind, Kind::seedRecovery);
    EXPECT_EQ(gate->state().detail, "Recovery is continuing automatically.");
    EXPECT_EQ(snapshot()["activeKind"], "seedRecovery");
    EXPECT_EQ(
        refusalOf([&] { begin(Kind::backup); }),
        "Tessellarium busy: Recovering from seed is already running. Finish that operation before starting "
        "backing up.");

    EXPECT_EQ(gate->beginSeedRecovery("Reading the recovery bundle."), Kind::seedRecovery);
    EXPECT_FALSE(gate->isHoldingSubmittedSeedRecovery());
    EXPECT_EQ(gate->state().detail, "Reading the recovery bundle.");
    gate->finish(Kind::seedRecovery);
    EXPECT_TRUE(gate->isHoldingSubmittedSeedRecovery()) << "the setting is still true";

    settings.values.insert_or_assign(TessellariumOperationGate::kSeedRecoverySubmittedKey,
                                     tess::plist::Value(false));
    gate->releaseSubmittedSeedRecoveryHold();
    EXPECT_EQ(gate->state(), State::idleState());
    EXPECT_FALSE(gate->isHoldingSubmittedSeedRecovery());

    begin(Kind::backup);
    settings.values.insert_or_assign(TessellariumOperationGate::kSeedRecoverySubmittedKey,
                                     tess::plist::Value(true));
    gate->holdSubmittedSeedRecovery(); // not idle: nothing
    EXPECT_EQ(gate->state().activeKind, Kind::backup);
    gate->finish(Kind::backup);
    EXPECT_EQ(gate->state().activeKind, Kind::seedRecovery);
    EXPECT_TRUE(gate->isHoldingSubmittedSeedRecovery());
}

TEST_F(OperationGate, StartupSafetyStepsInFrontOfAForegroundRequestOnly)
{
    auto backup = gate->reserve(Kind::backup, "Preparing.", "Preparing your backup.");
    EXPECT_EQ(gate->beginStartupSafetyReconciliation("Checking removed Zira data.",
                                                     "1 of 1: Cleaning local backup records.", true),
              Kind::storageMaintenance);
    EXPECT_TRUE(gate->state().isStartupSafetyMaintenance);
    EXPECT_EQ(gate->state().pendingForegroundKind, Kind::backup);
    auto waiting = tess::startTask([&](std::stop_token token) {
        return gate->beginReserved(backup, Kind::backup, "Backing up.", std::nullopt, token);
    });
    tess::test::drainEventLoop();
    clock->advance(300ms);
    tess::test::drainEventLoop();
    EXPECT_FALSE(waiting.isFinished()) << "the backup keeps waiting behind start-up safety";
    gate->finish(Kind::storageMaintenance);
    clock->advance(100ms);
    tess::test::drainEventLoop();
    EXPECT_EQ(runSync(waiting.result()), Kind::backup);
    gate->finishReservation(backup);
    gate->finish(Kind::backup);

    auto maintenance = gate->reserve(Kind::storageMaintenance, "Preparing.");
    EXPECT_EQ(refusalOf([&] { gate->beginStartupSafetyReconciliation("Checking.", std::nullopt, true); }),
              "Tessellarium busy: Maintaining storage is already running. Startup safety reconciliation will "
              "wait.");
    gate->finishReservation(maintenance);
}

TEST_F(OperationGate, ReflectedOperationsKeepTheirStartAndYieldToARequest)
{
    gate->beginReflectedOperation(Kind::warpMaterialize, "Opening Report.pdf.");
    const auto startedAt = gate->state().startedAt;
    clock->advance(10s);
    gate->beginReflectedOperation(Kind::warpMaterialize, "Opening Notes.txt.");
    EXPECT_EQ(gate->state().startedAt, startedAt);
    EXPECT_EQ(gate->state().detail, "Opening Notes.txt.");
    EXPECT_TRUE(gate->state().isExternallyReflected);
    gate->beginReflectedOperation(Kind::warpRestore, "Another.");
    EXPECT_EQ(gate->state().activeKind, Kind::warpMaterialize);
    gate->finishReflectedOperation(Kind::warpMaterialize);
    EXPECT_EQ(gate->state(), State::idleState());

    auto request = gate->reserve(Kind::backup, "Preparing.");
    const State withRequest = gate->state();
    gate->beginReflectedOperation(Kind::warpMaterialize, "Opening.");
    EXPECT_EQ(gate->state(), withRequest);
    gate->finishReservation(request);
}

TEST_F(OperationGate, TheFreezeAuthorityStillReflectsAnOperation)
{
    freeze->activate();
    const tess::TessellariumFreshInstallationOwnerMutationAuthorization valid{kValidNonce, 1};
    const tess::TessellariumFreshInstallationOwnerMutationAuthorization wrong{kValidNonce, 2};
    EXPECT_EQ(refusalOf([&] { gate->beginReflectedOperation(Kind::seedRecovery, "x"); }),
              "Fresh Installation owner freeze: Recovering from seed is unavailable while the exact Fresh "
              "Installation "
              "transaction preserves owner state.");
    EXPECT_EQ(
        refusalOf([&] { gate->beginReflectedOperationWithFreezeAuthority(Kind::seedRecovery, "x", wrong); }),
        "Fresh Installation owner freeze: The authorization does not match.");
    EXPECT_EQ(gate->state(), State::idleState());
    gate->beginReflectedOperationWithFreezeAuthority(Kind::seedRecovery, "Restoring the saved setup.", valid);
    EXPECT_EQ(gate->state().activeKind, Kind::seedRecovery);
    EXPECT_TRUE(gate->state().isExternallyReflected);
    EXPECT_EQ(refusalOf([&] { gate->beginReflectedOperationWithFreezeAuthority(Kind::backup, "x", valid); }),
              "Tessellarium busy: Recovering from seed is already running.");
}

TEST_F(OperationGate, DetailUpdatesPublishEachStepButLeaveTheFileAlone)
{
    begin(Kind::backup);
    const std::string written = snapshotBytes();
    std::vector<State> published;
    auto subscription = gate->subscribe([&](const State& s) { published.push_back(s); });
    clock->advance(30s);
    gate->updateOperationDetail(Kind::backup, "Finalizing.", "3 of 3: Publishing.",
                                tess::TessellariumOperationPresentationStage::backupFinalization);
    gate->updateOperationDetail(Kind::storageCompaction, "Not mine.");
    ASSERT_EQ(published.size(), 3u);
    EXPECT_EQ(published[0].detail, "Finalizing.");
    EXPECT_FALSE(published[0].customerDetail.has_value());
    EXPECT_EQ(published[1].customerDetail, "3 of 3: Publishing.");
    EXPECT_EQ(published[2].presentationStage,
              tess::TessellariumOperationPresentationStage::backupFinalization);
    EXPECT_EQ(snapshotBytes(), written);
}

TEST_F(OperationGate, TheCoordinationFileMirrorsTheGate)
{
    // Written at creation even while idle.
    const std::string created = snapshotBytes();
    EXPECT_EQ(created,
              "{\"activeKind\":\"idle\",\"bundlePath\":\"\\/opt\\/Tessellarium\\/bundle\",\"isBusy\":false,"
              "\"processIdentifier\":" +
                  std::to_string(::getpid()) +
                  ",\"schemaVersion\":1,\"updatedAtEpochSeconds\":1735689600.0}");
    struct stat info {};
    ASSERT_EQ(::stat(snapshotFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(gate->lastPersistedRuntimeIdentity(), "idle|-|false");

    auto request = gate->reserve(Kind::commonDocumentsRestore, "Preparing.");
    EXPECT_EQ(snapshot()["activeKind"], "idle");
    EXPECT_EQ(snapshot()["pendingForegroundKind"], "iCloudRestore");
    EXPECT_TRUE(snapshot()["isBusy"].get<bool>());
    gate->finishReservation(request);

    begin(Kind::commonDocumentsBackup);
    EXPECT_EQ(snapshot()["activeKind"], "iCloudBackup");
    EXPECT_EQ(gate->lastPersistedRuntimeIdentity(), "iCloudBackup|-|true");
    gate->finish(Kind::commonDocumentsBackup);
    EXPECT_EQ(snapshot()["activeKind"], "idle");
    EXPECT_FALSE(snapshot()["isBusy"].get<bool>());
}

TEST_F(OperationGate, AFileThatCannotBeWrittenIsRetriedOnTheNextChange)
{
    const std::string before = snapshotBytes();
    std::filesystem::rename(folder, home.path() / "aside");
    std::filesystem::create_directories(folder.parent_path());
    {
        std::ofstream blocker(folder);
    } // a file where the folder should be
    begin(Kind::backup);
    EXPECT_EQ(gate->lastPersistedRuntimeIdentity(), "idle|-|false") << "nothing recorded for a failed write";
    std::filesystem::remove(folder);
    std::filesystem::rename(home.path() / "aside", folder);
    EXPECT_EQ(snapshotBytes(), before);
    gate->updateOperationDetail(Kind::backup, "Scanning.");
    EXPECT_EQ(snapshot()["activeKind"], "backup") << "the identity differs from the one recorded";
}

TEST_F(OperationGate, MemoryIsRelievedOnStartAndAfterEveryFinishWithOneDeferredReliefAtATime)
{
    for (int i = 0; i < 3; ++i) {
        begin(Kind::ziz3OreveDatabaseMaintenance, true);
        gate->finish(Kind::ziz3OreveDatabaseMaintenance);
    }
    EXPECT_EQ(immediateReliefs, 3) << "one per start";
    EXPECT_EQ(deferredReliefs, 3) << "the idle relief's at-once passes";
    EXPECT_TRUE(idleRelief->isScheduled());
    tess::test::drainEventLoop();
    EXPECT_EQ(deferredReliefs, 5) << "one later pass, and one more because finishes came while it was queued";
    EXPECT_FALSE(idleRelief->isScheduled());
}

} // namespace operation_gate_test
