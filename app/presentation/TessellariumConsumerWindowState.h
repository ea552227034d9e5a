#pragma once

#include "core/runtime/Published.h"

#include <optional>
#include <string>

namespace tess {

struct TessellariumConsumerWindowLayout {
    double windowWidth = 368;
    double windowHeight = 770;
    double outerPadding = 26;
    double mainIslandWidth = 342;
    double restoreIslandWidth = 0;
    double islandSpacing = 13;
    bool isRestoreLayout = false;
    bool operator==(const TessellariumConsumerWindowLayout&) const = default;
};

enum class TessellariumConsumerExpansion { none, sources, actions, restore };

enum class TessellariumNewAccountCreationPhase { idle, creating, needsAttention };

// The control window's interface state, written by the shell and read by the control window's views.
class TessellariumConsumerWindowStateStore {
public:
    static TessellariumConsumerWindowStateStore& shared();
    Published<bool> isWindowPresented{false};
    Published<bool> isLowerIslandExpanded{false};
    Published<bool> isGuidedSetupFocused{true};
    Published<bool> isSourceManagerPresented{false};
    Published<bool> isSeedRecoveryPanelPresented{false};
    Published<bool> isRecoverySeedEntryPresented{false};
    Published<bool> isProtectedSeedCreationPresented{false};
    Published<bool> isNewSetupConfirmationPresented{false};
    Published<TessellariumNewAccountCreationPhase> newAccountCreationPhase{TessellariumNewAccountCreationPhase::idle};
    Published<bool> isSetupResetConfirmationPresented{false};
    Published<bool> isLocalStateResetConfirmationPresented{false};
    Published<bool> isLocalStateResetFinalConfirmationPresented{false};
    Published<bool> isSeedRecoveryCleanStartConfirmationPresented{false};
    Published<TessellariumConsumerExpansion> expandedSection{TessellariumConsumerExpansion::none};
    Published<std::string> recoverySeedInput{std::string()};
    Published<std::optional<std::string>> selectedSeedArchivePath{std::nullopt};
    Published<std::optional<std::string>> pendingSeedArchiveDeletePath{std::nullopt};
    Published<std::string> sourceSearchText{std::string()};
    Published<bool> areSourceExclusionsExpanded{false};
    Published<bool> areAdvancedActionsExpanded{false};
    Published<bool> isStoredProtectionChangeUnlocked{false};
    Published<bool> isCostDetailsPresented{false};
    Published<bool> isLowerIslandLayoutMounted{false};
    Published<bool> isLowerIslandVisuallyPresented{false};
    Published<bool> isRestoreIslandLayoutMounted{false};
    Published<bool> isRestoreIslandVisuallyPresented{false};
    bool isRestoreSectionShown() const
    {
        return isLowerIslandExpanded.get() && expandedSection.get() == TessellariumConsumerExpansion::restore;
    }
    // Opens the lower island on the actions section and closes the editor, the recovery panel and the
    // seed entry.
    void showActionsSection(bool focus = false);
    // What a section button or the island header does: the section, the editor flag, and the panels
    // that belong to other sections closed.
    void selectSection(TessellariumConsumerExpansion section);
};

class TessellariumAppearanceStateStore {
public:
    static TessellariumAppearanceStateStore& shared();
    Published<int> revision{0};
};

} // namespace tess
