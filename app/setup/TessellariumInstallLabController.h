#pragma once

#include "core/TessellariumFreshInstallationOwnerMutationAuthorization.h"
#include "core/runtime/Published.h"
#include "warp/model/TessellariumWarpRuntimeState.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace tess {

struct TessellariumInstallLabExtensionState {
    std::string name;
    std::string bundleIdentifier;
    bool isEmbedded = false;
    bool isRegistered = false;
    bool isEnabled = false;
    std::string statusDescription;
    // False for a part of the integration the program does not have yet: it is shown as "Not
    // available yet" and left out of the count, so that setup can finish without it.
    bool isBuilt = true;
    bool operator==(const TessellariumInstallLabExtensionState&) const = default;
};

struct TessellariumInstallDirectoryState {
    std::string name;
    std::string path;
    bool isPresent = false;
    bool isWritable = false;
    bool operator==(const TessellariumInstallDirectoryState&) const = default;
};

// How well this computer's installation is integrated with the desktop, as the Install Lab last found
// it. Written only by the Install Lab controller; everyone else reads its published liveState.
struct TessellariumInstallLabLiveState {
    bool isRunning = false;
    std::string statusDescription = "Install Lab is idle.";
    std::optional<std::string> lastErrorDescription;
    std::optional<std::chrono::system_clock::time_point> lastCheckedAt;
    // The program's executable where its desktop entries launch it.
    std::string appPath;
    bool appInstalled = false;
    bool runningFromCanonicalApp = false;
    std::vector<TessellariumInstallLabExtensionState> extensionStates;
    std::vector<TessellariumInstallDirectoryState> directoryStates;
    std::string fileProviderStatus = "Unknown";
    TessellariumWarpFileProviderDomainCondition fileProviderDomainCondition =
        TessellariumWarpFileProviderDomainCondition::notReady;
    std::string servicesStatus = "Unknown";
    bool servicesRegistered = false;
    // Read access to the folders the user protects (recommended, never required).
    bool fullDiskAccessGranted = false;
    std::string permissionStatus = "Needs review";
    std::string launchAtLoginStatus = "Not registered";
    bool launchAtLoginEnabled = false;
    std::string lastCommandOutput;
    std::optional<std::string> latestArchivePath;

    // How many of the four required items are complete (0 to 4); 4 is "this computer is ready".
    int completedAccessCheckCount() const;
    bool operator==(const TessellariumInstallLabLiveState&) const = default;
};

// The tests the count and the checklist share.
bool allExtensionsReady(const TessellariumInstallLabLiveState& state);
bool fileManagerIntegrationReady(const TessellariumInstallLabLiveState& state);
bool localDataReady(const TessellariumInstallLabLiveState& state);
// The on-demand file system's helper is installed but its device cannot be opened by this account.
bool onDemandDeviceBlocked(const TessellariumInstallLabLiveState& state);

// What the desktop tells about the integration, read from files, the device and the session bus.
struct TessellariumLinuxIntegrationFacts {
    bool onDemandFileSystemHelperFound = false;  // fusermount3 on PATH
    bool onDemandFileSystemDeviceUsable = false; // /dev/fuse opens for reading and writing
    // The actions the installed desktop entry offers (listed and described), by their identifiers.
    std::set<std::string> installedEntryActions;
    bool installedEntryRunsCanonicalProgram = false;
    bool sessionBusServiceIsOurs = false;
    // The badge-and-menu program is in the bundle's extensions folder, and the file managers'
    // integrations that start it are installed as this bundle would write them now.
    bool finderSyncProgramFound = false;
    bool fileManagerIntegrationsInstalled = false;
    bool operator==(const TessellariumLinuxIntegrationFacts&) const = default;
};

// The file managers' integrations as this bundle installs them: the templates with the extension
// programs' paths in place (a Python string literal in the Nautilus extension, quoted Exec programs in
// the service menu); none when the environment names no templates or they cannot be read.
struct TessellariumInstallLabEnvironment;
struct RenderedFileManagerIntegrations {
    std::string nautilusExtension;
    std::string dolphinServiceMenu;
};
std::optional<RenderedFileManagerIntegrations>
renderedFileManagerIntegrations(const TessellariumInstallLabEnvironment& environment);

