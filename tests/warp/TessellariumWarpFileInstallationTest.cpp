// One warped file brought back from stored objects the test keeps in memory: how its parts are
// fetched (bucket, time-out, bundle ranges, order), decoded and checked, and that a refusal leaves
// neither the target nor a temporary file behind.

#include "warp/restore/TessellariumWarpFileInstallation.h"

#include "platform/base/Crypto.h"
#include "tests/support/FileContents.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/warp/WarpedFolder.h"

#include <gtest/gtest.h>

#include <map>
#include <tuple>

namespace tess::test {
namespace {

// Each TEST_F gets a new fixture, so objects, fetched and reports start empty. Within one test
// they keep growing over repeated install calls, so a count taken after several of them needs a
// clear first.
struct FileInstallation : ::testing::Test {
    // Must stay declared before destination and temporary: members are initialised in declaration
    // order and both paths are built from dir.path().
    TemporaryDirectory dir;
    std::filesystem::path destination = dir.path() / "Chosen";
    std::filesystem::path temporary = dir.path() / "TemporaryDownloads";
    std::map<std::string, std::string> objects;
    std::vector<std::tuple<std::string, std::string, double>> fetched;
    std::vector<std::tuple<std::int64_t, std::int64_t>> reports;

    void SetUp() override
    {
        std::filesystem::create_directories(destination);
        std::filesystem::create_directories(temporary);
    }

    // The closure has to live until the task it returned has ended, because a lambda coroutine
    // reaches its captures through the closure and not through its own frame. The parameters are
    // taken by value, so key and file do live in that frame.
    TessellariumWarpObjectFileDownload download()
    {
        return [this](std::string key, std::string bucket, std::filesystem::path file, double timeout,
                      TessellariumWarpFileProgress progress, std::stop_token) -> QCoro::Task<void> {
            // Recorded before the lookup, so a request for a key that is not in objects still
            // shows up in fetched.
            fetched.emplace_back(key, bucket, timeout);
            const auto found = objects.find(key);
            if (found == objects.end())
                throw std::runtime_error("no object " + key);
            writeFileBytes(file, found->second);
            // The callback may be absent. If there is one, the whole object is reported in a
            // single call, so each part gives exactly one live report and the lists of expected
            // reports stay fixed.
            if (progress)
                progress(static_cast<std::int64_t>(found->second.size()),
                         static_cast<std::int64_t>(found->second.size()), 1.0);
            co_return;
        };
    }

    // Size, stored size and checksum all come from the same bytes, so the entry agrees with itself
    // until a test changes a field. It names no payload key and no parts: without one of them the
    // installation is refused.
    static TessellariumWarpEntry fileEntry(const std::string& bytes)
    {
        auto entry = entryRecordingOnlyMode("/w/sub/x.bin", TessellariumWarpEntryKind::file, 0640);
        entry.size = static_cast<std::int64_t>(bytes.size());
        entry.storedSize = entry.size;
        entry.contentChecksumSHA256 = crypto::sha256Hex(crypto::bytesOf(bytes));
        return entry;
    }

    // The entry's path /w/sub/x.bin without its leading /w. SetUp makes destination but not sub,
    // so an installation has to create that folder itself.
    std::filesystem::path target() const { return destination / "sub" / "x.bin"; }

    TessellariumWarpRestoredFileResult
    install(const TessellariumWarpEntry& entry,
            std::optional<std::filesystem::path> placeholder = std::nullopt)
    {
        TessellariumWarpFileInstallRequest request;
        request.entry = entry;
        request.targetURL = target();
        request.destinationRootURL = destination;
        request.temporaryDownloadsURL = temporary;
        // True when no placeholder was passed at all; the optional is tested, not the path in it.
        // A restore into a free place and the replacement of a placeholder therefore exclude each
        // other.
        request.destinationMustNotExist = !placeholder;
        request.placeholderURL = placeholder;
        request.progress = [this](std::int64_t done, std::int64_t total, double) {
            reports.emplace_back(done, total);
        };
        return runSync(restoreWarpFile(std::move(request), download()));
    }

