#pragma once

// The program's Zira controller over the program's composition and the test's local daemon
// (ProgramZira), with what a warp and a restore in place must keep of a folder: its mixed items, and
// the walk that tells whether two folders lost anything of each other.

#include "tests/app/AppCompositionFixture.h"

#include "app/TessellariumAppComposition.h"
#include "engine/metadata/TessellariumLinuxMetadataProfile.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "platform/fileprovider/FileProviderManager.h"
#include "tests/support/FileContents.h"
#include "warp/TessellariumWarpController.h"

#include <gtest/gtest.h>

#include <sys/xattr.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tess::test {

// The composition's Zira controller in its data root's Zira folder, its on-demand files domain
// folder beside it.
struct ProgramZira : ProgramPath {
    MemorySettings warpSettings;
    fileprovider::InProcessManager domainManager;
    std::unique_ptr<TessellariumWarpController> warp;
    std::filesystem::path warpRoot;
    std::filesystem::path domainFolder;

    // The program's services of the controller, for the test to amend before `makeWarp`.
    TessellariumWarpControllerServices programWarpServices()
    {
        warpRoot = warpRootFolder();
        domainFolder = warpDomainFolder();
        return ProgramPath::programWarpServices(warpSettings, domainManager);
    }

    void makeWarp(TessellariumWarpControllerServices services)
    {
        warp = std::make_unique<TessellariumWarpController>(std::move(services));
        TessellariumOperationGate::shared().setNetworkOperationCheck(
            [](TessellariumOperationKind) -> QCoro::Task<void> { co_return; });
    }

    void TearDown() override
    {
        drainEventLoop();
        warp.reset();
        ProgramPath::TearDown();
    }
};

inline std::map<std::string, std::string> fidelityWalkOf(const std::filesystem::path& top)
{
    using Profile = TessellariumLinuxMetadataProfile;
    std::map<std::string, std::string> walk;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> firstOfInode;
    std::vector<std::filesystem::path> items{top};
    for (const auto& item : std::filesystem::recursive_directory_iterator(top))
        items.push_back(item.path());
    for (const auto& item : items) {
        const auto status = Profile::readItemStatus(item);
        const auto relative = item.lexically_relative(top).string();
        std::string text = "type=" + std::to_string(static_cast<int>(status.type)) +
                           " mtime=" + std::to_string(status.modificationTimeNanoseconds);
        if (status.type != Profile::ObjectType::symlink)
            text += " mode=" + std::to_string(status.mode & 07777);
        if (status.type == Profile::ObjectType::regularFile) {
            text += " sha=" + sha256HexOfFile(item);
            const auto [at, first] = firstOfInode.emplace(std::pair(status.deviceID, status.inode), relative);
            text += " inode-of=" + at->second;
        }
        if (status.type == Profile::ObjectType::symlink)
            text += " target=" + std::filesystem::read_symlink(item).string();
        for (const auto& attribute : Profile::readAttributeMetadata(item, false).extendedAttributes)
            text += " xattr:" + attribute.name + "=" + attribute.base64Value;
        walk[relative] = text;
    }
    return walk;
}

// The items of a mixed folder a restore must bring back: nested folders, an empty one, a file (`body`)
// with a second hard link, an empty file, a link to `linkTarget` and a dangling one, an extended
// attribute and modes of their own.
inline void writeMixedZiraItems(const std::filesystem::path& folder, const std::string& body,
                                const std::string& linkTarget)
{
    writeFileBytes(folder / "nested" / "deeper" / "notes.md", std::string_view("# nested notes"));
    std::filesystem::create_directories(folder / "empty");
    writeFileBytes(folder / "original.bin", body);
    writeFileBytes(folder / "zero.bin", std::string_view(""));
    std::filesystem::create_hard_link(folder / "original.bin", folder / "nested" / "hard-link.bin");
    std::filesystem::create_symlink(linkTarget, folder / "relative-link");
    std::filesystem::create_symlink("/nowhere/at/all", folder / "dangling-link");
    ASSERT_EQ(::setxattr((folder / "nested" / "deeper" / "notes.md").c_str(), "user.tessellarium-test",
                         "kept", 4, 0),
              0);
    std::filesystem::permissions(folder / "nested" / "deeper" / "notes.md", std::filesystem::perms(0640));
    std::filesystem::permissions(folder / "nested", std::filesystem::perms(0750));
}

} // namespace tess::test
