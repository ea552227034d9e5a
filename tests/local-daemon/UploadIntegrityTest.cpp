// What the daemon keeps when clients misbehave or work overlaps: bodies that end early are never
// committed and leave nothing behind, prunes never take a sector an upload still needs, downloads
// outlive the upload of their slab buffer, and slow clients neither starve the API nor hold it forever.
#include "DaemonTestSupport.h"

#include "local-daemon/DaemonCrypto.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/file.h>

#include <arpa/inet.h>
#include <atomic>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace tess::localdaemon::test;

namespace {

// Sector files the simulated hosts hold (not the staging files of writes a killed daemon left).
std::size_t sectorFiles(const std::filesystem::path& network)
{
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(network / "hosts", error))
        if (entry.is_regular_file() && entry.path().parent_path().parent_path().filename() == "sectors" &&
            entry.path().filename().string().size() == 64)
            ++count;
    return count;
}

// A daemon with one-plus-one redundancy (a slab is one 4 MiB sector), slab buffers held, an original
// object of one sector and a tail, and a multipart upload whose part 1 is stored.
struct StoredOriginals {
    static constexpr std::size_t kObjectSize = 4 * kMiB + 1000;
    static constexpr std::size_t kPartSize = 5 * kMiB;

    explicit StoredOriginals(DaemonProcess& daemon)
        : object(patternBytes(kObjectSize, 11)), part(patternBytes(kPartSize, 12))
    {
        daemon.prepareForUploads();
        EXPECT_EQ(daemon.post("/api/test/slabbuffers", Json{{"hold", true}})->status, 200);
        EXPECT_EQ(daemon
                      .put("/api/bus/settings/upload",
                           Json{{"packing", {{"enabled", true}, {"slabBufferMaxSizeSoft", 4294967296LL}}},
                                {"redundancy", {{"minShards", 1}, {"totalShards", 2}}}})
                      ->status,
                  200);
        EXPECT_EQ(daemon.putBytes("/api/worker/object/original?bucket=tessellarium", object)->status, 200);
        uploadId = Json::parse(
            daemon.post("/api/bus/multipart/create", Json{{"bucket", "tessellarium"}, {"key", "/assembled"}})
                ->body)["uploadID"];
        EXPECT_EQ(daemon.putBytes(partPath(), part)->status, 200);
        partRecord = parts(daemon);
    }

    std::string partPath() const
    {
        return "/api/worker/multipart/assembled?bucket=tessellarium&uploadid=" + uploadId +
               "&partnumber=1&encryptionoffset=0";
    }

    Json parts(DaemonProcess& daemon) const
    {
        return Json::parse(
            daemon
                .post("/api/bus/multipart/listparts",
                      Json{{"bucket", "tessellarium"}, {"key", "/assembled"}, {"uploadID", uploadId}})
                ->body)["parts"];
    }

    // The original object and part are exactly as they were stored.
    void expectUnchanged(DaemonProcess& daemon) const
    {
        auto res = daemon.get("/api/worker/object/original?bucket=tessellarium");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_TRUE(res->body == object) << "object of " << res->body.size() << " bytes";
        const Json now = parts(daemon);
        ASSERT_EQ(now.size(), 1U) << now.dump();
        EXPECT_EQ(now[0]["size"], partRecord[0]["size"]);
        EXPECT_EQ(now[0]["eTag"], partRecord[0]["eTag"]);
    }

    std::string object;
    std::string part;
    std::string uploadId;
    Json partRecord;
};

enum class Target { object, part };
enum class Ending { disconnect, pause, badChunking, sigterm };

// Sends the head and the first 6 MiB (one whole sector and more) of a body announced as 10 MiB; a
// chunked body gets a proper first chunk and then bytes that are no chunk at all.
void startUpload(RawConnection& connection, const StoredOriginals& originals, Target target, Ending ending)
{
    const std::string path = target == Target::object
                                 ? "/api/worker/object/original?bucket=tessellarium&minshards=1&totalshards=2"
                                 : originals.partPath();
    const std::string body = patternBytes(6 * kMiB, 99);
    std::string head = "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthorization;
    if (ending == Ending::badChunking) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx", body.size());
        connection.send(head + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + body +
                        "\r\nthis is not a chunk\r\n");
    } else {
        connection.send(head + "Content-Length: " + std::to_string(10 * kMiB) + "\r\n\r\n" + body);
    }
}

