// Object transfer's Zira uploads, recovery reads and waits against the local daemon: the packing switch
// around a tiny upload, the warp flush verification, the records a recovery checkpoint keeps, the
// database copy, and the durable commit wait on a packed slab the daemon holds back.

#include "core/runtime/Cancellation.h"
#include "core/BackupEngineError.h"
#include "renterd/RenterdServiceError.h"
#include "renterd/objects/RenterdDatabaseFiles.h"
#include "tests/renterd-e2e/ObjectTransferFixture.h"
#include "tests/support/Failures.h"
#include "tests/support/PacedVirtualTime.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <unistd.h>

using namespace tess;
using Kind = RenterdServiceError::Kind;
using Json = nlohmann::json;

namespace {

// Tests match this as a prefix, because the text after the colon is the daemon's own reason and
// changes from case to case.
constexpr const char* kRestoreFailure = "Failed to restore renterd upload packing after a temporary direct upload: ";

// Every test here starts from a fresh SetUp with both buckets ready. The tests drive the transfer
// through its coroutines with runSync, steer the daemon by failing chosen routes or through its
// test endpoints, and then check three sides: the returned value or error, the captured log, and
// what the daemon itself reports.
struct RecoveryAgainstLocalDaemon : test::ObjectTransferFixture {
    void SetUp() override
    {
        ObjectTransferFixture::SetUp();
        daemon->prepareForUploads();
        // The Zira uploads land in this second bucket, so it needs the same preparation as the one
        // the backup uploads use.
        daemon->prepareForUploads("tessellarium-warped");
        settleContractCapacityVerification();
    }

    // Asks the daemon each time and not the service, so a test sees the setting that is really in
    // force even when the service believes a restore went through.
    bool packingEnabled() { return daemon->getJson("/api/bus/settings/upload")["packing"]["enabled"].get<bool>(); }

    // Returns the matches in log order. An entry counts only if it begins with the prefix; the
    // same text further inside a message is passed over.
    std::vector<std::string> messagesStartingWith(const std::string& prefix) const
    {
        std::vector<std::string> found;
        for (const auto& entry : log)
            if (entry.message.starts_with(prefix))
                found.push_back(entry.message);
        return found;
    }

    std::filesystem::path writeFile(const std::string& name, const std::string& bytes)
    {
        const auto file = root.path() / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement, and
        // the caller can hand the path to an upload at once. Binary mode keeps the size equal to
        // the number of bytes passed in.
        std::ofstream(file, std::ios::binary) << bytes;
        return file;
    }

    // Prefix and bucket go into the URL as they are, so pass only text that needs no escaping. A
    // reply without an object array gives an empty list, which is what the tests that look for
    // left-over helper objects expect.
    std::vector<std::string> bucketKeysUnder(const std::string& prefix, const std::string& bucket)
    {
        const auto listed = daemon->getJson("/api/bus/objects/" + prefix + "?bucket=" + bucket);
        std::vector<std::string> keys;
        if (listed.contains("objects") && listed["objects"].is_array())
            for (const auto& object : listed["objects"])
                keys.push_back(object["key"].get<std::string>());
        return keys;
    }

    // A tiny immediate upload whose operation first sees packing off, then arms `during` on the daemon.
    std::exception_ptr tinyUpload(const std::function<void()>& during, bool operationFails,
                                  std::optional<RenterdObjectMetadata>* result = nullptr, bool* sawPackingOff = nullptr)
    {
        auto& transfer = service->objectTransfer();
        // failureOf hands back the exception, or null when nothing was thrown, so EXPECT_FALSE on
        // the result of tinyUpload means that the upload succeeded.
        return test::failureOf([&] {
            // The operation is a coroutine lambda that captures by reference. That holds because
            // runSync does not return before the coroutine has ended, so the lambda and the locals
            // it uses are still alive.
            auto record = test::runSync(transfer.withTemporaryWarpUploadPacking(
                false, RenterdUploadRedundancySettings{2, 3}, [&]() -> QCoro::Task<RenterdObjectMetadata> {
                    if (sawPackingOff)
                        *sawPackingOff = !packingEnabled();
                    // By now the request that switched packing off has gone through. A refusal
                    // armed here on the settings route therefore hits the restore that follows,
                    // not the switch-off.
                    if (during)
                        during();
                    // Thrown after the hook and before the upload, so the restore runs for an
                    // operation that has stored nothing.
                    if (operationFails)
                        throw RenterdServiceError::plain(Kind::invalidResponse);
                    co_return co_await transfer.uploadWarpDataObject("tiny manifest", "manifests/tiny");
                }));
            // Reached only when nothing was thrown; after a failure the caller's optional keeps
            // the value it had.
            if (result)
                *result = record;
        });
    }
};

} // namespace

TEST_F(RecoveryAgainstLocalDaemon, ATinyImmediateUploadRunsWithPackingOffAndPutsItBack)
{
    std::optional<RenterdObjectMetadata> record;
    bool sawPackingOff = false;
    // An empty hook leaves the daemon undisturbed, so this run shows the plain path: off, upload,
    // on again.
    EXPECT_FALSE(tinyUpload({}, false, &record, &sawPackingOff));
    EXPECT_TRUE(sawPackingOff);
    ASSERT_TRUE(record);
    // "tiny manifest" is 13 bytes long: 4 + 1 + 8.
    EXPECT_EQ(record->size, 13);
    EXPECT_TRUE(packingEnabled());
    // Besides the daemon's setting, the transfer's own note of the temporary override has to be
    // gone, or it would outlive the upload it was made for.
    EXPECT_FALSE(service->objectTransfer().temporaryWarpUploadPackingOverride());
    EXPECT_TRUE(messagesStartingWith(kRestoreFailure).empty());
}

