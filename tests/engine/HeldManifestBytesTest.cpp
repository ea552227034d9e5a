#include "engine/publication/BackupEngineHeldManifestBytes.h"

#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tess {
namespace {

std::size_t nameCountIn(const std::filesystem::path& folder)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator(folder))
        ++count;
    return count;
}

TEST(HeldManifestBytes, GivesBackTheBytesItKeptWithoutANameInTheFolder)
{
    test::TemporaryDirectory folder;
    // Several MiB with every byte value and no run a short write or read would hide.
    std::string bytes(5 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    const auto held = BackupEngineHeldManifestBytes::keep(folder.path(), bytes);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->size(), bytes.size());
    EXPECT_EQ(nameCountIn(folder.path()), 0u);
    EXPECT_EQ(held->read(), bytes);
    // A second read gives the same: the cache write and a re-upload may both read them.
    EXPECT_EQ(held->read(), bytes);
}

TEST(HeldManifestBytes, KeepsEmptyBytes)
{
    test::TemporaryDirectory folder;
    const auto held = BackupEngineHeldManifestBytes::keep(folder.path(), {});
    ASSERT_TRUE(held);
    EXPECT_EQ(held->read(), std::string());
}

TEST(HeldManifestBytes, KeepsNothingWhereNoFileCanBeMade)
{
    test::TemporaryDirectory folder;
    EXPECT_FALSE(BackupEngineHeldManifestBytes::keep(folder.path() / "missing", "bytes"));
    test::writeFileBytes(folder.path() / "plain", "not a folder");
    EXPECT_FALSE(BackupEngineHeldManifestBytes::keep(folder.path() / "plain", "bytes"));
}

} // namespace
} // namespace tess