TEST(UploadIntegrity, BodiesThatEndEarlyAreNeverCommittedAndLeaveNoSectors)
{
    TemporaryDirectory dir;
    // Short enough that a pausing client is cut off soon, long enough that the fixture's own uploads
    // are not cut off on a loaded machine.
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path(), {"--http-read-timeout", "2s"}));
    const StoredOriginals originals(daemon);
    const std::size_t baseline = sectorFiles(daemon.settings().networkDirectory);
    struct Case {
        Ending ending;
        Target target;
        const char* name;
    };
    const std::vector<Case> cases = {
        {Ending::disconnect, Target::object, "object, client disconnects"},
        {Ending::disconnect, Target::part, "part, client disconnects"},
        {Ending::pause, Target::object, "object, client pauses past the read time-out"},
        {Ending::pause, Target::part, "part, client pauses past the read time-out"},
        {Ending::badChunking, Target::object, "object, chunked body that does not end properly"},
        {Ending::badChunking, Target::part, "part, chunked body that does not end properly"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(daemon.port());
        startUpload(connection, originals, c.target, c.ending);
        // A pausing client just stops sending; the daemon's read time-out ends the body.
        if (c.ending == Ending::disconnect)
            connection.endSending();
        const std::string answer = connection.receiveAnswer();
        const int status = statusOf(answer);
        EXPECT_TRUE(status == 0 || status == 400) << answer.substr(0, 300);
        originals.expectUnchanged(daemon);
        EXPECT_EQ(sectorFiles(daemon.settings().networkDirectory), baseline);
    }
}

TEST(UploadIntegrity, UploadsCutBySigtermAreNeverCommittedAndLeaveNoSectors)
{
    TemporaryDirectory dir;
    const auto settings = DaemonProcess::Settings::in(dir.path());
    auto daemon = std::make_unique<DaemonProcess>(settings);
    const StoredOriginals originals(*daemon);
    const std::size_t baseline = sectorFiles(settings.networkDirectory);
    {
        RawConnection object(daemon->port());
        RawConnection part(daemon->port());
        startUpload(object, originals, Target::object, Ending::sigterm);
        startUpload(part, originals, Target::part, Ending::sigterm);
        // The stop gives running requests a grace period, then ends their connections.
        EXPECT_EQ(daemon->terminate(), 0);
        EXPECT_NE(statusOf(object.receiveAnswer()), 200);
        EXPECT_NE(statusOf(part.receiveAnswer()), 200);
    }
    daemon.reset();
    daemon = std::make_unique<DaemonProcess>(settings);
    originals.expectUnchanged(*daemon);
    EXPECT_EQ(sectorFiles(settings.networkDirectory), baseline);
}

// Large bodies are read past the HTTP library, straight from the connection. Large requests sent back
// to back on one connection still each get exactly their own bytes, and the connection stays in step
// for the requests after them. (Small bodies sent back to back are covered by ConnectionGuardTest.)
TEST(UploadIntegrity, BodiesSentBackToBackOnOneConnectionArriveWhole)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path()));
    daemon.prepareForUploads();
    const std::vector<std::string> bodies = {patternBytes(5 * kMiB + 3, 21), patternBytes(70000, 22),
                                             patternBytes(64 * 1024 + 4097, 23), patternBytes(3000, 24)};
    auto put = [&](std::size_t i) {
        return "PUT /api/worker/object/pipelined/" + std::to_string(i) +
               "?bucket=tessellarium HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthorization +
               "Content-Length: " + std::to_string(bodies[i].size()) + "\r\n\r\n" + bodies[i];
    };
    RawConnection connection(daemon.port());
    // One answer: its head up to the blank line (read a byte at a time, so that nothing of the next
    // answer is taken), then its body.
    auto nextAnswer = [&](std::string& head) {
        head.clear();
        while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos) {
            const std::string byte = connection.receive(1);
            if (byte.empty())
                break;
            head += byte;
        }
        const auto at = head.find("Content-Length: ");
        return at == std::string::npos ? std::string()
                                       : connection.receive(std::stoull(head.substr(at + 16)));
    };
    auto expectStored = [&](std::size_t i) {
        std::string head;
        nextAnswer(head);
        EXPECT_EQ(statusOf(head), 200) << "upload " << i << ": " << head;
        EXPECT_NE(head.find("ETag: \"" + tess::crypto::lowerHex(tess::crypto::md5(bodies[i])) + "\""),
                  std::string::npos)
            << "upload " << i << ": " << head;
    };
    std::thread sender([&] { connection.send(put(0) + put(1) + put(2)); });
    for (std::size_t i = 0; i < 3; ++i)
        expectStored(i);
    sender.join();
    ASSERT_TRUE(connection.send(put(3)));
    expectStored(3);
    ASSERT_TRUE(connection.send("GET /api/worker/object/pipelined/0?bucket=tessellarium HTTP/1.1\r\nHost: "
                                "127.0.0.1\r\n" +
                                kAuthorization + "\r\n"));
    std::string head;
    const std::string body = nextAnswer(head);
    EXPECT_EQ(statusOf(head), 200) << head;
    EXPECT_EQ(body.size(), bodies[0].size());
    EXPECT_TRUE(body == bodies[0]);
    for (std::size_t i = 1; i < bodies.size(); ++i) {
        const auto res =
            daemon.get("/api/worker/object/pipelined/" + std::to_string(i) + "?bucket=tessellarium");
        ASSERT_TRUE(res);
        EXPECT_TRUE(res->body == bodies[i]) << "object " << i;
    }
}

