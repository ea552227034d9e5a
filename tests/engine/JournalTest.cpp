/*
 * Exercises the engine's journals at two levels: how journal bytes are replaced on disk, and which
 * journal contents are accepted when read back. The replacement tests share a fixture with one
 * target path and its previous copy, and drive persistAuthoritativeFile through an injector that
 * can fail a step or look at the folder in the middle of it. The launch tests then hand the
 * leftover folder to resolveInterruptedJournalReplacement. The content tests start from a valid
 * state, change it case by case, and compare the exact refusal. The injector outlives the call it
 * was set for, so it has to be cleared before later replacements.
 */
#include "core/BackupEngineError.h"
#include "core/TessellariumAuthoritativeFilePersistence.h"
#include "engine/journals/BackupEngineCompactionJournalState.h"
#include "engine/journals/BackupEngineMultipartBuildJournal.h"
#include "engine/journals/BackupEnginePendingSnapshotState.h"
#include "engine/journals/BackupEngineRunJournalState.h"
#include "engine/journals/PersistAuthoritativeFile.h"
#include "engine/model/EngineJSON.h"
#include "tests/engine/JournalTestSupport.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sys/stat.h>

namespace tess {
namespace {

namespace fs = std::filesystem;
using engine::Json;
using Bytes = std::vector<std::uint8_t>;
using PersistenceKind = TessellariumAuthoritativeFilePersistenceError::Kind;

Bytes bytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// A journal whose valid form is a JSON object with "ok": true.
void decodeOk(const Bytes& b)
{
    // Refusal is signalled by throwing, both for text that does not parse and for JSON of the
    // wrong shape. An object without "ok" counts as false and is refused too.
    const Json json = engine::parseEngineJSON(b);
    if (!json.is_object() || json.value("ok", false) != true)
        throw std::runtime_error("not a journal");
}

// The "engine" folder is not created here, so a first save has to make it, and tests that write
// files by hand create it themselves. The members depend on their order: target is built from
// folder, and previous from target.
struct JournalReplacement : ::testing::Test {
    test::TemporaryDirectory folder;
    fs::path target = folder.path() / "engine" / "RunJournalState.json";
    fs::path previous = journalPreviousCopyURL(target);
    // Runs even when an ASSERT leaves a test early, so an injector set there cannot fail
    // replacements in a later test or be called after the locals it refers to are gone.
    void TearDown() override { setJournalReplacementFaultInjectorForTesting(nullptr); }

