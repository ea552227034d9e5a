#include "engine/model/BackupEngineOptionalText.h"
#include "engine/model/BackupEngineSnapshotManifest.h"
#include "engine/scan/BackupEngineSourceScan.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace tess {
namespace {

TEST(OptionalText, ReadsAsTheOptionalItReplaces)
{
    const BackupEngineOptionalText none;
    EXPECT_FALSE(none.has_value());
    EXPECT_FALSE(static_cast<bool>(none));
    EXPECT_EQ(none, std::nullopt);
    EXPECT_EQ(none.value_or("fallback"), "fallback");
    EXPECT_THROW((void)none.value(), std::bad_optional_access);
    EXPECT_EQ(static_cast<std::optional<std::string>>(none), std::nullopt);

    // The empty text is a text, not its absence.
    const BackupEngineOptionalText empty = std::string();
    EXPECT_TRUE(empty.has_value());
    EXPECT_NE(empty, none);
    EXPECT_EQ(empty, std::optional<std::string>(""));
    EXPECT_EQ(empty.value_or("fallback"), "");

    const BackupEngineOptionalText text = "/a/b";
    EXPECT_EQ(*text, "/a/b");
    EXPECT_EQ(text->size(), 4u);
    EXPECT_EQ(text, "/a/b");
    EXPECT_NE(text, "/a/c");
    EXPECT_EQ(text, std::optional<std::string>("/a/b"));
    EXPECT_NE(text, std::optional<std::string>());
    EXPECT_EQ(static_cast<std::optional<std::string>>(text), std::optional<std::string>("/a/b"));
}

TEST(OptionalText, CopiesAreTheirOwnAndMovesLeaveNone)
{
    BackupEngineOptionalText original = std::optional<std::string>("target");
    BackupEngineOptionalText copy = original;
    *copy += "-changed";
    EXPECT_EQ(original, "target");
    EXPECT_EQ(copy, "target-changed");

    copy = original;
    EXPECT_EQ(copy, original);
    auto& self = copy;
    copy = self;
    EXPECT_EQ(copy, "target");

    BackupEngineOptionalText moved = std::move(original);
    EXPECT_EQ(moved, "target");
    EXPECT_FALSE(original.has_value()); // NOLINT(bugprone-use-after-move): a moved-from text is none

    // Every way of assigning none or a text.
    moved = std::nullopt;
    EXPECT_FALSE(moved.has_value());
    moved = std::optional<std::string>("again");
    EXPECT_EQ(moved, "again");
    moved = std::optional<std::string>();
    EXPECT_FALSE(moved.has_value());
    moved = std::string("text");
    moved = BackupEngineOptionalText();
    EXPECT_FALSE(moved.has_value());
    EXPECT_EQ(moved.emplace("emplaced"), "emplaced");
    moved.reset();
    EXPECT_EQ(moved, BackupEngineOptionalText());
}

// The entry is held once per item of a tree while a backup runs: its rarely present texts no longer
// cost it a whole optional text each, and they still take part in its equality.
TEST(OptionalText, SnapshotEntriesCompareTheirRareTexts)
{
    static_assert(sizeof(BackupEngineOptionalText) == sizeof(void*));
    BackupEngineSnapshotEntry a;
    a.path = "/root/link";
    BackupEngineSnapshotEntry b = a;
    EXPECT_EQ(a, b);
    b.symlinkTarget = "elsewhere";
    EXPECT_NE(a, b);
    a.symlinkTarget = std::optional<std::string>("elsewhere");
    EXPECT_EQ(a, b);
    b.hardLinkPrimaryPath = "/root/primary";
    EXPECT_NE(a, b);
    b.hardLinkPrimaryPath.reset();
    b.aclText = "";
    EXPECT_NE(a, b);
}

TEST(QueuedUploadRecord, ReadsItsSourcePathUnlessAnotherFileIsNamed)
{
    BackupEngineQueuedUpload atPath;
    atPath.sourcePath = "/standard/root/a.txt";
    EXPECT_EQ(atPath.readURL(), "/standard/root/a.txt");

    // The same file spelled out is the same record.
    BackupEngineQueuedUpload spelled = atPath;
    spelled.fileURL = atPath.sourcePath;
    EXPECT_EQ(spelled.readURL(), "/standard/root/a.txt");
    EXPECT_EQ(spelled, atPath);

    BackupEngineQueuedUpload elsewhere = atPath;
    elsewhere.fileURL = "/given/root/a.txt";
    EXPECT_EQ(elsewhere.readURL(), "/given/root/a.txt");
    EXPECT_NE(elsewhere, atPath);
}

} // namespace
} // namespace tess
