/*
 * Starts daemon processes on temporary folders, drives them over their HTTP routes and checks the
 * answers, and in places the database files on disk as well. Daemons given the same network folder
 * share one chain and its hosts, while each data directory keeps its own db.sqlite and
 * consensus.db. The tests move the chain on by asking a daemon for blocks, so confirmations and
 * heights follow from the calls made. Where a test opens or replaces files that a daemon must not
 * be holding, it terminates that daemon first and starts another on the same directory.
 */
#include "DaemonTestSupport.h"

#include "local-daemon/DaemonCrypto.h"
#include "local-daemon/DaemonDatabase.h"
#include "local-daemon/DaemonValues.h"
#include "local-daemon/WalletSeed.h"
#include "platform/chainstore/ChainDB.h"
#include "platform/chainstore/ChainStore.h"

#include <array>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tess::localdaemon;
using namespace tess::localdaemon::test;
using tess::encodeBase64;

namespace {

// Submits the payload as a wallet anchor and returns the ID from the reply, which is a bare JSON
// string. On a missing answer or a status other than 200 it records a failure without stopping the
// test and returns an empty string, so a caller that needs a real ID has to check for one.
std::string anchorPayload(DaemonProcess& daemon, const std::string& payload)
{
    auto res = daemon.post("/api/bus/wallet/anchor",
                           Json{{"arbitraryData", encodeBase64(payload)}, {"useUnconfirmed", false}});
    if (!res || res->status != 200) {
        ADD_FAILURE() << "anchor gave "
                      << (res ? std::to_string(res->status) + " " + res->body : "no answer");
        return {};
    }
    return Json::parse(res->body).get<std::string>();
}

// Keeps the order of the answer, so comparing the result with an expected vector checks the
// sorting as well as the membership.
std::vector<std::string> eventIds(const Json& events)
{
    std::vector<std::string> ids;
    for (const auto& e : events)
        ids.push_back(e["id"].get<std::string>());
    return ids;
}

// ASSERT_EQ returns from the function it stands in, which is why this helper is void. After a
// failure here the calling test goes on running, with the failure recorded.
void advance(DaemonProcess& daemon, int blocks)
{
    ASSERT_EQ(daemon.post("/api/test/chain", Json{{"advance", blocks}})->status, 200);
}

// Lowercase hex, so that a blob from SQLite can be compared as text with the output of
// chainstore::toHex.
std::string hexBlob(const Blob& blob)
{
    return tess::crypto::lowerHex(std::span<const std::uint8_t>(blob.data(), blob.size()));
}

// The daemon's account of its chain cursor, read from db.sqlite.
std::pair<std::uint64_t, std::string> cursorOf(const std::filesystem::path& dataDirectory)
{
    // Opens its own connection for the length of the call, and is used both while a daemon is
    // running on the directory and after it has stopped. The row with id 1 has to exist, since the
    // result is dereferenced directly.
    Database db(dataDirectory / "db" / "db.sqlite");
    const auto row = db.one("SELECT height, block_id FROM consensus_infos WHERE id = 1");
    return {static_cast<std::uint64_t>((*row)[0].asInt()), hexBlob((*row)[1].asBlob())};
}

// Keeps the members of the bus's object record that the program carries for recovery and drops the rest.
Json compactRecord(const Json& record)
{
    Json slabs = Json::array();
    for (const auto& slice : record["slabs"]) {
        Json shards = Json::array();
        for (const auto& shard : slice["slab"]["shards"])
            shards.push_back(Json{{"root", shard["root"]}, {"contracts", shard["contracts"]}});
        slabs.push_back(Json{{"slab",
                              {{"minShards", slice["slab"]["minShards"]},
                               {"encryptionKey", slice["slab"]["encryptionKey"]},
                               {"shards", shards}}},
                             {"offset", slice["offset"]},
                             {"length", slice["length"]}});
    }
    // An absent eTag or mimeType becomes an empty string here, so the import request can copy both
    // members from the compact record without looking for them first. The encryption keys and the
    // slab layout have no such default, because the data cannot be read without them.
    return Json{{"encryptionKey", record["encryptionKey"]},
                {"eTag", record.value("eTag", std::string())},
                {"mimeType", record.value("mimeType", std::string())},
                {"slabs", slabs}};
}

// Seed recovery end to end: a second installation with nothing but the seed and the network folder
// finds the anchor in its wallet and reads the object from the hosts.
TEST(ChainWallet, NewDaemonWithTheSeedFindsTheAnchorAndReadsThePinnedObject)
{
    TemporaryDirectory dir;
    const std::string seed = freshSeedPhrase();
    // One full slab of 8 MiB and a packed tail.
    const std::string bytes = patternBytes(9 * kMiB + 123, 9);
    const std::string payload = std::string("TSREC1") + patternBytes(300, 1);
    // The two installations have separate data directories, a and b, and have in common the seed
    // and the network folder. Nothing that the first one writes to its own databases can therefore
    // help the second.
    DaemonProcess::Settings first = DaemonProcess::Settings::in(dir.path() / "a");
    first.networkDirectory = dir.path() / "network";
    first.seed = seed;
    // Declared outside the block because they are all that is carried over from the first daemon,
    // which is gone when the block ends.
    std::string pinned, record, anchorId;
    {
        DaemonProcess a(first);
        a.prepareForUploads();
        ASSERT_EQ(
            a.putBytes("/api/worker/object/recovery/bundle.bin?bucket=tessellarium&minshards=2&totalshards=6",
                       bytes)
                ->status,
            200);
        // The packed tail must reach the hosts before the description can be read from them.
        ASSERT_EQ(a.post("/api/test/slabbuffers/flush", Json{{"includeIncomplete", true}})->status, 200);
        auto res = a.get("/api/worker/pinned/recovery/bundle.bin?bucket=tessellarium");
        ASSERT_EQ(res->status, 200) << res->body;
        // Kept as the raw response text, since the second daemon is later sent exactly these bytes
        // as its download request.
        pinned = res->body;
        record = a.get("/api/bus/object/recovery/bundle.bin?bucket=tessellarium")->body;
        anchorId = anchorPayload(a, payload);
        ASSERT_EQ(anchorId.size(), 64U);
        const Json pending = a.getJson("/api/bus/wallet/pending");
        // An anchor that no block holds yet is listed as pending with 0 confirmations and is
        // absent from the events list. The first daemon stops in this state, leaving the block to
        // be made through the second.
        ASSERT_EQ(pending.size(), 1U);
        EXPECT_EQ(pending[0]["id"], anchorId);
        EXPECT_EQ(pending[0]["confirmations"], 0);
        EXPECT_TRUE(a.getJson("/api/bus/wallet/events").empty());
        ASSERT_EQ(a.terminate(), 0);
    }
    const Json description = Json::parse(pinned);
    EXPECT_EQ(description["key"], "/recovery/bundle.bin");
    EXPECT_EQ(description["encryptionKey"].get<std::string>().size(), 64U);
    // The object is 9 MiB + 123 bytes, or 9437307. The first slab takes 8388608 of them and the
    // remaining 1048699 go to the second, which names 6 sectors, one for each of the totalshards,
    // because the flush has uploaded it.
    ASSERT_EQ(description["slabs"].size(), 2U);
    EXPECT_EQ(description["slabs"][1]["sectors"].size(), 6U);

    DaemonProcess::Settings second = DaemonProcess::Settings::in(dir.path() / "b");
    second.networkDirectory = dir.path() / "network";
    second.seed = seed;
    second.extraArguments = {"--instant"};
    DaemonProcess b(second);
    // Still unconfirmed: every daemon of the folder with the seed sees it pending; then a block takes it.
    EXPECT_EQ(eventIds(b.getJson("/api/bus/wallet/pending")), std::vector<std::string>{anchorId});
    advance(b, 1);
    EXPECT_TRUE(b.getJson("/api/bus/wallet/pending").empty());
    const Json events = b.getJson("/api/bus/wallet/events?limit=128&offset=0");
    ASSERT_EQ(events.size(), 1U);
    EXPECT_EQ(events[0]["type"], "v2Transaction");
    EXPECT_EQ(events[0]["data"]["arbitraryData"], encodeBase64(payload));
    // The block that holds the transaction counts as the first confirmation. One block gives 1,
    // and two more give 3.
    EXPECT_EQ(events[0]["confirmations"], 1);
    advance(b, 2);
    EXPECT_EQ(b.getJson("/api/bus/wallet/events")[0]["confirmations"], 3);

    // A daemon of another seed on the same folder sees none of it.
    DaemonProcess::Settings stranger = DaemonProcess::Settings::in(dir.path() / "c");
    stranger.networkDirectory = dir.path() / "network";
    DaemonProcess c(stranger);
    EXPECT_TRUE(c.getJson("/api/bus/wallet/events").empty());

    auto client = b.client();
    // Sent before this daemon has the bucket or an object record, so the download has to work from
    // the description in the request body alone.
    auto download = client->Post("/api/worker/pinned/download", pinned, "application/json");
    ASSERT_EQ(download->status, 200) << download->body;
    // The size is compared on its own so that a short read shows as two numbers. The contents go
    // through EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data on a mismatch.
    EXPECT_EQ(download->body.size(), bytes.size());
    EXPECT_TRUE(download->body == bytes);
    // At least the object's own size must have been counted as downloaded, which shows that the
    // bytes came from the hosts. The bound is a minimum because fetching may transfer more than
    // the object holds.
    EXPECT_GE(b.getJson("/api/worker/settings/bandwidth")["downloadBytesTransferred"].get<std::uint64_t>(),
              bytes.size());

    // The compacted object record imports through the bus's object route and reads back as well.
    ASSERT_EQ(b.post("/api/bus/buckets", Json{{"name", "tessellarium"}})->status, 200);
    const Json compact = compactRecord(Json::parse(record));
    // The eTag and mimeType go into the request twice, inside the object and beside it, both taken
    // from the compact record so that the two places agree.
    auto put = b.put("/api/bus/object/recovery/bundle.bin", Json{{"bucket", "tessellarium"},
                                                                 {"contractSet", ""},
                                                                 {"object", compact},
                                                                 {"eTag", compact["eTag"]},
                                                                 {"mimeType", compact["mimeType"]},
                                                                 {"metadata", Json::object()}});
    ASSERT_EQ(put->status, 200) << put->body;
    auto read = b.get("/api/worker/object/recovery/bundle.bin?bucket=tessellarium");
    ASSERT_EQ(read->status, 200) << read->body;
    EXPECT_TRUE(read->body == bytes);
}

// Builds a history of three anchors in two blocks, the first alone and the other two together.
// That gives the checks below both an order between blocks and an order within one block.
TEST(ChainWallet, EventsPageNewestFirstWithConfirmationsAndBalances)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path()));
    // Taken before the first anchor, so that the confirmed balance at the end differs from it by
    // the fees alone.
    const Json before = daemon.getJson("/api/bus/wallet");
    const std::string first = anchorPayload(daemon, "TSREC1-one");
    // Funds held by a pending anchor are not spendable, but still confirmed.
    const Json pendingWallet = daemon.getJson("/api/bus/wallet");
    EXPECT_EQ(pendingWallet["confirmed"], before["confirmed"]);
    EXPECT_NE(pendingWallet["spendable"], before["spendable"]);
    advance(daemon, 1);
    const std::string second = anchorPayload(daemon, "TSREC1-two");
    const std::string third = anchorPayload(daemon, "TSREC1-three");
    advance(daemon, 1);
    // Within the shared block the anchor submitted later comes first, so the order is third,
    // second, first and not merely newest block first.
    const std::vector<std::string> newestFirst = {third, second, first};
    EXPECT_EQ(eventIds(daemon.getJson("/api/bus/wallet/events")), newestFirst);

    struct Page {
        std::string query;
        std::vector<std::string> ids;
    };
    // The offset counts events from the newest and a limit of -1 means no limit. With three
    // events, offset 1 and limit 2 gives the second and the first, and offset 3 lies just past the
    // end, which gives an empty list and not an error.
    const std::vector<Page> pages = {
        {"?offset=0&limit=2", {third, second}},
        {"?offset=1&limit=2", {second, first}}, // the program's scan overlaps pages by one event
        {"?offset=2&limit=2", {first}},
        {"?offset=3&limit=2", {}},
        {"?offset=0&limit=0", {}},
        {"?limit=-1", newestFirst},
    };
    for (const Page& p : pages)
        EXPECT_EQ(eventIds(daemon.getJson("/api/bus/wallet/events" + p.query)), p.ids) << p.query;
    const Json events = daemon.getJson("/api/bus/wallet/events");
    EXPECT_EQ(events[0]["confirmations"], 1);
    // The first anchor was already in a block when the chain advanced for the other two, so it
    // stands at 2 confirmations while they have 1.
    EXPECT_EQ(events[2]["confirmations"], 2);
    EXPECT_EQ(events[0]["index"], events[1]["index"]); // one block, ordered by position in it
    EXPECT_EQ(events[0]["relevant"], Json::array({daemon.getJson("/api/bus/wallet")["address"]}));

    // Three confirmed fees of 0.01 SC each.
    const Json after = daemon.getJson("/api/bus/wallet");
    // One siacoin is 10^24 hastings, so three fees of 0.01 SC make 3 * 10^22, written as 3 * 10^10
    // times 10^12. That does not fit in 64 bits, so the first factor is cast to make the
    // multiplication happen in Hastings.
    EXPECT_EQ(*parseHastings(before["confirmed"].get<std::string>()) -
                  *parseHastings(after["confirmed"].get<std::string>()),
              static_cast<Hastings>(30000000000ULL) * 1000000000000ULL);
    // With no anchor pending any more, nothing is held back and the two balances meet again.
    EXPECT_EQ(after["spendable"], after["confirmed"]);
    EXPECT_EQ(after["scanHeight"], daemon.getJson("/api/bus/consensus/state")["blockHeight"]);

    struct Refusal {
        std::string path;
        Json body;
        int status;
        std::string text;
    };
    // The first entry has eight valid characters and then a line feed, so the error names byte 8,
    // counted from 0. This pins down that the decoder does not skip line breaks. An empty value
    // and a missing member are separate cases with different messages, and the last entry is a
    // body that is not an object at all.
    const std::vector<Refusal> refusals = {
        {"/api/bus/wallet/anchor", Json{{"arbitraryData", "VFNSRUMx\n"}}, 400,
         "illegal base64 data at input byte 8"},
        {"/api/bus/wallet/anchor", Json{{"arbitraryData", ""}}, 400, "arbitrary data is empty"},
        {"/api/bus/wallet/anchor", Json{{"useUnconfirmed", false}}, 400, "arbitraryData"},
        {"/api/bus/wallet/anchor", Json::array(), 400, "couldn't decode request type"},
    };
    for (const Refusal& r : refusals) {
        auto res = daemon.post(r.path, r.body);
        EXPECT_EQ(res->status, r.status) << r.body.dump();
        EXPECT_NE(res->body.find(r.text), std::string::npos) << res->body;
    }
    // These compare the whole body, including the line feed that ends it. The tested values lie
    // just outside the accepted ranges: -1 is a valid limit but not a valid offset, and -2 is
    // neither.
    EXPECT_EQ(daemon.get("/api/bus/wallet/events?offset=-1")->body, "offset must be non-negative\n");
    EXPECT_EQ(daemon.get("/api/bus/wallet/events?limit=-2")->body, "limit must be -1 or bigger\n");
    EXPECT_EQ(daemon.get("/api/bus/wallet/events?limit=x")->status, 400);
}

