/*
 * Checks which maintenance copies are pruned from a data directory, first by calling the pruning
 * itself and then through the start-up cleanup, which also deletes the daemon's old log files.
 * Each test lays out copies with chosen ages in its own temporary directory, runs the pass and
 * compares the reported paths and bytes with what is left on disk. Sizes are taken before a pass,
 * because the files they describe are gone after it. Passes that are stopped or fail are covered
 * too: they must throw or return an empty report.
 */
#include "renterd/maintenance/RenterdMaintenanceBackups.h"

#include "core/runtime/Cancellation.h"
#include "renterd/RenterdServiceDefaults.h"
#include "renterd/records/RenterdReportsAndJournals.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/supervisor/RenterdLaunchConfiguration.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

using namespace tess;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

struct MaintenanceBackupPruning : ::testing::Test {
    test::TemporaryDirectory data;
    fs::path folder() const { return data.path() / "MaintenanceBackups"; }

    // The age is carried only by the folder's own modification time. The time is set last because
    // creating db.sqlite inside the folder would move it back to the present.
    fs::path copy(const std::string& name, std::chrono::hours age)
    {
        const auto path = folder() / name;
        fs::create_directories(path);
        std::ofstream(path / "db.sqlite") << std::string(100, 'x');
        fs::last_write_time(path, fs::file_time_type::clock::now() - age);
        return path;
    }
    // What a file occupies on disk, as the pruning reports it: its allocated blocks.
    static std::uint64_t onDisk(const fs::path& file)
    {
        struct stat info {};
        // lstat measures a link itself and not its target, and a failed call is reported with the
        // file's path.
        EXPECT_EQ(::lstat(file.c_str(), &info), 0) << file;
        // st_blocks counts units of 512 bytes whatever the file system's block size, so 8 blocks
        // are 4096 bytes even for a file of 100.
        return static_cast<std::uint64_t>(info.st_blocks) * 512u;
    }
    // The check passed here always answers yes, so a pass started through this helper is never
    // cancelled.
    RenterdMaintenanceBackupPruning prune()
    {
        return pruneMaintenanceBackups(data.path(), [] { return true; }, std::chrono::system_clock::now());
    }
};

} // namespace

TEST_F(MaintenanceBackupPruning, TheTwoNewestYoungCopiesStayAndTheRestGo)
{
    struct Case {
        const char* name;
        std::chrono::hours age;
        bool stays;
    };
    // Age and rank both matter: c is only 3 hours old but goes because a and b are newer. The last
    // entry is the oldest of the five and stays because its name lacks the prefix the others
    // share.
    const Case cases[] = {
        {"snapshot-orphan-cleanup-a", 1h, true},
        {"snapshot-orphan-cleanup-b", 2h, true},
        {"snapshot-orphan-cleanup-c", 3h, false}, // third newest
        {"snapshot-orphan-cleanup-d", 100h, false},
        {"not-a-copy", 200h, true}, // never removed one by one
    };
    std::uint64_t goneOnDisk = 0;
    for (const auto& c : cases) {
        // Measured now, since lstat would fail once the pruning has removed the file.
        const auto made = copy(c.name, c.age) / "db.sqlite";
        goneOnDisk += c.stays ? 0 : onDisk(made);
    }
    // A sparse copy counts the little it occupies, never the size it claims.
    const auto sparse = copy("snapshot-orphan-cleanup-sparse", 150h) / "db.sqlite";
    // Growing the 100-byte file to 64 MiB leaves a hole that takes up no blocks on a file system
    // with sparse files.
    fs::resize_file(sparse, 64u << 20);
    goneOnDisk += onDisk(sparse);
    // Without a real hole the claimed and occupied sizes would agree and the byte check below
    // would prove nothing, so the test stops here.
    ASSERT_LT(onDisk(sparse), 1u << 20);
    const auto result = prune();
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(folder() / c.name), c.stays) << c.name;
    EXPECT_FALSE(fs::exists(sparse));
    // The three are c, d and the sparse copy.
    EXPECT_EQ(result.removedCopies.size(), 3u);
    // Keeps the equality below from passing as zero against zero.
    EXPECT_GT(goneOnDisk, 0u);
    EXPECT_EQ(result.reclaimedBytes, goneOnDisk);
    EXPECT_TRUE(result.removedFolders.empty());
}

