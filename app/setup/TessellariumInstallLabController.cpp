/*
 * Reads how far the program is integrated into the Linux desktop and installs or removes that
 * integration: the launcher entry, login autostart, file-manager extensions and local folders. The
 * system is reached largely through the callbacks of one environment object; the facts they yield
 * are turned into display states by plain functions and put into liveState through publish.
 * Checking, installing and uninstalling are coroutines that raise isRunning for their duration.
 * After a suspension they look at the alive flag before using members, and the two that change the
 * desktop also ask the change guard again, because a reset or freeze may have begun meanwhile.
 */
#include "app/setup/TessellariumInstallLabController.h"
#include "core/TessellariumSystemReason.h"

#include "app/setup/TessellariumDesktopEntry.h"
#include "app/setup/TessellariumGuidedSetupStore.h"
#include "app/setup/TessellariumInstallLabCommandRunner.h"
#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/TessellariumOperationGate.h"
#include "core/TessellariumOwnerMutationFreezeGate.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/RunDetached.h"
#include "core/runtime/Sleep.h"
#include "platform/TimeSource.h"
#include "platform/base/AtomicFile.h"
#include "platform/base/Paths.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "renterd/RenterdService.h"
#include "renterd/supervisor/RenterdConnectionSnapshot.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>

#include <nlohmann/json.hpp>

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace tess {

namespace {

// These name rows of extensionStates, not files on disk. onDemandDeviceBlocked finds its row by
// comparing with the first one, so that lookup and the code that creates the row have to share the
// constant.
constexpr const char* kFileProviderIdentifier = "io.quorvatel.Tessellarium.FileProvider";
constexpr const char* kFinderSyncIdentifier = "io.quorvatel.Tessellarium.FinderSync";
constexpr const char* kFinderActionIdentifier = "io.quorvatel.Tessellarium.FinderAction";
constexpr const char* kFinderRestoreActionIdentifier = "io.quorvatel.Tessellarium.FinderRestoreAction";

// The desktop entry's actions that stand for the three file-manager services.
const std::vector<std::string>& serviceActions()
{
    // "download" has no row of its own in extensionStates and counts only toward
    // servicesRegistered. An entry listing just "warp" and "restore" can therefore show both
    // action rows enabled while the services still need a refresh.
    static const std::vector<std::string> actions = {"warp", "restore", "download"};
    return actions;
}

TessellariumInstallLabExtensionState extensionState(std::string name, std::string identifier, bool embedded,
                                                    bool registered, bool enabled)
{
    TessellariumInstallLabExtensionState state{
        std::move(name), std::move(identifier), embedded, registered, enabled, ""};
    // The first matching case wins, so a missing program is reported as missing even when its
    // integration is in place: embedded false with registered and enabled true still reads
    // "Missing from app bundle".
    state.statusDescription = !embedded    ? "Missing from app bundle"
                              : enabled    ? "Enabled"
                              : registered ? "Registered but disabled"
                                           : "Not registered";
    return state;
}

bool isWritableFolder(const std::filesystem::path& path)
{
    // The kernel answers for the real user and follows links, so a link to a folder on a read-only
    // mount gives false as well.
    return ::access(path.c_str(), W_OK) == 0;
}

// Listing a folder needs both the right to read it and to pass through it.
bool canReadFolder(const std::filesystem::path& path)
{
    DIR* folder = ::opendir(path.c_str());
    if (folder == nullptr)
        return false;
    ::closedir(folder);
    return true;
}

// The search goes on behind the inserted value, so a value that contains the placeholder is not
// expanded again: replacing "@A@" by "x@A@" in "@A@-@A@" gives "x@A@-x@A@" and ends. The
// placeholder must not be empty.
void replaceAll(std::string& text, std::string_view placeholder, const std::string& value)
{
    for (auto at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

// A missing or unreadable file counts as a mismatch, so gatherIntegrationFacts sees an integration
// that is not installed instead of having to handle an error.
bool fileHolds(const std::filesystem::path& file, const std::string& text)
{
    try {
        return readWholeFile(file) == text;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

// Produces the text that installFileManagerIntegrations writes and that gatherIntegrationFacts
// compares with the installed files, so writer and checker cannot drift apart. When the extensions
// folder moves, the rendered paths change and the files already installed count as outdated.
// Nothing is returned when a callback is unset or either template cannot be read.
std::optional<RenderedFileManagerIntegrations>
renderedFileManagerIntegrations(const TessellariumInstallLabEnvironment& environment)
{
    if (!environment.bundledFileManagerIntegrations || !environment.extensionsFolder)
        return std::nullopt;
    const auto templates = environment.bundledFileManagerIntegrations();
    const auto programs = environment.extensionsFolder();
    RenderedFileManagerIntegrations rendered;
    try {
        rendered.nautilusExtension = readWholeFile(templates / "tessellarium_nautilus.py");
        rendered.dolphinServiceMenu =
            readWholeFile(templates / "io.quorvatel.Tessellarium.servicemenu.desktop");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A JSON string is a Python string literal: the path goes in quoted and escaped, never as code.
    replaceAll(rendered.nautilusExtension, "\"@TESSELLARIUM_FINDER_SYNC@\"",
               nlohmann::json((programs / "tessellarium-finder-sync").string()).dump());
    // The service menu is a desktop file, so its program paths take the desktop entry's quoting
    // instead of the JSON quoting used for the Python file.
    replaceAll(rendered.dolphinServiceMenu, "@TESSELLARIUM_FINDER_ACTION@",
               quotedDesktopEntryProgram(programs / "tessellarium-finder-action"));
    replaceAll(rendered.dolphinServiceMenu, "@TESSELLARIUM_FINDER_RESTORE_ACTION@",
               quotedDesktopEntryProgram(programs / "tessellarium-finder-restore-action"));
    replaceAll(rendered.dolphinServiceMenu, "@TESSELLARIUM_FINDER_SYNC@",
               quotedDesktopEntryProgram(programs / "tessellarium-finder-sync"));
    return rendered;
}

// Entries that are not built are passed over, yet at least one built entry is required. An empty
// list therefore gives false instead of passing for want of a counterexample.
bool allExtensionsReady(const TessellariumInstallLabLiveState& state)
{
    bool any = false;
    for (const auto& extension : state.extensionStates) {
        if (!extension.isBuilt)
            continue;
        any = true;
        if (!(extension.isEmbedded && extension.isRegistered && extension.isEnabled))
            return false;
    }
    return any;
}

// The rows alone do not settle it: servicesRegistered adds what they leave out, namely that this
// process owns the session bus name and that the "download" action is listed.
bool fileManagerIntegrationReady(const TessellariumInstallLabLiveState& state)
{
    return allExtensionsReady(state) && state.servicesRegistered &&
           state.fileProviderDomainCondition == TessellariumWarpFileProviderDomainCondition::ready;
}

// currentDirectoryStates returns an empty list when the support folder cannot be determined, so
// empty has to mean not ready here.
bool localDataReady(const TessellariumInstallLabLiveState& state)
{
    if (state.directoryStates.empty())
        return false;
    for (const auto& directory : state.directoryStates)
        if (!directory.isPresent || !directory.isWritable)
            return false;
    return true;
}

// Tells a device that cannot be opened from a helper that is not installed: helper found and
// device closed gives true, while no helper gives false whatever the device does.
bool onDemandDeviceBlocked(const TessellariumInstallLabLiveState& state)
{
    // The on-demand file system's entry is registered when its helper is found and enabled when the
    // device also opens.
    return std::any_of(state.extensionStates.begin(), state.extensionStates.end(), [](const auto& entry) {
        return entry.bundleIdentifier == kFileProviderIdentifier && entry.isRegistered && !entry.isEnabled;
    });
}

// Counts four items: installed and running from the canonical place, launch at login, the
// file-manager integration, and the local folders. With everything but autostart in place the
// result is 3. reportReadiness and refreshLiveState compare it with 4, so another item here means
// changing both. Access to the protected folders is shown to the person but not counted.
int TessellariumInstallLabLiveState::completedAccessCheckCount() const
{
    int count = 0;
    if (appInstalled && runningFromCanonicalApp)
        ++count;
    if (launchAtLoginEnabled)
        ++count;
    if (fileManagerIntegrationReady(*this))
        ++count;
    if (localDataReady(*this))
        ++count;
    return count;
}

// Works on the given facts alone and asks the system nothing, so the facts can be gathered on a
// worker thread and interpreted later on the controller's own. The rows come out in a fixed order:
// on-demand files, badges, then the two actions.
TessellariumLinuxIntegrationStates makeLinuxIntegrationStates(const TessellariumLinuxIntegrationFacts& facts)
{
    TessellariumLinuxIntegrationStates states;
    const bool onDemandReady = facts.onDemandFileSystemHelperFound && facts.onDemandFileSystemDeviceUsable;
    // The on-demand file system is built into the program: the helper on PATH registers it with the
    // kernel, the device the user may open enables it.
    states.extensionStates.push_back(extensionState("File Provider", kFileProviderIdentifier, true,
                                                    facts.onDemandFileSystemHelperFound, onDemandReady));
    // The badges and menu: the program in the bundle, registered with the file managers by their
    // integrations (Nautilus loads its extension at its next start, Dolphin reads its service menus
    // on each menu).
    states.extensionStates.push_back(
        extensionState("Finder Sync", kFinderSyncIdentifier, facts.finderSyncProgramFound,
                       facts.fileManagerIntegrationsInstalled, facts.fileManagerIntegrationsInstalled));
    // An action listed in an entry that starts some other program counts as registered but not
    // enabled, because choosing it would not run the canonical copy. With "warp" listed and the
    // entry pointing elsewhere, the row reads "Registered but disabled".
    const auto action = [&](std::string name, const char* identifier, const std::string& id) {
        const bool listed = facts.installedEntryActions.contains(id);
        states.extensionStates.push_back(extensionState(std::move(name), identifier, true, listed,
                                                        listed && facts.installedEntryRunsCanonicalProgram));
    };
    action("Zira Action", kFinderActionIdentifier, "warp");
    action("Restore Action", kFinderRestoreActionIdentifier, "restore");
    // Starts from the bus name and the entry's program, then each missing action id turns it
    // false: an entry with "warp" and "restore" but no "download" leaves the services
    // unregistered.
    bool allServices = facts.sessionBusServiceIsOurs && facts.installedEntryRunsCanonicalProgram;
    for (const auto& id : serviceActions())
        allServices = allServices && facts.installedEntryActions.contains(id);
    states.servicesRegistered = allServices;
    states.fileProviderDomainCondition = onDemandReady
                                             ? TessellariumWarpFileProviderDomainCondition::ready
                                             : TessellariumWarpFileProviderDomainCondition::notReady;
    // A missing helper is named first, even when the device cannot be opened either; the device is
    // blamed only once the helper has been found.
    states.fileProviderStatus = onDemandReady                          ? "Ready"
                                : !facts.onDemandFileSystemHelperFound ? "fusermount3 is not installed"
                                                                       : "/dev/fuse cannot be opened";
    return states;
}

// Lists the rows that prepareInstallation registers a second time. Rows without an embedded
// program are left out, since writing the integrations again cannot supply the program. The
// on-demand row always counts as embedded, so it stays listed for as long as the helper or the
// device is unavailable.
std::vector<std::string>
pendingExtensionBundleIdentifiers(const std::vector<TessellariumInstallLabExtensionState>& states)
{
    std::vector<std::string> pending;
    for (const auto& state : states)
        if (state.isEmbedded && !(state.isRegistered && state.isEnabled))
            pending.push_back(state.bundleIdentifier);
    return pending;
}

// ---------------------------------------------------------------------------------------------------

std::string installLabCommandTranscript(const TessellariumInstallLabCommandResult& result)
{
    // Arguments are joined by single spaces without quoting, so the line is for reading and not
    // for pasting into a shell. A tool without output gives just two lines, the command and "exit
    // 0".
    std::string line = "$ " + result.executablePath;
    for (const auto& argument : result.arguments)
        line += " " + argument;
    line += "\nexit " + std::to_string(result.exitCode);
    if (!result.combinedOutput.empty())
        line += "\n" + result.combinedOutput;
    return line;
}

std::filesystem::path installedDesktopEntryPath()
{
    // An XDG_DATA_HOME that is unset, empty or relative is passed over, as the base directory
    // rules ask. With the value "data" and HOME at /home/u, the folder is /home/u/.local/share.
    // The paths of both file-manager integrations are derived from this result, so they move along
    // with it.
    const char* configured = std::getenv("XDG_DATA_HOME");
    const std::filesystem::path data =
        configured && *configured && std::filesystem::path(configured).is_absolute()
            ? std::filesystem::path(configured)
            : std::filesystem::path(std::getenv("HOME") ? std::getenv("HOME") : "/") / ".local" / "share";
    return data / "applications" / "io.quorvatel.Tessellarium.desktop";
}

std::optional<std::filesystem::path> findProgramOnPath(const std::string& name)
{
    // An unset PATH falls back to a fixed list of system folders, whereas a PATH that is set but
    // empty searches nothing and finds no program.
    const char* path = std::getenv("PATH");
    std::string_view folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
    // Takes one folder off the front on each pass. "/a::/b" yields "/a", then an empty element,
    // then "/b", after which nothing is left and the loop ends. The empty element, which a shell
    // would read as the current folder, is skipped, so a program is not picked up from wherever
    // this process happens to run.
    while (!folders.empty()) {
        const auto colon = folders.find(':');
        const auto folder = folders.substr(0, colon);
        folders = colon == std::string_view::npos ? std::string_view{} : folders.substr(colon + 1);
        if (folder.empty())
            continue;
        const auto candidate = std::filesystem::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

TessellariumInstallLabEnvironment makeProcessInstallLabEnvironment()
{
    // Ties the controller to the real system and to the process-wide stores. The on-demand domain
    // callbacks and the protected folders are not set here but handed in later through
    // useOnDemandFilesDomain and useProtectedFolders. The lambdas look up the shared objects when
    // they are called, so building the environment does not create those objects.
    TessellariumInstallLabEnvironment environment;
    const auto running = [] { return paths::executableDirectory() / "tessellarium"; };
    environment.runningExecutable = running;
    // Where the installed launcher starts the program; before anything is installed, this copy.
    environment.canonicalExecutable = [running] {
        // The installed entry is read again on each call. When it starts another copy, that copy
        // is the canonical one: the running program then reports that it does not run from the
        // canonical place, and prepareInstallation writes the same path back.
        if (const auto entry = readDesktopEntry(installedDesktopEntryPath());
            entry && !entry->program.empty())
            return std::filesystem::path(entry->program);
        return running();
    };
    // A failure becomes an empty result here; requiredLocalDirectories turns that into an error
    // that names the missing folder.
    environment.applicationSupport = []() -> std::optional<std::filesystem::path> {
        try {
            return paths::applicationSupport();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    environment.sharedDirectories = [] {
        return std::vector<std::filesystem::path>{paths::appGroupContainer(), sharedWarpRootURL()};
    };
    environment.bundledDesktopEntry = [] {
        // Beside the bundle's resources: <bundle>/share/applications.
        return paths::resourcesDirectory().parent_path() / "applications" /
               "io.quorvatel.Tessellarium.desktop";
    };
    environment.installedDesktopEntry = [] { return installedDesktopEntryPath(); };
    environment.bundledFileManagerIntegrations = [] {
        return paths::resourcesDirectory() / "extensions" / "integrations";
    };
    // <bundle>/lib/tessellarium/extensions beside <bundle>/bin of the program the launcher starts.
    environment.extensionsFolder = [canonical = environment.canonicalExecutable] {
        return (canonical().parent_path() / ".." / "lib" / "tessellarium" / "extensions").lexically_normal();
    };
    // Two steps up from the desktop entry is the data folder:
    // /home/u/.local/share/applications/<entry> leads to /home/u/.local/share, below which the
    // file manager's own folder follows.
    environment.installedNautilusExtension = [] {
        return installedDesktopEntryPath().parent_path().parent_path() / "nautilus-python" / "extensions" /
               "tessellarium_nautilus.py";
    };
    environment.installedDolphinServiceMenu = [] {
        return installedDesktopEntryPath().parent_path().parent_path() / "kio" / "servicemenus" /
               "io.quorvatel.Tessellarium.desktop";
    };
    environment.autostartEntry = [] { return autostartEntryPath(); };
    environment.setLaunchesAtLogin = [](bool enabled, const std::filesystem::path& executable) {
        setLaunchesAtLogin(enabled, executable);
    };
    environment.refreshLauncherCache = [](const std::filesystem::path& folder) -> std::optional<std::string> {
        // Without the tool there is nothing to refresh and no transcript line. With it, a non-zero
        // exit is accepted and ends up in the transcript, whereas a launch failure or a run beyond
        // 12 seconds throws and fails the installation or removal that asked for it.
        const auto tool = findProgramOnPath("update-desktop-database");
        if (!tool)
            return std::nullopt;
        // The folder goes in as one argument of its own; no shell reads it.
        const auto result = runInstallLabCommand(tool->string(), {folder.string()}, true, 12);
        return installLabCommandTranscript(result);
    };
    environment.onDemandFileSystemDevice = [] { return std::filesystem::path("/dev/fuse"); };
    environment.findOnDemandFileSystemHelper = [] { return findProgramOnPath("fusermount3"); };
    environment.sessionBusServiceIsOurs = [] {
        auto bus = QDBusConnection::sessionBus();
        if (!bus.isConnected() || bus.interface() == nullptr)
            return false;
        // That somebody owns the name is not enough, since another process may hold it; the
        // owner's process id has to be this one. The reply is not valid when nobody owns the name.
        // The call waits for the bus to answer, so it can block its thread.
        const auto owner = bus.interface()->servicePid(kDesktopApplicationIdentifier);
        return owner.isValid() && owner.value() == static_cast<uint>(::getpid());
    };
    environment.ownerFreezeIsActive = [] { return TessellariumOwnerMutationFreezeGate::shared().isActive(); };
    // The guarded requests' capability is the program's one check of the active owner freeze.
    environment.verifyAuthorization =
        [](const TessellariumFreshInstallationOwnerMutationAuthorization& authorization) {
            verifyFreshInstallationOwnerMutationAuthorization(authorization);
        };
    // Read only when an installation is prepared, long after the program's composition made both.
    environment.recoveryLabIsRunning = [] {
        return TessellariumRecoveryLabController::shared().liveState.get().isRunning;
    };
    environment.isSeedRecoverySubmitted = [] {
        return TessellariumGuidedSetupStore::shared().isSeedRecoverySubmitted.get();
    };
    // The Install Lab's own request: the retention flag as it was asked, and no authorization, which only
    // a guarded Fresh Installation disablement brings (and which the archive then refuses).
    environment.archiveLocalStateAndStop = [](bool retain,
                                              std::stop_token token) -> QCoro::Task<std::string> {
        TessellariumRecoveryLabArchiveOptions options;
        options.retainExactBaselineArchive = retain;
        auto archiving = TessellariumRecoveryLabController::shared().archiveLocalStateAndReset(
            TessellariumRecoveryLabResetMode::stopAfterArchive,
            TessellariumRecoveryLabController::kArchiveCurrentSeedConfirmation, token, false, options);
        co_return (co_await std::move(archiving)).archivePath;
    };
    // The newest saved setup is what an inspection names as the latest archive; without it every
    // inspection after an uninstall would forget the archive the uninstall just made.
    environment.latestArchivePath = [] {
        return TessellariumRecoveryLabController::shared().latestArchivePath();
    };
    environment.stopDaemon = [](std::stop_token) -> QCoro::Task<void> {
        auto stopping = RenterdService::shared().stopRenterd(true);
        co_await std::move(stopping);
    };
    environment.operationGateIsBusy = [] {
        // A foreground operation that is still waiting for its turn counts as busy too, so an
        // uninstall cannot slip in ahead of it.
        const auto state = TessellariumOperationGate::shared().state();
        return state.activeKind != TessellariumOperationKind::idle || state.pendingForegroundKind.has_value();
    };
    // A setup left at its completion step without being marked complete goes back to where it can go on.
    environment.reportMacAccessReadiness = [](bool ready) {
        TessellariumGuidedSetupStore::shared().returnFromCompletionStep(ready);
    };
    environment.log = [](const std::string& source, const std::string& kind, const std::string& message) {
        // Any kind other than "error" is logged as an action, a misspelt one included.
        TessellariumActivityLogStore::shared().append(source,
                                                      kind == "error"
                                                          ? TessellariumActivityLogEntryKind::error
                                                          : TessellariumActivityLogEntryKind::action,
                                                      message);
    };
    return environment;
}

TessellariumInstallLabController& TessellariumInstallLabController::shared()
{
    // Built at the first call. The constructor inspects at once and, through latestArchivePath,
    // reaches the recovery controller's shared instance, so that one has to be usable by then.
    static TessellariumInstallLabController controller(makeProcessInstallLabEnvironment());
    return controller;
}

TessellariumInstallLabController::TessellariumInstallLabController(
    TessellariumInstallLabEnvironment environment)
    : environment_(std::move(environment))
{
    // Fills in only what an inspection reads. The extension rows and the services keep their
    // initial values until checkMacAccessNow or runMacAccessCheck has run.
    inspect();
}

// A suspended coroutine holds its own copy of alive_, so the flag outlives the controller and can
// still be read when the coroutine resumes.
TessellariumInstallLabController::~TessellariumInstallLabController()
{
    *alive_ = false;
}

// Changes a copy and stores it in one go, so fields that belong together appear together. The
// change must not call publish itself: the outer copy was taken beforehand and would overwrite
// what the inner call stored.
void TessellariumInstallLabController::publish(
    const std::function<void(TessellariumInstallLabLiveState&)>& change)
{
    auto state = liveState.get();
    change(state);
    liveState.set(std::move(state));
}

void TessellariumInstallLabController::log(const std::string& source, const std::string& kind,
                                           const std::string& message) const
{
    if (environment_.log)
        environment_.log(source, kind, message);
}

// The parent comes before the folders inside it, and the names are the labels carried into the
// published directory states. Throws when the support folder is unknown; currentDirectoryStates
// turns that into an empty list, while createRequiredLocalDirectories lets it through.
std::vector<std::pair<std::string, std::filesystem::path>>
TessellariumInstallLabController::requiredLocalDirectories() const
{
    const auto support = environment_.applicationSupport ? environment_.applicationSupport() : std::nullopt;
    if (!support)
        throw BackupEngineError::stageFailed("Mac setup",
                                             "The user Application Support directory is unavailable.");
    return {{"App data", *support},
            {"Backup data", *support / "BackupEngine"},
            {"Ziz3 Oreve data", *support / "Renterd"}};
}

std::vector<TessellariumInstallDirectoryState>
TessellariumInstallLabController::currentDirectoryStates() const
{
    std::vector<std::pair<std::string, std::filesystem::path>> list;
    try {
        list = requiredLocalDirectories();
    } catch (const std::exception&) {
        return {};
    }
    std::vector<TessellariumInstallDirectoryState> states;
    for (const auto& [name, path] : list) {
        std::error_code error;
        // The link itself is examined and not its target, while the write check follows it. A link
        // whose target is gone is therefore reported as present but not writable.
        const bool present = std::filesystem::exists(std::filesystem::symlink_status(path, error));
        states.push_back({name, path.string(), present, present && isWritableFolder(path)});
    }
    return states;
}

void TessellariumInstallLabController::createRequiredLocalDirectories()
{
    std::vector<std::filesystem::path> folders;
    for (const auto& entry : requiredLocalDirectories())
        folders.push_back(entry.second);
    // The shared folders are created along with the required ones but do not appear in
    // directoryStates, so the final check below does not look at them; a failure to create one
    // still throws.
    if (environment_.sharedDirectories)
        for (auto& folder : environment_.sharedDirectories())
            folders.push_back(std::move(folder));
    for (const auto& directory : folders) {
        // This has to be asked before creating: afterwards a new folder could not be told from an
        // old one, and the permissions of a folder that was already there would be replaced as
        // well.
        const bool existed = std::filesystem::exists(directory);
        std::filesystem::create_directories(directory);
        // Our data is the user's alone: a folder we make is made owner-only.
        if (!existed)
            std::filesystem::permissions(directory, std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::replace);
    }
    // The states are read back from disk and published before they are judged, so after a failure
    // the person can still see which folder is at fault.
    const auto states = currentDirectoryStates();
    publish([&](TessellariumInstallLabLiveState& state) { state.directoryStates = states; });
    for (const auto& directory : states)
        if (!directory.isPresent || !directory.isWritable)
            throw BackupEngineError::stageFailed(
                "Mac setup", "Tessellarium could not prepare all required local directories.");
    publish(
        [](TessellariumInstallLabLiveState& state) { state.statusDescription = "Local folders are ready."; });
}

// For callers that want no exception: a refusal or failure ends up as status text, error
// description and a log entry. Both barriers are tested here because
// createRequiredLocalDirectories does not test them itself.
void TessellariumInstallLabController::prepareRequiredLocalDirectories()
{
    std::string description;
    try {
        if (localResetOwnerMutationBarrierIsActive)
            throw BackupEngineError::stageFailed("Reset Tessellarium",
                                                 "Mac integration is paused during local reset.");
        if (environment_.ownerFreezeIsActive && environment_.ownerFreezeIsActive())
            throw BackupEngineError::stageFailed(
                "Fresh Installation owner freeze",
                "Preparing Mac integration directories is unavailable while the exact Fresh Installation "
                "transaction preserves owner state.");
        createRequiredLocalDirectories();
        return;
    } catch (const std::exception& error) {
        description = error.what();
    }
    publish([&](TessellariumInstallLabLiveState& state) {
        state.lastErrorDescription = description;
        state.statusDescription = "Local setup needs attention.";
    });
    log("Mac setup", "error", "Could not prepare required local directories: " + description);
}

// ---------------------------------------------------------------------------------------------------
// Inspection

std::optional<std::filesystem::path> TessellariumInstallLabController::firstUnreadableProtectedFolder() const
{
    // Stops at the first folder that cannot be listed. With no folders configured the home folder
    // is tried instead. Without a usable HOME, "/" is returned without being tried, so access then
    // counts as not granted.
    auto folders = environment_.protectedFolders ? environment_.protectedFolders()
                                                 : std::vector<std::filesystem::path>{};
    if (folders.empty()) {
        const char* home = std::getenv("HOME");
        if (home == nullptr || *home == '\0')
            return std::filesystem::path("/");
        folders.emplace_back(home);
    }
    for (const auto& folder : folders)
        if (!canReadFolder(folder))
            return folder;
    return std::nullopt;
}

bool TessellariumInstallLabController::probeFullDiskAccess() const
{
    return !firstUnreadableProtectedFolder().has_value();
}

std::filesystem::path TessellariumInstallLabController::launchAtLoginEntry() const
{
    return environment_.autostartEntry ? environment_.autostartEntry() : std::filesystem::path{};
}

std::filesystem::path TessellariumInstallLabController::canonicalExecutable() const
{
    return environment_.canonicalExecutable ? environment_.canonicalExecutable() : std::filesystem::path{};
}

// Until this has been called with a removing callback, archiveAndDisableInstall refuses to start.
// prepareInstallation is more lenient and skips the registration when none is set.
void TessellariumInstallLabController::useOnDemandFilesDomain(
    decltype(TessellariumInstallLabEnvironment::registerOnDemandFilesDomain) registering,
    decltype(TessellariumInstallLabEnvironment::removeOnDemandFilesDomain) removing)
{
    environment_.registerOnDemandFilesDomain = std::move(registering);
    environment_.removeOnDemandFilesDomain = std::move(removing);
}

void TessellariumInstallLabController::useProtectedFolders(
    std::function<std::vector<std::filesystem::path>()> folders)
{
    environment_.protectedFolders = std::move(folders);
    // The constructor's inspection tried the home folder, as no folders were known at that time;
    // this brings the permission fields in line with the real list.
    inspect();
}

// The order of the tests decides. The program's existence comes first, so a leftover entry for a
// deleted program reads as not found. Switched off comes before the path comparison, so an entry
// the user disabled is left alone by registerLaunchAtLogin even when it names an older copy.
TessellariumLaunchAtLoginStatus TessellariumInstallLabController::launchAtLoginRegistrationStatus() const
{
    const auto executable = environment_.canonicalExecutable();
    std::error_code error;
    if (executable.empty() || !std::filesystem::exists(executable, error))
        return TessellariumLaunchAtLoginStatus::notFound;
    const auto entry = readDesktopEntry(environment_.autostartEntry());
    if (!entry)
        return TessellariumLaunchAtLoginStatus::notRegistered;
    // The user switched the entry off in their session's start-up settings: that choice is theirs.
    if (entry->isSwitchedOff)
        return TessellariumLaunchAtLoginStatus::requiresApproval;
    // An entry that starts another copy counts as not registered, which makes
    // registerLaunchAtLogin write it anew with the canonical path. The comparison is textual, so
    // another spelling of the same path counts as different.
    if (entry->program != executable.string())
        return TessellariumLaunchAtLoginStatus::notRegistered;
    return TessellariumLaunchAtLoginStatus::enabled;
}

void TessellariumInstallLabController::refreshLaunchAtLoginStatus()
{
    const auto status = launchAtLoginRegistrationStatus();
    publish([&](TessellariumInstallLabLiveState& state) {
        switch (status) {
        case TessellariumLaunchAtLoginStatus::notRegistered:
            state.launchAtLoginStatus = "Not enabled";
            break;
        case TessellariumLaunchAtLoginStatus::enabled:
            state.launchAtLoginStatus = "Enabled";
            break;
        case TessellariumLaunchAtLoginStatus::requiresApproval:
            state.launchAtLoginStatus = "Needs approval";
            break;
        case TessellariumLaunchAtLoginStatus::notFound:
            state.launchAtLoginStatus = "App not installed";
            break;
        }
        // Only the enabled state satisfies the launch-at-login item of completedAccessCheckCount;
        // an entry awaiting approval does not.
        state.launchAtLoginEnabled = status == TessellariumLaunchAtLoginStatus::enabled;
    });
}

// Fills the fields that plain file checks can answer. Extension and service fields belong to
// applyIntegrationStates and the launch-at-login fields to refreshLaunchAtLoginStatus, so callers
// that want a full picture run those as well. The callbacks canonicalExecutable and
// runningExecutable must be set, as they are called without a test.
void TessellariumInstallLabController::writeInspectionFields(TessellariumInstallLabLiveState& state) const
{
    const auto canonical = environment_.canonicalExecutable();
    std::error_code error;
    state.appPath = canonical.string();
    state.appInstalled = !canonical.empty() && std::filesystem::exists(canonical, error);
    // Exactly as text: a link or another spelling of the same place is another copy to the desktop.
    state.runningFromCanonicalApp =
        !canonical.empty() && environment_.runningExecutable().string() == canonical.string();
    state.latestArchivePath =
        environment_.latestArchivePath ? environment_.latestArchivePath() : std::nullopt;
    state.fullDiskAccessGranted = probeFullDiskAccess();
    state.permissionStatus = state.fullDiskAccessGranted ? "Granted" : "Recommended for all folders";
    state.directoryStates = currentDirectoryStates();
}

// Published in three steps with the time last, so an observer may briefly see new folder states
// beside the previous launch status. It leaves out the session bus and the readiness report, which
// is why it serves as the fallback during a local reset, under a freeze and after a refused check.
void TessellariumInstallLabController::inspect()
{
    publish([this](TessellariumInstallLabLiveState& state) { writeInspectionFields(state); });
    refreshLaunchAtLoginStatus();
    publish([](TessellariumInstallLabLiveState& state) { state.lastCheckedAt = now(); });
}

TessellariumLinuxIntegrationFacts TessellariumInstallLabController::gatherIntegrationFacts() const
{
    return gatherIntegrationFacts(environment_);
}

// Uses nothing of a controller instance, so a worker can run it on a copied environment. Most
// facts keep their initial value when their callback is unset; the installed desktop entry is
// always asked for, so installedDesktopEntry must be set, and so must canonicalExecutable.
TessellariumLinuxIntegrationFacts
TessellariumInstallLabController::gatherIntegrationFacts(const TessellariumInstallLabEnvironment& environment)
{
    TessellariumLinuxIntegrationFacts facts;
    facts.onDemandFileSystemHelperFound =
        environment.findOnDemandFileSystemHelper && environment.findOnDemandFileSystemHelper().has_value();
    if (environment.onDemandFileSystemDevice) {
        // Opening for reading and writing is the test itself, since permission bits alone do not
        // show whether the kernel accepts the open. The close-on-exec flag keeps the descriptor
        // out of a child process started by another thread in the meantime.
        const int descriptor = ::open(environment.onDemandFileSystemDevice().c_str(), O_RDWR | O_CLOEXEC);
        facts.onDemandFileSystemDeviceUsable = descriptor >= 0;
        if (descriptor >= 0)
            ::close(descriptor);
    }
    // Without a readable entry no action counts as listed and the program does not count as
    // canonical, so both action rows read "Not registered".
    if (const auto entry = readDesktopEntry(environment.installedDesktopEntry())) {
        facts.installedEntryActions = entry->actions;
        facts.installedEntryRunsCanonicalProgram =
            entry->program == environment.canonicalExecutable().string();
    }
    facts.sessionBusServiceIsOurs =
        environment.sessionBusServiceIsOurs && environment.sessionBusServiceIsOurs();
    if (environment.extensionsFolder)
        facts.finderSyncProgramFound =
            ::access((environment.extensionsFolder() / "tessellarium-finder-sync").c_str(), X_OK) == 0;
    // Both files have to match to the byte. A current Nautilus extension beside an outdated
    // Dolphin menu still counts as not installed, because one fact stands for the pair.
    if (const auto rendered = renderedFileManagerIntegrations(environment);
        rendered && environment.installedNautilusExtension && environment.installedDolphinServiceMenu)
        facts.fileManagerIntegrationsInstalled =
            fileHolds(environment.installedNautilusExtension(), rendered->nautilusExtension) &&
            fileHolds(environment.installedDolphinServiceMenu(), rendered->dolphinServiceMenu);
    return facts;
}

void TessellariumInstallLabController::applyIntegrationStates(
    const TessellariumLinuxIntegrationStates& states)
{
    // One publish for all of them: fileManagerIntegrationReady combines the rows, the services and
    // the domain condition, and a split update could let it judge a mix of old and new values.
    publish([&](TessellariumInstallLabLiveState& state) {
        state.extensionStates = states.extensionStates;
        state.servicesRegistered = states.servicesRegistered;
        state.servicesStatus = states.servicesRegistered ? "Registered" : "Needs refresh";
        state.fileProviderDomainCondition = states.fileProviderDomainCondition;
        state.fileProviderStatus = states.fileProviderStatus;
        state.lastCheckedAt = now();
    });
}

// Reports an unready result too: with 3 of the 4 items done the callback receives false. In the
// process environment this lets the guided setup leave a completion step that it did not reach.
void TessellariumInstallLabController::reportReadiness(const TessellariumInstallLabLiveState& state) const
{
    if (environment_.reportMacAccessReadiness)
        environment_.reportMacAccessReadiness(state.completedAccessCheckCount() == 4);
}

// ---------------------------------------------------------------------------------------------------
// Checks

void TessellariumInstallLabController::ensureMacIntegrationChangeAllowed(
    const std::optional<TessellariumFreshInstallationOwnerMutationAuthorization>& authorization) const
{
    // With an authorization, neither the reset barrier nor the freeze is consulted. Verifying it
    // either throws or lets the change go on, which is how a guarded change can run while the
    // freeze is in force. The callers repeat this test after suspensions, since each answer holds
    // only for the moment it is given.
    if (authorization) {
        if (environment_.verifyAuthorization)
            environment_.verifyAuthorization(*authorization);
        else
            verifyFreshInstallationOwnerMutationAuthorization(*authorization);
        return;
    }
    if (localResetOwnerMutationBarrierIsActive)
        throw BackupEngineError::stageFailed("Mac integration",
                                             "Mac integration is paused during local reset.");
    if (environment_.ownerFreezeIsActive && environment_.ownerFreezeIsActive())
        throw BackupEngineError::stageFailed(
            "Fresh Installation owner freeze",
            "Preparing Tessellarium Mac integration is unavailable while the "
            "exact Fresh Installation transaction preserves owner state.");
}

// Refreshes all inspected and integration fields but leaves isRunning and the status text to its
// callers, refreshLiveState and prepareInstallation. Throws when the guard refuses, before or
// after the facts are gathered, and throws CancellationError when the controller has gone.
// Readiness is not reported here.
QCoro::Task<void> TessellariumInstallLabController::runMacAccessCheck(
    std::optional<TessellariumFreshInstallationOwnerMutationAuthorization> authorization)
{
    ensureMacIntegrationChangeAllowed(authorization);
    // The facts are read off the main thread (the session bus answers in its own time), from a copy
    // of the environment, so that the worker never reaches a controller gone meanwhile.
    auto alive = alive_;
    auto facts =
        co_await runDetached([environment = environment_] { return gatherIntegrationFacts(environment); });
    // Has to come before the second guard, which already reads members of the controller.
    if (!*alive)
        throw CancellationError();
    // A local reset or a freeze may have begun meanwhile: then nothing is written.
    ensureMacIntegrationChangeAllowed(authorization);
    publish([this](TessellariumInstallLabLiveState& state) { writeInspectionFields(state); });
    refreshLaunchAtLoginStatus();
    applyIntegrationStates(makeLinuxIntegrationStates(facts));
}

// Ends with the same fields as runMacAccessCheck but gathers the facts on the calling thread,
// which waits for the session bus meanwhile. It does not ask the change guard, and it reports
// readiness itself.
void TessellariumInstallLabController::checkMacAccessNow()
{
    publish([this](TessellariumInstallLabLiveState& state) { writeInspectionFields(state); });
    refreshLaunchAtLoginStatus();
    applyIntegrationStates(makeLinuxIntegrationStates(gatherIntegrationFacts()));
    reportReadiness(liveState.get());
}

QCoro::Task<bool> TessellariumInstallLabController::waitForRunningCheckToFinish()
{
    if (!liveState.get().isRunning)
        co_return true;
    auto alive = alive_;
    // 120 waits of 100 ms bound this at about 12 seconds, after which a check that is still
    // running gives false. On true, the callers raise isRunning before they suspend again, which
    // keeps two waiters from both going ahead.
    for (int sleeps = 0; sleeps < 120 && liveState.get().isRunning; ++sleeps) {
        try {
            co_await sleepFor(std::chrono::milliseconds(100));
        } catch (const std::exception&) {
            // A cancelled sleep still counts as one of the waits.
        }
        // The controller may have gone while this waited (its owner ending the program).
        if (!*alive)
            throw CancellationError();
    }
    co_return !liveState.get().isRunning;
}

QCoro::Task<void> TessellariumInstallLabController::refreshLiveState()
{
    ++liveStateRefreshCount_;
    const auto alive = alive_;
    // During a local reset nothing is waited for and no check is started; only the inspected
    // fields are read again.
    if (localResetOwnerMutationBarrierIsActive) {
        inspect();
        co_return;
    }
    // Remembered before the first suspension. If the number has moved after the wait, the check is
    // not started; if it moves during the check, the outcome is not reported as readiness. Either
    // way a result from before the change does not pass for a current one.
    const int generation = ownerMutationGeneration;
    bool finished = false;
    try {
        finished = co_await waitForRunningCheckToFinish();
    } catch (const CancellationError&) {
        co_return;
    }
    if (!*alive)
        co_return;
    // isRunning is left set here, because it belongs to the run that this call was waiting for.
    if (!finished) {
        publish([](TessellariumInstallLabLiveState& state) {
            state.statusDescription = "Mac access is still being checked.";
        });
        co_return;
    }
    if (ownerMutationGeneration != generation) {
        inspect();
        co_return;
    }
    publish([](TessellariumInstallLabLiveState& state) {
        state.isRunning = true;
        state.lastErrorDescription.reset();
        state.statusDescription = "Checking Mac access.";
    });
    bool failed = false;
    try {
        co_await runMacAccessCheck();
    } catch (const std::exception&) {
        failed = true;
    }
    // The catch above also takes in the CancellationError thrown for a controller that has gone,
    // so this test must come before any member is used.
    if (!*alive)
        co_return;
    if (failed) {
        // A refused check is neither shown nor logged: the state is read again as it stands.
        inspect();
        publish([](TessellariumInstallLabLiveState& state) { state.isRunning = false; });
        co_return;
    }
    // The fields read by the check stay published, but no readiness is reported from them.
    if (ownerMutationGeneration != generation) {
        publish([](TessellariumInstallLabLiveState& state) { state.isRunning = false; });
        co_return;
    }
    const bool ready = liveState.get().completedAccessCheckCount() == 4;
    publish([ready](TessellariumInstallLabLiveState& state) {
        state.statusDescription = ready ? "Mac access is ready." : "Complete the remaining Mac access items.";
    });
    reportReadiness(liveState.get());
    // The flag falls last, so a run waiting in waitForRunningCheckToFinish goes ahead only after
    // the status text is set and readiness has been reported.
    publish([](TessellariumInstallLabLiveState& state) { state.isRunning = false; });
}

// ---------------------------------------------------------------------------------------------------
// Changes

std::string TessellariumInstallLabController::registerLaunchAtLogin()
{
    // Returns a line for the transcript. An entry that is already enabled, or that the user
    // switched off, is left unwritten. A program that was not found takes the same way as an
    // unregistered one, and the existence test below turns it into an error that names the path.
    switch (launchAtLoginRegistrationStatus()) {
    case TessellariumLaunchAtLoginStatus::enabled:
        return "Launch at login: enabled";
    case TessellariumLaunchAtLoginStatus::requiresApproval:
        return "Launch at login: awaiting approval in System Settings";
    case TessellariumLaunchAtLoginStatus::notRegistered:
    case TessellariumLaunchAtLoginStatus::notFound:
        break;
    }
    try {
        const auto executable = environment_.canonicalExecutable();
        std::error_code error;
        // Thrown inside the try on purpose: the handler below adds the stage name and the common
        // prefix, so this case reads like any other failure to enable.
        if (executable.empty() || !std::filesystem::exists(executable, error))
            throw std::runtime_error("The program is not installed at " + executable.string() + ".");
        environment_.setLaunchesAtLogin(true, executable);
        return "Launch at login: registration requested";
    } catch (const std::exception& error) {
        // The state is read again after a failure. When the entry now turns out to be switched off
        // by the user, that counts as awaiting approval and not as an error.
        refreshLaunchAtLoginStatus();
        if (launchAtLoginRegistrationStatus() == TessellariumLaunchAtLoginStatus::requiresApproval)
            return "Launch at login: awaiting approval in System Settings";
        throw BackupEngineError::stageFailed("Mac setup", std::string("Could not enable launch at login: ") +
                                                              error.what());
    }
}

void TessellariumInstallLabController::enableLaunchAtLogin()
{
    // No authorization is passed, so this is refused during a local reset as well as under an
    // owner freeze.
    ensureMacIntegrationChangeAllowed(std::nullopt);
    registerLaunchAtLogin();
    inspect();
}

void TessellariumInstallLabController::installDesktopEntry(const std::filesystem::path& executable)
{
    // The template is read before anything is written, so a bundle without it throws while the
    // installed entry is still as it was.
    const auto bundled = environment_.bundledDesktopEntry();
    std::string text;
    try {
        text = readWholeFile(bundled);
    } catch (const std::exception&) {
        throw BackupEngineError::stageFailed("Install Lab", "The program's desktop entry is missing from " +
                                                                bundled.string() + ".");
    }
    const auto installed = environment_.installedDesktopEntry();
    std::filesystem::create_directories(installed.parent_path());
    writeFileAtomically(installed, desktopEntryLaunching(text, executable), mode_t(0644));
}

std::vector<std::string> TessellariumInstallLabController::installFileManagerIntegrations()
{
    // Both texts are rendered before the first write, so a missing template leaves both installed
    // files untouched. The two writes are separate, however: when the second one throws, the first
    // file is already in place.
    const auto rendered = renderedFileManagerIntegrations(environment_);
    if (!rendered || !environment_.installedNautilusExtension || !environment_.installedDolphinServiceMenu)
        throw BackupEngineError::stageFailed("Install Lab",
                                             "The file manager's integrations are missing from the program's "
                                             "bundle.");
    // Nautilus loads this file as a Python module and does not execute it, so read permission is
    // enough, unlike for the service menu below.
    const auto nautilus = environment_.installedNautilusExtension();
    std::filesystem::create_directories(nautilus.parent_path());
    writeFileAtomically(nautilus, rendered->nautilusExtension, mode_t(0644));
    // Dolphin runs a service menu from the person's own folder only when the file may be executed.
    const auto dolphin = environment_.installedDolphinServiceMenu();
    std::filesystem::create_directories(dolphin.parent_path());
    writeFileAtomically(dolphin, rendered->dolphinServiceMenu, mode_t(0755));
    return {"Nautilus extension: " + nautilus.string(), "Dolphin service menu: " + dolphin.string()};
}

// Under a freeze only the inspection runs, so no readiness is reported and the guided setup's step
// is not moved by it.
void TessellariumInstallLabController::refreshAfterUninstall(bool frozen, const std::string& outcome)
{
    // The refresh brings every other field up to date (the newest archive among them); the status keeps
    // saying how the uninstall ended.
    if (frozen)
        inspect();
    else
        checkMacAccessNow();
    publish([&](TessellariumInstallLabLiveState& state) { state.statusDescription = outcome; });
}

// Refuses at once and does not wait, unlike prepareInstallation. An unset recoveryLabIsRunning
// counts as idle, but an unset operationGateIsBusy counts as busy: without a gate to ask, the
// install state is not changed.
void TessellariumInstallLabController::ensureNoOtherAppOperationIsActive() const
{
    if (liveState.get().isRunning ||
        (environment_.recoveryLabIsRunning && environment_.recoveryLabIsRunning()) ||
        !environment_.operationGateIsBusy || environment_.operationGateIsBusy())
        throw BackupEngineError::stageFailed("Install Lab",
                                             "Cannot change install state while another app operation "
                                             "is active.");
}

// The order carries the protection: the archive has to be made before the on-demand domain is
// removed, the daemon stopped and the desktop files deleted. The tests ahead of that throw without
// touching the published state. A later failure undoes nothing; it is published, logged and thrown
// on to the caller, and the steps already done stay done.
QCoro::Task<void> TessellariumInstallLabController::archiveAndDisableInstall(
    std::string confirmation, bool retainBaselineArchive,
    std::optional<TessellariumFreshInstallationOwnerMutationAuthorization> authorization,
    bool isInstallLabRequest)
{
    constexpr const char* stage = "Install Lab uninstall";
    // The marker only has to occur somewhere in the text, so a longer sentence that contains it
    // passes.
    if (confirmation.find(kUninstallConfirmation) == std::string::npos)
        throw BackupEngineError::stageFailed(stage, "Missing uninstall confirmation marker.");
    // Exactly two combinations pass: an ordinary request without an authorization, and a guarded
    // one with it. An ordinary request that carries an authorization gives true == true and is
    // refused; a guarded one without it gives false == false and is refused too.
    if (isInstallLabRequest == authorization.has_value())
        throw BackupEngineError::stageFailed(
            stage, "Guarded Fresh Installation disablement requires its exact nonce "
                   "and generation.");
    if (authorization) {
        // Stricter than ensureMacIntegrationChangeAllowed, which falls back to the program's own
        // verification when the callback is unset; a disablement does not go on without the
        // callback.
        if (!environment_.verifyAuthorization)
            throw BackupEngineError::stageFailed(stage,
                                                 "Guarded Fresh Installation disablement is not available in "
                                                 "this version of Tessellarium.");
        environment_.verifyAuthorization(*authorization);
    }
    ensureMacIntegrationChangeAllowed(authorization);
    ensureNoOtherAppOperationIsActive();
    // Every callback that the run depends on is tested before the first step, so it cannot stop
    // halfway, with the archive made, merely because the next callback is unset.
    if (!environment_.archiveLocalStateAndStop || !environment_.removeOnDemandFilesDomain ||
        !environment_.stopDaemon)
        throw BackupEngineError::stageFailed(stage,
                                             "Archiving and disabling the installation is not available.");
    if (authorization && !environment_.archiveFundedSetupGuarded)
        throw BackupEngineError::stageFailed(stage,
                                             "Guarded Fresh Installation disablement is not available in "
                                             "this version of Tessellarium.");

    const auto alive = alive_;
    // There is no suspension between the test for other operations and this line, so no other
    // coroutine on this thread can start a run in between.
    publish([](TessellariumInstallLabLiveState& state) {
        state.isRunning = true;
        state.lastErrorDescription.reset();
        state.statusDescription = "Archiving local state and disabling macOS integrations.";
    });
    // The exception is carried out of the handler, so the original type reaches the caller after
    // the state has been updated. The text is kept beside it for the published state and the log.
    std::exception_ptr failure;
    std::string description;
    try {
        // The ordinary archive gets a default stop token, which can never be asked to stop, so it
        // is not cancelled from here once it has begun.
        auto archiving = authorization ? environment_.archiveFundedSetupGuarded(*authorization, {})
                                       : environment_.archiveLocalStateAndStop(retainBaselineArchive, {});
        const std::string archivePath = co_await std::move(archiving);
        if (!*alive)
            throw CancellationError();
        ensureMacIntegrationChangeAllowed(authorization);
        // Published right away, before any of the remaining steps can fail.
        publish([&](TessellariumInstallLabLiveState& state) { state.latestArchivePath = archivePath; });
        auto removingDomain = environment_.removeOnDemandFilesDomain(authorization);
        const std::string domain = co_await std::move(removingDomain);
        if (!*alive)
            throw CancellationError();
        ensureMacIntegrationChangeAllowed(authorization);
        // Also decides at the end whether the refresh may run the full check. Without an
        // authorization, the guard just above has already thrown under a freeze, so true is mainly
        // for the guarded run.
        const bool frozen = environment_.ownerFreezeIsActive && environment_.ownerFreezeIsActive();
        // The guarded archive stopped the daemon exactly before it copied anything, and it stays stopped;
        // the capability was checked again just above. Only the ordinary disablement stops it here.
        if (!authorization) {
            if (frozen)
                throw BackupEngineError::stageFailed(
                    "Fresh Installation owner freeze",
                    "Install Lab cannot use the ordinary Ziz3 Oreve stop while the "
                    "Fresh transaction is active.");
            auto stopping = environment_.stopDaemon({});
            co_await std::move(stopping);
            if (!*alive)
                throw CancellationError();
            ensureMacIntegrationChangeAllowed(authorization);
        }
        std::vector<std::string> transcript{"File Provider: " + domain};
        // The desktop entry carries the launcher and the file-manager actions, so its removal takes
        // them out of the desktop; the program itself stays where it is.
        const auto entry = environment_.installedDesktopEntry();
        // The error code tells three outcomes apart. True means the file was deleted. False with
        // an error means it could not be deleted, which ends the run. False without an error means
        // it was not there, so an uninstall can be repeated after a partial one.
        std::error_code error;
        if (std::filesystem::remove(entry, error))
            transcript.push_back("Removed desktop entry: " + entry.string());
        else if (error)
            throw BackupEngineError::stageFailed(stage,
                                                 "The desktop entry " + entry.string() +
                                                     " could not be removed: " + systemReasonText(error));
        else
            transcript.push_back("Desktop entry not installed: " + entry.string());
        // The file managers' integrations go with it: without them no file manager starts the extensions.
        for (const auto& integration :
             {environment_.installedNautilusExtension, environment_.installedDolphinServiceMenu}) {
            // An integration without a configured path is skipped, and a file that is already
            // absent passes without a line in the transcript.
            if (!integration)
                continue;
            const auto file = integration();
            if (std::filesystem::remove(file, error))
                transcript.push_back("Removed file-manager integration: " + file.string());
            else if (error)
                throw BackupEngineError::stageFailed(stage,
                                                     "The file-manager integration " + file.string() +
                                                         " could not be removed: " + systemReasonText(error));
        }
        ensureMacIntegrationChangeAllowed(authorization);
        // Runs after the removals, so the tool sees the folder without the entry. The worker gets
        // copies of the callback and the folder and does not touch the controller.
        if (environment_.refreshLauncherCache) {
            auto block = co_await runDetached([refresh = environment_.refreshLauncherCache,
                                               folder = entry.parent_path()] { return refresh(folder); });
            if (!*alive)
                throw CancellationError();
            if (block)
                transcript.push_back(std::move(*block));
            ensureMacIntegrationChangeAllowed(authorization);
        }
        std::string joined;
        for (const auto& line : transcript)
            joined += (joined.empty() ? "" : "\n") + line;
        // The output, the final status and the cleared flag are published together, so nobody sees
        // the run as finished with the old text still in place.
        publish([&](TessellariumInstallLabLiveState& state) {
            state.lastCommandOutput = joined;
            state.statusDescription = "Install disabled. Local seed/metadata archive is at " + archivePath +
                                      ". The app bundle was not deleted.";
            state.isRunning = false;
        });
        log("Install Lab", "action",
            "Archived local state to " + archivePath +
                ", disabled macOS integrations, and left the app bundle undeleted.");
        refreshAfterUninstall(frozen, "Install disabled. Local seed/metadata archive is at " + archivePath +
                                          ". The app bundle was not deleted.");
        co_return;
    } catch (const std::exception& error) {
        failure = std::current_exception();
        description = error.what();
    }
    // With the controller gone, neither the state nor the log may be used, but whoever awaits this
    // still gets the exception.
    if (!*alive)
        std::rethrow_exception(failure);
    publish([&](TessellariumInstallLabLiveState& state) {
        state.lastErrorDescription = description;
        state.statusDescription = "Uninstall/archive failed.";
        state.isRunning = false;
    });
    log("Install Lab", "error", "Uninstall/archive failed: " + description);
    // The freeze is asked for again because it may have begun during the run and may even be what
    // ended it.
    refreshAfterUninstall(environment_.ownerFreezeIsActive && environment_.ownerFreezeIsActive(),
                          "Uninstall/archive failed.");
    std::rethrow_exception(failure);
}

// Writes the local folders, login autostart, launcher entry and file-manager integrations, then
// checks the result. Each step overwrites or keeps what is there, so it can be run again after a
// failure. Items still missing at the end do not make it throw; only a refused or failed step
// does.
QCoro::Task<void> TessellariumInstallLabController::prepareInstallation(
    std::optional<TessellariumFreshInstallationOwnerMutationAuthorization> authorization)
{
    ensureMacIntegrationChangeAllowed(authorization);
    const auto alive = alive_;
    if (!co_await waitForRunningCheckToFinish())
        throw BackupEngineError::stageFailed("Install Lab",
                                             "Mac access is still being checked. Try again in a moment.");
    // The wait may have lasted seconds, so the guard is asked again. The controller is known to
    // exist here, since the wait throws when it finds that it has gone.
    ensureMacIntegrationChangeAllowed(authorization);
    // A recovery in progress blocks the installation unless the guided setup has handed it to the
    // background: running and submitted goes on, running and not submitted is refused. An unset
    // isSeedRecoverySubmitted counts as not submitted.
    if (environment_.recoveryLabIsRunning && environment_.recoveryLabIsRunning() &&
        !(environment_.isSeedRecoverySubmitted && environment_.isSeedRecoverySubmitted()))
        throw BackupEngineError::stageFailed("Install Lab", "Account recovery is still running.");

    publish([](TessellariumInstallLabLiveState& state) {
        state.isRunning = true;
        state.lastErrorDescription.reset();
        state.statusDescription = "Registering Tessellarium app and extensions.";
    });
    std::exception_ptr failure;
    std::string description;
    try {
        // Taken once and used for both registrations below. In the process environment this path
        // is read from the very entry that the registration rewrites.
        const auto executable = environment_.canonicalExecutable();
        std::error_code error;
        if (executable.empty() || !std::filesystem::exists(executable, error))
            throw BackupEngineError::stageFailed("Install Lab",
                                                 "Install `" + executable.string() +
                                                     "` before registering macOS integrations.");
        std::vector<std::string> transcript;
        ensureMacIntegrationChangeAllowed(authorization);
        // Throws unless the required folders are present and writable, so login and desktop
        // registration are not reached without them.
        createRequiredLocalDirectories();
        transcript.push_back(registerLaunchAtLogin());
        ensureMacIntegrationChangeAllowed(authorization);
        // The program's entry with its actions, then the file managers' integrations, each behind the
        // change guard.
        const auto registerIntegrations = [&] {
            // May run a second time below. Both runs write the same files from the same path, so
            // the second replaces them with equal content and adds its lines to the transcript
            // again.
            installDesktopEntry(executable);
            transcript.push_back("Desktop entry: " + environment_.installedDesktopEntry().string());
            ensureMacIntegrationChangeAllowed(authorization);
            for (auto& line : installFileManagerIntegrations())
                transcript.push_back(std::move(line));
            ensureMacIntegrationChangeAllowed(authorization);
        };
        registerIntegrations();
        // Follows the writing of the entry, so the tool finds the new actions; the second
        // registration below does not repeat it.
        if (environment_.refreshLauncherCache) {
            auto block = co_await runDetached(
                [refresh = environment_.refreshLauncherCache,
                 folder = environment_.installedDesktopEntry().parent_path()] { return refresh(folder); });
            if (!*alive)
                throw CancellationError();
            if (block)
                transcript.push_back(std::move(*block));
            ensureMacIntegrationChangeAllowed(authorization);
        }
        if (environment_.registerOnDemandFilesDomain) {
            auto registering = environment_.registerOnDemandFilesDomain(authorization);
            co_await std::move(registering);
            if (!*alive)
                throw CancellationError();
            ensureMacIntegrationChangeAllowed(authorization);
        }
        // refreshLiveState would not do here: it waits for isRunning to clear, and this run holds
        // that flag itself.
        co_await runMacAccessCheck(authorization);
        ensureMacIntegrationChangeAllowed(authorization);
        // A file manager may not have picked up an integration written a moment ago: what the check still
        // finds unregistered gets one more registration and one more check, and then the run completes
        // whatever it finds, for the person to review.
        if (!pendingExtensionBundleIdentifiers(liveState.get().extensionStates).empty()) {
            registerIntegrations();
            co_await runMacAccessCheck(authorization);
            ensureMacIntegrationChangeAllowed(authorization);
        }
        std::string joined;
        for (const auto& line : transcript)
            joined += (joined.empty() ? "" : "\n") + line;
        publish([&](TessellariumInstallLabLiveState& state) {
            state.lastCommandOutput = joined;
            state.statusDescription = "Install preparation completed. Review macOS permission panes if any "
                                      "item still needs approval.";
        });
        log("Install Lab", "action",
            "Registered Tessellarium's desktop entry, file-manager actions, launch at login and local "
            "folders.");
        publish([](TessellariumInstallLabLiveState& state) { state.isRunning = false; });
        co_return;
    } catch (const std::exception& error) {
        failure = std::current_exception();
        description = error.what();
    }
    if (!*alive)
        std::rethrow_exception(failure);
    // Some steps may have been done before the failure, so the folders and the launch status are
    // read again. The inspection does not set the error or status text, which follow next.
    inspect();
    publish([&](TessellariumInstallLabLiveState& state) {
        state.lastErrorDescription = description;
        state.statusDescription = "Install preparation failed.";
    });
    log("Install Lab", "error", "Install preparation failed: " + description);
    // Cleared last, so a run waiting for the flag finds the failure already published and logged.
    publish([](TessellariumInstallLabLiveState& state) { state.isRunning = false; });
    std::rethrow_exception(failure);
}

} // namespace tess
