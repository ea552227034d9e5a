/*
 * Runs the recovery lab's state-file operations on real files in a temporary folder and compares
 * the error sentences, file bytes and permission bits that result. A test builds its archives
 * first, because the rollback journal may name only complete ones. That journal in turn authorizes
 * the removal of active state. The consensus transition keeps a journal of its own and goes from
 * begin either to a roll back, or to a commit and then a discard; calls out of that order are
 * expected to be refused. GoogleTest builds the fixture anew for each test, so no files or
 * counters pass from one to the next.
 */
#include "core/BackupEngineError.h"
#include "platform/TimeSource.h"
#include "recovery-lab/TessellariumRecoveryLabStateFiles.h"
#include "tests/support/Failures.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tess {
namespace {

namespace fs = std::filesystem;
using Files = TessellariumRecoveryLabStateFiles;
using Phase = TessellariumRecoveryLabConsensusTransitionPhase;
using Purpose = TessellariumRecoveryLabArchiveTransactionPurpose;

// Members are initialised in the order they are declared, so home must stay ahead of program,
// which is built from its path. The program folder is not created here; a test gets it through
// makeArchive or its own create_directories.
struct RecoveryLabStateFiles : ::testing::Test {
    test::TemporaryDirectory home;
    fs::path program = home.path() / "Tessellarium";
    // Raised by the second callback of files; the consensus transition test checks the total at
    // its end.
    int transitionChanges = 0;
    // The callbacks capture this, so they read the fixture's members at the time of the call. One
    // preference key is known, which makes "Unknown" a refused key below, and the Zira folder lies
    // beside the program folder, not inside it.
    Files files{{[this] { return std::optional<fs::path>(program); },
                 [this] { ++transitionChanges; },
                 {},
                 [](const std::string& key) { return key == "TessellariumInternetUsagePolicy"; },
                 [this] { return std::optional<fs::path>(home.path() / "group" / "Zira"); }}};

    fs::path archives() { return program / Files::kArchivesFolderName; }

    // A complete archive folder with a valid manifest.
    TessellariumRecoveryLabArchiveManifest makeArchive(const std::string& name)
    {
        // The folder name and the path recorded in the manifest come from the same value, so a
        // test can hand archivePath back as the archive's location.
        const auto folder = archives() / name;
        fs::create_directories(folder);
        TessellariumRecoveryLabArchiveManifest manifest;
        manifest.version = 4;
        manifest.createdAt = tess::now();
        manifest.archivePath = folder.string();
        test::writeFileBytes(folder / Files::kManifestFileName, encodePrettyRecoveryRecord(manifest));
        return manifest;
    }