TEST_F(MaintenanceBackupPruning, AnOldSecondCopyGoesAndAnEmptiedFolderGoesWithIt)
{
    copy("snapshot-orphan-cleanup-new", 1h);
    // This is the second newest copy, so its rank alone would keep it; its 73 hours remove it,
    // while the 2-hour second copy of the test above stays.
    copy("snapshot-orphan-cleanup-old", 73h);
    auto result = prune();
    EXPECT_EQ(result.removedCopies, (std::vector<std::string>{(folder() / "snapshot-orphan-cleanup-old").string()}));
    fs::remove_all(folder() / "snapshot-orphan-cleanup-new");
    // No copy is left now, only a plain file. The folder still goes, so emptied means without
    // copies and not without files.
    std::ofstream(folder() / "stray.txt") << "x";
    result = prune();
    EXPECT_EQ(result.removedFolders, (std::vector<std::string>{folder().string()}));
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(MaintenanceBackupPruning, AnUnreadableRollbackJournalStopsEverythingAndAFailedRemovalIsNeverListed)
{
    copy("snapshot-orphan-cleanup-old", 100h);
    fs::create_directories(data.path() / "RecoveryBootstrap");
    // The journal cannot be parsed, so the pass throws. The copy is 100 hours old and would
    // otherwise go; that it survives shows the journal is read before anything is removed.
    std::ofstream(data.path() / "RecoveryBootstrap" / "RecoveredMetadataRestoreJournal.json") << "{not json";
    EXPECT_THROW(prune(), RenterdServiceError);
    EXPECT_TRUE(fs::exists(folder() / "snapshot-orphan-cleanup-old"));
    // The broken journal has to go first, or the calls below would stop on it and never reach the
    // behaviour they test.
    fs::remove_all(data.path() / "RecoveryBootstrap");

    // A check that answers no ends the pass with an exception, so the caller gets no partial
    // result.
    EXPECT_THROW(pruneMaintenanceBackups(data.path(), [] { return false; }, std::chrono::system_clock::now()),
                 CancellationError);

    // A folder that cannot be removed is reported, never listed as removed.
    fs::remove_all(folder() / "snapshot-orphan-cleanup-old");
    // Stands in for the removal: it reports an error through the error code and leaves the disk
    // untouched. With the copy already deleted, the folder is the only thing left to remove.
    const auto refusing = [](const fs::path&, std::error_code& error) {
        error = std::make_error_code(std::errc::permission_denied);
    };
    try {
        // The empty function as second argument means there is no check to ask, and the pass goes
        // on to the removal.
        pruneMaintenanceBackups(data.path(), {}, std::chrono::system_clock::now(), refusing);
        ADD_FAILURE() << "a folder that stayed was reported as removed";
    } catch (const RenterdServiceError& error) {
        EXPECT_NE(std::string(error.what()).find("could not remove the maintenance copies folder"), std::string::npos)
            << error.what();
    }
    EXPECT_TRUE(fs::exists(folder()));
}

TEST_F(MaintenanceBackupPruning, TheStartUpCleanupAlsoRemovesTheDaemonsStaleLogFilesOnly)
{
    struct Case {
        const char* name;
        bool directory;
        bool goes;
    };
    // Only a regular file goes, and only if its name starts with renterd-codex- and ends in .log.
    // Each of the other rows breaks one of these conditions.
    const Case cases[] = {
        {"renterd-codex-1.log", false, true},
        {"renterd-codex-2.txt", false, false},
        {"renterd.log", false, false},
        {"other-codex-3.log", false, false},
        {"renterd-codex-4.log", true, false}, // a folder of that name stays
        {".renterd-codex-5.log", false, false},
    };
    for (const auto& c : cases) {
        if (c.directory)
            fs::create_directories(data.path() / c.name);
        else
            std::ofstream(data.path() / c.name) << std::string(10, 'l');
    }
    // A link of that name goes as a link, never the file it names.
    std::ofstream(data.path() / "kept.txt") << "k";
    fs::create_symlink(data.path() / "kept.txt", data.path() / "renterd-codex-6.log");
    const auto oldCopy = copy("snapshot-orphan-cleanup-old", 100h) / "db.sqlite";
    // The expected total is one copy plus one log file, both measured while they still exist.
    const auto goneOnDisk = onDisk(oldCopy) + onDisk(data.path() / "renterd-codex-1.log");

    RenterdLaunchConfiguration configuration;
    configuration.dataDirectoryPath = data.path().string();
    const auto report = cleanApplicationSupportArtifacts(configuration, [] { return true; });
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(data.path() / c.name), !c.goes) << c.name;
    EXPECT_TRUE(fs::exists(data.path() / "kept.txt"));
    // The link is still in place after the cleanup, and the list below names renterd-codex-1.log
    // alone.
    EXPECT_TRUE(fs::is_symlink(data.path() / "renterd-codex-6.log"));
    EXPECT_EQ(report.deletedTemporaryLogFilePaths, std::vector<std::string>{(data.path() / "renterd-codex-1.log").string()});
    EXPECT_EQ(report.deletedMaintenanceBackupDirectoryPaths.size(), 1u);
    EXPECT_EQ(report.deletedEmptyDirectoryPaths, std::vector<std::string>{folder().string()});
    EXPECT_GT(goneOnDisk, 0u);
    EXPECT_EQ(report.reclaimedBytes, goneOnDisk);

    // A check that answers no once the first pass is done (here: once the copies' folder is gone)
    // reports nothing and leaves the logs.
    std::ofstream(data.path() / "renterd-codex-7.log") << "l";
    // The check below asks whether the copies' folder exists, so this copy makes it answer yes at
    // first; pruning the copy and its folder turns the answer to no.
    copy("snapshot-orphan-cleanup-older", 100h);
    const auto stopped = cleanApplicationSupportArtifacts(configuration, [&] { return fs::exists(folder()); });
    // The report equals a fresh one although the first pass did remove the folder: a stopped
    // cleanup drops what it had gathered.
    EXPECT_EQ(stopped, RenterdApplicationSupportCleanupReport{});
    EXPECT_TRUE(fs::exists(data.path() / "renterd-codex-7.log"));
    EXPECT_FALSE(fs::exists(folder()));
}