struct TessellariumLinuxIntegrationStates {
    std::vector<TessellariumInstallLabExtensionState> extensionStates;
    bool servicesRegistered = false;
    TessellariumWarpFileProviderDomainCondition fileProviderDomainCondition =
        TessellariumWarpFileProviderDomainCondition::notReady;
    std::string fileProviderStatus;
};

// The one place that turns the desktop's facts into the extension, services and on-demand file system
// states: the system tools that list these elsewhere have no counterpart here.
TessellariumLinuxIntegrationStates makeLinuxIntegrationStates(const TessellariumLinuxIntegrationFacts& facts);

// The extensions embedded in the application that are not both registered and enabled, in order.
std::vector<std::string>
pendingExtensionBundleIdentifiers(const std::vector<TessellariumInstallLabExtensionState>& states);

// The launch-at-login registration's status, as the autostart entry shows it.
enum class TessellariumLaunchAtLoginStatus { notRegistered, enabled, requiresApproval, notFound };

// What the Install Lab reads and writes of this computer. Every path comes from the environment; the
// program fills it from the running process (TessellariumInstallLabController::shared), tests from
// folders of their own.
struct TessellariumInstallLabEnvironment {
    using Log =
        std::function<void(const std::string& source, const std::string& kind, const std::string& message)>;

    // The executable the desktop entries launch, and the one running now.
    std::function<std::filesystem::path()> canonicalExecutable;
    std::function<std::filesystem::path()> runningExecutable;
    // The program's data folder; none when it cannot be found.
    std::function<std::optional<std::filesystem::path>()> applicationSupport;
    // Folders made with the required ones (the shared folders of the file-manager parts); not counted.
    std::function<std::vector<std::filesystem::path>()> sharedDirectories;
    // The program's own desktop entry (with its file-manager actions), the installed copy and the
    // autostart entry.
    std::function<std::filesystem::path()> bundledDesktopEntry;
    std::function<std::filesystem::path()> installedDesktopEntry;
    std::function<std::filesystem::path()> autostartEntry;
    // The file managers' integrations: the bundle's folder of their templates
    // (tessellarium_nautilus.py, io.quorvatel.Tessellarium.servicemenu.desktop), the bundle's folder of
    // the extension programs they start, and where each is installed for the person (Nautilus' Python
    // extensions folder, Dolphin's service menus folder).
    std::function<std::filesystem::path()> bundledFileManagerIntegrations;
    std::function<std::filesystem::path()> extensionsFolder;
    std::function<std::filesystem::path()> installedNautilusExtension;
    std::function<std::filesystem::path()> installedDolphinServiceMenu;
    // Writes (true) or removes (false) the autostart entry for the executable.
    std::function<void(bool enabled, const std::filesystem::path& executable)> setLaunchesAtLogin;
    // The on-demand file system's device and the helper's full path (none when not on PATH).
    std::function<std::filesystem::path()> onDemandFileSystemDevice;
    std::function<std::optional<std::filesystem::path>()> findOnDemandFileSystemHelper;
    std::function<bool()> sessionBusServiceIsOurs;
    // Has the desktop re-read the launcher folder (its cache of desktop entries); returns the
    // command's transcript block, none when the desktop has no such tool. Throws as the command runner
    // does. Runs off the main thread.
    std::function<std::optional<std::string>(const std::filesystem::path& folder)> refreshLauncherCache;
    // The folders whose read access is probed; none protected probes the home folder.
    std::function<std::vector<std::filesystem::path>()> protectedFolders;
    std::function<std::optional<std::string>()> latestArchivePath;
    std::function<bool()> ownerFreezeIsActive;
    std::function<void(const TessellariumFreshInstallationOwnerMutationAuthorization&)> verifyAuthorization;
    std::function<bool()> recoveryLabIsRunning;
    std::function<bool()> isSeedRecoverySubmitted;
    // The guarded uninstall's neighbours; each left empty refuses ("... is not available.").
    // Archives the local state through the Recovery Lab (its stop-after-archive mode) and returns the
    // new archive's path.
    std::function<QCoro::Task<std::string>(bool retainBaselineArchive, std::stop_token)>
        archiveLocalStateAndStop;
    // The guarded disablement's archive, the Recovery Lab's guarded stop-after-archive: the daemon
    // stopped exactly, the funded setup archived under the capability (a repeated call reuses the
    // archive it activated), then the active state, settings and seed taken away under the setup
    // rollback journal; returns the archive's path. The daemon stays stopped with automatic starts
    // suppressed.
    std::function<QCoro::Task<std::string>(TessellariumFreshInstallationOwnerMutationAuthorization,
                                           std::stop_token)>
        archiveFundedSetupGuarded;
    // Registers the on-demand files domain once the program's integration is installed (under the
    // capability when one is given; otherwise checks that it shows), and removes it, with the text the
    // removal reports (a refusal of the authority throws). Given by the composition root.
    std::function<QCoro::Task<void>(std::optional<TessellariumFreshInstallationOwnerMutationAuthorization>)>
        registerOnDemandFilesDomain;
    std::function<QCoro::Task<std::string>(
        std::optional<TessellariumFreshInstallationOwnerMutationAuthorization>)>
        removeOnDemandFilesDomain;
    // Stops the daemon with automatic starts suppressed.
    std::function<QCoro::Task<void>(std::stop_token)> stopDaemon;
    // The operation gate is busy (an active kind, or a foreground request waiting).
    std::function<bool()> operationGateIsBusy;
    // Told after each check whether all four items are complete.
    std::function<void(bool ready)> reportMacAccessReadiness;
    Log log;
};

