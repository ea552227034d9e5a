// A package's upload matches each transfer with its queued record and each uploaded file with the
// entries it fills in (its own and its hard links'), whatever order the queue and the entries are in.

#include "core/BackupEngineError.h"
#include "core/TessellariumActivityLogStore.h"
#include "core/runtime/Cancellation.h"
#include "core/runtime/RunDetached.h"
#include "engine/controller/BackupEngineControllerPartNeeds.h"
#include "engine/publication/BackupEngineFIFOPayloadUpload.h"
#include "engine/publication/BackupEnginePayloadPreparationsAhead.h"
#include "engine/publication/BackupEngineUploadPlanning.h"
#include "engine/restore/RestoreIntegrityChecks.h"
#include "tests/engine/RunsTestSupport.h"
#include "tests/support/BackupEngineControllerTestAccess.h"
#include "tests/support/Failures.h"

#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <span>

namespace tess::test {
namespace {

namespace fs = std::filesystem;

// Stores nothing; remembers which payload went up for which file, in order, with the bytes sent.
struct RecordingUploads : BackupEnginePayloadUploadEnvironment {
    QuietUploadRetries accepting;
    std::vector<std::pair<std::string, std::string>> sent;
    std::vector<BackupEnginePayloadUploadBody> bodies;
    std::function<void(const std::string& path)> whileSending;
    // As the daemon's PUT does, says when the request is under way (where the body asks), then calls
    // onceUnderWay.
    bool saysUnderWay = false;
    std::function<void(const std::string& path)> onceUnderWay;
    bool answersOnALaterTurn = false;
    // Told the key of the transfer whose turn comes next, once the current one's request is under way.
    std::function<void(const std::string& payloadKey)> onNextTransfer;
    BackupEnginePayloadUploadRetryEnvironment& retries() override { return accepting; }
    void prepareNextTransfer(const std::string& payloadKey) override
    {
        if (onNextTransfer)
            onNextTransfer(payloadKey);
    }
    QCoro::Task<void> uploadTransfer(const BackupEngineQueuedUploadTransfer& transfer,
                                     const BackupEngineQueuedUpload& queued,
                                     BackupEnginePayloadUploadBody body, std::int64_t, std::int64_t,
                                     std::int64_t, BackupEngineUploadProgressHandler,
                                     std::stop_token) override
    {
        sent.emplace_back(queued.sourcePath.str(), transfer.payloadKey);
        bodies.push_back(body);
        if (whileSending)
            whileSending(queued.sourcePath.str());
        if (saysUnderWay && body.underWay) {
            body.underWay();
            if (onceUnderWay)
                onceUnderWay(queued.sourcePath.str());
        }
        // A turn of the event loop, as a PUT's answer takes.
        if (answersOnALaterTurn)
            co_await runDetached([] {});
    }
};

// The codec's staged files go to a folder of the test's own while it lives.
struct StagingFolder {
    fs::path path;
    explicit StagingFolder(fs::path folder) : path(std::move(folder))
    {
        TessellariumPayloadStorageCodec::setTemporaryDirectoryForTesting(path);
    }
    ~StagingFolder() { TessellariumPayloadStorageCodec::setTemporaryDirectoryForTesting(std::nullopt); }
    std::ptrdiff_t files() const
    {
        std::error_code ignored;
        return std::distance(fs::directory_iterator(path, ignored), fs::directory_iterator());
    }
};

// A text that compresses well and is too large to be prepared in memory, so it is staged in files.
std::string largeCompressibleText()
{
    std::string text;
    while (text.size() <= TessellariumPayloadStorageCodec::kInMemoryPreparationLimit)
        text += "a line of text that compresses well, number " + std::to_string(text.size()) + "\n";
    return text;
}

struct PackageUploadRecords : RunsFixture {
    fs::path source;
    RecordingUploads uploads;
    std::vector<BackupEngineWorkingEntry> entries;

    void SetUp() override
    {
        RunsFixture::SetUp();
        launch();
        source = folder.path() / "Documents";
    }

    std::string writeFile(const std::string& name, const std::string& text)
    {
        const auto file = source / name;
        std::ofstream(file, std::ios::binary) << text;
        return file.string();
    }

    void addEntry(const std::string& path, const std::string& key,
                  std::optional<std::string> hardLinkPrimary = std::nullopt)
    {
        BackupEngineWorkingEntry working;
        working.path = path;
        working.kind = BackupEngineSnapshotEntryKind::file;
        working.payloadKey = key;
        if (hardLinkPrimary) {
            working.setHardLinkIdentity(TessellariumHardLinkIdentity{3, 44});
            working.setHardLinkPrimaryPath(hardLinkPrimary);
        }
        entries.push_back(std::move(working));
    }

    // The entries afresh, with nothing sent yet: a, b and its hard link c (under b's key), then each of
    // `others` under its own key.
    void startWithLinkedEntries(const std::string& a, const std::string& b, const std::string& c,
                                const std::vector<std::pair<std::string, std::string>>& others)
    {
        entries.clear();
        uploads.sent.clear();
        addEntry(a, "payload_a");
        addEntry(b, "payload_b", b);
        addEntry(c, "payload_b", b);
        for (const auto& [path, key] : others)
            addEntry(path, key);
    }

    // The entries afresh: a.txt, b.txt and c.txt under `prefix`, each with its entry and its queued record.
    void startWithThreeSmallFiles(const std::string& prefix, std::vector<std::string>& paths,
                                  std::vector<BackupEngineQueuedUpload>& queue)
    {
        entries.clear();
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
            paths.push_back(writeFile(prefix + name, std::string("the text of ") + name));
            addEntry(paths.back(), prefix + name);
            queue.push_back(queuedUploadOfFile(paths.back(), prefix + name));
        }
    }

    static std::vector<BackupEngineQueuedUploadTransfer>
    transfersOf(const std::vector<BackupEngineQueuedUpload>& queue)
    {
        std::vector<BackupEngineQueuedUploadTransfer> transfers;
        for (const auto& record : queue)
            for (auto& transfer : queuedUploadTransfers(record))
                transfers.push_back(std::move(transfer));
        return transfers;
    }

