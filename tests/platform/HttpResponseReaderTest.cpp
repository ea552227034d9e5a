// The answer reader gathers only the head and hands the body on from the bytes it was given: wherever the
// reads fall (inside the head, across its ending blank line, at the body's first byte), an answer reads
// as one whole answer, interim answers and blank lines before the status line are passed over, and what
// follows a whole answer is seen as trailing bytes. The head handed over is the taker's to move away.

#include "platform/HttpExchange.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using tess::http::Header;
using tess::http::detail::ResponseReader;

struct ReadAnswer {
    ResponseReader::Outcome outcome = ResponseReader::Outcome::needMore;
    int heads = 0;
    int status = 0;
    std::int64_t length = -2;
    std::string body;
    bool trailing = false;
    std::vector<Header> headers;
};

ReadAnswer readInPieces(const std::string& wire, const std::vector<std::size_t>& cuts)
{
    ResponseReader reader(false);
    ReadAnswer read;
    // The head's headers are moved away, as the blocking exchange moves the whole head: the reader
    // goes on by what it read of them.
    const auto onHead = [&](tess::http::Response& head) {
        ++read.heads;
        read.status = head.statusCode;
        read.length = head.expectedContentLength;
        read.headers = std::move(head.headers);
    };
    const auto onData = [&](std::string_view bytes) { read.body.append(bytes); };
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(wire.size());
    for (const auto end : ends) {
        // Bytes after a whole answer are fed too, as the connection would hand them over.
        read.outcome = reader.feed(std::string_view(wire).substr(from, end - from), onHead, onData);
        from = end;
        if (read.outcome == ResponseReader::Outcome::malformed)
            break;
    }
    read.trailing = reader.hasTrailingBytes();
    return read;
}

TEST(HttpResponseReader, AnAnswerReadsWholeWhereverItsReadsFall)
{
    struct Case {
        const char* name;
        std::string wire;
        int status;
        std::int64_t length;
        std::string body;
        bool trailing = false;
        std::vector<Header> headers;
    };
    const std::string body = "0123456789\n\r\n\n-body-";
    const std::string length = std::to_string(body.size());
    const auto n = static_cast<std::int64_t>(body.size());
    const std::vector<Case> cases = {
        {"length",
         "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\nX-A: b\r\n\r\n" + body,
         200,
         n,
         body,
         false,
         {{"Content-Length", length}, {"X-A", "b"}}},
        {"bare line feeds",
         "HTTP/1.1 200 OK\nContent-Length: " + length + "\n\n" + body,
         200,
         n,
         body,
         false,
         {{"Content-Length", length}}},
        {"blank lines before the status line",
         "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n" + body,
         200,
         n,
         body,
         false,
         {{"Content-Length", length}}},
        {"an interim answer first",
         "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: " + length +
             "\r\n\r\n" + body,
         201,
         n,
         body,
         false,
         {{"Content-Length", length}}},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\n01234\r\nf\r\n56789\n\r\n\n-body-\r\n0\r\n\r\n",
         200,
         -1,
         body,
         false,
         {{"Transfer-Encoding", "chunked"}}},
        {"no body, then more bytes", "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 200", 204, -1, "", true, {}},
        {"a body, then more bytes",
         "HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n" + body + "extra",
         200,
         n,
         body,
         true,
         {{"Content-Length", length}}},
        {"spaced headers",
         "HTTP/1.1 200 OK\r\n X-Pad \t:  \t two words\t \r\nContent-Length:" + length +
             "\r\nX-Empty:\r\n\r\n" + body,
         200,
         n,
         body,
         false,
         {{"X-Pad", "two words"}, {"Content-Length", length}, {"X-Empty", ""}}},
    };
    for (const auto& c : cases) {
        // In one piece, cut once at every place, and byte by byte.
        std::vector<std::vector<std::size_t>> splits = {{}};
        for (std::size_t at = 1; at < c.wire.size(); ++at)
            splits.push_back({at});
        std::vector<std::size_t> everyByte;
        for (std::size_t at = 1; at < c.wire.size(); ++at)
            everyByte.push_back(at);
        splits.push_back(everyByte);
        for (const auto& cuts : splits) {
            SCOPED_TRACE(std::string(c.name) + ", first cut at " +
                         (cuts.empty() ? std::string("none") : std::to_string(cuts.front())) + " of " +
                         std::to_string(cuts.size()));
            const auto read = readInPieces(c.wire, cuts);
            EXPECT_EQ(read.outcome, ResponseReader::Outcome::complete);
            EXPECT_EQ(read.heads, 1);
            EXPECT_EQ(read.status, c.status);
            EXPECT_EQ(read.length, c.length);
            EXPECT_EQ(read.body, c.body);
            EXPECT_EQ(read.trailing, c.trailing);
            EXPECT_EQ(read.headers, c.headers);
        }
    }
}

// A header line without a name before its colon makes the head malformed, wherever it stands.
TEST(HttpResponseReader, AHeaderLineWithoutANameIsMalformed)
{
    for (const std::string wire : {"HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n",
                                   "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n: nameless\r\n\r\n",
                                   "HTTP/1.1 200 OK\r\nX-A: b\r\nlast without colon\r\n\r\n"}) {
        SCOPED_TRACE(wire);
        EXPECT_EQ(readInPieces(wire, {}).outcome, ResponseReader::Outcome::malformed);
        EXPECT_EQ(readInPieces(wire, {20}).outcome, ResponseReader::Outcome::malformed);
    }
}

} // namespace