// Uploads whose senders pause in the middle of their bodies hold none of the threads that hash uploads
// while they wait: more of them than there are such threads, each with its hash already under way, do
// not keep an upload sent whole from being hashed (a body larger than the bytes an upload may hold
// unhashed waits for its hash as it arrives), and each is answered with its own hash once it is whole.
TEST(UploadIntegrity, UploadsPausedMidBodyHoldNoHashingThreadAnUploadSentWholeNeeds)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path()));
    daemon.prepareForUploads();
    constexpr int kPaused = 20;
    constexpr std::size_t kPausedSize = 2 * kMiB + 17;
    constexpr std::size_t kSentFirst = kMiB;
    std::vector<std::string> bodies;
    std::vector<std::unique_ptr<RawConnection>> connections;
    for (int i = 0; i < kPaused; ++i) {
        bodies.push_back(patternBytes(kPausedSize, static_cast<unsigned>(60 + i)));
        connections.push_back(std::make_unique<RawConnection>(daemon.port()));
        ASSERT_TRUE(connections.back()->send(
            "PUT /api/worker/object/paused-" + std::to_string(i) +
            "?bucket=tessellarium HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthorization + "Content-Length: " +
            std::to_string(kPausedSize) + "\r\n\r\n" + bodies.back().substr(0, kSentFirst)));
    }
    const std::string whole = patternBytes(48 * kMiB + 9, 59);
    const auto put = daemon.putBytes("/api/worker/object/whole?bucket=tessellarium", whole);
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 200) << put->body;
    EXPECT_EQ(put->get_header_value("ETag"), "\"" + tess::crypto::lowerHex(tess::crypto::md5(whole)) + "\"");
    for (int i = 0; i < kPaused; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(connections[static_cast<std::size_t>(i)]->send(
            bodies[static_cast<std::size_t>(i)].substr(kSentFirst)));
        const std::string answer = connections[static_cast<std::size_t>(i)]->receiveAnswer();
        EXPECT_EQ(statusOf(answer), 200) << answer;
        EXPECT_NE(answer.find("ETag: \"" +
                              tess::crypto::lowerHex(tess::crypto::md5(bodies[static_cast<std::size_t>(i)])) +
                              "\""),
                  std::string::npos)
            << answer;
    }
    const auto back = daemon.get("/api/worker/object/paused-7?bucket=tessellarium");
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->body == bodies[7]);
}