    void upload(const std::vector<BackupEngineQueuedUpload>& queue,
                std::vector<BackupEngineQueuedUploadTransfer> transfers = {},
                BackupEnginePayloadPreparationsAhead* ahead = nullptr,
                std::optional<std::vector<std::size_t>> packageEntries = std::nullopt)
    {
        if (transfers.empty())
            transfers = transfersOf(queue);
        std::optional<std::span<const std::size_t>> given;
        if (packageEntries)
            given = std::span<const std::size_t>(*packageEntries);
        runSync(uploadQueuedPayloads(payloadUploadNeeds(*controller), uploads, std::move(transfers), queue,
                                     entries, 10, 30, {}, ahead, given));
    }
};

TEST_F(PackageUploadRecords, EachFileFillsInItsOwnEntryAndItsHardLinksWhateverTheOrder)
{
    const auto a = writeFile("a.txt", "first file");
    const auto b = writeFile("b.txt", "second file, longer");
    const auto c = (source / "c.txt").string();
    const auto d = writeFile("d.txt", "not in the package");
    addEntry(a, "payload_a");
    addEntry(b, "payload_b", b);
    addEntry(c, "payload_b", b);
    addEntry(d, "payload_d");

    // The queue lists the files in another order than the entries.
    upload({queuedUploadOfFile(b, "payload_b"), queuedUploadOfFile(a, "payload_a")});

    using Sent = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(uploads.sent, (Sent{{b, "payload_b"}, {a, "payload_a"}}));
    EXPECT_EQ(entries[0].contentChecksumSHA256, sha256HexOfFile(a));
    EXPECT_EQ(entries[1].contentChecksumSHA256, sha256HexOfFile(b));
    EXPECT_EQ(entries[2].contentChecksumSHA256, sha256HexOfFile(b));
    EXPECT_EQ(entries[2].payloadKey, "payload_b");
    EXPECT_EQ(entries[1].storedSize, 19);
    EXPECT_FALSE(entries[3].contentChecksumSHA256);
    EXPECT_EQ(entries[3].storedSize, 0);
}

// The package's entries, when the pass names them, are the only ones looked at; a list that names an
// entry the pass does not have is not trusted, and every entry is looked at instead.
TEST_F(PackageUploadRecords, TheEntriesThePassNamesForThePackageAreFilledInAsAWholeWalkFillsThem)
{
    const auto a = writeFile("a.txt", "first file");
    const auto b = writeFile("b.txt", "second file, longer");
    const auto c = (source / "c.txt").string();
    const auto d = writeFile("d.txt", "not in the package");
    struct Case {
        const char* name;
        std::optional<std::vector<std::size_t>> named;
        // Whether the hard link c, which follows b, is filled in.
        bool linkFilled;
    };
    const std::vector<Case> cases = {
        {"the package's entries and the hard link following one of them", std::vector<std::size_t>{0, 1, 2},
         true},
        // Only what is named is looked at: the pass names the hard links with their primaries.
        {"the package's entries alone", std::vector<std::size_t>{0, 1}, false},
        {"an entry the pass does not have", std::vector<std::size_t>{0, 1, 2, 7}, true},
        {"none named", std::nullopt, true},
    };
    for (const auto& c0 : cases) {
        SCOPED_TRACE(c0.name);
        startWithLinkedEntries(a, b, c, {{d, "payload_d"}});
        upload({queuedUploadOfFile(b, "payload_b"), queuedUploadOfFile(a, "payload_a")}, {}, nullptr,
               c0.named);
        EXPECT_EQ(entries[0].contentChecksumSHA256, sha256HexOfFile(a));
        EXPECT_EQ(entries[1].contentChecksumSHA256, sha256HexOfFile(b));
        EXPECT_EQ(entries[2].contentChecksumSHA256.has_value(), c0.linkFilled);
        EXPECT_FALSE(entries[3].contentChecksumSHA256);
    }
}

// A package that takes the whole queue (a large tree's last one) lists no transfers: each record's own
// go up in the records' order, made from the records in their turns, and fill in the entries as the
// listed transfers do, the segments of a split file too, whose record lets go of its texts only after
// its last one.
TEST_F(PackageUploadRecords, APackageSendingItsRecordsOwnTransfersSendsAndRecordsWhatTheirListWould)
{
    const auto a = writeFile("a.txt", "first file");
    const auto b = writeFile("b.txt", "second file, longer");
    const auto c = (source / "c.txt").string();
    const auto split = writeFile("split.bin", std::string(30, 's'));
    const auto e = writeFile("e.txt", "");
    auto splitRecord = queuedUploadOfFile(split, "payload_split");
    for (std::int64_t i = 0; i < 3; ++i) {
        BackupEngineSnapshotPayloadPart part;
        part.key = "payload_split_part_00000" + std::to_string(i + 1);
        part.offset = 10 * i;
        part.size = 10;
        splitRecord.payloadParts.push_back(part);
    }
    splitRecord.completedPayloadPartCount = 1;
    const std::vector<BackupEngineQueuedUpload> queue = {queuedUploadOfFile(b, "payload_b"), splitRecord,
                                                         queuedUploadOfFile(a, "payload_a"),
                                                         queuedUploadOfFile(e, "payload_e")};
    using Sent = std::vector<std::pair<std::string, std::string>>;
    const Sent expectedSent = {{b, "payload_b"},
                               {split, "payload_split_part_000002"},
                               {split, "payload_split_part_000003"},
                               {a, "payload_a"},
                               {e, "payload_e"}};
    std::optional<std::vector<BackupEngineWorkingEntry>> listedEntries;
    for (const bool followRecords : {false, true}) {
        SCOPED_TRACE(followRecords ? "following the records" : "listed");
        startWithLinkedEntries(a, b, c, {{e, "payload_e"}, {split, "payload_split"}});
        auto transfers = followRecords ? std::vector<BackupEngineQueuedUploadTransfer>{} : transfersOf(queue);
        runSync(uploadQueuedPayloads(payloadUploadNeeds(*controller), uploads, std::move(transfers), queue,
                                     entries, 10, 30, {}, nullptr, std::nullopt, followRecords));
        EXPECT_EQ(uploads.sent, expectedSent);
        EXPECT_EQ(entries[0].contentChecksumSHA256, sha256HexOfFile(a));
        EXPECT_EQ(entries[1].contentChecksumSHA256, sha256HexOfFile(b));
        EXPECT_EQ(entries[2].contentChecksumSHA256, sha256HexOfFile(b));
        EXPECT_EQ(entries[3].contentChecksumSHA256, sha256HexOfFile(e));
        if (listedEntries)
            EXPECT_EQ(entries, *listedEntries);
        else
            listedEntries = entries;
    }
}

TEST_F(PackageUploadRecords, APackageNamingAFileTwiceIsRefusedBeforeAnythingGoesUp)
{
    const auto a = writeFile("a.txt", "first file");
    const auto b = writeFile("b.txt", "second file");
    addEntry(a, "payload_a");
    addEntry(b, "payload_b");
    const auto text = failureTextOf<BackupEngineError>([&] {
        upload({queuedUploadOfFile(a, "payload_a"), queuedUploadOfFile(b, "payload_b"),
                queuedUploadOfFile(a, "payload_a2")});
    });
    EXPECT_NE(text.find("The upload package names " + a + " twice."), std::string::npos) << text;
    EXPECT_TRUE(uploads.sent.empty());
    EXPECT_FALSE(entries[0].contentChecksumSHA256);
}

TEST_F(PackageUploadRecords, ATransferOfAFileOutsideThePackageIsPassedOver)
{
    const auto a = writeFile("a.txt", "first file");
    const auto b = writeFile("b.txt", "second file");
    addEntry(a, "payload_a");
    addEntry(b, "payload_b");
    auto transfers = queuedUploadTransfers(queuedUploadOfFile(b, "payload_b"));
    for (auto& transfer : queuedUploadTransfers(queuedUploadOfFile(a, "payload_a")))
        transfers.push_back(std::move(transfer));

    upload({queuedUploadOfFile(a, "payload_a")}, transfers);

    using Sent = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(uploads.sent, (Sent{{a, "payload_a"}}));
    EXPECT_EQ(entries[0].contentChecksumSHA256, sha256HexOfFile(a));
    EXPECT_FALSE(entries[1].contentChecksumSHA256);
}

// Each transfer goes up as the plan made it, whether it is what its record gives or names another key
// than the record (a package's transfers are not held beside their records where they are the same),
// and the entries take the key that went up.
TEST_F(PackageUploadRecords, EachTransferGoesUpAsPlannedWhetherOrNotItIsWhatItsRecordGives)
{
    const auto a = writeFile("a.txt", "first file");
    const auto b = writeFile("b.txt", "second file");
    const auto c = writeFile("c.txt", "third file");
    addEntry(a, "payload_a");
    addEntry(b, "payload_b");
    addEntry(c, "payload_c");
    const std::vector<BackupEngineQueuedUpload> queue{queuedUploadOfFile(a, "payload_a"),
                                                      queuedUploadOfFile(b, "payload_b"),
                                                      queuedUploadOfFile(c, "payload_c")};
    auto transfers = transfersOf(queue);
    transfers[1].payloadKey = "payload_planned";

    upload(queue, transfers);

    using Sent = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(uploads.sent, (Sent{{a, "payload_a"}, {b, "payload_planned"}, {c, "payload_c"}}));
    EXPECT_EQ(entries[0].payloadKey, "payload_a");
    EXPECT_EQ(entries[1].payloadKey, "payload_planned");
    EXPECT_EQ(entries[1].contentChecksumSHA256, sha256HexOfFile(b));
    EXPECT_EQ(entries[2].payloadKey, "payload_c");
    EXPECT_EQ(entries[2].contentChecksumSHA256, sha256HexOfFile(c));
}

// The files after the one being sent are prepared ahead, from one read each, and go up from memory
// with the digest of the bytes that read saw. A file changed after its early preparation is still
// caught by the source check in its own turn, and nothing of it is recorded.
TEST_F(PackageUploadRecords, AFilePreparedAheadIsSentFromMemoryAndStillCheckedInItsOwnTurn)
{
    const auto a = writeFile("a.txt", "first file");
    const auto b = writeFile("b.txt", "second file");
    const auto c = writeFile("c.txt", "third file");
    addEntry(a, "payload_a");
    addEntry(b, "payload_b");
    addEntry(c, "payload_c");
    const auto queue = std::vector{queuedUploadOfFile(a, "payload_a"), queuedUploadOfFile(b, "payload_b"),
                                   queuedUploadOfFile(c, "payload_c")};
    uploads.whileSending = [&](const std::string& path) {
        if (path == a)
            writeFile("b.txt", "second file, changed while the first one was sent");
    };

    const auto failure = errorOf<BackupEngineError>(failureOf([&] { upload(queue); }));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), BackupEngineError::Kind::fileChangedDuringBackup);
    EXPECT_NE(std::string(failure->what()).find(b), std::string::npos) << failure->what();

    using Sent = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(uploads.sent, (Sent{{a, "payload_a"}}));
    ASSERT_TRUE(uploads.bodies.at(0).bytes);
    EXPECT_FALSE(uploads.bodies[0].file);
    EXPECT_EQ(std::string(uploads.bodies[0].bytes->begin(), uploads.bodies[0].bytes->end()), "first file");
    EXPECT_EQ(entries[0].contentChecksumSHA256, sha256HexOfFile(a));
    EXPECT_FALSE(entries[1].contentChecksumSHA256);
    EXPECT_FALSE(entries[2].contentChecksumSHA256);
}