TEST_F(RecoveryAgainstLocalDaemon, AStoredTinyObjectStaysASuccessWhenPackingCannotBePutBack)
{
    // Both restores are refused: the object is stored, so its record comes back and the failure is logged.
    std::optional<RenterdObjectMetadata> record;
    // Two refusals, because a restore after a successful upload is tried a second time. With one,
    // the second attempt gets through, as the later half of this test shows.
    const auto refuseRestores = [&] { daemon->failRoute("PUT", "/api/bus/settings/upload", 500, "settings locked", 2); };
    EXPECT_FALSE(tinyUpload(refuseRestores, false, &record));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->key, "manifests/tiny");
    const auto logged = messagesStartingWith(kRestoreFailure);
    // Two refused attempts still give a single log entry, and it carries the daemon's text.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("settings locked"), std::string::npos) << logged[0];

    // One refused restore and a second that goes through: a success with nothing logged.
    log.clear();
    const auto refuseOnce = [&] { daemon->failRoute("PUT", "/api/bus/settings/upload", 500, "settings locked", 1); };
    // Emptied so that the check below can't pass on the record of the first run.
    record.reset();
    EXPECT_FALSE(tinyUpload(refuseOnce, false, &record));
    EXPECT_TRUE(record);
    // Packing ends up on although the run before this one had both of its restores refused.
    EXPECT_TRUE(packingEnabled());
    EXPECT_EQ(messagesStartingWith(kRestoreFailure), std::vector<std::string>{});
}

TEST_F(RecoveryAgainstLocalDaemon, AFailedTinyUploadKeepsItsErrorAndTheRestoreIsTriedOnce)
{
    // Armed with two refusals like the successful case, so that the number left over tells how
    // many restores were attempted.
    const auto refuseRestores = [&] { daemon->failRoute("PUT", "/api/bus/settings/upload", 500, "settings locked", 2); };
    const auto failure = tinyUpload(refuseRestores, true);
    const auto error = test::errorOf<RenterdServiceError>(failure);
    ASSERT_TRUE(error);
    // The caller gets the operation's own error, not the refused restore's; the restore failure
    // shows up in the log alone.
    EXPECT_TRUE(error->is(Kind::invalidResponse));
    EXPECT_EQ(messagesStartingWith(kRestoreFailure).size(), 1u);
    EXPECT_EQ(daemon->armedRouteHooks(), 1); // the second refusal was never asked for

    // A refused restore while the internet policy suspends the daemon is not logged.
    daemon->del("/api/test/routes");
    log.clear();
    // Set from inside the operation, when packing is already off, so the suspension falls on the
    // restore and not on the switch-off.
    const auto suspend = [&] { service->isNetworkSuspendedByInternetPolicy.set(true); };
    EXPECT_TRUE(tinyUpload(suspend, true));
    // Lifted before the log is checked, so that the suspension does not reach beyond the one
    // upload it is meant for.
    service->isNetworkSuspendedByInternetPolicy.set(false);
    EXPECT_TRUE(messagesStartingWith(kRestoreFailure).empty());
}

TEST_F(RecoveryAgainstLocalDaemon, ARefusedSwitchOffRunsNoUploadAndRestoresNothing)
{
    // Armed before the call, so this refusal falls on the switch-off itself. In tinyUpload the
    // hook comes later and leaves that request alone.
    daemon->failRoute("PUT", "/api/bus/settings/upload", 500, "settings locked", 1);
    bool ran = false;
    const auto failure = test::failureOf([&] {
        test::runSync(service->objectTransfer().withTemporaryWarpUploadPacking(
            false, std::nullopt, [&]() -> QCoro::Task<RenterdObjectMetadata> {
                // Set as the first act of the operation, so it would show even a run that failed
                // straight afterwards.
                ran = true;
                co_return RenterdObjectMetadata{};
            }));
    });
    EXPECT_TRUE(failure);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(messagesStartingWith(kRestoreFailure).empty());
}

TEST_F(RecoveryAgainstLocalDaemon, ZiraFilesAndDataGoUpInOnePutAndAreReadBack)
{
    auto& transfer = service->objectTransfer();
    const auto file = writeFile("payload.bin", std::string(70000, 'z'));
    // The key comes back without its outer slashes but with the blank and the question mark
    // intact. Both must be escaped in the request, since a bare question mark would start the
    // query and cut the key short.
    const auto fromFile = test::runSync(transfer.uploadWarpPayload(file, "/payloads/a b?.bin/", 70000));
    EXPECT_EQ(fromFile.key, "payloads/a b?.bin");
    EXPECT_EQ(fromFile.size, 70000);
    // Looks in the Zira bucket by name, which also shows that the upload did not go to the backup
    // bucket.
    EXPECT_TRUE(daemonHasObject("payloads/a b?.bin", "tessellarium-warped"));

    const auto fromData = test::runSync(transfer.uploadWarpDataObject("manifest bytes", "manifests/m"));
    // "manifest bytes" is 14 bytes long: 8 + 1 + 5.
    EXPECT_EQ(fromData.size, 14);

    // Only 200 leads to the read-back; another success status fails without text.
    daemon->failRoute("PUT", "/api/worker/object/manifests/n", 201, "created", 1);
    const auto failure = test::failureOf([&] { test::runSync(transfer.uploadWarpDataObject("x", "manifests/n")); });
    const auto error = test::errorOf<RenterdServiceError>(failure);
    ASSERT_TRUE(error);
    // The error keeps the unexpected status, while the body "created" is not passed on as error
    // text.
    EXPECT_EQ(error->statusCode(), 201);
    EXPECT_FALSE(error->responseText());
}

