/*
 * Sets up, under one temporary directory, what the file-manager extensions read and write, and
 * gives them an environment made of callbacks into the object that owns it. A test lays out
 * folders with the helpers, changes the public fields to steer the extension, and afterwards reads
 * the log, the count of opens and the written handoffs. Because the callbacks hold a plain pointer
 * to the object, it must neither move nor end before the extensions that use them. The helpers
 * return absolute paths in the same spelling the extensions are expected to report, so results can
 * be compared as strings.
 */
#pragma once

#include "extensions/finder-sync/TessellariumFinderSyncEnvironment.h"
#include "platform/base/Crypto.h"
#include "platform/base/InternetDate.h"
#include "platform/notifications/DistributedNotificationCenter.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"
#include "warp-shared/TessellariumWarpSharedManifest.h"
#include "warp-shared/TessellariumWarpSharedManifestCoding.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tess::test {

// A computer of the test's own for the file-manager extensions: a home folder, the shared Zira folder,
// warped folders with their mirrored manifests and markers, and an environment that records what the
// extensions log and how often they open the main program.
struct FinderSyncComputer {
    TemporaryDirectory root;
    // The environment receives only the raw pointer, so this center has to live as long as the
    // extensions that were given it.
    std::unique_ptr<DistributedNotificationCenter> notifications = DistributedNotificationCenter::inProcess();
    // When false, the environment's warpRoot gives nullopt, which makes a handoff fail without any
    // change on disk.
    bool warpRootLocatable = true;
    TessellariumLanguage storedLanguage = TessellariumLanguage::systemDefault;
    std::vector<std::string> preferredLanguages{"en"};
    std::vector<std::string> log;
    int mainApplicationOpens = 0;

    // Only the home folder is made here. The Zira, resources and domain folders come into being
    // when a helper or a test creates them.
    FinderSyncComputer() { std::filesystem::create_directories(home()); }

    std::filesystem::path home() const { return root.path() / "home"; }
    std::filesystem::path warpRoot() const { return root.path() / "Zira"; }
    std::filesystem::path resources() const { return root.path() / "resources"; }
    std::filesystem::path domainFolder() const
    {
        return root.path() / "CloudStorage" / "Tessellarium-Tessellarium";
    }
    // Joins the names without looking at the disk, so it also serves for items that do not exist.
    std::string path(const std::string& relative) const { return (home() / relative).string(); }

    TessellariumFinderSyncEnvironment environment()
    {
        TessellariumFinderSyncEnvironment environment;
        // Like the other callbacks that capture this, it looks at the fields when it is called and
        // not when the environment is built. Setting warpRootLocatable or storedLanguage later
        // therefore reaches an extension that is already running.
        environment.warpRoot = [this]() -> std::optional<std::filesystem::path> {
            if (!warpRootLocatable)
                return std::nullopt;
            return warpRoot();
        };
        environment.homeFolder = [this] { return home(); };
        environment.mountedVolumes = [] { return std::vector<std::string>{}; };
        environment.fileProviderFolder = [this] { return domainFolder(); };
        environment.resources = [this] { return Bundle(resources()); };
        environment.storedLanguage = [this] { return storedLanguage; };
        environment.localeEnvironment = [this] {
            return TessellariumLocaleEnvironment{preferredLanguages, "en_US"};
        };
        environment.systemLog = [this](const std::string& line) { log.push_back(line); };
        environment.openMainApplication = [this] { ++mainApplicationOpens; };
        // A fixed number, so that a test can expect the same process identifier in the
        // acknowledgement.
        environment.processIdentifier = [] { return 4242; };
        environment.notifications = notifications.get();
        return environment;
    }

    // A warped folder: its manifest mirrored with one entry per item (paths relative to the folder) and,
    // unless told otherwise, its live marker.
    TessellariumWarpSharedManifest
    warp(const std::string& warpID, const std::string& folder, const std::vector<std::string>& items,
         TessellariumWarpSharedStatus status = TessellariumWarpSharedStatus::replaced,
         std::optional<std::string> markerWarpID = std::string())
    {
        TessellariumWarpSharedManifest made;
        made.warpID = warpID;
        made.deviceID = "device-1";
        made.manifestKey = "devices/device-1/manifests/warp_" + warpID + ".json.lzfse";
        made.originalFolderPath = path(folder);
        made.displayName = folder;
        // A fixed time keeps the manifest independent of the clock the test runs under.
        made.createdAt = *parseInternetDate("2026-01-01T00:00:00Z");
        made.status = status;
        made.rootMetadata.relativePath = made.originalFolderPath;
        made.rootMetadata.kind = TessellariumWarpSharedEntryKind::directory;
        // The items exist in the manifest alone; no file is created for them. An entry gets its
        // absolute path and otherwise keeps its default values.
        for (const auto& item : items) {
            TessellariumWarpSharedEntry entry;
            entry.relativePath = made.originalFolderPath + "/" + item;
            made.entries.push_back(entry);
        }
        // front() needs an entry, so a warp made without items is left without a verification
        // sample.
        if (!made.entries.empty())
            made.verificationSampleRelativePaths = {made.entries.front().relativePath};
        std::filesystem::create_directories(warpRoot() / "ManifestMirror");
        writeFileBytes(warpRoot() / "ManifestMirror" / (warpID + ".json"), encodeWarpSharedManifest(made));
        std::filesystem::create_directories(made.originalFolderPath);
        // The argument has three meanings: the default empty string writes the warp's own ID, a
        // text such as "W9" writes a marker that disagrees with the manifest, and nullopt writes
        // no marker.
        if (markerWarpID)
            writeFileBytes(std::filesystem::path(made.originalFolderPath) / ".tessellarium-warped.json",
                           R"({"warpID":")" + (markerWarpID->empty() ? warpID : *markerWarpID) + R"("})");
        return made;
    }

    std::string folder(const std::string& relative) const
    {
        std::filesystem::create_directories(home() / relative);
        return path(relative);
    }
    // The parent folders are made first, so a nested name such as "many/file0" works without a
    // separate call to folder().
    std::string file(const std::string& relative) const
    {
        std::filesystem::create_directories((home() / relative).parent_path());
        writeFileBytes(home() / relative, std::string_view("abc"));
        return path(relative);
    }

    // The handoff requests written so far, as JSON documents.
    std::vector<nlohmann::json> handoffs() const
    {
        std::vector<nlohmann::json> requests;
        // With the error code, a handoff folder that does not exist yields an empty list, which is
        // how tests see that nothing was written. The order of a directory listing is unspecified,
        // so a caller with several requests must tell them apart by their contents.
        std::error_code error;
        for (const auto& item : std::filesystem::directory_iterator(warpRoot() / "FinderHandoff", error))
            requests.push_back(nlohmann::json::parse(readFileText(item.path())));
        return requests;
    }

    // The table is written as given, so the caller supplies complete .strings lines with quotes
    // and semicolon. The call also creates the language's .lproj folder, which is what makes the
    // language available in the bundle.
    void translate(const std::string& language, const std::string& table) const
    {
        std::filesystem::create_directories(resources() / (language + ".lproj"));
        writeFileBytes(resources() / (language + ".lproj") / "Localizable.strings", table);
    }
};

} // namespace tess::test
