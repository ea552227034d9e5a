/*
 * Follows a Recovery Lab controller from its construction until its first queued work has ended.
 * The fixture gives it an environment whose callbacks lead back into the test, then drives the
 * event loop by hand, because the seed lookup finishes only there. What the program folder holds
 * beforehand decides the outcome: nothing, archives, a leftover journal, or a plain file in its
 * place. Recovery from a journal takes a second step, since it starts only when the archive
 * services are installed.
 */
#include "engine/model/TessellariumRecoveryEncodedRecords.h"
#include "platform/base/Crypto.h"
#include "recovery-lab/TessellariumRecoveryLabController.h"
#include "recovery-lab/TessellariumRecoveryLabSeedFingerprint.h"
#include "tests/support/FileContents.h"
#include "tests/support/MemorySettings.h"
#include "tests/support/RecoveryLabControllerTestAccess.h"
#include "tests/support/RunSync.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tess {
namespace {

namespace fs = std::filesystem;

constexpr const char* kLabSeedPhrase = "abandon ability able about above absent absorb abstract absurd abuse access "
                                       "accident";

struct LabLogLine {
    std::string source;
    std::string kind;
    std::string message;
    bool operator==(const LabLogLine&) const = default;
};

class RecoveryLabConstruction : public ::testing::Test {
protected:
    test::TemporaryDirectory home;
    test::MemorySettings settings;
    std::vector<LabLogLine> log;
    // Looked up through the fixture at each read, so a test only has to replace it before calling
    // make().
    std::function<std::optional<std::string>()> readSeed = [] { return std::optional<std::string>(kLabSeedPhrase); };
    std::unique_ptr<TessellariumRecoveryLabController> lab;

    // The controller goes first and the loop is drained next, while the log, settings and folder
    // that the callbacks use still exist; members are destroyed only after this body.
    ~RecoveryLabConstruction() override
    {
        lab.reset();
        test::drainEventLoop();
    }

    fs::path program() const { return home.path() / "Tessellarium"; }
    fs::path archives() const { return program() / "RecoveryLabArchives"; }

    // Replaces an earlier controller, if there is one. The new one is built before the old is
    // destroyed, so both exist for a moment, and references taken from the old one are invalid
    // afterwards.
    TessellariumRecoveryLabController& make()
    {
        TessellariumRecoveryLabEnvironment environment;
        environment.programFolder = [this] { return std::optional<fs::path>(program()); };
        environment.readActiveWalletSeedPhrase = [this] { return readSeed(); };
        environment.appendActivityLogEntry = [this](const std::string& source, const std::string& kind,
                                                    const std::string& message) {
            log.push_back({source, kind, message});
        };
        lab = std::make_unique<TessellariumRecoveryLabController>(settings, std::move(environment));
        return *lab;
    }

    // Waits for the seed lookup and then runs whatever else is queued. The result refers into the
    // current controller, so a value needed after the next make() has to be copied.
    const TessellariumRecoveryLabLiveState& settled()
    {
        test::driveEventLoopUntil([this] { return lab->liveState.get().didFinishActiveSeedLookup; });
        test::drainEventLoop();
        return lab->liveState.get();
    }