    // Gives the kind of the persistence error for a replacement that is expected to be refused. An
    // exception of another type is not caught and fails the test by itself.
    PersistenceKind failureOf(const Bytes& candidate)
    {
        try {
            persistAuthoritativeFile(target, candidate, decodeOk);
        } catch (const TessellariumAuthoritativeFilePersistenceError& error) {
            return error.kind();
        }
        // Reached only when nothing was thrown. The value returned afterwards just satisfies the
        // signature; the test is already marked as failed, even where rollbackFailed is the
        // expected kind.
        ADD_FAILURE() << "replacement succeeded";
        return PersistenceKind::rollbackFailed;
    }
};

// Both texts are valid journals and differ only in "n", so comparing bytes tells which of the two
// a file holds.
const std::string kOld = R"({"ok":true,"n":1})";
const std::string kNew = R"({"ok":true,"n":2})";

TEST_F(JournalReplacement, FirstSaveWritesOwnerOnlyAndLeavesNoPreviousCopy)
{
    persistAuthoritativeFile(target, bytes(kNew), decodeOk);
    EXPECT_EQ(test::readFileBytes(target), bytes(kNew));
    EXPECT_FALSE(fs::exists(previous));
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    // The mask drops the file type bits and keeps the permission bits: 0600 is read and write for
    // the owner and nothing for group or others.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(JournalReplacement, ReplacesAnExistingJournalAndRemovesThePreviousCopy)
{
    persistAuthoritativeFile(target, bytes(kOld), decodeOk);
    persistAuthoritativeFile(target, bytes(kNew), decodeOk);
    EXPECT_EQ(test::readFileBytes(target), bytes(kNew));
    EXPECT_FALSE(fs::exists(previous));
}

TEST_F(JournalReplacement, ALeftoverPreviousCopyBlocksEveryReplacement)
{
    // The state a crash between writing the new bytes and removing the previous copy leaves behind.
    persistAuthoritativeFile(target, bytes(kOld), decodeOk);
    // The save above is needed first because it creates the folder; both files are then written
    // directly, past the replacement protocol.
    test::writeFileBytes(previous, kOld);
    test::writeFileBytes(target, kNew);
    // The current file, the previous copy and the candidate are all valid journals here, so it is
    // the mere presence of a previous copy that stops the replacement. Neither file may be
    // altered, as the two together are what a later launch settles from.
    EXPECT_EQ(failureOf(bytes(R"({"ok":true,"n":3})")), PersistenceKind::interruptedReplacement);
    EXPECT_EQ(test::readFileBytes(target), bytes(kNew));
    EXPECT_EQ(test::readFileBytes(previous), bytes(kOld));
}

TEST_F(JournalReplacement, AnUnreadableJournalIsNeverReplaced)
{
    fs::create_directories(target.parent_path());
    // The text has no closing brace, so decodeOk throws while parsing. The candidate is valid,
    // which leaves the current file as the only reason for the refusal.
    test::writeFileBytes(target, "{truncated");
    EXPECT_EQ(failureOf(bytes(kNew)), PersistenceKind::existingAuthorityUnreadable);
    EXPECT_EQ(test::readFileBytes(target), bytes("{truncated"));
    EXPECT_FALSE(fs::exists(previous));
}

TEST_F(JournalReplacement, AnInvalidCandidateTouchesNothing)
{
    EXPECT_EQ(failureOf(bytes(R"({"ok":false})")), PersistenceKind::candidateUnreadable);
    // The folder itself must be absent, not just the file: the candidate is decoded before
    // anything is created on disk.
    EXPECT_FALSE(fs::exists(target.parent_path()));
}

TEST_F(JournalReplacement, TheOldBytesAreSetAsideUnderASecondNameOnlyForAnOwnerOnlyFile)
{
    struct Case {
        const char* what;
        bool writtenBySave; // else written by someone else, readable by all
        bool sameFile;      // the previous copy is the current file under a second name
    };
    const Case cases[] = {
        {"a journal this code wrote", true, true},
        {"a journal readable by others is copied owner-only", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ignored;
        fs::remove_all(target.parent_path(), ignored);
        if (c.writtenBySave) {
            persistAuthoritativeFile(target, bytes(kOld), decodeOk);
        } else {
            fs::create_directories(target.parent_path());
            test::writeFileBytes(target, kOld);
            // Permissions are set outright, so the file is readable by others whatever mode it was
            // created with.
            fs::permissions(target, fs::perms(0644), fs::perm_options::replace);
        }
        // The inode is remembered so that the previous copy can be compared with it: the same
        // number means a second name for the same file, a different one means a copy.
        struct stat before {};
        ASSERT_EQ(::stat(target.c_str(), &before), 0);
        // Looked at just before the new bytes go in: the old ones must be safe beside them by then.
        bool looked = false;
        // The injector is asked at each step. Returning true makes that step fail; returning false
        // lets it go on, so this one only observes.
        setJournalReplacementFaultInjectorForTesting([&](JournalReplacementStep s) {
            if (s != JournalReplacementStep::writeTarget)
                return false;
            // Without this flag the test would pass if the step were never reached, since the
            // expectations inside the lambda would not run.
            looked = true;
            struct stat aside {};
            EXPECT_EQ(::stat(previous.c_str(), &aside), 0);
            // A second name shares the mode of its file, so it is usable only when the current
            // file is already 0600. A 0644 file set aside that way would leave the old bytes
            // readable by others; it has to be copied into a new owner-only file instead.
            EXPECT_EQ(aside.st_ino == before.st_ino, c.sameFile);
            EXPECT_EQ(aside.st_mode & 0777, 0600u);
            EXPECT_EQ(test::readFileBytes(previous), bytes(kOld));
            return false;
        });
        persistAuthoritativeFile(target, bytes(kNew), decodeOk);
        setJournalReplacementFaultInjectorForTesting(nullptr);
        EXPECT_TRUE(looked);
        EXPECT_EQ(test::readFileBytes(target), bytes(kNew));
        EXPECT_FALSE(fs::exists(previous));
        struct stat after {};
        ASSERT_EQ(::stat(target.c_str(), &after), 0);
        // The replaced file is 0600 in both cases, so a journal that was 0644 does not hand its
        // mode on to its successor.
        EXPECT_EQ(after.st_mode & 0777, 0600u);
        // A count of 1 shows that the journal has no other name left once the replacement is done.
        EXPECT_EQ(after.st_nlink, 1u);
    }
}

// hadOldBytes decides both the setup and the outcome: with old bytes the target must hold them
// again after the failure, without them the target must not exist.
struct CrashPoint {
    const char* name;
    JournalReplacementStep step;
    bool hadOldBytes;
    // None: the step's own file-system error comes back after the old bytes were put back.
    std::optional<PersistenceKind> expected;
};

TEST_F(JournalReplacement, EveryFailurePointLeavesTheOldBytesOrNothing)
{
    // The removal case fails after the new bytes were written and verified, yet the old ones must
    // come back. A previous copy left in place would block later replacements, so the save counts
    // as done only once that copy is gone.
    const std::vector<CrashPoint> cases = {
        {"previous copy cannot be written", JournalReplacementStep::writePreviousCopy, true,
         PersistenceKind::rollbackPreparationFailed},
        {"target write fails", JournalReplacementStep::writeTarget, true, std::nullopt},
        {"read-back differs", JournalReplacementStep::readBackTarget, true,
         PersistenceKind::persistedMismatch},
        {"previous copy cannot be removed after a verified write", JournalReplacementStep::removePreviousCopy,
         true, std::nullopt},
        {"first save: read-back differs", JournalReplacementStep::readBackTarget, false,
         PersistenceKind::persistedMismatch},
        {"first save: write fails", JournalReplacementStep::writeTarget, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        // Clearing the folder makes a case without old bytes a real first save, not a replacement
        // of what the case before it left.
        fs::remove_all(target.parent_path(), ignored);
        if (c.hadOldBytes)
            persistAuthoritativeFile(target, bytes(kOld), decodeOk);
        const auto step = c.step;
        // Only the chosen step fails. The steps of the rollback are let through, so the old bytes
        // can be put back; a failing rollback has a test of its own.
        setJournalReplacementFaultInjectorForTesting([step](JournalReplacementStep s) { return s == step; });
        // The two kinds of failure are recorded apart: the protocol's own error carries a kind,
        // while a plain file-system error from a step has none and is only noted as seen.
        std::optional<PersistenceKind> thrown;
        bool fileSystemError = false;
        try {
            persistAuthoritativeFile(target, bytes(kNew), decodeOk);
        } catch (const TessellariumAuthoritativeFilePersistenceError& error) {
            thrown = error.kind();
        } catch (const fs::filesystem_error&) {
            fileSystemError = true;
        }
        // Cleared before the next case, whose first save of the old bytes would otherwise fail at
        // the same step.
        setJournalReplacementFaultInjectorForTesting(nullptr);
        if (c.expected) {
            EXPECT_EQ(thrown, c.expected);
        } else {
            EXPECT_TRUE(fileSystemError);
        }
        if (c.hadOldBytes) {
            EXPECT_EQ(test::readFileBytes(target), bytes(kOld));
        } else {
            // A first save has nothing to go back to, so bytes that were written but not confirmed
            // are removed and not left as a journal.
            EXPECT_FALSE(fs::exists(target));
        }
        // This holds for all the cases, including the one where removing the previous copy was the
        // step that failed; with a copy left behind, the next save would be refused as
        // interrupted.
        EXPECT_FALSE(fs::exists(previous));
    }
}

TEST_F(JournalReplacement, AFailedRollbackKeepsThePreviousCopyAsTheGoodCopy)
{
    persistAuthoritativeFile(target, bytes(kOld), decodeOk);
    // Two faults are needed: the read-back failure starts the rollback, and the second one stops
    // the rollback from writing the old bytes.
    setJournalReplacementFaultInjectorForTesting([](JournalReplacementStep s) {
        return s == JournalReplacementStep::readBackTarget || s == JournalReplacementStep::writeRollback;
    });
    // The rollback's failure is reported in place of the mismatch that led to it, because the
    // target can no longer be relied on. Its contents are not checked here; only the previous copy
    // is known to be good.
    EXPECT_EQ(failureOf(bytes(kNew)), PersistenceKind::rollbackFailed);
    EXPECT_EQ(test::readFileBytes(previous), bytes(kOld));
    setJournalReplacementFaultInjectorForTesting(nullptr);
    // And the journal stays blocked until someone resolves it.
    EXPECT_EQ(failureOf(bytes(kNew)), PersistenceKind::interruptedReplacement);
}

// A kill at each step of a replacement leaves the folder as it was at that step; a launch then settles
// it by the protocol's own rules: the journal holds the old or the new bytes whole, no previous copy
// stays, and the next replacement goes through.
TEST_F(JournalReplacement, ALaunchSettlesWhatAKillAtEachStepLeaves)
{
    struct Case {
        const char* name;
        JournalReplacementStep step;
        InterruptedJournalReplacement outcome;
        std::string journal;
    };
    // The injector runs before the work of its step, so each name tells what is not yet done.
    // Before the previous copy is made there is nothing to settle, hence none. Before the new
    // bytes go in, the previous copy exists and the target still holds the old journal; that
    // decodes, so the outcome is keptReplacement although the bytes kept are the old ones.
    const std::vector<Case> cases = {
        {"before the previous copy", JournalReplacementStep::writePreviousCopy, InterruptedJournalReplacement::none,
         kOld},
        {"before the new bytes", JournalReplacementStep::writeTarget, InterruptedJournalReplacement::keptReplacement,
         kOld},
        {"before the read-back", JournalReplacementStep::readBackTarget,
         InterruptedJournalReplacement::keptReplacement, kNew},
        {"before the previous copy goes", JournalReplacementStep::removePreviousCopy,
         InterruptedJournalReplacement::keptReplacement, kNew},
    };
    // Lies beside the "engine" folder and not inside it, so the recursive copy below does not copy
    // into its own source.
    const fs::path killed = folder.path() / "killed";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(target.parent_path(), ignored);
        fs::remove_all(killed, ignored);
        // Saved before the injector is set, so the folder is captured from the second replacement
        // and not from this first save.
        persistAuthoritativeFile(target, bytes(kOld), decodeOk);
        const auto step = c.step;
        // A kill is imitated by copying the folder at the chosen step and letting the real
        // replacement run to its end. The copy then stands for what a stopped process leaves,
        // without any rollback having touched it.
        setJournalReplacementFaultInjectorForTesting([&, step](JournalReplacementStep s) {
            if (s == step)
                fs::copy(target.parent_path(), killed, fs::copy_options::recursive);
            return false;
        });
        persistAuthoritativeFile(target, bytes(kNew), decodeOk);
        setJournalReplacementFaultInjectorForTesting(nullptr);
        // Shows that the step was reached. Without the copy the checks below would be looking at a
        // folder that does not exist.
        ASSERT_TRUE(fs::exists(killed));

        // The file name is kept, so that the previous copy that came along in the folder belongs
        // to this path as it did to the original.
        const fs::path relaunched = killed / target.filename();
        EXPECT_EQ(resolveInterruptedJournalReplacement(relaunched, [](const fs::path& file) {
                      decodeOk(test::readFileBytes(file));
                  }),
                  c.outcome);
        EXPECT_EQ(test::readFileBytes(relaunched), bytes(c.journal));
        EXPECT_FALSE(fs::exists(journalPreviousCopyURL(relaunched)));
        // This would be refused as interrupted if settling had left the previous copy in place, so
        // it shows that the journal is usable again.
        EXPECT_NO_THROW(persistAuthoritativeFile(relaunched, bytes(R"({"ok":true,"n":3})"), decodeOk));
    }
}

// The current file wins if it decodes, even against a previous copy that also decodes. If it is
// torn, invalid or missing, the previous copy takes its place. If that does not decode either,
// nothing is chosen: the call throws and both files stay for someone to look at.
TEST_F(JournalReplacement, ALaunchPutsThePreviousCopyBackUnlessTheNewBytesDecode)
{
    const auto decodeFile = [](const fs::path& file) { decodeOk(test::readFileBytes(file)); };
    // An empty file means that no target is written at all, which differs from a target with
    // unusable contents. The previous copy is present in each case.
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::string previousCopy;
        std::optional<InterruptedJournalReplacement> outcome; // none: refused, both kept
        std::optional<std::string> journal;
    };
    const std::vector<Case> cases = {
        {"whole new bytes", kNew, kOld, InterruptedJournalReplacement::keptReplacement, kNew},
        {"torn new bytes", std::string("{\"ok\":tr"), kOld, InterruptedJournalReplacement::restoredPreviousCopy,
         kOld},
        {"new bytes that are not a journal", std::string(R"({"ok":false})"), kOld,
         InterruptedJournalReplacement::restoredPreviousCopy, kOld},
        {"no file at all", std::nullopt, kOld, InterruptedJournalReplacement::restoredPreviousCopy, kOld},
        {"neither decodes", std::string("{"), "{", std::nullopt, std::string("{")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        fs::remove_all(target.parent_path(), ignored);
        fs::create_directories(target.parent_path());
        if (c.file)
            test::writeFileBytes(target, *c.file);
        test::writeFileBytes(previous, c.previousCopy);
        // A candidate staged by a replacement in pieces and never renamed into place.
        const fs::path staged = target.parent_path() / ("." + target.filename().string() + ".tmp-0a1b2c");
        // It holds a valid journal on purpose: a staged candidate is not a source to restore from,
        // even when the target is missing or torn and the candidate would decode.
        test::writeFileBytes(staged, kNew);
        if (c.outcome) {
            EXPECT_EQ(resolveInterruptedJournalReplacement(target, decodeFile), *c.outcome);
            EXPECT_FALSE(fs::exists(previous));
            EXPECT_NO_THROW(persistAuthoritativeFile(target, bytes(R"({"ok":true,"n":3})"), decodeOk));
        } else {
            // The refusal must leave both files byte for byte, since either may still hold
            // something worth recovering.
            EXPECT_THROW(resolveInterruptedJournalReplacement(target, decodeFile),
                         TessellariumAuthoritativeFilePersistenceError);
            EXPECT_EQ(test::readFileBytes(target), bytes(*c.journal));
            EXPECT_EQ(test::readFileBytes(previous), bytes(c.previousCopy));
        }
        // Checked after both branches: the staged candidate is cleared away even when the
        // replacement itself could not be settled.
        EXPECT_FALSE(fs::exists(staged));
    }
    // Nothing left over: nothing to do.
    fs::remove_all(target.parent_path());
    // The folder is gone as well here, so a journal that was never written is a normal case at
    // launch and not an error.
    EXPECT_EQ(resolveInterruptedJournalReplacement(target, decodeFile), InterruptedJournalReplacement::none);
}

// A valid state from which the cases below depart by one change each. The two entries lie within
// the single source root, and the only payload key they refer to, payload_1, is the only one in
// the index; adding an entry with a new key therefore means adding that key to the index too.
BackupEnginePendingSnapshotState pendingState()
{
    BackupEnginePendingSnapshotState s;
    s.capturedAt = std::chrono::sys_seconds(std::chrono::seconds(1'769'847'300));
    s.firstPendingChangeAt = s.capturedAt;
    s.lastScanFinishedAt = s.capturedAt;
    s.sourceRoots = {"/Users/a/Documents"};
    s.entries = {test::journalEntry("/Users/a/Documents", std::nullopt),
                 test::journalEntry("/Users/a/Documents/x", "payload_1")};
    s.pendingPayloadKeys = {"payload_1"};
    s.capturedRedundancySettings = {10, 30};
    return s;
}

// Checks the coding path as well as the sentence, so a case cannot pass by being refused under
// another rule. Duplicate and malformed roots are reported under "entries", not under the roots'
// own name.
TEST(PendingSnapshotState, RoundTripsAndRefusesEachRule)
{
    const auto state = pendingState();
    EXPECT_EQ(decodeBackupEnginePendingSnapshotState(encodeBackupEnginePendingSnapshotState(state)), state);
    struct Case {
        const char* name;
        std::function<void(BackupEnginePendingSnapshotState&)> mutate;
        const char* path;
        const char* sentence;
    };
    const char* roots =
        "The pending Backup journal contains invalid dates, source roots, or duplicate paths.";
    const char* index = "The pending Backup payload index does not exactly match its entry graph.";
    // Several values sit just past a limit. "/Users/a/Documents2/x" begins with the text of the
    // root "/Users/a/Documents" but is not inside it, so a plain prefix comparison would wrongly
    // let it through. The index cases cover a key too many, a key too few and a key listed twice.
    const std::vector<Case> cases = {
        {"version 3", [](auto& s) { s.version = 3; }, "version",
         "Unsupported pending Backup journal version."},
        {"root with a dot", [](auto& s) { s.sourceRoots = {"/Users/a/./Documents"}; }, "entries", roots},
        {"duplicate root", [](auto& s) { s.sourceRoots.push_back(s.sourceRoots[0]); }, "entries", roots},
        {"duplicate path", [](auto& s) { s.entries.push_back(s.entries[0]); }, "entries", roots},
        {"outside the roots",
         [](auto& s) { s.entries.push_back(test::journalEntry("/Users/a/Documents2/x", std::nullopt)); },
         "entries", "Pending Backup entries must remain inside one of the saved source roots."},
        {"unreferenced key", [](auto& s) { s.pendingPayloadKeys.push_back("payload_2"); },
         "pendingPayloadKeys", index},
        {"missing key", [](auto& s) { s.pendingPayloadKeys.clear(); }, "pendingPayloadKeys", index},
        {"duplicate key", [](auto& s) { s.pendingPayloadKeys.push_back("payload_1"); }, "pendingPayloadKeys",
         index},
        {"fill above one", [](auto& s) { s.minimumSlabFillFraction = 1.0000001; }, "minimumSlabFillFraction",
         "The pending Backup slab utilization is outside its valid range."},
        {"fill below zero", [](auto& s) { s.minimumSlabFillFraction = -0.1; }, "minimumSlabFillFraction",
         "The pending Backup slab utilization is outside its valid range."},
        {"zero shards",
         [](auto& s) {
             s.capturedRedundancySettings = {0, 0};
         },
         "capturedRedundancySettings", "The pending Backup protection shape is invalid."},
        {"total below min",
         [](auto& s) {
             // The first number is the minimum and the second the total: 10 shards cannot be
             // required out of 9.
             s.capturedRedundancySettings = {10, 9};
         },
         "capturedRedundancySettings", "The pending Backup protection shape is invalid."},
        {"provisional key ends .json.lz", [](auto& s) { s.provisionalManifestKey = "manifest_1.json.lz"; },
         "provisionalManifestKey", "The pending Backup provisional manifest key is invalid."},
        {"provisional key upper-case M", [](auto& s) { s.provisionalManifestKey = "Manifest_1.json.lzfse"; },
         "provisionalManifestKey", "The pending Backup provisional manifest key is invalid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case, so that the changes do not add up and hide which one was
        // refused.
        auto s = state;
        c.mutate(s);
        try {
            decodeBackupEnginePendingSnapshotState(encodeBackupEnginePendingSnapshotState(s));
            ADD_FAILURE() << "decoded";
        } catch (const engine::EngineDecodingError& error) {
            EXPECT_EQ(error.codingPath(), c.path);
            EXPECT_EQ(std::string(error.what()), c.sentence);
        }
    }
    // The values on the accepted side of the limits: a fill of exactly 1, one shard of one, and
    // the root "/", which contains all the absolute paths.
    auto edge = state;
    edge.sourceRoots = {"/"};
    edge.minimumSlabFillFraction = 1;
    edge.capturedRedundancySettings = {1, 1};
    edge.provisionalManifestKey = "manifest_2.json.lzfse";
    EXPECT_NO_THROW(decodeBackupEnginePendingSnapshotState(encodeBackupEnginePendingSnapshotState(edge)));
    // With no source roots the rule that entries stay inside them does not apply, so "/elsewhere"
    // is accepted. It would be refused with the roots of the base state.
    edge.sourceRoots.clear();
    edge.entries.push_back(test::journalEntry("/elsewhere", std::nullopt));
    // The part's key "z" is in the warp namespace and is not in pendingPayloadKeys, and the state
    // still decodes: the index does not have to list such a part.
    edge.entries.back().payloadParts = {{"z", 0, 3, TessellariumPayloadNamespace::warp}};
    EXPECT_NO_THROW(decodeBackupEnginePendingSnapshotState(encodeBackupEnginePendingSnapshotState(edge)));
}

// The index is checked against the entries' keys as texts whatever form a key has: the program's own
// keys are compared by their digits, any other as itself, in one order, by both the decoding and the
// check that keeps no entries.
TEST(PendingSnapshotState, TheIndexMatchesTheEntriesKeysAsTextsInEveryForm)
{
    // Builds "payload_" followed by 32 characters, 31 times 'a' and then the given one, so these
    // keys differ only in their last character.
    const auto formKey = [](char last) { return "payload_" + std::string(31, 'a') + last; };
    auto state = pendingState();
    state.entries = {test::journalEntry("/Users/a/Documents", std::nullopt)};
    const std::vector<std::string> keys = {formKey('2'), formKey('1'), "payload_" + std::string(32, 'A'),
                                           "payload_1", formKey('f')};
    for (std::size_t i = 0; i < keys.size(); ++i)
        state.entries.push_back(test::journalEntry("/Users/a/Documents/" + std::to_string(i), keys[i]));
    // A key two entries share is indexed once.
    state.entries.push_back(test::journalEntry("/Users/a/Documents/shared", formKey('1')));
    // Lists the keys in another order than the entries do, and formKey('1') once although two
    // entries use it. The match therefore depends neither on order nor on how often a key is used.
    state.pendingPayloadKeys = {formKey('f'), "payload_1", formKey('1'), "payload_" + std::string(32, 'A'),
                                formKey('2')};
    EXPECT_EQ(decodeBackupEnginePendingSnapshotState(encodeBackupEnginePendingSnapshotState(state)), state);
    EXPECT_NO_THROW(validateBackupEnginePendingSnapshotState(encodeBackupEnginePendingSnapshotState(state)));

    // The positions refer to the index above: 2 is formKey('1') and 1 is "payload_1". The
    // respelled key has the same hexadecimal digits in upper case and leaves the count at five, so
    // only a comparison of the exact text can tell that it is not the entries' key.
    const struct {
        const char* name;
        std::function<void(std::vector<BackupEnginePayloadKeyText>&)> mutate;
    } cases[] = {
        {"an unreferenced key of the form", [&](auto& index) { index.push_back(formKey('3')); }},
        {"a key of the form twice", [&](auto& index) { index.push_back(formKey('1')); }},
        {"another spelling of a key",
         [&](auto& index) { index[2] = "payload_" + std::string(31, 'A') + "1"; }},
        {"a referenced key of the form missing", [](auto& index) { index.erase(index.begin() + 2); }},
        {"a key of another form missing", [](auto& index) { index.erase(index.begin() + 1); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto changed = state;
        c.mutate(changed.pendingPayloadKeys);
        const auto bytes = encodeBackupEnginePendingSnapshotState(changed);
        // The full decoding and the check that keeps no entries are two ways through the same
        // bytes. Both must refuse with the same path and sentence, or a journal could pass one and
        // fail the other.
        for (const auto& read :
             std::vector<std::function<void()>>{[&] { decodeBackupEnginePendingSnapshotState(bytes); },
                                                [&] { validateBackupEnginePendingSnapshotState(bytes); }}) {
            try {
                read();
                ADD_FAILURE() << "accepted";
            } catch (const engine::EngineDecodingError& error) {
                EXPECT_EQ(error.codingPath(), "pendingPayloadKeys");
                EXPECT_EQ(std::string(error.what()),
                          "The pending Backup payload index does not exactly match its entry graph.");
            }
        }
    }
}

TEST(PendingSnapshotState, RejectsDatesWithFractionsOrWithoutZone)
{
    // The date is altered in the JSON because the encoder writes dates in its own form and would
    // not produce these texts.
    auto json = engine::parseEngineJSON(encodeBackupEnginePendingSnapshotState(pendingState()));
    for (const char* date : {"2026-01-31T08:15:00.5Z", "2026-01-31T08:15:00"}) {
        json["capturedAt"] = date;
        EXPECT_THROW(decodeBackupEnginePendingSnapshotState(engine::canonicalJSONBytes(json)),
                     engine::EngineDecodingError);
    }
}

TEST(RunJournal, RoundTripsAndRefusesUnsafeState)
{
    BackupEngineRunJournalState s;
    s.phase = BackupEngineRunJournalPhase::feedingRenterd;
    s.runStartedAt = std::chrono::sys_seconds(std::chrono::seconds(1'769'847'300));
    s.updatedAt = s.runStartedAt;
    s.reason = "x";
    s.sourceRoots = {"/a"};
    // The largest unsigned 64-bit value, which must survive the trip through JSON exactly. A
    // double keeps only 53 bits of precision and would round it.
    s.changedBytesUsed = 18446744073709551615ull;
    EXPECT_EQ(decodeBackupEngineRunJournalState(encodeBackupEngineRunJournalState(s)), s);
    const char* unsafe = "The Backup run journal contains unsafe or inconsistent state.";
    // Each change breaks one rule, yet all are reported under "phase" with one sentence, so a
    // failure here is told apart only by the case name. A reason made of whitespace counts as
    // blank, and a start one second after the last update is already too late.
    const std::vector<std::pair<const char*, std::function<void(BackupEngineRunJournalState&)>>> cases = {
        {"blank reason", [](auto& j) { j.reason = " \n\t"; }},
        {"late start", [](auto& j) { j.runStartedAt = j.updatedAt + std::chrono::seconds(1); }},
        {"backslash manifest key", [](auto& j) { j.manifestKey = "manifest_a\\b.json.lzfse"; }},
        {"short manifest key", [](auto& j) { j.manifestKey = "manifest_a.json.lz"; }},
        {"negative pending count", [](auto& j) { j.pendingPayloadKeyCount = -1; }},
        {"negative files", [](auto& j) { j.queuedFileCount = -1; }},
        {"duplicate root",
         [](auto& j) {
             j.sourceRoots = {"/a", "/a"};
         }},
    };
    for (const auto& [name, mutate] : cases) {
        SCOPED_TRACE(name);
        auto j = s;
        mutate(j);
        try {
            decodeBackupEngineRunJournalState(encodeBackupEngineRunJournalState(j));
            ADD_FAILURE();
        } catch (const engine::EngineDecodingError& error) {
            EXPECT_EQ(error.codingPath(), "phase");
            EXPECT_STREQ(error.what(), unsafe);
        }
    }
    auto json = engine::parseEngineJSON(encodeBackupEngineRunJournalState(s));
    // The version has its own sentence and must be refused with it, not with the general one for
    // unsafe state.
    json["version"] = 1;
    EXPECT_THROW(
        {
            try {
                decodeBackupEngineRunJournalState(engine::canonicalJSONBytes(json));
            } catch (const engine::EngineDecodingError& error) {
                // The sentence is checked inside and the error thrown on, so that EXPECT_THROW
                // still sees it and fails if nothing was thrown.
                EXPECT_STREQ(error.what(), "Unsupported Backup run-journal version.");
                throw;
            }
        },
        engine::EngineDecodingError);
    // The version is made valid again, so the phase is the only thing left to refuse. Its capital
    // letter makes it an unknown name.
    json["version"] = 2;
    json["phase"] = "Finalized";
    EXPECT_THROW(decodeBackupEngineRunJournalState(engine::canonicalJSONBytes(json)),
                 engine::EngineDecodingError);
}

// A valid journal with a complete plan. References have the form "namespace|key", and "backup|a"
// ties the fields together: it is selected, has a replacement in the same namespace and has its
// original shape recorded. A change to one of these fields usually needs the others to follow.
BackupEngineCompactionJournalState compactionJournal()
{
    BackupEngineCompactionJournalState s;
    s.startedAt = std::chrono::sys_seconds(std::chrono::seconds(1'769'847'300));
    s.updatedAt = s.startedAt;
    s.selectedBackupPayloadKeys = {"backup|a"};
    s.selectedPayloadBytes = 10;
    // 128 characters is the longest transaction accepted; the table below refuses 129.
    s.transactionID = std::string(128, 'a');
    s.replacementObjectKeysByOriginalReference = std::map<std::string, std::string>{{"backup|a", "backup|b"}};
    s.originalRedundancyByObjectReference =
        std::map<std::string, RenterdUploadRedundancySettings>{{"backup|a", {10, 30}}};
    s.recoveryCheckpointRedundancySettings = RenterdUploadRedundancySettings{10, 30};
    s.preActivationRecoveryGeneration = 7;
    return s;
}

TEST(CompactionJournal, ValidationTable)
{
    const auto valid = compactionJournal();
    EXPECT_NO_THROW(valid.validate());
    {
        // The smallest sound shapes, an absent generation and a sound manifest plan all pass.
        auto edges = valid;
        (*edges.originalRedundancyByObjectReference)["warp|z"] = {1, 1};
        edges.recoveryCheckpointRedundancySettings = RenterdUploadRedundancySettings{1, 1};
        // An absent generation is allowed, while a generation of 0 is refused in the table below.
        edges.preActivationRecoveryGeneration.reset();
        edges.transactionID = "A-z_09";
        // The plan may change the key but not the namespace: both sides are in warp here.
        edges.candidateManifestKeysByActiveReference =
            std::map<std::string, std::string>{{"warp|manifest_1", "warp|_tessellarium/compaction/t/m"}};
        EXPECT_NO_THROW(edges.validate());
    }
    EXPECT_EQ(decodeBackupEngineCompactionJournalState(encodeBackupEngineCompactionJournalState(valid)),
              valid);
    // Only the generation from before activation is set, so the set holds 7 and nothing for the
    // missing one.
    EXPECT_EQ(valid.referencedRecoveryGenerations(), std::set<std::int64_t>{7});
    // Three sentences recur in the table: this one for version, dates, generations and duplicates,
    // the next for a plan that is missing or has a malformed reference or transaction, and the
    // last for a replacement that is not an acceptable counterpart of its original.
    const std::string v =
        "The saved storage-optimization journal has an unsupported version or inconsistent state.";
    const std::string plan =
        "The current storage-optimization journal is missing its immutable replacement plan.";
    const std::string rep = "The storage-optimization replacement plan contains an unsafe object reference.";
    // Each case starts from the valid journal and breaks one rule. In the case with a NUL the
    // length 10 is given explicitly: "backup|" is 7 characters, then come a, NUL and b. Without
    // the length the string would end at the NUL and become "backup|a", a valid key, so the case
    // would test nothing.
    const std::vector<
        std::tuple<const char*, std::function<void(BackupEngineCompactionJournalState&)>, std::string>>
        cases = {
            {"version 2", [](auto& s) { s.version = 2; }, v},
            {"generation 0", [](auto& s) { s.preActivationRecoveryGeneration = 0; }, v},
            {"no bar", [](auto& s) { s.selectedBackupPayloadKeys = {"a"}; }, plan},
            {"three parts", [](auto& s) { s.selectedBackupPayloadKeys = {"backup|a|b"}; }, plan},
            {"capital namespace", [](auto& s) { s.selectedBackupPayloadKeys = {"Backup|a"}; }, plan},
            {"long transaction", [](auto& s) { s.transactionID = std::string(129, 'a'); }, plan},
            {"dotted transaction", [](auto& s) { s.transactionID = "a.b"; }, plan},
            {"same key",
             [](auto& s) { (*s.replacementObjectKeysByOriginalReference)["backup|a"] = "backup|a"; }, rep},
            {"namespace change",
             [](auto& s) { (*s.replacementObjectKeysByOriginalReference)["backup|a"] = "warp|b"; }, rep},
            {"bad shape",
             [](auto& s) {
                 (*s.originalRedundancyByObjectReference)["backup|a"] = {0, 1};
             },
             "The storage-optimization journal contains an unsafe object shape."},
            {"bad recovery shape",
             [](auto& s) {
                 // Three shards required out of two in total. The recovery shape has its own
                 // sentence, apart from the one for the original objects' shapes.
                 s.recoveryCheckpointRedundancySettings = RenterdUploadRedundancySettings{3, 2};
             },
             "The storage-optimization recovery shape is invalid."},
            {"updated before started", [](auto& s) { s.updatedAt = s.startedAt - std::chrono::seconds(1); }, v},
            {"duplicate selected key", [](auto& s) { s.selectedBackupPayloadKeys = {"backup|a", "backup|a"}; }, v},
            {"duplicate rewritten key",
             [](auto& s) { s.rewrittenBackupPayloadKeys = {"backup|b", "backup|b"}; }, v},
            {"post generation 0", [](auto& s) { s.postActivationRecoveryGeneration = 0; }, v},
            {"no selected bytes", [](auto& s) { s.selectedPayloadBytes.reset(); }, plan},
            {"no transaction", [](auto& s) { s.transactionID.reset(); }, plan},
            {"blank in transaction", [](auto& s) { s.transactionID = "a b"; }, plan},
            {"empty replacement plan",
             [](auto& s) { s.replacementObjectKeysByOriginalReference = std::map<std::string, std::string>{}; },
             plan},
            {"no original shapes", [](auto& s) { s.originalRedundancyByObjectReference.reset(); }, plan},
            {"no recovery shape", [](auto& s) { s.recoveryCheckpointRedundancySettings.reset(); }, plan},
            {"rewritten key without namespace", [](auto& s) { s.rewrittenBackupPayloadKeys = {"b"}; }, plan},
            {"double slash", [](auto& s) { s.selectedBackupPayloadKeys = {"backup|a//b"}; }, plan},
            {"trailing slash", [](auto& s) { s.selectedBackupPayloadKeys = {"backup|a/"}; }, plan},
            {"dot component", [](auto& s) { s.selectedBackupPayloadKeys = {"warp|a/./b"}; }, plan},
            {"dot-dot component", [](auto& s) { s.selectedBackupPayloadKeys = {"warp|../b"}; }, plan},
            {"leading slash", [](auto& s) { s.selectedBackupPayloadKeys = {"backup|/a"}; }, plan},
            {"NUL in key", [](auto& s) { s.selectedBackupPayloadKeys = {std::string("backup|a\0b", 10)}; }, plan},
            {"foreign namespace", [](auto& s) { s.selectedBackupPayloadKeys = {"zira|a"}; }, plan},
            {"unsafe replacement",
             [](auto& s) { (*s.replacementObjectKeysByOriginalReference)["backup|a"] = "backup|../b"; }, rep},
            {"manifest plan namespace change",
             [](auto& s) {
                 // Both references are well formed by themselves; only the move from backup to
                 // warp is refused.
                 s.candidateManifestKeysByActiveReference =
                     std::map<std::string, std::string>{{"backup|manifest_1", "warp|manifest_2"}};
             },
             "The storage-optimization manifest plan contains an unsafe object reference."},
            {"manifest plan same key",
             [](auto& s) {
                 // A manifest cannot be planned to replace itself under the same reference, just
                 // as a payload cannot.
                 s.candidateManifestKeysByActiveReference =
                     std::map<std::string, std::string>{{"warp|m", "warp|m"}};
             },
             "The storage-optimization manifest plan contains an unsafe object reference."},
            {"ten of five",
             [](auto& s) {
                 (*s.originalRedundancyByObjectReference)["backup|a"] = {10, 5};
             },
             "The storage-optimization journal contains an unsafe object shape."},
            {"unsafe shape reference",
             [](auto& s) {
                 (*s.originalRedundancyByObjectReference)["backup|a|b"] = {1, 1};
             },
             "The storage-optimization journal contains an unsafe object shape."},
        };
    for (const auto& [name, mutate, sentence] : cases) {
        SCOPED_TRACE(name);
        auto s = valid;
        mutate(s);
        try {
            // Called directly and not through encoding and decoding, so the error is the engine's
            // own type and not a decoding error.
            s.validate();
            ADD_FAILURE();
        } catch (const BackupEngineError& error) {
            // The error wraps the specific sentence in a fixed beginning and ending, so the table
            // needs to hold only the part that varies.
            EXPECT_EQ(error.sentence(),
                      "Storage compaction recovery failed. " + sentence + " It was preserved unchanged.");
        }
    }
}

TEST(CompactionJournal, LatestFailureIsTheLastNonBlankOfAFailedJournal)
{
    auto s = compactionJournal();
    // The text comes first and the blanks after it, so taking simply the last element would give
    // an empty description. The search has to pass over both the spaces and the empty string.
    s.failedPayloads = {"It broke.", "  ", ""};
    // The entries are already there, but the journal's phase is not failed yet, so no failure is
    // reported.
    EXPECT_FALSE(s.latestFailureDescription());
    s.phase = BackupEngineCompactionJournalPhase::failed;
    EXPECT_EQ(s.latestFailureDescription(), "It broke.");
}

TEST(MultipartJournal, ValidationTable)
{
    // Builds an upload of "/f" with the given parts. The size defaults to 200, so a case that
    // should fail for another reason has to supply parts that cover exactly 200 bytes.
    const auto build = [](std::vector<BackupEngineSnapshotPayloadPart> parts, std::int64_t size = 200) {
        return BackupEngineMultipartBuildState{"/f", size, 1, std::nullopt, std::move(parts), 0};
    };
    const std::string unsafe =
        "A multipart build contains an unsafe key, duplicate key, namespace mismatch, or "
        "non-contiguous range. The journal was preserved.";
    // Each part is a key, an offset, a length and a namespace. The first covers bytes 0 to 99 and
    // the second starts at 100, so together they fill the 200 bytes without a gap.
    EXPECT_NO_THROW(
        BackupEngineMultipartBuildJournal::validate(1, {build({{"a", 0, 100, {}}, {"b", 100, 100, {}}})}));
    // The cases keep the other rules intact where they can. In "gap" the second part starts at 101
    // with 99 bytes and still ends at 200, so only the missing byte is at fault. In "short" the
    // one part is in order but stops at 100 of 200. "Shared key" uses two different paths and
    // "same path" two different keys, which shows that both must be unique across builds and not
    // just within one.
    const std::vector<
        std::tuple<const char*, std::int64_t, std::vector<BackupEngineMultipartBuildState>, std::string>>
        cases = {
            {"version 2",
             2,
             {},
             "Unsupported multipart journal version 2. The journal was preserved without changing remote "
             "data."},
            {"gap", 1, {build({{"a", 0, 100, {}}, {"b", 101, 99, {}}})}, unsafe},
            {"short",
             1,
             {build({{"a", 0, 100, {}}})},
             "A multipart build does not cover its exact logical file size. The journal was preserved."},
            {"warp part", 1, {build({{"a", 0, 200, TessellariumPayloadNamespace::warp}})}, unsafe},
            {"shared key",
             1,
             {build({{"a", 0, 200, {}}}),
              BackupEngineMultipartBuildState{"/g", 200, 1, {}, {{"a", 0, 200, {}}}, 0}},
             unsafe},
            {"same path",
             1,
             {build({{"a", 0, 200, {}}}), build({{"b", 0, 200, {}}})},
             "A multipart build has an invalid or duplicate source path, size, or completed-part count. The "
             "journal "
             "was preserved."},
        };
    for (const auto& [name, version, builds, sentence] : cases) {
        SCOPED_TRACE(name);
        try {
            BackupEngineMultipartBuildJournal::validate(version, builds);
            ADD_FAILURE();
        } catch (const BackupEngineError& error) {
            EXPECT_EQ(error.sentence(), "Multipart upload journal failed. " + sentence);
        }
    }
    // The completed count may reach the number of parts but not pass it: with one part, 1 is
    // accepted and 2 is refused.
    auto full = build({{"a", 0, 200, {}}});
    full.completedPayloadPartCount = 1;
    EXPECT_NO_THROW(BackupEngineMultipartBuildJournal::validate(1, {full}));
    full.completedPayloadPartCount = 2;
    EXPECT_THROW(BackupEngineMultipartBuildJournal::validate(1, {full}), BackupEngineError);
}

TEST(AutomaticRetryJournal, RestoreDecisions)
{
    using Kind = BackupEngineAutomaticRetryRestoreDecision::Kind;
    // 10800 seconds is three hours after the epoch, a fixed moment, so the result does not depend
    // on the clock.
    const auto fallback =
        std::chrono::system_clock::time_point(std::chrono::sys_seconds(std::chrono::seconds(10800)));
    EXPECT_EQ(automaticRetryRestoreDecision(std::nullopt, fallback).kind, Kind::none);
    // The slot lies three hours after the fallback, so a decision that put the fallback in place
    // of the stored time would not compare equal.
    const BackupEngineAutomaticRetryJournal journal{1, fallback + std::chrono::hours(3), "Waiting."};
    const auto restored =
        automaticRetryRestoreDecision(encodeBackupEngineAutomaticRetryJournal(journal), fallback);
    EXPECT_EQ(restored.kind, Kind::restored);
    EXPECT_EQ(restored.journal, journal);
    // Two ways to be unreadable: bytes that are not JSON, and a well-formed journal whose reason
    // is blank. Neither is dropped or thrown as an error; the retry comes back at the fallback
    // time with a reason that says so.
    for (const auto& stored :
         {bytes("not json"), encodeBackupEngineAutomaticRetryJournal({1, fallback, "  "})}) {
        const auto decision = automaticRetryRestoreDecision(stored, fallback);
        EXPECT_EQ(decision.kind, Kind::recovered);
        EXPECT_EQ(decision.journal->slotStartAt, fallback);
        EXPECT_EQ(decision.journal->reason, "Recovered an unreadable retry intent with a fresh safety scan.");
    }
}

} // namespace
} // namespace tess