struct TessellariumInstallLabCommandResult;
// A command's block of a transcript: "$ " with the executable and arguments, "exit " and the status,
// then the output.
std::string installLabCommandTranscript(const TessellariumInstallLabCommandResult& result);

// The installed launcher ($XDG_DATA_HOME/applications) and an executable found on PATH.
std::filesystem::path installedDesktopEntryPath();
std::optional<std::filesystem::path> findProgramOnPath(const std::string& name);
// The environment of the running program.
TessellariumInstallLabEnvironment makeProcessInstallLabEnvironment();

// The process-wide Install Lab: inspects the installation, checks what this computer provides,
// installs the desktop integration and launch at login, and guards those changes. Main thread only.
class TessellariumInstallLabController {
public:
    using Log = TessellariumInstallLabEnvironment::Log;

    static TessellariumInstallLabController& shared();
    explicit TessellariumInstallLabController(TessellariumInstallLabEnvironment environment);
    ~TessellariumInstallLabController();

    Published<TessellariumInstallLabLiveState> liveState;
    bool freshInstallationOwnerMutationBarrierIsActive = false;
    bool localResetOwnerMutationBarrierIsActive = false;
    int ownerMutationGeneration = 0;

    // The fixed list of required folders; throws stageFailed "Mac setup" without a data folder.
    std::vector<std::pair<std::string, std::filesystem::path>> requiredLocalDirectories() const;
    // Their present state; empty when the list cannot be built. Reads only.
    std::vector<TessellariumInstallDirectoryState> currentDirectoryStates() const;
    // Creates each folder with its parents (owner-only), publishes their states and fails unless all
    // are present and writable.
    void createRequiredLocalDirectories();
    // The guarded preparation at launch; reports its failure in the live state and the activity log.
    void prepareRequiredLocalDirectories();

