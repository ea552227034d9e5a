/*
 * Builds a backup engine controller and an operation gate over a temporary folder, in-memory
 * settings and a manually advanced clock, anew for each test. SetUp hands both the same settings
 * and freeze gate, and the environment tells the controller where its program folder lies.
 * TearDown destroys the two before the objects they were given.
 */
#pragma once

#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "engine/controller/BackupEngineController.h"
#include "platform/TimeSource.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <memory>

namespace tess::test {

// An engine whose program folder is a private temporary folder, for the restore and cache tests.
struct RestoreEngineEnvironment : BackupEngineControllerEnvironment {
    // Empty until SetUp assigns it; before that, programFolder() returns an engaged optional
    // holding an empty path, not nullopt.
    std::filesystem::path program;
    std::optional<std::filesystem::path> programFolder() override { return program; }
    void setZiraWriteBoundaryOpen(bool) override {}
};

struct RestoreControllerFixture : ::testing::Test {
    TemporaryDirectory folder;
    VirtualClock::Install clock{VirtualClock::Mode::manual};
    std::shared_ptr<RestoreEngineEnvironment> environment = std::make_shared<RestoreEngineEnvironment>();
    MemorySettings settings;
    std::unique_ptr<TessellariumOwnerMutationFreezeGate> gate;
    TessellariumMaintenanceCoordinator coordinator;
    std::unique_ptr<BackupEngineController> controller;
    std::unique_ptr<TessellariumIdleMemoryReliefCoordinator> relief;
    std::unique_ptr<TessellariumOperationGate> operationGate;

    void SetUp() override
    {
        environment->program = folder.path() / "Tessellarium";
        std::filesystem::create_directories(environment->program);
        gate = std::make_unique<TessellariumOwnerMutationFreezeGate>(folder.path() / "no-marker");
        static int testsRun = 0;
        // The static count outlives each fixture object, so the advance differs between tests of
        // one process: one hour in the first, three in the third.
        clock->advance(std::chrono::hours(++testsRun));
        controller = std::make_unique<BackupEngineController>(settings, environment, *gate, coordinator, true);
        relief = std::make_unique<TessellariumIdleMemoryReliefCoordinator>([] {});
        TessellariumOperationGate::Environment gateEnvironment;
        // The gate gets plain addresses here, so settings, gate and relief must exist by now and
        // outlive operationGate.
        gateEnvironment.settings = &settings;
        gateEnvironment.freezeGate = gate.get();
        gateEnvironment.idleRelief = relief.get();
        gateEnvironment.relieveMemory = [] {};
        // The path is worked out at each call through this; the fixture itself does not create the
        // folder.
        gateEnvironment.runtimeFolder = [this] { return std::optional<std::filesystem::path>(folder.path() / "runtime"); };
        operationGate = std::make_unique<TessellariumOperationGate>(gateEnvironment);
    }
    void TearDown() override
    {
        controller.reset();
        operationGate.reset();
        // The coordinator is a plain member, still alive after the controller that was given it is
        // gone.
        coordinator.cancelAll();
        (void)runSync(TessellariumActivityLogStore::shared().exportRecentText());
    }
};

} // namespace tess::test
