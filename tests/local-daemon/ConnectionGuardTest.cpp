// What the daemon's HTTP layer refuses before any route runs, and what it keeps in step: heads past their
// bounds, malformed framing, requests without the API password (never their bodies), requests sent back
// to back, JSON bodies past what a route needs, and workers left idle after a burst of connections.
#include "DaemonTestSupport.h"

#include "local-daemon/DaemonCrypto.h"
#include "local-daemon/HttpConnection.h"
#include "platform/base/SerialExchangePlacement.h"
#include "tests/support/ProcessorAffinity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <sched.h>

using namespace tess::localdaemon;
using namespace tess::localdaemon::test;

namespace {

using Body = RequestHead::Body;

TEST(HeadInspection, BoundsTheHeadAndRefusesMalformedFraming)
{
    auto lines = [](int count) {
        std::string out;
        for (int i = 0; i < count; ++i)
            out += "X-" + std::to_string(i) + ": v\r\n";
        return out;
    };
    struct Case {
        const char* name;
        std::string head;
        int refusal;
        Body body = Body::none;
        bool closeAfter = false;
    };
    const std::string put = "PUT /api/worker/object/a?bucket=b HTTP/1.1\r\nHost: h\r\n";
    const std::vector<Case> cases = {
        {"plain GET", "GET /api/bus/state HTTP/1.1\r\nHost: h\r\n\r\n", 0},
        {"100 header lines", "GET / HTTP/1.1\r\n" + lines(100) + "\r\n", 0},
        {"101 header lines", "GET / HTTP/1.1\r\n" + lines(101) + "\r\n", 431},
        {"a head past 64 KiB", "GET / HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 431},
        {"a length", put + "Content-Length: 3\r\n\r\n", 0, Body::length},
        {"a zero length", put + "Content-Length: 0\r\n\r\n", 0, Body::none},
        {"the same length twice", put + "Content-Length: 3\r\nContent-Length: 3\r\n\r\n", 0, Body::length},
        {"a hexadecimal length", put + "Content-Length: 0x3\r\n\r\n", 400},
        {"a signed length", put + "Content-Length: +3\r\n\r\n", 400},
        {"two different lengths", put + "Content-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
        {"an empty length", put + "Content-Length:\r\n\r\n", 400},
        {"chunked", put + "Transfer-Encoding: chunked\r\n\r\n", 0, Body::chunked},
        {"chunked in capitals", put + "Transfer-Encoding: CHUNKED\r\n\r\n", 0, Body::chunked},
        {"the last coding is not chunked", put + "Transfer-Encoding: gzip\r\n\r\n", 400},
        {"chunked before another coding", put + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {"a coding before chunked", put + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
        // Transfer-Encoding overrides the length; such a request may be an attempt at smuggling, so the
        // connection closes after it (RFC 9112 6.3).
        {"a length beside chunked", put + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 0,
         Body::chunked, true},
        // The library reads no body for a GET: the connection must not go on with its bytes.
        {"a GET with a body", "GET / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 0, Body::length, true},
        {"a line without CR", put + "X-A: b\n\r\n", 400},
        {"a folded line", put + "X-A: b\r\n  c\r\n\r\n", 400},
        {"a space before the colon", put + "Content-Length : 3\r\n\r\n", 400},
        {"a name of every other character a name may hold", put + "X!#$%&'*+-.^_`|~09az: v\r\n\r\n", 0},
        {"a name with a character no name holds", put + "X@A: v\r\n\r\n", 400},
        {"a name with a byte past ASCII", put + "X\xc3\xa4: v\r\n\r\n", 400},
        {"a NUL in a value", put + std::string("X-A: b\0c\r\n\r\n", 12), 400},
        {"a CR inside a line", put + "X-A: b\rc\r\n\r\n", 400},
        {"a malformed request line", "GET  / HTTP/1.1\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto head = inspectRequestHead(c.head, HeadLimits{});
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(head->refusal, c.refusal) << head->refusalReason;
        if (c.refusal != 0)
            continue;
        EXPECT_EQ(head->size, c.head.size());
        EXPECT_EQ(head->body, c.body);
        EXPECT_EQ(head->closeAfter, c.closeAfter);
    }
    // An unfinished head within the bounds waits for more.
    EXPECT_FALSE(inspectRequestHead("GET / HTTP/1.1\r\nHost: h\r\n", HeadLimits{}).has_value());
    EXPECT_EQ(inspectRequestHead("GET / HTTP/1.1\r\n" + lines(101), HeadLimits{})->refusal, 431);
}

// The password check before the library reads a request sees the value the library's own look-up
// answers with: the first field of the name (in any case) that has a value, trimmed and percent-decoded.
TEST(HeadInspection, TakesTheAuthorizationValueTheLibraryWouldAnswer)
{
    struct Case {
        const char* name;
        std::string fields;
        std::optional<std::string> authorization;
    };
    const std::vector<Case> cases = {
        {"none", "Host: h\r\n", std::nullopt},
        {"one", "Authorization: Basic OnB3\r\n", "Basic OnB3"},
        {"a lower-case name", "authorization: Basic OnB3\r\n", "Basic OnB3"},
        {"spaces and tabs around the value", "Authorization: \t Basic OnB3 \t\r\n", "Basic OnB3"},
        {"the first of two", "Authorization: Basic OnB3\r\nAuthorization: Basic Onh4\r\n", "Basic OnB3"},
        {"an empty one before a value", "Authorization:\r\nAUTHORIZATION: Basic Onh4\r\n", "Basic Onh4"},
        {"a percent-encoded value", "Authorization: Basic%20OnB3\r\n", "Basic OnB3"},
        {"a longer name", "Authorization-X: Basic OnB3\r\n", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto head = inspectRequestHead("GET /api/bus/state HTTP/1.1\r\n" + c.fields + "\r\n", HeadLimits{});
        ASSERT_TRUE(head.has_value());
        EXPECT_EQ(head->refusal, 0) << head->refusalReason;
        EXPECT_EQ(head->authorization, c.authorization);
    }
}

// Which downloads are answered without the library: only those whose every field and range the answer
// is known not to depend on beyond what the direct answer handles.
TEST(HeadInspection, PlainDownloadsAreTheOnlyOnesAnsweredWithoutTheLibrary)
{
    struct Case {
        const char* name;
        std::string head;
        bool plain;
        std::optional<std::string> range;
    };
    const std::string line = "GET /api/worker/object/a?bucket=b HTTP/1.1\r\n";
    const std::string fields = "Host: h\r\nAuthorization: Basic OnB3\r\n";
    const std::vector<Case> cases = {
        {"the engine's request", line + fields + "Accept: application/octet-stream\r\n\r\n", true, {}},
        {"lower-case names, a user agent, keep-alive",
         line + "host: h\r\nuser-agent: x\r\nConnection: Keep-Alive\r\n\r\n",
         true,
         {}},
        {"a range", line + fields + "Range: bytes=0-99\r\n\r\n", true, "bytes=0-99"},
        {"an open range, spaces around it", line + fields + "Range:  bytes=7- \t\r\n\r\n", true, "bytes=7-"},
        {"a suffix range", line + fields + "Range: bytes=-5\r\n\r\n", true, "bytes=-5"},
        {"a first byte past the last", line + fields + "Range: bytes=9-3\r\n\r\n", false, {}},
        {"two ranges", line + fields + "Range: bytes=0-1,4-5\r\n\r\n", false, {}},
        {"two Range fields", line + fields + "Range: bytes=0-1\r\nRange: bytes=0-1\r\n\r\n", false, {}},
        {"a range without bytes", line + fields + "Range: bytes=-\r\n\r\n", false, {}},
        {"a range past 64 bits", line + fields + "Range: bytes=0-99999999999999999999\r\n\r\n", false, {}},
        {"another unit", line + fields + "Range: items=0-1\r\n\r\n", false, {}},
        {"an empty Range", line + fields + "Range:\r\n\r\n", false, {}},
        {"a closing connection", line + fields + "Connection: close\r\n\r\n", false, {}},
        {"the identity coding alone", line + fields + "Accept-Encoding: identity\r\n\r\n", true, {}},
        {"a content coding to accept", line + fields + "Accept-Encoding: gzip, identity\r\n\r\n", false, {}},
        {"an expectation", line + fields + "Expect: 100-continue\r\n\r\n", false, {}},
        {"a length", line + fields + "Content-Length: 0\r\n\r\n", false, {}},
        {"a field to decode", line + "Host: h%41\r\n\r\n", false, {}},
        {"a path to decode", "GET /api/worker/object/%61?bucket=b HTTP/1.1\r\n" + fields + "\r\n", false, {}},
        {"a control character in the target",
         "GET /api/worker/object/a\t?bucket=b HTTP/1.1\r\n" + fields + "\r\n",
         false,
         {}},
        {"a plus in the query",
         "GET /api/worker/object/a?bucket=b+c HTTP/1.1\r\n" + fields + "\r\n",
         false,
         {}},
        {"a fragment", "GET /api/worker/object/a?bucket=b#f HTTP/1.1\r\n" + fields + "\r\n", false, {}},
        {"a DEL in the target",
         "GET /api/worker/object/a\x7f?bucket=b HTTP/1.1\r\n" + fields + "\r\n",
         false,
         {}},
        {"a space in the target",
         "GET /api/worker/object/a b?bucket=b HTTP/1.1\r\n" + fields + "\r\n",
         false,
         {}},
        {"HTTP/1.0", "GET /api/worker/object/a?bucket=b HTTP/1.0\r\n" + fields + "\r\n", false, {}},
        {"another method", "HEAD /api/worker/object/a?bucket=b HTTP/1.1\r\n" + fields + "\r\n", false, {}},
        {"a request line past the library's limit",
         "GET /api/worker/object/" + std::string(8200, 'a') + " HTTP/1.1\r\n" + fields + "\r\n",
         false,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = plainGetRequest(c.head);
        ASSERT_EQ(request.has_value(), c.plain);
        if (!request)
            continue;
        EXPECT_EQ(request->path, "/api/worker/object/a");
        EXPECT_EQ(request->query, "bucket=b");
        EXPECT_EQ(request->range, c.range);
    }
}

TEST(HeadInspection, PlainUploadsAreTheOnlyOnesReceivedWithoutTheLibrary)
{
    struct Case {
        const char* name;
        std::string head;
        bool plain;
    };
    const std::string line = "PUT /api/worker/object/a?bucket=b HTTP/1.1\r\n";
    const std::string fields =
        "Authorization: Basic OnB3\r\nContent-Type: application/octet-stream\r\nHost: h\r\n";
    const std::string length = "Content-Length: 5\r\n";
    const std::vector<Case> cases = {
        {"the engine's request", line + fields + length + "\r\n", true},
        {"lower-case names, a user agent, keep-alive",
         line +
             "host: h\r\ncontent-length: 5\r\nuser-agent: x\r\nConnection: Keep-Alive\r\nAccept: */*\r\n\r\n",
         true},
        {"no length", line + fields + "\r\n", false},
        {"two lengths", line + fields + length + length + "\r\n", false},
        {"a chunked body", line + fields + "Transfer-Encoding: chunked\r\n\r\n", false},
        {"an expectation", line + fields + length + "Expect: 100-continue\r\n\r\n", false},
        {"user metadata", line + fields + length + "X-Sia-Meta-Name: n\r\n\r\n", false},
        {"a closing connection", line + fields + length + "Connection: close\r\n\r\n", false},
        {"a content coding", line + fields + length + "Content-Encoding: gzip\r\n\r\n", false},
        {"a field to decode", line + "Host: h%41\r\n" + length + "\r\n", false},
        {"a path to decode", "PUT /api/worker/object/%61?bucket=b HTTP/1.1\r\n" + fields + length + "\r\n",
         false},
        {"a plus in the query", "PUT /api/worker/object/a?bucket=b+c HTTP/1.1\r\n" + fields + length + "\r\n",
         false},
        {"HTTP/1.0", "PUT /api/worker/object/a?bucket=b HTTP/1.0\r\n" + fields + length + "\r\n", false},
        {"another method", "POST /api/worker/object/a?bucket=b HTTP/1.1\r\n" + fields + length + "\r\n",
         false},
        {"a method that only begins the same",
         "PUTS /api/worker/object/a?bucket=b HTTP/1.1\r\n" + length + "\r\n", false},
        {"a line that is no field", line + fields + length + "no colon\r\n\r\n", false},
        {"bytes past the head", line + fields + length + "\r\nbody", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto request = plainUploadRequest(c.head);
        ASSERT_EQ(request.has_value(), c.plain);
        if (!request)
            continue;
        EXPECT_EQ(request->path, "/api/worker/object/a");
        EXPECT_EQ(request->query, "bucket=b");
    }
}

TEST(HeadInspection, ChunkedBodiesMustKeepTheirFraming)
{
    struct Case {
        const char* body;
        bool valid;
        bool done;
    };
    const std::vector<Case> cases = {
        {"3\r\nabc\r\n0\r\n\r\n", true, true},
        {"3;name=value\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n", true, true},
        {"3\r\nabc\r\n", true, false},
        {"3\r\nabcdef\r\n0\r\n\r\n", false, false}, // data longer than its size
        {"0x3\r\nabc\r\n0\r\n\r\n", false, false},
        {"3\r\nabc0\r\n\r\n", false, false},
        {"3\nabc\r\n0\r\n\r\n", false, false},
        {"\r\nabc\r\n0\r\n\r\n", false, false},
        {"0\r\nTrailer: x\r\n\r\n", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string body = c.body;
        ChunkedBodyCheck whole;
        EXPECT_EQ(whole.feed(body.data(), body.size()), c.valid);
        EXPECT_EQ(whole.done(), c.done);
        // Byte by byte, as a line reader hands the bytes on.
        ChunkedBodyCheck bytewise;
        bool valid = true;
        for (char byte : body)
            valid = valid && bytewise.feed(&byte, 1);
        EXPECT_EQ(valid, c.valid);
        EXPECT_EQ(bytewise.done(), c.done);
    }
}

// Threads of the process, from /proc.
int threadsOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::stoi(line.substr(8));
    return -1;
}

class ConnectionGuard : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A long read time-out: nothing below may pass because a slow client was merely timed out.
        daemon_ = std::make_unique<DaemonProcess>(
            DaemonProcess::Settings::in(dir_.path(), {"--http-read-timeout", "10m"}));
    }

    // A connection whose every wait for the daemon ends after a few seconds.
    std::unique_ptr<RawConnection> connect()
    {
        auto connection = std::make_unique<RawConnection>(daemon_->port());
        connection->limitWaits(std::chrono::seconds(8));
        return connection;
    }

    std::string object(const std::string& key)
    {
        auto res = daemon_->get("/api/worker/object/" + key + "?bucket=tessellarium");
        return res && res->status == 200 ? res->body
                                         : "(status " + std::to_string(res ? res->status : 0) + ")";
    }

    TemporaryDirectory dir_;
    std::unique_ptr<DaemonProcess> daemon_;
};

// Many clients sending heads of many short lines (or one long head) without credentials get 431 as
// soon as the bound is passed, and the owner is still served.
TEST_F(ConnectionGuard, HeadsPastTheirBoundsAreRefusedBeforeAuthentication)
{
    std::string manyLines = "GET /api/bus/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 5000; ++i)
        manyLines += "X: " + std::to_string(i) + "\r\n";
    std::string longHead = "GET /api/bus/state HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 50; ++i)
        longHead += "X-" + std::to_string(i) + ": " + std::string(2000, 'v') + "\r\n";
    struct Case {
        const char* name;
        std::string head;
    };
    for (const Case& c : {Case{"many short lines", manyLines}, Case{"100 KB in long lines", longHead}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<RawConnection>> clients;
        for (int i = 0; i < 16; ++i) {
            clients.push_back(connect());
            clients.back()->send(c.head);
        }
        for (auto& client : clients) {
            EXPECT_EQ(statusOf(client->receiveAnswer()), 431);
            EXPECT_TRUE(client->waitUntilClosed());
        }
    }
    // A head just within the bounds is served.
    std::string within = "GET /api/bus/state HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthorization;
    for (int i = 0; i < 98; ++i)
        within += "X: " + std::to_string(i) + "\r\n";
    auto client = connect();
    client->send(within + "\r\n");
    EXPECT_EQ(statusOf(client->receiveAnswer()), 200);
    EXPECT_EQ(daemon_->get("/api/bus/state")->status, 200);
}

// Clients without the password that announce large bodies and then send nothing more get their 401 at
// once and lose the connection; their bodies are never waited for, so the owner is served meanwhile.
TEST_F(ConnectionGuard, RequestsWithoutThePasswordAreAnsweredWithoutReadingTheirBodies)
{
    struct Case {
        const char* name;
        std::string extra;
    };
    const std::vector<Case> cases = {
        {"announced length", "Content-Length: 104857600\r\n"},
        {"chunked", "Transfer-Encoding: chunked\r\n"},
        {"waiting for 100 Continue", "Content-Length: 104857600\r\nExpect: 100-continue\r\n"},
        {"a wrong password", "Authorization: Basic Ondyb25n\r\nContent-Length: 104857600\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<RawConnection>> clients;
        for (int i = 0; i < 16; ++i) {
            clients.push_back(connect());
            clients.back()->send(
                "PUT /api/worker/object/slow?bucket=tessellarium HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.extra +
                "\r\n" + std::string(1000, 'x'));
        }
        EXPECT_EQ(daemon_->get("/api/bus/state")->status, 200);
        for (auto& client : clients) {
            const std::string answer = client->receiveAnswer();
            EXPECT_EQ(statusOf(answer), 401) << answer.substr(0, 200);
            EXPECT_NE(answer.find("Connection: close"), std::string::npos);
            EXPECT_TRUE(client->waitUntilClosed());
        }
    }
}

// Each request's password is checked for what it carries, whatever the requests before it on the same
// worker carried: right and wrong values in turn, with and without a user name, get 200 and 401 in turn.
TEST_F(ConnectionGuard, EveryRequestIsCheckedForItsOwnPassword)
{
    struct Case {
        const char* name;
        std::string authorization;
        int status;
    };
    const std::vector<Case> cases = {
        {"the password", kAuthorization, 200},
        {"a wrong password", "Authorization: Basic Ondyb25n\r\n", 401},
        {"the password again", kAuthorization, 200},
        {"the password with a user name", "Authorization: Basic dXNlcjp0ZXN0LXBhc3N3b3Jk\r\n", 200},
        {"the password with one more letter", "Authorization: Basic OnRlc3QtcGFzc3dvcmR4\r\n", 401},
        {"no password", "", 401},
        {"the password once more", kAuthorization, 200},
        {"not Basic", "Authorization: Bearer OnRlc3QtcGFzc3dvcmQ=\r\n", 401},
    };
    for (int round = 0; round < 2; ++round)
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto client = connect();
            client->send("GET /api/bus/state HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.authorization + "\r\n");
            EXPECT_EQ(statusOf(client->receiveAnswer()), c.status);
        }
    // On one connection as well: the password of the request before is not this one's.
    for (const Case& c : cases) {
        if (c.status == 200)
            continue;
        SCOPED_TRACE(std::string("after the password on its connection: ") + c.name);
        auto client = connect();
        client->send("GET /api/bus/state HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthorization + "\r\n");
        EXPECT_EQ(statusOf(client->receiveAnswer()), 200);
        client->send("GET /api/bus/state HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.authorization + "\r\n");
        EXPECT_EQ(statusOf(client->receiveAnswer()), 401);
    }
}

// Malformed framing of an upload is refused with 400, the previous version of the object stays, and the
// connection does not go on with bytes whose framing is unknown.
TEST_F(ConnectionGuard, MalformedFramingIsRefusedAndKeepsThePreviousVersion)
{
    daemon_->prepareForUploads();
    const std::string previous = patternBytes(5000, 3);
    ASSERT_EQ(daemon_->putBytes("/api/worker/object/kept?bucket=tessellarium", previous)->status, 200);
    const std::string head =
        "PUT /api/worker/object/kept?bucket=tessellarium HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthorization;
    struct Case {
        const char* name;
        std::string request;
    };
    const std::vector<Case> cases = {
        {"a hexadecimal length", head + "Content-Length: 0x3\r\n\r\nabc"},
        {"a last coding that is not chunked", head + "Transfer-Encoding: gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
        {"chunk data longer than its size",
         head + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n"},
        {"two different lengths", head + "Content-Length: 3\r\nContent-Length: 6\r\n\r\nabcdef"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect();
        client->send(c.request);
        const std::string answer = client->receiveAnswer();
        EXPECT_EQ(statusOf(answer), 400) << answer.substr(0, 300);
        EXPECT_TRUE(client->waitUntilClosed());
        EXPECT_TRUE(object("kept") == previous) << c.name;
    }
}

// Requests sent back to back after bodies of every kind are all answered, in order; bytes that follow a
// body the daemon does not read are never taken as a request.
// A download the daemon answers itself gives the very bytes the library's answer gives: the same request
// with one field more (which leaves it to the library) is the peer, for whole objects and ranges, errors
// and an empty object, read from a slab buffer and then from the hosts.
TEST_F(ConnectionGuard, DownloadsAnsweredDirectlyMatchTheLibrarysAnswersByteForByte)
{
    daemon_->prepareForUploads();
    ASSERT_EQ(daemon_->post("/api/test/slabbuffers", Json{{"hold", true}})->status, 200);
    const std::string small = patternBytes(3000, 7);
    const std::string large = patternBytes(700 << 10, 8); // more than the first chunk a download reads
    // Bodies of just the first chunk a download reads in place, and of one byte more, which is read
    // ahead instead.
    const std::string firstChunk = patternBytes(256 << 10, 9);
    const std::string pastFirstChunk = patternBytes((256 << 10) + 1, 10);
    for (const auto& [key, bytes] :
         {std::pair<std::string, std::string>{"small?bucket=tessellarium&mimetype=text%2Fplain", small},
          {"large?bucket=tessellarium", large},
          {"first-chunk?bucket=tessellarium", firstChunk},
          {"past-first-chunk?bucket=tessellarium", pastFirstChunk},
          {"empty?bucket=tessellarium", ""}}) {
        auto put = daemon_->putBytes("/api/worker/object/" + key, bytes);
        ASSERT_TRUE(put && put->status == 200) << (put ? put->body : "no answer");
    }
    struct Case {
        std::string target;
        std::string range;
        int status;
        std::string fields = "";
        // The body the answer must carry, where the case checks it.
        std::optional<std::string> body = std::nullopt;
    };
    const std::vector<Case> cases = {
        {"small?bucket=tessellarium", "", 200, "", small},
        {"small?bucket=tessellarium", "bytes=0-99", 206},
        {"small?bucket=tessellarium", "bytes=2990-5000", 206},
        {"small?bucket=tessellarium", "bytes=-50", 206},
        {"small?bucket=tessellarium", "bytes=3000-", 400},
        {"large?bucket=tessellarium", "", 200, "", large},
        {"large?bucket=tessellarium", "bytes=1000-", 206},
        {"empty?bucket=tessellarium", "", 200},
        {"missing?bucket=tessellarium", "", 404},
        {"small?bucket=other", "", 404},
        {"small", "", 400},
        {"small?bucket=tessellarium&bucket=other", "", 200},
        {"large?bucket=tessellarium", "bytes=-70000", 206, "Accept-Encoding: identity\r\nUser-Agent: t\r\n"},
        {"first-chunk?bucket=tessellarium", "", 200, "", firstChunk},
        {"past-first-chunk?bucket=tessellarium", "", 200, "", pastFirstChunk},
        {"past-first-chunk?bucket=tessellarium", "bytes=1-", 206, "", pastFirstChunk.substr(1)},
        {"large?bucket=tessellarium", "bytes=1000-263143", 206, "", large.substr(1000, 256 << 10)},
        {"large?bucket=tessellarium", "bytes=1000-263144", 206, "", large.substr(1000, (256 << 10) + 1)},
        // After the larger ones on the same connection: no byte of theirs is left in a short answer.
        {"small?bucket=tessellarium", "bytes=10-19", 206, "", small.substr(10, 10)},
    };
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthorization;
    for (const char* where : {"slab buffer", "hosts"}) {
        SCOPED_TRACE(where);
        auto client = connect();
        for (const Case& c : cases) {
            SCOPED_TRACE(c.target + " " + c.range);
            const std::string request = "GET /api/worker/object/" + c.target + host +
                                        (c.range.empty() ? "" : "Range: " + c.range + "\r\n") + c.fields;
            ASSERT_TRUE(client->send(request + "\r\n"));
            const std::string direct = client->receiveOneAnswer();
            ASSERT_TRUE(client->send(request + "X-Answered-By: library\r\n\r\n"));
            const std::string library = client->receiveOneAnswer();
            EXPECT_EQ(statusOf(direct), c.status) << direct.substr(0, 300);
            EXPECT_NE(direct.find("\r\nKeep-Alive: timeout="), std::string::npos) << direct.substr(0, 300);
            EXPECT_TRUE(direct == library) << direct.substr(0, 400) << "\n---\n" << library.substr(0, 400);
            if (c.body) {
                const std::size_t headEnd = direct.find("\r\n\r\n");
                ASSERT_NE(headEnd, std::string::npos);
                EXPECT_TRUE(direct.substr(headEnd + 4) == *c.body) << direct.substr(0, 300);
            }
        }
        EXPECT_FALSE(client->closedByPeer());
        if (std::string(where) == "slab buffer") {
            auto flushed = daemon_->post("/api/test/slabbuffers/flush", Json{{"includeIncomplete", true}});
            ASSERT_EQ(flushed->status, 200);
        }
    }
}

// The records the daemon answers itself (the read-back of the metadata right after an upload, a record
// stored earlier, the full record) give the very bytes the library's answer gives (the same request
// with one field more is the peer), and so do the reads it leaves to the library: the parameters in
// another order, another bucket, an object gone, and a record read after a rename. Full records name
// their metadata, and the sectors of a slab on hosts as well as a slab still in its buffer.
TEST_F(ConnectionGuard, RecordReadBacksAnsweredDirectlyMatchTheLibrarysAnswersByteForByte)
{
    daemon_->prepareForUploads();
    ASSERT_EQ(daemon_->post("/api/bus/buckets", Json{{"name", "elsewhere"}})->status, 200);
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthorization;
    auto client = connect();
    // One read both ways on the same connection; the direct one first, while its record is the one
    // last stored.
    auto bothWays = [&](const std::string& target, int status, const std::string& fields = "") {
        SCOPED_TRACE(target);
        const std::string request = "GET /api/bus/object/" + target + host + fields;
        ASSERT_TRUE(client->send(request + "\r\n"));
        const std::string direct = client->receiveOneAnswer();
        ASSERT_TRUE(client->send(request + "X-Answered-By: library\r\n\r\n"));
        const std::string library = client->receiveOneAnswer();
        EXPECT_EQ(statusOf(direct), status) << direct.substr(0, 300);
        EXPECT_NE(direct.find("\r\nKeep-Alive: timeout="), std::string::npos) << direct.substr(0, 300);
        EXPECT_TRUE(direct == library) << direct << "\n---\n" << library;
    };
    auto sizeIn = [&](const std::string& target) {
        auto res = daemon_->get("/api/bus/object/" + target);
        return res && res->status == 200 ? Json::parse(res->body).value("size", -1) : -1;
    };
    const std::string onlyMetadata = "?bucket=tessellarium&onlymetadata=true";
    auto put = daemon_->putBytes("/api/worker/object/read/first?bucket=tessellarium", "first bytes");
    ASSERT_TRUE(put && put->status == 200);
    bothWays("read/first" + onlyMetadata, 200);
    bothWays("read/first" + onlyMetadata, 200, "Accept: */*\r\nUser-Agent: t\r\nConnection: keep-alive\r\n");
    bothWays("read/first?bucket=tessellarium", 200);
    bothWays("read/first?onlymetadata=true&bucket=tessellarium", 200);
    bothWays("read/first?bucket=elsewhere&onlymetadata=true", 404);
    bothWays("read/missing" + onlyMetadata, 404);

    put = daemon_->putBytes("/api/worker/object/read/second?bucket=tessellarium", "second, longer bytes");
    ASSERT_TRUE(put && put->status == 200);
    bothWays("read/second" + onlyMetadata, 200);
    // Stored earlier: from its rows.
    bothWays("read/first" + onlyMetadata, 200);
    EXPECT_EQ(sizeIn("read/first" + onlyMetadata), 11);
    EXPECT_EQ(sizeIn("read/second" + onlyMetadata), 20);

    // The last stored object changed after its upload: its read-back is what the change left.
    ASSERT_EQ(daemon_
                  ->post("/api/bus/objects/rename", Json{{"bucket", "tessellarium"},
                                                         {"force", false},
                                                         {"from", "/read/second"},
                                                         {"to", "/read/moved"},
                                                         {"mode", "single"}})
                  ->status,
              200);
    bothWays("read/second" + onlyMetadata, 404);
    bothWays("read/moved" + onlyMetadata, 200);
    put = daemon_->putBytes("/api/worker/object/read/third?bucket=tessellarium", "third");
    ASSERT_TRUE(put && put->status == 200);
    ASSERT_EQ(daemon_->del("/api/worker/object/read/third?bucket=tessellarium")->status, 200);
    bothWays("read/third" + onlyMetadata, 404);
    bothWays("read/third?bucket=tessellarium", 404);
    bothWays("read/moved?bucket=elsewhere", 404);

    // A record with metadata; then the same records once their slab went to hosts.
    auto withMetadata = daemon_->client();
    auto tagged = withMetadata->Put("/api/worker/object/read/tagged?bucket=tessellarium",
                                    httplib::Headers{{"X-Sia-Meta-Note", "kept"}}, "tagged bytes",
                                    "application/octet-stream");
    ASSERT_TRUE(tagged && tagged->status == 200);
    for (const char* stage : {"in the slab buffer", "on hosts"}) {
        SCOPED_TRACE(stage);
        const auto full = daemon_->get("/api/bus/object/read/tagged?bucket=tessellarium");
        ASSERT_TRUE(full && full->status == 200);
        const Json record = Json::parse(full->body);
        EXPECT_EQ(record["metadata"].value("note", ""), "kept") << full->body;
        EXPECT_EQ(record["slabs"][0]["slab"].contains("shards"), std::string(stage) == "on hosts")
            << full->body;
        bothWays("read/tagged?bucket=tessellarium", 200);
        bothWays("read/first?bucket=tessellarium", 200);
        bothWays("read/moved?bucket=tessellarium", 200);
        auto flushed = daemon_->post("/api/test/slabbuffers/flush", Json{{"includeIncomplete", true}});
        ASSERT_EQ(flushed->status, 200);
    }
    EXPECT_FALSE(client->closedByPeer());
}

// The program's uploads are received and answered without the library: stored, answered and failed
// with the same bytes as the library's route, which an unknown field leaves them to.
TEST_F(ConnectionGuard, UploadsAnsweredDirectlyMatchTheLibrarysAnswersByteForByte)
{
    daemon_->prepareForUploads();
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthorization;
    const auto put = [&](const std::string& target, const std::string& body, std::size_t announced,
                         const std::string& fields) {
        return "PUT /api/worker/object/" + target + host + "Content-Type: application/octet-stream\r\n" +
               fields + "Content-Length: " + std::to_string(announced) + "\r\n\r\n" + body;
    };
    const std::string library = "X-Answered-By: library\r\n";
    auto client = connect();
    // Bodies read in with the head, and one whose rest is read straight from the socket.
    for (const std::size_t size : {1u, 4000u, 300000u}) {
        SCOPED_TRACE(size);
        const std::string body = patternBytes(size, static_cast<unsigned>(size) + 3);
        ASSERT_TRUE(client->send(put("direct?bucket=tessellarium", body, size, "")));
        const std::string direct = client->receiveOneAnswer();
        EXPECT_TRUE(object("direct") == body);
        ASSERT_TRUE(client->send(put("library?bucket=tessellarium", body, size, library)));
        const std::string byLibrary = client->receiveOneAnswer();
        EXPECT_TRUE(object("library") == body);
        EXPECT_EQ(statusOf(direct), 200) << direct;
        EXPECT_NE(direct.find("ETag: \"" + tess::crypto::lowerHex(tess::crypto::md5(body)) + "\""),
                  std::string::npos)
            << direct;
        EXPECT_EQ(direct, byLibrary);
        // The read-back answers the record just stored.
        ASSERT_TRUE(
            client->send("GET /api/bus/object/direct?bucket=tessellarium&onlymetadata=true" + host + "\r\n"));
        const std::string record = client->receiveOneAnswer();
        ASSERT_EQ(statusOf(record), 200) << record;
        EXPECT_EQ(Json::parse(record.substr(record.find("\r\n\r\n") + 4)).at("size").get<std::size_t>(),
                  size);
    }
    // Refused before the body is read (an unknown bucket): the connection stays in step both ways.
    ASSERT_TRUE(client->send(put("direct?bucket=nowhere", "abc", 3, "")));
    const std::string unknown = client->receiveOneAnswer();
    ASSERT_TRUE(client->send(put("direct?bucket=nowhere", "abc", 3, library)));
    EXPECT_EQ(statusOf(unknown), 404) << unknown;
    EXPECT_EQ(unknown, client->receiveOneAnswer());
    EXPECT_FALSE(client->closedByPeer());

    // Cut short: the same refusal, the connection closed after it, and nothing stored.
    std::string cutAnswers[2];
    for (int way = 0; way < 2; ++way) {
        auto cut = connect();
        ASSERT_TRUE(
            cut->send(put("cut?bucket=tessellarium", patternBytes(500, 4), 1000, way ? library : "")));
        cut->endSending();
        cutAnswers[way] = cut->receiveAnswer();
        EXPECT_TRUE(cut->waitUntilClosed());
    }
    EXPECT_EQ(statusOf(cutAnswers[0]), 400) << cutAnswers[0];
    EXPECT_NE(cutAnswers[0].find("the request body ended before it was complete"), std::string::npos);
    EXPECT_EQ(cutAnswers[0], cutAnswers[1]);
    EXPECT_EQ(object("cut"), "(status 404)");
}

// Small downloads on many connections at once, each object read in place on its connection's own
// thread: every answer carries its own object's bytes whole, whichever other downloads run beside it,
// and a short answer after a longer one on the same connection carries nothing of the longer one.
TEST_F(ConnectionGuard, SmallDownloadsOnConnectionsAtOnceEachCarryTheirOwnBytes)
{
    daemon_->prepareForUploads();
    std::vector<std::string> objects;
    for (std::size_t i = 0; i < 6; ++i) {
        objects.push_back(patternBytes(1 + i * 37000, static_cast<unsigned>(i) + 21));
        auto put = daemon_->putBytes("/api/worker/object/at-once-" + std::to_string(i) + "?bucket=tessellarium",
                                     objects.back());
        ASSERT_TRUE(put && put->status == 200) << (put ? put->body : "no answer");
    }
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthorization + "\r\n";
    constexpr std::size_t kClients = 4;
    constexpr std::size_t kRounds = 5;
    // Per client, the downloads whose answer was not its object's bytes (or did not come).
    std::vector<std::vector<std::string>> wrong(kClients);
    std::vector<std::thread> clients;
    for (std::size_t client = 0; client < kClients; ++client)
        clients.emplace_back([&, client] {
            auto connection = connect();
            for (std::size_t round = 0; round < kRounds; ++round)
                for (std::size_t k = 0; k < objects.size(); ++k) {
                    // Each client in its own order: larger and smaller objects alternate on every thread.
                    const std::size_t i = (k * (client + 1) + round) % objects.size();
                    const std::string name = "at-once-" + std::to_string(i);
                    if (!connection->send("GET /api/worker/object/" + name + "?bucket=tessellarium" + host)) {
                        wrong[client].push_back(name + " (not sent)");
                        continue;
                    }
                    const std::string answer = connection->receiveOneAnswer();
                    const std::size_t headEnd = answer.find("\r\n\r\n");
                    if (statusOf(answer) != 200 || headEnd == std::string::npos ||
                        answer.compare(headEnd + 4, std::string::npos, objects[i]) != 0)
                        wrong[client].push_back(name);
                }
        });
    for (auto& thread : clients)
        thread.join();
    for (std::size_t client = 0; client < kClients; ++client)
        EXPECT_TRUE(wrong[client].empty()) << "client " << client << ": " << wrong[client].size()
                                           << " wrong, first " << wrong[client].front();
}

TEST_F(ConnectionGuard, RequestsSentBackToBackAreServedInOrder)
{
    daemon_->prepareForUploads();
    const std::string small = patternBytes(3000, 5);
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthorization;
    const std::string state = "GET /api/bus/state" + host + "\r\n";
    const std::string bucket = R"({"name": "second"})";
    auto client = connect();
    client->send("PUT /api/worker/object/first?bucket=tessellarium" + host +
                 "Content-Length: " + std::to_string(small.size()) + "\r\n\r\n" + small + state +
                 "POST /api/bus/buckets" + host + "Content-Length: " + std::to_string(bucket.size()) +
                 "\r\n\r\n" + bucket + "PUT /api/worker/object/second?bucket=tessellarium" + host +
                 "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + state +
                 "GET /api/worker/object/first?bucket=tessellarium" + host + "\r\n");
    for (int expected : {200, 200, 200, 200, 200, 200}) {
        const std::string answer = client->receiveOneAnswer();
        ASSERT_EQ(statusOf(answer), expected) << answer.substr(0, 300);
    }
    EXPECT_TRUE(object("first") == small);
    EXPECT_EQ(object("second"), "hello");
    EXPECT_EQ(daemon_->get("/api/bus/bucket/second")->status, 200);

    // A GET that carries a body: the body holds a delete, which must never run.
    const std::string smuggled = "DELETE /api/worker/object/first?bucket=tessellarium" + host + "\r\n";
    auto other = connect();
    other->send("GET /api/bus/state" + host + "Content-Length: " + std::to_string(smuggled.size()) +
                "\r\n\r\n" + smuggled);
    EXPECT_EQ(statusOf(other->receiveAnswer()), 200);
    EXPECT_TRUE(other->waitUntilClosed());
    EXPECT_TRUE(object("first") == small);
}

// Small downloads sent ahead in one send are answered in order with their own bytes, whatever comes
// after them on the connection: more downloads, a request the library answers, or one without the API
// password, whose refusal ends the connection after the answers before it went out.
TEST_F(ConnectionGuard, DownloadsSentAheadAreAnsweredInOrderWhateverFollowsThem)
{
    daemon_->prepareForUploads();
    std::vector<std::string> objects;
    for (int i = 0; i < 5; ++i) {
        objects.push_back(patternBytes(200 + 700 * i, 40 + i));
        const auto put = daemon_->putBytes(
            "/api/worker/object/ahead-" + std::to_string(i) + "?bucket=tessellarium", objects.back());
        ASSERT_TRUE(put && put->status == 200) << (put ? put->body : "no answer");
    }
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::string downloads;
    for (int i = 0; i < 5; ++i)
        downloads += "GET /api/worker/object/ahead-" + std::to_string(i) + "?bucket=tessellarium" + host +
                     kAuthorization + "\r\n";
    const struct Case {
        const char* name;
        std::string after;
        int afterStatus;
        bool closes;
    } cases[] = {
        {"the library's answer", "GET /api/bus/state" + host + kAuthorization + "\r\n", 200, false},
        {"a refusal without the password", "GET /api/bus/state" + host + "\r\n", 401, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = connect();
        ASSERT_TRUE(client->send(downloads + c.after));
        for (int i = 0; i < 5; ++i) {
            const std::string answer = client->receiveOneAnswer();
            const std::size_t headEnd = answer.find("\r\n\r\n");
            ASSERT_EQ(statusOf(answer), 200) << answer.substr(0, 300);
            ASSERT_NE(headEnd, std::string::npos);
            EXPECT_TRUE(
                answer.compare(headEnd + 4, std::string::npos, objects[static_cast<std::size_t>(i)]) == 0)
                << "download " << i;
        }
        EXPECT_EQ(statusOf(client->receiveOneAnswer()), c.afterStatus);
        if (c.closes)
            EXPECT_TRUE(client->waitUntilClosed());
    }
}

// An upload followed by two downloads in one send gets three answers, in order, whatever the framing
// and size of its body and whichever way each download is answered (by the daemon itself, by the
// library, a range): the second download is never lost behind the first.
TEST_F(ConnectionGuard, AnUploadAndTwoDownloadsInOneSendGetThreeAnswers)
{
    daemon_->prepareForUploads();
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthorization;
    const std::string earlier = patternBytes(5000, 31);
    ASSERT_EQ(daemon_->putBytes("/api/worker/object/earlier?bucket=tessellarium", earlier)->status, 200);
    const auto withLength = [&](const std::string& key, const std::string& body) {
        return "PUT /api/worker/object/" + key + "?bucket=tessellarium" + host + "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    const auto chunked = [&](const std::string& key, const std::string& body) {
        std::ostringstream size;
        size << std::hex << body.size();
        return "PUT /api/worker/object/" + key + "?bucket=tessellarium" + host +
               "Transfer-Encoding: chunked\r\n\r\n" + (body.empty() ? "" : size.str() + "\r\n" + body + "\r\n") +
               "0\r\n\r\n";
    };
    struct Case {
        const char* name;
        std::size_t size;
        bool chunkedBody;
        std::string fields; // for both downloads
        // The client sends nothing after the downloads and says so (a half-close).
        bool endsSending = false;
    };
    const std::vector<Case> cases = {
        {"empty", 0, false, ""},
        {"small", 5, false, ""},
        {"3000 bytes", 3000, false, ""},
        {"past one receive", (64 << 10) + 1, false, ""},
        {"large", 300000, false, ""},
        {"chunked", 3000, true, ""},
        {"chunked empty", 0, true, ""},
        {"library downloads", 3000, false, "X-Answered-By: library\r\n"},
        {"ranges", 3000, false, "Range: bytes=0-\r\n"},
        {"several slabs", (5 << 20) + 3, false, ""},
        {"python", 3000, false, "Accept-Encoding: identity\r\nAccept: */*\r\nUser-Agent: Python-urllib/3.11\r\nConnection: keep-alive\r\n"},
        {"python large", 300000, false, "Accept-Encoding: identity\r\nUser-Agent: Python-urllib/3.11\r\n"},
        {"then nothing more", 3000, false, "", true},
        {"large, then nothing more", 300000, false, "", true},
        {"library downloads, then nothing more", 3000, false, "X-Answered-By: library\r\n", true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const std::string body = patternBytes(c.size, static_cast<unsigned>(i) + 40);
        const std::string key = "sent-with-downloads-" + std::to_string(i);
        auto client = connect();
        ASSERT_TRUE(client->send((c.chunkedBody ? chunked(key, body) : withLength(key, body)) + "GET /api/worker/object/" +
                                 key + "?bucket=tessellarium" + host + c.fields + "\r\n" +
                                 "GET /api/worker/object/earlier?bucket=tessellarium" + host + c.fields + "\r\n"));
        if (c.endsSending)
            client->endSending();
        const std::string stored = client->receiveOneAnswer();
        ASSERT_EQ(statusOf(stored), 200) << stored.substr(0, 300);
        const std::string first = client->receiveOneAnswer();
        ASSERT_EQ(statusOf(first) / 100, 2) << first.substr(0, 300);
        EXPECT_TRUE(first.substr(first.find("\r\n\r\n") + 4) == body);
        const std::string second = client->receiveOneAnswer();
        ASSERT_EQ(statusOf(second) / 100, 2) << second.substr(0, 300);
        EXPECT_TRUE(second.substr(second.find("\r\n\r\n") + 4) == earlier);
        if (!c.endsSending)
            EXPECT_FALSE(client->closedByPeer());
    }
}

// The pair the program sends for every upload: its PUT and the read of the stored record right behind it
// in one send. The read answers the object the PUT just stored, never an earlier copy. Behind a refused
// upload it answers the copy that was there; an upload cut short ends the connection.
TEST_F(ConnectionGuard, AnUploadAndItsRecordReadInOneSendAnswerTheNewRecordUnlessTheUploadFails)
{
    daemon_->prepareForUploads();
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthorization;
    const std::string read =
        "GET /api/bus/object/record?bucket=tessellarium&onlymetadata=true" + host + "\r\n";
    const auto put = [&](const std::string& body, std::size_t announced) {
        return "PUT /api/worker/object/record?bucket=tessellarium" + host +
               "Content-Length: " + std::to_string(announced) + "\r\n\r\n" + body;
    };
    const auto recordSize = [](const std::string& answer) {
        return Json::parse(answer.substr(answer.find("\r\n\r\n") + 4)).at("size").get<std::int64_t>();
    };
    ASSERT_EQ(daemon_->putBytes("/api/worker/object/record?bucket=tessellarium", patternBytes(10, 1))->status,
              200);
    auto client = connect();
    for (const std::size_t size : {20u, 300000u, 10u}) {
        const std::string body = patternBytes(size, static_cast<unsigned>(size));
        ASSERT_TRUE(client->send(put(body, body.size()) + read));
        const std::string stored = client->receiveOneAnswer();
        ASSERT_EQ(statusOf(stored), 200) << size << ": " << stored.substr(0, 300);
        const std::string record = client->receiveOneAnswer();
        ASSERT_EQ(statusOf(record), 200) << size << ": " << record.substr(0, 300);
        EXPECT_EQ(recordSize(record), static_cast<std::int64_t>(size));
        EXPECT_TRUE(object("record") == body) << size;
    }

    // Refused once its body was read: the connection stays in step, and the read behind it answers the
    // earlier copy's record, of the very size the refused upload announced. Only the client's rule (a
    // read behind a failed upload is never taken) keeps that answer from passing as the upload's.
    daemon_->failRoute("PUT", "/api/worker/object/record", 500, "refused", 1);
    auto refused = connect();
    ASSERT_TRUE(refused->send(put(patternBytes(10, 3), 10) + read));
    EXPECT_EQ(statusOf(refused->receiveOneAnswer()), 500);
    const std::string behind = refused->receiveOneAnswer();
    ASSERT_EQ(statusOf(behind), 200) << behind.substr(0, 300);
    EXPECT_EQ(recordSize(behind), 10);
    EXPECT_FALSE(object("record") == patternBytes(10, 3));
    // Cut short: the client ends before the body it announced; nothing is stored and nothing answered.
    auto cut = connect();
    ASSERT_TRUE(cut->send(put(patternBytes(500, 4), 1000)));
    cut->endSending();
    EXPECT_TRUE(cut->waitUntilClosed());
    const auto kept = daemon_->get("/api/bus/object/record?bucket=tessellarium&onlymetadata=true");
    ASSERT_TRUE(kept);
    EXPECT_EQ(Json::parse(kept->body).at("size").get<std::int64_t>(), 10);
}

// Record reads sent back to back on one connection, as a wait over a snapshot's objects sends them: each
// gets the very answer it gets alone, in order, the answers together past what a connection holds back at
// once (128 KiB), and with one left to the library (an object that is not there) among them. An upload whose
// head comes right behind them, its body sent only once their answers arrived, still gets them first.
TEST_F(ConnectionGuard, RecordReadsSentBackToBackGetTheirOwnAnswersInOrderBeforeTheNextRequestWaits)
{
    daemon_->prepareForUploads();
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthorization;
    std::vector<std::string> reads;
    for (int i = 0; i < 64; ++i) {
        const std::string key = "back-to-back/" + std::to_string(i);
        ASSERT_EQ(daemon_
                      ->putBytes("/api/worker/object/" + key + "?bucket=tessellarium",
                                 patternBytes(100 + static_cast<std::size_t>(i) * 37, 40 + i))
                      ->status,
                  200);
        reads.push_back("GET /api/bus/object/" + key +
                        (i % 4 == 1 ? "?bucket=tessellarium&onlymetadata=true" : "?bucket=tessellarium") +
                        host + "\r\n");
    }
    // On hosts, each full record names its slab's sectors: a few KiB each.
    ASSERT_EQ(daemon_->post("/api/test/slabbuffers/flush", Json{{"includeIncomplete", true}})->status, 200);
    reads.insert(reads.begin() + 5,
                 "GET /api/bus/object/back-to-back/missing?bucket=tessellarium" + host + "\r\n");
    std::vector<std::string> alone;
    std::size_t answerBytes = 0;
    {
        auto single = connect();
        for (const auto& read : reads) {
            ASSERT_TRUE(single->send(read));
            alone.push_back(single->receiveOneAnswer());
            answerBytes += alone.back().size();
        }
    }
    ASSERT_GT(answerBytes, std::size_t{128} << 10);
    EXPECT_EQ(statusOf(alone[5]), 404) << alone[5].substr(0, 300);
    const std::string body = patternBytes(3000, 9);
    std::string together;
    for (const auto& read : reads)
        together += read;
    together += "PUT /api/worker/object/back-to-back/after?bucket=tessellarium" + host +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    auto client = connect();
    ASSERT_TRUE(client->send(together));
    for (std::size_t i = 0; i < reads.size(); ++i) {
        const std::string answer = client->receiveOneAnswer();
        EXPECT_TRUE(answer == alone[i]) << "read " << i << ": " << answer.substr(0, 300) << "\n---\n"
                                        << alone[i].substr(0, 300);
    }
    ASSERT_TRUE(client->send(body));
    EXPECT_EQ(statusOf(client->receiveOneAnswer()), 200);
    EXPECT_TRUE(object("back-to-back/after") == body);
    EXPECT_FALSE(client->closedByPeer());
}

// Bodies that arrive with their head in one write, of sizes on either side of what the first receive of
// a request takes in, are stored whole, and the request sent right behind each is served after it: the
// body bytes read in with the head and those read straight from the socket meet without a gap or an
// overlap.
TEST_F(ConnectionGuard, BodiesSentWithTheirHeadAreStoredWholeAndTheNextRequestFollows)
{
    daemon_->prepareForUploads();
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthorization;
    const std::string state = "GET /api/bus/state" + host + "\r\n";
    const std::size_t sizes[] = {4096, 4200, (64 << 10) - 300, 64 << 10, (64 << 10) + 1, 200000, 5 << 20};
    auto client = connect();
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
        const std::string body = patternBytes(sizes[i], static_cast<unsigned>(i) + 11);
        const std::string key = "with-head-" + std::to_string(i);
        client->send("PUT /api/worker/object/" + key + "?bucket=tessellarium" + host +
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body + state);
        const std::string stored = client->receiveOneAnswer();
        ASSERT_EQ(statusOf(stored), 200) << sizes[i] << ": " << stored.substr(0, 300);
        EXPECT_NE(stored.find("ETag: \"" + tess::crypto::lowerHex(tess::crypto::md5(body)) + "\""),
                  std::string::npos)
            << sizes[i] << ": " << stored;
        const std::string next = client->receiveOneAnswer();
        ASSERT_EQ(statusOf(next), 200) << sizes[i] << ": " << next.substr(0, 300);
        EXPECT_TRUE(Json::parse(next.substr(next.find("\r\n\r\n") + 4)).contains("network")) << sizes[i];
        EXPECT_TRUE(object(key) == body) << sizes[i];
    }

    // Requests back to back, more of them than one receive takes in, so that one head is split between
    // two receives and the rest of the buffer moves ahead of it: each is answered, in order, with its own
    // object (small answers, so that the client can send them all before it reads).
    const std::string names[] = {"alpha", "beta", "gamma"};
    for (const std::string& name : names) {
        client->send("PUT /api/worker/object/" + name + "?bucket=tessellarium" + host +
                     "Content-Length: " + std::to_string(name.size()) + "\r\n\r\n" + name);
        ASSERT_EQ(statusOf(client->receiveOneAnswer()), 200) << name;
    }
    const std::string padding = "X-Padding: " + std::string(200, 'p') + "\r\n";
    std::string requests;
    std::vector<std::size_t> order;
    while (requests.size() < (100 << 10)) {
        order.push_back(order.size() % 3);
        requests += "GET /api/worker/object/" + names[order.back()] + "?bucket=tessellarium" + host + padding +
                    "\r\n";
    }
    client->send(requests);
    for (std::size_t i = 0; i < order.size(); ++i) {
        const std::string answer = client->receiveOneAnswer();
        ASSERT_EQ(statusOf(answer), 200) << i << ": " << answer.substr(0, 300);
        ASSERT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), names[order[i]]) << i;
    }
}

// An answer's head is held back to go out with its body, never past the moment the daemon waits for
// the client: a client that waits for "100 Continue" gets it before it sends the body. Answers smaller
// and larger than what is held back come whole, in order, on one connection.
TEST_F(ConnectionGuard, HeldAnswerBytesGoOutBeforeTheDaemonWaits)
{
    daemon_->prepareForUploads();
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthorization;
    const std::string large = patternBytes(300000, 7);
    auto client = connect();
    client->send("PUT /api/worker/object/large?bucket=tessellarium" + host +
                 "Content-Length: " + std::to_string(large.size()) + "\r\nExpect: 100-continue\r\n\r\n");
    const std::string interim = client->receiveOneAnswer();
    ASSERT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0U) << interim;
    client->send(large + "GET /api/bus/state" + host + "\r\n" +
                 "GET /api/worker/object/large?bucket=tessellarium" + host + "\r\n");
    const std::string stored = client->receiveOneAnswer();
    ASSERT_EQ(statusOf(stored), 200) << stored.substr(0, 300);
    EXPECT_NE(stored.find("ETag: \"" + tess::crypto::lowerHex(tess::crypto::md5(large)) + "\""),
              std::string::npos)
        << stored;
    const std::string state = client->receiveOneAnswer();
    ASSERT_EQ(statusOf(state), 200) << state.substr(0, 300);
    EXPECT_TRUE(Json::parse(state.substr(state.find("\r\n\r\n") + 4)).contains("network"));
    const std::string download = client->receiveOneAnswer();
    ASSERT_EQ(statusOf(download), 200) << download.substr(0, 300);
    EXPECT_TRUE(download.substr(download.find("\r\n\r\n") + 4) == large);
}

// JSON bodies are bounded by what their route needs, in bytes and in parsed values; the owner's
// connection is closed after a body past the bound instead of reading the rest.
TEST_F(ConnectionGuard, JsonBodiesAreBoundedByTheirRoute)
{
    auto zeros = [](int count) {
        std::string out = "[0";
        for (int i = 1; i < count; ++i)
            out += ",0";
        return out + "]";
    };
    struct Case {
        const char* route;
        std::string body;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"/api/bus/settings/gouging", "\"" + std::string(300 << 10, 'a') + "\"", "request body too large"},
        {"/api/bus/settings/upload", zeros(150000), "request body too large"},
        // Within the route's bytes, past its values.
        {"/api/bus/object/many", zeros(450000), "more values than this route takes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        auto res = daemon_->client()->Put(c.route, c.body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
        EXPECT_NE(res->body.find(c.message), std::string::npos) << res->body;
    }
    EXPECT_EQ(daemon_->get("/api/bus/settings/gouging")->status, 200);
}

// A burst of connections starts a worker each; once they are gone, the workers end after their idle
// time instead of staying for the daemon's life.
TEST_F(ConnectionGuard, IdleWorkersEndAfterABurst)
{
    const int before = threadsOf(daemon_->pid());
    ASSERT_GT(before, 0);
    {
        std::vector<std::unique_ptr<RawConnection>> burst;
        for (int i = 0; i < 40; ++i) {
            burst.push_back(connect());
            burst.back()->send("GET /api/bus/state HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthorization +
                               "\r\n");
        }
        for (auto& client : burst)
            EXPECT_EQ(statusOf(client->receiveAnswer()), 200);
        EXPECT_GE(threadsOf(daemon_->pid()), before + 30);
    }
    // Bounded: at most 30 s of looks, every 100 ms.
    int now = threadsOf(daemon_->pid());
    for (int look = 0; look < 300 && now > before + 4; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        now = threadsOf(daemon_->pid());
    }
    EXPECT_LE(now, before + 4);
    EXPECT_EQ(daemon_->get("/api/bus/state")->status, 200);
}

namespace {

// The processors a thread may run on, as the kernel lists them ("2-14", "5").
std::string allowedProcessorsOf(const std::string& statusFile)
{
    std::ifstream status(statusFile);
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Cpus_allowed_list:", 0) == 0)
            return line.substr(line.find_first_not_of(" \t", 18));
    return {};
}

// The first thread of `pid` allowed on `processor` alone, or -1.
pid_t threadHeldTo(pid_t pid, int processor)
{
    std::error_code error;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(task, error))
        if (allowedProcessorsOf(entry.path().string() + "/status") == std::to_string(processor))
            return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    return -1;
}

// The daemon started on two processors, the test's own and one more, as on a small machine: there a
// connection's thread does not look for the next request awake, it is placed beside its client.
class ConnectionGuardOnFewProcessors : public ConnectionGuard {
protected:
    void SetUp() override
    {
        const cpu_set_t two = tess::test::fewProcessorsOf(tess::test::processorsOfThisThread(), 2);
        if (CPU_COUNT(&two) == 2)
            narrowed_ = few_.emplace(two).held();
        ConnectionGuard::SetUp();
    }
    void TearDown() override { few_.reset(); }

    std::optional<tess::test::HeldOnProcessors> few_;
    bool narrowed_ = false;
};

} // namespace

// On a small machine, a client that sends one request at a time, with no other request under way, is
// served on the processor it sends from: the connection's thread stays there, waiting and answering, so
// that each request wakes it where it was sent. It gets its own processors back when the connection ends.
//
// The thread is held only while its waits keep the exchange's pace: a wait longer than the short one
// (the client's thread, or the test reading /proc, put aside by other work on a loaded machine) lets
// it go, as it should. The client times each exchange on its side: the daemon's wait for a request
// began after the previous request came and ended before its answer went out, so the time from the
// previous request's send to this answer bounds it. An attempt in which one of those bounds passed the
// short wait did not give the rule its condition and is made again on a new connection; one in which
// every bound stayed short must see the thread held, or the test fails.
TEST_F(ConnectionGuardOnFewProcessors, AClientSendingOneRequestAtATimeIsServedOnItsProcessorUntilItLeaves)
{
    using Clock = std::chrono::steady_clock;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (!narrowed_ || !tess::WaitPlacement::threadRunDelay())
        GTEST_SKIP() << "one processor, or no run delay kept by the kernel";
    const std::string daemonProcessors =
        allowedProcessorsOf("/proc/" + std::to_string(daemon_->pid()) + "/status");
    const int processor = ::sched_getcpu();
    ASSERT_EQ(threadHeldTo(daemon_->pid(), processor), -1);
    const auto allowedOfThread = [&](pid_t thread) {
        return allowedProcessorsOf("/proc/" + std::to_string(daemon_->pid()) + "/task/" +
                                   std::to_string(thread) + "/status");
    };

    const std::string state = "GET /api/bus/state HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthorization + "\r\n";
    constexpr int kAttempts = 50;
    int longWaits = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        auto client = connect();
        pid_t held = -1;
        bool paced = true;
        {
            const tess::test::HeldOnProcessors sender(tess::test::processorSetOf({processor}));
            ASSERT_TRUE(sender.held());
            Clock::time_point lastSend{};
            // One exchange; false once the daemon's wait for it may have been longer than the pace's.
            const auto exchange = [&] {
                const Clock::time_point send = Clock::now();
                EXPECT_TRUE(client->send(state));
                EXPECT_EQ(statusOf(client->receiveAnswer()), 200);
                const bool shortWait = lastSend == Clock::time_point{} ||
                                       Clock::now() - lastSend <= tess::SerialExchangePlacement::kShortWait;
                lastSend = send;
                return shortWait;
            };
            // Steady from the first request sent from there on: the connection itself came from elsewhere.
            for (int i = 0; i < 2 * tess::SerialExchangePlacement::kSteadyWaits; ++i)
                if (!exchange() && i >= tess::SerialExchangePlacement::kSteadyWaits - 1)
                    paced = false;
            ASSERT_FALSE(HasFailure());
            // The thread holds itself there after its answer went out, just before it waits: the waits
            // above decide it, however long the thread takes to get there or this look lasts.
            for (long look = 0; paced && look < 20'000 && held < 0; ++look) {
                held = threadHeldTo(daemon_->pid(), processor);
                if (held < 0)
                    std::this_thread::yield();
            }
            ASSERT_TRUE(!paced || held > 0) << "no thread of the daemon waits on processor " << processor;
            // It stays there between the requests, serving them, as long as each wait is short (the
            // first one lasted the look above too).
            for (int i = 0; paced && i < 3; ++i) {
                paced = exchange();
                ASSERT_FALSE(HasFailure());
                const std::string during = allowedOfThread(held);
                if (paced)
                    EXPECT_EQ(during, std::to_string(processor)) << "after exchange " << i;
            }
        }
        // The connection's end is seen by the wait: the thread lets go before it closes the connection.
        client->endSending();
        EXPECT_TRUE(client->waitUntilClosed());
        if (!paced) {
            ++longWaits;
            continue;
        }
        const std::string after = allowedOfThread(held);
        EXPECT_TRUE(after.empty() || after == daemonProcessors) << after;
        EXPECT_EQ(threadHeldTo(daemon_->pid(), processor), -1);
        return;
    }
    GTEST_SKIP() << "in each of " << longWaits
                 << " attempts a wait of the exchange outlasted the short one: the machine's load "
                    "never left the exchange its pace";
}

} // namespace

namespace {

// How many of the downloads' chunk buffers are out, and of how many.
std::pair<std::uint64_t, std::uint64_t> downloadBuffers(DaemonProcess& daemon)
{
    const Json state = daemon.getJson("/api/test/downloadbuffers");
    return {state["out"].get<std::uint64_t>(), state["limit"].get<std::uint64_t>()};
}

// Clients that ask for a large object and stop reading hold only what the daemon's download memory
// allows, together: here 16 MiB, four chunk buffers, for six stalled downloads that would each hold up
// to seven chunks. A download that finds them all held waits for one; with the stalled clients gone,
// every buffer is back and a download comes whole.
TEST(DownloadMemory, StalledDownloadsHoldNoMoreThanTheDownloadMemoryTogether)
{
    TemporaryDirectory dir;
    DaemonProcess daemon(DaemonProcess::Settings::in(dir.path(), {"--worker.downloadMaxMemory", "16777216"}));
    daemon.prepareForUploads();
    const std::string object = patternBytes(40 << 20, 51);
    ASSERT_EQ(daemon.putBytes("/api/worker/object/large?bucket=tessellarium", object)->status, 200);
    ASSERT_EQ(downloadBuffers(daemon), (std::pair<std::uint64_t, std::uint64_t>{0, 4}));

    const std::string request =
        "GET /api/worker/object/large?bucket=tessellarium HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kAuthorization + "\r\n";
    std::vector<std::unique_ptr<RawConnection>> stalled;
    for (int i = 0; i < 6; ++i) {
        stalled.push_back(std::make_unique<RawConnection>(daemon.port(), 4096));
        ASSERT_TRUE(stalled.back()->send(request));
    }
    // The daemon's threads run on the wall clock: the bound only keeps a broken daemon from hanging
    // the test.
    const auto until = [&](const std::function<bool(std::pair<std::uint64_t, std::uint64_t>)>& condition) {
        for (int i = 0; i < 3000; ++i) {
            const auto buffers = downloadBuffers(daemon);
            EXPECT_LE(buffers.first, buffers.second);
            if (condition(buffers))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    ASSERT_TRUE(until([](auto buffers) { return buffers.first == buffers.second; }));
    stalled.clear();
    ASSERT_TRUE(until([](auto buffers) { return buffers.first == 0; }));

    const auto whole = daemon.get("/api/worker/object/large?bucket=tessellarium");
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_TRUE(whole->body == object);
    EXPECT_EQ(downloadBuffers(daemon).first, 0u);
}

} // namespace