    // Reads the installation into the live state; fast, never fails, changes nothing on disk.
    void inspect();
    bool probeFullDiskAccess() const;
    // The first protected folder this user cannot list; none when every one can be read.
    std::optional<std::filesystem::path> firstUnreadableProtectedFolder() const;
    // Where the launch-at-login entry lives.
    std::filesystem::path launchAtLoginEntry() const;
    // The program the installed launcher starts (this copy before one is installed); a relaunch starts it.
    std::filesystem::path canonicalExecutable() const;
    // The folders whose read access is probed, given by the composition root once the engine exists.
    void useProtectedFolders(std::function<std::vector<std::filesystem::path>()> folders);
    // The on-demand files domain's registration and removal, given by the composition root once the
    // Zira controller exists.
    void useGuardedArchive(decltype(TessellariumInstallLabEnvironment::archiveFundedSetupGuarded) archiving)
    {
        environment_.archiveFundedSetupGuarded = std::move(archiving);
    }
    void useOnDemandFilesDomain(
        decltype(TessellariumInstallLabEnvironment::registerOnDemandFilesDomain) registering,
        decltype(TessellariumInstallLabEnvironment::removeOnDemandFilesDomain) removing);
    void refreshLaunchAtLoginStatus();
    TessellariumLaunchAtLoginStatus launchAtLoginRegistrationStatus() const;
    TessellariumLinuxIntegrationFacts gatherIntegrationFacts() const;
    static TessellariumLinuxIntegrationFacts
    gatherIntegrationFacts(const TessellariumInstallLabEnvironment& environment);
    void applyIntegrationStates(const TessellariumLinuxIntegrationStates& states);

    // The consumer-facing refresh: a full check unless a local reset or another check is in the way;
    // reports readiness to guided setup. Never fails.
    QCoro::Task<void> refreshLiveState();
    int liveStateRefreshCount() const { return liveStateRefreshCount_; }
    // Up to 120 waits of 0.1 s on the time source while a check runs; true when none runs.
    QCoro::Task<bool> waitForRunningCheckToFinish();
    // Throws the refusal of a change to the desktop integration.
    void ensureMacIntegrationChangeAllowed(
        const std::optional<TessellariumFreshInstallationOwnerMutationAuthorization>& authorization) const;
    // Inspection plus the integration states; throws only the change guard's refusal.
    QCoro::Task<void> runMacAccessCheck(
        std::optional<TessellariumFreshInstallationOwnerMutationAuthorization> authorization = {});
    // The same without the guard, and reporting readiness; for callers that cannot wait.
    void checkMacAccessNow();

    // Installs the desktop entry with its actions, asks for launch at login, makes the folders and
    // checks the result. Throws the refusal or the failure; the live state holds the details.
    QCoro::Task<void> prepareInstallation(
        std::optional<TessellariumFreshInstallationOwnerMutationAuthorization> authorization = {});
    // The literal the "Archive + Disable Install" control passes.
    static constexpr const char* kUninstallConfirmation = "ARCHIVE-AND-DISABLE-TESSELLARIUM-INSTALL";
    // Refuses while the Install Lab or the Recovery Lab runs or the operation gate is busy.
    void ensureNoOtherAppOperationIsActive() const;
    // Takes the installation out of service without deleting the program: the local state archived,
    // the on-demand files domain removed, the daemon stopped, the desktop entry with its file-manager
    // actions removed and the launcher cache refreshed. Launch at login stays. A guarded (Fresh
    // Installation) disablement is refused: no transaction authority exists in this version.
    QCoro::Task<void> archiveAndDisableInstall(
        std::string confirmation, bool retainBaselineArchive,
        std::optional<TessellariumFreshInstallationOwnerMutationAuthorization> authorization,
        bool isInstallLabRequest);
    // Asks for launch at login unless it is on or the user turned it off; returns one line.
    std::string registerLaunchAtLogin();
    // The Login Items action: guard, registration, inspection. Throws the guard's or registration's error.
    void enableLaunchAtLogin();

private:
    void publish(const std::function<void(TessellariumInstallLabLiveState&)>& change);
    void writeInspectionFields(TessellariumInstallLabLiveState& state) const;
    void reportReadiness(const TessellariumInstallLabLiveState& state) const;
    void log(const std::string& source, const std::string& kind, const std::string& message) const;
    void installDesktopEntry(const std::filesystem::path& executable);
    // Writes the Nautilus extension and the Dolphin service menu, each naming the extension programs of
    // the bundle; returns a transcript line per file.
    std::vector<std::string> installFileManagerIntegrations();
    void refreshAfterUninstall(bool frozen, const std::string& outcome);

    TessellariumInstallLabEnvironment environment_;
    // Cleared when the controller goes: a check still suspended then ends without touching it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    int liveStateRefreshCount_ = 0;
};

} // namespace tess