    // Writes only the manifest. With a seed, it names a seed.txt that is never created, so tests
    // can expect the recorded path but not the file.
    void writeArchive(const std::string& name, std::int64_t createdAtSeconds, bool withSeed)
    {
        TessellariumRecoveryLabArchiveManifest manifest;
        manifest.version = 4;
        manifest.createdAt = RecoveryRecordDate(std::chrono::seconds(createdAtSeconds));
        // The manifest names its own folder; this is what later tells an original from a manifest
        // copied elsewhere.
        manifest.archivePath = (archives() / name).string();
        if (withSeed)
            manifest.archivedSeedCopyPath = (archives() / name / "seed.txt").string();
        test::writeFileBytes(archives() / name / "TessellariumRecoveryLabArchive.json",
                             encodePrettyRecoveryRecord(manifest));
    }
};

TEST_F(RecoveryLabConstruction, WithoutAJournalTheLabStaysIdleAndShowsTheActiveSeed)
{
    // Makes sure that the folder seen after construction was created by the controller.
    ASSERT_FALSE(fs::exists(program()));
    auto& controller = make();
    EXPECT_FALSE(
        TessellariumRecoveryLabControllerTestAccess::interruptedTransitionRecoveryTask(controller).isValid());
    EXPECT_TRUE(fs::is_directory(program()));
    EXPECT_EQ(controller.liveState.get().statusDescription, "Recovery Lab is idle.");
    // The loop has not run yet, so the lookup is still open and no seed is shown.
    EXPECT_FALSE(controller.liveState.get().didFinishActiveSeedLookup);

    // Begins with a default state and sets three fields. The comparison covers the whole state, so
    // any other field that construction changed would fail it.
    TessellariumRecoveryLabLiveState expected;
    expected.activeSeedExists = true;
    expected.activeSeedFingerprint = recoveryLabSeedFingerprint(kLabSeedPhrase);
    expected.didFinishActiveSeedLookup = true;
    EXPECT_EQ(settled(), expected);
    EXPECT_TRUE(log.empty());
}

TEST_F(RecoveryLabConstruction, TheShownFingerprintIsKeyedAndFollowsTheWordsOnly)
{
    make();
    // value_or returns a copy, which is needed because the controllers made below replace this
    // one.
    const auto shown = settled().activeSeedFingerprint.value_or("");
    ASSERT_EQ(shown.size(), 12u);
    EXPECT_EQ(shown.find_first_not_of("0123456789abcdef"), std::string::npos) << shown;
    // What the screen shows is no prefix of a plain hash of the seed's words, which anyone could test
    // guesses against.
    EXPECT_NE(shown, crypto::sha256Hex(crypto::bytesOf(std::string(kLabSeedPhrase))).substr(0, 12));

    struct Case {
        const char* phrase;
        bool sameSeed;
    };
    // The first phrase differs only in capitals, blanks, a line break and a tab, so it is the same
    // seed. The second changes just the last word and must give another fingerprint.
    for (const Case& c : {Case{"  ABANDON ability able about above absent absorb abstract absurd abuse\n access "
                               "\taccident ",
                               true},
                          Case{"abandon ability able about above absent absorb abstract absurd abuse access "
                               "acid",
                               false}}) {
        SCOPED_TRACE(c.phrase);
        readSeed = [&c] { return std::optional<std::string>(c.phrase); };
        make();
        // Each pass has a new controller over the same settings and folder, so a match also shows
        // that the key does not change from one controller to the next.
        EXPECT_EQ(settled().activeSeedFingerprint == std::optional<std::string>(shown), c.sameSeed);
    }
}

TEST_F(RecoveryLabConstruction, TheSeedLookupShowsAMissingOrUnreadableSeedAsNoSeed)
{
    // One reader finds no seed and the other throws. Both must end the lookup, or settled() would
    // keep waiting for it.
    const std::function<std::optional<std::string>()> readers[] = {
        [] { return std::optional<std::string>(); },
        []() -> std::optional<std::string> { throw std::runtime_error("keychain locked"); },
    };
    for (const auto& reader : readers) {
        readSeed = reader;
        make();
        const auto& state = settled();
        EXPECT_TRUE(state.didFinishActiveSeedLookup);
        EXPECT_FALSE(state.activeSeedExists);
        EXPECT_EQ(state.activeSeedFingerprint, std::nullopt);
    }
}

TEST_F(RecoveryLabConstruction, ALeftoverJournalStartsTheRecoveryOnceItsNeighboursAreInstalled)
{
    struct Case {
        const char* name;
        const char* journal;
        bool danglingLink;
    };
    // Each journal is tried as a readable file with too little in it and as a link to nothing.
    // fs::exists says false for such a link, so noticing it takes a look at the link itself.
    const Case cases[] = {
        {"consensus transition alone", "RecoveryLabConsensusTransition.json", false},
        {"setup rollback alone", "RecoveryLabArchiveTransaction.json", false},
        {"dangling link named like the consensus journal", "RecoveryLabConsensusTransition.json", true},
        {"dangling link named like the rollback journal", "RecoveryLabArchiveTransaction.json", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes the old controller away before its folder is deleted, so that it cannot act on the
        // next row's journal.
        lab.reset();
        log.clear();
        fs::remove_all(program());
        fs::create_directories(program());
        const auto journal = program() / c.journal;
        if (c.danglingLink)
            fs::create_symlink(home.path() / "nowhere.json", journal);
        else
            test::writeFileBytes(journal, "{\"version\":1}");

        // Construction only notes the pending change: the recovery acts through the saved setups'
        // neighbours, which the composition root installs right after it.
        auto& controller = make();
        EXPECT_FALSE(
            TessellariumRecoveryLabControllerTestAccess::interruptedTransitionRecoveryTask(controller)
                .isValid());
        // The one flag stands for both kinds of journal, the setup rollback included.
        EXPECT_TRUE(settled().hasPendingConsensusTransitionRecovery);
        EXPECT_TRUE(log.empty());

        // The services write into this local list, so the recovery has to end within the pass; the
        // wait and the drain below see to that.
        std::vector<std::string> gate;
        TessellariumRecoveryLabArchiveServices services;
        services.freshInstallationFreezeIsActive = [] { return false; };
        services.beginReflectedSeedRecovery = [&gate](std::string detail) { gate.push_back(detail); };
        services.finishReflectedSeedRecovery = [&gate] { gate.push_back("finished"); };
        controller.installArchiveServices(std::move(services));
        EXPECT_TRUE(TessellariumRecoveryLabControllerTestAccess::interruptedTransitionRecoveryTask(controller)
                        .isValid());
        test::driveEventLoopUntil([&] { return !controller.liveState.get().isRunning; });
        test::drainEventLoop();

        // None of these journals can be acted on: each is left exactly as it is and reported.
        const auto& state = controller.liveState.get();
        // The journal is still there, so the change stays pending and can be tried again.
        EXPECT_TRUE(state.hasPendingConsensusTransitionRecovery);
        EXPECT_EQ(state.statusDescription, "Interrupted setup recovery needs attention.");
        EXPECT_EQ(state.interruptedChangeOutcome,
                  std::string(TessellariumRecoveryLabController::kInterruptedChangeLeft));
        // Ends the test when there is no error text, because the log check below reads it.
        ASSERT_TRUE(state.lastErrorDescription.has_value());
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].kind, "error");
        EXPECT_EQ(log[0].message, "Could not recover an interrupted fresh-setup transaction safely: " +
                                      *state.lastErrorDescription);
        // The gate is taken once and released once, although the recovery failed.
        EXPECT_EQ(gate,
                  (std::vector<std::string>{"Recovering an interrupted setup transition.", "finished"}));
        if (c.danglingLink) {
            EXPECT_TRUE(fs::is_symlink(journal));
        } else {
            // Compared byte by byte, since a journal rewritten with the same meaning would no
            // longer be the evidence that was found.
            EXPECT_EQ(test::readFileBytes(journal), (std::vector<std::uint8_t>{'{', '"', 'v', 'e', 'r', 's', 'i', 'o',
                                                                                'n', '"', ':', '1', '}'}));
        }
    }
}

