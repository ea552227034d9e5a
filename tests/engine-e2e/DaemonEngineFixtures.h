#pragma once

// The pieces every engine test over the local daemon sets up the same way: the daemon service of one
// process of the program, the daemon started where that service looks for it, the engine's program
// folder, an operation gate that lets every operation through and the program's runs environment with
// the engine's real recovery checkpoints. Free of gtest, so that the benchmarks can use it too.

#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/TessellariumRuntimeCoordinationSnapshot.h"
#include "core/TessellariumSeedPhraseWords.h"
#include "engine/controller/BackupEngineController.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/payload/TessellariumPayloadStorageCodec.h"
#include "engine/recovery/RenterdBackupEngineRecoveryCheckpointEnvironment.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "engine/runs/RenterdBackupEngineRunsEnvironment.h"
#include "platform/base/AtomicFile.h"
#include "renterd/RenterdService.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "renterd/seed/RenterdWalletSeedCustody.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "tests/support/LocalDaemonProcess.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/TestDaemonListener.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tess::test {

// The engine's program folder, and no Zira to open a write boundary for.
struct ProgramFolderEnvironment : BackupEngineControllerEnvironment {
    std::filesystem::path program;
    std::optional<std::filesystem::path> programFolder() override { return program; }
    void setZiraWriteBoundaryOpen(bool) override {}
};

// The program's runs environment over the test's daemon with a gate of its own and the engine's real
// recovery checkpoints (installed by the test, as the composition root does).
struct ProgramCheckpointRuns : RenterdBackupEngineRunsEnvironment {
    using RenterdBackupEngineRunsEnvironment::RenterdBackupEngineRunsEnvironment;
    TessellariumOperationGate* gate = nullptr;
    // The internet policy the runs read, where a test gives them one: in the program both the runs and
    // the window read the one process-wide service.
    TessellariumInternetUsageService* internet = nullptr;

    TessellariumOperationGate& operationGate() override { return *gate; }
    TessellariumInternetUsageState internetUsageState() override
    {
        return internet ? internet->state.get() : RenterdBackupEngineRunsEnvironment::internetUsageState();
    }
    // Whether a run refreshes the daemon service's live state while it waits for the daemon, as the
    // program's runs do. Off for a daemon the test started and whose state it sets by hand (a refresh
    // would replace that state). On for the supervisor's daemon: the refresh is how a run gets past a
    // failed read of the live state, such as one that timed out while the daemon was starting again.
    // Without it the live state keeps saying that the daemon does not answer, and the run waits forever.
    bool refreshesDaemonLiveState = false;
    QCoro::Task<void> refreshRenterdLiveState(std::stop_token token) override
    {
        if (!refreshesDaemonLiveState)
            co_return;
        auto refresh = RenterdBackupEngineRunsEnvironment::refreshRenterdLiveState(std::move(token));
        co_await refresh;
    }
};

// The engine's recovery checkpoints over the daemon service, handed to `runs` as the composition root
// does, with the daemon's wallet seed in the program's custody as guided setup leaves it. The custody
// lives under TESSELLARIUM_HOME, which the caller points at a folder of its own first.
inline void installProgramRecoveryCheckpoints(RenterdBackupEngineRunsEnvironment& runs, RenterdService& service,
                                              BackupEngineController& engine, const LocalDaemonProcess& daemon,
                                              std::function<void(const std::string&, bool)> log = {})
{
    resetActiveWalletSeedCache();
    storeActiveWalletSeed(normalizedSeedPhrase(daemon.settings().seed));
    if (!log)
        log = [](const std::string&, bool) {};
    runs.recoveryCheckpoints =
        makeRenterdRecoveryCheckpoints(service, recoveryCheckpointNeeds(engine),
                                       heldBackupConfigurationReader(engine), nullptr, {}, std::move(log));
}

// The daemon service of one process of the program whose home folder is `home`: it finds the daemon
// through the launch configuration saved there, and nothing around it is active.
inline std::unique_ptr<RenterdService> makeLocalDaemonService(MemorySettings& settings, std::filesystem::path home)
{
    RenterdService::Collaborators c;
    // The test's own daemon listens on the configured address.
    c.isDaemonListener = tess::test::listenerIsATestDaemon;
    c.ownerFreezeIsActive = [] { return false; };
    c.applicationSupportDirectory = [folder = makeRenterdSharedFolder(home / "Application Support")] {
        return folder;
    };
    c.appendActivityLogEntry = [](const std::string&, const std::string&, const std::string&) {};
    c.invalidateStorageUsageCaches = [] {};
    c.uploadFinalizationStallRecovery = [](RenterdLaunchConfiguration, std::uint64_t, std::stop_token) -> QCoro::Task<void> { co_return; };
    c.requestWorthwhilePruning = [](const std::string&) {};
    return std::make_unique<RenterdService>(settings, true, std::move(c));
}