TEST_F(RecoveryAgainstLocalDaemon, AWarpFlushIsVerifiedAndAPayloadOfTheWrongSizeFailsIt)
{
    auto& transfer = service->objectTransfer();
    test::runSync(transfer.uploadWarpObject(std::string(3000, 'p'), "payloads/p1", {2, 3}));
    test::runSync(transfer.uploadWarpObject(std::string(500, 'm'), "manifests/m1", {2, 3}));
    // The two objects hold 3000 and 500 bytes, far too little to fill a slab, so they would stay
    // in the daemon's buffers without includeIncomplete.
    ASSERT_EQ(daemon->post("/api/test/slabbuffers/flush", Json{{"includeIncomplete", true}})->status, 200);

    // Keys with outer slashes are accepted here, and the call below passes the same keys without
    // them; both have to find the same objects.
    test::runSync(transfer.verifyWarpInternalFlush({{"/payloads/p1", 3000}}, "manifests/m1/", 600));

    // An unfinished upload elsewhere in the bucket makes the first look unclean: the figures returned
    // are read afresh from the daemon, never an empty snapshot.
    ASSERT_EQ(daemon->post("/api/bus/multipart/create", Json{{"bucket", "tessellarium-warped"},
                                                              {"key", "other/open"},
                                                              {"mimeType", "application/octet-stream"}})
                  ->status,
              200);
    const auto refreshed =
        test::runSync(transfer.verifyWarpInternalFlush({{"payloads/p1", 3000}}, "manifests/m1", 600));
    // Figures above zero can't come from a default snapshot, so these two checks prove the fresh
    // read.
    EXPECT_GT(refreshed.goodContractCount, 0);
    EXPECT_GT(refreshed.warpBucketUploadedBytesUsed, 0u);

    // One byte less than the stored 3000 is enough: the sizes must match exactly, and merely
    // finding the key does not pass.
    const auto failure = test::failureOf(
        [&] { test::runSync(transfer.verifyWarpInternalFlush({{"payloads/p1", 2999}}, "manifests/m1", 600)); });
    const auto error = test::errorOf<RenterdServiceError>(failure);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is(Kind::warpDataDidNotReachNetwork));
    // Checked after the failed verification, so it covers that path as well as the two that
    // passed: none of them may leave a helper object in the bucket.
    EXPECT_TRUE(bucketKeysUnder("__tessellarium_warp_internal/", "tessellarium-warped").empty());
}

TEST_F(RecoveryAgainstLocalDaemon, ObjectRecordsAreReadAndImportedUnderTheGivenKey)
{
    auto& transfer = service->objectTransfer();
    test::runSync(transfer.uploadBackupObject("record body", "snapshots/r1", {2, 3}));

    // The record comes back as raw JSON text and is parsed here only to check it; the import
    // further down sends that same text on. "record body" makes 11 bytes.
    const auto record = test::runSync(transfer.fetchObjectMetadata("/snapshots/r1/", "tessellarium"));
    ASSERT_TRUE(record);
    EXPECT_EQ(Json::parse(*record)["size"], 11);
    EXPECT_TRUE(test::runSync(transfer.fetchPinnedObject("snapshots/r1", "tessellarium")));
    // A missing object is an empty result and not an error, for both kinds of read, so callers
    // must test the optional before using it.
    EXPECT_FALSE(test::runSync(transfer.fetchObjectMetadata("snapshots/missing", "tessellarium")));
    EXPECT_FALSE(test::runSync(transfer.fetchPinnedObject("snapshots/missing", "tessellarium")));

    // The record goes back in under another key: the daemon then reads it there.
    test::runSync(transfer.putBusObjectRecord(*record, "imported/r1 copy", "tessellarium", configuration, password()));
    const auto imported = test::runSync(transfer.fetchObjectMetadata("imported/r1 copy", "tessellarium"));
    ASSERT_TRUE(imported);
    EXPECT_EQ(Json::parse(*imported)["size"], 11);

    // Not an object: refused before anything is sent. Under the freeze: refused too.
    const auto array = test::failureOf([&] {
        test::runSync(transfer.putBusObjectRecord("[1]", "imported/x", "tessellarium", configuration, password()));
    });
    // "[1]" is valid JSON, so it is the check for an object that turns it down and not the parser.
    EXPECT_TRUE(test::errorOf<RenterdServiceError>(array)->is(Kind::invalidResponse));
    freeze = true;
    EXPECT_EQ(test::failureTextOf<RenterdServiceError>([&] {
                  test::runSync(
                      transfer.putBusObjectRecord(*record, "imported/y", "tessellarium", configuration, password()));
              }),
              "Fresh Installation owner freeze rejected a generic Ziz3 Oreve mutation request.");
    freeze = false;
    // The refusal text alone would not show that nothing was sent, so the daemon is asked whether
    // the key exists.
    EXPECT_FALSE(daemonHasObject("imported/y"));
}