// A daemon killed outright cannot remove what an upload had stored; the sectors stay recorded on their
// contracts, and the next prune of those contracts reclaims them.
TEST(UploadIntegrity, SectorsOfAnUploadKilledWithTheDaemonAreReclaimedByThePrune)
{
    TemporaryDirectory dir;
    auto settings = DaemonProcess::Settings::in(dir.path(), {"--test-ignore-sigterm"});
    auto daemon = std::make_unique<DaemonProcess>(settings);
    const StoredOriginals originals(*daemon);
    const std::size_t baseline = sectorFiles(settings.networkDirectory);
    {
        RawConnection object(daemon->port());
        startUpload(object, originals, Target::object, Ending::sigterm);
        // Waits (briefly and boundedly) for the daemon to store the upload's first sector.
        for (int i = 0; i < 500 && sectorFiles(settings.networkDirectory) == baseline; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_GT(sectorFiles(settings.networkDirectory), baseline);
        // SIGTERM is ignored: the stop escalates to SIGKILL at once.
        daemon->terminateWithin(std::chrono::milliseconds(0));
    }
    daemon.reset();
    settings.extraArguments.clear();
    daemon = std::make_unique<DaemonProcess>(settings);
    originals.expectUnchanged(*daemon);
    for (const auto& contract : daemon->getJson("/api/bus/contracts?filtermode=active"))
        ASSERT_EQ(
            daemon->post("/api/bus/contract/" + contract["id"].get<std::string>() + "/prune", Json::object())
                ->status,
            200);
    EXPECT_EQ(sectorFiles(settings.networkDirectory), baseline);
    originals.expectUnchanged(*daemon);
}

// What an upload's 200 promises holds across a daemon killed outright: small objects packed into slab
// buffers (new keys, replaced keys and deleted ones) read back exactly as answered after a restart, while
// their commits may still be in the write-ahead log only.
TEST(UploadIntegrity, SmallObjectsAnsweredStoredSurviveADaemonKilledOutright)
{
    TemporaryDirectory dir;
    auto settings = DaemonProcess::Settings::in(dir.path(), {"--test-ignore-sigterm"});
    auto daemon = std::make_unique<DaemonProcess>(settings);
    const StoredOriginals originals(*daemon);
    constexpr int kObjects = 120;
    std::map<std::string, std::string> stored;
    const auto path = [](const std::string& key) {
        return "/api/worker/object/" + key + "?bucket=tessellarium";
    };
    const auto put = [&](int i, unsigned seed) {
        const std::string key = "small/" + std::to_string(i);
        const std::string bytes = patternBytes(1 + static_cast<std::size_t>(i) * 97 % 9000, seed);
        const auto res = daemon->putBytes(path(key), bytes);
        ASSERT_TRUE(res && res->status == 200) << key;
        stored[key] = bytes;
    };
    for (int i = 0; i < kObjects; ++i)
        put(i, static_cast<unsigned>(i));
    for (int i = 0; i < kObjects; i += 12)
        put(i, static_cast<unsigned>(1000 + i));
    std::set<std::string> deleted;
    for (int i = 5; i < kObjects; i += 24) {
        const std::string key = "small/" + std::to_string(i);
        const auto res = daemon->del(path(key));
        ASSERT_TRUE(res && res->status == 200) << key;
        stored.erase(key);
        deleted.insert(key);
    }
    // SIGTERM is ignored: the stop escalates to SIGKILL at once, before any orderly close.
    daemon->terminateWithin(std::chrono::milliseconds(0));
    daemon.reset();
    settings.extraArguments.clear();
    daemon = std::make_unique<DaemonProcess>(settings);
    for (const auto& [key, bytes] : stored) {
        const auto res = daemon->get(path(key));
        ASSERT_TRUE(res) << key;
        EXPECT_EQ(res->status, 200) << key;
        EXPECT_TRUE(res->body == bytes)
            << key << ": " << res->body.size() << " bytes, stored " << bytes.size();
    }
    for (const auto& key : deleted) {
        const auto res = daemon->get(path(key));
        ASSERT_TRUE(res) << key;
        EXPECT_EQ(res->status, 404) << key;
    }
    const Json listing = daemon->getJson("/api/bus/objects/small/?bucket=tessellarium&limit=1000");
    EXPECT_EQ(listing["objects"].size(), stored.size()) << listing.dump();
    originals.expectUnchanged(*daemon);
}

// Uploaders against prune loops over every contract: a prune may land between an upload's sector
// writes and its commit, and must keep those sectors.
TEST(UploadIntegrity, PrunesRacingUploadsLoseNothing)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path()));
    const StoredOriginals originals(daemon);
    std::vector<std::string> contracts;
    for (const auto& c : daemon.getJson("/api/bus/contracts?filtermode=active"))
        contracts.push_back(c["id"]);
    ASSERT_FALSE(contracts.empty());
    constexpr int kUploaders = 3;
    constexpr int kUploadsEach = 5;
    std::atomic<int> uploadersLeft{kUploaders};
    std::atomic<int> prunes{0};
    std::vector<std::thread> threads;
    for (int u = 0; u < kUploaders; ++u)
        threads.emplace_back([&, u] {
            auto client = daemon.client();
            for (int i = 0; i < kUploadsEach; ++i) {
                const std::string key = "race-" + std::to_string(u) + "-" + std::to_string(i);
                const std::string bytes = patternBytes(4 * kMiB + 17, static_cast<unsigned>(100 * u + i));
                auto res = client->Put("/api/worker/object/" + key + "?bucket=tessellarium", bytes,
                                       "application/octet-stream");
                EXPECT_TRUE(res && res->status == 200) << key;
            }
            --uploadersLeft;
        });
    for (int p = 0; p < 2; ++p)
        threads.emplace_back([&] {
            auto client = daemon.client();
            while (uploadersLeft > 0)
                for (const auto& id : contracts) {
                    auto res = client->Post("/api/bus/contract/" + id + "/prune", "{}", "application/json");
                    EXPECT_TRUE(res && res->status == 200);
                    ++prunes;
                }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_GT(prunes.load(), 0);
    // One more prune of everything after the dust settles takes nothing that is referenced either.
    for (const auto& id : contracts)
        ASSERT_EQ(daemon.post("/api/bus/contract/" + id + "/prune", Json::object())->status, 200);
    for (int u = 0; u < kUploaders; ++u)
        for (int i = 0; i < kUploadsEach; ++i) {
            const std::string key = "race-" + std::to_string(u) + "-" + std::to_string(i);
            auto res = daemon.get("/api/worker/object/" + key + "?bucket=tessellarium");
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 200) << key;
            EXPECT_TRUE(res->body == patternBytes(4 * kMiB + 17, static_cast<unsigned>(100 * u + i))) << key;
        }
    originals.expectUnchanged(daemon);
}

