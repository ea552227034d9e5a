#pragma once

#include "app/presentation/TessellariumControlWindowPresentation.h"
#include "app/setup/TessellariumInstallLabController.h"

#include <optional>
#include <string>
#include <vector>

namespace tess {

// What a checklist button does (the actions behind the rows).
enum class TessellariumMacAccessAction {
    showInstalledApp,
    enableLoginItem,
    openReadAccessSettings,
    setUpOrReopenFileManagerIntegration
};

enum class TessellariumMacAccessIcon { ready, notReady, optionalMissing };

struct TessellariumMacAccessRow {
    std::string identifier; // "installed-app", "login", "full-disk-access", "finder", "local-data"
    TessellariumLocalizableText title;
    bool isOptional = false;
    TessellariumLocalizableText detail;
    TessellariumMacAccessIcon icon = TessellariumMacAccessIcon::notReady;
    std::optional<TessellariumMacAccessAction> action;
    TessellariumLocalizableText actionTitle;
    TessellariumLocalizableText actionHelp;
    bool operator==(const TessellariumMacAccessRow&) const = default;
};

// The checklist for one snapshot of the Install Lab's live state: the five rows in order, the count of
// the four required items and whether Recheck can be pressed.
struct TessellariumMacAccessChecklist {
    std::vector<TessellariumMacAccessRow> rows;
    int completedCount = 0;
    bool isComplete = false;
    bool recheckEnabled = true;
    bool operator==(const TessellariumMacAccessChecklist&) const = default;
};

TessellariumMacAccessChecklist macAccessChecklist(const TessellariumInstallLabLiveState& state);

// The Finder integration row's state 2: every extension ready, services or the on-demand file system not.
bool macAccessNeedsReopen(const TessellariumInstallLabLiveState& state);

// The count line, "%@/%@ required" with whole numbers in the presentation locale, upper-cased.
std::string macAccessRequiredCountText(int completed, TessellariumLanguage language);
// An optional item's title, "%@ · Optional".
std::string macAccessOptionalTitle(const std::string& title, TessellariumLanguage language);

// The result sentences of the actions and rechecks, by key with their English.
namespace macaccess {
inline const TessellariumLocalizableText loginEnabled{"consumer.setup.mac-access.result.login-enabled",
                                                      "Tessellarium will now open quietly when you log in."};
inline const TessellariumLocalizableText loginApprovalNeeded{
    "consumer.setup.mac-access.result.login-approval-needed",
    "macOS needs your approval. Enable Tessellarium in Login Items; this page rechecks automatically."};
inline const TessellariumLocalizableText loginUpdateFailed{
    "consumer.setup.mac-access.error.login-update-failed",
    "Tessellarium could not update Login Items. Open Login Items and try again."};
inline const TessellariumLocalizableText preparingFinder{"consumer.setup.mac-access.result.preparing-finder",
                                                         "Preparing Tessellarium Finder features."};
inline const TessellariumLocalizableText finderReady{"consumer.setup.mac-access.result.finder-ready",
                                                     "Finder integration is ready."};
inline const TessellariumLocalizableText finderApprovalNeeded{
    "consumer.setup.mac-access.result.finder-approval-needed",
    "Enable the remaining Tessellarium extensions. This page rechecks automatically."};
// fuse3 is installed but its device is closed to this account: installing it again would not help.
inline const TessellariumLocalizableText onDemandDeviceBlocked{
    "consumer.setup.mac-access.result.on-demand-device-blocked",
    "This account cannot open /dev/fuse. Allow it to read and write /dev/fuse for on-demand files. This "
    "page rechecks automatically."};
inline const TessellariumLocalizableText finderSetupFailed{
    "consumer.setup.mac-access.error.finder-setup-failed",
    "Tessellarium could not finish Finder setup. Try Recheck."};
inline const TessellariumLocalizableText readyWithFullAccess{
    "consumer.setup.mac-access.result.ready-with-full-access",
    "Required Mac setup and Full Disk Access are ready."};
inline const TessellariumLocalizableText readyFullAccessRecommended{
    "consumer.setup.mac-access.result.ready-full-access-recommended",
    "Required Mac setup is ready. Full Disk Access is recommended for protected folders."};
inline const TessellariumLocalizableText readyFullAccessOptional{
    "consumer.setup.mac-access.result.ready-full-access-optional",
    "Required Mac setup is ready. Full Disk Access remains optional."};
inline const TessellariumLocalizableText approvalNeeded{
    "consumer.setup.mac-access.result.approval-needed",
    "Automatic setup is complete. Approve the remaining required items, then recheck."};
inline const TessellariumLocalizableText prepareFailed{
    "consumer.setup.mac-access.error.prepare-failed",
    "Tessellarium could not finish Mac setup. Try Recheck."};
inline const TessellariumLocalizableText recheck{"consumer.setup.mac-access.action.recheck", "Recheck"};
inline const TessellariumLocalizableText recheckHelp{"consumer.setup.mac-access.action.recheck-help",
                                                     "Recheck Mac access, Finder features, and app folders."};
} // namespace macaccess

} // namespace tess
