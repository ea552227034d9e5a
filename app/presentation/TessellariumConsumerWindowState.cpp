/*
 * Provides the two shared state stores and the section changes that must update several flags
 * together. Each store is a function-local static, built on the first call to its shared().
 */
#include "app/presentation/TessellariumConsumerWindowState.h"

namespace tess {

TessellariumConsumerWindowStateStore& TessellariumConsumerWindowStateStore::shared()
{
    static TessellariumConsumerWindowStateStore store;
    return store;
}

TessellariumAppearanceStateStore& TessellariumAppearanceStateStore::shared()
{
    static TessellariumAppearanceStateStore store;
    return store;
}

void TessellariumConsumerWindowStateStore::showActionsSection(bool focus)
{
    // Expands the island too, which selectSection does not do; the source exclusions and
    // protection unlock flags keep their values here.
    isLowerIslandExpanded.set(true);
    isGuidedSetupFocused.set(focus);
    expandedSection.set(TessellariumConsumerExpansion::actions);
    isSourceManagerPresented.set(false);
    isSeedRecoveryPanelPresented.set(false);
    isRecoverySeedEntryPresented.set(false);
}

void TessellariumConsumerWindowStateStore::selectSection(TessellariumConsumerExpansion section)
{
    expandedSection.set(section);
    isSourceManagerPresented.set(section == TessellariumConsumerExpansion::sources);
    if (section != TessellariumConsumerExpansion::sources)
        areSourceExclusionsExpanded.set(false);
    // Leaving actions also drops the protection unlock, so returning later starts locked;
    // selecting actions again keeps it and any open panel.
    if (section != TessellariumConsumerExpansion::actions) {
        isSeedRecoveryPanelPresented.set(false);
        isRecoverySeedEntryPresented.set(false);
        isStoredProtectionChangeUnlocked.set(false);
    }
}

} // namespace tess