// Starts the local daemon with the service's API password (in the data folder its launch configuration
// names, unless told otherwise), saves the daemon's address and wallet in that configuration and makes
// the backup bucket ready for uploads.
inline std::unique_ptr<LocalDaemonProcess> startDaemonForService(RenterdService& service,
                                                                 LocalDaemonProcess::Settings settings,
                                                                 bool inConfiguredDataDirectory = true)
{
    auto configuration = service.currentLaunchConfiguration();
    if (inConfiguredDataDirectory)
        settings.dataDirectory = configuration.dataDirectoryPath;
    settings.password = service.localAPIPassword(configuration);
    auto daemon = std::make_unique<LocalDaemonProcess>(settings);
    configuration.httpAddress = daemon->address();
    configuration.generatedWalletAddress = daemon->getJson("/api/bus/wallet").at("address").get<std::string>();
    service.persistLaunchConfiguration(configuration);
    daemon->prepareForUploads("tessellarium");
    return daemon;
}

// An operation gate over the engine's settings that never refuses for the network.
inline std::unique_ptr<TessellariumOperationGate>
makeOpenOperationGate(TessellariumSettingsProviding& settings, TessellariumOwnerMutationFreezeGate& freeze,
                      TessellariumIdleMemoryReliefCoordinator& relief, std::filesystem::path runtimeFolder)
{
    TessellariumOperationGate::Environment gateEnvironment;
    gateEnvironment.settings = &settings;
    gateEnvironment.freezeGate = &freeze;
    gateEnvironment.idleRelief = &relief;
    gateEnvironment.relieveMemory = [] {};
    gateEnvironment.runtimeFolder = [folder = std::move(runtimeFolder)] {
        return std::optional<std::filesystem::path>(folder);
    };
    auto gate = std::make_unique<TessellariumOperationGate>(gateEnvironment);
    gate->setNetworkOperationCheck([](TessellariumOperationKind) -> QCoro::Task<void> { co_return; });
    return gate;
}

// The bytes the program would store for `file`, prepared by its codec, with what they say about the
// file recorded in its entry (encoding, stored size, sparse extents, checksum).
inline std::string preparePayloadOf(BackupEngineSnapshotEntry& entry, const std::filesystem::path& file)
{
    const auto prepared = TessellariumPayloadStorageCodec::preparePayload(file, entry.size);
    std::string stored = readWholeFile(prepared.uploadURL);
    prepared.removeTemporaryFiles();
    entry.payloadEncoding = prepared.encoding;
    entry.storedSize = prepared.storedSize;
    entry.setSparseExtents(prepared.sparseExtents);
    entry.contentChecksumSHA256 = sha256HexOfFile(file);
    return stored;
}

// TESSELLARIUM_HOME pointed at a test's home folder (child processes find the same launch configuration
// and password through it), and put back as it was.
struct TessellariumHomeOverride {
    std::optional<std::string> previous;

    void apply(const std::filesystem::path& home)
    {
        if (const char* value = std::getenv("TESSELLARIUM_HOME"))
            previous = value;
        ::setenv("TESSELLARIUM_HOME", home.c_str(), 1);
    }
    void restore()
    {
        if (previous)
            ::setenv("TESSELLARIUM_HOME", previous->c_str(), 1);
        else
            ::unsetenv("TESSELLARIUM_HOME");
    }
};

// The keys of the backup bucket as the daemon lists them, without their leading slashes, sorted.
inline std::vector<std::string> bucketKeys(LocalDaemonProcess& daemon)
{
    std::vector<std::string> keys;
    const auto listing = daemon.getJson("/api/bus/objects/?bucket=tessellarium");
    if (listing["objects"].is_array())
        for (const auto& object : listing["objects"]) {
            std::string key = object["key"].get<std::string>();
            while (!key.empty() && key.front() == '/')
                key.erase(0, 1);
            keys.push_back(key);
        }
    std::sort(keys.begin(), keys.end());
    return keys;
}

} // namespace tess::test
