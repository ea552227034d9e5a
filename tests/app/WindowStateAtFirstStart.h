#pragma once

#include "app/presentation/TessellariumConsumerWindowState.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tess::test {

// The window's state is process-wide: each walk starts from the one of a first start, and leaves it so.
// Every choice a person makes in the window goes back; what the window itself keeps of its showing (its
// islands' motion, whether it is on screen) follows from those choices once a window shows again.
inline void windowStateAtFirstStart()
{
    auto& store = TessellariumConsumerWindowStateStore::shared();
    store.recoverySeedInput.set(std::string());
    store.isSeedRecoveryPanelPresented.set(false);
    store.isRecoverySeedEntryPresented.set(false);
    store.isSourceManagerPresented.set(false);
    store.isLowerIslandExpanded.set(false);
    store.expandedSection.set(TessellariumConsumerExpansion::none);
    store.isGuidedSetupFocused.set(true);
    store.isProtectedSeedCreationPresented.set(false);
    store.isNewSetupConfirmationPresented.set(false);
    store.newAccountCreationPhase.set(TessellariumNewAccountCreationPhase::idle);
    store.isSetupResetConfirmationPresented.set(false);
    store.isLocalStateResetConfirmationPresented.set(false);
    store.isLocalStateResetFinalConfirmationPresented.set(false);
    store.isSeedRecoveryCleanStartConfirmationPresented.set(false);
    store.selectedSeedArchivePath.set(std::nullopt);
    store.pendingSeedArchiveDeletePath.set(std::nullopt);
    store.sourceSearchText.set(std::string());
    store.areSourceExclusionsExpanded.set(false);
    store.areAdvancedActionsExpanded.set(false);
    store.isStoredProtectionChangeUnlocked.set(false);
    store.isCostDetailsPresented.set(false);
}

// A test of the control window, whose state is process-wide: it starts from a first start's, whatever
// the test before it left open, and leaves that state again, also where it ends early. The restore
// layout a test showed is taken down with it.
struct WindowStateFromAFirstStart : ::testing::Test {
    static void windowStateOfAFirstStart()
    {
        windowStateAtFirstStart();
        TessellariumConsumerWindowStateStore::shared().isRestoreIslandLayoutMounted.set(false);
    }
    void SetUp() override { windowStateOfAFirstStart(); }
    void TearDown() override { windowStateOfAFirstStart(); }
};

} // namespace tess::test