// The height in the HTTP answer, the cursor in db.sqlite and the tip in consensus.db are three
// accounts of the same position and must agree. The test compares them for one daemon, then for a
// second on the same network folder, and then for the first after it has missed some blocks.
TEST(ChainWallet, ConsensusDatabaseHoldsTheReportedTipForEveryDaemonOfTheFolder)
{
    TemporaryDirectory dir;
    DaemonProcess::Settings settings = DaemonProcess::Settings::in(dir.path() / "a");
    settings.networkDirectory = dir.path() / "network";
    std::uint64_t height = 0;
    {
        DaemonProcess daemon(settings);
        advance(daemon, 3);
        height = daemon.getJson("/api/bus/consensus/state")["blockHeight"];
        EXPECT_EQ(cursorOf(settings.dataDirectory).first, height);
        ASSERT_EQ(daemon.terminate(), 0);
    }
    const auto [cursorHeight, cursorId] = cursorOf(settings.dataDirectory);
    {
        // Opened after the daemon has terminated, and closed again at the end of this block,
        // before another daemon is started on the same directory.
        auto db = tess::chainstore::ChainDB::open(settings.dataDirectory / "consensus.db", readOnlyOptions());
        tess::chainstore::ChainStore store(*db);
        EXPECT_EQ(store.tip().height, height);
        EXPECT_EQ(cursorHeight, height);
        EXPECT_EQ(tess::chainstore::toHex(store.tip().id), cursorId);
        // Knowing the tip's ID is not enough: the store must hold the block itself for a daemon to
        // continue from it.
        EXPECT_TRUE(store.hasFullBlock(store.tip().id));
    }

    // A second daemon of the folder, started later, follows the same chain and sees the first's blocks.
    DaemonProcess::Settings later = DaemonProcess::Settings::in(dir.path() / "b");
    later.networkDirectory = dir.path() / "network";
    DaemonProcess other(later);
    EXPECT_EQ(other.getJson("/api/bus/consensus/state")["blockHeight"], height);
    EXPECT_EQ(cursorOf(later.dataDirectory).second, cursorId);

    // The first again, with instant sync over its existing database: it says so and catches up.
    settings.extraArguments = {"--instant"};
    // These two blocks are made while the first daemon is down, so it can reach height + 2 only by
    // catching up after its restart.
    advance(other, 2);
    DaemonProcess restarted(settings);
    EXPECT_NE(restarted.output().find("skipping instant sync: consensus database already exists"),
              std::string::npos);
    EXPECT_EQ(restarted.getJson("/api/bus/consensus/state")["blockHeight"], height + 2);
    // Compares the height and the block ID together, so two daemons at equal heights on different
    // blocks would fail.
    EXPECT_EQ(cursorOf(settings.dataDirectory), cursorOf(later.dataDirectory));
}