// A package of many small files, with a larger one among them: every file goes up in its order from the
// bytes its preparation ahead read, with their digest, and each is looked at once before its PUT and
// once after (its digest needed no read of its own, so nothing came between more looks). A file changed
// after it was prepared is still caught in its own turn, and nothing of it or after it is recorded.
TEST_F(PackageUploadRecords, ManySmallFilesGoUpInOrderAndAreEachCheckedOnceBeforeAndOnceAfterTheirPut)
{
    constexpr std::size_t kFiles = 41;
    constexpr std::size_t kLarger = 17;
    constexpr std::size_t kChanged = 33;
    for (const bool changes : {false, true}) {
        SCOPED_TRACE(changes ? "a file changed after its preparation" : "unchanged");
        const std::string prefix = changes ? "changed-" : "kept-";
        std::vector<std::string> paths;
        std::vector<BackupEngineQueuedUpload> queue;
        entries.clear();
        for (std::size_t i = 0; i < kFiles; ++i) {
            std::string text = "file " + std::to_string(i) + " of the package\n";
            if (i == kLarger)
                while (text.size() < 80 * 1024)
                    text += "a line of the larger file, number " + std::to_string(text.size()) + "\n";
            paths.push_back(writeFile(prefix + std::to_string(i) + ".txt", text));
            addEntry(paths.back(), prefix + std::to_string(i));
            queue.push_back(queuedUploadOfFile(paths.back(), prefix + std::to_string(i)));
        }
        RecordingUploads recording;
        int checks = 0;
        recording.accepting.beforeSourceCheck = [&] { ++checks; };
        recording.answersOnALaterTurn = true;
        recording.whileSending = [&](const std::string& path) {
            // The changed file was prepared several turns before this one.
            if (changes && path == paths[kChanged - 1])
                writeFile(prefix + std::to_string(kChanged) + ".txt", "changed after its preparation");
        };
        const auto failure = failureOf([&] {
            runSync(uploadQueuedPayloads(payloadUploadNeeds(*controller), recording, transfersOf(queue),
                                         queue, entries, 10, 30, {}));
        });

        const std::size_t sent = changes ? kChanged : kFiles;
        ASSERT_EQ(recording.sent.size(), sent);
        for (std::size_t i = 0; i < sent; ++i) {
            SCOPED_TRACE(paths[i]);
            EXPECT_EQ(recording.sent[i].first, paths[i]);
            ASSERT_TRUE(recording.bodies[i].bytes);
            EXPECT_FALSE(recording.bodies[i].file);
            EXPECT_EQ(entries[i].contentChecksumSHA256, sha256HexOfFile(paths[i]));
        }
        if (changes) {
            const auto error = errorOf<BackupEngineError>(failure);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), BackupEngineError::Kind::fileChangedDuringBackup);
            EXPECT_NE(std::string(error->what()).find(paths[kChanged]), std::string::npos) << error->what();
            for (std::size_t i = kChanged; i < kFiles; ++i)
                EXPECT_FALSE(entries[i].contentChecksumSHA256) << paths[i];
        } else {
            EXPECT_FALSE(failure) << "the package failed";
            EXPECT_EQ(checks, static_cast<int>(2 * kFiles));
        }
    }
}