TEST_F(RecoveryAgainstLocalDaemon, TheDatabaseCopyIsCheckedReadAndRemoved)
{
    auto& transfer = service->objectTransfer();
    test::runSync(transfer.uploadBackupObject("exported", "snapshots/e1", {2, 3}));
    ASSERT_EQ(daemon->post("/api/test/slabbuffers/flush", Json{{"includeIncomplete", true}})->status, 200);
    const auto directory = recoveryBootstrapDirectory(configuration);
    std::filesystem::create_directories(directory);
    // The stale file has the shape of an export's temporary name, renterd- followed by a UUID and
    // .sqlite. The cleanup goes by that shape, which is why notes.txt in the same directory has to
    // survive it.
    const auto stale = directory / "renterd-0a1b2c3d-0000-4000-8000-00000000abcd.sqlite";
    std::ofstream(stale) << "left by a crash";
    const auto foreign = directory / "notes.txt";
    std::ofstream(foreign) << "not ours";

    const auto bytes = test::runSync(transfer.exportRecoverySQLiteBackup());
    // An SQLite file starts with 16 bytes, 15 characters and a NUL. The explicit length keeps the
    // NUL in the expected string; built from the literal alone, it would stop at 15 and not
    // compare equal.
    EXPECT_EQ(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
    EXPECT_EQ(messagesStartingWith("Reconciled 1 stale recovery-bootstrap SQLite temporary file(s) before export.").size(),
              1u);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        left.push_back(entry.path().filename().string());
    // Both the planted stale file and the export's own temporary copy are gone, and the foreign
    // file is still there.
    EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});

    // Handed back open, the copy's name is gone at once and the descriptor reads the same database.
    const auto opened = test::runSync(transfer.exportRecoverySQLiteBackupDescriptor());
    // On POSIX systems an unlinked file stays readable through an open descriptor, so the data
    // lives until this one is closed, and no crash can leave the copy lying in the directory.
    ASSERT_TRUE(opened.valid());
    left.clear();
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
    std::string header(16, '\0');
    // pread takes its own offset, so this reads the start of the file wherever the descriptor's
    // position stands.
    ASSERT_EQ(::pread(opened.get(), header.data(), header.size(), 0), 16);
    EXPECT_EQ(header, std::string("SQLite format 3\0", 16));

    // Under the owner freeze the daemon is not asked for a copy without a Fresh Installation's permit.
    freeze = true;
    // Both exports are tried, since each is an entry point of its own and has to turn the freeze
    // into the same refusal.
    EXPECT_EQ(test::failureTextOf<RenterdServiceError>([&] { test::runSync(transfer.exportRecoverySQLiteBackup()); }),
              "Fresh Installation owner freeze rejected a generic Ziz3 Oreve mutation request.");
    EXPECT_EQ(test::failureTextOf<RenterdServiceError>(
                  [&] { test::runSync(transfer.exportRecoverySQLiteBackupDescriptor()); }),
              "Fresh Installation owner freeze rejected a generic Ziz3 Oreve mutation request.");
    freeze = false;

    // A daemon that answers but writes nothing: the export fails and leaves nothing behind.
    log.clear();
    daemon->failRoute("POST", "/api/bus/system/sqlite3/backup", 200, "", 1);
    // A 200 alone is not taken as proof of a copy. The hook answers in place of the daemon's
    // handler, so no file appears and the export has to notice that itself.
    EXPECT_EQ(test::failureTextOf<RenterdServiceError>([&] { test::runSync(transfer.exportRecoverySQLiteBackup()); }),
              "renterd did not write the requested SQLite recovery backup.");
    // No cleanup message either: the exports above left no temporary file that this one could have
    // found.
    EXPECT_TRUE(messagesStartingWith("Reconciled").empty());
    left.clear();
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        left.push_back(entry.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
}