// The bus continues from its cursor in db.sqlite only when consensus.db holds that block in full; a
// recovered database of another installation on the folder fits, a foreign or pruned cursor does not.
TEST(ChainWallet, CursorThatTheStoreCannotContinueEndsTheDaemonWithTheMissingBlockLine)
{
    TemporaryDirectory dir;
    DaemonProcess::Settings origin = DaemonProcess::Settings::in(dir.path() / "origin");
    origin.networkDirectory = dir.path() / "network";
    {
        DaemonProcess daemon(origin);
        advance(daemon, 2);
        ASSERT_EQ(daemon.terminate(), 0);
    }
    // Read after the origin has stopped. It serves below as the block to prune and as the height
    // that a successful start has to pass.
    const auto originCursor = cursorOf(origin.dataDirectory);
    struct Case {
        std::string name;
        std::string sql;       // run on the copied db.sqlite
        bool pruneCursorBlock; // prune the cursor's block in the target's consensus.db
        bool starts;
    };
    // randomblob(32) gives an ID of the right length that matches no block, and leaves the height
    // as it was. The pruned case keeps the genuine ID and takes the block away from the store, so
    // the two failing cases break opposite ends of the same link.
    const std::vector<Case> cases = {
        {"recovered database of the folder", "", false, true},
        {"foreign cursor", "UPDATE consensus_infos SET block_id = randomblob(32);", false, false},
        {"pruned cursor block", "", true, false},
    };
    for (const Case& c : cases) {
        DaemonProcess::Settings s = DaemonProcess::Settings::in(dir.path() / ("target-" + c.name));
        s.networkDirectory = dir.path() / "network";
        {
            // The target first has a consensus database of its own, as an installation does before
            // recovered metadata replaces its fresh one.
            DaemonProcess fresh(s);
            advance(fresh, 1);
            ASSERT_EQ(fresh.terminate(), 0);
        }
        std::filesystem::copy_file(origin.dataDirectory / "db" / "db.sqlite",
                                   s.dataDirectory / "db" / "db.sqlite",
                                   std::filesystem::copy_options::overwrite_existing);
        // The -wal and -shm files belong to the database that was just overwritten. SQLite could
        // apply a leftover log to the copied file, so they have to go before anything opens it.
        // Removing a file that does not exist is not an error here.
        std::filesystem::remove(s.dataDirectory / "db" / "db.sqlite-wal");
        std::filesystem::remove(s.dataDirectory / "db" / "db.sqlite-shm");
        if (!c.sql.empty()) {
            // The connection closes at the end of this block, so the change is complete before the
            // daemon opens the file.
            Database db(s.dataDirectory / "db" / "db.sqlite");
            db.execScript(c.sql);
        }
        if (c.pruneCursorBlock) {
            // Opened with default options and not with readOnlyOptions, because the pruning
            // writes. The target's store holds the origin's cursor block because it followed the
            // same folder's chain past that height.
            auto db = tess::chainstore::ChainDB::open(s.dataDirectory / "consensus.db", {});
            tess::chainstore::ChainStore store(*db);
            ASSERT_TRUE(store.pruneBlock(*tess::chainstore::blockIDFromHex(originCursor.second)));
            db->flush();
        }
        s.extraArguments = {"--instant"};
        if (c.starts) {
            DaemonProcess target(s);
            // The cursor moved on to the target's own tip, which is past the recovered one.
            EXPECT_GT(target.getJson("/api/bus/consensus/state")["blockHeight"].get<std::uint64_t>(),
                      originCursor.first)
                << c.name;
            continue;
        }
        // The constructor throws DaemonStartFailure when the daemon does not come up, so reaching
        // the next statement is itself the failure. The exception carries the exit status and the
        // output that the checks read.
        try {
            DaemonProcess target(s);
            ADD_FAILURE() << c.name << ": the daemon started";
        } catch (const DaemonStartFailure& failure) {
            EXPECT_EQ(failure.exitStatus, 2) << c.name << ": " << failure.output;
            EXPECT_NE(failure.output.find("failed to sync chain state after multiple attempts"),
                      std::string::npos)
                << c.name << ": " << failure.output;
            // The line names height 0 and an ID of 64 zeros, not the cursor that could not be
            // continued, and it is the same for both failing cases.
            EXPECT_NE(failure.output.find("missing block at index 0::" + std::string(64, '0')),
                      std::string::npos)
                << c.name << ": " << failure.output;
        }
    }
}