// What follows a verified file (its counts, its "Verified" line) and what announces the next one (its
// path in the live state, its "Uploading" line) wait until the next small file's PUT is under way,
// so they run while the daemon stores its body instead of between the two PUTs. They still come
// whole and in their order, before the next file's own steps: once the PUT is under way, else at the
// attempt's first wait, and when the package ends, also by a stop.
TEST_F(PackageUploadRecords, WhatFollowsAVerifiedFileWaitsForTheNextPutAndKeepsItsOrder)
{
    struct Case {
        const char* name;
        bool saysUnderWay;
        bool stopsAtSecondFile;
    };
    const Case cases[] = {
        {"a PUT that says when it is under way", true, false},
        {"a transfer that never says so", false, false},
        {"a stop while the second file goes up", false, true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prefix = std::to_string(++round) + "-";
        std::vector<std::string> paths;
        std::vector<BackupEngineQueuedUpload> queue;
        startWithThreeSmallFiles(prefix, paths, queue);
        struct Seen {
            std::int64_t files = 0;
            std::string current;
            bool operator==(const Seen&) const = default;
        };
        const auto seeNow = [&] {
            const auto& live = controller->liveState().get();
            return Seen{static_cast<std::int64_t>(live.uploadedFileCount), live.currentQueueItemPath.value_or("")};
        };
        const std::int64_t before = seeNow().files;
        std::vector<Seen> whenSent;
        std::vector<Seen> whenUnderWay;
        RecordingUploads recording;
        recording.saysUnderWay = c.saysUnderWay;
        recording.answersOnALaterTurn = true;
        recording.whileSending = [&](const std::string& path) {
            whenSent.push_back(seeNow());
            if (c.stopsAtSecondFile && path == paths[1])
                throw CancellationError();
        };
        recording.onceUnderWay = [&](const std::string&) { whenUnderWay.push_back(seeNow()); };
        // Prepared during the pause before the package, so that each file's payload is ready by its
        // turn, as a small file's is beside the PUT before it.
        BackupEnginePayloadPreparationsAhead ahead;
        ahead.start(transfersOf(queue), {});
        drainEventLoop();

        const auto failure = failureOf([&] {
            runSync(uploadQueuedPayloads(payloadUploadNeeds(*controller), recording, transfersOf(queue),
                                         queue, entries, 10, 30, {}, &ahead));
        });
        // Each PUT began with the file before it still shown and counted as not yet up; one under
        // way shows its own file and counts the one before.
        std::vector<Seen> expectedSent{{before, paths[0]}, {before, paths[0]}, {before + 1, paths[1]}};
        if (c.stopsAtSecondFile)
            expectedSent.pop_back();
        EXPECT_EQ(whenSent, expectedSent);
        if (c.saysUnderWay)
            EXPECT_EQ(whenUnderWay,
                      (std::vector<Seen>{{before, paths[0]}, {before + 1, paths[1]}, {before + 2, paths[2]}}));
        else
            EXPECT_TRUE(whenUnderWay.empty());

        // Everything came out by the end, in its order.
        const std::size_t done = c.stopsAtSecondFile ? 1 : 3;
        EXPECT_EQ(errorOf<CancellationError>(failure).has_value(), c.stopsAtSecondFile);
        EXPECT_EQ(controller->liveState().get().uploadedFileCount, before + static_cast<std::int64_t>(done));
        std::vector<std::string> said;
        const auto& logged = TessellariumActivityLogStore::shared().entries();
        for (auto entry = logged.rbegin(); entry != logged.rend(); ++entry)
            if (entry->message.find(source.string() + "/" + prefix) != std::string::npos &&
                (entry->message.starts_with("Uploading ") || entry->message.starts_with("Verified ")))
                said.push_back(entry->message);
        std::vector<std::string> expectedSaid;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (i > done)
                break;
            expectedSaid.push_back("Uploading " + paths[i] + " through renterd.");
            if (i < done)
                expectedSaid.push_back("Verified renterd upload for " + paths[i] + ".");
        }
        EXPECT_EQ(said, expectedSaid);
    }
}