// Downloads read their chunks ahead on threads the daemon keeps for that: many large downloads at once
// ask for far more chunks than there are such threads, and every one still arrives whole, from a slab
// buffer and from hosts alike.
TEST(UploadIntegrity, ManyLargeDownloadsAtOnceEachArriveWhole)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path()));
    daemon.prepareForUploads();
    constexpr int kObjects = 2;
    constexpr std::size_t kSize = 3 * kMiB + 123;
    // The first object is flushed to hosts before the second is stored.
    for (int i = 0; i < kObjects; ++i) {
        ASSERT_EQ(daemon
                      .putBytes("/api/worker/object/large-" + std::to_string(i) + "?bucket=tessellarium",
                                patternBytes(kSize, static_cast<unsigned>(40 + i)))
                      ->status,
                  200);
        if (i == 0) {
            ASSERT_EQ(daemon.post("/api/test/slabbuffers/flush", Json{{"includeIncomplete", true}})->status, 200);
        }
    }
    constexpr int kReaders = 24;
    std::atomic<int> whole{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&, r] {
            auto client = daemon.client();
            const int i = r % kObjects;
            auto res = client->Get("/api/worker/object/large-" + std::to_string(i) + "?bucket=tessellarium");
            if (res && res->status == 200 && res->body == patternBytes(kSize, static_cast<unsigned>(40 + i)))
                ++whole;
        });
    for (auto& reader : readers)
        reader.join();
    EXPECT_EQ(whole.load(), kReaders);
}

// A download of an object whose bytes are in a slab buffer keeps reading them while the buffer is
// uploaded to hosts and its file removed.
TEST(UploadIntegrity, ADownloadOutlivesTheUploadOfItsSlabBuffer)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path()));
    daemon.prepareForUploads();
    ASSERT_EQ(daemon.post("/api/test/slabbuffers", Json{{"hold", true}})->status, 200);
    // Less than one slab (ten 4 MiB sectors): every byte goes to a slab buffer.
    const std::string bytes = patternBytes(32 * kMiB, 7);
    ASSERT_EQ(daemon.putBytes("/api/worker/object/buffered?bucket=tessellarium", bytes)->status, 200);
    ASSERT_EQ(daemon.getJson("/api/bus/slabbuffers").size(), 1U);

    // A small receive buffer keeps most of the answer inside the daemon until it is read.
    RawConnection download(daemon.port(), 64 * 1024);
    ASSERT_TRUE(download.send("GET /api/worker/object/buffered?bucket=tessellarium HTTP/1.1\r\nHost: x\r\n" +
                              kAuthorization + "\r\n"));
    std::string answer = download.receive(kMiB);
    ASSERT_EQ(statusOf(answer), 200) << answer.substr(0, 300);
    ASSERT_EQ(
        Json::parse(
            daemon.post("/api/test/slabbuffers/flush", Json{{"includeIncomplete", true}})->body)["uploaded"],
        1);
    EXPECT_TRUE(daemon.getJson("/api/bus/slabbuffers").empty());
    const auto headEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    answer += download.receive(headEnd + 4 + bytes.size() - answer.size());
    const std::string body = answer.substr(headEnd + 4);
    EXPECT_EQ(body.size(), bytes.size());
    EXPECT_TRUE(body == bytes);
}

