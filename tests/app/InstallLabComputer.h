/*
 * Lays out a small installation under one root folder and hands the Install Lab callbacks that
 * answer from it. The constructor writes the bundled files, the path methods derive each location
 * from the root, and environment() ties both to the switches and records below. The callbacks read
 * the switches when they are called, so a test can flip one between two steps and then inspect
 * what was recorded. They hold a pointer to this object, which must therefore stay in place and
 * outlive every environment made from it.
 */
#pragma once

#include "app/setup/TessellariumDesktopEntry.h"
#include "app/setup/TessellariumInstallLabController.h"
#include "platform/base/AtomicFile.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tess::test {

// A computer of the test's own inside one folder: the program, its bundled launcher, the installed
// launcher and autostart folders, a stand-in for the on-demand file system's device and the folders
// the user protects. Each switch changes what the Install Lab finds.
struct InstallLabComputer {
    std::filesystem::path root;
    bool helperOnPath = true;
    bool sessionBusIsOurs = true;
    bool freezeActive = false;
    // Makes registration throw before it touches the autostart entry, so an entry already there
    // stays as it was.
    bool launchRegistrationFails = false;
    bool recoveryLabRunning = false;
    bool seedRecoverySubmitted = false;
    // Counts attempts rather than successes: enabling, disabling and a failed call each add one.
    int launchRegistrations = 0;
    std::vector<bool> readinessReports;
    std::vector<std::filesystem::path> launcherCacheRefreshes;
    // Left empty, this means the root folder itself, so a test that needs no protected folders at
    // all must replace the callback.
    std::vector<std::filesystem::path> protectedFolders;

    explicit InstallLabComputer(std::filesystem::path folder) : root(std::move(folder))
    {
        std::filesystem::create_directories(root / "bin");
        std::filesystem::create_directories(root / "share" / "applications");
        // The body is only the interpreter line, so running it does nothing and ends with status
        // 0.
        writeFileAtomically(program(), "#!/bin/sh\n", mode_t(0755));
        writeFileAtomically(
            root / "share" / "applications" / "io.quorvatel.Tessellarium.desktop",
            "[Desktop Entry]\nType=Application\nName=Tessellarium\nExec=tessellarium\n"
            "Actions=warp;restore;download;\n\n"
            "[Desktop Action warp]\nName=Zira\nExec=tessellarium --service warp %F\n\n"
            "[Desktop Action restore]\nName=Restore\nExec=tessellarium --service restore %F\n\n"
            "[Desktop Action download]\nName=Download\nExec=tessellarium --service download %F\n",
            mode_t(0644));
        // This is an ordinary empty file, not a device node, so only its path, mode and contents
        // can be examined.
        writeFileAtomically(device(), "", mode_t(0666));
        // The file managers' integrations: their templates and the extension program they start.
        std::filesystem::create_directories(integrations());
        // The marker between the @ signs is left unfilled, so this template differs from a copy
        // that names a real program.
        writeFileAtomically(integrations() / "tessellarium_nautilus.py",
                            "FINDER_SYNC_PROGRAM = \"@TESSELLARIUM_FINDER_SYNC@\"\n", mode_t(0644));
        writeFileAtomically(integrations() / "io.quorvatel.Tessellarium.servicemenu.desktop",
                            "[Desktop Entry]\nType=Service\n\n[Desktop Action warp]\n"
                            "Exec=@TESSELLARIUM_FINDER_ACTION@ %F\n",
                            mode_t(0644));
        std::filesystem::create_directories(extensions());
        writeFileAtomically(extensions() / "tessellarium-finder-sync", "#!/bin/sh\n", mode_t(0755));
    }

    std::filesystem::path integrations() const
    {
        return root / "share" / "tessellarium" / "extensions" / "integrations";
    }
    std::filesystem::path extensions() const { return root / "lib" / "tessellarium" / "extensions"; }
    // The constructor does not create this folder, nor those of the other installed files, so
    // whatever installs there must make the parents first.
    std::filesystem::path nautilusExtension() const
    {
        return root / "nautilus-python" / "extensions" / "tessellarium_nautilus.py";
    }
    // The installed name drops the ".servicemenu" part of the bundled template's name, so only the
    // folder tells it from the launcher entry.
    std::filesystem::path dolphinServiceMenu() const
    {
        return root / "kio" / "servicemenus" / "io.quorvatel.Tessellarium.desktop";
    }