// The next file's requests may be made while the current file's PUT is with the daemon, and only then:
// each file's turn is told of the file after it once its own request is under way, never before, and
// never of a file that has no turn after it. The next file itself goes only once the current one is
// recorded; when the current one fails or is stopped, nothing of the next goes.
TEST_F(PackageUploadRecords,
       TheNextFileIsMadeAheadOnlyWhileTheCurrentPutIsUnderWayAndSentOnlyOnceItIsRecorded)
{
    struct Case {
        const char* name;
        bool secondChanges;
        bool secondStops;
    };
    const Case cases[] = {
        {"every file goes up", false, false},
        {"the second file changed while it went up", true, false},
        {"a stop while the second file goes up", false, true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto prefix = "ahead-" + std::to_string(++round) + "-";
        std::vector<std::string> paths;
        std::vector<BackupEngineQueuedUpload> queue;
        startWithThreeSmallFiles(prefix, paths, queue);
        // A file outside the package between the second and the third is passed over.
        auto transfers = transfersOf(queue);
        const auto elsewhere = writeFile(prefix + "elsewhere.txt", "not in the package");
        transfers.insert(transfers.begin() + 2,
                         queuedUploadTransfers(queuedUploadOfFile(elsewhere, "outside")).front());
        std::vector<std::string> events;
        RecordingUploads recording;
        recording.saysUnderWay = true;
        recording.answersOnALaterTurn = true;
        recording.whileSending = [&](const std::string& path) {
            const auto index =
                static_cast<std::size_t>(std::find(paths.begin(), paths.end(), path) - paths.begin());
            // Every file before this one was recorded before this one went; this one was not.
            for (std::size_t i = 0; i < paths.size(); ++i)
                EXPECT_EQ(entries[i].contentChecksumSHA256.has_value(), i < index)
                    << path << " sees " << paths[i];
            events.push_back("sent " + path);
            if (index == 1 && c.secondChanges)
                writeFile(prefix + "b.txt", "changed while it went up");
            if (index == 1 && c.secondStops)
                throw CancellationError();
        };
        recording.onceUnderWay = [&](const std::string& path) { events.push_back("under way " + path); };
        recording.onNextTransfer = [&](const std::string& key) { events.push_back("next " + key); };

        const auto failure = failureOf([&] {
            runSync(uploadQueuedPayloads(payloadUploadNeeds(*controller), recording, transfers, queue,
                                         entries, 10, 30, {}));
        });
        // The next file is made as the PUT says it is under way (the stand-in notes that it said so
        // once the saying returned).
        std::vector<std::string> expected = {"sent " + paths[0], "next " + prefix + "b.txt",
                                             "under way " + paths[0], "sent " + paths[1]};
        if (!c.secondStops)
            expected.insert(expected.end(), {"next " + prefix + "c.txt", "under way " + paths[1]});
        if (!c.secondChanges && !c.secondStops)
            expected.insert(expected.end(), {"sent " + paths[2], "under way " + paths[2]});
        EXPECT_EQ(events, expected);
        if (c.secondChanges) {
            const auto error = errorOf<BackupEngineError>(failure);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->kind(), BackupEngineError::Kind::fileChangedDuringBackup);
        } else {
            EXPECT_EQ(errorOf<CancellationError>(failure).has_value(), c.secondStops);
        }
        EXPECT_EQ(entries[1].contentChecksumSHA256.has_value(), !c.secondChanges && !c.secondStops);
        EXPECT_EQ(entries[2].contentChecksumSHA256.has_value(), !c.secondChanges && !c.secondStops);
    }
}

// Whole files prepared during the pause before a package: the package takes each for its own
// transfer (a large one with its staged files and digest) and leaves the others for the next pause's
// plan, a taken file is still checked against its source in its turn, and no staged file is left
// behind, whether the package sent it or the preparation was dropped.
TEST_F(PackageUploadRecords, FilesPreparedBeforeThePackageAreTakenForTheirTransfersAndTheRestDropped)
{
    const StagingFolder staging(folder.path() / "staging");
    const auto stagedFiles = [&] { return staging.files(); };
    const auto compressible = largeCompressibleText();
    const auto a = writeFile("a.txt", "first file");
    const auto large = writeFile("large.txt", compressible);
    const auto c = writeFile("c.txt", "third file, in a later package");
    addEntry(a, "payload_a");
    addEntry(large, "payload_large");
    const auto package =
        std::vector{queuedUploadOfFile(a, "payload_a"), queuedUploadOfFile(large, "payload_large")};
    auto planned = transfersOf(package);
    planned.push_back(transfersOf({queuedUploadOfFile(c, "payload_c")}).front());

    // A dropped preparation leaves no staged file, also one that made its files before it was dropped.
    {
        BackupEnginePayloadPreparationsAhead dropped;
        dropped.start(planned, {});
        EXPECT_EQ(dropped.size(), 3u);
        drainEventLoop();
        EXPECT_GE(stagedFiles(), 1);
    }
    drainEventLoop();
    EXPECT_EQ(stagedFiles(), 0);

    BackupEnginePayloadPreparationsAhead ahead;
    ahead.start(planned, {});
    drainEventLoop();
    upload(package, {}, &ahead);
    // The file of a later package waits for the next pause's plan.
    EXPECT_EQ(ahead.size(), 1u);
    drainEventLoop();
    EXPECT_EQ(stagedFiles(), 0);
    using Sent = std::vector<std::pair<std::string, std::string>>;
    ASSERT_EQ(uploads.sent, (Sent{{a, "payload_a"}, {large, "payload_large"}}));
    ASSERT_TRUE(uploads.bodies.at(0).bytes);
    EXPECT_EQ(std::string(uploads.bodies[0].bytes->begin(), uploads.bodies[0].bytes->end()), "first file");
    ASSERT_TRUE(uploads.bodies.at(1).file);
    EXPECT_EQ(uploads.bodies[1].file->parent_path(), staging.path);
    EXPECT_EQ(entries[0].contentChecksumSHA256, sha256HexOfFile(a));
    EXPECT_EQ(entries[1].contentChecksumSHA256, sha256HexOfFile(large));
    EXPECT_EQ(entries[1].payloadEncoding, TessellariumPayloadEncoding::lzfse);

    // A file changed after its preparation is caught in its own turn, and nothing of it is recorded.
    entries.clear();
    uploads.sent.clear();
    addEntry(a, "payload_a");
    const auto changedPackage = std::vector{queuedUploadOfFile(a, "payload_a")};
    ahead.start(transfersOf(changedPackage), {});
    EXPECT_EQ(ahead.size(), 1u);
    drainEventLoop();
    writeFile("a.txt", "first file, changed after it was prepared");
    const auto failure = errorOf<BackupEngineError>(failureOf([&] { upload(changedPackage, {}, &ahead); }));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), BackupEngineError::Kind::fileChangedDuringBackup);
    EXPECT_TRUE(uploads.sent.empty());
    EXPECT_FALSE(entries[0].contentChecksumSHA256);
}

