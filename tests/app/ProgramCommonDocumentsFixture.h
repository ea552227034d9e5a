#pragma once

// The program's engine with Common Documents installed as its source, over a synced folder and a
// documents folder of the test's own (the composition of installCommonDocuments).

#include "tests/app/AppCompositionFixture.h"

#include "app/TessellariumAppComposition.h"
#include "common-documents/TessellariumCommonDocumentsBackupController.h"
#include "tests/support/MemorySettings.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tess::test {

inline constexpr std::string_view kProgramCommonDocumentsSeed =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";

// Whether any file below the folder holds the text in the clear.
inline bool anyFileBelowHolds(const std::filesystem::path& folder, const std::string& text)
{
    for (const auto& item : std::filesystem::recursive_directory_iterator(folder))
        if (item.is_regular_file() && readFileText(item.path()).find(text) != std::string::npos)
            return true;
    return false;
}

// The program's engine with Common Documents installed as its source, over a synced folder and a
// documents folder of the test's own.
struct ProgramCommonDocuments : AppComposition {
    MemorySettings documentSettings;
    std::filesystem::path synced;
    std::filesystem::path documentsFolder;
    std::unique_ptr<TessellariumCommonDocumentsBackupController> documents;
    std::optional<TessellariumInternetUsageState> internetBefore;
    // The retention policy the controller reads its restore points under (the default one without it).
    std::function<BackupEngineRetentionPolicy()> documentsRetentionPolicy;
    // The seed Common Documents seals and opens with (the fixed phrase without it).
    std::function<std::string()> documentsSeed;

    void SetUp() override
    {
        AppComposition::SetUp();
        synced = root.path() / "Syncthing";
        documentsFolder = root.path() / "Documents";
        std::filesystem::create_directories(synced);
        writeFileBytes(documentsFolder / "Budget.csv",
                       std::string_view("month,amount\nmarch,charlie-secret-4521\n"));
        writeFileBytes(documentsFolder / "Letters" / "Landlord.txt",
                       std::string_view("Dear landlord, delta text."));

        TessellariumCommonDocumentsBackupController::Needs needs;
        needs.settings = &documentSettings;
        needs.freezeGate = &*freezeGate;
        needs.operationGate = &TessellariumOperationGate::shared();
        needs.storagePlaces = [](const std::optional<std::filesystem::path>& chosen) {
            return TessellariumCommonDocumentsStoragePlaces::forThisComputer(chosen);
        };
        needs.defaultSources = [this] { return std::vector<std::filesystem::path>{documentsFolder}; };
        needs.seedPhrase = [this] {
            return documentsSeed ? documentsSeed() : std::string(kProgramCommonDocumentsSeed);
        };
        needs.retentionPolicy = [this] {
            return documentsRetentionPolicy ? documentsRetentionPolicy() : BackupEngineRetentionPolicy{};
        };
        needs.log = [](TessellariumActivityLogEntryKind kind, const std::string& message) {
            TessellariumActivityLogStore::shared().append("Common Documents", kind, message);
        };
        documents = std::make_unique<TessellariumCommonDocumentsBackupController>(std::move(needs));

        // The program's engine, whose environment asks this controller whether its source is on.
        engine.reset();
        engine = std::make_unique<BackupEngineController>(
            engineSettings,
            makeApplicationEngineEnvironment([this] { return documents->liveState.get().isSourceEnabled; }),
            *freezeGate, coordinator, true);
        installBackupEngineEnvironments(*engine, *service, *freezeGate, nullptr);
        installCommonDocuments(*engine, *documents);

        internetBefore = TessellariumInternetUsageService::shared().state.get();
        auto internet = *internetBefore;
        internet.policy = TessellariumInternetUsagePolicy::unlimited;
        internet.pathStatus = TessellariumNetworkPathStatus::satisfied;
        TessellariumInternetUsageService::shared().state.set(internet);
    }

    void TearDown() override
    {
        drainEventLoop();
        if (internetBefore)
            TessellariumInternetUsageService::shared().state.set(*internetBefore);
        AppComposition::TearDown();
        documents.reset();
    }
};

} // namespace tess::test