TEST_F(RecoveryAgainstLocalDaemon, TheStoppedDaemonsDatabaseLosesOneObjectAndItsAccountsAreMarked)
{
    auto& transfer = service->objectTransfer();
    // The quotes in this key would end an SQL string literal early, and the OR part could then
    // match other rows. The purge has to treat all of it as plain text and leave keys/kept alone.
    const std::string quoted = "keys/it's' OR '1'='1";
    test::runSync(transfer.uploadBackupObject("kept", "keys/kept", {2, 3}));
    test::runSync(transfer.uploadBackupObject("gone", quoted, {2, 3}));
    // From here on the test and the code it calls work on the database file directly, so the
    // daemon must have let go of it first.
    daemon.reset();

    const auto database = renterdMetadataDatabaseFile(configuration);
    // The query must give a single integer; stoll throws on empty output, so a query that returns
    // nothing can't pass for zero.
    const auto count = [&](const std::string& sql) {
        return std::stoll(test::runSync(runSQLite3(database, sql)));
    };
    ASSERT_EQ(count("SELECT COUNT(*) FROM objects WHERE object_id LIKE '/keys/%';"), 2);
    // The daemon keeps a key behind one slash; a record of its own behind two is another object.
    test::runSync(runSQLite3(database,
                             "INSERT INTO objects (created_at, db_bucket_id, object_id, key, health, size) "
                             "SELECT created_at, db_bucket_id, '/' || object_id, key, health, size "
                             "FROM objects WHERE object_id = '/keys/kept';"));
    test::runSync(transfer.purgeObjectFromDatabase(quoted, "tessellarium", configuration));
    // Of the two objects only keys/kept is left. Its copy behind two slashes is not counted,
    // because '/keys/%' wants a k right after the first slash.
    EXPECT_EQ(count("SELECT COUNT(*) FROM objects WHERE object_id LIKE '/keys/%';"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM objects WHERE object_id = '/keys/kept';"), 1);
    test::runSync(transfer.purgeObjectFromDatabase("keys/kept", "tessellarium", configuration));
    EXPECT_EQ(count("SELECT COUNT(*) FROM objects WHERE object_id = '/keys/kept';"), 0);
    // Purging keys/kept removes the row with exactly one slash in front. A purge that matched more
    // loosely would have taken this one too.
    EXPECT_EQ(count("SELECT COUNT(*) FROM objects WHERE object_id = '//keys/kept';"), 1);

    // Worker and migrator accounts are marked; other owners and accounts already marked are left alone.
    test::runSync(runSQLite3(database, "DELETE FROM ephemeral_accounts;"));
    std::string rows;
    const std::vector<std::pair<std::string, int>> accounts = {{"worker", 0}, {"worker", 0}, {"worker", 0},
                                                               {"migrator", 0}, {"autopilot", 0}, {"bus", 0},
                                                               {"worker", 1}};
    // Each account gets its own one-byte id, x'00' to x'06'. The index fills the second hex digit,
    // so this form works for up to ten accounts.
    for (std::size_t i = 0; i < accounts.size(); ++i)
        rows += "INSERT INTO ephemeral_accounts (account_id, host, owner, requires_sync) VALUES (x'0" +
                std::to_string(i) + "', x'00', '" + accounts[i].first + "', " + std::to_string(accounts[i].second) +
                ");";
    test::runSync(runSQLite3(database, rows));
    // Three workers and one migrator are newly marked, which makes 4. With the worker that was
    // marked from the start, 5 rows carry the flag, while autopilot and bus stay at 0.
    EXPECT_EQ(test::runSync(markEphemeralAccountsForResync(configuration)), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ephemeral_accounts WHERE requires_sync = 1;"), 5);
    // The result counts rows changed by this call and not rows that are marked, so a repeat gives
    // 0 and does no harm.
    EXPECT_EQ(test::runSync(markEphemeralAccountsForResync(configuration)), 0);

    std::filesystem::remove(database);
    EXPECT_EQ(test::failureTextOf<RenterdServiceError>(
                  [&] { test::runSync(markEphemeralAccountsForResync(configuration)); }),
              "Tessellarium could not find renterd's db.sqlite file while preparing account resync recovery.");
}

TEST_F(RecoveryAgainstLocalDaemon, BackupBucketUsageIsNoneWithoutADaemonAndRecordsNothing)
{
    test::runSync(service->objectTransfer().uploadBackupObject(std::string(10000, 'u'), "snapshots/u", {2, 3}));
    const auto usage = test::runSync(service->objectTransfer().backupBucketUsage());
    ASSERT_TRUE(usage);
    // 10000 bytes are far less than a slab and nothing has flushed them, so they are still counted
    // as buffered.
    EXPECT_GT(usage->bufferedBytes, 0);
    daemon.reset();
    // An unreachable daemon gives an empty result here, not an exception, and the check below
    // makes sure it does not surface as the service's last error.
    EXPECT_FALSE(test::runSync(service->objectTransfer().backupBucketUsage()));
    EXPECT_FALSE(service->liveState.get().lastErrorDescription);
}

TEST_F(RecoveryAgainstLocalDaemon, AHeldCompletedSlabIsFlushedWhileTheCommitWaitNudgesAndNoHelperIsLeft)
{
    // The commit waits run on virtual time while the daemon moves slabs on the wall clock; paced
    // time keeps the waits' deadlines from passing before the daemon has had time to act.
    test::PacedVirtualTime time;
    auto& transfer = service->objectTransfer();
    ASSERT_EQ(daemon->post("/api/test/slabbuffers", Json{{"hold", true}})->status, 200);
    // Just under one slab of 2 x 4 MiB: a complete buffer the daemon keeps on its disk.
    test::runSync(transfer.uploadBackupObject(std::string((8u << 20) - 100, 's'), "snapshots/held", {2, 3}));
    const auto buffers = daemon->getJson("/api/bus/slabbuffers");
    // One complete buffer is the precondition for the rest: with an unfinished one, the wait would
    // have other work to do than waking the completed-slab flush.
    ASSERT_EQ(buffers.size(), 1u);
    ASSERT_TRUE(buffers[0]["complete"].get<bool>());

    // The first nudge of the completed-slab flush is where the daemon lets the slab go.
    bool flushed = false;
    auto wait = [&] {
        test::runSync(transfer.waitForDurableNetworkCommit({"snapshots/held"}, "tessellarium",
                                                           "__tessellarium_internal/flush_", 900, std::nullopt));
    };
    onLogMessage = [&](const std::string& message) {
        if (!flushed && message.starts_with("Waking renterd's completed packed-slab worker")) {
            // Set before the request, so that a matching message logged in the meantime can't
            // start a second flush. The empty body is enough, as the slab is already complete.
            flushed = true;
            daemon->post("/api/test/slabbuffers/flush", Json::object());
        }
    };
    EXPECT_FALSE(test::failureOf(wait));
    // Without this check the test could pass with the slab released some other way; it ties the
    // success to the nudge.
    EXPECT_TRUE(flushed);
    EXPECT_TRUE(bucketKeysUnder("__tessellarium_internal/", "tessellarium").empty());
    // The depth has to be back at zero after a wait that succeeded, and the next test asks the
    // same after waits that failed.
    EXPECT_EQ(transfer.durableNetworkCommitWaitDepth(), 0);
}

TEST_F(RecoveryAgainstLocalDaemon, ASlabHeldPastTheDeadlineEndsTheWaitAndOnlyTheGraceCheckCanSaveIt)
{
    auto& transfer = service->objectTransfer();
    ASSERT_EQ(daemon->post("/api/test/slabbuffers", Json{{"hold", true}})->status, 200);
    test::runSync(transfer.uploadBackupObject(std::string((8u << 20) - 100, 'c'), "snapshots/full", {2, 3}));

    // The daemon keeps the completed slab through every flush and recovery: the wait gives up with the
    // buffered bytes, and none of its helper objects is left in the bucket.
    const auto failure = test::failureOf([&] {
        test::runSync(transfer.waitForDurableNetworkCommit({"snapshots/full"}, "tessellarium",
                                                           "__tessellarium_internal/flush_", 120, std::nullopt));
    });
    const auto error = test::errorOf<RenterdServiceError>(failure);
    // Tells a wait that ended without failing from one that failed with a different type of error.
    ASSERT_TRUE(error) << (failure ? "other error" : "no failure");
    EXPECT_TRUE(error->is(Kind::bufferedBackupDataDidNotReachNetwork)) << error->what();
    EXPECT_TRUE(bucketKeysUnder("__tessellarium_internal/", "tessellarium").empty());
    EXPECT_EQ(transfer.durableNetworkCommitWaitDepth(), 0);

    // The last nudge at the deadline finds the data on the network after all: the wait succeeds. Only
    // the deadline matters here (the wait above has shown what a long stall does), so a shorter wait
    // gets there with a quarter of the daemon's looks.
    int graceChecks = 0;
    // The hook stands in for the last check at the deadline. It is a coroutine lambda that uses
    // its captures while it runs, so replace it only between waits, as this test does.
    transfer.durableUploadTimeoutGraceCheckHook =
        [&](std::string, RenterdLaunchConfiguration, std::string,
            std::stop_token) -> QCoro::Task<std::optional<RenterdNetworkUsageAndSpendingSnapshot>> {
        ++graceChecks;
        daemon->post("/api/test/slabbuffers/flush", Json{{"includeIncomplete", true}});
        co_return RenterdNetworkUsageAndSpendingSnapshot{};
    };
    EXPECT_FALSE(test::failureOf([&] {
        test::runSync(transfer.waitForDurableNetworkCommit(
            {"snapshots/full"}, "tessellarium", "__tessellarium_internal/flush_", 30, std::nullopt));
    }));
    // One call for the whole wait: the check belongs to the deadline and is not part of the
    // regular polling.
    EXPECT_EQ(graceChecks, 1);
    EXPECT_TRUE(bucketKeysUnder("__tessellarium_internal/", "tessellarium").empty());

    // A last look that finds the bucket quiet while the required object is still only in the daemon's
    // buffers is no commit: the wait fails rather than let its caller publish what is not stored.
    test::runSync(transfer.uploadBackupObject(std::string((8u << 20) - 100, 'd'), "snapshots/still-local", {2, 3}));
    // Returns the same snapshot as the hook before but flushes nothing. The different outcomes
    // show that the snapshot alone does not end the wait in success.
    transfer.durableUploadTimeoutGraceCheckHook =
        [&](std::string, RenterdLaunchConfiguration, std::string,
            std::stop_token) -> QCoro::Task<std::optional<RenterdNetworkUsageAndSpendingSnapshot>> {
        ++graceChecks;
        co_return RenterdNetworkUsageAndSpendingSnapshot{};
    };
    const auto quietButLocal = test::errorOf<RenterdServiceError>(test::failureOf([&] {
        test::runSync(transfer.waitForDurableNetworkCommit(
            {"snapshots/still-local"}, "tessellarium", "__tessellarium_internal/flush_", 30, std::nullopt));
    }));
    ASSERT_TRUE(quietButLocal);
    EXPECT_TRUE(quietButLocal->is(Kind::bufferedBackupDataDidNotReachNetwork)) << quietButLocal->what();
    // The counter runs on from the earlier wait, so 2 means one more call and not two for this
    // wait.
    EXPECT_EQ(graceChecks, 2);
    EXPECT_EQ(transfer.durableNetworkCommitWaitDepth(), 0);
}

TEST_F(RecoveryAgainstLocalDaemon, TheShortAccountRepairResetsDriftAndTheExpiredPricesRestartWakesTheAutopilot)
{
    auto& transfer = service->objectTransfer();
    ASSERT_EQ(daemon->post("/api/test/accounts", Json{{"requiresSync", true}})->status, 200);
    const auto accounts = daemon->getJson("/api/worker/accounts");
    // With no accounts the loop below would check nothing and still pass.
    ASSERT_FALSE(accounts.empty());
    test::runSync(transfer.recoverUploadAccountsForRetry());
    // The number in the message must match the accounts read beforehand, so every one of them has
    // to be counted as reset.
    EXPECT_EQ(messagesStartingWith("Reset worker account drift for " + std::to_string(accounts.size()) +
                                   " active renterd account(s) before retrying packed uploads.")
                  .size(),
              1u);
    for (const auto& account : daemon->getJson("/api/worker/accounts"))
        EXPECT_FALSE(account.value("requiresSync", true)) << account.dump();

    // Suspended by the internet policy: nothing is reset or recorded.
    log.clear();
    ASSERT_EQ(daemon->post("/api/test/accounts", Json{{"requiresSync", true}})->status, 200);
    service->isNetworkSuspendedByInternetPolicy.set(true);
    test::runSync(transfer.recoverUploadAccountsForRetry());
    // Lifted before the restart below, which is meant to run under normal conditions.
    service->isNetworkSuspendedByInternetPolicy.set(false);
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(service->liveState.get().lastErrorDescription);

    test::runSync(transfer.restartWorkerAfterExpiredHostPrices());
    EXPECT_EQ(durableRestarts, 1);
    EXPECT_EQ(messagesStartingWith("Restarting the Ziz3 Oreve worker after hosts rejected expired prices").size(), 1u);
    EXPECT_FALSE(service->liveState.get().lastErrorDescription);
}

TEST_F(RecoveryAgainstLocalDaemon, TheCampaignSealRefusesWithoutItsFenceAndConfirmsOnlyTheCampaignsSettings)
{
    auto& transfer = service->objectTransfer();
    // Gives an empty optional when the check passes or fails with another type of error, so each
    // caller asserts the result before reading it.
    const auto sealFailure = [&](std::int64_t shards) {
        return test::errorOf<BackupEngineError>(
            test::failureOf([&] { test::runSync(transfer.verifyCampaignCheckpointCreationReadiness(shards)); }));
    };
    freeze = true;
    auto refused = sealFailure(2);
    ASSERT_TRUE(refused);
    // The freeze reports a stage title of its own, which tells this refusal apart from those of
    // the campaign fence below.
    EXPECT_EQ(refused->stageTitle(), "Fresh Installation owner freeze");
    freeze = false;
    // Without the test hooks, an armed campaign and the exclusive operation: the entry fence refuses,
    // before any request.
    transfer.campaignFenceStateHook = [] { return RenterdObjectTransfer::CampaignFenceState{true, false, false, true}; };
    // Zero shards would be a bad argument, yet it gets the same refusal as 2: the fence is checked
    // before the shard count is looked at.
    for (const std::int64_t shards : {2, 0}) {
        refused = sealFailure(shards);
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->stageTitle(), "Campaign cleanup recovery seal");
        EXPECT_EQ(refused->message(), "Existing-capacity creation is unavailable without the exact suspended campaign "
                                      "fence and exclusive operation ownership.")
            << shards;
    }

    // The confirmation: the object's size read back, then packing off with the captured redundancy.
    ASSERT_EQ(daemon->put("/api/bus/settings/upload",
                          Json{{"packing", {{"enabled", false}, {"slabBufferMaxSizeSoft", 4294967296LL}}},
                               {"redundancy", {{"minShards", 2}, {"totalShards", 3}}}})
                  ->status,
              200);
    // Stored straight through the worker and not by the transfer, so that the confirmation is
    // tested on its own. "sealed" is 6 bytes, the size passed below.
    ASSERT_EQ(daemon->putBytes("/api/worker/object/checkpoints/c1?bucket=tessellarium", "sealed")->status, 200);
    const auto confirmed = test::runSync(transfer.confirmCampaignCleanupRecoveryCheckpointUpload("/checkpoints/c1/", 6, 2, 3));
    EXPECT_EQ(confirmed.key, "checkpoints/c1");
    // The size is right and only the total differs, 4 against the daemon's 3, so the error has to
    // come from the settings check.
    const auto mismatch = test::errorOf<RenterdServiceError>(test::failureOf([&] {
        test::runSync(transfer.confirmCampaignCleanupRecoveryCheckpointUpload("checkpoints/c1", 6, 2, 4));
    }));
    ASSERT_TRUE(mismatch);
    EXPECT_TRUE(mismatch->is(Kind::uploadPackingStateDidNotApply));
    // The reverse case: the redundancy matches, but 7 is one more than the stored 6 bytes. The
    // error kind differs, so a caller can tell the two apart.
    const auto wrongSize = test::errorOf<RenterdServiceError>(test::failureOf([&] {
        test::runSync(transfer.confirmCampaignCleanupRecoveryCheckpointUpload("checkpoints/c1", 7, 2, 3));
    }));
    ASSERT_TRUE(wrongSize);
    EXPECT_TRUE(wrongSize->is(Kind::invalidResponse));
}

TEST_F(RecoveryAgainstLocalDaemon, TheCampaignCheckpointIsStoredOnlyInsideTheFenceOnTheSettingsItFound)
{
    auto& transfer = service->objectTransfer();
    // Stays set until the end of the test, so it covers each of the calls below; the test before
    // this one does not set it.
    test::ScopedEnvironmentVariable hooks("TESSELLARIUM_ENABLE_MCP", "1");
    const std::string bytes = "campaign checkpoint";
    const auto settingsBody = [](bool packing, int minShards, int totalShards) {
        return Json{{"packing", {{"enabled", packing}, {"slabBufferMaxSizeSoft", 4294967296LL}}},
                    {"redundancy", {{"minShards", minShards}, {"totalShards", totalShards}}}};
    };
    const auto refusal = [&] {
        return test::errorOf<BackupEngineError>(test::failureOf([&] {
            test::runSync(transfer.uploadCampaignCleanupRecoveryCheckpoint("/checkpoints/c2/", bytes, 2, 3));
        }));
    };
    // Reads the daemon's status for the key, so 404 shows that a refused upload stored nothing.
    const auto stored = [&] { return daemon->get("/api/worker/object/checkpoints/c2?bucket=tessellarium")->status; };
    const std::string fenceLost = "The suspended campaign authorization was lost before recovery-bundle upload.";
    const std::string settingsWrong = "Existing-capacity upload requires autopilot and packing already disabled with "
                                      "exact captured redundancy; the campaign seal will not mutate global settings.";

    // The service's own collaborators know no armed campaign: refused before any request.
    gate.activeKind = TessellariumOperationKind::storageMaintenance;
    auto refused = refusal();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->stageTitle(), "Campaign cleanup recovery seal");
    EXPECT_EQ(refused->message(), fenceLost);

    freeze = true;
    // The campaign is still unarmed here, so both reasons to refuse apply. The freeze is the one
    // reported, which means it is checked first.
    refused = refusal();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->stageTitle(), "Fresh Installation owner freeze");
    EXPECT_EQ(refused->message(), "Uploading the campaign cleanup recovery checkpoint is unavailable while the exact "
                                  "Fresh Installation transaction preserves owner state.");
    freeze = false;

    // An armed campaign that does not hold the exclusive operation is no fence either.
    transfer.campaignFenceStateHook = [] { return RenterdObjectTransfer::CampaignFenceState{true, false, false, true}; };
    gate.activeKind = TessellariumOperationKind::idle;
    refused = refusal();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message(), fenceLost);
    // Put back, so that from here on the fence holds and the refusals below can only come from the
    // daemon's settings.
    gate.activeKind = TessellariumOperationKind::storageMaintenance;

    // Inside the fence the daemon must already run the campaign's settings; the seal changes none.
    struct Case {
        const char* name;
        bool autopilot;
        Json upload;
    };
    // Each case departs from the accepted state, autopilot off, packing off and redundancy 2 of 3,
    // in a single point. A refusal can therefore be traced to that point.
    const std::vector<Case> wrong = {
        {"autopilot on", true, settingsBody(false, 2, 3)},
        {"packing on", false, settingsBody(true, 2, 3)},
        {"other total shards", false, settingsBody(false, 2, 4)},
        {"other minimum shards", false, settingsBody(false, 1, 3)},
    };
    for (const auto& c : wrong) {
        SCOPED_TRACE(c.name);
        // Both settings are written in every round, because a case would otherwise inherit the
        // wrong value of the one before it.
        ASSERT_EQ(daemon->put("/api/bus/autopilot", Json{{"enabled", c.autopilot}})->status, 200);
        ASSERT_EQ(daemon->put("/api/bus/settings/upload", c.upload)->status, 200);
        refused = refusal();
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->stageTitle(), "Campaign cleanup recovery seal");
        EXPECT_EQ(refused->message(), settingsWrong);
        // The daemon must still hold the values the case put there: the seal reports wrong
        // settings and does not correct them.
        EXPECT_EQ(daemon->getJson("/api/bus/settings/upload")["redundancy"], c.upload["redundancy"]);
        EXPECT_EQ(daemon->getJson("/api/autopilot/state")["enabled"], c.autopilot);
        EXPECT_EQ(stored(), 404);
    }

    ASSERT_EQ(daemon->put("/api/bus/autopilot", Json{{"enabled", false}})->status, 200);
    // The last case left a minimum of 1 shard, so the accepted settings have to be written again
    // before the calls that need them.
    ASSERT_EQ(daemon->put("/api/bus/settings/upload", settingsBody(false, 2, 3))->status, 200);
    // The readiness check gets past the fence and reads the capacity, but a daemon whose worker
    // accounts were not shut down cleanly has none ready: not authoritative.
    const auto notReady = test::errorOf<BackupEngineError>(
        test::failureOf([&] { test::runSync(transfer.verifyCampaignCheckpointCreationReadiness(3)); }));
    ASSERT_TRUE(notReady);
    EXPECT_EQ(notReady->message(), "Existing Ziz3 Oreve capacity is not authoritative and ready for the captured "
                                   "recovery redundancy while autopilot remains disabled.");
    // Nothing changes between the refused readiness check and this upload, so the upload itself
    // does not depend on that check; it needs the fence and the settings.
    const auto metadata =
        test::runSync(transfer.uploadCampaignCleanupRecoveryCheckpoint("/checkpoints/c2/", bytes, 2, 3));
    EXPECT_EQ(metadata.key, "checkpoints/c2");
    EXPECT_EQ(metadata.size, static_cast<std::int64_t>(bytes.size()));
    const auto readBack = daemon->get("/api/worker/object/checkpoints/c2?bucket=tessellarium");
    ASSERT_TRUE(readBack);
    EXPECT_EQ(readBack->status, 200);
    // Compares the content as well as the size, read from the worker and not taken from the
    // metadata that the upload returned.
    EXPECT_EQ(readBack->body, bytes);
}
