#pragma once

#include "core/runtime/Published.h"
#include "engine/scan/BackupEngineSourceConfiguration.h"
#include "engine/scan/BackupEngineSourceExclusions.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tess {

class BackupEngineController;

// Where the editor asks the person for folders to protect and for items to exclude (the platform's file
// dialog in the program; a scripted answer in tests). A cancelled choice calls nothing.
class TessellariumItemChooser {
public:
    using Completion = std::function<void(std::vector<std::filesystem::path>)>;
    virtual ~TessellariumItemChooser() = default;
    // Folders only; several when `allowsMultipleSelection`.
    virtual void chooseItems(bool allowsMultipleSelection, Completion completion) = 0;
    // Files and folders, several at once.
    virtual void chooseExclusionItems(Completion completion) = 0;
};

// The protection editor: what is protected (quick options and folders) and what scans skip (presets,
// older optional exclusions, custom paths and extensions). The pure parts are static; the actions call
// the engine and write the one result line that the editor shows under the quick choices.
class TessellariumProtectionEditorModel {
public:
    using Log = std::function<void(const std::string& source, const std::string& kind, const std::string& message)>;
    static constexpr const char* kLogSource = "Protected Items";

    TessellariumProtectionEditorModel(BackupEngineController& engine, Log log,
                                      std::shared_ptr<TessellariumItemChooser> chooser);

    void setChooser(std::shared_ptr<TessellariumItemChooser> chooser) { chooser_ = std::move(chooser); }

    // ---- The result line and the editor's own fields ----
    const std::optional<std::string>& sourceSelectionMessage() const { return message_; }
    bool sourceSelectionMessageNeedsAttention() const { return needsAttention_; }
    std::string customExclusionExtensionsInput;
    std::optional<BackupEngineSourceExclusionPreset> expandedExclusionPreset;
    // Moves on every change of the line, the input or the open rules, so a view can redraw.
    Published<int> revision{0};
    void clearMessage();
    // A line written for the editor by guided setup's finish.
    void showSourceSelectionMessage(std::optional<std::string> message, bool needsAttention)
    {
        setMessage(std::move(message), needsAttention);
    }

    // ---- Protected items ----
    static std::size_t protectedItemCount(std::size_t folderCount, bool commonDocumentsEnabled);
    // "%@ item" for exactly one, otherwise "%@ items".
    static std::string itemCountFormat(std::size_t count);
    static bool showsSearchField(std::size_t itemCount) { return itemCount >= 5; }
    static std::string searchQuery(const std::string& searchText);
    static std::vector<BackupEngineSourceFolder> filteredSourceFolders(const std::vector<BackupEngineSourceFolder>& folders,
                                                                       const std::string& searchText);
    static bool isCommonDocumentsShown(bool enabled, const std::string& searchText);
    static std::string emptyListText(std::size_t itemCount);

    // A folder row: the title, the shortened path line and the hover help.
    static std::string folderTitle(const BackupEngineSourceFolder& folder,
                                   const BackupEngineProtectionSourceSelection& selection, const std::string& homePath);
    static std::string folderDetail(const BackupEngineSourceFolder& folder,
                                    const BackupEngineProtectionSourceSelection& selection, const std::string& homePath);
    // The path whole below 43 characters, otherwise "..." and its last 34 characters.
    static std::string shortenedPath(const std::string& path);

    // ---- Quick options ----
    struct QuickOption {
        BackupEngineProtectionSourcePreset preset;
        std::string title;
        std::string detail;
        std::string help;
        bool isSelected = false;
        bool operator==(const QuickOption&) const = default;
    };
    static std::vector<QuickOption> quickOptions(const BackupEngineProtectionSourceSelection& selection);

    // ---- Exclusions ----
    enum class PresetState { off, partial, on };
    struct PresetRow {
        BackupEngineSourceExclusionPreset preset;
        std::string title;
        std::string scope;
        std::string help;
        PresetState state = PresetState::off;
        bool operator==(const PresetRow&) const = default;
    };
    static std::vector<PresetRow> presetRows(const BackupEngineProtectionSourceSelection& selection);
    static std::size_t activePresetCount(const BackupEngineProtectionSourceSelection& selection);
    static std::vector<BackupEngineOptionalSourceExclusion>
    olderConfiguredExclusions(const BackupEngineProtectionSourceSelection& selection);
    static std::size_t exclusionCount(const BackupEngineProtectionSourceSelection& selection);
    // "None", "1 selected" or "%@ selected" with the count (English format and its number).
    static std::string exclusionSummaryFormat(std::size_t count);
    static std::string exclusionScopeLabel(BackupEngineOptionalSourceExclusion exclusion);
    // The pieces of an extension input: split at ",", ";", " ", line feed and tab, empty pieces dropped.
    static std::vector<std::string> splitExtensionInput(const std::string& input);
    static std::string customPathTitle(const std::string& path);

    // ---- Actions ----
    void selectQuickOption(BackupEngineProtectionSourcePreset preset, bool isSelected);
    void addChosenProtectedFolders(const std::vector<std::filesystem::path>& urls);
    void removeProtectedFolder(const BackupEngineSourceFolder& folder);
    void excludeFileOrFolder();
    void addChosenCustomExclusions(const std::vector<std::filesystem::path>& urls);
    void addCustomExcludedExtensions();
    void removeCustomExclusionPath(const std::string& path);
    void removeCustomExcludedFileExtension(const std::string& extension);
    void toggleExclusionPreset(BackupEngineSourceExclusionPreset preset);
    void removeOlderExclusion(BackupEngineOptionalSourceExclusion exclusion);
    void showExclusionPresetDetails(BackupEngineSourceExclusionPreset preset);

private:
    void setMessage(std::optional<std::string> message, bool needsAttention);
    void changed() { revision.set(revision.get() + 1); }

    BackupEngineController& engine_;
    Log log_;
    std::shared_ptr<TessellariumItemChooser> chooser_;
    std::optional<std::string> message_;
    bool needsAttention_ = false;
};

} // namespace tess