    std::filesystem::path program() const { return root / "bin" / "tessellarium"; }
    std::filesystem::path device() const { return root / "fuse-device"; }
    std::filesystem::path support() const { return root / "data" / "Tessellarium"; }
    std::filesystem::path installedEntry() const
    {
        return root / "applications" / "io.quorvatel.Tessellarium.desktop";
    }
    std::filesystem::path autostartEntry() const
    {
        return root / "autostart" / "io.quorvatel.Tessellarium.desktop";
    }

    // Returned by value, so a test can replace single callbacks before handing it on. Environments
    // made by separate calls still share this object's switches and records.
    TessellariumInstallLabEnvironment environment(TessellariumInstallLabEnvironment::Log log = {})
    {
        TessellariumInstallLabEnvironment environment;
        environment.canonicalExecutable = [this] { return program(); };
        // Same path as the canonical executable, so by default the program appears to run from
        // where it belongs.
        environment.runningExecutable = [this] { return program(); };
        environment.applicationSupport = [this] { return std::optional<std::filesystem::path>(support()); };
        environment.sharedDirectories = [this] { return std::vector<std::filesystem::path>{root / "group"}; };
        environment.bundledDesktopEntry = [this] {
            return root / "share" / "applications" / "io.quorvatel.Tessellarium.desktop";
        };
        environment.installedDesktopEntry = [this] { return installedEntry(); };
        environment.autostartEntry = [this] { return autostartEntry(); };
        environment.bundledFileManagerIntegrations = [this] { return integrations(); };
        environment.extensionsFolder = [this] { return extensions(); };
        environment.installedNautilusExtension = [this] { return nautilusExtension(); };
        environment.installedDolphinServiceMenu = [this] { return dolphinServiceMenu(); };
        environment.setLaunchesAtLogin = [this](bool enabled, const std::filesystem::path& executable) {
            ++launchRegistrations;
            if (launchRegistrationFails)
                throw std::runtime_error("The autostart folder is read-only.");
            if (!enabled) {
                // Removing an absent file is not an error here, so disabling twice is harmless.
                std::filesystem::remove(autostartEntry());
                return;
            }
            // The first registration finds no autostart folder; later ones find it and this does
            // nothing.
            std::filesystem::create_directories(autostartEntry().parent_path());
            writeFileAtomically(
                autostartEntry(),
                "[Desktop Entry]\nType=Application\nExec=" + quotedDesktopEntryProgram(executable) + "\n",
                mode_t(0644));
        };
        environment.onDemandFileSystemDevice = [this] { return device(); };
        environment.findOnDemandFileSystemHelper = [this]() -> std::optional<std::filesystem::path> {
            if (!helperOnPath)
                return std::nullopt;
            // A fixed answer that never looks at the disk, so the result does not depend on the
            // machine running the test.
            return std::filesystem::path("/usr/bin/fusermount3");
        };
        environment.sessionBusServiceIsOurs = [this] { return sessionBusIsOurs; };
        environment.refreshLauncherCache =
            [this](const std::filesystem::path& folder) -> std::optional<std::string> {
            // No command is run: the folder is recorded and a transcript returned. For
            // /t/applications it reads "$ update-desktop-database /t/applications", then "exit 0".
            launcherCacheRefreshes.push_back(folder);
            return "$ update-desktop-database " + folder.string() + "\nexit 0";
        };
        environment.protectedFolders = [this] {
            // With root /t and an empty list this gives {/t}; once the test adds /t/docs it gives
            // {/t/docs} alone, without the root.
            return protectedFolders.empty() ? std::vector<std::filesystem::path>{root} : protectedFolders;
        };
        environment.ownerFreezeIsActive = [this] { return freezeActive; };
        environment.recoveryLabIsRunning = [this] { return recoveryLabRunning; };
        environment.isSeedRecoverySubmitted = [this] { return seedRecoverySubmitted; };
        environment.reportMacAccessReadiness = [this](bool ready) { readinessReports.push_back(ready); };
        environment.log = std::move(log);
        return environment;
    }
};

} // namespace tess::test
