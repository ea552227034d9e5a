#pragma once

#include "app/TessellariumAppComposition.h"
#include "app/TessellariumAppController.h"
#include "app/setup/TessellariumConsumerSeedRecoveryCoordinator.h"
#include "app/setup/TessellariumGuidedSetupStore.h"
#include "app/setup/TessellariumInstallLabController.h"
#include "common-documents/TessellariumCommonDocumentsBackupController.h"
#include "core/TessellariumLanguageStore.h"
#include "core/TessellariumMaintenanceCoordinator.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "engine/retention/BackupEngineRetentionPolicy.h"
#include "platform/TimeSource.h"
#include "platform/UserDefaults.h"
#include "platform/fileprovider/FileProviderManager.h"
#include "platform/network/NetworkPathMonitor.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "renterd/RenterdService.h"
#include "renterd/internet/TessellariumInternetUsageService.h"
#include "tests/app/InstallLabComputer.h"
#include "tests/app/LaunchedDaemonEnd.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RunSync.h"
#include "tests/support/ScriptedPathMonitor.h"
#include "tests/support/TemporaryDirectory.h"
#include "warp/TessellariumWarpController.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tess::test {

struct LogLine {
    std::string source, kind, message;
};

// Every service the shell reaches, owned by the test, in a Tessellarium home of its own.
struct AppShellHarness {
    TemporaryDirectory home;
    std::optional<ScopedEnvironmentVariable> homeVariable;
    MemorySettings settings;
    std::vector<LogLine> log;
    // Tests run side by side on one session bus; a wake or handoff posted by one must not reach another.
    std::unique_ptr<DistributedNotificationCenter> notifications = DistributedNotificationCenter::inProcess();
    bool seedExists = false;
    std::unique_ptr<RenterdService> renterd;
    std::unique_ptr<TessellariumInternetUsageService> internet;
    std::unique_ptr<TessellariumRecoveryLabController> recoveryLab;
    std::unique_ptr<TessellariumGuidedSetupStore> guidedSetup;
    std::optional<InstallLabComputer> installLabComputer;
    std::unique_ptr<TessellariumInstallLabController> installLab;
    // Nothing is ever submitted here, and no attempt runs: each time the coordinator asks whether a
    // recovery was submitted is one request to resume it.
    int seedRecoveryResumeRequests = 0;
    TessellariumConsumerSeedRecoveryCoordinator seedRecovery{[this] {
        TessellariumConsumerSeedRecoveryEnvironment environment;
        environment.isSeedRecoverySubmitted = [this] {
            ++seedRecoveryResumeRequests;
            return false;
        };
        return environment;
    }()};
    std::unique_ptr<TessellariumWarpController> warp;
    TessellariumCommonDocumentsBackupController commonDocuments;
    TessellariumMaintenanceCoordinator maintenance;
    std::unique_ptr<TessellariumAppController> controller;

    AppShellHarness()
    {
        homeVariable.emplace("TESSELLARIUM_HOME", home.path().c_str());
    }
    ~AppShellHarness()
    {
        controller.reset();
        if (renterd)
            endDaemonTheSupervisorLaunched(renterd->supervisor());
        // The recovery lab's first seed lookup runs on a worker thread; it is let finish so that its
        // task ends on the loop instead of being left suspended when the test process exits.
        if (recoveryLab)
            driveEventLoopUntil([this] { return recoveryLab->liveState.get().didFinishActiveSeedLookup; });
        drainEventLoop();
        homeVariable.reset();
    }

    std::filesystem::path warpRoot() const { return home.path() / "group" / "Zira"; }