// First makes valid copies of both databases and examines the main one, then goes through
// destinations that must be refused. One refusal reuses the copy made at the start, so the order
// of the two halves matters.
TEST(ChainWallet, BackupWritesASoundPrivateCopyOnlyInsideTheRecoveryBootstrapFolder)
{
    TemporaryDirectory dir;
    DaemonProcess::Settings settings = DaemonProcess::Settings::in(dir.path());
    DaemonProcess daemon(settings);
    advance(daemon, 1);
    const auto data = settings.dataDirectory;
    // Created up front because the route does not make missing folders: a path in a folder that
    // does not exist is refused below.
    std::filesystem::create_directories(data / "RecoveryBootstrap");
    const auto copy = data / "RecoveryBootstrap" / "renterd-copy.sqlite";
    auto res =
        daemon.post("/api/bus/system/sqlite3/backup", Json{{"database", "main"}, {"path", copy.string()}});
    ASSERT_EQ(res->status, 200) << res->body;
    {
        // A standalone file, as a reader on another computer opens it: the header names the rollback
        // journal (read and write versions 1, not the write-ahead log's 2), and no log lies beside it.
        std::ifstream header(copy, std::ios::binary);
        std::array<char, 20> bytes{};
        ASSERT_TRUE(header.read(bytes.data(), bytes.size()));
        // The length is given explicitly because the signature is 16 bytes, 15 characters and a
        // closing zero byte, and a string built from the bare literal would stop before the zero.
        EXPECT_EQ(std::string(bytes.data(), 16), std::string("SQLite format 3\0", 16));
        EXPECT_EQ(bytes[18], 1);
        EXPECT_EQ(bytes[19], 1);
        EXPECT_FALSE(std::filesystem::exists(copy.string() + "-wal"));
    }
    {
        Database backup(copy);
        EXPECT_EQ(backup.one("PRAGMA integrity_check")->at(0).asText(), "ok");
        // No block has been added since the backup, so the copied height must still equal the one
        // that the running daemon reports.
        EXPECT_EQ(static_cast<std::uint64_t>(backup.one("SELECT height FROM consensus_infos")->at(0).asInt()),
                  daemon.getJson("/api/bus/consensus/state")["blockHeight"].get<std::uint64_t>());
        EXPECT_TRUE(backup.one("SELECT COUNT(*) FROM migrations"));
    }
    struct stat info {};
    ASSERT_EQ(::stat(copy.c_str(), &info), 0);
    // The mask selects the permission bits of group and others. Mode 0600 gives 0 and passes,
    // while 0644 gives 044 and fails.
    EXPECT_EQ(info.st_mode & 077, 0U);
    const auto metrics = data / "RecoveryBootstrap" / "metrics-copy.sqlite";
    EXPECT_EQ(
        daemon
            .post("/api/bus/system/sqlite3/backup", Json{{"database", "metrics"}, {"path", metrics.string()}})
            ->status,
        200);

    std::filesystem::create_directories(dir.path() / "outside");
    // A path through this link looks as if it lay in the data directory but leads out of it, so a
    // comparison of the path's text alone would accept it.
    std::filesystem::create_directory_symlink(dir.path() / "outside", data / "link-out");
    struct Refusal {
        std::string name;
        Json body;
        std::string text;
    };
    // The expected texts also fix which check answers first when several would apply. The path in
    // the missing folder is outside RecoveryBootstrap too, yet the answer is that it does not
    // exist, and the request for an unknown database is refused for its type although its path is
    // also not allowed.
    const std::vector<Refusal> refusals = {
        {"outside", Json{{"database", "main"}, {"path", (dir.path() / "outside" / "x.sqlite").string()}},
         "must be inside the daemon's data directory"},
        {"dot-dot", Json{{"database", "main"}, {"path", (data / ".." / "outside" / "y.sqlite").string()}},
         "must be inside the daemon's data directory"},
        {"symlink out", Json{{"database", "main"}, {"path", (data / "link-out" / "z.sqlite").string()}},
         "must be inside the daemon's data directory"},
        {"relative", Json{{"database", "main"}, {"path", "copy.sqlite"}}, "absolute"},
        {"live database", Json{{"database", "main"}, {"path", (data / "db" / "db.sqlite").string()}},
         "RecoveryBootstrap folder"},
        {"existing copy", Json{{"database", "main"}, {"path", copy.string()}}, "already exists"},
        // Inside the data directory but beside the daemon's own files: only the bootstrap folder takes a copy.
        {"data directory root", Json{{"database", "main"}, {"path", (data / "root-copy.sqlite").string()}},
         "RecoveryBootstrap folder"},
        {"no such folder", Json{{"database", "main"}, {"path", (data / "missing" / "x.sqlite").string()}},
         "does not exist"},
        {"other database", Json{{"database", "wallet"}, {"path", (data / "w.sqlite").string()}},
         "invalid database type: valid values are 'main' and 'metrics'"},
    };
    for (const Refusal& r : refusals) {
        auto refused = daemon.post("/api/bus/system/sqlite3/backup", r.body);
        EXPECT_EQ(refused->status, 400) << r.name;
        EXPECT_NE(refused->body.find(r.text), std::string::npos) << r.name << ": " << refused->body;
    }
    // A refusal must leave nothing behind, not even an empty file at the requested path.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "outside"));
    EXPECT_FALSE(std::filesystem::exists(data / "w.sqlite"));
    EXPECT_FALSE(std::filesystem::exists(data / "root-copy.sqlite"));
    // The live database is untouched by the refusals.
    EXPECT_EQ(daemon.get("/api/bus/consensus/state")->status, 200);
}