    // Gives the error's text, or "no failure" when the run throws nothing, so one comparison
    // covers both outcomes.
    std::string failure(const std::function<void()>& run)
    {
        return test::failureTextOf<BackupEngineError>(run);
    }
};

// The journal's own write says which step did not hold, never a system error's words, and leaves
// neither its staging file nor a change to what was at the destination.
TEST_F(RecoveryLabStateFiles, EachFailedStepOfTheRollbackJournalWriteIsToldInItsOwnSentence)
{
    // A folder of its own, so the scan for staging files at the end of each case sees nothing but
    // this journal's files.
    const auto folder = home.path() / "journal";
    fs::create_directories(folder);
    const auto destination = folder / "RecoveryLabArchiveTransaction.json";
    // A case with existing bytes has them put at the destination before the write; a failure of
    // "no failure" marks a write that must succeed.
    struct Case {
        const char* name;
        fs::path destination;
        std::string bytes;
        std::optional<std::string> existing;
        std::string failure;
    };
    // Three outcomes: an occupied destination is refused at activation, a missing parent folder is
    // refused earlier, at staging, and empty bytes are a valid journal that gives an empty file.
    for (const auto& c : std::vector<Case>{
             {"a journal already in place", destination, "{\"new\":true}", std::string("{\"old\":true}"),
              "Recovery Lab transaction failed. The setup rollback journal could not be activated "
              "exclusively."},
             {"a folder that is not there", home.path() / "missing" / "RecoveryLabArchiveTransaction.json",
              "{}", std::nullopt,
              "Recovery Lab transaction failed. The setup rollback journal staging file could not be created "
              "safely."},
             {"empty bytes", destination, "", std::nullopt, "no failure"}}) {
        SCOPED_TRACE(c.name);
        // The first case leaves its old journal in place, and the third writes to the same path;
        // without this the third would be refused as already occupied. Removing a file that is not
        // there is no error.
        fs::remove(destination);
        if (c.existing)
            test::writeFileBytes(c.destination, *c.existing);
        EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                      [&] { writeSetupRollbackJournalExclusively(c.bytes, c.destination); }),
                  c.failure);
        // The refused write must not have replaced or shortened the journal that was there.
        if (c.existing)
            EXPECT_EQ(test::readFileText(c.destination), *c.existing);
        if (c.failure == "no failure") {
            EXPECT_EQ(test::readFileText(c.destination), c.bytes);
            // lstat looks at the entry itself, so a link to a 0600 file would not pass. The mask
            // 07777 also takes in the set-ID and sticky bits, which must be clear.
            struct stat status {};
            ASSERT_EQ(::lstat(c.destination.c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 07777, 0600u);
        }
        // Checked after success as well as failure: the staging name must be gone in either case.
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_FALSE(entry.path().filename().string().starts_with(".recovery-lab-transaction-"))
                << entry.path();
    }
}

TEST_F(RecoveryLabStateFiles, TheRollbackJournalIsWrittenOnceOwnerOnlyAndRetiredOnlyExactly)
{
    const auto rollback = makeArchive("2026-12-19-120000-aaaaaaaa");
    const auto selected = makeArchive("2026-12-19-110000-bbbbbbbb");
    // Absence is an ordinary answer, false from one call and nullopt from the other, not an error.
    EXPECT_FALSE(files.setupRollbackJournalExists());
    EXPECT_EQ(files.readSetupRollbackJournal(), std::nullopt);

    // Both archives must be complete before the journal can name them.
    EXPECT_NE(test::failureTextOf<std::exception>([&] {
                  // This archive was never made. The catch is for std::exception, so the test
                  // fixes that the call fails but not with which type or words.
                  files.writeSetupRollbackJournal(archives() / "2026-12-19-130000-cccccccc", std::nullopt,
                                                  Purpose::startFresh);
              }),
              "no failure");
    EXPECT_FALSE(files.setupRollbackJournalExists());

    // The rollback archive is what the journal must name; the selected one is optional and is left
    // out in the other writes of this file.
    files.writeSetupRollbackJournal(rollback.archivePath, selected.archivePath, Purpose::restoreSavedSetup);
    const auto path = program / Files::kSetupRollbackJournalFileName;
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto journal = files.readSetupRollbackJournal();
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->rollbackArchivePath, rollback.archivePath);
    EXPECT_EQ(journal->selectedArchivePath, selected.archivePath);
    EXPECT_EQ(journal->purpose, Purpose::restoreSavedSetup);

    // A second journal is refused and the first stays as it was.
    const auto bytes = test::readFileText(path);
    // Refused although the purpose differs and no archive is selected: what counts is that a
    // journal is already there.
    EXPECT_EQ(failure([&] {
                  files.writeSetupRollbackJournal(rollback.archivePath, std::nullopt, Purpose::startFresh);
              }),
              "Recovery Lab transaction failed. A previous setup rollback transaction still needs recovery.");
    EXPECT_EQ(test::readFileText(path), bytes);

    // Retirement by mode: the current mode, a legacy 0644 hardened first, anything else kept.
    struct Case {
        mode_t mode;
        bool removed;
    };
    // The modes are matched exactly, not by how much they allow: 0640 grants less than 0644 and is
    // still refused.
    for (const Case c : {Case{0600, true}, Case{0644, true}, Case{0640, false}}) {
        SCOPED_TRACE(c.mode);
        // A round that removed the journal leaves nothing for the next, so the same bytes are put
        // back; the first round uses the journal as it was written.
        if (!fs::exists(path))
            test::writeFileBytes(path, bytes);
        // chmod sets the exact mode whatever the umask was when the file was created.
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        const auto text = failure([&] { files.removeSetupRollbackJournal(); });
        EXPECT_EQ(text, c.removed
                            ? "no failure"
                            : "Recovery Lab transaction failed. The setup rollback journal permissions were "
                              "not a supported current or legacy owner-owned mode.");
        EXPECT_EQ(fs::exists(path), !c.removed);
    }
    // The last round, 0640, left the journal in place, so it is removed by hand before the call on
    // an absent one.
    fs::remove(path);
    // Nothing there: nothing to do.
    files.removeSetupRollbackJournal();
}