// The pause before a package prepares its first files in memory up to a count and a byte bound (a
// file that does not fit is passed over for a smaller one behind it), and one large file beside them
// from staged files: the source bytes it holds stay bounded whatever the package holds.
TEST_F(PackageUploadRecords, ThePausePreparesTheFirstFilesOfAPackageWithinItsBounds)
{
    const StagingFolder staging(folder.path() / "staging");
    constexpr std::int64_t MiB = 1024 * 1024;
    struct Case {
        const char* name;
        std::vector<std::int64_t> sizes;
        std::size_t prepared;
    };
    constexpr std::size_t count = BackupEnginePayloadPreparationsAhead::kFilesInMemory;
    const std::vector<Case> cases{
        {"many small files: the count bounds them", std::vector<std::int64_t>(count + 4, 10), count},
        {"files of 3 MiB: the bytes bound them", std::vector<std::int64_t>(20, 3 * MiB), 10},
        // Files of a megabyte or two that compress: more of them than the count once allowed.
        {"files of 1.5 MiB: the bytes bound them", std::vector<std::int64_t>(24, 3 * MiB / 2), 21},
        {"a file that does not fit leaves room for a smaller one",
         {14 * MiB, 14 * MiB, 8 * MiB, 4 * MiB, 4 * MiB},
         3},
        {"one large file beside the small ones", {17 * MiB, 20 * MiB, 10, 10, 10}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BackupEngineQueuedUpload> queue;
        for (std::size_t index = 0; index < c.sizes.size(); ++index) {
            // Sparse files: their logical sizes count, and they cost the test no disk.
            const auto file = writeFile("bounded-" + std::to_string(index) + ".bin", "");
            fs::resize_file(file, static_cast<std::uintmax_t>(c.sizes[index]));
            queue.push_back(queuedUploadOfFile(file, "payload_bounded_" + std::to_string(index)));
        }
        BackupEnginePayloadPreparationsAhead ahead;
        ahead.start(transfersOf(queue), {});
        EXPECT_EQ(ahead.size(), c.prepared);
        drainEventLoop();
    }
    drainEventLoop();
    EXPECT_EQ(staging.files(), 0);
}

// A large file behind other files of a package is prepared, with its staged files and digest, while
// the files before it go up, and its turn takes that preparation; one at a time, none for a small file.
// A large file changed after that preparation is still caught in its own turn, and no staged file is
// left behind either way.
TEST_F(PackageUploadRecords, ALargeFileLaterInAPackageIsPreparedWhileTheFilesBeforeItAreSent)
{
    const StagingFolder staging(folder.path() / "staging");
    const auto stagedFiles = [&] { return staging.files(); };
    const auto compressible = largeCompressibleText();

    for (const bool changesWhileFirstIsSent : {false, true}) {
        SCOPED_TRACE(changesWhileFirstIsSent ? "changed after its preparation" : "unchanged");
        entries.clear();
        uploads.sent.clear();
        uploads.bodies.clear();
        const auto a = writeFile("a.txt", "first file");
        const auto b = writeFile("b.txt", "second file");
        const auto large = writeFile("large.txt", compressible);
        const auto otherLarge = writeFile("other-large.txt", compressible + "and one more line\n");
        addEntry(a, "payload_a");
        addEntry(b, "payload_b");
        addEntry(large, "payload_large");
        const auto package = std::vector{queuedUploadOfFile(a, "payload_a"), queuedUploadOfFile(b, "payload_b"),
                                         queuedUploadOfFile(large, "payload_large")};
        const auto transfers = transfersOf(package);

        BackupEnginePayloadPreparationsAhead ahead;
        std::optional<std::size_t> heldWhileFirstIsSent;
        uploads.whileSending = [&](const std::string& path) {
            if (path != a)
                return;
            heldWhileFirstIsSent = ahead.size();
            // Neither a small file nor a second large one is started beside the one held.
            ahead.startLargeFile(transfers[1], {});
            ahead.startLargeFile(transfersOf({queuedUploadOfFile(otherLarge, "payload_other")}).front(), {});
            ASSERT_EQ(ahead.size(), 1u);
            // Its staged files are made while this file is being sent.
            driveEventLoopUntil([&] { return stagedFiles() >= 1; });
            if (changesWhileFirstIsSent)
                writeFile("large.txt", compressible + "changed after it was prepared\n");
        };
        using Sent = std::vector<std::pair<std::string, std::string>>;
        if (changesWhileFirstIsSent) {
            const auto failure = errorOf<BackupEngineError>(failureOf([&] { upload(package, {}, &ahead); }));
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->kind(), BackupEngineError::Kind::fileChangedDuringBackup);
            EXPECT_EQ(uploads.sent, (Sent{{a, "payload_a"}, {b, "payload_b"}}));
            EXPECT_FALSE(entries[2].contentChecksumSHA256);
        } else {
            upload(package, {}, &ahead);
            ASSERT_EQ(uploads.sent, (Sent{{a, "payload_a"}, {b, "payload_b"}, {large, "payload_large"}}));
            ASSERT_TRUE(uploads.bodies.at(2).file);
            EXPECT_EQ(uploads.bodies[2].file->parent_path(), staging.path);
            EXPECT_EQ(entries[2].contentChecksumSHA256, sha256HexOfFile(large));
            EXPECT_EQ(entries[2].payloadEncoding, TessellariumPayloadEncoding::lzfse);
        }
        EXPECT_EQ(heldWhileFirstIsSent, 1u);
        EXPECT_EQ(ahead.size(), 0u);
        drainEventLoop();
        EXPECT_EQ(stagedFiles(), 0);
    }
}