    void makeServices(RenterdService::Collaborators collaborators = {}, NetworkPathState path = {})
    {
        auto logTo = [this](const std::string& source, const std::string& kind, const std::string& message) {
            log.push_back({source, kind, message});
        };
        if (!collaborators.appendActivityLogEntry)
            collaborators.appendActivityLogEntry = logTo;
        if (!collaborators.ownerFreezeIsActive)
            collaborators.ownerFreezeIsActive = [] { return false; };
        if (!collaborators.operationGateState)
            collaborators.operationGateState = [] { return TessellariumOperationGateState{}; };
        collaborators.sharedWarpRoot = [this] { return warpRoot(); };
        renterd = std::make_unique<RenterdService>(settings, std::nullopt, std::move(collaborators));
        internet = std::make_unique<TessellariumInternetUsageService>(
            settings, std::make_unique<ScriptedPathMonitor>(path));
        TessellariumRecoveryLabEnvironment lab;
        lab.programFolder = [this] { return std::optional<std::filesystem::path>(home.path() / "Tessellarium"); };
        lab.readActiveWalletSeedPhrase = [this] {
            return seedExists ? std::optional<std::string>("abandon ability able") : std::nullopt;
        };
        lab.appendActivityLogEntry = logTo;
        recoveryLab = std::make_unique<TessellariumRecoveryLabController>(settings, std::move(lab));
        guidedSetup = std::make_unique<TessellariumGuidedSetupStore>(settings);
        installLabComputer.emplace(home.path() / "computer");
        installLab = std::make_unique<TessellariumInstallLabController>(installLabComputer->environment(logTo));
        // The program's Zira controller, over the shell's own settings, coordinator and internet policy.
        auto warpServices = makeProgramWarpControllerServices(
            [this] { return warpRoot(); }, settings, TessellariumOperationGate::shared(), maintenance,
            warpFreeze, *internet, nullptr, renterd.get(), &fileProviderManager, logTo);
        if (!warpCanTransfer)
            warpServices.transfers = {};
        warp = std::make_unique<TessellariumWarpController>(std::move(warpServices));
        retention = std::make_unique<BackupEngineRetentionPolicyStore>(
            settings, retentionFreeze, [this](bool isError, const std::string& message) {
                log.push_back({BackupEngineRetentionPolicyStore::kLogSource, isError ? "error" : "action", message});
            });
    }

    // Whether the shell's Zira reaches the daemon's transfers; without them each warp is refused with
    // one sentence at once, which tests of how a request travels to Zira read.
    bool warpCanTransfer = true;
    bool systemTrayAvailable = true;
    // The chosen presentation language; none reads as the system's default.
    TessellariumLanguageStore* language = nullptr;
    // The retention choice, over the shell's settings.
    TessellariumOwnerMutationFreezeGate retentionFreeze{home.path() / "no-retention-freeze-marker"};
    TessellariumOwnerMutationFreezeGate warpFreeze{home.path() / "no-warp-freeze-marker"};
    // The on-demand files domain's manager as the program has it, kept apart for each shell.
    fileprovider::InProcessManager fileProviderManager;
    std::unique_ptr<BackupEngineRetentionPolicyStore> retention;

    TessellariumAppServices services()
    {
        TessellariumAppServices s;
        s.renterd = renterd.get();
        s.internetUsage = internet.get();
        s.recoveryLab = recoveryLab.get();
        s.guidedSetup = guidedSetup.get();
        s.installLab = installLab.get();
        s.seedRecovery = &seedRecovery;
        s.warp = warp.get();
        s.commonDocuments = &commonDocuments;
        s.operationGate = &TessellariumOperationGate::shared();
        s.maintenance = &maintenance;
        s.language = language;
        s.retentionPolicy = retention.get();
        s.notifications = notifications.get();
        s.log = [this](const std::string& source, const std::string& kind, const std::string& message) {
            log.push_back({source, kind, message});
        };
        s.currentAccountNeedsSeedRecoveryAfterLocalReset = [] { return false; };
        // The offscreen platform has no tray; tests that need one missing say so.
        s.isSystemTrayAvailable = [this] { return systemTrayAvailable; };
        return s;
    }

    TessellariumAppController& makeController()
    {
        controller = std::make_unique<TessellariumAppController>(services());
        return *controller;
    }
};

// The person's choice of language, kept in the shell's home where the language picker writes it and
// the program reads it at start; made before the shell's services, which it is given to.
struct ChosenLanguage {
    std::shared_ptr<UserDefaults> suite;
    TessellariumLanguageStore store;
    explicit ChosenLanguage(AppShellHarness& shell,
                            TessellariumLanguage language = TessellariumLanguage::english)
        : suite(std::make_shared<UserDefaults>(std::string(TessellariumLanguageStore::kSuiteName),
                                               shell.home.path() / "language.plist")),
          store([suite = suite] { return suite; }, *shell.notifications)
    {
        store.select(language);
        shell.language = &store;
    }
};

// Records quit requests the way the application object answers them.
class RecordingTerminator final : public TessellariumTerminationRequester {
public:
    explicit RecordingTerminator(TessellariumAppController& controller) : controller_(controller) {}
    void requestTermination() override
    {
        ++requests;
        const auto reply = controller_.shouldTerminate(self.lock());
        replies.push_back(reply);
        if (reply == TessellariumTerminateReply::now) {
            controller_.willTerminate();
            terminated = true;
        }
    }
    std::weak_ptr<RecordingTerminator> self;
    int requests = 0;
    std::vector<TessellariumTerminateReply> replies;
    bool terminated = false;

private:
    TessellariumAppController& controller_;
};

} // namespace tess::test