TEST_F(RecoveryLabStateFiles, ActiveStateGoesOnlyUnderAJournalAndOnlyInsideTheManagedFolders)
{
    const auto rollback = makeArchive("2026-12-19-120000-aaaaaaaa");
    const auto daemon = program / "Renterd";
    fs::create_directories(daemon / "db");
    fs::create_directories(program / "BackupEngine");
    // The chain file sits beside the managed db folder and is not in the removal list; it must
    // come through unchanged.
    test::writeFileBytes(daemon / "consensus.db", "chain");
    test::writeFileBytes(daemon / "db" / "db.sqlite", "db");
    const auto warp = home.path() / "group" / "Zira";
    test::writeFileBytes(warp / "ManifestMirror" / "w.json", "{}");
    test::writeFileBytes(warp / "warp-mutation.lock", "");
    const std::vector<std::string> paths = {(program / "BackupEngine").string(), (daemon / "db").string(),
                                            (warp / "ManifestMirror").string()};
    const std::vector<std::string> keys = {"TessellariumInternetUsagePolicy"};
    const std::string prefix = "Recovery Lab transaction failed. ";
    // The list and the key are the ones accepted further down, so the missing journal is the sole
    // reason for this refusal.
    EXPECT_EQ(failure([&] { files.removeArchivedActiveState(paths, keys); }),
              prefix + "No verified setup rollback journal authorizes active-state removal.");
    files.writeSetupRollbackJournal(rollback.archivePath, std::nullopt, Purpose::startFresh);

    // Being inside a managed folder is not enough: the db folder itself may be listed, but not its
    // parent or a file in it. A path with ".." is refused for its form, and a repeated path as
    // ambiguous.
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{(daemon / "consensus.db").string()},
         "The archive tried to clear state outside the exact managed setup paths."},
        {{daemon.string()}, "The archive tried to clear state outside the exact managed setup paths."},
        {{(daemon / "db" / "db.sqlite").string()},
         "The archive tried to clear state outside the exact managed setup paths."},
        {{(daemon / "db" / "..").string()}, "An archived active-state path is not canonical and absolute."},
        // Zira's lock files are held by other processes across the change, and the folder is no item.
        {{(warp / "warp-mutation.lock").string()},
         "The archive tried to clear state outside the exact managed setup paths."},
        {{warp.string()}, "The archive tried to clear state outside the exact managed setup paths."},
        {{(warp / "ManifestMirror" / "w.json").string()},
         "The archive tried to clear state outside the exact managed setup paths."},
        {{paths[0], paths[0]},
         "The archived active-state inventory is ambiguous or contains an unknown preference."},
    };
    for (const auto& [list, message] : refused) {
        SCOPED_TRACE(list.front());
        // A removable path goes in front of the bad one. If entries were removed as they were
        // checked, the db folder would be gone before the refusal; db.sqlite still being there
        // shows that the whole list is checked first.
        auto withValid = list;
        withValid.insert(withValid.begin(), paths[1]);
        EXPECT_EQ(failure([&] { files.removeArchivedActiveState(withValid, keys); }), prefix + message);
        EXPECT_TRUE(fs::exists(daemon / "db" / "db.sqlite"));
    }
    // The paths are all acceptable here, so the unknown key alone stops the call; the removal
    // below still finds three folders to count.
    EXPECT_EQ(failure([&] { files.removeArchivedActiveState(paths, {"Unknown"}); }),
              prefix + "The archived active-state inventory is ambiguous or contains an unknown preference.");

    int removals = 0;
    files.removeArchivedActiveState(paths, keys, [&] { ++removals; });
    // Three paths and one key give three calls, so the callback follows the folders removed and
    // the key adds none.
    EXPECT_EQ(removals, 3);
    EXPECT_FALSE(fs::exists(program / "BackupEngine"));
    EXPECT_FALSE(fs::exists(daemon / "db"));
    EXPECT_FALSE(fs::exists(warp / "ManifestMirror"));
    // The Zira folder stays with its lock file; just the listed item inside it goes.
    EXPECT_TRUE(fs::exists(warp / "warp-mutation.lock"));
    EXPECT_EQ(test::readFileText(daemon / "consensus.db"), "chain");
}