// A scan pass looks past its next package for the first large whole files still queued, so that each
// is compressed while the packages before it go up: a holder that keeps two of them finds the first two
// (a file that goes up in parts, or fits in memory, is no such file), starts each once whatever names it
// again, and no third beside them; a holder that keeps one finds the first alone.
TEST_F(PackageUploadRecords, TheLargeWholeFilesFurtherInTheQueueArePreparedAheadWithinTheirCount)
{
    const StagingFolder staging(folder.path() / "staging");
    constexpr std::int64_t MiB = 1024 * 1024;
    const auto sparseFile = [&](const std::string& name, std::int64_t size) {
        // Sparse: the logical size counts, and costs the test no disk.
        const auto file = writeFile(name, "");
        fs::resize_file(file, static_cast<std::uintmax_t>(size));
        return queuedUploadOfFile(file, "payload_" + name);
    };
    auto split = sparseFile("split.bin", 20 * MiB);
    split.payloadParts = {{"payload_split_part_000001", 0, 10 * MiB, std::nullopt},
                          {"payload_split_part_000002", 10 * MiB, 10 * MiB, std::nullopt}};
    const std::vector<BackupEngineQueuedUpload> queue{
        sparseFile("small.bin", 1 * MiB),
        sparseFile("at-the-threshold.bin", kBackupEngineMultipartThresholdBytes),
        split,
        sparseFile("first-large.bin", 17 * MiB),
        sparseFile("second-large.bin", 40 * MiB),
        sparseFile("third-large.bin", 20 * MiB),
    };
    const auto wholeOf = [&](std::size_t index) { return queuedUploadTransfers(queue[index]).front(); };
    using Transfers = std::vector<BackupEngineQueuedUploadTransfer>;

    EXPECT_EQ(BackupEnginePayloadPreparationsAhead(1).largeWholeFilesAhead(queue), (Transfers{wholeOf(3)}));
    BackupEnginePayloadPreparationsAhead ahead(2);
    const auto found = ahead.largeWholeFilesAhead(queue);
    ASSERT_EQ(found, (Transfers{wholeOf(3), wholeOf(4)}));

    for (const auto& transfer : found)
        ahead.startLargeFile(transfer, {});
    ahead.startLargeFile(wholeOf(3), {});
    ahead.startLargeFile(wholeOf(5), {});
    EXPECT_EQ(ahead.size(), 2u);

    // The pause's plan names the small file and the first large one again, with the queue's large files
    // behind it: each held preparation is kept, and the small file joins them.
    auto planned = Transfers{wholeOf(0), wholeOf(3)};
    planned.insert(planned.end(), found.begin(), found.end());
    ahead.start(planned, {});
    EXPECT_EQ(ahead.size(), 3u);
    const auto taken = ahead.take(wholeOf(4));
    ASSERT_TRUE(taken);
    EXPECT_TRUE(taken->digest());
    auto payload = taken->payload();
    const auto prepared = runSync(std::move(payload));
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->originalSize, 40 * MiB);
    prepared->removeTemporaryFiles();
    EXPECT_EQ(ahead.size(), 2u);
    ahead.drop();
    drainEventLoop();
    EXPECT_EQ(staging.files(), 0);
}

// The next package's files are prepared while the current one goes up, in their plan's order, each as
// the current package takes one of its own from the holder and leaves room within the bounds; the
// pause's plan then keeps those it names and drops the rest.
TEST_F(PackageUploadRecords, TheNextPackagesFilesArePreparedAsTheCurrentOneTakesItsOwn)
{
    std::vector<BackupEngineQueuedUpload> current;
    for (std::size_t index = 0; index < BackupEnginePayloadPreparationsAhead::kFilesInMemory; ++index)
        current.push_back(
            queuedUploadOfFile(writeFile("current-" + std::to_string(index) + ".txt", "current"),
                               "payload_current_" + std::to_string(index)));
    const auto x = writeFile("next-x.txt", "the next package's first file");
    const auto y = writeFile("next-y.txt", "the next package's second file");
    const auto next = transfersOf({queuedUploadOfFile(x, "payload_x"), queuedUploadOfFile(y, "payload_y")});
    const auto currentTransfers = transfersOf(current);

    BackupEnginePayloadPreparationsAhead ahead;
    ahead.start(currentTransfers, {});
    ahead.startAfterPackage(next, {});
    // The current package fills the bounds: nothing of the next one yet.
    EXPECT_EQ(ahead.size(), BackupEnginePayloadPreparationsAhead::kFilesInMemory);
    EXPECT_FALSE(ahead.take(next[0]));
    ASSERT_TRUE(ahead.take(currentTransfers[0]));
    EXPECT_EQ(ahead.size(), BackupEnginePayloadPreparationsAhead::kFilesInMemory);
    ASSERT_TRUE(ahead.take(currentTransfers[1]));
    EXPECT_EQ(ahead.size(), BackupEnginePayloadPreparationsAhead::kFilesInMemory);

    // The pause names the second file alone: the first is dropped, the second kept and taken whole.
    ahead.start({next[1]}, {});
    EXPECT_EQ(ahead.size(), 1u);
    EXPECT_FALSE(ahead.take(next[0]));
    const auto taken = ahead.take(next[1]);
    ASSERT_TRUE(taken);
    auto payload = taken->payload();
    const auto prepared = runSync(std::move(payload));
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->contentSHA256, sha256HexOfFile(y));
    EXPECT_EQ(ahead.size(), 0u);
    drainEventLoop();
}