// Checks the pinned routes on an object of 3 MiB, too small to fill a slab, so it stays in a
// buffer until the flush. A valid description is downloaded first, and the refusals are then
// single changes to that same description.
TEST(ChainWallet, PinnedRoutesRefuseWhatTheyCannotServe)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path()));
    daemon.prepareForUploads();
    const std::string bytes = patternBytes(3 * kMiB, 3);
    ASSERT_EQ(
        daemon.putBytes("/api/worker/object/small.bin?bucket=tessellarium&minshards=2&totalshards=6", bytes)
            ->status,
        200);
    EXPECT_EQ(daemon.get("/api/worker/pinned/small.bin")->status, 400);
    EXPECT_EQ(daemon.get("/api/worker/pinned/none.bin?bucket=tessellarium")->status, 404);
    // Still in a slab buffer: no sectors to name.
    const Json buffered = daemon.getJson("/api/worker/pinned/small.bin?bucket=tessellarium");
    EXPECT_TRUE(buffered["slabs"][0]["sectors"].empty());
    ASSERT_EQ(daemon.post("/api/test/slabbuffers/flush", Json{{"includeIncomplete", true}})->status, 200);
    const Json pinned = daemon.getJson("/api/worker/pinned/small.bin?bucket=tessellarium");
    ASSERT_EQ(pinned["slabs"][0]["sectors"].size(), 6U);

    auto download = [&](const Json& body) {
        return daemon.client()->Post("/api/worker/pinned/download", body.dump(), "application/json");
    };
    auto good = download(pinned);
    ASSERT_EQ(good->status, 200) << good->body;
    EXPECT_TRUE(good->body == bytes);

    struct Case {
        std::string name;
        std::function<void(Json&)> change;
        int status;
    };
    // A description that is malformed or contradicts itself gives 400. With 2 data shards a slab
    // holds 8 MiB, so a length of 8388609 is one byte too many, and a single sector is fewer than
    // the 2 needed. The last case is well formed but names a root that cannot be fetched, so it
    // gives 500.
    const std::vector<Case> cases = {
        {"no slabs", [](Json& p) { p.erase("slabs"); }, 400},
        {"bad object key", [](Json& p) { p["encryptionKey"] = "abc"; }, 400},
        {"too few sectors",
         [](Json& p) { p["slabs"][0]["sectors"] = Json::array({p["slabs"][0]["sectors"][0]}); }, 400},
        {"range beyond the data", [](Json& p) { p["slabs"][0]["length"] = 8 * kMiB + 1; }, 400},
        {"bad host key", [](Json& p) { p["slabs"][0]["sectors"][0]["hostKey"] = "ed25519:xyz"; }, 400},
        {"sector no host holds", [](Json& p) { p["slabs"][0]["sectors"][0]["root"] = std::string(64, 'f'); },
         500},
    };
    for (const Case& c : cases) {
        // Each case changes a fresh copy, so the changes do not add up from one case to the next.
        Json body = pinned;
        c.change(body);
        auto res = download(body);
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
    }
    // Other keys give other bytes: the description's keys are what decrypts the data.
    Json wrongKey = pinned;
    // The replacement is a well-formed key of 64 digits, so the request is accepted and answered
    // with 200. That status alone does not show that the right key was used, which is why the
    // bytes are compared.
    wrongKey["slabs"][0]["encryptionKey"] = std::string(64, '1');
    auto garbled = download(wrongKey);
    ASSERT_EQ(garbled->status, 200);
    EXPECT_FALSE(garbled->body == bytes);
}

} // namespace