TEST_F(RecoveryLabStateFiles, TheReadersRefuseWhatIsNotOneValidRegularJournalAndNeverTakeItForAbsent)
{
    const auto rollback = makeArchive("2026-12-19-120000-aaaaaaaa");
    fs::create_directories(program);
    const auto rollbackPath = program / Files::kSetupRollbackJournalFileName;
    const auto transitionPath = program / Files::kConsensusTransitionJournalFileName;

    // The link's target does not exist, so a check that follows links would report no journal. The
    // link itself has to count as one that is present but unreadable.
    fs::create_symlink("elsewhere.json", rollbackPath);
    fs::create_directories(transitionPath);
    EXPECT_TRUE(files.setupRollbackJournalExists());
    EXPECT_TRUE(files.consensusTransitionJournalExists());
    // An error and not nullopt: a caller that got nullopt would take an interrupted transaction
    // for none at all.
    EXPECT_EQ(
        failure([&] { (void)files.readSetupRollbackJournal(); }),
        "Recovery Lab transaction failed. The setup rollback journal is not a regular private state file.");
    EXPECT_EQ(
        failure([&] { (void)files.readConsensusTransitionJournal(); }),
        "Recovery Lab transition failed. The consensus transition journal is not a regular private state "
        "file.");
    fs::remove(rollbackPath);
    fs::remove(transitionPath);

    TessellariumRecoveryLabArchiveTransactionJournal same;
    same.version = 1;
    same.createdAt = tess::now();
    // emplace returns the stored string, so this one line gives both fields the same path, which
    // the reader must refuse.
    same.rollbackArchivePath = same.selectedArchivePath.emplace(rollback.archivePath);
    // The record is encoded and written directly, so the reader's own checks are tested without
    // the writer's.
    test::writeFileBytes(rollbackPath, encodePrettyRecoveryRecord(same));
    EXPECT_EQ(failure([&] { (void)files.readSetupRollbackJournal(); }),
              "Recovery Lab transaction failed. The selected setup path in the rollback journal is unsafe or "
              "ambiguous.");

    TessellariumRecoveryLabConsensusTransitionJournal transition;
    transition.version = 2;
    transition.createdAt = tess::now();
    transition.archivePath = rollback.archivePath;
    // The staged folder "X" is never created, yet the first case below reads without failure: the
    // reader judges where the path lies, not whether it exists.
    transition.stagedConsensusDirectoryPath =
        (program / Files::kConsensusTransitionFolderName / "X").string();
    // The names must be distinct consensus file names without a separator; "db.sqlite" is a plain
    // name but belongs to another database.
    const std::vector<std::pair<std::vector<std::string>, std::string>> names = {
        {{"consensus.db", "consensus.db-wal"}, "no failure"},
        {{"consensus.db", "consensus.db"}, "unsupported version or unsafe path."},
        {{"consensus.db/x"}, "unsafe consensus filename."},
        {{"db.sqlite"}, "unsafe consensus filename."},
    };
    for (const auto& [list, expected] : names) {
        SCOPED_TRACE(list.front());
        transition.originalConsensusFileNames = list;
        test::writeFileBytes(transitionPath, encodePrettyRecoveryRecord(transition));
        const auto text = failure([&] { (void)files.readConsensusTransitionJournal(); });
        // A substring is looked for, as the table holds just the part of the sentence that
        // differs; the accepted case finds "no failure".
        EXPECT_NE(text.find(expected), std::string::npos) << text;
    }
}