    // The refusal's text; fails the test when the installation succeeds.
    std::string refusalOf(const TessellariumWarpEntry& entry,
                          std::optional<std::filesystem::path> placeholder = std::nullopt)
    {
        try {
            install(entry, placeholder);
        } catch (const std::exception& error) {
            // For a staged error this is the stage title, " failed. " and the message in one
            // string. The tests further down that read stageTitle() and message() separately join
            // them with a colon instead.
            return error.what();
        }
        ADD_FAILURE() << "the file was installed";
        return {};
    }
};

TEST(FileInstallationRules, PartTimeOutsAndBucketsFollowThePart)
{
    // The expected values fit 45 s plus 2 s for each MiB, with 900 s as the ceiling: 1 MiB gives
    // 47, 100 MiB gives 245, and 500 MiB would give 1045 and is cut to 900. A size of zero or
    // below gets the plain 45.
    for (const auto& [size, seconds] : std::vector<std::pair<std::int64_t, double>>{
             {-1, 45}, {0, 45}, {100 * 1'048'576LL, 245}, {500 * 1'048'576LL, 900}, {1'048'576, 47}})
        EXPECT_DOUBLE_EQ(warpPartDownloadTimeoutSeconds(size), seconds) << size;
    // A part whose namespace is unset goes to the same bucket as one marked warp; backup is the
    // value that changes it.
    TessellariumWarpPayloadPart part;
    EXPECT_EQ(warpPayloadPartBucket(part), "tessellarium-warped");
    part.payloadNamespace = TessellariumPayloadNamespace::warp;
    EXPECT_EQ(warpPayloadPartBucket(part), "tessellarium-warped");
    part.payloadNamespace = TessellariumPayloadNamespace::backup;
    EXPECT_EQ(warpPayloadPartBucket(part), "tessellarium");
    const auto name = uniqueDownloadFileURL("/tmp/t", "").filename().string();
    EXPECT_EQ(name.size(), 36u + 5u);
    EXPECT_TRUE(name.ends_with(".warp"));
    // Equal arguments must still give different paths, or two downloads into one folder would
    // write over each other.
    EXPECT_NE(uniqueDownloadFileURL("/tmp/t", "x"), uniqueDownloadFileURL("/tmp/t", "x"));
}

TEST_F(FileInstallation, ABundledFileIsItsRangeOfTheBundle)
{
    objects["bundle"] = "AAAAhelloBBBB";
    auto entry = fileEntry("hello");
    entry.uploadStrategy = "bundle-direct-unpacked";
    // Offset 4 and length 5 select bytes 4 to 8 of the 13 in the bundle, which spell "hello". The
    // backup namespace is what sends the request to the bucket "tessellarium".
    entry.payloadParts = {{"bundle", 4, 5, TessellariumPayloadNamespace::backup}};

    const auto result = install(entry);

    EXPECT_EQ(readFileText(target()), "hello");
    EXPECT_EQ(std::filesystem::status(target()).permissions(), std::filesystem::perms(0640));
    EXPECT_EQ(result.relativePath, entry.relativePath);
    EXPECT_EQ(result.restoredBytes, 5u);
    ASSERT_EQ(fetched.size(), 1u);
    // The time-out follows the 5 bytes of the part, not the 13 of the bundle. Comparing doubles
    // exactly works here because both sides come from the same function with the same argument.
    EXPECT_EQ(fetched[0], std::make_tuple(std::string("bundle"), std::string("tessellarium"),
                                          warpPartDownloadTimeoutSeconds(5)));
    // The bundle's own download reports nothing; the file reports once, whole.
    EXPECT_EQ(reports, (std::vector<std::tuple<std::int64_t, std::int64_t>>{{5, 5}}));
    EXPECT_TRUE(std::filesystem::is_empty(temporary));
}

TEST_F(FileInstallation, PartsAreJoinedInOffsetOrder)
{
    objects["second"] = "def";
    objects["first"] = "abc";
    auto entry = fileEntry("abcdef");
    // Listed backwards on purpose: the part at offset 0 has to be fetched and written before the
    // one at offset 3, whatever their order in the entry.
    entry.payloadParts = {{"second", 3, 3, std::nullopt}, {"first", 0, 3, std::nullopt}};

    install(entry);

    EXPECT_EQ(readFileText(target()), "abcdef");
    ASSERT_EQ(fetched.size(), 2u);
    EXPECT_EQ(std::get<0>(fetched[0]), "first");
    EXPECT_EQ(std::get<1>(fetched[1]), "tessellarium-warped");
    // Live reports of each part count from the bytes before it; one report follows each part.
    EXPECT_EQ(reports, (std::vector<std::tuple<std::int64_t, std::int64_t>>{{3, 6}, {3, 6}, {6, 6}, {6, 6}}));
    EXPECT_TRUE(std::filesystem::is_empty(temporary));
}

TEST_F(FileInstallation, AnEmptyStoredObjectOfALargerFileReadsAsZeros)
{
    objects["empty"] = "";
    auto entry = fileEntry(std::string(4, '\0'));
    entry.payloadKey = "empty";
    // Now nothing is recorded as stored while size stays 4. The checksum taken over four zero
    // bytes remains in the entry, so it describes the zero-filled result and not the empty object.
    entry.storedSize = 0;

    install(entry);

    EXPECT_EQ(readFileText(target()), std::string(4, '\0'));
    EXPECT_TRUE(std::filesystem::is_empty(temporary));
}

// Each refusal says why, and leaves no target, no half-written file and no temporary file.
TEST_F(FileInstallation, RefusalsLeaveNothingBehind)
{
    // Nine bytes, while the range in the bundle case starts at 4 and is 6 long, so it would need
    // ten.
    objects["short"] = "AAAAhello";
    // As long as "hello", so the size agrees and it is the checksum that has to refuse it.
    objects["other"] = "hellO";
    struct Case {
        const char* name;
        std::function<void(TessellariumWarpEntry&)> change;
        std::string says;
    };
    const std::vector<Case> cases{
        {"no stored part", [](TessellariumWarpEntry&) {},
         "The manifest entry for /w/sub/x.bin does not have a stored payload key."},
        {"a bundle shorter than its range",
         [](TessellariumWarpEntry& e) {
             e.uploadStrategy = "bundle-direct-unpacked";
             e.payloadParts = {{"short", 4, 6, std::nullopt}};
             e.size = e.storedSize = 6;
         },
         "Downloaded Zira bundle was shorter than expected."},
        {"bytes that do not match the checksum", [](TessellariumWarpEntry& e) { e.payloadKey = "other"; },
         "The restored file checksum did not match /w/sub/x.bin."},
        {"a missing object", [](TessellariumWarpEntry& e) { e.payloadKey = "gone"; }, "no object gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entry = fileEntry("hello");
        c.change(entry);
        // The streamed refusalOf is evaluated only if the expectation fails, so a passing case
        // installs once.
        EXPECT_NE(refusalOf(entry).find(c.says), std::string::npos) << refusalOf(entry);
        // symlink_status does not follow links, so a dangling link left at the target would be
        // noticed too.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target())));
        EXPECT_TRUE(std::filesystem::is_empty(temporary));
    }
    // The entry without a stored part is refused before any folder is made.
    fetched.clear();
    // The cases above used the same destination and may have left sub there; without this removal
    // the next check would say nothing about the last refusal.
    std::filesystem::remove_all(destination / "sub");
    (void)refusalOf(fileEntry("hello"));
    EXPECT_FALSE(std::filesystem::exists(destination / "sub"));
    EXPECT_TRUE(fetched.empty());
}

// In place, only the placeholder the entry had is replaced: anything else there stays as it is.
TEST_F(FileInstallation, OnlyItsOwnPlaceholderIsReplaced)
{
    objects["x"] = "hello";
    auto entry = fileEntry("hello");
    entry.payloadKey = "x";
    std::filesystem::create_directories(target().parent_path());
    // The link dangles, which is enough: what counts is the path it names, and that differs from
    // the placeholder passed below in its last component.
    std::filesystem::create_symlink("/domain/w/sub/elsewhere.bin", target());

    EXPECT_EQ(refusalOf(entry, "/domain/w/sub/x.bin"),
              "Zira materialize failed. The placeholder for /w/sub/x.bin points somewhere else. "
              "Tessellarium preserved it and stopped.");
    EXPECT_EQ(std::filesystem::read_symlink(target()), "/domain/w/sub/elsewhere.bin");
    EXPECT_TRUE(std::filesystem::is_empty(temporary));

    std::filesystem::remove(target());
    std::filesystem::create_symlink("/domain/w/sub/x.bin", target());
    install(entry, "/domain/w/sub/x.bin");
    // Nothing was created under /domain, so reading "hello" here shows that the link itself gave
    // way to a file.
    EXPECT_EQ(readFileText(target()), "hello");
    EXPECT_TRUE(std::filesystem::is_empty(temporary));
}

// The restored file is checked against its entry before anything is committed: the size first, then
// the checksum, each refusal naming what it found; an unreadable item is the system's own error.
TEST_F(FileInstallation, ARestoredFileIsCheckedForSizeThenChecksum)
{
    const auto file = dir.path() / "restored.bin";
    struct Case {
        const char* name;
        std::string bytes;
        std::function<void(TessellariumWarpEntry&)> change;
        std::string says;
    };
    // The first case differs in size and in checksum, so its message shows that size is judged
    // first. The second has the right 12 bytes in length but "ab" for "AB". The last uses those
    // same wrong bytes and passes, since without a recorded checksum the size alone decides.
    const std::vector<Case> cases{
        {"ten bytes for twelve", "0123456789", [](TessellariumWarpEntry& e) { e.size = 12; },
         "Zira restore integrity: The restored file size was 10 bytes, expected 12 bytes."},
        {"other bytes of the same size", "0123456789ab",
         [](TessellariumWarpEntry& e) { e.relativePath = "/r/a.txt"; },
         "Zira restore integrity: The restored file checksum did not match /r/a.txt."},
        {"the recorded bytes", "0123456789AB", [](TessellariumWarpEntry&) {}, ""},
        {"no checksum recorded", "0123456789ab",
         [](TessellariumWarpEntry& e) { e.contentChecksumSHA256.reset(); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFileBytes(file, c.bytes);
        auto entry = fileEntry("0123456789AB");
        c.change(entry);
        std::string said;
        try {
            verifyRestoredWarpFile(file, entry);
        } catch (const BackupEngineError& error) {
            said = error.stageTitle() + ": " + error.message();
        }
        EXPECT_EQ(said, c.says);
    }

    try {
        verifyRestoredWarpFile(dir.path() / "gone.bin", fileEntry("0123456789AB"));
        ADD_FAILURE() << "a missing file passed";
    } catch (const std::system_error& error) {
        // Equality of error codes includes the category, so the same number under another category
        // would not match.
        EXPECT_EQ(error.code(), std::error_code(ENOENT, std::generic_category()));
    }
}

// Right before a placeholder is replaced it must still be the link that was made for it; a relative
// destination counts from the link's own folder.
TEST_F(FileInstallation, APlaceholderMustStillPointAtItsItem)
{
    const auto item = dir.path() / "Photos" / "a.txt";
    const auto expected = dir.path() / "domain" / "Photos" / "a.txt";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string says;
    };
    // Nothing is created at expected, so the verdict cannot depend on the item being there. From
    // the folder Photos, "a.txt" leads back to the link itself and is refused although the file
    // name fits, while "../domain/Photos/./a.txt" normalises to domain/Photos/a.txt and is
    // accepted.
    const std::vector<Case> cases{
        {"removed", [] {},
         "Zira materialize: The placeholder for /p/a.txt disappeared while its data was opening. Nothing "
         "was replaced."},
        {"a file of the person's own", [&] { writeFileBytes(item, std::string_view("mine")); },
         "Zira materialize: /p/a.txt is no longer a Tessellarium placeholder. The newer local item was "
         "preserved."},
        {"a link to another item", [&] { std::filesystem::create_symlink(dir.path() / "other.txt", item); },
         "Zira materialize: The placeholder for /p/a.txt points somewhere else. Tessellarium preserved it "
         "and stopped."},
        {"a relative link to another item", [&] { std::filesystem::create_symlink("a.txt", item); },
         "Zira materialize: The placeholder for /p/a.txt points somewhere else. Tessellarium preserved it "
         "and stopped."},
        {"its absolute link", [&] { std::filesystem::create_symlink(expected, item); }, ""},
        {"its relative link", [&] { std::filesystem::create_symlink("../domain/Photos/./a.txt", item); }, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case made, since create_symlink fails on a name that is taken
        // and the "removed" case needs an empty folder.
        std::filesystem::remove_all(item.parent_path());
        std::filesystem::create_directories(item.parent_path());
        c.make();
        std::string said;
        try {
            verifyMaterializationPlaceholder(item, expected, "/p/a.txt");
        } catch (const BackupEngineError& error) {
            said = error.stageTitle() + ": " + error.message();
        }
        EXPECT_EQ(said, c.says);
    }
    // The check changes nothing it finds.
    EXPECT_EQ(std::filesystem::read_symlink(item), "../domain/Photos/./a.txt");
}

} // namespace
} // namespace tess::test