TEST_F(RecoveryLabConstruction, AControllerGoneBeforeItsTasksRanLeavesNoTrace)
{
    fs::create_directories(program());
    test::writeFileBytes(program() / "RecoveryLabConsensusTransition.json", "{}");
    make();
    // Destroyed before the loop has turned once. Work that construction queued must then notice
    // that its controller is gone and neither touch it nor write to the log.
    lab.reset();
    test::drainEventLoop();
    EXPECT_TRUE(log.empty());
}

TEST_F(RecoveryLabConstruction, TheArchiveSummaryCountsOnlyValidArchivesAndShowsTheNewest)
{
    // The two times lie 500 seconds apart, and the later one has to be shown as the latest.
    writeArchive("older", 1'800'000'000, false);
    writeArchive("newer", 1'800'000'500, true);
    test::writeFileBytes(archives() / "unreadable" / "TessellariumRecoveryLabArchive.json", "not json");
    // A manifest copied from another archive folder does not describe this one.
    fs::create_directories(archives() / "copy");
    // The copied manifest still names "older" as its folder, so it is not counted. With the
    // unreadable and the empty folder also left out, two of the five remain.
    fs::copy_file(archives() / "older" / "TessellariumRecoveryLabArchive.json",
                  archives() / "copy" / "TessellariumRecoveryLabArchive.json");
    fs::create_directories(archives() / "empty");
    // The write-ahead file alone, without a consensus.db beside it, is enough for the consensus to
    // count as kept.
    test::writeFileBytes(program() / "Renterd" / "consensus.db-wal", "w");

    // The comma makes the controller first and then binds the reference to its settled state.
    const auto& state = (make(), settled());
    EXPECT_EQ(state.archiveCount, 2);
    EXPECT_EQ(state.latestArchivePath, (archives() / "newer").string());
    EXPECT_EQ(state.latestArchiveCreatedAt, RecoveryRecordDate(std::chrono::seconds(1'800'000'500)));
    EXPECT_EQ(state.latestArchivedSeedPath, (archives() / "newer" / "seed.txt").string());
    EXPECT_TRUE(state.activeConsensusKept);
    EXPECT_FALSE(state.hasPendingConsensusTransitionRecovery);
}

TEST_F(RecoveryLabConstruction, WithoutAProgramFolderNothingIsCreatedOrStarted)
{
    // A file where the program folder belongs: the folder cannot be made, so there is no journal.
    test::writeFileBytes(program(), "in the way");
    auto& controller = make();
    // With no usable folder there is nothing that could hold a journal, so no recovery task may
    // exist.
    EXPECT_FALSE(
        TessellariumRecoveryLabControllerTestAccess::interruptedTransitionRecoveryTask(controller).isValid());
    const auto& state = settled();
    EXPECT_EQ(state.archiveCount, 0);
    EXPECT_EQ(state.latestArchivePath, std::nullopt);
    EXPECT_FALSE(state.activeConsensusKept);
    // The file in the way belongs to someone else as far as the controller can tell, so it must be
    // neither deleted nor replaced by a folder.
    EXPECT_TRUE(fs::is_regular_file(program()));
}

} // namespace
} // namespace tess