TEST_F(RecoveryLabStateFiles, TheInventoryStopsAtTheFirstUnrecognisedEntryAndPathsStayInsideTheRoot)
{
    const auto first = makeArchive("2026-12-19-120000-aaaaaaaa");
    EXPECT_EQ(files.strictArchiveInventory(archives()).size(), 1u);
    // A SHA-256 digest is 32 bytes, so 64 characters in hexadecimal.
    EXPECT_EQ(files.exactSavedSetupManifestSHA256(first, std::nullopt).size(), 64u);

    const std::string prefix = "Recovery Lab archive inventory failed. The owner-only archive root contains ";
    // Even the file that macOS Finder leaves in folders stops the inventory; it is not skipped.
    test::writeFileBytes(archives() / ".DS_Store", "x");
    EXPECT_EQ(failure([&] { (void)files.strictArchiveInventory(archives()); }),
              prefix +
                  "an unrecognized non-directory object. It was retained and destructive archive maintenance "
                  "stopped.");
    // Each intruder is removed before the next is made, so a refusal has one possible cause.
    fs::remove(archives() / ".DS_Store");
    // The link leads to a complete archive and is refused all the same.
    fs::create_directory_symlink(first.archivePath, archives() / "link");
    EXPECT_NE(failure([&] { (void)files.strictArchiveInventory(archives()); }), "no failure");
    fs::remove(archives() / "link");
    fs::create_directories(archives() / "partial");
    EXPECT_EQ(failure([&] { (void)files.strictArchiveInventory(archives()); }),
              prefix +
                  "a partial or manifestless archive. It was retained and destructive archive maintenance "
                  "stopped.");
    fs::remove(archives() / "partial");

    // The root itself is not an archive. The second path begins with the root's text but lies in a
    // sibling folder ending in "Extra", so a plain prefix comparison would wrongly accept it.
    for (const auto& outside : {archives().string(), archives().string() + "Extra/x", std::string("/tmp")})
        EXPECT_EQ(failure([&] { (void)files.validatedArchiveURL(outside); }),
                  "Setup failed. Archive path is outside the Tessellarium archive folder.");
    EXPECT_EQ(failure([&] { (void)files.validatedArchiveURL(archives().string() + "/missing"); }),
              "Setup failed. Archive was not found.");
    // Paths compare by their text, so the result must come back with the trailing "/." already
    // resolved.
    EXPECT_EQ(files.validatedArchiveURL(first.archivePath + "/."), fs::path(first.archivePath));
}