// A slab buffer whose objects were all deleted while it waited is removed instead of uploaded: nothing
// would ever read its sectors, and nothing would remove them from the contracts. A buffer that still
// holds one object is uploaded as before.
TEST(UploadIntegrity, BuffersWhoseObjectsWereDeletedAreNotUploaded)
{
    struct Case {
        const char* name;
        bool keepOne;
    };
    for (const Case c : {Case{"every object deleted", false}, Case{"one object kept", true}}) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory dir;
        DaemonProcess daemon(DaemonProcess::Settings::in(dir.path()));
        daemon.prepareForUploads();
        ASSERT_EQ(daemon.post("/api/test/slabbuffers", Json{{"hold", true}})->status, 200);
        ASSERT_EQ(daemon
                      .put("/api/bus/settings/upload",
                           Json{{"packing", {{"enabled", true}, {"slabBufferMaxSizeSoft", 4294967296LL}}},
                                {"redundancy", {{"minShards", 1}, {"totalShards", 2}}}})
                      ->status,
                  200);
        // Four tails of 1 MiB fill one 4 MiB buffer.
        std::vector<std::string> objects;
        for (int i = 0; i < 4; ++i) {
            objects.push_back(patternBytes(kMiB, 60 + static_cast<unsigned>(i)));
            ASSERT_EQ(daemon
                          .putBytes("/api/worker/object/packed/" + std::to_string(i) + "?bucket=tessellarium",
                                    objects.back())
                          ->status,
                      200);
        }
        const Json buffers = daemon.getJson("/api/bus/slabbuffers");
        ASSERT_EQ(buffers.size(), 1U) << buffers.dump();
        ASSERT_TRUE(buffers[0]["complete"].get<bool>());
        for (int i = c.keepOne ? 1 : 0; i < 4; ++i)
            ASSERT_EQ(
                daemon.del("/api/worker/object/packed/" + std::to_string(i) + "?bucket=tessellarium")->status,
                200);
        const std::size_t before = sectorFiles(daemon.settings().networkDirectory);
        auto flushed = daemon.post("/api/test/slabbuffers/flush", Json::object());
        ASSERT_EQ(flushed->status, 200);
        EXPECT_EQ(Json::parse(flushed->body)["uploaded"], c.keepOne ? 1 : 0);
        EXPECT_EQ(sectorFiles(daemon.settings().networkDirectory), before + (c.keepOne ? 1 : 0));
        EXPECT_TRUE(daemon.getJson("/api/bus/slabbuffers").empty());
        EXPECT_EQ(daemon.getJson("/api/bus/stats/objects?bucket=tessellarium")["totalSectorsSize"],
                  c.keepOne ? 2 * 4 * kMiB : 0);
        if (c.keepOne) {
            auto kept = daemon.get("/api/worker/object/packed/0?bucket=tessellarium");
            ASSERT_EQ(kept->status, 200);
            EXPECT_TRUE(kept->body == objects[0]);
        }
    }
}

