/*
 * Checks two validators: one for the manifest of a saved setup archive, one for the setup rollback
 * journal. Both tests are tables. A row starts from a fresh valid record, applies its change, runs
 * the validator and compares the failure's whole sentence, with "no failure" standing for
 * acceptance. The folders under /lab are not created here, so the verdicts have to come from the
 * text of the paths.
 */
#include "core/BackupEngineError.h"
#include "engine/model/TessellariumRecoveryLabArchiveValidation.h"
#include "tests/support/Failures.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace tess {
namespace {

// Baseline that passes the rules, returned by value so a row can spoil its own copy. Optional
// fields are filled in too, which lets one row show that leaving them out is accepted.
TessellariumRecoveryLabArchiveManifest validArchiveManifest()
{
    TessellariumRecoveryLabArchiveManifest manifest;
    manifest.version = 4;
    manifest.createdAt = RecoveryRecordDate(std::chrono::seconds(1'800'000'000));
    manifest.archivePath = "/lab/RecoveryLabArchives/one";
    manifest.archivedSeedCopyPath = "/lab/RecoveryLabArchives/one/seed.txt";
    // The path lists must not share an entry. archivedConsensusPaths stays empty here, and the
    // "path in two lists" row puts the moved /lab/BackupEngine into it to break that rule.
    manifest.keptConsensusPaths = {"/lab/Renterd/consensus.db"};
    manifest.movedPaths = {"/lab/BackupEngine"};
    manifest.archivedUserDefaultsKeys = {"A", "B"};
    manifest.archivedEffectiveTPHastings = "1200";
    return manifest;
}

TEST(RecoveryLabArchiveValidation, EachRuleRefusesWithItsOwnSentence)
{
    // One sentence covers version, date and path, so for these refusals the row's name printed on
    // failure is what tells the cases apart.
    const std::string place = "Recovery Lab archive failed. The saved setup archive has an unsupported version, "
                              "date, or archive path.";
    const std::string seed = "Recovery Lab archive failed. The saved setup seed path is outside its archive.";
    const std::string state = "Recovery Lab archive failed. The saved setup archive contains ambiguous or unsafe "
                              "recorded state.";
    const std::string balance = "Recovery Lab archive failed. The saved setup historical balance observation is "
                                "invalid.";
    using Manifest = TessellariumRecoveryLabArchiveManifest;
    struct Case {
        const char* name;
        std::function<void(Manifest&)> change;
        std::string expected;
    };
    // The path rows aim at shortcuts a checker might take. "/lab/RecoveryLabArchives/one-seed"
    // begins with the archive's own text, so a plain prefix comparison would let it in, and
    // "one/../x" lies inside by text but resolves to a sibling of the archive. The archive folder
    // itself does not count as a seed path inside it.
    const Case cases[] = {
        {"valid", [](Manifest&) {}, "no failure"},
        {"no seed copy, no balance", [](Manifest& m) { m.archivedSeedCopyPath.reset(); m.archivedEffectiveTPHastings.reset(); }, "no failure"},
        {"version 3", [](Manifest& m) { m.version = 3; }, place},
        {"another archive's folder", [](Manifest& m) { m.archivePath = "/lab/RecoveryLabArchives/two"; }, place},
        {"not canonical", [](Manifest& m) { m.archivePath = "/lab/RecoveryLabArchives/./one"; }, place},
        {"nested below the root", [](Manifest& m) { m.archivePath = "/lab/RecoveryLabArchives/one/inner"; }, place},
        {"seed beside the archive", [](Manifest& m) { m.archivedSeedCopyPath = "/lab/RecoveryLabArchives/one-seed"; }, seed},
        {"seed is the archive", [](Manifest& m) { m.archivedSeedCopyPath = "/lab/RecoveryLabArchives/one"; }, seed},
        {"seed escapes with ..", [](Manifest& m) { m.archivedSeedCopyPath = "/lab/RecoveryLabArchives/one/../x"; }, seed},
        {"path in two lists", [](Manifest& m) { m.archivedConsensusPaths = {"/lab/BackupEngine"}; }, state},
        {"relative moved path", [](Manifest& m) { m.movedPaths = {"lab/x"}; }, state},
        {"repeated key", [](Manifest& m) { m.archivedUserDefaultsKeys = {"A", "A"}; }, state},
        {"empty key", [](Manifest& m) { m.archivedUserDefaultsKeys = {""}; }, state},
        {"empty balance", [](Manifest& m) { m.archivedEffectiveTPHastings = ""; }, balance},
        {"signed balance", [](Manifest& m) { m.archivedEffectiveTPHastings = "-5"; }, balance},
    };
    for (const auto& c : cases) {
        auto manifest = validArchiveManifest();
        c.change(manifest);
        EXPECT_EQ(test::failureTextOf<BackupEngineError>([&] {
                      // The expected folder is passed with a trailing slash while the manifest
                      // records none. The "valid" row passes, so the two spellings must compare as
                      // the same folder.
                      validateSavedSetupArchiveManifest(manifest, "/lab/RecoveryLabArchives/one/",
                                                        "/lab/RecoveryLabArchives");
                  }),
                  c.expected)
            << c.name;
    }
}

TEST(RecoveryLabArchiveValidation, ARollbackJournalNamesOnlySetupsDirectlyInsideTheArchivesRoot)
{
    const std::string place =
        "Recovery Lab transaction failed. The setup rollback journal has an unsupported "
        "version, date, or archive path.";
    const std::string selected =
        "Recovery Lab transaction failed. The selected setup path in the rollback journal is "
        "unsafe or ambiguous.";
    using Journal = TessellariumRecoveryLabArchiveTransactionJournal;
    struct Case {
        const char* name;
        std::function<void(Journal&)> change;
        std::string expected;
    };
    // Here the recorded rollback path may not end in a slash, though the root handed to the
    // validator does. "/lab/RecoveryLabArchives/../b" resolves to /lab/b, outside the root, and
    // naming the rollback archive as the selected setup is refused because the two roles need
    // different folders.
    const Case cases[] = {
        {"valid", [](Journal&) {}, "no failure"},
        {"no selected setup", [](Journal& j) { j.selectedArchivePath.reset(); }, "no failure"},
        {"version 2", [](Journal& j) { j.version = 2; }, place},
        {"rollback archive nested deeper",
         [](Journal& j) { j.rollbackArchivePath = "/lab/RecoveryLabArchives/a/b"; }, place},
        {"rollback archive with a trailing slash",
         [](Journal& j) { j.rollbackArchivePath = "/lab/RecoveryLabArchives/a/"; }, place},
        {"selected setup is the rollback archive",
         [](Journal& j) { j.selectedArchivePath = j.rollbackArchivePath; }, selected},
        {"selected setup outside the root", [](Journal& j) { j.selectedArchivePath = "/lab/Elsewhere/b"; },
         selected},
        {"selected setup escapes with ..",
         [](Journal& j) { j.selectedArchivePath = "/lab/RecoveryLabArchives/../b"; }, selected},
    };
    for (const auto& c : cases) {
        // The journal is built anew for each row, so one row's change cannot reach the next.
        Journal journal;
        journal.version = 1;
        journal.createdAt = RecoveryRecordDate(std::chrono::seconds(1'800'000'000));
        journal.rollbackArchivePath = "/lab/RecoveryLabArchives/a";
        journal.selectedArchivePath = "/lab/RecoveryLabArchives/b";
        c.change(journal);
        EXPECT_EQ(test::failureTextOf<BackupEngineError>(
                      [&] { validateSetupRollbackJournal(journal, "/lab/RecoveryLabArchives/"); }),
                  c.expected)
            << c.name;
    }
}

} // namespace
} // namespace tess
