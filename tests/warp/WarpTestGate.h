/*
 * Builds a real TessellariumOperationGate whose environment points back at this object's own
 * settings, freeze gate and relief coordinator, so the object must stay at the address where it
 * was built for as long as the gate is used.
 */
#pragma once

#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "tests/support/MemorySettings.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace tess::test {

// An operation gate of a test's own, over its settings and folder, whose network check always passes.
struct WarpTestGate {
    explicit WarpTestGate(const std::filesystem::path& folder) : freeze(folder / "no-marker")
    {
        TessellariumOperationGate::Environment environment;
        environment.settings = &settings;
        environment.freezeGate = &freeze;
        environment.idleRelief = &relief;
        environment.relieveMemory = [] {};
        environment.runtimeFolder = [folder] {
            return std::optional<std::filesystem::path>(folder / "program");
        };
        gate = std::make_unique<TessellariumOperationGate>(std::move(environment));
        gate->setNetworkOperationCheck([](TessellariumOperationKind) -> QCoro::Task<void> { co_return; });
    }

    // Declared before the gate because members are destroyed in reverse order: the gate goes
    // first, while the objects its environment points to still exist.
    MemorySettings settings;
    TessellariumOwnerMutationFreezeGate freeze;
    TessellariumIdleMemoryReliefCoordinator relief{[] {}};
    std::unique_ptr<TessellariumOperationGate> gate;
};

} // namespace tess::test