// Staging files of sector writes cut short by a kill are removed when a daemon starts; one that another
// daemon's write still holds, or one made a moment ago, stays.
TEST(UploadIntegrity, StagingFilesOfKilledWritesAreSweptAtStart)
{
    TemporaryDirectory dir;
    const auto settings = DaemonProcess::Settings::in(dir.path());
    std::make_unique<DaemonProcess>(settings).reset();
    const auto folder = settings.networkDirectory / "hosts" / std::string(64, 'e') / "sectors" / "ab";
    std::filesystem::create_directories(folder);
    struct Case {
        const char* name;
        std::string file;
        bool old;
        bool locked;
        bool swept;
    };
    const std::vector<Case> cases = {
        {"left by a kill", "." + std::string(64, 'a') + ".tmp-0123456789ab", true, false, true},
        {"made a moment ago", "." + std::string(64, 'b') + ".tmp-0123456789ab", false, false, false},
        {"still being written", "." + std::string(64, 'c') + ".tmp-0123456789ab", true, true, false},
    };
    std::vector<int> held;
    for (const Case& c : cases) {
        const auto path = folder / c.file;
        std::ofstream(path) << "partial sector";
        if (c.old)
            std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() -
                                                       std::chrono::minutes(5));
        if (c.locked) {
            held.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(::flock(held.back(), LOCK_EX), 0);
        }
    }
    DaemonProcess daemon(settings);
    for (const Case& c : cases)
        EXPECT_EQ(std::filesystem::exists(folder / c.file), !c.swept) << c.name;
    for (int fd : held)
        ::close(fd);
}

// Clients that send their request head a byte at a time hold a worker each, but the status route
// answers while all of them are still connected.
TEST(UploadIntegrity, SlowClientsDoNotDelayTheStatusRoute)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path(), {"--http-read-timeout", "10m"}));
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 24; ++i) {
        slow.push_back(std::make_unique<RawConnection>(daemon.port()));
        ASSERT_TRUE(slow.back()->send("GET /api/bus/state HTTP/1.1\r\nHo"));
    }
    auto client = daemon.client();
    client->set_read_timeout(std::chrono::seconds(60));
    auto res = client->Get("/api/bus/state");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    for (auto& connection : slow)
        EXPECT_FALSE(connection->closedByPeer());
}

// A client that keeps its request head trickling in is cut off once the read time-out has passed,
// though each single byte arrives well within it: on a new connection, and on one whose last requests
// (an upload and its record's read, sent in one write) the daemon answered itself, one right behind
// the other.
TEST(UploadIntegrity, AClientTricklingItsHeadIsCutOffAtTheReadTimeout)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path(), {"--http-read-timeout", "300ms"}));
    daemon.prepareForUploads();
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthorization;
    struct Case {
        const char* name;
        std::string before;
        int answers;
    };
    const std::string body = "trickled after";
    const std::vector<Case> cases = {
        {"a new connection", "", 0},
        {"after an upload and its read-back in one write",
         "PUT /api/worker/object/trickle?bucket=tessellarium" + host +
             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
             "GET /api/bus/object/trickle?bucket=tessellarium&onlymetadata=true" + host + "\r\n",
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection trickle(daemon.port());
        trickle.limitWaits(std::chrono::seconds(8));
        if (!c.before.empty())
            ASSERT_TRUE(trickle.send(c.before));
        for (int i = 0; i < c.answers; ++i)
            ASSERT_EQ(statusOf(trickle.receiveOneAnswer()), 200) << i;
        const std::string head = "GET /api/bus/state HTTP/1.1\r\nX-Padding: " + std::string(200, 'p');
        bool cut = false;
        // Each byte comes 50 ms after the last; at most ten seconds of bytes are sent.
        for (std::size_t i = 0; i < head.size() && !cut; ++i) {
            cut = !trickle.send(head.substr(i, 1)) || trickle.closedByPeer();
            if (!cut)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(cut || trickle.waitUntilClosed());
        EXPECT_TRUE(cut) << "the connection outlived the whole head";
    }
    // The daemon still serves everyone else.
    EXPECT_EQ(daemon.get("/api/bus/state")->status, 200);
}

// A second daemon on the first one's port fails to start, as the storage daemon does, instead of
// listening beside it.
TEST(UploadIntegrity, ASecondDaemonCannotShareThePort)
{
    TemporaryDirectory dir;
    DaemonProcess first(DaemonProcess::Settings::in(dir.path() / "first"));
    try {
        DaemonProcess second(DaemonProcess::Settings::in(dir.path() / "second", {"--http", first.address()}));
        FAIL() << "a second daemon listens on " << first.address();
    } catch (const DaemonStartFailure& failure) {
        EXPECT_NE(failure.output.find("bind: address already in use"), std::string::npos) << failure.output;
        EXPECT_NE(failure.exitStatus, 0);
    }
    EXPECT_EQ(first.get("/api/bus/state")->status, 200);
}

} // namespace