// A wallet that has received nothing pays for no contract: the autopilot forms none, and uploads have
// nowhere to go, until money arrives; then its next pass forms them and the balance pays for them.
TEST(ChainWallet, AnUnfundedWalletFormsNoContractsUntilMoneyArrives)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path(), {"--test-wallet-siacoins", "0"}));
    daemon.prepareForUploads();
    const Json empty = daemon.getJson("/api/bus/wallet");
    EXPECT_EQ(empty["confirmed"], "0");
    EXPECT_EQ(empty["spendable"], "0");
    // The contracts are read straight after this answer, so the test relies on the autopilot's
    // pass being finished by the time the trigger replies.
    ASSERT_EQ(daemon.post("/api/autopilot/trigger", Json::object())->status, 200);
    EXPECT_TRUE(daemon.getJson("/api/bus/contracts?filtermode=active").empty());

    // Enough for a few contracts only: the autopilot forms what the wallet pays for, and no more.
    const auto funded = daemon.post("/api/test/wallet", Json{{"siacoins", 35}});
    ASSERT_EQ(funded->status, 200) << funded->body;
    EXPECT_EQ(Json::parse(funded->body)["confirmed"], "35000000000000000000000000");
    ASSERT_EQ(daemon.post("/api/autopilot/trigger", Json::object())->status, 200);
    const Json few = daemon.getJson("/api/bus/contracts?filtermode=active");
    // 35 siacoins pay for three contracts and leave less than 11, so forming them took more than
    // 24. The autopilot stops there and keeps what it has formed.
    EXPECT_EQ(few.size(), 3u);
    const Hastings siacoin = static_cast<Hastings>(1000000000000ULL) * 1000000000000ULL;
    EXPECT_LT(*parseHastings(daemon.getJson("/api/bus/wallet")["confirmed"].get<std::string>()),
              siacoin * 11);

    ASSERT_EQ(daemon.post("/api/test/wallet", Json{{"siacoins", 100000}})->status, 200);
    ASSERT_EQ(daemon.post("/api/autopilot/trigger", Json::object())->status, 200);
    // The list holds all active contracts, so 50 is the total after this pass and not the number
    // that it added.
    EXPECT_EQ(daemon.getJson("/api/bus/contracts?filtermode=active").size(), 50u);

    const auto refused = daemon.post("/api/test/wallet", Json{{"siacoins", -1}});
    EXPECT_EQ(refused->status, 400);
    EXPECT_NE(refused->body.find("siacoins must be a whole number"), std::string::npos) << refused->body;
}