// A large payload's staged files are removed on a worker once it is sent, and the package returns only
// when they are gone: whether it ends after the large file or with a later file's failure, nothing is
// left in the staging folder at the moment it returns, before any other turn of the event loop.
TEST_F(PackageUploadRecords, ASentLargeFilesStagedFilesAreGoneWhenThePackageReturnsHoweverItEnds)
{
    const StagingFolder staging(folder.path() / "staging");
    const auto compressible = largeCompressibleText();
    for (const bool laterFileFails : {false, true}) {
        SCOPED_TRACE(laterFileFails ? "a later file fails" : "every file goes up");
        entries.clear();
        uploads.sent.clear();
        uploads.bodies.clear();
        const auto large = writeFile("large.txt", compressible);
        const auto after = writeFile("after.txt", "the file after it");
        addEntry(large, "payload_large");
        addEntry(after, "payload_after");
        const auto package = std::vector{queuedUploadOfFile(large, "payload_large"),
                                         queuedUploadOfFile(after, "payload_after")};
        std::ptrdiff_t stagedWhileLargeIsSent = 0;
        uploads.whileSending = [&](const std::string& path) {
            if (path == large)
                stagedWhileLargeIsSent = staging.files();
            else if (laterFileFails)
                writeFile("after.txt", "changed while it went up");
        };
        if (laterFileFails) {
            const auto failure = errorOf<BackupEngineError>(failureOf([&] { upload(package); }));
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->kind(), BackupEngineError::Kind::fileChangedDuringBackup);
        } else {
            upload(package);
            EXPECT_EQ(entries[0].contentChecksumSHA256, sha256HexOfFile(large));
        }
        ASSERT_EQ(uploads.bodies.size(), 2u);
        ASSERT_TRUE(uploads.bodies[0].file);
        EXPECT_EQ(uploads.bodies[0].file->parent_path(), staging.path);
        EXPECT_GE(stagedWhileLargeIsSent, 1);
        EXPECT_EQ(staging.files(), 0);
    }
}

// A split file's digest is read from the turn of its first part on and held across packages, so that
// the turn of its last part, a package later, finds it read: while the first part goes up the holder
// already holds the digest of the file itself (asked again with another file, it gives the one read
// from the split file), the last part's record carries it, and the file is forgotten after that.
TEST_F(PackageUploadRecords, ASplitFilesDigestIsReadFromItsFirstPartOnAndServesItsLastPartAPackageLater)
{
    const auto split = writeFile("split.bin", std::string(3000, 's') + "the split file's end");
    auto record = queuedUploadOfFile(split, "payload_split");
    const auto half = record.size / 2;
    record.payloadParts = {{"payload_split_part_000001", 0, half, std::nullopt},
                           {"payload_split_part_000002", half, record.size - half, std::nullopt}};
    addEntry(split, "");
    BackupEngineMultipartBuildState build;
    build.sourcePath = split;
    build.size = record.size;
    build.modificationTimeNanoseconds = record.modificationTimeNanoseconds;
    build.statusChangeTimeNanoseconds = record.statusChangeTimeNanoseconds;
    build.payloadParts = record.payloadParts;
    BackupEngineControllerTestAccess::multipartBuilds(*controller).put(split, build);
    const auto parts = queuedUploadTransfers(record);
    ASSERT_EQ(parts.size(), 2u);
    const auto elsewhere = writeFile("elsewhere.bin", "another file altogether");

    BackupEnginePayloadPreparationsAhead ahead;
    std::shared_ptr<TaskHandle<std::string>> heldWhileFirstPartIsSent;
    uploads.whileSending = [&](const std::string&) {
        if (!heldWhileFirstPartIsSent)
            heldWhileFirstPartIsSent = ahead.splitFileDigest(parts[1], elsewhere, {});
    };
    upload({record}, {parts[0]}, &ahead);
    ASSERT_TRUE(heldWhileFirstPartIsSent);
    EXPECT_FALSE(entries[0].contentChecksumSHA256);
    EXPECT_EQ(runSync(heldWhileFirstPartIsSent->result()), sha256HexOfFile(split));

    upload({record}, {parts[1]}, &ahead);
    using Sent = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(uploads.sent,
              (Sent{{split, "payload_split_part_000001"}, {split, "payload_split_part_000002"}}));
    EXPECT_EQ(entries[0].contentChecksumSHA256, sha256HexOfFile(split));
    EXPECT_FALSE(BackupEngineControllerTestAccess::multipartBuilds(*controller).find(split));
    // Forgotten: the next ask reads the file it names.
    EXPECT_EQ(runSync(ahead.splitFileDigest(parts[1], elsewhere, {})->result()), sha256HexOfFile(elsewhere));
}

// The holder keeps one digest a split file, for the file as its transfers saw it: asked for the same
// file as the same transfer or another of its parts saw it, it gives the digest it holds; for the file
// with another size, modification time or status change time, or once forgotten, it reads it anew.
TEST(SplitFileDigests, TheHeldDigestServesOnlyTheFileAsItsTransfersSawIt)
{
    BackupEngineQueuedUploadTransfer seen;
    seen.sourcePath = "/data/split.bin";
    seen.expectedFileSize = 3000;
    seen.modificationTimeNanoseconds = 11;
    seen.statusChangeTimeNanoseconds = 22;
    struct Case {
        const char* name;
        std::function<void(BackupEngineQueuedUploadTransfer&)> change;
        bool forget;
        bool same;
    };
    const std::vector<Case> cases{
        {"another part of the file",
         [](auto& t) {
             t.fileOffset = 1500;
             t.payloadKey = "part_2";
         },
         false, true},
        {"another size", [](auto& t) { t.expectedFileSize = 3001; }, false, false},
        {"another modification time", [](auto& t) { t.modificationTimeNanoseconds = 12; }, false, false},
        {"another status change time", [](auto& t) { t.statusChangeTimeNanoseconds = 23; }, false, false},
        {"no status change time", [](auto& t) { t.statusChangeTimeNanoseconds.reset(); }, false, false},
        {"forgotten", [](auto&) {}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackupEnginePayloadPreparationsAhead ahead;
        const auto first = ahead.splitFileDigest(seen, "/nonexistent/split.bin", {});
        if (c.forget)
            ahead.forgetSplitFileDigest(seen.sourcePath);
        auto asked = seen;
        c.change(asked);
        const auto second = ahead.splitFileDigest(asked, "/nonexistent/split.bin", {});
        EXPECT_EQ(first == second, c.same);
        // The one held now is the one given last.
        EXPECT_EQ(ahead.splitFileDigest(asked, "/nonexistent/split.bin", {}), second);
        drainEventLoop();
    }
}

} // namespace
} // namespace tess::test