TEST_F(RecoveryLabStateFiles, TheConsensusTransitionPutsTheOldFilesBackBeforeItsCommitAndDiscardsThemAfter)
{
    const auto archive = makeArchive("2026-12-19-120000-aaaaaaaa");
    const auto daemon = program / "Renterd";
    fs::create_directories(daemon);
    test::writeFileBytes(daemon / "consensus.db", "old chain");
    test::writeFileBytes(daemon / "consensus.db-shm", "old shm");
    test::writeFileBytes(daemon / "wallet.json", "stays");

    // Rolled back: the old files come back, a file the new setup made goes. Each step the transition
    // can stop at leaves every old file in the daemon's folder or in the staged one, with the journal
    // naming them.
    const auto everyOldFileIsFound = [&] {
        const auto journal = files.readConsensusTransitionJournal();
        if (!journal)
            return false;
        // The two exists results must differ. Equal means the file is in both places, where old
        // and new can't be told apart, or in neither, where it is lost.
        for (const auto& name : journal->originalConsensusFileNames)
            if (fs::exists(daemon / name) ==
                fs::exists(fs::path(journal->stagedConsensusDirectoryPath) / name))
                return false;
        return true;
    };
    std::vector<bool> steps;
    // The callback runs between steps, so it sees what an interruption at that point would leave.
    // The first call already finds the journal, which means it is written before any file moves.
    files.beginFreshSetupConsensusTransition(archive, [&] { steps.push_back(everyOldFileIsFound()); });
    // The journal written, then each of the two files moved.
    EXPECT_EQ(steps, std::vector<bool>(3, true));
    EXPECT_FALSE(fs::exists(daemon / "consensus.db"));
    // There was no "-wal" file at the start, so the journal does not name one; wallet.json is not
    // a consensus file and is left out too.
    EXPECT_EQ(files.readConsensusTransitionJournal()->originalConsensusFileNames,
              (std::vector<std::string>{"consensus.db", "consensus.db-shm"}));
    EXPECT_EQ(failure([&] { files.beginFreshSetupConsensusTransition(archive); }),
              "Recovery Lab failed. A previous fresh-setup consensus transition still needs recovery.");
    EXPECT_EQ(
        failure([&] { files.discardSupersededConsensus(); }),
        "Recovery Lab transition failed. Old consensus cannot be discarded before the replacement setup is "
        "committed.");
    // Files of the new setup: one under a name the journal holds, one under a name it does not.
    // The roll back must replace the first and delete the second.
    test::writeFileBytes(daemon / "consensus.db", "new chain");
    test::writeFileBytes(daemon / "consensus.db-wal", "new wal");
    steps.clear();
    files.rollBackFreshSetupConsensusTransition([&] { steps.push_back(everyOldFileIsFound()); });
    // One call for each restored file. The new consensus.db must be gone by the first call, since
    // a name present in both folders counts as false, and the journal must outlast the second.
    EXPECT_EQ(steps, std::vector<bool>(2, true));
    EXPECT_EQ(test::readFileText(daemon / "consensus.db"), "old chain");
    EXPECT_EQ(test::readFileText(daemon / "consensus.db-shm"), "old shm");
    EXPECT_FALSE(fs::exists(daemon / "consensus.db-wal"));
    EXPECT_EQ(test::readFileText(daemon / "wallet.json"), "stays");
    EXPECT_FALSE(files.consensusTransitionJournalExists());
    EXPECT_FALSE(fs::exists(program / Files::kConsensusTransitionFolderName));

    // Committed (twice changes nothing more): the old files go, a rollback is refused.
    files.beginFreshSetupConsensusTransition(archive);
    files.commitFreshSetupConsensusTransition();
    const auto committed = test::readFileText(program / Files::kConsensusTransitionJournalFileName);
    files.commitFreshSetupConsensusTransition();
    // The second commit leaves the journal identical to the byte, so repeating it after an
    // interruption does no harm.
    EXPECT_EQ(test::readFileText(program / Files::kConsensusTransitionJournalFileName), committed);
    EXPECT_EQ(files.readConsensusTransitionJournal()->phase, Phase::replacementCommitted);
    EXPECT_EQ(failure([&] { files.rollBackFreshSetupConsensusTransition(); }),
              "Recovery Lab transition failed. A committed replacement setup cannot be rolled back using "
              "superseded "
              "consensus.");
    files.discardSupersededConsensus();
    EXPECT_FALSE(files.consensusTransitionJournalExists());
    EXPECT_FALSE(fs::exists(program / Files::kConsensusTransitionFolderName));
    // No new chain was written in this round, so the empty place shows that the discard did not
    // put the old one back.
    EXPECT_FALSE(fs::exists(daemon / "consensus.db"));
    // Six calls succeeded by now: two begins, one roll back, two commits and one discard. Four
    // notifications mean that not each of them reports a change.
    EXPECT_EQ(transitionChanges, 4);
    // The discard took the journal with it, so a late commit has nothing to mark and is refused.
    EXPECT_EQ(
        failure([&] { files.commitFreshSetupConsensusTransition(); }),
        "Recovery Lab transition failed. The fresh setup could not commit without its consensus rollback "
        "journal.");
}

} // namespace
} // namespace tess
